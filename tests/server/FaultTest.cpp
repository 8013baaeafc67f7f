// The session under faults of a scripted peer: a request is never sent twice, every request
// ends by its deadline, a transfer can be cancelled, and a failure tells whether any answer came.

#include "RawServer.h"
#include "TextHelpers.h"

#include "server/Vlt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vlt;
using rawserver::Answer;
using rawserver::http;
using rawserver::RawServer;
using rawserver::Request;
using testsupport::q;

namespace {

const Answer loginOk = http(303, "See Other", {}, {{"Location", "/"}, {"Set-Cookie", "VLTSESSION=s; Path=/"}});
const Answer hangUp{Answer::Kind::Close, {}};

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        ClientSettings s;
        s.connectTimeoutMs = 2000;
        s.lowSpeedTimeSec = 2;
        m_settings = s;
    }
    ClientSettings m_settings;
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
            Vlt first(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), m_settings);
            ASSERT_TRUE(first.Connect()) << first.ErrorMsg().toStdString();
        }
        Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), m_settings);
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
        EXPECT_TRUE(session.NoAnswer());
        EXPECT_EQ(session.RecordCreatedEmpty(), c.target.find("/upload/") != std::string::npos);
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
    Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), m_settings);
    ASSERT_TRUE(session.Connect());
    // Had the post gone out before the peer closed, it would be lost and not sent again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.closedConnections() < 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(session.ExportAccount(3, AccountRecord{}, false)) << session.ErrorMsg().toStdString();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].connection, requests[1].connection);
}

std::string box(const std::string& name, const std::string& owner, int id, const std::string& type) {
    return R"({"name":")" + name + R"(","ownerName":")" + owner + R"(","id":)" + std::to_string(id) + R"(,"type":")" +
           type + R"("})";
}

std::string listing(const std::vector<std::string>& boxes) {
    std::string out = R"({"safeboxes":[)";
    for (size_t i = 0; i < boxes.size(); ++i) {
        out += (i ? "," : "") + boxes[i];
    }
    return out + "]}";
}

// A tree no real server holds: huge names, names copied into thousands of paths, a tree that
// never ends. The listing stays within its limits and says why it stopped.
TEST_F(Faults, ListingIsBoundedInNamesEntriesAndRequests) {
    const std::string longName(5000, 'n');
    std::vector<std::string> manyChildren;
    for (int i = 0; i < 5000; ++i) {
        manyChildren.push_back(box("", "", 1000 + i, "SAFEBOX"));
    }
    std::vector<std::string> manyEntries(MaxListingEntries + 1, box("", "", 7, "SAFEBOX"));
    struct Case {
        const char* what;
        std::map<std::string, std::string> tree; // target -> listing; containers 2..: see endless below
        bool endless;                            // thousands of containers, each with a new id
        int maxRequests;
        const char* message;
        qsizetype items;       // listed in all
        size_t requestsAtMost; // listings made
    } cases[] = {
        {"long container name",
         {{"/safe/boxes", listing({box(longName, "", 10, "FOLDER"), box("B", "", 2, "SAFEBOX")})},
          {"/safe/boxes/10/boxes", listing(std::vector<std::string>(300, box("c", "", 11, "SAFEBOX")))}},
         false,
         10000,
         "has a name longer than 4096 characters; it is skipped",
         1,
         1},
        {"long owner name",
         {{"/safe/boxes", listing({box("A", longName, 1, "SAFEBOX"), box("B", "", 2, "SAFEBOX")})}},
         false,
         10000,
         "has a name longer than 4096 characters; it is skipped",
         1,
         1},
        {"long path copied into many children",
         {{"/safe/boxes", listing({box(std::string(4000, 'p'), "", 10, "FOLDER"), box("B", "", 2, "SAFEBOX")})},
          {"/safe/boxes/10/boxes", listing(manyChildren)}},
         false,
         10000,
         "characters in all; the rest is not listed",
         0,
         2},
        {"too many entries",
         {{"/safe/boxes", listing(manyEntries)}},
         false,
         10000,
         "holds more than 100000 entries; the rest is not listed",
         0,
         1},
        {"thousands of containers", {}, true, 100, "needs more than 100 requests; the rest is not listed", 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientSettings s = m_settings;
        s.maxListingRequests = c.maxRequests;
        RawServer server([&c](const Request& r) {
            if (r.target == "/api/login") {
                return loginOk;
            }
            if (c.endless) {
                // Container n holds containers 20n+1 .. 20n+20, four levels deep: 8,421 listings.
                const int parent = r.target == "/safe/boxes" ? 0 : std::stoi(r.target.substr(12));
                std::vector<std::string> children;
                for (int i = 1; i <= 20 && parent <= 420; ++i) {
                    children.push_back(box("F", "", parent * 20 + i, "FOLDER"));
                }
                return http(200, "OK", listing(children));
            }
            const auto it = c.tree.find(r.target);
            return it != c.tree.end() ? http(200, "OK", it->second) : http(404, "Not Found");
        });
        Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), s);
        ASSERT_TRUE(session.Connect());
        SafeboxList list;
        (void)session.GetSafeboxList(list);
        EXPECT_EQ(session.ErrorCode(), ErrorClient);
        EXPECT_TRUE(session.ErrorMsg().contains(QString::fromUtf8(c.message))) << session.ErrorMsg().toStdString();
        EXPECT_LE(session.ErrorMsg().size(), MaxErrorMessageLength);
        EXPECT_EQ(list.size(), c.items);
        for (const SafeboxItem& item : list) {
            EXPECT_LE(item.name.size(), MaxSafeboxNameLength);
        }
        EXPECT_LE(server.requests().size() - 1, c.requestsAtMost);
    }
}

