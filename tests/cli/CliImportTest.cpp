// kdb2vlt as a user runs it: the built program, secrets in the environment, a
// database written for the test, vlt-testserver on loopback.

#include "Kdb2vltRun.h"
#include "ProcessGuardProbe.h"
#include "ProgramCopy.h"
#include "QtPrinters.h"
#include "ScopedEnv.h"
#include "TestKdb.h"
#include "TestServer.h"
#include "TextHelpers.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

using clitest::Kdb2vltResult;
using clitest::kMasterPassword;
using clitest::writeKdb;
using testsupport::parseArray;
using testsupport::q;

namespace {

// Fetches every record the test server holds through its test endpoint, with data=0, and returns
// each record's fields.name in the order the server lists them. The list is empty when nothing was
// stored. Callers sort the result wherever the order of storing is not part of what they check.
QStringList recordNames(const testsupport::TestServer& server) {
    QStringList names;
    for (const auto& value : parseArray(server.get("__test/records?data=0").body)) {
        names.append(
            value.toObject().value(QStringLiteral("fields")).toObject().value(QStringLiteral("name")).toString());
    }
    return names;
}

// As after "| head" has quit: standard output is a pipe that nobody reads
// any more.
void outputNobodyReads() {
    // Makes a pipe and puts its write end on standard output. It then closes both original
    // descriptors, so no process holds the read end and any later write to standard output fails
    // as a broken pipe. It runs in the child as m_childSetup. If pipe() fails, standard output
    // stays as it was.
    int fds[2];
    if (::pipe(fds) == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

// Each test gets a fresh temporary folder with a four-entry database in it. Tests start a server
// with startServer when they need one. Before calling run, a test sets the fixture's fields (unset
// secrets, access key, state home, program, child setup) to shape the child's environment. Those
// fields last for the rest of the test, not only for the next run.
class CliImportTest : public ::testing::Test {
protected:
    // The sample database has three entries in "Internet" and one in "Backup". The tests expect
    // the Backup entry to be unticked unless --include-backup is given, which is why three records
    // are the normal result. The non-ASCII title checks that names survive the trip to the server
    // unchanged. "Scan" has only a 3000-byte attachment and no password.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        kdbwriter::Database db;
        db.groups = {{1, "Internet", 0, 1}, {2, "Backup", 0, 1}};
        db.entries = {
            {1, "Mail \u00e9", "http://mail", "me", "pw1", "note", "", "", 0, {}, {}},
            {1, "Bank", "http://bank", "me", "pw2", "", "", "", 0, {}, {}},
            {1, "Scan", "", "", "", "", "scan.pdf", std::string(3000, 's'), 0, {}, {}},
            {2, "Old mail", "", "", "old", "", "", "", 0, {}, {}},
        };
        // Some tests overwrite this file with their own database, or point m_dbPath at another
        // file, before calling importArgs. importArgs always reads the current value.
        m_dbPath = m_dir.filePath(QStringLiteral("sample.kdb"));
        ASSERT_TRUE(writeKdb(m_dbPath, db));
    }

    // With https, a test CA is made and wired into the options before the server is built. The
    // options are taken by value, so the caller's copy is never changed. Calling this again within
    // a test replaces m_server, and the previous server object is released. This is how the
    // safebox-resolution test gives each case its own tree.
    void startServer(bool https = false, testsupport::ServerOptions options = {}) {
        if (https) {
            m_ca = std::make_unique<testsupport::TestCa>();
            ASSERT_TRUE(m_ca->valid()) << m_ca->error();
            testsupport::useTls(options, *m_ca);
        }
        m_server = std::make_unique<testsupport::TestServer>(options);
        ASSERT_TRUE(m_server->start()) << m_server->error();
    }

    // Writes the database again as one entry, "Keyed", locked by a key file
    // alone, and returns the key file's path.
    QString writeKeyFileDatabase() {
        // The key file is 64 bytes of 'a'. The database is written with an empty password and that
        // key file, so only the key file opens it. m_dbPath is overwritten, so later importArgs
        // calls target this one-entry database. EXPECT is used rather than ASSERT, so a write
        // failure is reported and the test still continues.
        const QString keyFile = m_dir.filePath(QStringLiteral("db.key"));
        QFile key(keyFile);
        EXPECT_TRUE(key.open(QIODevice::WriteOnly));
        EXPECT_EQ(key.write(QByteArray(64, 'a')), 64);
        key.close();
        kdbwriter::Database db;
        db.groups = {{1, "Internet", 0, 1}};
        db.entries = {{1, "Keyed", "", "", "pw", "", "", "", 0, {}, {}}};
        EXPECT_TRUE(kdbwriter::writeFile(m_dbPath.toStdString(), db,
                                         kdbwriter::Options{"", kdbwriter::Cipher::Aes, 10, keyFile.toStdString()}));
        return keyFile;
    }

    // Builds "import DB" with the server's login options, --safebox and the library path. Callers
    // then append the mode flags with <<. The server must already be started, because its login
    // options are read here.
    QStringList importArgs(const QString& safebox = QStringLiteral("Work")) const {
        return QStringList{QStringLiteral("import"), m_dbPath} + clitest::loginArgs(*m_server) +
               QStringList{QStringLiteral("--safebox"), safebox, QStringLiteral("--library"),
                           QStringLiteral(KEEPASSLIBC32_PATH)};
    }

    // Runs kdb2vlt with the secrets in its environment; whileRunning is
    // called every 20 ms until it returns false.
    Kdb2vltResult run(const QStringList& args, const QString& kdbPassword = QString::fromLatin1(kMasterPassword),
                      const std::function<bool(QProcess&)>& whileRunning = {}) const {
        // The environment starts from the secrets for the given master password. VLT_ACCESS_KEY is
        // then overridden from m_accessKey, which lets a test supply a wrong key without touching
        // the other secrets.
        QMap<QString, QString> env = clitest::allSecrets(kdbPassword);
        env.insert(QStringLiteral("VLT_ACCESS_KEY"), m_accessKey);
        // The journals of stored entries stay with the test, never in the user's home.
        env.insert(QStringLiteral("XDG_STATE_HOME"),
                   m_stateHome.isEmpty() ? m_dir.filePath(QStringLiteral("state")) : m_stateHome);
        // Removal comes after both insertions, so a name listed in m_unsetSecrets is absent even
        // though allSecrets or the access-key override had set it.
        for (const QString& name : m_unsetSecrets) {
            env.remove(name);
        }
        // Empty program and working-directory fields fall back as their member comments describe.
        // whileRunning is forwarded unchanged, so a test's poller can signal or inspect the child
        // while it runs.
        return clitest::runKdb2vlt({.args = args,
                                    .env = env,
                                    .workingDirectory = m_workingDirectory,
                                    .program = m_program,
                                    .childSetup = m_childSetup,
                                    .whileRunning = whileRunning});
    }

    // Reads both the JSON report and the receipt. A missing or unparsable file gives an empty
    // object after the failed EXPECT. That is why checks often use defaults such as toInt(-1) or
    // toBool(true): an absent key then fails the comparison instead of passing as 0 or false.
    QJsonObject readReport(const QString& path) const {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    QTemporaryDir m_dir;
    QString m_dbPath;
    QString m_stateHome;        // empty: a folder of the test's own
    QStringList m_unsetSecrets; // left out of the environment of the next runs
    QString m_accessKey = QString::fromLatin1(testsupport::kAccessKey);
    std::function<void()> m_childSetup; // runs in the child before kdb2vlt starts
    QString m_program;                  // empty: the built kdb2vlt
    QString m_workingDirectory;         // empty: the test's own
    // Members are destroyed in reverse order. The server and then the CA are released before m_dir
    // removes the temporary folder they may use.
    std::unique_ptr<testsupport::TestCa> m_ca;
    std::unique_ptr<testsupport::TestServer> m_server;
};

// The bool parameter picks the transport: false is plain HTTP and true is HTTPS through the test
// CA.
class CliTransportTest : public CliImportTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CliTransportTest, YesImportsTheTickedAccountsAndWritesBothReports) {
    startServer(GetParam());
    const QString reportPath = m_dir.filePath(QStringLiteral("report.json"));
    const Kdb2vltResult result =
        run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--report") << reportPath);

    // ASSERT rather than EXPECT, so a failed run stops here instead of reading a report that was
    // never written.
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    QStringList names = recordNames(*m_server);
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Bank"), QStringLiteral("Mail \u00e9"), QStringLiteral("Scan")}));
    const QStringList lines = result.out.split(QLatin1Char('\n'));
    // The first seven lines of standard output: the target line, a blank, the tab-aligned OK and
    // Errors counts, a blank, the "Details:" heading and another blank. Per-account detail lines
    // start at index 7.
    EXPECT_EQ(lines.mid(0, 7),
              (QStringList{QStringLiteral("Imported to Work"), QString(), QStringLiteral("OK:\t\t3"),
                           QStringLiteral("Errors:\t0"), QString(), QStringLiteral("Details:"), QString()}));
    const QJsonObject report = readReport(reportPath);
    EXPECT_EQ(report.value(QStringLiteral("safebox")).toString(), QStringLiteral("Work"));
    EXPECT_EQ(report.value(QStringLiteral("stored")).toInt(), 3);
    EXPECT_EQ(report.value(QStringLiteral("failed")).toInt(), 0);
    // The default of true makes a missing "aborted" key fail the check, so only a present false
    // passes.
    EXPECT_FALSE(report.value(QStringLiteral("aborted")).toBool(true));
    EXPECT_TRUE(report.value(QStringLiteral("failures")).toArray().isEmpty());
}

// The name generator gives "Http" and "Https" suffixes in place of the parameter's index.
INSTANTIATE_TEST_SUITE_P(Transport, CliTransportTest, ::testing::Values(false, true),
                         [](const auto& testCase) { return testCase.param ? "Https" : "Http"; });

TEST_F(CliImportTest, IncludeBackupSendsTheBackupGroupToo) {
    startServer();
    // With --include-backup, "Old mail" from the Backup group is sent as well, so all four entries
    // arrive.
    const Kdb2vltResult result = run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--include-backup"));
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(recordNames(*m_server).contains(QStringLiteral("Old mail")));
    EXPECT_EQ(recordNames(*m_server).size(), 4);
}

// --one-login: the run logs in once besides the login that finds the
// safebox (the default logs in for every account, the unticked one too).
TEST_F(CliImportTest, OneLoginLogsInOnceForTheWholeRun) {
    startServer();
    const Kdb2vltResult result = run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--one-login"));
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(recordNames(*m_server).size(), 3);
    // CountRequests counts the requests whose path contains "api/login" over the whole run. Two
    // here means the safebox lookup login plus a single one for all three accounts.
    EXPECT_EQ(testsupport::CountRequests(m_server->requests(), QStringLiteral("api/login")), 2);
}

TEST_F(CliImportTest, DryRunResolvesAndListsButSendsNothing) {
    startServer();
    // The safebox is given in a different case from the one the server lists. The check shows the
    // listed spelling together with kSharedId, which proves that the name was resolved
    // case-insensitively and that the shown name comes from the server.
    const Kdb2vltResult result = run(importArgs(QStringLiteral("shared \u25cf BOB")) << QStringLiteral("--dry-run"));
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("\"Shared \u25cf bob\" (id %1)").arg(testsupport::kSharedId)));
    EXPECT_TRUE(result.out.contains(QStringLiteral("Bank")));
    EXPECT_TRUE(result.out.contains(QStringLiteral("File: scan.pdf")));
    EXPECT_FALSE(result.out.contains(QStringLiteral("Old mail")));
    EXPECT_TRUE(recordNames(*m_server).isEmpty());
    // Besides the empty record list, no request path at all may contain "/records/". A dry run may
    // log in and list safeboxes, but it must not touch records.
    EXPECT_EQ(m_server->get("__test/requests?bodies=0").body.find("/records/"), std::string::npos);
}

