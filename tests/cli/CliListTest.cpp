// kdb2vlt list, run as a separate process against the sample databases.
#include "Kdb2vltRun.h"
#include "SampleDatabases.h"
#include "TestKdb.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace testsupport;

namespace {

using clitest::Kdb2vltResult;

// kdb2vlt list with the master password in KDB_PASSWORD.
Kdb2vltResult runList(const QStringList& args, const QByteArray& password, const QString& workingDir = QString()) {
    return clitest::runKdb2vlt({.args = QStringList{QStringLiteral("list")} + args,
                                .env = {{QStringLiteral("KDB_PASSWORD"), QString::fromUtf8(password)}},
                                .workingDirectory = workingDir});
}

QStringList libraryArgs() {
    return {QStringLiteral("--library"), QStringLiteral(KEEPASSLIBC32_PATH)};
}

} // namespace

// Every shared sample file of both formats that must open: the library tells the format, so the
// command is the same.
class ListCommand : public ::testing::TestWithParam<Sample> {};

TEST_P(ListCommand, JsonWithPasswordsMatchesTheExpectedFile) {
    const Sample& f = GetParam();
    QStringList args{samplePath(f), QStringLiteral("--json"), QStringLiteral("--show-passwords")};
    if (*f.keyFile)
        args << QStringLiteral("--key-file") << sampleKeyFile(f);
    const Kdb2vltResult r = runList(args + libraryArgs(), samplePassword(f).toUtf8());
    ASSERT_EQ(r.exitCode, 0) << r.errBytes.toStdString();

    QFile expectedFile(expectedAccountsPath(f));
    ASSERT_TRUE(expectedFile.open(QIODevice::ReadOnly));
    QJsonParseError error{};
    const QJsonDocument actual = QJsonDocument::fromJson(r.outBytes, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << r.outBytes.toStdString();
    // The expected files hold no "group" (the group's path, which the JSON
    // gained after them): every account has it besides their members.
    const QJsonArray expected = QJsonDocument::fromJson(expectedFile.readAll()).array();
    QJsonArray accounts = actual.array();
    for (qsizetype i = 0; i < accounts.size(); ++i) {
        QJsonObject account = accounts[i].toObject();
        const QString group = QStringLiteral("group");
        EXPECT_TRUE(account.value(group).isString()) << i;
        if (i < expected.size() && !expected[i].toObject().contains(group))
            account.remove(group);
        accounts[i] = account;
    }
    EXPECT_EQ(accounts, expected) << r.outBytes.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Samples, ListCommand, ::testing::ValuesIn(samplesThatOpen()), SampleTestName());

// The project's own KeePass 2 file of passkeys, protected fields, expiry and
// history, written by keepassxc-cli: each set of choices gives the accounts
// its expected file holds (written from the mapping's rules).
TEST(ListCommandOutput, ExtrasFollowTheRunsChoices) {
    const QString folder = QStringLiteral(EXTRAS_FIXTURES_DIR);
    const struct {
        QStringList choices;
        const char* expected;
    } cases[] = {
        {{}, "Extras.accounts.json"},
        {{QStringLiteral("--carry-passkeys"), QStringLiteral("--history-passwords")},
         "Extras.carry-passkeys.history-passwords.accounts.json"},
        {{QStringLiteral("--leave-protected-fields"), QStringLiteral("--untick-expired")},
         "Extras.leave-protected-fields.untick-expired.accounts.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const Kdb2vltResult r = runList(QStringList{folder + QStringLiteral("/Extras.kdbx"), QStringLiteral("--json"),
                                                    QStringLiteral("--show-passwords")} +
                                            c.choices + libraryArgs(),
                                        "extras");
        ASSERT_EQ(r.exitCode, 0) << r.errBytes.toStdString();
        QFile expectedFile(folder + QLatin1Char('/') + QLatin1StringView(c.expected));
        ASSERT_TRUE(expectedFile.open(QIODevice::ReadOnly));
        const QJsonArray expected = QJsonDocument::fromJson(expectedFile.readAll()).array();
        ASSERT_FALSE(expected.isEmpty());
        QJsonArray accounts = QJsonDocument::fromJson(r.outBytes).array();
        for (qsizetype i = 0; i < accounts.size(); ++i) {
            QJsonObject account = accounts[i].toObject();
            account.remove(QStringLiteral("group"));
            accounts[i] = account;
        }
        EXPECT_EQ(accounts, expected) << r.outBytes.toStdString();
    }
    // What --carry-passkeys exposes is said where the option is.
    const Kdb2vltResult help = clitest::runKdb2vlt({.args = {QStringLiteral("list"), QStringLiteral("--help")}});
    const QString said = help.out.simplified();
    EXPECT_TRUE(said.contains(QStringLiteral("--carry-passkeys"))) << help.out.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("everyone with access to the safebox can read that key")))
        << help.out.toStdString();
}