// A refusal with a body of many megabytes gives its status and a short message; only the start
// of the body is read.
TEST_F(Faults, ErrorBodiesAreReadOnlyAsFarAsTheMessageNeeds) {
    const std::string huge(15 * 1024 * 1024, 'x');
    struct Case {
        const char* what;
        Answer answer;
        int code;
        const char* messageStart;
    } cases[] = {
        {"err body", http(400, "Bad Request", "err," + huge), 400, "xxxxxxxx"},
        {"msg body",
         http(400, "Bad Request", R"({"msg":[{"severity":"ERROR","subject":"s","message":")" + huge + "\"}]}"), 400,
         "HTTP/1.1 400 Bad Request"},
        {"short msg, long padding",
         http(400, "Bad Request",
              R"({"msg":[{"severity":"ERROR","subject":"s","message":"m:account.name"}]})" +
                  std::string(1024 * 1024, ' ')),
         400, "m:account.name"},
        {"long message",
         http(400, "Bad Request",
              R"({"msg":[{"severity":"ERROR","subject":")" + std::string(2000, 's') + R"(","message":")" +
                  std::string(2000, 'm') + "\"}]}"),
         400, "mmmmmmmm"},
        {"long reason", http(500, std::string(50000, 'r')), 500, "HTTP/1.1 500 rrrr"},
        {"declared larger than any answer",
         Answer{Answer::Kind::Bytes, "HTTP/1.1 413 Too Large\r\nContent-Length: 99999999999\r\n\r\nerr,big" + huge},
         413, "big"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawServer server([&c](const Request& r) { return r.target == "/api/login" ? loginOk : c.answer; });
        Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), m_settings);
        ASSERT_TRUE(session.Connect());
        EXPECT_FALSE(session.ExportAccount(1, AccountRecord{}, false));
        EXPECT_EQ(session.ErrorCode(), c.code);
        EXPECT_TRUE(session.ErrorMsg().startsWith(QString::fromUtf8(c.messageStart)))
            << session.ErrorMsg().left(100).toStdString();
        EXPECT_LE(session.ErrorMsg().size(), MaxErrorMessageLength);
        EXPECT_LE(session.ErrorSubj().size(), MaxErrorMessageLength);
    }
}