TEST_F(CliImportTest, AFailedRecordGivesExitOneAndAReportLine) {
    startServer();
    // The second request whose path contains "/records/" gets status 500 with the body
    // "err,quota". Bank is the second ticked entry, so it fails. The program shows the text after
    // the comma as "Error: quota", both on standard output and in the report's failure message.
    ASSERT_TRUE(m_server->setFaults(R"([{"nth":2,"pathContains":"/records/","status":500,"body":"err,quota"}])"));
    const QString reportPath = m_dir.filePath(QStringLiteral("report.json"));
    const Kdb2vltResult result =
        run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--report") << reportPath);
    // One failed record out of three gives exit code 1, not 2. The run still completed and stored
    // the other two (stored 2, failed 1).
    ASSERT_EQ(result.exitCode, 1) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("Bank:\t\t\tError: quota")));
    const QJsonObject report = readReport(reportPath);
    EXPECT_EQ(report.value(QStringLiteral("stored")).toInt(), 2);
    EXPECT_EQ(report.value(QStringLiteral("failed")).toInt(), 1);
    const QJsonArray failures = report.value(QStringLiteral("failures")).toArray();
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0].toObject().value(QStringLiteral("label")).toString(), QStringLiteral("Bank"));
    EXPECT_EQ(failures[0].toObject().value(QStringLiteral("message")).toString(), QStringLiteral("Error: quota"));
}

TEST_F(CliImportTest, RunsThatCannotStartExitWithTwoAndSendNothing) {
    startServer();
    // Each case gives the arguments, the master password and a fragment that standard error must
    // contain. Every case must exit 2 with empty standard output. All cases share one server, so
    // the final record check covers all five runs.
    const struct {
        const char* name;
        QStringList args;
        QString kdbPassword;
        const char* errPart;
    } cases[] = {
        // No terminal to ask on and no --yes: nothing is confirmed.
        {"NotConfirmed", importArgs(), QStringLiteral("master"), "Import accounts to \"Work\" safebox?"},
        {"SafeboxNotFound", importArgs(QStringLiteral("Nowhere")) << QStringLiteral("--yes"), QStringLiteral("master"),
         "Cannot find \"Nowhere\" safebox?"},
        {"WrongMasterPassword", importArgs() << QStringLiteral("--yes"), QStringLiteral("wrong"), "Error"},
        {"MissingDatabase",
         QStringList(importArgs()).replaceInStrings(QStringLiteral("sample.kdb"), QStringLiteral("missing.kdb")),
         QStringLiteral("master"), "missing.kdb"},
        {"MissingSafeboxOption",
         QStringList{QStringLiteral("import"), m_dbPath, QStringLiteral("--url"), q(m_server->baseUrl()),
                     QStringLiteral("--user"), QStringLiteral("x")},
         QStringLiteral("master"), "Usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Kdb2vltResult result = run(c.args, c.kdbPassword);
        EXPECT_EQ(result.exitCode, 2) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(QString::fromUtf8(c.errPart))) << result.err.toStdString();
        EXPECT_TRUE(result.out.isEmpty()) << result.out.toStdString();
    }
    // Checked once after all cases. The one server saw every case, so an empty record list means
    // that none of the five runs stored anything.
    EXPECT_TRUE(recordNames(*m_server).isEmpty());
}

// Without a terminal a secret comes from the environment or not at all: one
// that is missing ends the run before the database is read or anything is
// sent. Set but empty is a secret like any other, and a key file alone needs
// no master password.
TEST_F(CliImportTest, SecretsThatCannotBeAskedForEndTheRunBeforeAnythingIsSent) {
    // Each case replaces m_unsetSecrets before its run, and the whole of standard error is
    // compared exactly. A request log of zero length means not even a login was attempted. When
    // several secrets are missing, they are named in one sentence, in a fixed order.
    startServer();
    const struct {
        const char* name;
        QStringList unset;
        QString kdbPassword;
        const char* err; // the whole of standard error
    } cases[] = {
        {"NoMasterPassword",
         {QStringLiteral("KDB_PASSWORD")},
         QString(),
         "Error: KDB_PASSWORD is not set, and without a terminal it cannot be asked for\n"},
        {"NoServerPassword",
         {QStringLiteral("VLT_PASSWORD")},
         QStringLiteral("master"),
         "Error: VLT_PASSWORD is not set, and without a terminal it cannot be asked for\n"},
        {"NoAccessKey",
         {QStringLiteral("VLT_ACCESS_KEY")},
         QStringLiteral("master"),
         "Error: VLT_ACCESS_KEY is not set, and without a terminal it cannot be asked for\n"},
        {"NoneOfThem",
         {QStringLiteral("KDB_PASSWORD"), QStringLiteral("VLT_PASSWORD"), QStringLiteral("VLT_ACCESS_KEY")},
         QString(),
         "Error: KDB_PASSWORD, VLT_PASSWORD and VLT_ACCESS_KEY are not set, and without a terminal they cannot be "
         "asked for\n"},
        // The empty master password is given, and the database refuses it.
        {"EmptyMasterPassword",
         {},
         QStringLiteral(""),
         "Error opening database (#4)\n  Wrong master password or key file, or the file is damaged.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_unsetSecrets = c.unset;
        const Kdb2vltResult result = run(importArgs() << QStringLiteral("--yes"), c.kdbPassword);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err, QString::fromUtf8(c.err));
        EXPECT_TRUE(result.out.isEmpty()) << result.out.toStdString();
        // parseArray over the server's request log must give no entries, so a missing secret stops
        // the run before any connection.
        EXPECT_EQ(parseArray(m_server->requests()).size(), 0);
    }

    // A database whose key is a key file alone imports without KDB_PASSWORD.
    const QString keyFile = writeKeyFileDatabase();
    m_unsetSecrets = QStringList{QStringLiteral("KDB_PASSWORD")};
    const Kdb2vltResult keyed = run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--key-file") << keyFile);
    EXPECT_EQ(keyed.exitCode, 0) << keyed.err.toStdString();
    EXPECT_EQ(recordNames(*m_server), QStringList{QStringLiteral("Keyed")});
}

// A terminal for the child's standard input, typed into by the test: each
// answer goes in once a new prompt has ended standard error and the terminal
// no longer echoes (the program waits for a secret), never earlier, since the
// program flushes what was typed before it asked.
class Terminal {
public:
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    // grantpt and unlockpt must succeed before the slave side can be opened through ptsname. Any
    // failure leaves m_slave at -1, and valid() then reports false.
    Terminal() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0) {
            m_slave = ::open(::ptsname(m_master), O_RDWR | O_NOCTTY);
        }
    }
    // Closes whichever ends were opened. The child works with its own duplicate made by dup2, so
    // these descriptors belong to the test alone.
    ~Terminal() {
        for (const int fd : {m_slave, m_master}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // Copying is forbidden, because two copies would each close the same two descriptors.
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    [[nodiscard]] bool valid() const { return m_slave >= 0; }
    // Captures the slave descriptor by value, not this. The lambda runs in the child before
    // kdb2vlt starts and only makes the slave its standard input.
    [[nodiscard]] std::function<void()> asStandardInput() const {
        return [fd = m_slave] { ::dup2(fd, STDIN_FILENO); };
    }
    // For whileRunning: collects standard error and types the next answer
    // when its prompt is waiting.
    [[nodiscard]] std::function<bool(QProcess&)> typing(QStringList answers) {
        m_answers = std::move(answers);
        return [this](QProcess& process) {
            // readAllStandardError consumes what it returns, so the text is kept in m_err. err()
            // later joins it with whatever the run collected after the final poll.
            m_err += QString::fromUtf8(process.readAllStandardError());
            termios mode{};
            // An answer is typed only when all of these hold: answers remain; standard error has
            // grown since the last answer; it currently ends in ": "; and the slave's ECHO flag is
            // off. m_answeredAt prevents the same prompt from being answered twice while its text
            // is still the tail of m_err.
            if (!m_answers.isEmpty() && m_err.size() > m_answeredAt && m_err.endsWith(QStringLiteral(": ")) &&
                ::tcgetattr(m_slave, &mode) == 0 && (mode.c_lflag & ECHO) == 0) {
                // Each answer gets a line end. An empty answer therefore types only the line end,
                // which the key-file test uses to leave the password empty.
                const QByteArray line = m_answers.takeFirst().toUtf8() + '\n';
                // Bytes written to the master side arrive as input on the slave, which is the
                // child's standard input.
                EXPECT_EQ(::write(m_master, line.constData(), static_cast<size_t>(line.size())), line.size());
                m_answeredAt = m_err.size();
            }
            return true;
        };
    }
    // Standard error as a whole, given what the run read after the last poll.
    [[nodiscard]] QString err(const Kdb2vltResult& result) const { return m_err + result.err; }

private:
    int m_master = -1;
    int m_slave = -1;
    QStringList m_answers;
    QString m_err;
    // The length of m_err when the last answer was typed. The next answer waits until standard
    // error grows past it.
    qsizetype m_answeredAt = 0;
};

// On a terminal the database is opened before the server's secrets are asked
// for: a wrong master password ends the run without them.
TEST_F(CliImportTest, TheDatabaseOpensBeforeTheServersSecretsAreAskedFor) {
    startServer();
    // All three secrets are unset, so each one must come through the terminal prompts, in the
    // order the program asks.
    m_unsetSecrets = {QStringLiteral("KDB_PASSWORD"), QStringLiteral("VLT_PASSWORD"), QStringLiteral("VLT_ACCESS_KEY")};
    {
        Terminal terminal;
        ASSERT_TRUE(terminal.valid());
        m_childSetup = terminal.asStandardInput();
        const Kdb2vltResult wrong =
            run(importArgs() << QStringLiteral("--dry-run"), QString(),
                terminal.typing({QStringLiteral("wrong"), q(testsupport::kPassword), q(testsupport::kAccessKey)}));
        const QString err = terminal.err(wrong);
        EXPECT_EQ(wrong.exitCode, 2) << err.toStdString();
        EXPECT_TRUE(err.startsWith(QStringLiteral("KeePass master password: \nError opening database (#4)\n")))
            << err.toStdString();
        // No prompt for the server's secrets may appear after the database refused the password.
        EXPECT_FALSE(err.contains(QStringLiteral("Vaultora"))) << err.toStdString();
        EXPECT_EQ(parseArray(m_server->requests()).size(), 0);
    }
    Terminal terminal;
    m_childSetup = terminal.asStandardInput();
    const Kdb2vltResult right =
        run(importArgs() << QStringLiteral("--dry-run"), QString(),
            terminal.typing({q(kMasterPassword), q(testsupport::kPassword), q(testsupport::kAccessKey)}));
    EXPECT_EQ(right.exitCode, 0) << terminal.err(right).toStdString();
    // The exact whole of standard error: three prompts in this order, each ending its own line,
    // and nothing else from a successful dry run.
    EXPECT_EQ(terminal.err(right),
              QStringLiteral("KeePass master password: \nVaultora password: \nVaultora access key: \n"));
    EXPECT_TRUE(right.out.startsWith(QStringLiteral("Dry run: would import to \"Work\""))) << right.out.toStdString();
}

// With --key-file the master password question says it may stay empty.
TEST_F(CliImportTest, WithAKeyFileThePasswordQuestionSaysItMayStayEmpty) {
    // No server is started, because "list" only reads the database. The one queued answer is
    // empty, so the key file alone must open it.
    const QString keyFile = writeKeyFileDatabase();
    m_unsetSecrets = {QStringLiteral("KDB_PASSWORD")};
    Terminal terminal;
    ASSERT_TRUE(terminal.valid());
    m_childSetup = terminal.asStandardInput();
    const Kdb2vltResult listed = run({QStringLiteral("list"), m_dbPath, QStringLiteral("--key-file"), keyFile,
                                      QStringLiteral("--library"), QStringLiteral(KEEPASSLIBC32_PATH)},
                                     QString(), terminal.typing({QString()}));
    EXPECT_EQ(listed.exitCode, 0) << terminal.err(listed).toStdString();
    EXPECT_EQ(terminal.err(listed),
              QStringLiteral("KeePass master password (leave empty if the key file alone opens the database): \n"));
    EXPECT_TRUE(listed.out.contains(QStringLiteral("Keyed"))) << listed.out.toStdString();
}

// The listing needs the password; the access key is optional there, and
// without a terminal an unset one is none.
TEST_F(CliImportTest, SafeboxesNeedsThePasswordButNotTheAccessKey) {
    startServer();
    const QStringList args = QStringList{QStringLiteral("safeboxes")} + clitest::loginArgs(*m_server);
    // The listing needs the server password: with VLT_PASSWORD unset, the run stops before any
    // request.
    m_unsetSecrets = QStringList{QStringLiteral("VLT_PASSWORD")};
    const Kdb2vltResult noPassword = run(args);
    EXPECT_EQ(noPassword.exitCode, 2);
    EXPECT_EQ(noPassword.err,
              QStringLiteral("Error: VLT_PASSWORD is not set, and without a terminal it cannot be asked for\n"));
    EXPECT_EQ(parseArray(m_server->requests()).size(), 0);

    // m_unsetSecrets is replaced, not extended, so the password is back for this run and only the
    // access key is missing. The text listing shows "Work" followed by a tab, as in its
    // name-tab-id lines.
    m_unsetSecrets = QStringList{QStringLiteral("VLT_ACCESS_KEY")};
    const Kdb2vltResult noKey = run(args);
    EXPECT_EQ(noKey.exitCode, 0) << noKey.err.toStdString();
    EXPECT_TRUE(noKey.out.contains(QStringLiteral("Work\t"))) << noKey.out.toStdString();
}

// A --cacert that names no file ends every command that logs in the same way,
// before any secret is used or anything is sent.
TEST_F(CliImportTest, ACaFileThatIsNoFileIsRefusedInEveryCommand) {
    startServer();
    const QString missing = m_dir.filePath(QStringLiteral("no-such-ca.pem"));
    // Two runs name a path that does not exist. The third names the test folder, which exists but
    // is a directory. "+" binds tighter than "<<", so the safeboxes line joins the login arguments
    // first and then appends --cacert.
    const QStringList runs[] = {
        QStringList{QStringLiteral("safeboxes")} + clitest::loginArgs(*m_server)
            << QStringLiteral("--cacert") << missing,
        importArgs() << QStringLiteral("--yes") << QStringLiteral("--cacert") << missing,
        importArgs() << QStringLiteral("--dry-run") << QStringLiteral("--cacert") << m_dir.path(),
    };
    for (const QStringList& args : runs) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        // The last argument of each run is the --cacert value, and the error must name it exactly
        // as given.
        const QString named = args.last();
        const Kdb2vltResult result = run(args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err, QStringLiteral("Error: Cannot read the certificate file ") + named + QLatin1Char('\n'));
        EXPECT_TRUE(result.out.isEmpty()) << result.out.toStdString();
        EXPECT_EQ(parseArray(m_server->requests()).size(), 0);
    }
}