TEST(ListCommandOutput, PasswordsAreMaskedUnlessAsked) {
    const QString db = fixturePath("keepassdroid/test1.kdb");
    const Kdb2vltResult json = runList(QStringList{db, QStringLiteral("--json")} + libraryArgs(), "12345");
    ASSERT_EQ(json.exitCode, 0) << json.errBytes.toStdString();
    EXPECT_FALSE(json.outBytes.contains("\"12345\""));
    const QJsonArray accounts = QJsonDocument::fromJson(json.outBytes).array();
    ASSERT_EQ(accounts.size(), 4);
    EXPECT_EQ(accounts[0].toObject().value(QStringLiteral("password")).toString(), QStringLiteral("********"));
    // Members in the documented order.
    EXPECT_LT(json.outBytes.indexOf("\"title\""), json.outBytes.indexOf("\"url\""));
    EXPECT_LT(json.outBytes.indexOf("\"tags\""), json.outBytes.indexOf("\"selected\""));

    const Kdb2vltResult text = runList(QStringList{db} + libraryArgs(), "12345");
    ASSERT_EQ(text.exitCode, 0);
    const QList<QByteArray> lines = text.outBytes.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], "Tick\tTitle\tTags\tUser name\tURL\tPassword\tAttachments");
    EXPECT_TRUE(lines[1].startsWith("[X]\tAmazon\tInternet\t"));
    EXPECT_TRUE(lines[2].startsWith("[ ]\tBackupOnly\tBackup\t"));
    EXPECT_FALSE(text.outBytes.contains("12345"));
}

// The group's path beside its name; --tags path makes the path the tags,
// while the "Backup" rule still judges the entry's own group.
TEST(ListCommandOutput, GroupPathsAndTagsPath) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    kdbwriter::Database db;
    db.groups = {{1, "Ops", 0, 1},    {2, "Servers", 1, 1}, {3, "Backup", 2, 1},
                 {4, "Backup", 0, 1}, {5, "x", 1, 1},       {6, "a/b", 0, 1}};
    for (const auto& [group, title] : std::vector<std::pair<uint32_t, std::string>>{
             {2, "web"}, {3, "old web"}, {4, "old"}, {5, "kept"}, {6, "slash"}, {9, "lost"}}) {
        kdbwriter::Entry e;
        e.groupId = group;
        e.title = title;
        db.entries.push_back(e);
    }
    const QString path = dir.filePath(QStringLiteral("nested.kdb"));
    ASSERT_TRUE(clitest::writeKdb(path, db));

    // (title, tags, group, selected) of every account.
    const auto listed = [&](const QStringList& extra) {
        const Kdb2vltResult r =
            runList(QStringList{path, QStringLiteral("--json")} + extra + libraryArgs(), clitest::kMasterPassword);
        EXPECT_EQ(r.exitCode, 0) << r.errBytes.toStdString();
        QStringList rows;
        for (const QJsonValue& v : QJsonDocument::fromJson(r.outBytes).array()) {
            const QJsonObject o = v.toObject();
            rows << o.value(QStringLiteral("title")).toString() + QLatin1Char('|') +
                        o.value(QStringLiteral("tags")).toString() + QLatin1Char('|') +
                        o.value(QStringLiteral("group")).toString() + QLatin1Char('|') +
                        (o.value(QStringLiteral("selected")).toBool() ? QStringLiteral("X") : QStringLiteral(" "));
        }
        return rows;
    };
    EXPECT_EQ(listed({}), (QStringList{QStringLiteral("web|Servers|Ops/Servers|X"),
                                       QStringLiteral("old web|Backup|Ops/Servers/Backup| "),
                                       QStringLiteral("old|Backup|Backup| "), QStringLiteral("kept|x|Backup/x|X"),
                                       QStringLiteral("slash|a/b|a\\/b|X"), QStringLiteral("lost|||X")}));
    EXPECT_EQ(listed({QStringLiteral("--tags"), QStringLiteral("group")}), listed({}));
    EXPECT_EQ(listed({QStringLiteral("--tags"), QStringLiteral("path")}),
              (QStringList{QStringLiteral("web|Ops/Servers|Ops/Servers|X"),
                           QStringLiteral("old web|Ops/Servers/Backup|Ops/Servers/Backup| "),
                           QStringLiteral("old|Backup|Backup| "), QStringLiteral("kept|Backup/x|Backup/x|X"),
                           QStringLiteral("slash|a\\/b|a\\/b|X"), QStringLiteral("lost|||X")}));

    const Kdb2vltResult wrong = runList(
        QStringList{path, QStringLiteral("--tags"), QStringLiteral("Path")} + libraryArgs(), clitest::kMasterPassword);
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_TRUE(wrong.outBytes.isEmpty());
    EXPECT_TRUE(wrong.errBytes.startsWith("Error: --tags takes group or path, not \"Path\"\nUsage: kdb2vlt list DB "))
        << wrong.errBytes.toStdString();
}