// Every request ends by its deadline, however the server dribbles; an upload may wait for its
// answer longer than the stall limit (the server scans the file) but not past its own limit.
TEST_F(Faults, Deadlines) {
    // More than the socket buffers hold, so that a peer that reads nothing stalls the send.
    const QByteArray bytes(MaxAttachmentSize, 'b');
    const auto delayed = [](Answer a, int delayMs, int byteIntervalMs) {
        a.delayMs = delayMs;
        a.byteIntervalMs = byteIntervalMs;
        return a;
    };
    struct Case {
        const char* what;
        bool upload;
        Answer answer;
        bool stallBody;
        long uploadAnswerTimeoutMs;
        int code;
        const char* messagePart;
    } cases[] = {
        {"login trickled at 3 bytes/s", false, delayed(loginOk, 0, 300), false, 0, ErrorClient, "timed out"},
        // libcurl's speed is an average over the last five seconds: a scan must outlast that.
        {"upload answered after a scan far longer than the stall limit", true, delayed(http(200, "OK"), 7500, 0), false,
         10000, 0, ""},
        {"upload never answered", true, Answer{Answer::Kind::Hang, {}}, false, 1500, ErrorClient,
         "The server did not answer within 1.5 seconds after the upload"},
        {"upload body not read", true, http(200, "OK"), true, 60000, ErrorClient,
         "The upload stalled: nothing moved for 1 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientSettings s = m_settings;
        s.requestTimeoutMs = 1500;
        // The stall limit is short for the uploads; the trickled login keeps above 1 byte/s anyway.
        s.lowSpeedTimeSec = c.upload ? 1 : 30;
        s.uploadAnswerTimeoutMs = c.uploadAnswerTimeoutMs;
        RawServer server([&c](const Request& r) {
            if (r.target == "/api/login") {
                return c.upload ? loginOk : c.answer;
            }
            return r.target.find("/upload/") == std::string::npos ? http(200, "OK", R"({"id":5})") : c.answer;
        });
        if (c.stallBody) {
            server.stallBodiesOf("/safe/records/5/upload/file");
        }
        Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), s);
        bool ok = session.Connect();
        if (c.upload) {
            ASSERT_TRUE(ok);
            AccountRecord account;
            account.attachments = {
                {QStringLiteral("a"), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.constData())}};
            ok = session.ExportFile(1, account, 0);
        }
        EXPECT_EQ(ok, c.code == 0);
        EXPECT_EQ(session.ErrorCode(), c.code);
        EXPECT_TRUE(session.ErrorMsg().contains(QString::fromUtf8(c.messagePart))) << session.ErrorMsg().toStdString();
        EXPECT_EQ(session.NoAnswer(), !ok);
    }
}

