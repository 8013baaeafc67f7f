// The session under faults of a scripted peer: a request is never sent twice, every request
// ends by its deadline, a transfer can be cancelled, and a failure tells whether any answer came.

#include "RawServer.h"

#include "server/Vlt.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

using namespace vlt;
using rawserver::Answer;
using rawserver::http;
using rawserver::RawServer;
using rawserver::Request;

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

const Answer loginOk = http(303, "See Other", {}, {{"Location", "/"}, {"Set-Cookie", "VLTSESSION=s; Path=/"}});
const Answer hangUp{Answer::Kind::Close, {}};

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        ClientSettings s;
        s.connectTimeoutMs = 2000;
        s.lowSpeedTimeSec = 2;
        setClientSettings(s);
    }
    void TearDown() override { setClientSettings(ClientSettings{}); }
};

// Answers every request as a working server would, except the `nth` request to `dropTarget`,
// which it reads in full and then hangs up on without a word.
RawServer::Handler dropping(const std::string& dropTarget, int nth) {
    auto seen = std::make_shared<std::map<std::string, int>>();
    auto mutex = std::make_shared<std::mutex>();
    return [=](const Request& r) {
        std::lock_guard<std::mutex> guard(*mutex);
        const int count = ++(*seen)[r.target];
        if (r.target == dropTarget && count == nth) {
            return hangUp;
        }
        if (r.target == "/api/login") {
            return loginOk;
        }
        if (r.target == "/safe/boxes/3/records/file") {
            return http(200, "OK", R"({"id":8})");
        }
        return http(201, "Created");
    };
}

size_t countOf(const RawServer& server, const std::string& target) {
    size_t n = 0;
    for (const Request& r : server.requests()) {
        n += r.target == target ? 1 : 0;
    }
    return n;
}

// Every kind of post, sent on a connection the pool kept alive, which the server closes after
// reading the whole request: libcurl must not send it again on a new connection, since the
// server may have stored it already.
TEST_F(Faults, PostReadByTheServerIsNeverSentTwice) {
    struct Case {
        const char* what;
        std::string target;
        int nth;
    } cases[] = {
        {"login", "/api/login", 2},
        {"account record", "/safe/boxes/3/records/account", 1},
        {"file record", "/safe/boxes/3/records/file", 1},
        {"upload", "/safe/records/8/upload/file", 1},
    };
    const QByteArray bytes("attachment bytes");
    AccountRecord account;
    account.title = QStringLiteral("T");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawServer server(dropping(c.target, c.nth));
        {
            // The first login leaves a kept-alive connection in the pool for the next session.
            Vlt first(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"));
            ASSERT_TRUE(first.Connect()) << first.ErrorMsg().toStdString();
        }
        Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"));
        session.setAccessKey(QStringLiteral("key"));
        bool ok = session.Connect();
        if (c.nth == 1) {
            ASSERT_TRUE(ok) << session.ErrorMsg().toStdString();
            account.attachments.clear();
            if (c.target.find("account") != std::string::npos) {
                ok = session.ExportAccount(3, account, false);
            } else {
                account.attachments = {
                    {QStringLiteral("a.txt"), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.constData())}};
                ok = session.ExportFile(3, account, 0);
            }
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(session.ErrorCode(), ErrorClient);
        EXPECT_EQ(session.ErrorMsg().toStdString(), "The server closed the connection without answering");
        EXPECT_EQ(countOf(server, c.target), static_cast<size_t>(c.nth));
    }
}

// A connection the server closed after its answer is not a request lost: the next request goes
// on a new connection and succeeds.
TEST_F(Faults, ClosedIdleConnectionIsReplaced) {
    RawServer server([](const Request& r) {
        if (r.target == "/api/login") {
            Answer a = loginOk;
            a.thenClose = true;
            return a;
        }
        return http(201, "Created");
    });
    Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"));
    ASSERT_TRUE(session.Connect());
    EXPECT_TRUE(session.ExportAccount(3, AccountRecord{}, false)) << session.ErrorMsg().toStdString();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].connection, requests[1].connection);
}

} // namespace
