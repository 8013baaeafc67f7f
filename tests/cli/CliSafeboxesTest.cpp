// kdb2vlt safeboxes as the user runs it, against vlt-testserver over HTTPS.

#include "Kdb2vltRun.h"
#include "TestServer.h"
#include "TextHelpers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using testsupport::q;

namespace {

TEST(SafeboxesCommand, ListsAndFails) {
    testsupport::TestCa ca;
    ASSERT_TRUE(ca.valid()) << ca.error();
    testsupport::ServerOptions options;
    testsupport::useTls(options, ca);
    testsupport::TestServer server(options);
    ASSERT_TRUE(server.start()) << server.error();

    const auto run = [&](const QStringList& args, const char* password, QString* out, QString* err) {
        const clitest::Kdb2vltResult result =
            clitest::runKdb2vlt({.args = QStringList{QStringLiteral("safeboxes")} + args,
                                 .env = {{QStringLiteral("VLT_PASSWORD"), q(password)},
                                         {QStringLiteral("VLT_ACCESS_KEY"), q(testsupport::kAccessKey)}}});
        *out = result.out;
        *err = result.err;
        return result.exitCode;
    };
    // The login, then "--cacert" and the CA's file.
    const QStringList base = clitest::loginArgs(server);
    QString out, err;
    EXPECT_EQ(run(base, "pw", &out, &err), 0) << err.toStdString();
    EXPECT_TRUE(out.startsWith(QStringLiteral("Personal\t1\nWork\t2\nTeam/Projects\t11\n"))) << out.toStdString();

    EXPECT_EQ(run(base + QStringList{QStringLiteral("--json")}, "pw", &out, &err), 0) << err.toStdString();
    const QJsonArray array = QJsonDocument::fromJson(out.toUtf8()).array();
    ASSERT_EQ(array.size(), 5);
    EXPECT_EQ(array[3].toObject(), (QJsonObject{{QStringLiteral("name"), QStringLiteral("Shared \u25CF bob")},
                                                {QStringLiteral("id"), testsupport::kSharedId}}));

    EXPECT_EQ(run(base, "wrong", &out, &err), 2);
    EXPECT_EQ(err.trimmed(), QStringLiteral("Error: Connection error: Cannot authenticate username or password"));
    EXPECT_FALSE(err.contains(QStringLiteral("wrong")));

    // Without the CA the certificate is refused, with curl's reason.
    EXPECT_EQ(run(base.mid(0, 6), "pw", &out, &err), 2);
    EXPECT_TRUE(err.startsWith(QStringLiteral("Error: Connection error: "))) << err.toStdString();
    EXPECT_TRUE(out.isEmpty());
}

} // namespace
