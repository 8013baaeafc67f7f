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

// A single HTTPS server, with a CA made for the test, serves all four runs below.
TEST(SafeboxesCommand, ListsAndFails) {
    testsupport::TestCa ca;
    ASSERT_TRUE(ca.valid()) << ca.error();
    testsupport::ServerOptions options;
    testsupport::useTls(options, ca);
    testsupport::TestServer server(options);
    ASSERT_TRUE(server.start()) << server.error();

    // Only VLT_PASSWORD changes from run to run. The lambda copies the outputs out so each check
    // can read the run it follows.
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
    // Only the start of the list is checked; the JSON run below shows five safeboxes.
    EXPECT_TRUE(out.startsWith(QStringLiteral("Personal\t1\nWork\t2\nTeam/Projects\t11\n"))) << out.toStdString();

    EXPECT_EQ(run(base + QStringList{QStringLiteral("--json")}, "pw", &out, &err), 0) << err.toStdString();
    const QJsonArray array = QJsonDocument::fromJson(out.toUtf8()).array();
    ASSERT_EQ(array.size(), 5);
    // The fourth safebox's name has a non-ASCII character (U+25CF), which the JSON output has to
    // keep unchanged.
    EXPECT_EQ(array[3].toObject(), (QJsonObject{{QStringLiteral("name"), QStringLiteral("Shared \u25CF bob")},
                                                {QStringLiteral("id"), testsupport::kSharedId}}));

    EXPECT_EQ(run(base, "wrong", &out, &err), 2);
    EXPECT_EQ(err, QStringLiteral("Error: Connection error: Cannot authenticate username or password\n"
                                  "  Check the user name, the domain and the password.\n"));
    // The error must not repeat the password that was given.
    EXPECT_FALSE(err.contains(QStringLiteral("wrong")));

    // Without the CA the certificate is refused, with curl's reason.
    EXPECT_EQ(run(base.mid(0, 6), "pw", &out, &err), 2);
    EXPECT_TRUE(err.startsWith(QStringLiteral("Error: Connection error: "))) << err.toStdString();
    EXPECT_TRUE(out.isEmpty());
}

// Addresses a person can correct, against the plain HTTP test server: an
// https:// one gets the TLS library's words and what they mean; one with
// another scheme is refused before a secret is asked for or anything is sent.
TEST(SafeboxesCommand, AddressesThatCannotWorkSayWhy) {
    testsupport::TestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const QString plain = q(server.baseUrl());
    ASSERT_TRUE(plain.startsWith(QStringLiteral("http://")));
    const auto run = [&](const QString& url) {
        return clitest::runKdb2vlt(
            {.args = {QStringLiteral("safeboxes"), QStringLiteral("--url"), url, QStringLiteral("--domain"),
                      q(testsupport::kDomain), QStringLiteral("--user"), q(testsupport::kUser)},
             .env = {{QStringLiteral("VLT_PASSWORD"), q(testsupport::kPassword)}}});
    };
    const clitest::Kdb2vltResult tls = run(QStringLiteral("https://") + plain.mid(7));
    EXPECT_EQ(tls.exitCode, 2);
    EXPECT_TRUE(tls.err.startsWith(QStringLiteral("Error: Connection error: "))) << tls.err.toStdString();
    EXPECT_TRUE(tls.err.endsWith(QStringLiteral("\n  The server does not speak HTTPS at this address; if it serves "
                                                "plain HTTP, the address starts with http://.\n")))
        << tls.err.toStdString();

    const clitest::Kdb2vltResult ftp = run(QStringLiteral("ftp://") + plain.mid(7));
    EXPECT_EQ(ftp.exitCode, 2);
    EXPECT_EQ(ftp.err, QStringLiteral("Error: The server address must start with https:// or http://, not ftp://\n"));
    EXPECT_TRUE(ftp.out.isEmpty());
    EXPECT_EQ(server.get("__test/requests?bodies=0").body, "[]");
}

} // namespace
