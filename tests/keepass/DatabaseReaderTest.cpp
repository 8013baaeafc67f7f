// The database reader over the project's KeePass library: the shared sample
// databases of both formats, and databases written for one rule each.
#include "KeePassTestSupport.h"

#include "keepass/KeeDb.h"
#include "keepass/KeePassLib.h"
#include "keepass/LibStatus.h"

#include <KdbWriter.h>

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace keepass;
using namespace keepass::test;

namespace {

const QString libPath = QStringLiteral(KEEPASSLIBC32_PATH);

std::string sortedLines(const QSet<QString>& set) {
    QStringList list(set.begin(), set.end());
    list.sort();
    return list.join(u'\n').toStdString();
}

kdbwriter::Entry entry(uint32_t groupId, const char* title) {
    kdbwriter::Entry e;
    e.groupId = groupId;
    e.title = title;
    return e;
}

QString u8(const char* s) {
    return QString::fromUtf8(s);
}

// Writes a database with the writer into a temporary folder and returns its path.
class WrittenDb {
public:
    WrittenDb(const char* fileName, const kdbwriter::Database& db, const std::string& password = "pw") {
        path = dir.filePath(QString::fromUtf8(fileName));
        kdbwriter::Options options;
        options.password = password;
        ok = kdbwriter::writeFile(path.toStdString(), db, options);
    }
    QTemporaryDir dir;
    QString path;
    bool ok = false;
};

AccountList load(const QString& path, const QString& password = QStringLiteral("pw")) {
    LoadResult loaded = LoadKeePassDb(libPath, password, path);
    if (!loaded.ok()) {
        ADD_FAILURE() << loaded.error().text.toStdString();
        return {};
    }
    return std::move(loaded.value().accounts);
}

} // namespace

// Every shared sample file of both formats that must open gives exactly its expected accounts.
class SampleDatabase : public ::testing::TestWithParam<Sample> {};

