// kdb2vlt list, run as a separate process against the sample databases.
#include "SampleDatabases.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

struct ListRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

ListRun runList(const QStringList& args, const QByteArray& password, bool withPassword = true,
                const QString& workingDir = QString()) {
    QProcess p;
    if (!workingDir.isEmpty())
        p.setWorkingDirectory(workingDir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("KDB_PASSWORD"));
    if (withPassword)
        env.insert(QStringLiteral("KDB_PASSWORD"), QString::fromUtf8(password));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KDB2VLT_PATH), QStringList{QStringLiteral("list")} + args);
    p.closeWriteChannel();
    ListRun r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "kdb2vlt did not finish";
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

QStringList libraryArgs() {
    return {QStringLiteral("--library"), QStringLiteral(KEEPASSLIBC32_PATH)};
}

} // namespace

class ListCommand : public ::testing::TestWithParam<Fixture> {};

TEST_P(ListCommand, JsonWithPasswordsMatchesTheExpectedFile) {
    const Fixture& f = GetParam();
    QStringList args{fixturePath(f.file), QStringLiteral("--json"), QStringLiteral("--show-passwords")};
    if (*f.keyFile)
        args << QStringLiteral("--key-file") << fixturePath(f.keyFile);
    const ListRun r = runList(args + libraryArgs(), f.password);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    QFile expectedFile(expectedPath(f.file));
    ASSERT_TRUE(expectedFile.open(QIODevice::ReadOnly));
    QJsonParseError error{};
    const QJsonDocument actual = QJsonDocument::fromJson(r.out, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << r.out.toStdString();
    EXPECT_EQ(actual, QJsonDocument::fromJson(expectedFile.readAll())) << r.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ListCommand, ::testing::ValuesIn(fixtures()), FixtureTestName());

TEST(ListCommandOutput, PasswordsAreMaskedUnlessAsked) {
    const QString db = fixturePath("keepassdroid/test1.kdb");
    const ListRun json = runList(QStringList{db, QStringLiteral("--json")} + libraryArgs(), "12345");
    ASSERT_EQ(json.exitCode, 0) << json.err.toStdString();
    EXPECT_FALSE(json.out.contains("\"12345\""));
    const QJsonArray accounts = QJsonDocument::fromJson(json.out).array();
    ASSERT_EQ(accounts.size(), 4);
    EXPECT_EQ(accounts[0].toObject().value(QStringLiteral("password")).toString(), QStringLiteral("********"));
    // Members in the documented order.
    EXPECT_LT(json.out.indexOf("\"title\""), json.out.indexOf("\"url\""));
    EXPECT_LT(json.out.indexOf("\"tags\""), json.out.indexOf("\"selected\""));

    const ListRun text = runList(QStringList{db} + libraryArgs(), "12345");
    ASSERT_EQ(text.exitCode, 0);
    const QList<QByteArray> lines = text.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], "Tick\tTitle\tTags\tUser name\tURL\tPassword\tAttachments");
    EXPECT_TRUE(lines[1].startsWith("[X]\tAmazon\tInternet\t"));
    EXPECT_TRUE(lines[2].startsWith("[ ]\tBackupOnly\tBackup\t"));
    EXPECT_FALSE(text.out.contains("12345"));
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
         "Error: Unknown option 'password'.\nUsage: kdb2vlt list DB "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ListRun r = runList(c.args, c.password);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_TRUE(r.err.startsWith(c.err)) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("Error: Error")) << r.err.toStdString();
    }
}

