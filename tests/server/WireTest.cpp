// The session against a scripted peer: exact requests, the judgement of answers, hostile answers.

#include "NoTls.h"
#include "RawServer.h"
#include "TextHelpers.h"

#include "server/Vlt.h"

#include <gtest/gtest.h>

#include <map>

using namespace vlt;
using rawserver::Answer;
using rawserver::http;
using rawserver::RawServer;
using rawserver::Request;
using testsupport::q;

namespace {

// The login answer the scripted peers give: a 303 to "/" that sets a session cookie; later
// requests are expected to send back only its "name=value" part, without the Path attribute.
const Answer loginOk = http(303, "See Other", {}, {{"Location", "/"}, {"Set-Cookie", "VLTSESSION=s3cret; Path=/"}});

// Short time-outs so that the silent peers end the tests in about a second.
class Wire : public ::testing::Test {
protected:
    // Runs before each test, so every session in a test gets these limits through m_settings.
    void SetUp() override {
        ClientSettings s;
        s.connectTimeoutMs = 2000;
        // The session is expected to give up after one second with too little traffic; the
        // "silence" case relies on this to report "Operation too slow" instead of hanging.
        s.lowSpeedTimeSec = 1;
        // 1024 * 1024 = 1048576, the number the oversized-answer cases expect in "larger than
        // 1048576 bytes".
        s.maxAnswerBytes = 1024 * 1024;
        m_settings = s;
    }
    ClientSettings m_settings;
};

// A peer that logs in everybody and answers other paths from a table (404 otherwise).
RawServer::Handler routes(std::map<std::string, Answer> table) {
    // The table is moved into the handler, so each peer owns its routes. The login path is
    // answered first, so every session can connect whatever the table holds.
    return [table = std::move(table)](const Request& r) {
        if (r.target == "/api/login") {
            return loginOk;
        }
        const auto it = table.find(r.target);
        // A path missing from the table gets a 404, which the session should report as that
        // status.
        return it != table.end() ? it->second : http(404, "Not Found");
    };
}

TEST_F(Wire, LoginListingAndRecordRequestsAreExact) {
    RawServer server(routes({{"/safe/boxes", http(200, "OK", R"({"safeboxes":[]})")},
                             {"/safe/boxes/4/records/account", http(201, "Created", R"({"id":1})")}}));
    // The domain holds a non-ASCII letter, the user name a blank, and the password characters that
    // form encoding must escape, including CR LF followed by a header line.
    Vlt session(q(server.baseUrl()), QStringLiteral("Dom\u00e4in"), QStringLiteral("al ice"),
                QStringLiteral("p&w=d+\r\nX-Injected: 1"), m_settings);
    session.setAccessKey(QStringLiteral("k\u00e9y")); // set before the login, which must not carry it
    ASSERT_TRUE(session.Connect()) << session.ErrorMsg().toStdString();
    EXPECT_EQ(session.ErrorCode(), 0);
    // The list starts with a stale entry to show that the listing replaces what the caller passed.
    SafeboxList list{{QStringLiteral("stale"), 9}};
    (void)session.GetSafeboxList(list);
    EXPECT_EQ(session.ErrorCode(), 0) << session.ErrorMsg().toStdString();
    EXPECT_TRUE(list.isEmpty());
    AccountRecord account;
    account.title = QStringLiteral("T");
    ASSERT_TRUE(session.ExportAccount(4, account, false)) << session.ErrorMsg().toStdString();

    const auto requests = server.requests();
    // Exactly login, listing and record, in that order; any extra or repeated request fails here.
    ASSERT_EQ(requests.size(), 3u);
    const Request& login = requests[0];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.target, "/api/login");
    // Worked example: the blank in "al ice" becomes '+', 'ä' becomes its UTF-8 bytes %C3%A4, and
    // the login field joins domain and user with a backslash (%5C). In the password, '&' becomes
    // %26, '=' %3D, '+' %2B, CR LF %0D%0A and ':' %3A, so the line break cannot begin a header.
    EXPECT_EQ(login.body, "username=al+ice&domain=Dom%C3%A4in&login=Dom%C3%A4in%5Cal+ice&"
                          "password=p%26w%3Dd%2B%0D%0AX-Injected%3A+1");
    EXPECT_EQ(login.all("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
    EXPECT_EQ(login.all("Accept"), std::vector<std::string>{"*/*"});
    // The access key was set before Connect, yet the login must not carry it.
    EXPECT_TRUE(login.all("VLT-Access-Code").empty());
    // The escaped CR LF in the password must not have produced a header of its own.
    EXPECT_TRUE(login.all("X-Injected").empty());

    const Request& listing = requests[1];
    EXPECT_EQ(listing.method, "GET");
    EXPECT_EQ(listing.target, "/safe/boxes");
    // The key goes out as UTF-8 bytes: 'é' is sent as C3 A9.
    EXPECT_EQ(listing.all("VLT-Access-Code"), std::vector<std::string>{"k\xc3\xa9y"});
    EXPECT_EQ(listing.all("Accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(listing.all("Cookie"), std::vector<std::string>{"VLTSESSION=s3cret"});
    // A GET with no body declares no content type.
    EXPECT_TRUE(listing.all("Content-Type").empty());

    const Request& record = requests[2];
    EXPECT_EQ(record.method, "POST");
    EXPECT_EQ(record.target, "/safe/boxes/4/records/account");
    // The streamed value is only built when the check fails, that is when a Content-Type was sent,
    // so indexing [0] then is in range.
    EXPECT_TRUE(record.all("Content-Type").empty()) << record.all("Content-Type")[0];
    EXPECT_TRUE(record.all("Expect").empty());
    EXPECT_EQ(record.all("VLT-Access-Code"), std::vector<std::string>{"k\xc3\xa9y"});
    EXPECT_EQ(record.all("Cookie"), std::vector<std::string>{"VLTSESSION=s3cret"});
    // Only the start of the JSON body is pinned: the "template" member comes before "name".
    EXPECT_EQ(record.body.substr(0, 30), R"({"template":"account","name":")");
    // All three on one connection.
    EXPECT_EQ(record.connection, login.connection);
}

TEST_F(Wire, LoginAnswersJudged) {
    // Each case pairs one login answer with the state Connect must leave: connected or not, error
    // code and exact message.
    struct Case {
        const char* what;
        Answer answer;
        bool connected;
        int code;
        const char* message;
    } cases[] = {
        {"303 home", http(303, "See Other", {}, {{"Location", "/"}}), true, 0, ""},
        {"303 failed page", http(303, "See Other", {}, {{"Location", "/static/login.page?failed=1"}}), false, 303,
         "Cannot authenticate username or password"},
        {"303 only one marker", http(303, "See Other", {}, {{"Location", "/static/login.page"}}), true, 0, ""},
        {"200 without Location", http(200, "OK", "<html/>"), true, 0, ""},
        {"200 to failed page", http(200, "Fine", {}, {{"location", "/STATIC/login.page?FAILED"}}), false, 200,
         "HTTP/1.1 200 Fine"},
        {"302", http(302, "Found", {}, {{"Location", "/"}}), false, 302, "HTTP/1.1 302 Found"},
        {"204", http(204, "No Content"), false, 204, "HTTP/1.1 204 No Content"},
        {"500", http(500, "Internal Server Error", "err, boom"), false, 500, "HTTP/1.1 500 Internal Server Error"},
    };
    // Each case gets its own peer and session, so no state carries over between cases. The cases
    // show the judgement: a 303 connects unless its Location carries both the login page and the
    // "failed" marker. A 200 connects too, unless it points at the failed page; the match there
    // ignores case in both header name and value. Any other status fails, with the status line as
    // the message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The handler captures c by reference; this is sound because the server is destroyed at
        // the end of the same iteration.
        RawServer server([&](const Request&) { return c.answer; });
        Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), m_settings);
        EXPECT_EQ(session.Connect(), c.connected);
        EXPECT_EQ(session.IsConnected(), c.connected);
        EXPECT_EQ(session.ErrorCode(), c.code);
        EXPECT_EQ(session.ErrorMsg(), QString::fromUtf8(c.message));
        // A connected session keeps its state: a second Connect returns true and the peer still
        // counts one request.
        if (c.connected) {
            // A second Connect makes no request.
            EXPECT_TRUE(session.Connect());
            EXPECT_EQ(server.requests().size(), 1u);
        }
    }
}

TEST_F(Wire, NoAnswerIsAClientFailure) {
    // Keeps the port after the server below is destroyed, so that a second session can try a port
    // with nobody listening.
    int closedPort = 0;
    {
        // The peer reads the login and closes without any answer.
        RawServer gone([](const Request&) { return Answer{Answer::Kind::Close, {}}; });
        closedPort = gone.port();
        Vlt dropped(q(gone.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), m_settings);
        EXPECT_FALSE(dropped.Connect());
        EXPECT_EQ(dropped.ErrorCode(), ErrorClient);
        EXPECT_FALSE(dropped.ErrorMsg().isEmpty());
        EXPECT_FALSE(dropped.IsConnected());
    }
    // The base URL here has no scheme; the connection is expected to be refused and reported as a
    // client failure.
    Vlt refused(QStringLiteral("127.0.0.1:%1").arg(closedPort), {}, QStringLiteral("u"), QStringLiteral("p"),
                m_settings);
    EXPECT_FALSE(refused.Connect());
    EXPECT_EQ(refused.ErrorCode(), ErrorClient);
    EXPECT_FALSE(refused.ErrorMsg().isEmpty());

    // Not connected: the operations fail cleanly without a request.
    AccountRecord account;
    // An attachment of one byte, so the file export has something to send if it were to try.
    account.attachments = {{QStringLiteral("a"), 1, reinterpret_cast<const uint8_t*>("x")}};
    EXPECT_FALSE(refused.ExportAccount(1, account, false));
    EXPECT_EQ(refused.ErrorCode(), ErrorClient);
    EXPECT_FALSE(refused.ExportFile(1, account, 0));
    EXPECT_EQ(refused.ErrorCode(), ErrorClient);
    SafeboxList list{{QStringLiteral("old"), 1}};
    (void)refused.GetSafeboxList(list);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(refused.ErrorCode(), ErrorClient);
    // The unconnected operations report this exact message, and the listing empties the caller's
    // list.
    EXPECT_EQ(refused.ErrorMsg(), QStringLiteral("Not connected to the server"));
}

TEST_F(Wire, TlsSeamFailsEveryConnectWithoutARequest) {
    RawServer server([](const Request&) { return loginOk; });
    {
        // While noTls is in scope, the test expects every Connect to fail with
        // ErrorTlsUnavailable, an empty message and no request sent.
        const testsupport::NoTls noTls;
        Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), m_settings);
        EXPECT_FALSE(session.Connect());
        EXPECT_EQ(session.ErrorCode(), ErrorTlsUnavailable);
        EXPECT_TRUE(session.ErrorMsg().isEmpty());
        // Retrying does not get round the failure; the code stays the same.
        EXPECT_FALSE(session.Connect());
        EXPECT_EQ(session.ErrorCode(), ErrorTlsUnavailable);
        EXPECT_EQ(server.requests().size(), 0u);
    }
    // The failure is the session's alone: the next session, with TLS, connects.
    Vlt next(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), m_settings);
    // noTls has left scope, and a new session against the same peer connects, so the failure
    // belonged to that one session.
    EXPECT_TRUE(next.Connect());
}