TEST_P(SampleDatabase, GivesTheExpectedAccounts) {
    const Sample& f = GetParam();
    QFile expectedFile(expectedAccountsPath(f));
    ASSERT_TRUE(expectedFile.open(QIODevice::ReadOnly)) << expectedFile.fileName().toStdString();
    const QJsonArray expected = QJsonDocument::fromJson(expectedFile.readAll()).array();

    const LoadResult loaded = LoadKeePassDb(libPath, samplePassword(f), samplePath(f), sampleKeyFile(f));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text.toStdString();
    const AccountList& accounts = loaded.value().accounts;

    const QJsonArray actual = accountsToJson(accounts);
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i)
        EXPECT_EQ(QJsonDocument(actual[i].toObject()).toJson().toStdString(),
                  QJsonDocument(expected[i].toObject()).toJson().toStdString())
            << "account " << i;

    if (f.format == Format::Kdbx) {
        // Every account names its entry by a UUID of its own.
        QSet<QByteArray> uuids;
        for (const auto& account : accounts) {
            EXPECT_EQ(account->Uuid().size(), 16) << account->Title().toStdString();
            uuids.insert(account->Uuid());
        }
        EXPECT_EQ(uuids.size(), static_cast<qsizetype>(accounts.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleDatabase, ::testing::ValuesIn(samplesThatOpen()), SampleTestName());

// Every one that must be refused is refused with its own status, and says why.
class RefusedDatabase : public ::testing::TestWithParam<Sample> {};

TEST_P(RefusedDatabase, IsRefusedWithItsStatus) {
    const Sample& f = GetParam();
    const LoadResult loaded = LoadKeePassDb(libPath, samplePassword(f), samplePath(f), sampleKeyFile(f));
    ASSERT_FALSE(loaded.ok()) << "opened";
    const LoadError& e = loaded.error();
    EXPECT_FALSE(e.libraryFailed()) << e.text.toStdString();
    EXPECT_EQ(e.status, f.refuse) << e.text.toStdString();
    // The second line says why, in words of its own for this status.
    const QStringList lines = e.text.split(u'\n');
    ASSERT_EQ(lines.size(), 2) << e.text.toStdString();
    EXPECT_EQ(lines[1], StatusReason(f.refuse, f.format == Format::Kdbx));
    EXPECT_NE(lines[1], StatusReason(-1)) << "status " << f.refuse << " has no reason";
}

INSTANTIATE_TEST_SUITE_P(Samples, RefusedDatabase, ::testing::ValuesIn(samplesRefused()), SampleTestName());

// A sample file added to a shared folder without a row in the table would go untested.
TEST(SampleTable, CoversEveryFileAndEveryExpectedList) {
    for (const Format format : {Format::Kdb, Format::Kdbx}) {
        const QString folder = sampleFolder(format);
        SCOPED_TRACE(folder.toStdString());
        QSet<QString> inTable;
        QSet<QString> expectedInTable;
        for (const Sample& f : samples()) {
            if (f.format != format)
                continue;
            inTable.insert(QString::fromUtf8(f.file));
            if (f.refuse == 0)
                expectedInTable.insert(QFileInfo(expectedAccountsPath(f)).fileName());
        }
        QSet<QString> onDisk;
        QDirIterator files(folder, {QStringLiteral("*.kdb"), QStringLiteral("*.kdbx")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext())
            onDisk.insert(QDir(folder).relativeFilePath(files.next()));
        EXPECT_FALSE(onDisk.isEmpty());
        EXPECT_EQ(sortedLines(onDisk), sortedLines(inTable));
        QSet<QString> expectedOnDisk;
        QDirIterator lists(folder + QStringLiteral("/expected"), {QStringLiteral("*.accounts.json")}, QDir::Files);
        while (lists.hasNext())
            expectedOnDisk.insert(QFileInfo(lists.next()).fileName());
        EXPECT_EQ(sortedLines(expectedOnDisk), sortedLines(expectedInTable));
    }
}

TEST(Reader, BackupRuleLooksAtTheEntrysOwnGroupOnly) {
    kdbwriter::Database db;
    const std::pair<const char*, bool> groups[] = {
        {"Backup", false}, {"BACKUP", false}, {"backup", false}, {"Backups", true}, {"Backup ", true}, {"Other", true},
    };
    uint32_t id = 1;
    for (const auto& [name, ticked] : groups) {
        (void)ticked;
        db.groups.push_back({id, name, 0, 1});
        db.entries.push_back(entry(id, (std::string("in ") + name).c_str()));
        ++id;
    }
    // A child of a Backup group is judged by its own name.
    db.groups.push_back({id, "Child", 1, 1});
    db.entries.push_back(entry(id, "child"));
    // An entry whose group does not exist: no tags, ticked.
    db.entries.push_back(entry(999, "orphan"));
    WrittenDb file("groups.kdb", db);
    ASSERT_TRUE(file.ok);

    const AccountList accounts = load(file.path);
    ASSERT_EQ(accounts.size(), std::size(groups) + 2);
    for (size_t i = 0; i < std::size(groups); ++i) {
        EXPECT_EQ(accounts[i]->Tags(), u8(groups[i].first));
        EXPECT_EQ(accounts[i]->Selected(), groups[i].second) << groups[i].first;
    }
    EXPECT_TRUE(accounts[std::size(groups)]->Selected());
    EXPECT_EQ(accounts.back()->Title(), u8("orphan"));
    EXPECT_TRUE(accounts.back()->Tags().isEmpty());
    EXPECT_TRUE(accounts.back()->Selected());
}

TEST(Reader, FieldsTitlesAndAttachments) {
    kdbwriter::Database db;
    db.groups.push_back({1, "G\xc3\xbc", 0, 1});
    std::string blob(70000, '\0');
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<char>(i * 7);
    kdbwriter::Entry full = entry(1, "");
    full.url = "https://x.test/\xe2\x82\xac";
    full.username = "user";
    full.password = "p\xc3\xa4ss";
    full.notes = "line 1\nline 2";
    full.attachmentName = "data.bin";
    full.attachmentData = blob;
    db.entries.push_back(full);
    db.entries.push_back(entry(1, "notes - Rec 1"));
    // A description without bytes, and bytes without a description, are not files.
    db.entries.push_back(entry(1, "empty file"));
    db.entries.back().attachmentName = "none.txt";
    db.entries.push_back(entry(1, "unnamed"));
    db.entries.back().attachmentData = std::string(1, '\0');
    WrittenDb file("notes.kdb", db);
    ASSERT_TRUE(file.ok);

    const AccountList accounts = load(file.path);
    ASSERT_EQ(accounts.size(), 4u);
    const KeePass2VltEntry& a = *accounts[0];
    EXPECT_EQ(a.Title(), u8("notes - Rec 1"));
    EXPECT_EQ(a.URL(), u8("https://x.test/€"));
    EXPECT_EQ(a.UserName(), u8("user"));
    EXPECT_EQ(a.Password(), u8("päss"));
    EXPECT_EQ(a.Notes(), u8("line 1\nline 2"));
    EXPECT_EQ(a.Tags(), u8("Gü"));
    EXPECT_TRUE(a.Domain().isEmpty());
    EXPECT_TRUE(a.Description().isEmpty());
    ASSERT_EQ(a.DataFilesCount(), 1);
    EXPECT_EQ(a.DataFiles(0).Name(), u8("data.bin"));
    ASSERT_EQ(a.DataFiles(0).Size(), qint64(blob.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.DataFiles(0).Ptr()), blob.size()), blob);

    EXPECT_EQ(accounts[1]->Title(), u8("notes - Rec 1(2)"));
    EXPECT_EQ(accounts[2]->DataFilesCount(), 0);
    EXPECT_EQ(accounts[3]->DataFilesCount(), 0);
}

// Every failure status the library's header lists has a sentence of its own
// for the second line of the load errors; a status added there without one
// would reach the user as "unknown".
TEST(Reader, EveryStatusTheLibraryListsHasAReason) {
    QFile header(QStringLiteral(KEEPASS_STATUS_HEADER));
    ASSERT_TRUE(header.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString text = QString::fromUtf8(header.readAll());
    const QRegularExpression entry(QStringLiteral("\\b(KPL_[A-Z0-9_]+) = (\\d+)"));
    const QString unknown = StatusReason(-1);
    int listed = 0;
    for (const QRegularExpressionMatch& m : entry.globalMatch(text)) {
        const int status = m.captured(2).toInt();
        if (status == KPL_SUCCESS)
            continue;
        ++listed;
        EXPECT_NE(StatusReason(status), unknown) << m.captured(1).toStdString();
    }
    EXPECT_GE(listed, 30);
}

TEST(Reader, DatabaseErrorsLeaveTheListAloneAndTheNextLoadWorks) {
    kdbwriter::Database db;
    db.groups.push_back({1, "G", 0, 1});
    db.entries.push_back(entry(1, "one"));
    WrittenDb file("one.kdb", db);
    ASSERT_TRUE(file.ok);

    const QString textFile = file.dir.filePath(QStringLiteral("notes.txt"));
    {
        QFile text(textFile);
        ASSERT_TRUE(text.open(QIODevice::WriteOnly));
        ASSERT_EQ(text.write(QByteArray(200, 'x')), 200);
    }

    // The first line is the library's status; the second says what it means.
    struct Case {
        const char* name;
        QString path;
        QString password;
        const char* message;
    };
    const Case cases[] = {
        {"wrong password", file.path, QStringLiteral("nope"),
         "Error opening database (#4)\nWrong master password or key file, or the file is damaged."},
        {"missing file", file.dir.filePath(QStringLiteral("missing.kdb")), QStringLiteral("pw"),
         "Error opening database (#5)\nThe database file cannot be read: it is missing, a folder, or not readable "
         "for you."},
        {"no file name", QString(), QStringLiteral("pw"),
         "Error opening database (#2)\nNo password or key file was given, or no database file was named."},
        {"not a database", textFile, QStringLiteral("pw"),
         "Error opening database (#13)\nThis is not a KeePass database."},
        // Without a key file an empty password goes to this library as the empty
        // text (a KeePass 2 file may have it as its key); a 1.x file refuses it.
        {"no password", file.path, QString(),
         "Error opening database (#4)\nWrong master password or key file, or the file is damaged."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LoadResult loaded = LoadKeePassDb(libPath, c.password, c.path);
        ASSERT_FALSE(loaded.ok()) << "no error";
        const LoadError& e = loaded.error();
        EXPECT_EQ(e.kind, LoadError::Kind::Open);
        EXPECT_EQ(e.text, u8(c.message));
        EXPECT_TRUE(e.text.startsWith(QStringLiteral("Error opening database (#%1)\n").arg(e.status)));
    }

    // The same manager opens the next database.
    EXPECT_EQ(load(file.path).size(), 1u);
}

TEST(Reader, EmptyDatabaseGivesNoAccounts) {
    kdbwriter::Database db;
    db.groups.push_back({1, "G", 0, 1});
    db.entries.push_back(kdbwriter::metaStream(1, "Simple UI State", std::string(40, '\0')));
    WrittenDb file("empty.kdb", db);
    ASSERT_TRUE(file.ok);
    EXPECT_TRUE(load(file.path).empty());
}
