// kdb2vlt import of KeePass 2 databases written by other programs: the run
// stores exactly the records their expected account lists make, over HTTPS,
// with a password and a key file.

#include "Kdb2vltRun.h"
#include "KdbxWriter.h"
#include "RecordShapes.h"
#include "SampleDatabases.h"
#include "TestServer.h"
#include "TextHelpers.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace {

using testsupport::Sample;

// Each parameter is one sample database whose expected account list sits in its sample folder;
// `keyFile` is a C string and holds a path only when its first character is not zero.
class CliKeePass2Import : public ::testing::TestWithParam<Sample> {};

// "kdb2vlt import DB" into the test server's "Work" safebox, without a question.
QStringList importArgs(const QString& database, const testsupport::TestServer& server) {
    // The login arguments come from the running server, so this must be called after
    // `server.start()` succeeds; `--yes` keeps the run from stopping at a prompt, since it has no
    // terminal.
    return QStringList{QStringLiteral("import"), database} + clitest::loginArgs(server) +
           QStringList{QStringLiteral("--safebox"), QStringLiteral("Work"), QStringLiteral("--library"),
                       QStringLiteral(KEEPASSLIBC32_PATH), QStringLiteral("--yes")};
}

TEST_P(CliKeePass2Import, StoresEveryRecordByteForByte) {
    const Sample& c = GetParam();
    const QJsonArray expected =
        testsupport::ExpectedAccounts(testsupport::sampleFolder(c.format), QString::fromUtf8(c.file));
    // If the expected list were empty, a server that stored nothing would still match the derived
    // records, so an empty list fails the test up front.
    ASSERT_FALSE(expected.isEmpty());

    testsupport::TestCa ca;
    ASSERT_TRUE(ca.valid()) << ca.error();
    testsupport::ServerOptions options;
    // Setting up TLS with the test CA makes the import go over HTTPS.
    testsupport::useTls(options, ca);
    testsupport::TestServer server(options);
    ASSERT_TRUE(server.start()) << server.error();

    QStringList args = importArgs(testsupport::samplePath(c), server);
    // A non-empty key file path adds `--key-file`; the password from the environment is still sent
    // in both cases.
    if (*c.keyFile) {
        args << QStringLiteral("--key-file") << testsupport::sampleKeyFile(c);
    }
    QMap<QString, QString> env = clitest::allSecrets(testsupport::samplePassword(c));
    // The journal of stored entries stays with the test, never in the user's home.
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    // Pointing `XDG_STATE_HOME` at the temporary folder keeps the journal of stored entries there,
    // and the folder is removed when the test ends.
    env.insert(QStringLiteral("XDG_STATE_HOME"), state.path());
    // Each run may take up to 120000 ms, that is two minutes, before the helper gives up.
    const clitest::Kdb2vltResult result = clitest::runKdb2vlt({.args = args, .env = env, .timeoutMs = 120000});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();

    const QJsonArray want = testsupport::ExpectedRecords(expected);
    const QJsonArray got =
        testsupport::StoredRecords(QJsonDocument::fromJson(QByteArray::fromStdString(server.records())).array());
    // Both sides are compared as serialized JSON text, so a failure prints both whole documents
    // rather than a bare inequality.
    EXPECT_EQ(QJsonDocument(got).toJson().toStdString(), QJsonDocument(want).toJson().toStdString());
}

// Three samples from two writers each run the same import test.
INSTANTIATE_TEST_SUITE_P(Samples, CliKeePass2Import,
                         ::testing::Values(testsupport::sample("kdbxweb/demo.kdbx"),
                                           testsupport::sample("keepassxc/Format200.kdbx"),
                                           testsupport::sample("keepassxc/ProtectedStrings.kdbx")),
                         testsupport::SampleTestName());