TEST_F(Wire, InjectionAttemptsNeverReachTheWire) {
    RawServer server(routes({{"/safe/boxes", http(200, "OK", R"({"safeboxes":[]})")}}));
    // A blank, a CR LF with a header line, and a tab in the URL's path must each fail Connect as a
    // client error. Port 1 has no listener; the test checks only the error code, not the path the
    // failure takes.
    for (const char* url : {"127.0.0.1:1/a b", "127.0.0.1:1/\r\nHost: evil", "127.0.0.1:1/\t"}) {
        Vlt session(QString::fromUtf8(url), {}, QStringLiteral("u"), QStringLiteral("p"), m_settings);
        EXPECT_FALSE(session.Connect()) << url;
        EXPECT_EQ(session.ErrorCode(), ErrorClient);
    }

    Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), m_settings);
    ASSERT_TRUE(session.Connect());
    const QString badKeys[] = {QStringLiteral("key\r\nX-Evil: 1"), QStringLiteral("key\n"),
                               QString::fromUtf16(u"key\0more", 8)};
    for (const QString& key : badKeys) {
        session.setAccessKey(key);
        SafeboxList list;
        (void)session.GetSafeboxList(list);
        EXPECT_EQ(session.ErrorCode(), ErrorClient);
        // The message names the access key as the cause but never quotes the key, so the header
        // text inside it stays out of the message.
        EXPECT_TRUE(session.ErrorMsg().contains(QStringLiteral("access key")));
        EXPECT_FALSE(session.ErrorMsg().contains(QStringLiteral("X-Evil"))); // the key itself is never shown
        AccountRecord account;
        EXPECT_FALSE(session.ExportAccount(1, account, false));
        EXPECT_EQ(session.ErrorCode(), ErrorClient);
    }
    // None of the bad keys led to a request; only the login reached the peer.
    EXPECT_EQ(server.requests().size(), 1u); // the login alone
}