// A stop from another thread ends the request in flight within a fraction of a second, whatever
// the server does meanwhile; while the flag stays set nothing more is sent, and once it is
// cleared the session goes on.
TEST_F(Faults, CancelStopsTheTransferInFlight) {
    const QByteArray bytes(MaxAttachmentSize, 'b');
    const Answer silence{Answer::Kind::Hang, {}};
    Answer trickle = http(200, "OK", R"({"safeboxes":[]})");
    trickle.byteIntervalMs = 300;
    enum Step { Login, Listing, Upload };
    struct Case {
        const char* what;
        Step step;
        Answer answer;
        bool stallBody;
    } cases[] = {
        {"login never answered", Login, silence, false},
        {"listing trickled", Listing, trickle, false},
        {"upload never answered", Upload, silence, false},
        {"upload body not read", Upload, http(200, "OK"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientSettings s = m_settings;
        s.requestTimeoutMs = 60000;
        s.lowSpeedTimeSec = 60;
        s.uploadAnswerTimeoutMs = 60000;
        RawServer server([&c](const Request& r) {
            if (r.target == "/api/login") {
                return c.step == Login && r.connection == 1 ? c.answer : loginOk;
            }
            if (r.target == "/safe/boxes" || r.target.find("/upload/") != std::string::npos) {
                return c.answer;
            }
            return http(200, "OK", R"({"id":5})");
        });
        server.stallBodiesOf(c.stallBody ? "/safe/records/5/upload/file" : "");
        std::atomic<bool> stop{false};
        Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), s);
        session.setCancelFlag(&stop);
        if (c.step != Login) {
            ASSERT_TRUE(session.Connect());
        }
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
        });
        const auto start = std::chrono::steady_clock::now();
        bool ok = false;
        if (c.step == Login) {
            ok = session.Connect();
        } else if (c.step == Listing) {
            SafeboxList list;
            (void)session.GetSafeboxList(list);
            ok = session.ErrorCode() == 0;
        } else {
            AccountRecord account;
            account.attachments = {
                {QStringLiteral("a"), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.constData())}};
            ok = session.ExportFile(1, account, 0);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        stopper.join();
        EXPECT_FALSE(ok);
        EXPECT_EQ(session.ErrorCode(), ErrorClient);
        EXPECT_EQ(session.ErrorMsg().toStdString(), "Stopped by the user");
        EXPECT_TRUE(session.Cancelled());
        EXPECT_FALSE(session.NoAnswer());
        // Far from any deadline of the settings above.
        EXPECT_LT(took, std::chrono::seconds(10));

        if (c.step == Login) {
            EXPECT_FALSE(session.IsConnected());
            continue;
        }
        if (c.stallBody) {
            continue; // the peer serves nobody else
        }
        const size_t sent = server.requests().size();
        EXPECT_FALSE(session.ExportAccount(1, AccountRecord{}, false));
        EXPECT_TRUE(session.Cancelled());
        EXPECT_EQ(server.requests().size(), sent);

        stop = false;
        EXPECT_TRUE(session.ExportAccount(1, AccountRecord{}, false)) << session.ErrorMsg().toStdString();
        EXPECT_FALSE(session.Cancelled());
    }
}