// An attachment no upload can carry (20,000,000 zero bytes, a 20 KB file)
// still shows with its true size and hash, and the import reports it as too
// large, as it did when the library held its bytes.
TEST(CliKeePass2ImportLarge, AnAttachmentTooLargeToUploadIsListedAndRefused) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // This is 20,000,000 bytes, above the 15,000,000 limit that the import is expected to report.
    const uint32_t size = 20000000;
    kdbxwriter::Options o;
    o.password = "pw";
    o.aesRounds = 1;
    // The 4.x inner header (ChaCha20 key, one pool binary of zeros), then a
    // document whose one entry refers to it.
    const std::string head = std::string("\x01\x04\0\0\0\x03\0\0\0", 9) + "\x02" + kdbxwriter::u32le(64) +
                             std::string(64, 'k') + "\x03" + kdbxwriter::u32le(size + 1) + "\x01";
    const std::string xml =
        std::string("\0\0\0\0\0", 5) +
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Root><Group><UUID>AQIDBAUGBwgJCgsMDQ4PEA==</UUID>"
        "<Name>G</Name><Entry><UUID>EBEREhMUFRYXGBkaGxwdHg==</UUID><String><Key>Title</Key><Value>Big</Value>"
        "</String><Binary><Key>big.bin</Key><Value Ref=\"0\"/></Binary></Entry></Group></Root></KeePassFile>";
    // The payload combines the header, the fill of `size` zero bytes and the XML document.
    o.payload = kdbxwriter::gzipFill(head, '\0', size, xml);
    const QString db = dir.filePath(QStringLiteral("big.kdbx"));
    ASSERT_TRUE(kdbxwriter::writeFile(db.toStdString(), kdbxwriter::Database{}, o));
    // The expected hash is computed here over 20,000,000 zero bytes, so the listed `sha256`
    // matches only if the listing saw the whole attachment.
    const QString sha256 = QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(static_cast<qsizetype>(size), '\0'), QCryptographicHash::Sha256).toHex());

    const QMap<QString, QString> env = clitest::allSecrets(QStringLiteral("pw"));
    const clitest::Kdb2vltResult listed =
        clitest::runKdb2vlt({.args = {QStringLiteral("list"), db, QStringLiteral("--json"), QStringLiteral("--library"),
                                      QStringLiteral(KEEPASSLIBC32_PATH)},
                             .env = env,
                             .timeoutMs = 120000});
    ASSERT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    const QJsonArray accounts = QJsonDocument::fromJson(listed.outBytes).array();
    // The written database holds exactly one entry with one binary, so any other count means the
    // file was read wrongly.
    ASSERT_EQ(accounts.size(), 1);
    const QJsonArray attachments = accounts[0].toObject().value(QStringLiteral("attachments")).toArray();
    ASSERT_EQ(attachments.size(), 1);
    // The size is checked against the full 20,000,000, not a truncated or compressed length.
    EXPECT_EQ(attachments[0].toObject().value(QStringLiteral("size")).toInteger(), size);
    EXPECT_EQ(attachments[0].toObject().value(QStringLiteral("sha256")).toString(), sha256);

    testsupport::TestCa ca;
    ASSERT_TRUE(ca.valid()) << ca.error();
    testsupport::ServerOptions options;
    testsupport::useTls(options, ca);
    testsupport::TestServer server(options);
    ASSERT_TRUE(server.start()) << server.error();
    // The import reuses the listing's secrets and adds its own journal folder, so no state from
    // elsewhere affects the result.
    QMap<QString, QString> importEnv = env;
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    importEnv.insert(QStringLiteral("XDG_STATE_HOME"), state.path());
    const clitest::Kdb2vltResult imported =
        clitest::runKdb2vlt({.args = importArgs(db, server), .env = importEnv, .timeoutMs = 120000});
    // Any exit code other than -1 is accepted, because refusing the one attachment need not fail
    // the run; only the message below is required.
    EXPECT_NE(imported.exitCode, -1) << imported.err.toStdString();
    // Standard output and standard error are joined, so the limit message passes the check on
    // either stream.
    EXPECT_TRUE(QString(imported.out + imported.err).contains(QStringLiteral("File size exceeded limit (15000000)")))
        << imported.out.toStdString() << imported.err.toStdString();
}

