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

// A KeePass 2 database that no key given here opens (a hardware key's
// challenge-response, or KeePass's Windows user account) has a way out; the
// reason names every part a key can be made of and, for the two no importer
// can supply, what to do. A 1.x file keeps its reason.
TEST(KdbxWrongKey, TheReasonNamesEveryKeyPartAndTheWayOut) {
    const LoadResult loaded =
        LoadKeePassDb(libPath, QStringLiteral("demo"), testsupport::kdbxFixturePath("kdbxweb/YubiKey4.kdbx"));
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().status, KPL_INVALID_KEY);
    const QString text = loaded.error().text;
    EXPECT_TRUE(text.startsWith(QStringLiteral("Error opening database (#4)\n"))) << text.toStdString();
    for (const char* part :
         {"the master password", "a key file", "a hardware key (YubiKey or similar",
          "export the database to XML with the program that opens it, then import the XML", "the Windows user account",
          "open it in KeePass on the original Windows account and export it to XML"}) {
        EXPECT_TRUE(text.contains(QString::fromUtf8(part))) << part << "\n" << text.toStdString();
    }
    EXPECT_EQ(text.count(u'\n'), 1) << "one line of reason";
    EXPECT_EQ(StatusReason(KPL_INVALID_KEY),
              QStringLiteral("Wrong master password or key file, or the file is damaged."));
}

// An XML export loads without a password; its accounts lack the attachments
// whose bytes stayed in the database, which the account names, and the
// front ends' warnings say both that and that the file holds every password.
TEST(KdbxXmlExport, LoadsWithoutAPasswordAndNamesWhatItLacks) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("export.xml"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KeePassFile><Meta/><Root><Group>"
                   "<UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID><Name>Root</Name><Group><Name>Mail</Name><Entry>"
                   "<UUID>AAAAAAAAAAAAAAAAAAAAAg==</UUID>"
                   "<String><Key>Title</Key><Value>Inbox</Value></String>"
                   "<String><Key>Password</Key><Value ProtectInMemory=\"True\">pw</Value></String>"
                   "<Binary><Key>a.pdf</Key><Value Ref=\"0\"/></Binary>"
                   "<Binary><Key>b.png</Key><Value Ref=\"1\"/></Binary>"
                   "</Entry><Entry><UUID>AAAAAAAAAAAAAAAAAAAAAw==</UUID>"
                   "<String><Key>Title</Key><Value>Other</Value></String>"
                   "<Binary><Key>c.txt</Key><Value Ref=\"2\"/></Binary>"
                   "</Entry></Group></Group></Root></KeePassFile>\n");
    }
    const LoadResult loaded = LoadKeePassDb(libPath, QString(), path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text.toStdString();
    EXPECT_TRUE(loaded.value().xmlExport);
    const AccountList& accounts = loaded.value().accounts;
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0]->Password(), QStringLiteral("pw"));
    EXPECT_EQ(accounts[0]->Tags(), QStringLiteral("Mail"));
    EXPECT_EQ(accounts[0]->Uuid(), QByteArray::fromBase64("AAAAAAAAAAAAAAAAAAAAAg=="));
    EXPECT_EQ(accounts[0]->DataFilesCount(), 0);
    EXPECT_EQ(accounts[0]->NotInExportAttachments(),
              (std::vector<QString>{QStringLiteral("a.pdf"), QStringLiteral("b.png")}));
    EXPECT_EQ(accounts[1]->NotInExportAttachments(), (std::vector<QString>{QStringLiteral("c.txt")}));
    EXPECT_EQ(XmlExportWarnings(loaded.value()),
              (QStringList{QStringLiteral("This file holds every password in clear. Delete it (and empty the trash) "
                                          "when the import is done."),
                           QStringLiteral("3 attachments are not in this export; they stay in the database")}));

    // A database warns of nothing.
    const LoadResult database =
        LoadKeePassDb(libPath, QStringLiteral("a"), testsupport::kdbxFixturePath("keepassxc/Format300.kdbx"));
    ASSERT_TRUE(database.ok());
    EXPECT_FALSE(database.value().xmlExport);
    EXPECT_TRUE(XmlExportWarnings(database.value()).isEmpty());
    EXPECT_TRUE(IsXmlExportName(QStringLiteral("/a/Export.XML")));
    EXPECT_FALSE(IsXmlExportName(QStringLiteral("/a/db.kdbx")));
}
