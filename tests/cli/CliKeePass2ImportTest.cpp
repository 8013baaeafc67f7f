// kdb2vlt import of KeePass 2 databases written by other programs: the run
// stores exactly the records their expected account lists make, over HTTPS,
// with a password and a key file.

#include "Kdb2vltRun.h"
#include "RecordShapes.h"
#include "TestServer.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* file;
    const char* password;
    const char* keyFile;
};

class CliKeePass2Import : public ::testing::TestWithParam<Case> {};

TEST_P(CliKeePass2Import, StoresEveryRecordByteForByte) {
    const Case& c = GetParam();
    const QString fixtures = QStringLiteral(KDBX_FIXTURES_DIR);
    const QJsonArray expected = testsupport::ExpectedAccounts(fixtures, QString::fromUtf8(c.file));
    ASSERT_FALSE(expected.isEmpty());

    testsupport::TestCa ca;
    ASSERT_TRUE(ca.valid()) << ca.error();
    testsupport::ServerOptions options;
    testsupport::useTls(options, ca);
    testsupport::TestServer server(options);
    ASSERT_TRUE(server.start()) << server.error();

    QStringList args = QStringList{QStringLiteral("import"), fixtures + QLatin1Char('/') + QString::fromUtf8(c.file)} +
                       clitest::loginArgs(server) +
                       QStringList{QStringLiteral("--safebox"), QStringLiteral("Work"), QStringLiteral("--library"),
                                   QStringLiteral(KEEPASSLIBC32_PATH), QStringLiteral("--yes")};
    if (*c.keyFile) {
        args << QStringLiteral("--key-file") << fixtures + QLatin1Char('/') + QString::fromUtf8(c.keyFile);
    }
    QMap<QString, QString> env = clitest::allSecrets(QString::fromUtf8(c.password));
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
                         ::testing::Values(Case{"kdbxweb/demo.kdbx", "demo", "kdbxweb/demo.key"},
                                           Case{"keepassxc/Format200.kdbx", "a", ""},
                                           Case{"keepassxc/ProtectedStrings.kdbx", "masterpw", ""}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             std::string name = param.param.file;
                             for (char& ch : name) {
                                 if (!isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

} // namespace
