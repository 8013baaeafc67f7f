// kdb2vlt import of KeePass 2 databases written by other programs: the run
// stores exactly the records their expected account lists make, over HTTPS,
// with a password and a key file.

#include "Kdb2vltRun.h"
#include "KdbxWriter.h"
#include "RecordShapes.h"
#include "SampleDatabases.h"
#include "TestServer.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using testsupport::Sample;

class CliKeePass2Import : public ::testing::TestWithParam<Sample> {};

// "kdb2vlt import DB" into the test server's "Work" safebox, without a question.
QStringList importArgs(const QString& database, const testsupport::TestServer& server) {
    return QStringList{QStringLiteral("import"), database} + clitest::loginArgs(server) +
           QStringList{QStringLiteral("--safebox"), QStringLiteral("Work"), QStringLiteral("--library"),
                       QStringLiteral(KEEPASSLIBC32_PATH), QStringLiteral("--yes")};
}

TEST_P(CliKeePass2Import, StoresEveryRecordByteForByte) {
    const Sample& c = GetParam();
    const QJsonArray expected =
        testsupport::ExpectedAccounts(testsupport::sampleFolder(c.format), QString::fromUtf8(c.file));
    ASSERT_FALSE(expected.isEmpty());

    testsupport::TestCa ca;
    ASSERT_TRUE(ca.valid()) << ca.error();
    testsupport::ServerOptions options;
    testsupport::useTls(options, ca);
    testsupport::TestServer server(options);
    ASSERT_TRUE(server.start()) << server.error();

    QStringList args = importArgs(testsupport::samplePath(c), server);
    if (*c.keyFile) {
        args << QStringLiteral("--key-file") << testsupport::sampleKeyFile(c);
    }
    QMap<QString, QString> env = clitest::allSecrets(testsupport::samplePassword(c));
    // The journal of stored entries stays with the test, never in the user's home.
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    env.insert(QStringLiteral("XDG_STATE_HOME"), state.path());
    const clitest::Kdb2vltResult result = clitest::runKdb2vlt({.args = args, .env = env, .timeoutMs = 120000});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();

    const QJsonArray want = testsupport::ExpectedRecords(expected);
    const QJsonArray got =
        testsupport::StoredRecords(QJsonDocument::fromJson(QByteArray::fromStdString(server.records())).array());
    EXPECT_EQ(QJsonDocument(got).toJson().toStdString(), QJsonDocument(want).toJson().toStdString());
}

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
    o.payload = kdbxwriter::gzipFill(head, '\0', size, xml);
    const QString db = dir.filePath(QStringLiteral("big.kdbx"));
    ASSERT_TRUE(kdbxwriter::writeFile(db.toStdString(), kdbxwriter::Database{}, o));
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
    ASSERT_EQ(accounts.size(), 1);
    const QJsonArray attachments = accounts[0].toObject().value(QStringLiteral("attachments")).toArray();
    ASSERT_EQ(attachments.size(), 1);
    EXPECT_EQ(attachments[0].toObject().value(QStringLiteral("size")).toInteger(), size);
    EXPECT_EQ(attachments[0].toObject().value(QStringLiteral("sha256")).toString(), sha256);

    testsupport::TestCa ca;
    ASSERT_TRUE(ca.valid()) << ca.error();
    testsupport::ServerOptions options;
    testsupport::useTls(options, ca);
    testsupport::TestServer server(options);
    ASSERT_TRUE(server.start()) << server.error();
    QMap<QString, QString> importEnv = env;
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    importEnv.insert(QStringLiteral("XDG_STATE_HOME"), state.path());
    const clitest::Kdb2vltResult imported =
        clitest::runKdb2vlt({.args = importArgs(db, server), .env = importEnv, .timeoutMs = 120000});
    EXPECT_NE(imported.exitCode, -1) << imported.err.toStdString();
    EXPECT_TRUE(QString(imported.out + imported.err).contains(QStringLiteral("File size exceeded limit (15000000)")))
        << imported.out.toStdString() << imported.err.toStdString();
}

} // namespace