// Every failure: nothing on standard output, exit code 2, and on standard
// error one "Error: " prefix (the load errors bring their own "Error") with
// the reason, or the usage, below it.
TEST(ListCommandOutput, ErrorsGoToStderrWithExitCode2) {
    const QString db = fixturePath("keepassdroid/test1.kdb");
    struct Case {
        const char* name;
        QStringList args;
        QByteArray password;
        const char* err; // the start of standard error
    };
    const Case cases[] = {
        {"wrong password", QStringList{db} + libraryArgs(), "wrong",
         "Error opening database (#4)\n  Wrong master password or key file, or the file is damaged.\n"},
        {"missing database", QStringList{db + QStringLiteral(".missing")} + libraryArgs(), "12345",
         "Error opening database (#5)\n  The database file cannot be read: it is missing, a folder, or not readable "
         "for you.\n"},
        {"missing library",
         {db, QStringLiteral("--library"), QStringLiteral("/nowhere/KeePassLibC32.so")},
         "12345",
         "Error: Cannot load /nowhere/KeePassLibC32.so\n"},
        {"not a library", QStringList{db, QStringLiteral("--library"), db}, "12345", "Error: Cannot load "},
        {"no database", libraryArgs(), "12345", "Error: No database file given\nUsage: kdb2vlt list DB "},
        {"two databases", QStringList{db, db} + libraryArgs(), "12345", "Error: Unexpected argument: "},
        {"unknown option", QStringList{db, QStringLiteral("--password=x")} + libraryArgs(), "12345",
         "Error: Unknown option 'password'.\n  Secrets never come from the command line: set KDB_PASSWORD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Kdb2vltResult r = runList(c.args, c.password);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.outBytes.isEmpty()) << r.outBytes.toStdString();
        EXPECT_TRUE(r.errBytes.startsWith(c.err)) << r.errBytes.toStdString();
        EXPECT_FALSE(r.errBytes.contains("Error: Error")) << r.errBytes.toStdString();
    }
}

// Without a terminal the password comes from the environment, or the command
// ends before it reads the database: standard input is not asked, since a
// pipe or file there was not meant to hold it. Set but empty is the empty
// password, and a key file alone needs none. Also: without --library the
// command finds the library beside itself.
TEST(ListCommandOutput, WithoutTerminalThePasswordComesFromTheEnvironment) {
    const auto listWithStdin = [](const QStringList& args, const QByteArray& input) {
        return clitest::runKdb2vlt({.args = QStringList{QStringLiteral("list")} + args, .input = input});
    };
    const Kdb2vltResult piped = listWithStdin({fixturePath("keepassdroid/delete.kdb")}, "12345\n");
    EXPECT_EQ(piped.exitCode, 2);
    EXPECT_TRUE(piped.outBytes.isEmpty()) << piped.outBytes.toStdString();
    EXPECT_EQ(piped.errBytes, "Error: KDB_PASSWORD is not set, and without a terminal it cannot be asked for\n");

    const Kdb2vltResult fromEnvironment = runList({fixturePath("keepassdroid/delete.kdb")}, "12345");
    EXPECT_EQ(fromEnvironment.exitCode, 0) << fromEnvironment.errBytes.toStdString();
    EXPECT_TRUE(fromEnvironment.outBytes.contains("Test2"));

    const Kdb2vltResult empty = runList({fixturePath("keepassdroid/delete.kdb")}, "");
    EXPECT_EQ(empty.exitCode, 2);
    EXPECT_TRUE(empty.errBytes.startsWith("Error opening database (#4)\n")) << empty.errBytes.toStdString();

    const Kdb2vltResult keyFileAlone =
        listWithStdin({kdbxFixturePath("kdbxweb/NoPassWithKeyFile.kdbx"), QStringLiteral("--key-file"),
                       kdbxFixturePath("kdbxweb/NoPassWithKeyFile.key")},
                      {});
    EXPECT_EQ(keyFileAlone.exitCode, 0) << keyFileAlone.errBytes.toStdString();
}

// The current folder is wherever the user stands (a downloads folder): a module
// there named like the library must not run, as it would with the master
// password in reach. kdb2vlt finds the library beside itself instead.
TEST(ListCommandLibrary, ALibraryPlantedInTheCurrentFolderNeverRuns) {
    QTemporaryDir cwd;
    ASSERT_TRUE(cwd.isValid());
    for (const char* name : {"KeePassLibC32.so", "KeePassLib.so"})
        ASSERT_TRUE(QFile::copy(QStringLiteral(KEEPASS_PLANTED_LIB), cwd.filePath(QString::fromLatin1(name))));

    const Kdb2vltResult r =
        runList({fixturePath("keepassdroid/test1.kdb"), QStringLiteral("--json")}, "12345", cwd.path());
    EXPECT_FALSE(QFile::exists(cwd.filePath(QStringLiteral("planted-library-ran"))));
    ASSERT_EQ(r.exitCode, 0) << r.errBytes.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(r.outBytes).array().size(), 4);
}