TEST_F(Wire, HostileListingAnswers) {
    struct Case {
        const char* what;
        Answer answer;
        // A code of 0 expects an empty list and no message; otherwise messagePart must occur in
        // the message. An empty part matches any message, so the "dropped" case checks only the
        // code.
        int code; // 0: no error, an empty list
        const char* messagePart;
    } cases[] = {
        {"garbage", http(200, "OK", "\x01\x02garbage"), ErrorClient, "cannot be read"},
        {"truncated", http(200, "OK", R"({"safeboxes":[{"name":"A","ownerName":"","id":1,"ty)"), ErrorClient,
         "cannot be read"},
        {"HTML page", http(200, "OK", "<html><body>Proxy error</body></html>"), ErrorClient, "cannot be read"},
        {"invalid UTF-8",
         http(200, "OK",
              "{\"safeboxes\":[{\"name\":\"\xc3\x28\xff\",\"ownerName\":\"\",\"id\":1,\"type\":\"SAFEBOX\"}]}"),
         ErrorClient, "cannot be read"},
        {"deep nesting", http(200, "OK", "{\"safeboxes\":" + std::string(100000, '[') + std::string(100000, ']') + "}"),
         ErrorClient, "cannot be read"},
        {"not an object", http(200, "OK", "[1,2]"), 0, ""},
        {"safeboxes not an array", http(200, "OK", R"({"safeboxes":{"name":"A"}})"), 0, ""},
        {"no safeboxes", http(200, "OK", R"({"other":[]})"), 0, ""},
        {"HTML error page", http(502, "Bad Gateway", "<html>down</html>"), 502, "HTTP/1.1 502 Bad Gateway"},
        {"endless body", Answer{Answer::Kind::Endless, {}}, ErrorClient, "larger than 1048576 bytes"},
        {"huge Content-Length", Answer{Answer::Kind::Bytes, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n{"},
         ErrorClient, "larger than 1048576 bytes"},
        {"silence", Answer{Answer::Kind::Hang, {}}, ErrorClient, "Operation too slow"},
        {"dropped", Answer{Answer::Kind::Close, {}}, ErrorClient, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the listing path varies; the login always succeeds, so every failure below comes
        // from the listing answer.
        RawServer server(routes({{"/safe/boxes", c.answer}}));
        Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), m_settings);
        ASSERT_TRUE(session.Connect());
        SafeboxList list{{QStringLiteral("stale"), 9}};
        (void)session.GetSafeboxList(list);
        EXPECT_TRUE(list.isEmpty());
        EXPECT_EQ(session.ErrorCode(), c.code);
        EXPECT_TRUE(session.ErrorMsg().contains(QString::fromUtf8(c.messagePart))) << session.ErrorMsg().toStdString();
        // Error code and message agree: a zero code goes with an empty message, and any other code
        // with a non-empty one.
        EXPECT_EQ(session.ErrorCode() == 0, session.ErrorMsg().isEmpty());
        // The session stays usable after a bad answer.
        EXPECT_TRUE(session.IsConnected());
    }
}

// The id and type are pasted in as given, so callers choose a JSON number (1) or a JSON string
// ("\"2\"").
std::string box(const std::string& name, const std::string& owner, const std::string& id, const std::string& type) {
    return R"({"name":")" + name + R"(","ownerName":")" + owner + R"(","id":)" + id + R"(,"type":")" + type + R"("})";
}

TEST_F(Wire, ListingWalksTheTree) {
    const std::string top = R"({"safeboxes":[)" + box("A", "", "1", "SAFEBOX") + "," + box("F", "", "10", "CONTAINER") +
                            "," + box("B", "", "\"2\"", "regular") + "," + box("Shared", "bob", "3", "Safebox") + "," +
                            box("G", "carol", "20", "") + ",7," + box("A", "", "4", "SAFEBOX") + "," +
                            box("Odd", "", "\"x\"", "SAFEBOX") + "," + box("Denied", "", "30", "FOLDER") + "," +
                            box("Zero", "", "0", "FOLDER") + "," + box("Bad", "", "\"n/a\"", "FOLDER") + "," +
                            box("Loop", "", "40", "FOLDER") + "," + box("Z", "", "5", "SAFEBOX") + "]}";
    RawServer server(routes({
        {"/safe/boxes", http(200, "OK", top)},
        {"/safe/boxes/10/boxes",
         http(200, "OK",
              R"({"safeboxes":[)" + box("C", "", "11", "SAFEBOX") + "," + box("D", "dave", "12", "SAFEBOX") + "]}")},
        {"/safe/boxes/20/boxes", http(200, "OK", R"({"safeboxes":[)" + box("E", "", "21", "SAFEBOX") + "]}")},
        {"/safe/boxes/30/boxes", http(403, "Forbidden", R"({"msg":[]})")},
        // A container that holds itself must not be walked forever.
        {"/safe/boxes/40/boxes",
         http(200, "OK",
              R"({"safeboxes":[)" + box("Loop", "", "40", "FOLDER") + "," + box("L", "", "41", "SAFEBOX") + "]}")},
    }));
    Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), m_settings);
    ASSERT_TRUE(session.Connect());
    SafeboxList list;
    (void)session.GetSafeboxList(list);

    const std::vector<std::pair<QString, int>> expected = {
        {QStringLiteral("A"), 1},
        {QStringLiteral("F/C"), 11},
        {QStringLiteral("D \u25CF dave"), 12},
        {QStringLiteral("B"), 2},
        {QStringLiteral("Shared \u25CF bob"), 3},
        {QStringLiteral("G \u25CF carol/E"), 21},
        {QStringLiteral("A"), 4},
        {QStringLiteral("Odd"), -1},
        {QStringLiteral("Loop/L"), 41},
        {QStringLiteral("Z"), 5},
    };
    // Ten entries: seven from the top level (A, B, Shared, A, Odd, Z and none from containers)
    // plus C, D, E and L from the walks.
    ASSERT_EQ(static_cast<size_t>(list.size()), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(list[static_cast<qsizetype>(i)].name, expected[i].first) << i;
        EXPECT_EQ(list[static_cast<qsizetype>(i)].id, expected[i].second) << i;
    }
    // The last failure of the walk stays: the container that held itself.
    EXPECT_EQ(session.ErrorCode(), ErrorClient);
    // Loop is walked once; finding itself inside again is the last failure, so it sets the error
    // that remains.
    EXPECT_TRUE(session.ErrorMsg().contains(QStringLiteral("Loop"))) << session.ErrorMsg().toStdString();

    // The targets prove which containers were fetched: 0 and "n/a" never, 40 only once.
    std::vector<std::string> targets;
    for (const Request& r : server.requests()) {
        targets.push_back(r.target);
    }
    EXPECT_EQ(targets,
              (std::vector<std::string>{"/api/login", "/safe/boxes", "/safe/boxes/10/boxes", "/safe/boxes/20/boxes",
                                        "/safe/boxes/30/boxes", "/safe/boxes/40/boxes"}));
}