// Without a terminal the password comes from the environment, or the command
// ends before it reads the database: standard input is not asked, since a
// pipe or file there was not meant to hold it. Set but empty is the empty
// password, and a key file alone needs none. Also: without --library the
// command finds the library beside itself.
TEST(ListCommandOutput, WithoutTerminalThePasswordComesFromTheEnvironment) {
    const auto listWithStdin = [](const QStringList& args, const QByteArray& input) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("KDB_PASSWORD"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(KDB2VLT_PATH), QStringList{QStringLiteral("list")} + args);
        p.write(input);
        p.closeWriteChannel();
        ListRun r;
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            ADD_FAILURE() << "kdb2vlt did not finish";
            return r;
        }
        r.exitCode = p.exitCode();
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    };
    const ListRun piped = listWithStdin({fixturePath("keepassdroid/delete.kdb")}, "12345\n");
    EXPECT_EQ(piped.exitCode, 2);
    EXPECT_TRUE(piped.out.isEmpty()) << piped.out.toStdString();
    EXPECT_EQ(piped.err, "Error: KDB_PASSWORD is not set, and without a terminal it cannot be asked for\n");

    const ListRun fromEnvironment = runList({fixturePath("keepassdroid/delete.kdb")}, "12345");
    EXPECT_EQ(fromEnvironment.exitCode, 0) << fromEnvironment.err.toStdString();
    EXPECT_TRUE(fromEnvironment.out.contains("Test2"));

    const ListRun empty = runList({fixturePath("keepassdroid/delete.kdb")}, "");
    EXPECT_EQ(empty.exitCode, 2);
    EXPECT_TRUE(empty.err.startsWith("Error opening database (#4)\n")) << empty.err.toStdString();

    const ListRun keyFileAlone =
        listWithStdin({kdbxFixturePath("kdbxweb/NoPassWithKeyFile.kdbx"), QStringLiteral("--key-file"),
                       kdbxFixturePath("kdbxweb/NoPassWithKeyFile.key")},
                      {});
    EXPECT_EQ(keyFileAlone.exitCode, 0) << keyFileAlone.err.toStdString();
}

// The current folder is wherever the user stands (a downloads folder): a module
// there named like the library must not run, as it would with the master
// password in reach. kdb2vlt finds the library beside itself instead.
TEST(ListCommandLibrary, ALibraryPlantedInTheCurrentFolderNeverRuns) {
    QTemporaryDir cwd;
    ASSERT_TRUE(cwd.isValid());
    for (const char* name : {"KeePassLibC32.so", "KeePassLib.so"})
        ASSERT_TRUE(QFile::copy(QStringLiteral(KEEPASS_PLANTED_LIB), cwd.filePath(QString::fromLatin1(name))));

    const ListRun r =
        runList({fixturePath("keepassdroid/test1.kdb"), QStringLiteral("--json")}, "12345", true, cwd.path());
    EXPECT_FALSE(QFile::exists(cwd.filePath(QStringLiteral("planted-library-ran"))));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(r.out).array().size(), 4);
}

// KeePass 2 databases: the library tells the format, so the command is the same.
class KdbxListCommand : public ::testing::TestWithParam<KdbxFixture> {};

TEST_P(KdbxListCommand, JsonWithPasswordsMatchesTheExpectedFile) {
    const KdbxFixture& f = GetParam();
    QStringList args{kdbxFixturePath(f.file), QStringLiteral("--json"), QStringLiteral("--show-passwords")};
    if (*f.keyFile)
        args << QStringLiteral("--key-file") << kdbxFixturePath(f.keyFile);
    const ListRun r = runList(args + libraryArgs(), f.password);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    QFile expectedFile(kdbxExpectedPath(f.file));
    ASSERT_TRUE(expectedFile.open(QIODevice::ReadOnly));
    QJsonParseError error{};
    const QJsonDocument actual = QJsonDocument::fromJson(r.out, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << r.out.toStdString();
    EXPECT_EQ(actual, QJsonDocument::fromJson(expectedFile.readAll())) << r.out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KdbxListCommand, ::testing::ValuesIn(kdbxFixturesThatOpen()), KdbxFixtureTestName());

class KdbxListRefused : public ::testing::TestWithParam<KdbxFixture> {};

TEST_P(KdbxListRefused, ExitsWithTheLibrarysStatus) {
    const KdbxFixture& f = GetParam();
    QStringList args{kdbxFixturePath(f.file)};
    if (*f.keyFile)
        args << QStringLiteral("--key-file") << kdbxFixturePath(f.keyFile);
    const ListRun r = runList(args + libraryArgs(), f.password);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("(#%1)").arg(f.refuse).toUtf8())) << r.err.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KdbxListRefused, ::testing::ValuesIn(kdbxFixturesRefused()), KdbxFixtureTestName());
