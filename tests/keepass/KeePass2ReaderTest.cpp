// KeePass 2 databases through the reader: every shared sample file that must
// open gives exactly its expected accounts, every one that must be refused is
// refused with its own status, and no sample file is left out of the table.
#include "KeePassTestSupport.h"

#include "keepass/KeeDb.h"
#include "keepass/KeePassLib.h"
#include "keepass/LibStatus.h"

#include "KdbWriter.h"
#include "KdbxWriter.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace keepass;
using namespace keepass::test;

namespace {

const QString libPath = QStringLiteral(KEEPASSLIBC32_PATH);

QString keyFileOf(const KdbxFixture& f) {
    return *f.keyFile ? kdbxFixturePath(f.keyFile) : QString();
}

std::string sortedLines(const QSet<QString>& set) {
    QStringList list(set.begin(), set.end());
    list.sort();
    return list.join(u'\n').toStdString();
}

} // namespace

class KdbxSampleDatabase : public ::testing::TestWithParam<KdbxFixture> {};

TEST_P(KdbxSampleDatabase, GivesTheExpectedAccounts) {
    const KdbxFixture& f = GetParam();
    QFile expectedFile(kdbxExpectedPath(f.file));
    ASSERT_TRUE(expectedFile.open(QIODevice::ReadOnly)) << expectedFile.fileName().toStdString();
    const QJsonArray expected = QJsonDocument::fromJson(expectedFile.readAll()).array();

    const LoadResult loaded =
        LoadKeePassDb(libPath, QString::fromUtf8(f.password), kdbxFixturePath(f.file), keyFileOf(f));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text.toStdString();
    const AccountList& accounts = loaded.value().accounts;

    const QJsonArray actual = accountsToJson(accounts);
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i)
        EXPECT_EQ(QJsonDocument(actual[i].toObject()).toJson().toStdString(),
                  QJsonDocument(expected[i].toObject()).toJson().toStdString())
            << "account " << i;

    // Every account names its entry by a UUID of its own.
    QSet<QByteArray> uuids;
    for (const auto& account : accounts) {
        EXPECT_EQ(account->Uuid().size(), 16) << account->Title().toStdString();
        uuids.insert(account->Uuid());
    }
    EXPECT_EQ(uuids.size(), static_cast<qsizetype>(accounts.size()));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KdbxSampleDatabase, ::testing::ValuesIn(kdbxFixturesThatOpen()),
                         KdbxFixtureTestName());

class KdbxRefusedDatabase : public ::testing::TestWithParam<KdbxFixture> {};

TEST_P(KdbxRefusedDatabase, IsRefusedWithItsStatus) {
    const KdbxFixture& f = GetParam();
    const LoadResult loaded =
        LoadKeePassDb(libPath, QString::fromUtf8(f.password), kdbxFixturePath(f.file), keyFileOf(f));
    ASSERT_FALSE(loaded.ok()) << "opened";
    const LoadError& e = loaded.error();
    EXPECT_FALSE(e.libraryFailed()) << e.text.toStdString();
    EXPECT_EQ(e.status, f.refuse) << e.text.toStdString();
    // The second line says why, in words of its own for this status.
    const QStringList lines = e.text.split(u'\n');
    ASSERT_EQ(lines.size(), 2) << e.text.toStdString();
    EXPECT_EQ(lines[1], StatusReason(f.refuse));
    EXPECT_NE(lines[1], StatusReason(-1)) << "status " << f.refuse << " has no reason";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KdbxRefusedDatabase, ::testing::ValuesIn(kdbxFixturesRefused()),
                         KdbxFixtureTestName());

// A sample file added to the shared folder without a row here would go untested.
TEST(KdbxSampleTable, CoversEveryFileAndEveryExpectedList) {
    QSet<QString> inTable;
    QSet<QString> expectedInTable;
    for (const KdbxFixture& f : kdbxFixtures()) {
        inTable.insert(QString::fromUtf8(f.file));
        if (f.refuse == 0)
            expectedInTable.insert(QFileInfo(kdbxExpectedPath(f.file)).fileName());
    }
    QSet<QString> onDisk;
    QDirIterator files(kdbxFixturesDir(), {QStringLiteral("*.kdbx")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext())
        onDisk.insert(QDir(kdbxFixturesDir()).relativeFilePath(files.next()));
    EXPECT_FALSE(onDisk.isEmpty());
    EXPECT_EQ(sortedLines(onDisk), sortedLines(inTable));
    QSet<QString> expectedOnDisk;
    QDirIterator lists(kdbxFixturesDir() + QStringLiteral("/expected"), {QStringLiteral("*.accounts.json")},
                       QDir::Files);
    while (lists.hasNext())
        expectedOnDisk.insert(QFileInfo(lists.next()).fileName());
    EXPECT_EQ(sortedLines(expectedOnDisk), sortedLines(expectedInTable));
}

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