// An id is the text of its member read as a decimal integer: a number written with a fraction or
// an exponent, or a text with a blank or a sign, is no id.
TEST_F(Wire, ListingIdsAreReadAsText) {
    // A to D give -1; E keeps -3 and F's string "8" gives 8. G, a container with id "1E1", is
    // neither listed nor walked.
    const std::string top = R"({"safeboxes":[)" + box("A", "", "12.0", "SAFEBOX") + "," +
                            box("B", "", "1e2", "SAFEBOX") + "," + box("C", "", "\" 12\"", "SAFEBOX") + "," +
                            box("D", "", "\"+21\"", "SAFEBOX") + "," + box("E", "", "-3", "SAFEBOX") + "," +
                            box("F", "", "\"8\"", "SAFEBOX") + "," + box("G", "", "1E1", "FOLDER") + "]}";
    RawServer server(routes(
        {{"/safe/boxes", http(200, "OK", top)}, {"/safe/boxes/10/boxes", http(200, "OK", R"({"safeboxes":[]})")}}));
    Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), m_settings);
    ASSERT_TRUE(session.Connect());
    SafeboxList list;
    (void)session.GetSafeboxList(list);
    ASSERT_EQ(list.size(), 6);
    // A negative integer written plainly (-3) is accepted as an id.
    const int ids[] = {-1, -1, -1, -1, -3, 8};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(list[i].id, ids[i]) << list[i].name.toStdString();
    }
    // The container "1E1" is not container 10.
    EXPECT_EQ(session.ErrorMsg().toStdString(),
              "The container \"G\" has no valid id (\"1E1\"); its contents are not listed");
    // Login and top listing only; the route for container 10 exists so that a walk of "1E1" read
    // as 10 would show up here.
    EXPECT_EQ(server.requests().size(), 2u);
}