// NoAnswer() tells a server that is gone from one that answered, whatever the status.
TEST_F(Faults, NoAnswerTellsSilenceFromRefusals) {
    int closedPort = 0;
    {
        RawServer gone([](const Request&) { return loginOk; });
        closedPort = gone.port();
    }
    const QString refusedUrl = QStringLiteral("127.0.0.1:%1").arg(closedPort);
    Answer tooLarge{Answer::Kind::Bytes, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n{"};
    enum Step { Login, Record, Listing, BadKey };
    struct Case {
        const char* what;
        Step step;
        Answer answer;
        bool noAnswer;
        QString url = {}; // else the peer's
    } cases[] = {
        {"connection refused", Login, loginOk, true, refusedUrl},
        {"name lookup", Login, loginOk, true, QStringLiteral("http://vault.invalid/")},
        {"closed without answering", Login, hangUp, true},
        {"deadline", Login, Answer{Answer::Kind::Hang, {}}, true},
        {"record closed without answering", Record, hangUp, true},
        {"login refused", Login, http(303, "See Other", {}, {{"Location", "/static/login.page?failed"}}), false},
        {"server error", Record, http(500, "Internal Server Error"), false},
        {"error body cut", Record, http(400, "Bad Request", "err," + std::string(200000, 'x')), false},
        {"answer too large", Listing, tooLarge, false},
        {"unreadable listing", Listing, http(200, "OK", "<html>"), false},
        {"local check", BadKey, http(200, "OK"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientSettings s = m_settings;
        s.requestTimeoutMs = 1000;
        RawServer server(
            [&c](const Request& r) { return (r.target == "/api/login") == (c.step == Login) ? c.answer : loginOk; });
        Vlt session(c.url.isEmpty() ? q(server.baseUrl()) : c.url, {}, QStringLiteral("u"), QStringLiteral("p"), s);
        bool ok = session.Connect();
        if (c.step != Login) {
            ASSERT_TRUE(ok);
            EXPECT_FALSE(session.NoAnswer());
            if (c.step == BadKey) {
                session.setAccessKey(QStringLiteral("bad\nkey"));
            }
            if (c.step == Listing) {
                SafeboxList list;
                (void)session.GetSafeboxList(list);
                ok = session.ErrorCode() == 0;
            } else {
                ok = session.ExportAccount(1, AccountRecord{}, false);
            }
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(session.NoAnswer(), c.noAnswer) << session.ErrorMsg().toStdString();
        EXPECT_FALSE(session.Cancelled());
    }
}

// A record request that went out and got no answer leaves the record in doubt: the server may
// have stored it. One that was never sent, was answered (whatever the status), or is the content
// upload after the record was created (RecordCreatedEmpty tells that) does not.
TEST_F(Faults, RecordInDoubtOnlyWhenItsRequestWentOutUnanswered) {
    const Answer silence{Answer::Kind::Hang, {}};
    enum class Stop { Never, BeforeTheRequest, OnceItArrived };
    struct Case {
        const char* what;
        bool file;          // a file record (else an account record)
        std::string target; // the request answered below; the others succeed
        Answer answer;
        Stop stop;
        bool inDoubt;
        bool cancelled;
    } cases[] = {
        {"account record stopped once out", false, "/safe/boxes/3/records/account", silence, Stop::OnceItArrived, true,
         true},
        {"account record closed without answer", false, "/safe/boxes/3/records/account", hangUp, Stop::Never, true,
         false},
        {"account record past its deadline", false, "/safe/boxes/3/records/account", silence, Stop::Never, true, false},
        {"file record stopped once out", true, "/safe/boxes/3/records/file", silence, Stop::OnceItArrived, true, true},
        {"account record refused", false, "/safe/boxes/3/records/account", http(500, "Internal Server Error"),
         Stop::Never, false, false},
        {"stopped before the request", false, "/safe/boxes/3/records/account", silence, Stop::BeforeTheRequest, false,
         true},
        {"content upload stopped once out", true, "/safe/records/8/upload/file", silence, Stop::OnceItArrived, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientSettings s = m_settings;
        s.requestTimeoutMs = 1000;
        s.uploadAnswerTimeoutMs = 60000;
        RawServer server([&c](const Request& r) {
            if (r.target == c.target) {
                return c.answer;
            }
            if (r.target == "/api/login") {
                return loginOk;
            }
            return r.target == "/safe/boxes/3/records/file" ? http(200, "OK", R"({"id":8})") : http(201, "Created");
        });
        std::atomic<bool> stop{false};
        Vlt session(q(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"), s);
        session.setCancelFlag(&stop);
        ASSERT_TRUE(session.Connect());
        stop = c.stop == Stop::BeforeTheRequest;
        std::atomic<bool> ended{false};
        std::thread stopper([&] {
            while (c.stop == Stop::OnceItArrived && !ended && countOf(server, c.target) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            stop = stop || c.stop == Stop::OnceItArrived;
        });
        const QByteArray bytes("content");
        AccountRecord record;
        record.title = QStringLiteral("T");
        record.attachments = {{QStringLiteral("a"), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.constData())}};
        const bool ok = c.file ? session.ExportFile(3, record, 0) : session.ExportAccount(3, record, false);
        ended = true;
        stopper.join();
        EXPECT_FALSE(ok);
        EXPECT_EQ(session.RecordInDoubt(), c.inDoubt) << session.ErrorMsg().toStdString();
        EXPECT_EQ(session.Cancelled(), c.cancelled);
    }
}

TEST(DuplicateName, BothRecordKindsInAnyCaseAndNothingElse) {
    EXPECT_TRUE(IsDuplicateNameMessage(QStringLiteral("m:account.duplicate")));
    EXPECT_TRUE(IsDuplicateNameMessage(QStringLiteral("M:File.Duplicate")));
    EXPECT_FALSE(IsDuplicateNameMessage(QStringLiteral("m:account.name")));
    EXPECT_FALSE(IsDuplicateNameMessage(QStringLiteral("Account name is not unique")));
    EXPECT_FALSE(IsDuplicateNameMessage(QString()));
}

} // namespace