// A wrong access key makes the server refuse the listing: the user learns
// that, not only that the safebox was not found.
TEST_F(CliImportTest, AListingRefusedIsTheSecondLineOfCannotFind) {
    startServer();
    // Only the access key is wrong. The password and user are right, so the login itself can
    // succeed while the safebox listing is refused.
    m_accessKey = QStringLiteral("not-the-key");
    const Kdb2vltResult result = run(importArgs() << QStringLiteral("--yes"));
    EXPECT_EQ(result.exitCode, 2);
    // Exactly three lines: the not-found error, the server's refusal indented under it, and the
    // hint to list the safeboxes.
    EXPECT_EQ(result.err, QStringLiteral("Error: Cannot find \"Work\" safebox?\n"
                                         "  The server refused the access key\n"
                                         "  \"kdb2vlt safeboxes\" with the same --url, --domain and --user lists "
                                         "the safeboxes this user can reach, with their ids.\n"));
    EXPECT_TRUE(recordNames(*m_server).isEmpty());
}

TEST_F(CliImportTest, ConnectionErrorExitsWithTwo) {
    startServer();
    // The arguments are built while the server runs, because they include its address. Stopping it
    // afterwards leaves that address with nothing listening.
    const QStringList args = importArgs() << QStringLiteral("--yes");
    m_server->stop();
    const Kdb2vltResult result = run(args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(result.err.contains(QStringLiteral("Connection error: "))) << result.err.toStdString();
    EXPECT_TRUE(result.out.isEmpty());
}

// The target is never guessed without a confirmation: a name in another case
// or an id picks that safebox, a name that other names merely contain is
// refused with --yes, and the reports name the safebox actually used.
TEST_F(CliImportTest, SafeboxIsTakenByWholeNameOrIdNeverByContainmentUnderYes) {
    // A BoxSpec's values here are id, name, kind, a fourth text and children. As teamName shows, a
    // box with a non-empty fourth text is listed with it after a "●" separator.
    const testsupport::BoxSpec personal{1, "Personal", "SAFEBOX", "", {}};
    const testsupport::BoxSpec team{
        20, "Team", "CONTAINER", "", {{21, "Personal (shared with sales)", "REGULAR", "bob", {}}}};
    const QString teamName = QStringLiteral("Personal (shared with sales) \u25cf bob");
    // safeboxId 0 marks a refused case: no records, no standard output and no report file. listed
    // is the name as the program shows the chosen box.
    const struct {
        const char* name;
        std::vector<testsupport::BoxSpec> tree;
        QString safebox;
        int exitCode;
        int safeboxId;  // where the records went (0: nowhere)
        QString listed; // the chosen entry's display name
    } cases[] = {
        {"AnyCaseBeatsALongerName", {personal, team}, QStringLiteral("personal"), 0, 1, QStringLiteral("Personal")},
        {"OnlyContainedIsRefused", {team}, QStringLiteral("personal"), 2, 0, QString()},
        {"Id", {personal, team}, QStringLiteral("21"), 0, 21, teamName},
        {"UnknownId", {personal, team}, QStringLiteral("22"), 2, 0, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ServerOptions options;
        options.configJson = testsupport::makeConfig(testsupport::defaultUsers(), c.tree);
        // Each case starts its own server with its own tree, replacing the previous one. The
        // report path carries the case name, so a file left by an earlier case cannot satisfy or
        // spoil the absence check.
        startServer(false, options);
        const QString reportPath = m_dir.filePath(QStringLiteral("report-%1.json").arg(QLatin1String(c.name)));
        const Kdb2vltResult result =
            run(importArgs(c.safebox) << QStringLiteral("--yes") << QStringLiteral("--report") << reportPath);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err.toStdString();
        const QJsonArray records = parseArray(m_server->get("__test/records?data=0").body);
        if (c.safeboxId == 0) {
            EXPECT_TRUE(records.isEmpty());
            EXPECT_TRUE(result.out.isEmpty()) << result.out.toStdString();
            EXPECT_FALSE(QFile::exists(reportPath));
            continue;
        }
        // All three ticked entries must land in the chosen box: every record carries that
        // safeboxId, not only the first.
        ASSERT_EQ(records.size(), 3);
        for (const auto& record : records) {
            EXPECT_EQ(record.toObject().value(QStringLiteral("safeboxId")).toInt(), c.safeboxId);
        }
        // The summary's first line and the report's "safebox" both use the box's listed name. For
        // the id case, that is the shared box's full name, not the text "21".
        EXPECT_TRUE(result.out.startsWith(QStringLiteral("Imported to ") + c.listed + QLatin1Char('\n')))
            << result.out.toStdString();
        EXPECT_EQ(readReport(reportPath).value(QStringLiteral("safebox")).toString(), c.listed);
    }
    // The refusal names what the text would have matched.
    testsupport::ServerOptions options;
    // With only the team tree, "personal" is merely contained in a name. --yes must refuse it and
    // show the candidate with a tab and its id.
    options.configJson = testsupport::makeConfig(testsupport::defaultUsers(), {team});
    startServer(false, options);
    const Kdb2vltResult refused = run(importArgs(QStringLiteral("personal")) << QStringLiteral("--yes"));
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("No safebox is named \"personal\""))) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains(teamName + QStringLiteral("\t(id 21)"))) << refused.err.toStdString();
    // A dry run takes the safebox as --yes would, and says so.
    const Kdb2vltResult asked = run(importArgs(QStringLiteral("personal")) << QStringLiteral("--dry-run"));
    EXPECT_EQ(asked.exitCode, 2) << asked.err.toStdString();
    EXPECT_TRUE(asked.err.contains(QStringLiteral("Dry run: --yes would refuse \"personal\"")))
        << asked.err.toStdString();
    EXPECT_TRUE(asked.err.contains(teamName + QStringLiteral("\t(id 21)"))) << asked.err.toStdString();
    EXPECT_TRUE(asked.out.isEmpty()) << asked.out.toStdString();
    EXPECT_TRUE(recordNames(*m_server).isEmpty());
}