// Each case expects the error of the last failure and the entries found before it.
TEST_F(Wire, ListingFailuresKeepWhatWasFound) {
    struct Case {
        const char* what;
        std::string top;
        int code;
        const char* message;
        int items;
    } cases[] = {
        {"container 403",
         R"({"safeboxes":[)" + box("F", "", "30", "FOLDER") + "," + box("B", "", "2", "SAFEBOX") + "]}", 403,
         "HTTP/1.1 403 Forbidden", 1},
        {"container id 0",
         R"({"safeboxes":[)" + box("F", "", "0", "FOLDER") + "," + box("B", "", "2", "SAFEBOX") + "]}", ErrorClient,
         "The container \"F\" has no valid id (\"0\"); its contents are not listed", 1},
        // A name holding "%1" is not taken for a place of the message.
        {"container seen twice",
         R"({"safeboxes":[)" + box("F%1", "", "50", "FOLDER") + "," + box("F%1", "", "50", "FOLDER") + "]}",
         ErrorClient, "The container \"F%1\" (id 50) appears more than once in the tree; its contents are listed once",
         0},
        {"missing member",
         R"({"safeboxes":[)" + box("A", "", "1", "SAFEBOX") + R"(,{"name":"B","id":2,"type":"SAFEBOX"},)" +
             box("C", "", "3", "SAFEBOX") + "]}",
         ErrorClient, "An element of the safebox listing has no member \"ownerName\"", 1},
    };
    // Each case expects the error of the last failure and the entries found before it. "container
    // 403" keeps B after the refused folder. "container seen twice": the table has no route for
    // 50, so its one walk gets a 404; the expected code and message come from the second sighting.
    // "missing member": only A is kept, since C after the faulty element is not listed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawServer server(
            routes({{"/safe/boxes", http(200, "OK", c.top)}, {"/safe/boxes/30/boxes", http(403, "Forbidden")}}));
        Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), m_settings);
        ASSERT_TRUE(session.Connect());
        SafeboxList list;
        (void)session.GetSafeboxList(list);
        EXPECT_EQ(session.ErrorCode(), c.code);
        EXPECT_EQ(session.ErrorMsg(), QString::fromUtf8(c.message));
        EXPECT_EQ(list.size(), c.items);
    }
}

// Without setAccessKey, the listing sends no VLT-Access-Code header at all, not even an empty one.
TEST_F(Wire, ListingWithoutKeySendsNoHeader) {
    RawServer server(routes({{"/safe/boxes", http(200, "OK", R"({"safeboxes":[]})")}}));
    Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), m_settings);
    ASSERT_TRUE(session.Connect());
    SafeboxList list;
    (void)session.GetSafeboxList(list);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(server.requests()[1].all("VLT-Access-Code").empty());
    EXPECT_EQ(session.ErrorCode(), 0);
}

} // namespace