// A database saved again by KeePassXC after an import (new seeds, one entry
// changed, one added): the next run sends only the added entry, and lists
// the changed one without sending it, in the text report, the JSON report
// and the receipt.
TEST(CliKeePass2Resume, ASaveByKeePassXCKeepsWhatWasStored) {
    const QString keepassxc = QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli"));
    if (keepassxc.isEmpty()) {
        GTEST_SKIP() << "keepassxc-cli is not installed (scripts/install-deps.sh installs it)";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    kdbxwriter::Database database;
    for (int n = 1; n <= 3; ++n) {
        database.root.entries.push_back(
            kdbxwriter::entry("Entry " + std::to_string(n), "user" + std::to_string(n), "secret-" + std::to_string(n)));
    }
    kdbxwriter::Options o;
    o.password = "master";
    const QString db = dir.filePath(QStringLiteral("Team.kdbx"));
    ASSERT_TRUE(kdbxwriter::writeFile(db.toStdString(), database, o));

    // This server gets no TLS options, unlike the two tests above.
    testsupport::TestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    QMap<QString, QString> env = clitest::allSecrets(QStringLiteral("master"));
    // The journal goes in a subfolder of `dir`, not a per-run temporary folder, so the first
    // import's record survives for the dry run and the second import.
    env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
    // This first import stores Entry 1, Entry 2 and Entry 3, making three account requests.
    const clitest::Kdb2vltResult first =
        clitest::runKdb2vlt({.args = importArgs(db, server), .env = env, .timeoutMs = 120000});
    ASSERT_EQ(first.exitCode, 0) << first.err.toStdString();

    // The lambda feeds the master password on standard input and closes the channel so the tool
    // reaches end of input. It counts as success only with a normal exit and code 0 within two
    // minutes.
    const auto save = [&](const QStringList& args) {
        QProcess process;
        process.start(keepassxc, args);
        process.write("master\n");
        process.closeWriteChannel();
        return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    };
    // Editing the URL of Entry 2 makes it differ from what was stored; adding Entry 4 gives one
    // entry that has never been sent.
    ASSERT_TRUE(save({QStringLiteral("edit"), QStringLiteral("-q"), QStringLiteral("--url"),
                      QStringLiteral("https://changed.example/"), db, QStringLiteral("Entry 2")}));
    ASSERT_TRUE(save({QStringLiteral("add"), QStringLiteral("-q"), db, QStringLiteral("Entry 4")}));

    // The dry run says the same before anything is sent.
    const clitest::Kdb2vltResult preview = clitest::runKdb2vlt(
        {.args = importArgs(db, server) << QStringLiteral("--dry-run"), .env = env, .timeoutMs = 120000});
    // The dry run passes only if it already lists Entry 4 to send and three entries left out, with
    // Entry 2 named as changed.
    ASSERT_EQ(preview.exitCode, 0) << preview.err.toStdString();
    EXPECT_TRUE(preview.out.contains(QStringLiteral("  account  Entry 4\n"))) << preview.out.toStdString();
    // Three are left out, Entry 1, 2 and 3, because all were stored by the first run; Entry 2 is
    // changed but is still not sent.
    EXPECT_TRUE(preview.out.contains(QStringLiteral("3 accounts left out: stored by an earlier import\n"
                                                    "  Changed in the database since it was stored: Entry 2\n")))
        << preview.out.toStdString();

    const QString reportPath = dir.filePath(QStringLiteral("report.json"));
    const QString receiptPath = dir.filePath(QStringLiteral("receipt.json"));
    const clitest::Kdb2vltResult second =
        clitest::runKdb2vlt({.args = importArgs(db, server) << QStringLiteral("--report") << reportPath
                                                            << QStringLiteral("--receipt") << receiptPath,
                             .env = env,
                             .timeoutMs = 120000});
    ASSERT_EQ(second.exitCode, 0) << second.err.toStdString();
    EXPECT_TRUE(second.out.contains(QStringLiteral("\nChanged in the database since it was stored: Entry 2\n")))
        << second.out.toStdString();
    EXPECT_TRUE(second.out.contains(QStringLiteral("Skipped:\t3 (stored by an earlier import)")))
        << second.out.toStdString();
    // The count is 4 because the first run made three account requests, the dry run none, and the
    // second run one for Entry 4.
    EXPECT_EQ(testsupport::CountRequests(server.requests(), QStringLiteral("records/account")), 4);

    QFile reportFile(reportPath);
    ASSERT_TRUE(reportFile.open(QIODevice::ReadOnly));
    const QJsonObject report = QJsonDocument::fromJson(reportFile.readAll()).object();
    // With `toInt(-1)`, a missing member reads as -1 and fails, rather than reading as 0.
    EXPECT_EQ(report.value(QStringLiteral("stored")).toInt(-1), 1);
    EXPECT_EQ(report.value(QStringLiteral("skipped")).toInt(-1), 3);
    EXPECT_EQ(report.value(QStringLiteral("changed")).toArray(), QJsonArray{QStringLiteral("Entry 2")});

    QFile receiptFile(receiptPath);
    ASSERT_TRUE(receiptFile.open(QIODevice::ReadOnly));
    const QJsonObject receipt = QJsonDocument::fromJson(receiptFile.readAll()).object();
    // Each receipt entry is folded into one "title: outcome, why" string, so a single comparison
    // checks both order and reasons.
    QStringList whys;
    for (const auto& value : receipt.value(QStringLiteral("entries")).toArray()) {
        const QJsonObject entry = value.toObject();
        whys << entry.value(QStringLiteral("title")).toString() + QStringLiteral(": ") +
                    entry.value(QStringLiteral("outcome")).toString() + QStringLiteral(", ") +
                    entry.value(QStringLiteral("why")).toString();
    }
    EXPECT_EQ(whys, (QStringList{QStringLiteral("Entry 1: skipped, stored by an earlier import"),
                                 QStringLiteral("Entry 2: skipped, changed since it was stored"),
                                 QStringLiteral("Entry 3: skipped, stored by an earlier import"),
                                 QStringLiteral("Entry 4: stored, ")}));
    // The receipt's totals must agree with the three skipped entries listed above.
    EXPECT_EQ(receipt.value(QStringLiteral("totals")).toObject().value(QStringLiteral("skipped")).toInt(-1), 3);
}

} // namespace