// Look-alike, equal and path names: --yes and --dry-run take the same
// safebox or refuse alike, and every name shown has its invisible
// characters escaped.
TEST_F(CliImportTest, DryRunAndYesResolveAlikeAndRefuseWhatIsAmbiguous) {
    using testsupport::BoxSpec;
    testsupport::ServerOptions options;
    // Ids 1 and 5 differ only by a long s in place of "s". Ids 2 and 3 share one name. Two
    // containers hold nested boxes, and id 50 ends in a zero-width space.
    options.configJson = testsupport::makeConfig(
        testsupport::defaultUsers(),
        {BoxSpec{1, "Personal", "SAFEBOX", "", {}}, BoxSpec{5, "Per\u017fonal", "SAFEBOX", "", {}},
         BoxSpec{2, "Twin", "SAFEBOX", "", {}}, BoxSpec{3, "Twin", "SAFEBOX", "", {}},
         BoxSpec{20, "Projects", "CONTAINER", "", {BoxSpec{21, "Apollo", "SAFEBOX", "", {}}}},
         BoxSpec{30, "Ops", "CONTAINER", "", {BoxSpec{31, "Operations", "SAFEBOX", "", {}}}},
         BoxSpec{50, "Private\u200b", "SAFEBOX", "", {}}});
    // One server serves every case. It is reset between cases, and the run uses --no-resume so
    // that what an earlier case stored cannot be skipped in a later one.
    startServer(false, options);
    const struct {
        const char* name;
        QString safebox;
        int safeboxId;        // where --yes stores (0: refused)
        QString listed;       // the chosen entry as shown
        QStringList errParts; // of a refusal, both runs
        QString yesErr;       // only --yes
        QString dryErr;       // only --dry-run
    } cases[] = {
        {"LongSIsNoS", QStringLiteral("personal"), 1, QStringLiteral("Personal")},
        {"LastPart", QStringLiteral("apollo"), 21, QStringLiteral("Projects/Apollo")},
        {"LastPartInsideAnOtherName", QStringLiteral("operations"), 31, QStringLiteral("Ops/Operations")},
        {"Id", QStringLiteral("21"), 21, QStringLiteral("Projects/Apollo")},
        {"TwoEqualNames",
         QStringLiteral("Twin"),
         0,
         QString(),
         {QStringLiteral("Error: \"Twin\" fits more than one safebox; none is taken:\n  \"Twin\" (id 2)\n  \"Twin\" "
                         "(id 3)\n  Give the id of the one you mean with --safebox.\n")}},
        {"OnlyContained",
         QStringLiteral("Ops"),
         0,
         QString(),
         {QStringLiteral("  Ops/Operations\t(id 31)\n")},
         QStringLiteral("No safebox is named \"Ops\""),
         QStringLiteral("Dry run: --yes would refuse \"Ops\"")},
        {"OnlyContainedWithAnInvisibleCharacter",
         QStringLiteral("Private"),
         0,
         QString(),
         {QStringLiteral("  Private\\u200B\t(id 50)\n")},
         QStringLiteral("No safebox is named \"Private\""),
         QStringLiteral("Dry run: --yes would refuse \"Private\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_server->reset());
        // Both runs use the same --safebox text. The dry run comes second, so it sees a server
        // that the --yes run may already have written to. Only --yes ever stores.
        const Kdb2vltResult yes =
            run(importArgs(c.safebox) << QStringLiteral("--yes") << QStringLiteral("--no-resume"));
        const Kdb2vltResult dry = run(importArgs(c.safebox) << QStringLiteral("--dry-run"));
        if (c.safeboxId != 0) {
            EXPECT_EQ(yes.exitCode, 0) << yes.err.toStdString();
            const QJsonArray records = parseArray(m_server->get("__test/records?data=0").body);
            ASSERT_EQ(records.size(), 3);
            // The three records come from the same run, so the first record's safeboxId stands for
            // all of them.
            EXPECT_EQ(records[0].toObject().value(QStringLiteral("safeboxId")).toInt(), c.safeboxId);
            EXPECT_TRUE(yes.out.startsWith(QStringLiteral("Imported to ") + c.listed + QLatin1Char('\n')))
                << yes.out.toStdString();
            EXPECT_EQ(dry.exitCode, 0) << dry.err.toStdString();
            // The dry run's first line names the box as listed and its id, both filled into the
            // quoted text.
            EXPECT_TRUE(dry.out.startsWith(
                QStringLiteral("Dry run: would import to \"%1\" (id %2):").arg(c.listed).arg(c.safeboxId)))
                << dry.out.toStdString();
            continue;
        }
        // In a refused case, both runs must exit 2, print nothing on standard output and contain
        // every shared fragment of the refusal.
        for (const Kdb2vltResult* result : {&yes, &dry}) {
            EXPECT_EQ(result->exitCode, 2);
            EXPECT_TRUE(result->out.isEmpty()) << result->out.toStdString();
            for (const QString& part : c.errParts) {
                EXPECT_TRUE(result->err.contains(part)) << result->err.toStdString();
            }
        }
        EXPECT_TRUE(yes.err.contains(c.yesErr)) << yes.err.toStdString();
        EXPECT_TRUE(dry.err.contains(c.dryErr)) << dry.err.toStdString();
        EXPECT_TRUE(recordNames(*m_server).isEmpty());
    }

    // The question and the listing show the invisible character too; the
    // JSON listing keeps the name as the server gave it.
    const Kdb2vltResult unconfirmed = run(importArgs(QStringLiteral("Private")));
    EXPECT_EQ(unconfirmed.exitCode, 2);
    EXPECT_TRUE(unconfirmed.err.contains(QStringLiteral("Import accounts to \"Private\\u200B\" safebox?")))
        << unconfirmed.err.toStdString();
    const QStringList listing = QStringList{QStringLiteral("safeboxes")} + clitest::loginArgs(*m_server);
    const Kdb2vltResult text = run(listing);
    // The text listing escapes the name in its name-tab-id line. The JSON listing carries the raw
    // zero-width space.
    EXPECT_TRUE(text.out.contains(QStringLiteral("\nPrivate\\u200B\t50\n"))) << text.out.toStdString();
    const Kdb2vltResult json = run(QStringList(listing) << QStringLiteral("--json"));
    EXPECT_TRUE(json.out.contains(QStringLiteral("\"Private\u200b\""))) << json.out.toStdString();
    EXPECT_TRUE(recordNames(*m_server).isEmpty());
}

// A name that holds substitution markers is shown as the server lists it in
// every text built around it.
TEST_F(CliImportTest, NamesHoldingSubstitutionMarkersAreShownAsListed) {
    // The name holds QString::arg markers. If a message inserted the name with arg() and then
    // filled more markers, the markers inside the name would be replaced. Every check compares the
    // name verbatim.
    const QString name = QStringLiteral("50%2 off %1 %L1");
    testsupport::ServerOptions options;
    options.configJson =
        testsupport::makeConfig(testsupport::defaultUsers(), {{31, name.toStdString(), "SAFEBOX", "", {}}});
    startServer(false, options);

    const Kdb2vltResult dry = run(importArgs(name) << QStringLiteral("--dry-run"));
    EXPECT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    EXPECT_TRUE(
        dry.out.startsWith(QStringLiteral("Dry run: would import to \"") + name + QStringLiteral("\" (id 31):")))
        << dry.out.toStdString();

    const Kdb2vltResult unconfirmed = run(importArgs(name));
    EXPECT_EQ(unconfirmed.exitCode, 2);
    EXPECT_TRUE(
        unconfirmed.err.contains(QStringLiteral("Import accounts to \"") + name + QStringLiteral("\" safebox?")))
        << unconfirmed.err.toStdString();

    // A name that is not listed, also made of markers, checks the not-found text and its hint.
    const QString missing = QStringLiteral("%1%2 gone");
    const Kdb2vltResult notFound = run(importArgs(missing) << QStringLiteral("--yes"));
    EXPECT_EQ(notFound.exitCode, 2);
    EXPECT_TRUE(notFound.err.contains(QStringLiteral("Cannot find \"") + missing + QStringLiteral("\" safebox?")))
        << notFound.err.toStdString();
    // Where the names are, the same in a dry run.
    const Kdb2vltResult notFoundDry = run(importArgs(missing) << QStringLiteral("--dry-run"));
    EXPECT_EQ(notFoundDry.exitCode, 2);
    // The hint naming "kdb2vlt safeboxes" must end standard error in both the --yes and the dry
    // run.
    for (const Kdb2vltResult* result : {&notFound, &notFoundDry}) {
        EXPECT_TRUE(result->err.endsWith(QStringLiteral("\n  \"kdb2vlt safeboxes\" with the same --url, --domain and "
                                                        "--user lists the safeboxes this user can reach, with their "
                                                        "ids.\n")))
            << result->err.toStdString();
    }

    // Storing for real with this name also prints it unchanged in the summary's first line.
    const Kdb2vltResult stored = run(importArgs(name) << QStringLiteral("--yes"));
    EXPECT_EQ(stored.exitCode, 0) << stored.err.toStdString();
    EXPECT_TRUE(stored.out.startsWith(QStringLiteral("Imported to ") + name + QLatin1Char('\n')))
        << stored.out.toStdString();
}

// What a terminal would act on: any control character besides the tab and the
// line break that the output itself uses.
bool holdsTerminalControls(const QString& text) {
    // C0 controls other than tab and line feed, DEL (0x7f) and the C1 range 0x80–0x9f count as
    // controls. For example, "a\tb\n" gives false, while any text holding ESC (0x1b) gives true.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t' && u != u'\n') || (u >= 0x7f && u <= 0x9f)) {
            return true;
        }
    }
    return false;
}

// Titles from the database and names and messages from the server reach the
// terminal escaped, so they can neither rewrite it nor forge a line; the JSON
// outputs carry them unchanged.
TEST_F(CliImportTest, ControlCharactersAreEscapedInTextOutputAndKeptInJson) {
    // The title mixes an escape sequence, BEL, a carriage return, a tab, DEL and a two-byte UTF-8
    // character in the C1 range. evilShown is how each must appear in text output: \xHH for most,
    // \r and \t by name, and \x9b for that character.
    const std::string evilTitle = "Evil\x1b]0;pwned\x07\rForged\tline\x7f\xc2\x9b";
    const QString evilShown = QStringLiteral("Evil\\x1b]0;pwned\\x07\\rForged\\tline\\x7f\\x9b");
    kdbwriter::Database db;
    db.groups = {{1, "Internet", 0, 1}};
    // The URL holds an escape sequence and the user name a line break. Both are shown escaped, so
    // neither can start a new row or clear the screen.
    db.entries = {{1, evilTitle, "http://x\x1b[2J", "me\nroot", "pw", "", "", "", 0, {}, {}},
                  {1, "Plain", "", "", "", "", "", "", 0, {}, {}}};
    ASSERT_TRUE(writeKdb(m_dbPath, db));

    const QStringList listArgs{QStringLiteral("list"), m_dbPath, QStringLiteral("--library"),
                               QStringLiteral(KEEPASSLIBC32_PATH)};
    const Kdb2vltResult list = run(listArgs);
    ASSERT_EQ(list.exitCode, 0) << list.err.toStdString();
    EXPECT_FALSE(holdsTerminalControls(list.out)) << list.out.toStdString();
    // The list's header and first row. The tab inside the title is escaped, so it cannot add a
    // column. "Internet" is the tags column, and the password is masked as eight asterisks.
    EXPECT_TRUE(list.out.startsWith(QStringLiteral("Tick\tTitle\tTags\tUser name\tURL\tPassword\tAttachments\n[X]\t") +
                                    evilShown +
                                    QStringLiteral("\tInternet\tme\\nroot\thttp://x\\x1b[2J\t********\t\n")))
        << list.out.toStdString();
    const Kdb2vltResult listJson = run(QStringList(listArgs) << QStringLiteral("--json"));
    ASSERT_EQ(listJson.exitCode, 0) << listJson.err.toStdString();
    const QJsonArray accounts = QJsonDocument::fromJson(listJson.out.toUtf8()).array();
    ASSERT_EQ(accounts.size(), 2);
    // The JSON listing gives back the title unchanged, controls included.
    EXPECT_EQ(accounts[0].toObject().value(QStringLiteral("title")).toString(), QString::fromStdString(evilTitle));

    // Built with an explicit length of 11 so that the embedded NUL is kept: 3 for "Box", 1 for
    // ESC, 4 for "[31m", 1 for CR, 1 for NUL and 1 for "X". A constructor taking only a pointer
    // would stop at the NUL.
    const std::string evilBox("Box\x1b[31m\r\0X", 11);
    testsupport::ServerOptions options;
    // The third argument sets faults: the first record request fails with 500 and a body whose
    // text after "err," holds ESC and CR.
    options.configJson = testsupport::makeConfig(
        testsupport::defaultUsers(), {{41, evilBox, "SAFEBOX", "", {}}},
        R"([{"nth":1,"pathContains":"/records/","status":500,"body":"err,\u001b[2Jdisk\rfull"}])");
    startServer(false, options);
    const QStringList boxArgs = QStringList{QStringLiteral("safeboxes")} + clitest::loginArgs(*m_server);
    const Kdb2vltResult boxes = run(boxArgs);
    ASSERT_EQ(boxes.exitCode, 0) << boxes.err.toStdString();
    // The whole text listing: one line, with the NUL shown as \x00, a tab and id 41.
    EXPECT_EQ(boxes.out, QStringLiteral("Box\\x1b[31m\\r\\x00X\t41\n"));
    const Kdb2vltResult boxesJson = run(QStringList(boxArgs) << QStringLiteral("--json"));
    const QJsonArray listed = QJsonDocument::fromJson(boxesJson.out.toUtf8()).array();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].toObject().value(QStringLiteral("name")).toString(), QString::fromStdString(evilBox));

    const QString reportPath = m_dir.filePath(QStringLiteral("report.json"));
    // The box is chosen by its id, 41, so its name never has to be given. The first record fails
    // through the fault, which gives exit 1.
    const Kdb2vltResult imported =
        run(importArgs(QStringLiteral("41")) << QStringLiteral("--yes") << QStringLiteral("--report") << reportPath);
    EXPECT_EQ(imported.exitCode, 1) << imported.err.toStdString();
    EXPECT_FALSE(holdsTerminalControls(imported.out)) << imported.out.toStdString();
    EXPECT_FALSE(holdsTerminalControls(imported.err)) << imported.err.toStdString();
    const QStringList lines = imported.out.split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 8);
    // Index 0 is the target line, and index 7 is the first detail line, after the same six-line
    // header the plain import prints. The failed title and the server's message are both escaped
    // there.
    EXPECT_EQ(lines[0], QStringLiteral("Imported to Box\\x1b[31m\\r\\x00X"));
    EXPECT_EQ(lines[7], evilShown + QStringLiteral(":\tError: \\x1b[2Jdisk\\rfull"));
    const QJsonObject report = readReport(reportPath);
    // The JSON report keeps the box name, the failed title and the message with their raw control
    // characters.
    EXPECT_EQ(report.value(QStringLiteral("safebox")).toString(), QString::fromStdString(evilBox));
    const QJsonObject failure = report.value(QStringLiteral("failures")).toArray().at(0).toObject();
    EXPECT_EQ(failure.value(QStringLiteral("label")).toString(), QString::fromStdString(evilTitle));
    EXPECT_EQ(failure.value(QStringLiteral("message")).toString(), QStringLiteral("Error: \x1b[2Jdisk\rfull"));
}

TEST_F(CliImportTest, ClosedStandardOutputStillEndsTheRunAndWritesTheReport) {
    startServer();
    const QString reportPath = m_dir.filePath(QStringLiteral("report.json"));
    // Standard output is a pipe with no reader. Writing the summary therefore fails, yet all three
    // records and the report must still come out with exit 0.
    m_childSetup = outputNobodyReads;
    const Kdb2vltResult result =
        run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--report") << reportPath);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(recordNames(*m_server).size(), 3);
    EXPECT_EQ(readReport(reportPath).value(QStringLiteral("stored")).toInt(), 3);
}

TEST_F(CliImportTest, AnUnwritableReportPathIsRefusedBeforeAnythingIsSent) {
    startServer();
    const QString existing = m_dir.filePath(QStringLiteral("kept.json"));
    {
        QFile file(existing);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("earlier");
    }
    const struct {
        const char* name;
        QString path;
    } refused[] = {
        {"MissingFolder", m_dir.filePath(QStringLiteral("no/such/folder/report.json"))},
        {"AFolder", m_dir.path()},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const Kdb2vltResult result =
            run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--report") << c.path);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_TRUE(result.err.contains(QStringLiteral("Cannot write the report to"))) << result.err.toStdString();
        EXPECT_EQ(parseArray(m_server->requests()).size(), 0);
    }
    // A writable place is only probed: a new file does not stay behind when
    // the run cannot start, an existing one keeps its bytes.
    const QString fresh = m_dir.filePath(QStringLiteral("fresh.json"));
    // These runs fail later, at "Nowhere", after the report path was accepted. The new path must
    // not be left behind as a file, and the existing file must keep "earlier".
    for (const QString& path : {fresh, existing}) {
        const Kdb2vltResult result =
            run(importArgs(QStringLiteral("Nowhere")) << QStringLiteral("--yes") << QStringLiteral("--report") << path);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_TRUE(result.err.contains(QStringLiteral("Cannot find"))) << result.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(fresh));
    QFile kept(existing);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("earlier"));
}

