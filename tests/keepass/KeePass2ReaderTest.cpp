// KeePass 2 databases through the reader, beyond the shared samples (which
// DatabaseReaderTest.cpp reads for both formats from the one table).
#include "KeePassTestSupport.h"

#include "keepass/KeeDb.h"
#include "keepass/KeePassLib.h"
#include "keepass/LibStatus.h"

#include "KdbWriter.h"
#include "KdbxWriter.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace keepass;
using namespace keepass::test;

namespace {

const QString libPath = QStringLiteral(KEEPASSLIBC32_PATH);

} // namespace

// An entry's UUID is what lets a later run tell it was already sent: an entry
// that has none of its own (missing, not 16 bytes of base64, or KeePass 2's
// all-zero "none") must reach its account with no UUID, never with zeros that
// other entries share. A 1.x entry's 16 bytes are taken as stored, zeros too;
// only a record without the field has none.
TEST(KdbxEntryUuid, AnEntryWithoutAUuidOfItsOwnGetsAnEmptyOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const kdbxwriter::Uuid own = kdbxwriter::uuidOf(7);
    kdbxwriter::Database db;
    db.root = kdbxwriter::Group("Root", kdbxwriter::uuidOf(1));
    auto add = [&](const char* title, const std::function<void(kdbxwriter::Entry&)>& tweak) {
        kdbxwriter::Entry e = kdbxwriter::entry(title, "u", "p");
        e.uuid = own;
        tweak(e);
        db.root.entries.push_back(e);
    };
    add("Own", [](kdbxwriter::Entry&) {});
    add("Missing", [](kdbxwriter::Entry& e) { e.omitUuid = true; });
    add("Not base64", [](kdbxwriter::Entry& e) { e.rawUuid = "not base64!"; });
    add("Too short", [](kdbxwriter::Entry& e) { e.rawUuid = "AAECAwQFBgc="; });
    add("Empty", [](kdbxwriter::Entry& e) { e.rawUuid = ""; });
    add("Zeros", [](kdbxwriter::Entry& e) { e.rawUuid = "AAAAAAAAAAAAAAAAAAAAAA=="; });
    for (const uint16_t major : {3, 4}) {
        SCOPED_TRACE(major);
        kdbxwriter::Options o;
        o.major = major;
        o.password = "pw";
        o.aesRounds = 1;
        const QString path = dir.filePath(QStringLiteral("uuid%1.kdbx").arg(major));
        ASSERT_TRUE(kdbxwriter::writeFile(path.toStdString(), db, o));
        const LoadResult loaded = LoadKeePassDb(libPath, QStringLiteral("pw"), path, QString());
        ASSERT_TRUE(loaded.ok()) << loaded.error().text.toStdString();
        const AccountList& accounts = loaded.value().accounts;
        ASSERT_EQ(accounts.size(), 6u);
        EXPECT_EQ(accounts[0]->Uuid(), QByteArray(reinterpret_cast<const char*>(own.data()), 16));
        for (size_t i = 1; i < accounts.size(); ++i)
            EXPECT_TRUE(accounts[i]->Uuid().isEmpty()) << accounts[i]->Title().toStdString();
    }

    kdbwriter::Database kdb;
    kdb.groups.push_back({1, "G"});
    kdbwriter::Entry stored;
    stored.groupId = 1;
    stored.title = "Stored";
    stored.uuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    kdbwriter::Entry zeros = stored;
    zeros.title = "Zeros";
    zeros.uuid = {};
    zeros.zeroUuid = true;
    kdbwriter::Entry none = stored;
    none.title = "None";
    none.omitUuid = true;
    kdb.entries = {stored, zeros, none};
    kdbwriter::Options ko;
    ko.password = "pw";
    const QString kdbPath = dir.filePath(QStringLiteral("uuid.kdb"));
    ASSERT_TRUE(kdbwriter::writeFile(kdbPath.toStdString(), kdb, ko));
    const LoadResult loaded = LoadKeePassDb(libPath, QStringLiteral("pw"), kdbPath, QString());
    ASSERT_TRUE(loaded.ok()) << loaded.error().text.toStdString();
    const AccountList& accounts = loaded.value().accounts;
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts[0]->Uuid(), QByteArray::fromHex("0102030405060708090a0b0c0d0e0f10"));
    EXPECT_EQ(accounts[1]->Uuid(), QByteArray(16, '\0'));
    EXPECT_TRUE(accounts[2]->Uuid().isEmpty());
}