// Every one that must be refused.
class ListRefused : public ::testing::TestWithParam<Sample> {};

TEST_P(ListRefused, ExitsWithTheLibrarysStatus) {
    const Sample& f = GetParam();
    QStringList args{samplePath(f)};
    if (*f.keyFile)
        args << QStringLiteral("--key-file") << sampleKeyFile(f);
    const Kdb2vltResult r = runList(args + libraryArgs(), samplePassword(f).toUtf8());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.outBytes.isEmpty()) << r.outBytes.toStdString();
    EXPECT_TRUE(r.errBytes.contains(QStringLiteral("(#%1)").arg(f.refuse).toUtf8())) << r.errBytes.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Samples, ListRefused, ::testing::ValuesIn(samplesRefused()), SampleTestName());

// A KeePass 2 XML export needs no key: no KDB_PASSWORD is asked for (the
// run has no terminal, so asking would end it), and the user is warned once
// that the file holds every password in clear and lacks some attachments.
TEST(ListCommandOutput, XmlExportNeedsNoPasswordAndWarnsOnce) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("export.xml"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KeePassFile><Root><Group><Name>Root</Name><Entry>"
                   "<String><Key>Title</Key><Value>Mail</Value></String>"
                   "<String><Key>Password</Key><Value ProtectInMemory=\"True\">pw</Value></String>"
                   "<Binary><Key>a.pdf</Key><Value Ref=\"0\"/></Binary>"
                   "<Binary><Key>b.pdf</Key><Value Ref=\"1\"/></Binary>"
                   "</Entry></Group></Root></KeePassFile>\n");
    }
    const Kdb2vltResult r =
        clitest::runKdb2vlt({.args = QStringList{QStringLiteral("list"), path, QStringLiteral("--json"),
                                                 QStringLiteral("--show-passwords")} +
                                     libraryArgs()});
    ASSERT_EQ(r.exitCode, 0) << r.errBytes.toStdString();
    const QJsonArray accounts = QJsonDocument::fromJson(r.outBytes).array();
    ASSERT_EQ(accounts.size(), 1);
    EXPECT_EQ(accounts[0].toObject().value(QStringLiteral("password")).toString(), QStringLiteral("pw"));
    EXPECT_EQ(r.err, QStringLiteral("Warning: This file holds every password in clear. Delete it (and empty the trash) "
                                    "when the import is done.\n"
                                    "Warning: 2 attachments are not in this export; they stay in the database\n"));
}