// The receipt names every entry of the database once, in both kinds of run,
// and its path is checked like the report's before anything is sent.
TEST_F(CliImportTest, ReceiptAccountsForEveryEntry) {
    startServer();
    // Turns a receipt's "entries" into "title outcome" strings, in receipt order, which follows
    // the database's entry order.
    const auto outcomesOf = [this](const QString& path) {
        QStringList outcomes;
        for (const QJsonValue entry : readReport(path).value(QStringLiteral("entries")).toArray()) {
            outcomes.append(entry.toObject().value(QStringLiteral("title")).toString() + QLatin1Char(' ') +
                            entry.toObject().value(QStringLiteral("outcome")).toString());
        }
        return outcomes;
    };
    const QString planPath = m_dir.filePath(QStringLiteral("plan.json"));
    const Kdb2vltResult dry =
        run(importArgs() << QStringLiteral("--dry-run") << QStringLiteral("--receipt") << planPath);
    ASSERT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    // The dry run plans the three ticked entries and marks the Backup entry unticked. It is also
    // flagged as a dry run.
    EXPECT_EQ(outcomesOf(planPath), (QStringList{QStringLiteral("Mail \u00e9 planned"), QStringLiteral("Bank planned"),
                                                 QStringLiteral("Scan planned"), QStringLiteral("Old mail unticked")}));
    EXPECT_TRUE(readReport(planPath).value(QStringLiteral("dry_run")).toBool());
    EXPECT_TRUE(recordNames(*m_server).isEmpty());

    // The second record fails, so Bank is "failed" and its "why" carries the server's message. The
    // first password, "pw1", must appear nowhere in the receipt file.
    ASSERT_TRUE(m_server->setFaults(R"([{"nth":2,"pathContains":"/records/","status":500,"body":"err,quota"}])"));
    const QString receiptPath = m_dir.filePath(QStringLiteral("receipt.json"));
    const QString reportPath = m_dir.filePath(QStringLiteral("report.json"));
    const Kdb2vltResult result = run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--report") << reportPath
                                                  << QStringLiteral("--receipt") << receiptPath);
    ASSERT_EQ(result.exitCode, 1) << result.err.toStdString();
    EXPECT_EQ(outcomesOf(receiptPath),
              (QStringList{QStringLiteral("Mail \u00e9 stored"), QStringLiteral("Bank failed"),
                           QStringLiteral("Scan stored"), QStringLiteral("Old mail unticked")}));
    const QJsonObject receipt = readReport(receiptPath);
    EXPECT_EQ(
        receipt.value(QStringLiteral("entries")).toArray().at(1).toObject().value(QStringLiteral("why")).toString(),
        QStringLiteral("Error: quota"));
    QFile receiptFile(receiptPath);
    ASSERT_TRUE(receiptFile.open(QIODevice::ReadOnly));
    EXPECT_FALSE(receiptFile.readAll().contains("pw1")) << "a password went into the receipt";
    EXPECT_EQ(readReport(reportPath).value(QStringLiteral("receipt")).toString(), receiptPath);
    // The closing count must add up to every entry in the database: 2 stored + 1 failed + 1 not
    // sent = 4.
    EXPECT_TRUE(result.out.endsWith(
        QStringLiteral("\n\nAll 4 entries accounted for: 2 stored, 1 failed, 1 not sent (see the receipt).\n")))
        << result.out.toStdString();

    // The server is reset so the request count below starts at zero. Each bad receipt path, in
    // either mode, must be refused before anything is sent.
    ASSERT_TRUE(m_server->reset());
    for (const QString& path : {m_dir.filePath(QStringLiteral("no/such/folder/receipt.json")), m_dir.path()}) {
        for (const QString& mode : {QStringLiteral("--yes"), QStringLiteral("--dry-run")}) {
            SCOPED_TRACE(QString(path + QLatin1Char(' ') + mode).toStdString());
            const Kdb2vltResult refused = run(importArgs() << mode << QStringLiteral("--receipt") << path);
            EXPECT_EQ(refused.exitCode, 2);
            EXPECT_TRUE(refused.err.contains(QStringLiteral("Cannot write the receipt to")))
                << refused.err.toStdString();
            EXPECT_EQ(parseArray(m_server->requests()).size(), 0);
        }
    }
}

// The choices of what an entry carries reach the receipt: a passkey is not
// carried unless --carry-passkeys, the protected fields are named where the
// notes hold them or where they were left out, and an entry unticked for its
// expiry says so. The history is counted whatever the notes hold of it.
TEST_F(CliImportTest, ReceiptNamesWhatTheChoicesCarry) {
    // The fixture is copied into the test folder so that the run never touches the original. Its
    // master password, "extras", is passed to each run.
    m_dbPath = m_dir.filePath(QStringLiteral("Extras.kdbx"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(EXTRAS_FIXTURES_DIR "/Extras.kdbx"), m_dbPath));
    startServer();
    // Per entry: outcome, why, not_carried (what[:name][:count]) and protected_in_notes.
    const auto entriesOf = [this](const QString& path) {
        QStringList out;
        for (const QJsonValue value : readReport(path).value(QStringLiteral("entries")).toArray()) {
            const QJsonObject entry = value.toObject();
            QStringList notCarried;
            for (const QJsonValue item : entry.value(QStringLiteral("not_carried")).toArray()) {
                const QJsonObject o = item.toObject();
                QString text = o.value(QStringLiteral("what")).toString();
                if (o.contains(QStringLiteral("name")))
                    text += QLatin1Char(':') + o.value(QStringLiteral("name")).toString();
                if (o.contains(QStringLiteral("count")))
                    text += QLatin1Char(':') + QString::number(o.value(QStringLiteral("count")).toInt());
                notCarried << text;
            }
            QStringList inNotes;
            const QJsonValue names = entry.value(QStringLiteral("protected_in_notes"));
            // protected_in_notes must be present as an array even when it is empty.
            EXPECT_TRUE(names.isArray());
            for (const QJsonValue name : names.toArray())
                inNotes << name.toString();
            out << entry.value(QStringLiteral("title")).toString() + QLatin1Char(' ') +
                       entry.value(QStringLiteral("outcome")).toString() + QLatin1Char('(') +
                       entry.value(QStringLiteral("why")).toString() + QStringLiteral(") [") +
                       notCarried.join(QLatin1Char(',')) + QStringLiteral("] {") + inNotes.join(QLatin1Char(',')) +
                       QLatin1Char('}');
        }
        return out;
    };
    const struct {
        const char* name;
        QStringList choices;
        QStringList want;
    } cases[] = {
        {"default",
         {},
         {QStringLiteral("webauthn.io planned() [passkey] {}"),
          QStringLiteral("Bank planned() [] {PIN,Security answer}"), QStringLiteral("Old VPN planned() [] {}"),
          QStringLiteral("Domain planned() [] {}"), QStringLiteral("Mail planned() [history:5] {}"),
          QStringLiteral("Plain planned() [] {}")}},
        {"passkeys carried, old passwords",
         {QStringLiteral("--carry-passkeys"), QStringLiteral("--history-passwords")},
         {QStringLiteral("webauthn.io planned() [] {KPEX_PASSKEY_CREDENTIAL_ID,KPEX_PASSKEY_GENERATED_USER_ID,"
                         "KPEX_PASSKEY_PRIVATE_KEY_PEM,KPEX_PASSKEY_USER_HANDLE}"),
          QStringLiteral("Bank planned() [] {PIN,Security answer}"), QStringLiteral("Old VPN planned() [] {}"),
          QStringLiteral("Domain planned() [] {}"), QStringLiteral("Mail planned() [history:5] {}"),
          QStringLiteral("Plain planned() [] {}")}},
        {"protected fields left out, expired unticked",
         {QStringLiteral("--leave-protected-fields"), QStringLiteral("--untick-expired")},
         {QStringLiteral("webauthn.io planned() [passkey] {}"),
          QStringLiteral("Bank planned() [protected-field:PIN,protected-field:Security answer] {}"),
          QStringLiteral("Old VPN unticked(expired) [] {}"), QStringLiteral("Domain planned() [] {}"),
          QStringLiteral("Mail planned() [history:5] {}"), QStringLiteral("Plain planned() [] {}")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString receiptPath = m_dir.filePath(QStringLiteral("receipt.json"));
        const Kdb2vltResult result =
            run(importArgs() << QStringLiteral("--dry-run") << QStringLiteral("--receipt") << receiptPath << c.choices,
                QStringLiteral("extras"));
        ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
        EXPECT_EQ(entriesOf(receiptPath), c.want);
        QFile receiptFile(receiptPath);
        ASSERT_TRUE(receiptFile.open(QIODevice::ReadOnly));
        const QByteArray receipt = receiptFile.readAll();
        // None of these three strings may occur in the receipt. The failure message calls any of
        // them a secret.
        EXPECT_FALSE(receipt.contains("4711") || receipt.contains("PRIVATE KEY") || receipt.contains("first-pw"))
            << "a secret went into the receipt";
    }
}

// --tags path sends each group's whole path as the tags; the receipt names
// every entry's path either way, and the "Backup" rule (and --include-backup)
// judge the entry's own group, wherever "Backup" stands in the path.
TEST_F(CliImportTest, TagsPathSendsGroupPathsAndKeepsTheBackupRule) {
    kdbwriter::Database db;
    // The third value of a group is its depth, so a group's parent is the nearest earlier group
    // one level up. For example, x at depth 1 follows the top-level Backup and becomes Backup/x,
    // and servers follows a/b. Ops and a/b hold no entries.
    db.groups = {{1, "Ops", 0, 1}, {2, "Servers", 1, 1}, {3, "Backup", 2, 1}, {4, "Backup", 0, 1},
                 {5, "x", 1, 1},   {6, "a/b", 0, 1},     {7, "servers", 1, 1}};
    db.entries = {
        {2, "web", "", "", "pw", "", "", "", 0, {}, {}},   {3, "old web", "", "", "pw", "", "", "", 0, {}, {}},
        {4, "old", "", "", "pw", "", "", "", 0, {}, {}},   {5, "kept", "", "", "pw", "", "", "", 0, {}, {}},
        {7, "slash", "", "", "pw", "", "", "", 0, {}, {}},
    };
    ASSERT_TRUE(writeKdb(m_dbPath, db));
    startServer();
    // Gives "name=tags" for every stored record, sorted, so the check does not depend on the order
    // of storing.
    const auto tagsByName = [this] {
        QStringList out;
        for (const auto& value : parseArray(m_server->get("__test/records?data=0").body)) {
            const QJsonObject fields = value.toObject().value(QStringLiteral("fields")).toObject();
            out << fields.value(QStringLiteral("name")).toString() + QLatin1Char('=') +
                       fields.value(QStringLiteral("tags")).toString();
        }
        out.sort();
        return out;
    };
    const auto groupsOf = [this](const QString& path) {
        QStringList out;
        for (const QJsonValue entry : readReport(path).value(QStringLiteral("entries")).toArray()) {
            out << entry.toObject().value(QStringLiteral("title")).toString() + QLatin1Char('=') +
                       entry.toObject().value(QStringLiteral("group")).toString() + QLatin1Char(' ') +
                       entry.toObject().value(QStringLiteral("outcome")).toString();
        }
        return out;
    };
    // The receipt's group is always the whole path. A slash inside a group name is escaped as
    // "\/", so "a/b" and a child named "b" stay distinct. "kept" is stored, because its own group
    // is x, even though its path starts with Backup.
    const QStringList receiptGroups{QStringLiteral("web=Ops/Servers stored"),
                                    QStringLiteral("old web=Ops/Servers/Backup unticked"),
                                    QStringLiteral("old=Backup unticked"), QStringLiteral("kept=Backup/x stored"),
                                    QStringLiteral("slash=a\\/b/servers stored")};

    const QString receiptPath = m_dir.filePath(QStringLiteral("receipt.json"));
    Kdb2vltResult result = run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--tags")
                                            << QStringLiteral("path") << QStringLiteral("--receipt") << receiptPath);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(tagsByName(), (QStringList{QStringLiteral("kept=Backup/x"), QStringLiteral("slash=a\\/b/servers"),
                                         QStringLiteral("web=Ops/Servers")}));
    EXPECT_EQ(groupsOf(receiptPath), receiptGroups);
    const QJsonArray entries = readReport(receiptPath).value(QStringLiteral("entries")).toArray();
    // The entry in Ops/Servers/Backup is unticked because its own group is named Backup, and the
    // receipt gives "Backup group" as the reason.
    EXPECT_EQ(entries.at(1).toObject().value(QStringLiteral("why")).toString(), QStringLiteral("Backup group"));

    // The default: the group's name as the tags, the path still in the receipt.
    ASSERT_TRUE(m_server->reset());
    // --no-resume, because the first run stored these entries and a resuming run would skip them.
    // The tags are now only the own group's name.
    result = run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--no-resume") << QStringLiteral("--receipt")
                              << receiptPath);
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(tagsByName(),
              (QStringList{QStringLiteral("kept=x"), QStringLiteral("slash=servers"), QStringLiteral("web=Servers")}));
    EXPECT_EQ(groupsOf(receiptPath), receiptGroups);

    ASSERT_TRUE(m_server->reset());
    // With --include-backup, the two Backup-group entries are sent as well, tagged with their
    // paths.
    result = run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--no-resume") << QStringLiteral("--tags")
                              << QStringLiteral("path") << QStringLiteral("--include-backup"));
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(tagsByName(), (QStringList{QStringLiteral("kept=Backup/x"), QStringLiteral("old web=Ops/Servers/Backup"),
                                         QStringLiteral("old=Backup"), QStringLiteral("slash=a\\/b/servers"),
                                         QStringLiteral("web=Ops/Servers")}));
}

// Credentials in clear to another machine are worth a warning; to this
// machine or over TLS they are not.
TEST_F(CliImportTest, PlainHttpToAnotherHostIsWarnedAboutBeforeTheLogin) {
    startServer();
    const QString port = QString::number(m_server->port());
    const struct {
        QString url;
        bool warned;
    } cases[] = {
        // Not loopback (connections to it are refused at once, so nothing waits).
        {QStringLiteral("http://0.0.0.0:1/"), true},
        {QStringLiteral("HTTP://0.0.0.0:1/"), true},
        {QStringLiteral("https://0.0.0.0:1/"), false},
        {QStringLiteral("http://127.0.0.1:") + port + QLatin1Char('/'), false},
        {QStringLiteral("http://127.8.9.10:1/"), false},
        {QStringLiteral("http://localhost:") + port + QLatin1Char('/'), false},
        {QStringLiteral("http://[::1]:1/"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        const Kdb2vltResult result = run({QStringLiteral("safeboxes"), QStringLiteral("--url"), c.url,
                                          QStringLiteral("--user"), QString::fromLatin1(testsupport::kUser),
                                          QStringLiteral("--domain"), QString::fromLatin1(testsupport::kDomain)});
        EXPECT_EQ(result.err.contains(QStringLiteral("Warning: ") + c.url + QStringLiteral(" is plain http://")),
                  c.warned)
            << result.err.toStdString();
        if (c.warned) {
            // Before the login, whose failure follows it.
            EXPECT_TRUE(result.err.startsWith(QStringLiteral("Warning: "))) << result.err.toStdString();
            EXPECT_EQ(result.exitCode, 2);
        }
    }
    QStringList args = importArgs() << QStringLiteral("--yes");
    // The value after --url is replaced, so import is checked for the same warning with the
    // server's other options unchanged.
    args[args.indexOf(QStringLiteral("--url")) + 1] = QStringLiteral("http://0.0.0.0:1/");
    const Kdb2vltResult imported = run(args);
    EXPECT_EQ(imported.exitCode, 2);
    EXPECT_TRUE(imported.err.startsWith(QStringLiteral("Warning: http://0.0.0.0:1/ is plain http://")))
        << imported.err.toStdString();
}

// While kdb2vlt waits on a hung server it holds every secret: none may show in
// its environment, it writes no core file and other processes cannot trace it.
TEST_F(CliImportTest, SecretsLeaveTheEnvironmentAndCoreDumpsAndTracingAreOff) {
    testsupport::ServerOptions options;
    // Every login request hangs, so the run waits with all its secrets loaded for as long as the
    // test needs.
    options.configJson = testsupport::defaultConfig(R"([{"pathContains":"api/login","action":"hang"}])");
    startServer(false, options);
    // The ordinary user may not be able to enter the build tree.
    const testsupport::ProgramCopy copy(QStringLiteral(KDB2VLT_PATH));
    ASSERT_TRUE(copy.valid()) << copy.error().toStdString();
    m_program = copy.program();
    m_workingDirectory = copy.folder();
    // The variable is set only when the copy needs it to find its libraries, and the optional
    // holds it for the rest of the test.
    std::optional<testsupport::ScopedEnv> libraryPath;
    if (copy.needsLibraryPath()) {
        libraryPath.emplace("LD_LIBRARY_PATH", QFile::encodeName(copy.folder()));
    }
    m_childSetup = testsupport::allowCoresAsOrdinaryUser;
    bool seen = false;
    testsupport::ProcessView view;
    // The poller waits until the server has seen a login request. It then reads the process's
    // state through viewProcess, kills it and returns false to stop polling. If no login was ever
    // seen, seen stays false and the ASSERT below fails.
    const Kdb2vltResult result = run({QStringLiteral("safeboxes"), QStringLiteral("--url"), q(m_server->baseUrl()),
                                      QStringLiteral("--user"), QString::fromLatin1(testsupport::kUser)},
                                     QStringLiteral("master"), [&](QProcess& process) {
                                         if (m_server->requests().find("api/login") == std::string::npos) {
                                             return true;
                                         }
                                         view = testsupport::viewProcess(process.processId());
                                         seen = true;
                                         process.kill();
                                         return false;
                                     });
    ASSERT_TRUE(seen) << result.err.toStdString();
    // The block is there (other variables show), the secrets are not.
    ASSERT_TRUE(view.environ.contains("PATH=")) << view.environ.toStdString();
    EXPECT_FALSE(view.environ.contains("KDB_PASSWORD=master"));
    EXPECT_FALSE(view.environ.contains("VLT_PASSWORD=pw"));
    EXPECT_FALSE(view.environ.contains("VLT_ACCESS_KEY=key"));
    EXPECT_TRUE(view.coreFilesOff()) << view.limits.toStdString();
    // Whether tracing is off can only be seen when the child ran as an ordinary user. As root, a
    // note is printed instead of a check.
    if (view.ordinaryUser()) {
        EXPECT_TRUE(view.tracingOff()) << "a dumpable process owns its /proc entries";
    } else {
        std::fprintf(stderr, "note: kdb2vlt ran as root; its dumpable flag could not be observed\n");
    }
}

// Ctrl-C while the second record is out: the first lets that account finish
// and then stops, saying so; a second one stops the transfer at once, which
// leaves the record in doubt. Either way the report ends with the number of
// accounts never sent.
TEST_F(CliImportTest, CtrlCStopsAfterTheAccountAndTwiceAtOnce) {
    const struct {
        const char* what;
        const char* fault; // on the second record
        int interrupts;
        QStringList onServer;
        int stored;
        int inDoubt;
    } cases[] = {
        {"once: Bank is stored", R"([{"nth":2,"pathContains":"/records/","action":"delay","ms":5000}])", 1,
         QStringList{QStringLiteral("Bank"), QStringLiteral("Mail \u00e9")}, 2, 0},
        {"twice: Bank is in doubt", R"([{"nth":2,"pathContains":"/records/","action":"hang"}])", 2,
         QStringList{QStringLiteral("Mail \u00e9")}, 1, 1},
    };
    startServer();
    const QString firstNote = QStringLiteral("Stopping after the current account; press Ctrl-C again to stop at once");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_server->reset());
        ASSERT_TRUE(m_server->setFaults(c.fault));
        // The state folder is removed so that the journal from the first case cannot make the
        // second case skip Mail.
        QDir(m_dir.filePath(QStringLiteral("state"))).removeRecursively();
        const QString reportPath = m_dir.filePath(QStringLiteral("report.json"));
        int sent = 0;
        const Kdb2vltResult result =
            run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--report") << reportPath,
                QStringLiteral("master"), [&](QProcess& process) {
                    // The first SIGINT is sent once two record requests have reached the server.
                    // Later ones wait for the first note on standard error, and peek reads up to
                    // 64 KiB (1 << 16) without taking it from the process's buffer.
                    if (sent == 0) {
                        if (testsupport::CountRequests(m_server->requests(), QStringLiteral("/records/")) < 2) {
                            return true;
                        }
                    } else {
                        // The second only once the first was taken: two at
                        // once could arrive as one.
                        process.setReadChannel(QProcess::StandardError);
                        const bool noted = QString::fromUtf8(process.peek(1 << 16)).contains(firstNote);
                        // The read channel is set back to standard output, the channel the runner
                        // reads by default.
                        process.setReadChannel(QProcess::StandardOutput);
                        if (!noted) {
                            return true;
                        }
                    }
                    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
                    // The count of sent signals is incremented. Polling stops once it reaches the
                    // number the case calls for.
                    return ++sent < c.interrupts;
                });
        ASSERT_EQ(sent, c.interrupts);
        EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(firstNote)) << result.err.toStdString();
        QStringList names = recordNames(*m_server);
        names.sort();
        EXPECT_EQ(names, c.onServer);
        EXPECT_EQ(result.out.contains(
                      QStringLiteral("\nBank:\t\t\tmay have been stored: look in the safebox (Stopped by the user)\n")),
                  c.inDoubt == 1)
            << result.out.toStdString();
        EXPECT_EQ(result.out.contains(QStringLiteral("Stopped by the user")), c.inDoubt == 1)
            << result.out.toStdString();
        // In both cases, Scan is never sent, so one account is counted as not sent and the summary
        // totals follow.
        EXPECT_TRUE(
            result.out.contains(QStringLiteral("\n\n**** Broken by user ****\n\n1 accounts not sent; run the "
                                               "same command again to send them\n\nAll 4 entries accounted for: ")))
            << result.out.toStdString();
        const QJsonObject report = readReport(reportPath);
        EXPECT_TRUE(report.value(QStringLiteral("aborted")).toBool());
        EXPECT_FALSE(report.value(QStringLiteral("serverStopped")).toBool(true));
        EXPECT_EQ(report.value(QStringLiteral("stored")).toInt(), c.stored);
        // The default of -1 makes a missing key fail: "failed" and "inDoubt" must be present even
        // when zero.
        EXPECT_EQ(report.value(QStringLiteral("failed")).toInt(-1), 0);
        EXPECT_EQ(report.value(QStringLiteral("inDoubt")).toInt(-1), c.inDoubt);
        EXPECT_EQ(report.value(QStringLiteral("notSent")).toInt(), 1);
        EXPECT_TRUE(report.value(QStringLiteral("failures")).toArray().isEmpty());
        const QJsonArray inDoubt = report.value(QStringLiteral("inDoubtRecords")).toArray();
        ASSERT_EQ(inDoubt.size(), c.inDoubt);
        if (c.inDoubt == 1) {
            EXPECT_EQ(inDoubt[0].toObject().value(QStringLiteral("label")).toString(), QStringLiteral("Bank"));
            EXPECT_EQ(inDoubt[0].toObject().value(QStringLiteral("message")).toString(),
                      QStringLiteral("Stopped by the user"));
        }
    }
}

// A server that asks to wait: the first Ctrl-C ends the wait at once (the
// server asked for an hour, of which a minute would be waited), the account
// waited for fails as stopped (the server refused it, so it is not in doubt),
// and the JSON report counts the wait and gives the run's pace. Without a
// terminal nothing of the progress line reaches stderr.
TEST_F(CliImportTest, CtrlCEndsAWaitForABusyServer) {
    startServer();
    // The second record gets 429 with Retry-After 3600. The program waits, and the SIGINT sent
    // during that wait must end it.
    ASSERT_TRUE(
        m_server->setFaults(R"([{"nth":2,"pathContains":"/records/","status":429,"headers":{"Retry-After":"3600"}}])"));
    const QString reportPath = m_dir.filePath(QStringLiteral("report.json"));
    bool sent = false;
    const Kdb2vltResult result =
        run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--report") << reportPath,
            QString::fromLatin1(kMasterPassword), [&](QProcess& process) {
                if (testsupport::CountRequests(m_server->requests(), QStringLiteral("/records/")) < 2) {
                    return true;
                }
                ::kill(static_cast<pid_t>(process.processId()), SIGINT);
                sent = true;
                return false;
            });
    ASSERT_TRUE(sent);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    // Still exactly two record requests: the interrupted wait is not followed by a retry of Bank.
    EXPECT_EQ(testsupport::CountRequests(m_server->requests(), QStringLiteral("/records/")), 2);
    EXPECT_EQ(recordNames(*m_server), QStringList{QStringLiteral("Mail \u00e9")});
    // Standard error is a pipe, so no carriage return, busy notice or progress text may appear
    // there.
    EXPECT_FALSE(result.err.contains(QLatin1Char('\r'))) << result.err.toStdString();
    EXPECT_FALSE(result.err.contains(QStringLiteral("Server busy"))) << result.err.toStdString();
    EXPECT_FALSE(result.err.contains(QStringLiteral("accounts"))) << result.err.toStdString();
    const QJsonObject report = readReport(reportPath);
    EXPECT_TRUE(report.value(QStringLiteral("aborted")).toBool());
    EXPECT_EQ(report.value(QStringLiteral("stored")).toInt(), 1);
    EXPECT_EQ(report.value(QStringLiteral("failed")).toInt(), 1);
    EXPECT_EQ(report.value(QStringLiteral("inDoubt")).toInt(-1), 0);
    EXPECT_EQ(report.value(QStringLiteral("notSent")).toInt(), 1);
    const QJsonArray failures = report.value(QStringLiteral("failures")).toArray();
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0].toObject().value(QStringLiteral("label")).toString(), QStringLiteral("Bank"));
    EXPECT_EQ(failures[0].toObject().value(QStringLiteral("message")).toString(),
              QStringLiteral("Stopped by the user"));
    const QJsonObject busy = report.value(QStringLiteral("server_busy")).toObject();
    EXPECT_EQ(busy.value(QStringLiteral("waits")).toInt(), 1);
    // A default of 60 makes a missing value fail. Under 60 shows the wait ended early, well short
    // of the hour asked for.
    EXPECT_LT(busy.value(QStringLiteral("seconds")).toDouble(60), 60);
    // Two accounts tried in some positive time.
    const double seconds = report.value(QStringLiteral("seconds")).toDouble(-1);
    EXPECT_GT(seconds, 0);
    // accounts_per_second must match 2 / seconds within 0.01 plus 1 %. For 0.5 s, that is 4 ±
    // 0.05.
    EXPECT_NEAR(report.value(QStringLiteral("accounts_per_second")).toDouble(-1), 2 / seconds,
                0.01 + 0.01 * 2 / seconds);
}

// On a terminal the progress is one line on stderr, written over itself
// (never a line end between two paints), with the rate and the time left
// once 10 accounts are done and a wait for a busy server; it is cleared
// before the report.
TEST_F(CliImportTest, OnATerminalTheProgressIsOneLineRewrittenInPlace) {
    kdbwriter::Database db;
    db.groups = {{1, "Internet", 0, 1}};
    // Twelve accounts pass the ten after which the rate and the time left appear.
    constexpr int accounts = 12;
    for (int i = 1; i <= accounts; ++i) {
        db.entries.push_back({1, "Account " + std::to_string(i), "", "", "pw", "", "", "", 0, {}, {}});
    }
    ASSERT_TRUE(writeKdb(m_dbPath, db));
    startServer();
    // A busy server is told on the same line.
    ASSERT_TRUE(
        m_server->setFaults(R"([{"nth":3,"pathContains":"/records/","status":429,"headers":{"Retry-After":"1"}}])"));
    // script(1) gives the program a terminal and copies what it writes there.
    QString command = QStringLiteral("'") + QStringLiteral(KDB2VLT_PATH) + QStringLiteral("'");
    const QStringList args = importArgs() << QStringLiteral("--yes");
    for (QString arg : args) {
        command += QStringLiteral(" '") + arg.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QStringLiteral("'");
    }
    // The environment is built by hand, because script is the program started, not run().
    // m_unsetSecrets is not applied here.
    QMap<QString, QString> env = clitest::allSecrets(QString::fromLatin1(kMasterPassword));
    env.insert(QStringLiteral("VLT_ACCESS_KEY"), m_accessKey);
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
    // -q keeps script quiet, -e returns the child's exit status, -c runs the command line, and
    // /dev/null receives the typescript. What the terminal showed arrives on script's standard
    // output.
    const Kdb2vltResult result =
        clitest::runKdb2vlt({.args = {QStringLiteral("-qec"), command, QStringLiteral("/dev/null")},
                             .env = env,
                             .program = QStringLiteral("script")});
    ASSERT_EQ(result.exitCode, 0) << result.out.toStdString() << result.err.toStdString();
    EXPECT_EQ(recordNames(*m_server).size(), accounts);
    // Each paint starts with a carriage return and erase-to-end-of-line. The first part is the
    // text before the first paint, and the last part is what follows the final clearing.
    const QStringList paints = result.out.split(QStringLiteral("\r\x1b[K"));
    // What came before the first paint, the paints, and the report after the clearing.
    ASSERT_GE(paints.size(), accounts + 2) << result.out.toStdString();
    for (qsizetype i = 1; i + 1 < paints.size(); ++i) {
        EXPECT_FALSE(paints.at(i).contains(QLatin1Char('\n'))) << paints.at(i).toStdString();
        EXPECT_TRUE(paints.at(i).startsWith(QLatin1Char('['))) << paints.at(i).toStdString();
    }
    // The final paint shows a full 24-character bar, 12 of 12 accounts, and a rate.
    const QString last = paints.at(paints.size() - 2);
    EXPECT_TRUE(last.startsWith(QStringLiteral("[########################] 12/12 accounts, ok 12, failed 0, ")))
        << last.toStdString();
    EXPECT_TRUE(last.contains(QStringLiteral(" accounts/"))) << last.toStdString();
    EXPECT_TRUE(paints.last().contains(QStringLiteral("Imported to Work"))) << paints.last().toStdString();
    // The busy wait is told in exactly one paint, on the same line as the progress.
    EXPECT_EQ(paints.filter(QStringLiteral("  Server busy, waiting 1 s")).size(), 1) << result.out.toStdString();
}

// A server that goes away mid-run costs three failures, not one per account
// left: the run stops, says so last, and exits with 1.
TEST_F(CliImportTest, ServerThatStopsAnsweringEndsTheRun) {
    kdbwriter::Database db;
    db.groups = {{1, "Internet", 0, 1}};
    constexpr int accounts = 8;
    for (int i = 1; i <= accounts; ++i) {
        db.entries.push_back({1, "Account " + std::to_string(i), "", "", "pw", "", "", "", 0, {}, {}});
    }
    ASSERT_TRUE(writeKdb(m_dbPath, db));
    startServer();
    // Every record request is delayed 150 ms, up to 100 times, so the poller can stop the server
    // while accounts remain.
    ASSERT_TRUE(m_server->setFaults(R"([{"pathContains":"/records/","action":"delay","ms":150,"times":100}])"));
    const QString reportPath = m_dir.filePath(QStringLiteral("report.json"));
    bool stopped = false;
    const Kdb2vltResult result =
        run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--report") << reportPath,
            QStringLiteral("master"), [&](QProcess&) {
                // Once two records are stored, the server is stopped and polling ends. The rest of
                // the run meets a server that is gone.
                if (recordNames(*m_server).size() < 2) {
                    return true;
                }
                m_server->stop();
                stopped = true;
                return false;
            });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(result.exitCode, 1) << result.err.toStdString();
    const QJsonObject report = readReport(reportPath);
    const int stored = report.value(QStringLiteral("stored")).toInt();
    const int notSent = report.value(QStringLiteral("notSent")).toInt();
    // The record in flight when the server went may be stored there without
    // the answer ever arriving: then it is in doubt, the first of the three.
    const int failed = report.value(QStringLiteral("failed")).toInt();
    const int inDoubt = report.value(QStringLiteral("inDoubt")).toInt(-1);
    EXPECT_GE(stored, 1);
    EXPECT_LE(inDoubt, 1);
    // Three attempts are spent on the missing server, one of which may be in doubt. For example,
    // stored 2, in doubt 1, failed 2 and not sent 3 make 2 + 3 + 3 = 8.
    EXPECT_EQ(failed + inDoubt, 3);
    EXPECT_EQ(report.value(QStringLiteral("failures")).toArray().size(), failed);
    EXPECT_EQ(report.value(QStringLiteral("inDoubtRecords")).toArray().size(), inDoubt);
    EXPECT_EQ(stored + 3 + notSent, accounts);
    EXPECT_GT(notSent, 0);
    EXPECT_TRUE(report.value(QStringLiteral("aborted")).toBool());
    EXPECT_TRUE(report.value(QStringLiteral("serverStopped")).toBool());
    EXPECT_TRUE(result.out.contains(
        QStringLiteral(
            "\n\n**** The server stopped answering; accounts not sent: %1 ****\n\nAll %2 entries accounted for: ")
            .arg(notSent)
            .arg(accounts)))
        << result.out.toStdString();
    EXPECT_FALSE(result.out.contains(QStringLiteral("Broken by user")));
}

// A run killed in the middle is finished by the next one: what the journal
// holds is not sent again, the reports give its number and the run exits 0.
// --no-resume sends everything.
TEST_F(CliImportTest, KilledRunIsFinishedByARunThatSkipsWhatWasStored) {
    startServer();
    // The second record hangs, and SIGKILL leaves the program no chance to react. Only Mail's
    // completed store can be in the journal.
    ASSERT_TRUE(m_server->setFaults(R"([{"nth":2,"pathContains":"/records/","action":"hang"}])"));
    bool killed = false;
    (void)run(importArgs() << QStringLiteral("--yes"), QStringLiteral("master"), [&](QProcess& process) {
        if (testsupport::CountRequests(m_server->requests(), QStringLiteral("/records/")) < 2) {
            return true;
        }
        ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
        killed = true;
        return false;
    });
    ASSERT_TRUE(killed);
    ASSERT_EQ(recordNames(*m_server), QStringList{QStringLiteral("Mail \u00e9")});

    ASSERT_TRUE(m_server->setFaults("[]"));
    const QString reportPath = m_dir.filePath(QStringLiteral("report.json"));
    const Kdb2vltResult resumed =
        run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--report") << reportPath);
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err.toStdString();
    // With a skip, the header grows to eight lines: a "Skipped:" line joins the counts before the
    // blank line.
    EXPECT_EQ(resumed.out.split(QLatin1Char('\n')).mid(0, 8),
              (QStringList{QStringLiteral("Imported to Work"), QString(), QStringLiteral("OK:\t\t2"),
                           QStringLiteral("Errors:\t0"), QStringLiteral("Skipped:\t1 (stored by an earlier import)"),
                           QString(), QStringLiteral("Details:"), QString()}));
    QStringList names = recordNames(*m_server);
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Bank"), QStringLiteral("Mail \u00e9"), QStringLiteral("Scan")}));
    QJsonObject report = readReport(reportPath);
    EXPECT_EQ(report.value(QStringLiteral("stored")).toInt(), 2);
    EXPECT_EQ(report.value(QStringLiteral("failed")).toInt(), 0);
    EXPECT_EQ(report.value(QStringLiteral("skipped")).toInt(-1), 1);
    // The "journal" key is present as null when the journal gave no trouble.
    EXPECT_TRUE(report.value(QStringLiteral("journal")).isNull());

    // A dry run leaves out what a run would skip.
    const Kdb2vltResult preview = run(importArgs() << QStringLiteral("--dry-run"));
    EXPECT_EQ(preview.exitCode, 0) << preview.err.toStdString();
    EXPECT_FALSE(preview.out.contains(QStringLiteral("Bank"))) << preview.out.toStdString();
    EXPECT_TRUE(preview.out.endsWith(
        QStringLiteral("0 records, nothing sent\n3 accounts left out: stored by an earlier import\n")))
        << preview.out.toStdString();
    // Nothing left to send: nothing to confirm, so not even a terminal is
    // needed; the report counts what was skipped.
    const Kdb2vltResult nothingLeft = run(importArgs() << QStringLiteral("--report") << reportPath);
    EXPECT_EQ(nothingLeft.exitCode, 0) << nothingLeft.err.toStdString();
    EXPECT_EQ(nothingLeft.err, QStringLiteral("Nothing left to import\n"));
    EXPECT_TRUE(nothingLeft.out.contains(QStringLiteral("\nSkipped:\t3 (stored by an earlier import)\n")))
        << nothingLeft.out.toStdString();
    EXPECT_EQ(readReport(reportPath).value(QStringLiteral("skipped")).toInt(-1), 3);
    const Kdb2vltResult previewAll = run(importArgs() << QStringLiteral("--dry-run") << QStringLiteral("--no-resume"));
    EXPECT_TRUE(previewAll.out.endsWith(QStringLiteral("3 records, nothing sent\n"))) << previewAll.out.toStdString();

    // --no-resume sends all three again. The checks expect every one to fail while the server
    // keeps its three records, with skipped at 0.
    const Kdb2vltResult everything = run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--no-resume")
                                                      << QStringLiteral("--report") << reportPath);
    EXPECT_EQ(everything.exitCode, 1) << everything.err.toStdString();
    EXPECT_FALSE(everything.out.contains(QStringLiteral("Skipped:")));
    report = readReport(reportPath);
    EXPECT_EQ(report.value(QStringLiteral("skipped")).toInt(-1), 0);
    EXPECT_EQ(report.value(QStringLiteral("stored")).toInt(), 0);
    EXPECT_EQ(report.value(QStringLiteral("failed")).toInt(), 3);
    EXPECT_EQ(recordNames(*m_server).size(), 3);
}

// Entries that share a UUID cannot be told apart by the journal: after a run
// that stored two of five, the next one sends every entry the journal cannot
// vouch for, and both reports say how many there are.
TEST_F(CliImportTest, EntriesSharingAUuidAreNeverSkipped) {
    kdbwriter::Database db;
    db.groups = {{1, "General", 0, 1}};
    for (int n = 1; n <= 5; ++n) {
        kdbwriter::Entry entry;
        entry.groupId = 1;
        entry.title = "Entry " + std::to_string(n);
        entry.password = "pw";
        // Entries 2 and 4 get the same UUID, so the journal cannot tell which of them a stored
        // UUID belongs to.
        if (n == 2 || n == 4) {
            entry.uuid = {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x24};
        }
        db.entries.push_back(entry);
    }
    ASSERT_TRUE(writeKdb(m_dbPath, db));
    startServer();
    // The first run stores entries 1 and 2; the server refuses the rest.
    ASSERT_TRUE(m_server->setFaults(
        R"([{"nth":3,"times":3,"pathContains":"/records/","status":500,"body":"err,out of order"}])"));
    const Kdb2vltResult first = run(importArgs() << QStringLiteral("--yes"));
    EXPECT_EQ(first.exitCode, 1) << first.err.toStdString();
    ASSERT_EQ(recordNames(*m_server).size(), 2);

    ASSERT_TRUE(m_server->setFaults("[]"));
    // The dry run leaves out what the run will skip: entry 1 alone.
    const Kdb2vltResult preview = run(importArgs() << QStringLiteral("--dry-run"));
    EXPECT_TRUE(preview.out.endsWith(QStringLiteral("1 accounts left out: stored by an earlier import\n")))
        << preview.out.toStdString();
    const QString reportPath = m_dir.filePath(QStringLiteral("report.json"));
    // Entries 2 to 5 are sent. Entry 2 is refused by the server (failed 1), 3 to 5 are stored,
    // entry 1 is skipped, and the two shared-UUID entries are counted as not resumable.
    const Kdb2vltResult resumed =
        run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--report") << reportPath);
    // Entry 2 was stored, but only the server can tell: it refuses it as not unique.
    EXPECT_EQ(resumed.exitCode, 1) << resumed.err.toStdString();
    QStringList names = recordNames(*m_server);
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Entry 1"), QStringLiteral("Entry 2"), QStringLiteral("Entry 3"),
                                  QStringLiteral("Entry 4"), QStringLiteral("Entry 5")}));
    const QString line = QStringLiteral("2 accounts have no UUID of their own: a later import cannot tell whether "
                                        "they were stored, and sends them again.");
    EXPECT_EQ(resumed.out.count(line), 1) << resumed.out.toStdString();
    const QJsonObject report = readReport(reportPath);
    EXPECT_EQ(report.value(QStringLiteral("skipped")).toInt(-1), 1);
    EXPECT_EQ(report.value(QStringLiteral("stored")).toInt(), 3);
    EXPECT_EQ(report.value(QStringLiteral("failed")).toInt(), 1);
    EXPECT_EQ(report.value(QStringLiteral("notResumable")).toInt(-1), 2);
}

// A journal that cannot be written costs one report line, not the run.
TEST_F(CliImportTest, UnwritableJournalIsReportedOnceAndTheRunGoesOn) {
    startServer();
    // The state home is a regular file, so no folder can be made under it for the journal.
    m_stateHome = m_dir.filePath(QStringLiteral("not-a-folder"));
    {
        QFile file(m_stateHome);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString reportPath = m_dir.filePath(QStringLiteral("report.json"));
    const Kdb2vltResult result =
        run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--report") << reportPath);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    // The journal problem is told once, not once per account. The run still stores all three
    // records and exits 0.
    EXPECT_EQ(result.out.count(QStringLiteral("The journal of stored accounts")), 1) << result.out.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("cannot be written"))) << result.out.toStdString();
    const QJsonObject report = readReport(reportPath);
    EXPECT_EQ(report.value(QStringLiteral("stored")).toInt(), 3);
    EXPECT_TRUE(report.value(QStringLiteral("journal")).toString().contains(QStringLiteral("cannot be written")));
    EXPECT_EQ(recordNames(*m_server).size(), 3);
}

// A journal the run cannot read is named by the dry run as by the run's
// report, with --no-resume too: the run reads it to record what it stores.
TEST_F(CliImportTest, DryRunNamesAJournalTheRunCannotRead) {
    startServer();
    const QString folder = m_dir.filePath(QStringLiteral("state/keepasstovlt"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // The folder in the state home is given mode 0770. The runs below report that the journal
    // there cannot be read, while the dry runs still plan all three records.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0770), 0);
    for (const QStringList& extra : {QStringList{}, QStringList{QStringLiteral("--no-resume")}}) {
        SCOPED_TRACE(extra.join(QLatin1Char(' ')).toStdString());
        const Kdb2vltResult preview = run(importArgs() << QStringLiteral("--dry-run") << extra);
        EXPECT_EQ(preview.exitCode, 0) << preview.err.toStdString();
        EXPECT_EQ(preview.err.count(QStringLiteral("The journal of stored accounts")), 1) << preview.err.toStdString();
        EXPECT_TRUE(preview.err.contains(QStringLiteral("cannot be read"))) << preview.err.toStdString();
        EXPECT_TRUE(preview.out.endsWith(QStringLiteral("3 records, nothing sent\n"))) << preview.out.toStdString();
    }
    // The real run with --no-resume still reads the journal and reports the problem on standard
    // output. The records are still sent, so it exits 0.
    const Kdb2vltResult sent = run(importArgs() << QStringLiteral("--yes") << QStringLiteral("--no-resume"));
    EXPECT_EQ(sent.exitCode, 0) << sent.err.toStdString();
    EXPECT_TRUE(sent.out.contains(QStringLiteral("cannot be read"))) << sent.out.toStdString();
}

// Entries that cannot go whole are listed on stderr before anything is sent:
// --yes goes on without what cannot go (Big as an account without its
// oversized attachment, which still fails with its own error), --strict ends
// the run with exit 2, --dry-run lists them and plans Big so and exits 0, and
// without --yes and a terminal nothing is sent.
TEST_F(CliImportTest, EntriesThatCannotGoWholeAreListedBeforeAnythingIsSent) {
    kdbwriter::Database db;
    db.groups = {{1, "Internet", 0, 1}};
    // Big's attachment is 15000001 bytes, one byte over the 15000000 limit the message names.
    // Empty has an empty attachment and an escape in its title. Unnamed has 5 bytes but no name.
    // Bank goes whole.
    db.entries = {
        {1, "Bank", "http://bank", "me", "pw2", "", "", "", 0, {}, {}},
        {1, "Big", "", "", "", "", "big.iso", std::string(15000001, 'b'), 0, {}, {}},
        {1, "Empty \x1b[2J", "", "", "", "", "empty.txt", "", 0, {}, {}},
        {1, "Unnamed", "", "", "", "", "", "12345", 0, {}, {}},
    };
    ASSERT_TRUE(writeKdb(m_dbPath, db));
    startServer();
    // The exact block every case must print on standard error before anything else happens. The
    // escape in Empty's title is shown escaped.
    const QStringList list{
        QStringLiteral("3 of the ticked entries cannot be moved whole:"),
        QStringLiteral("  Big: attachment \"big.iso\" (15000001 bytes): File size exceeded limit (15000000)"),
        QStringLiteral("  Empty \\x1b[2J: attachment \"empty.txt\" is empty (0 bytes) and is left out"),
        QStringLiteral("  Unnamed: an attachment of 5 bytes has no name and is left out"),
    };
    const struct {
        const char* what;
        QStringList options;
        int exitCode;
        const char* stderrSays; // besides the list
        int records;
    } cases[] = {
        {"strict",
         {QStringLiteral("--yes"), QStringLiteral("--strict")},
         2,
         "Stopped by --strict: nothing was sent",
         0},
        {"no terminal, no --yes", {}, 2, "Not confirmed: nothing was sent", 0},
        {"dry run", {QStringLiteral("--dry-run")}, 0, "", 0},
        {"dry run, strict", {QStringLiteral("--dry-run"), QStringLiteral("--strict")}, 0, "", 0},
        {"yes",
         {QStringLiteral("--yes"), QStringLiteral("--receipt"), m_dir.filePath(QStringLiteral("r.json"))},
         1,
         "",
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_server->reset());
        const Kdb2vltResult result = run(importArgs() << c.options);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(list.join(QLatin1Char('\n')) + QLatin1Char('\n'))) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(QString::fromUtf8(c.stderrSays))) << result.err.toStdString();
        EXPECT_EQ(recordNames(*m_server).size(), c.records);
        if (c.records == 0) {
            // When nothing may be stored, no request path may even contain "/records/".
            EXPECT_EQ(m_server->get("__test/requests?bodies=0").body.find("/records/"), std::string::npos);
        } else {
            EXPECT_TRUE(result.out.contains(QStringLiteral("File size exceeded limit (15000000)")))
                << result.out.toStdString();
            const QJsonArray records = parseArray(m_server->get("__test/records?data=0").body);
            ASSERT_EQ(records.size(), 4);
            // Records follow the database order, so index 1 is Big. It is stored with kind
            // "account", and its receipt entry is "partly_stored", with the left-out attachment
            // marked failed.
            const QJsonObject big = records.at(1).toObject();
            EXPECT_EQ(big.value(QStringLiteral("kind")).toString(), QStringLiteral("account"));
            EXPECT_EQ(big.value(QStringLiteral("fields")).toObject().value(QStringLiteral("name")).toString(),
                      QStringLiteral("Big"));
            const QJsonObject entry = readReport(m_dir.filePath(QStringLiteral("r.json")))
                                          .value(QStringLiteral("entries"))
                                          .toArray()
                                          .at(1)
                                          .toObject();
            EXPECT_EQ(entry.value(QStringLiteral("outcome")).toString(), QStringLiteral("partly_stored"));
            EXPECT_EQ(entry.value(QStringLiteral("why")).toString(),
                      QStringLiteral("attachment \"big.iso\" (15000001 bytes) left out: File size exceeded limit "
                                     "(15000000)"));
            EXPECT_EQ(entry.value(QStringLiteral("attachments"))
                          .toArray()
                          .at(0)
                          .toObject()
                          .value(QStringLiteral("outcome"))
                          .toString(),
                      QStringLiteral("failed"));
            EXPECT_EQ(entry.value(QStringLiteral("records"))
                          .toArray()
                          .at(0)
                          .toObject()
                          .value(QStringLiteral("kind"))
                          .toString(),
                      QStringLiteral("account"));
        }
        // Dry runs, strict or not, plan Big as an account without big.iso. They plan four records
        // and exit 0.
        if (QString::fromUtf8(c.what).startsWith(QStringLiteral("dry run"))) {
            EXPECT_TRUE(result.out.contains(QStringLiteral("\n  account  Big\n"))) << result.out.toStdString();
            EXPECT_FALSE(result.out.contains(QStringLiteral("big.iso"))) << result.out.toStdString();
            EXPECT_TRUE(result.out.contains(QStringLiteral("\n4 records, nothing sent\n"))) << result.out.toStdString();
        }
    }
}

} // namespace
