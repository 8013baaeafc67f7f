// The session against the project's own test server, over HTTP and HTTPS.

#include "server/JsonText.h"
#include "server/RecordUpload.h"
#include "server/Vlt.h"

#include "TestServer.h"
#include "TextHelpers.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace vlt;
using testsupport::parseArray;
using testsupport::q;

namespace {

// One HTTP and one HTTPS server for the whole suite; each test starts from a reset server.
class Live : public ::testing::TestWithParam<bool> {
public:
    // The CA is built first because the HTTPS options take its certificate through useTls. Start
    // results are stored rather than asserted, so a failure shows in every test's SetUp with its
    // error text. The && means the secure server is started only when the CA is valid.
    static void SetUpTestSuite() {
        ca = std::make_unique<testsupport::TestCa>();
        plain = std::make_unique<testsupport::TestServer>();
        testsupport::ServerOptions options;
        testsupport::useTls(options, *ca);
        secure = std::make_unique<testsupport::TestServer>(options);
        plainStarted = plain->start();
        secureStarted = ca->valid() && secure->start();
    }
    // Releases in the reverse order of creation: both servers go before the CA.
    static void TearDownTestSuite() {
        secure.reset();
        plain.reset();
        ca.reset();
    }

protected:
    // Both servers must have started even for the http run, so a TLS setup failure fails every
    // test. Resetting and setting the faults to an empty JSON array clears the request log, stored
    // records and injected faults that an earlier test left on this parameter's server.
    void SetUp() override {
        ASSERT_TRUE(plainStarted) << plain->error();
        ASSERT_TRUE(secureStarted) << ca->error() << secure->error();
        ASSERT_TRUE(server().reset());
        ASSERT_TRUE(server().setFaults("[]"));
    }

    // extraCaFile makes the suite's own CA trusted, so HTTPS verification passes without it being
    // among the system roots. The short timeouts keep cases that meet a silent server from holding
    // a test for long.
    static ClientSettings settings() {
        ClientSettings s;
        s.extraCaFile = q(ca->caFile());
        s.lowSpeedTimeSec = 1;
        s.connectTimeoutMs = 3000;
        return s;
    }

    // GetParam is static in gtest, so these static helpers can use it: true selects the HTTPS
    // server, false the HTTP one.
    static testsupport::TestServer& server() { return GetParam() ? *secure : *plain; }
    static QString url() { return q(server().baseUrl()); }

    // Connect is checked with EXPECT, not ASSERT, because ASSERT cannot be used in a function
    // returning a value. A failed login therefore still returns the session, and the test goes on
    // and fails later.
    static std::unique_ptr<Vlt> login(const QString& key = q(testsupport::kAccessKey)) {
        auto session = std::make_unique<Vlt>(url(), q(testsupport::kDomain), q(testsupport::kUser),
                                             q(testsupport::kPassword), settings());
        session->setAccessKey(key);
        EXPECT_TRUE(session->Connect()) << session->ErrorCode() << " " << session->ErrorMsg().toStdString();
        return session;
    }

    // Both helpers fetch and parse the server's log again on each call, so they show the state at
    // that moment.
    static QJsonArray requests() { return parseArray(server().requests()); }
    static QJsonArray records() { return parseArray(server().records()); }

    static inline std::unique_ptr<testsupport::TestCa> ca;
    static inline std::unique_ptr<testsupport::TestServer> plain, secure;
    static inline bool plainStarted = false, secureStarted = false;
};

// The name generator makes the two runs end in /http and /https.
INSTANTIATE_TEST_SUITE_P(Transport, Live, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "https" : "http"; });

// The log holds each body as base64. A missing field gives an empty string and so an empty array.
QByteArray bodyOf(const QJsonValue& request) {
    return QByteArray::fromBase64(request[QStringLiteral("bodyBase64")].toString().toLatin1());
}

// Headers are logged as [name, value] pairs in wire order. Matching ignores case and keeps every
// match, so a header sent twice shows up as two values.
QStringList headerValues(const QJsonValue& request, const QString& name) {
    QStringList values;
    for (const QJsonValue& pair : request[QStringLiteral("headers")].toArray()) {
        if (pair[0].toString().compare(name, Qt::CaseInsensitive) == 0) {
            values.append(pair[1].toString());
        }
    }
    return values;
}

// With a domain, the body carries username, domain and login as domain%5Cuser (the backslash
// percent-encoded). With an empty domain it carries only login=user. The third case shows form
// encoding: space becomes +, and &, = and + become %26, %3D and %2B.
TEST_P(Live, LoginBodiesAndOutcomes) {
    struct Case {
        const char* domain;
        const char* password;
        bool accepted;
        QByteArray body;
    } cases[] = {
        {"System", "pw", true, "username=alice&domain=System&login=System%5Calice&password=pw"},
        {"", "pw", true, "login=alice&password=pw"},
        {"System", "wrong &=+", false, "username=alice&domain=System&login=System%5Calice&password=wrong+%26%3D%2B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.constData());
        // Resetting per case leaves only this case's login in the log.
        ASSERT_TRUE(server().reset());
        Vlt session(url(), q(c.domain), q(testsupport::kUser), q(c.password), settings());
        EXPECT_EQ(session.Connect(), c.accepted);
        EXPECT_EQ(session.IsConnected(), c.accepted);
        // A refused login gives ErrorLoginRefused and a fixed message. An accepted one gives code
        // 0 and a null QString.
        EXPECT_EQ(session.ErrorCode(), c.accepted ? 0 : ErrorLoginRefused);
        EXPECT_EQ(session.ErrorMsg(),
                  c.accepted ? QString() : QStringLiteral("Cannot authenticate username or password"));
        const QJsonArray log = requests();
        // Exactly one request: no retry after a refusal and nothing extra after success.
        ASSERT_EQ(log.size(), 1);
        EXPECT_EQ(bodyOf(log[0]), c.body);
    }
}

// Two sessions are interleaved: first, second, first. Each listing must carry exactly one Cookie
// header. The first and third listings (both the first session) share a cookie, and the second
// session's differs.
TEST_P(Live, EverySessionLogsInWithItsOwnCookies) {
    auto first = login();
    // Listing results are ignored; only what reached the wire is checked.
    SafeboxList list;
    (void)first->GetSafeboxList(list);
    auto second = login();
    (void)second->GetSafeboxList(list);
    (void)first->GetSafeboxList(list);

    QStringList loginCookies, listingCookies;
    for (const QJsonValue& r : requests()) {
        const QStringList cookies = headerValues(r, QStringLiteral("Cookie"));
        if (r[QStringLiteral("path")].toString() == QStringLiteral("/api/login")) {
            loginCookies += cookies;
        } else if (r[QStringLiteral("path")].toString() == QStringLiteral("/safe/boxes")) {
            ASSERT_EQ(cookies.size(), 1);
            listingCookies += cookies;
        }
    }
    // A fresh session never brings an earlier session's cookie to its login.
    EXPECT_TRUE(loginCookies.isEmpty()) << loginCookies.join(QLatin1Char(' ')).toStdString();
    ASSERT_EQ(listingCookies.size(), 3);
    EXPECT_NE(listingCookies[0], listingCookies[1]);
    EXPECT_EQ(listingCookies[0], listingCookies[2]);
}

// The default tree comes back as five entries in a fixed order. A nested box is named by its path
// with a slash, and a shared box's name carries a marker and the owner's name. The ids follow the
// same order as the testsupport constants.
TEST_P(Live, ListsTheDefaultTree) {
    auto session = login();
    SafeboxList list;
    (void)session->GetSafeboxList(list);
    EXPECT_EQ(session->ErrorCode(), 0) << session->ErrorMsg().toStdString();
    QStringList names;
    QList<int> ids;
    for (const SafeboxItem& item : list) {
        names.append(item.name);
        ids.append(item.id);
    }
    EXPECT_EQ(names, (QStringList{QStringLiteral("Personal"), QStringLiteral("Work"), QStringLiteral("Team/Projects"),
                                  QStringLiteral("Shared \u25CF bob"), QStringLiteral("Family \u25CF carol")}));
    EXPECT_EQ(ids, (QList<int>{testsupport::kPersonalId, testsupport::kWorkId, testsupport::kProjectsId,
                               testsupport::kSharedId, testsupport::kFamilyId}));

    // A container that fails keeps the other branches.
    ASSERT_TRUE(server().setFaults(R"([{"nth":1,"pathContains":"boxes/10/boxes","status":403,"body":"no"}])"));
    (void)session->GetSafeboxList(list);
    EXPECT_EQ(list.size(), 3);
    EXPECT_EQ(session->ErrorCode(), 403);
    EXPECT_TRUE(session->ErrorMsg().startsWith(QStringLiteral("HTTP/1.1 403"))) << session->ErrorMsg().toStdString();
}

// Each field carries characters that naive form, JSON or multipart encoding would break: &, =, +,
// quotes, a non-BMP emoji (a UTF-16 surrogate pair), non-Latin letters, tab, angle brackets,
// backslash, CR LF, U+0001, U+007F, a no-break space, U+2028 and apostrophes.
AccountRecord awkwardAccount() {
    AccountRecord a;
    a.title = QStringLiteral("Caf\u00e9 & \"Bar\" = +/ \U0001F600");
    a.url = QStringLiteral("https://x.example/a?b=c&d=e");
    a.userName = QStringLiteral("\u0416\u043e\u0440\u0430\t<b>");
    a.password = QStringLiteral("p\\w\r\nd\u0001\u007f\u00a0");
    a.notes = QStringLiteral("multi\nline\u2028note");
    a.tags = QStringLiteral("Group/Sub");
    a.description = QStringLiteral("'single'");
    return a;
}

// Four records are stored in upload order: an account in Personal, a secret account in Work, then
// one file record for each attachment.
TEST_P(Live, RecordBodiesArriveExactlyAndDecodeToTheValues) {
    auto session = login();
    AccountRecord account = awkwardAccount();
    ASSERT_TRUE(session->ExportAccount(testsupport::kPersonalId, account, false)) << session->ErrorMsg().toStdString();
    ASSERT_TRUE(session->ExportAccount(testsupport::kWorkId, account, true)) << session->ErrorMsg().toStdString();

    // i * 7 truncated to char runs through all 256 byte values within each 256 steps, because 7
    // and 256 share no factor. The 3000 bytes therefore include NUL, CR, LF and every high byte.
    QByteArray bytes;
    for (int i = 0; i < 3000; ++i) {
        bytes.append(static_cast<char>(i * 7));
    }
    // The title changes after the two account exports. The attachments point into bytes and into a
    // string literal without owning them, so both must outlive the ExportFile calls.
    account.title = QStringLiteral("Files \U0001F600");
    account.attachments = {
        {QStringLiteral("C:\\dir\\first file.bin"), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.constData())},
        {QStringLiteral("r\u00e9sum\u00e9 & \"q\".txt"), 5, reinterpret_cast<const uint8_t*>("hello")}};
    ASSERT_TRUE(session->ExportFile(testsupport::kPersonalId, account, 0)) << session->ErrorMsg().toStdString();
    ASSERT_TRUE(session->ExportFile(testsupport::kPersonalId, account, 1)) << session->ErrorMsg().toStdString();

    const QJsonArray stored = records();
    ASSERT_EQ(stored.size(), 4);
    EXPECT_EQ(stored[0][QStringLiteral("kind")].toString(), QStringLiteral("account"));
    EXPECT_EQ(stored[1][QStringLiteral("kind")].toString(), QStringLiteral("account-sec"));
    EXPECT_EQ(stored[1][QStringLiteral("safeboxId")].toInt(), testsupport::kWorkId);
    // awkwardAccount is built again because account has since been changed. The stored body must
    // equal accountToJson byte for byte, and the fields the server decoded must round-trip each
    // value. passwordRe repeats the password.
    const AccountRecord plainAccount = awkwardAccount();
    EXPECT_EQ(stored[0][QStringLiteral("body")].toString().toLatin1(), detail::accountToJson(plainAccount));
    const QJsonObject fields = stored[0][QStringLiteral("fields")].toObject();
    EXPECT_EQ(fields[QStringLiteral("name")].toString(), plainAccount.title);
    EXPECT_EQ(fields[QStringLiteral("serverAddress")].toString(), plainAccount.url);
    EXPECT_EQ(fields[QStringLiteral("loginName")].toString(), plainAccount.userName);
    EXPECT_EQ(fields[QStringLiteral("password")].toString(), plainAccount.password);
    EXPECT_EQ(fields[QStringLiteral("passwordRe")].toString(), plainAccount.password);
    EXPECT_EQ(fields[QStringLiteral("note")].toString(), plainAccount.notes);

    // For index 0 the file record is named after the title, and for index 1 the title plus " -
    // file_2". sec-note lists the Address, Login and Password lines, each ending in CR LF.
    for (int index : {0, 1}) {
        SCOPED_TRACE(index);
        const QJsonValue file = stored[2 + index];
        EXPECT_EQ(file[QStringLiteral("kind")].toString(), QStringLiteral("file"));
        EXPECT_EQ(file[QStringLiteral("body")].toString().toLatin1(),
                  detail::fileToJson(account, index, q(testsupport::kAccessKey)));
        EXPECT_EQ(file[QStringLiteral("fields")][QStringLiteral("name")].toString(),
                  index == 0 ? account.title : account.title + QStringLiteral(" - file_2"));
        EXPECT_EQ(file[QStringLiteral("fields")][QStringLiteral("sec-note")].toString(),
                  QStringLiteral("Address = ") + account.url + QStringLiteral("\r\nLogin = ") + account.userName +
                      QStringLiteral("\r\nPassword = ") + account.password + QStringLiteral("\r\n"));
        const QJsonObject upload = file[QStringLiteral("upload")].toObject();
        const Attachment& attachment = account.attachments[index];
        // The expected content is rebuilt from the attachment's own pointer and size, to be
        // compared with the decoded upload.
        const QByteArray data(reinterpret_cast<const char*>(attachment.ptr), attachment.size);
        // libcurl writes a quote in a file name as %22, as browsers do.
        EXPECT_EQ(upload[QStringLiteral("filename")].toString(),
                  detail::bareFileName(attachment.name).replace(QLatin1Char('"'), QStringLiteral("%22")));
        EXPECT_EQ(upload[QStringLiteral("size")].toInteger(), attachment.size);
        EXPECT_EQ(QByteArray::fromBase64(upload[QStringLiteral("dataBase64")].toString().toLatin1()), data);
        // The access code inside the multipart must decode back to the session's key.
        EXPECT_EQ(upload[QStringLiteral("accessCode")].toString(), q(testsupport::kAccessKey));
        const QJsonObject parts = upload[QStringLiteral("partHeaders")].toObject();
        // Header names are lower-cased so the checks ignore the letter case on the wire. Values
        // stay as sent.
        const auto headersOf = [&](const char* part) {
            QStringList lines;
            for (const QJsonValue& pair : parts[QLatin1StringView(part)].toArray()) {
                lines.append(pair[0].toString().toLower() + QStringLiteral(": ") + pair[1].toString());
            }
            return lines;
        };
        // The file part goes as binary, the access-code part as quoted-printable plain text.
        EXPECT_TRUE(headersOf("file").contains(QStringLiteral("content-type: binary")));
        EXPECT_TRUE(headersOf("file").contains(QStringLiteral("content-transfer-encoding: binary")));
        EXPECT_TRUE(headersOf("KQD-Access-Code").contains(QStringLiteral("content-type: text/plain")));
        EXPECT_TRUE(
            headersOf("KQD-Access-Code").contains(QStringLiteral("content-transfer-encoding: quoted-printable")));
    }
}

// The upload is exactly MaxAttachmentSize bytes, the largest accepted. The buffer is zero apart
// from one marker byte every 4096 bytes, so the SHA-256 check catches a lost or shifted block.
TEST_P(Live, LargestAttachmentUploads) {
    auto session = login();
    QByteArray bytes(MaxAttachmentSize, '\0');
    for (qsizetype i = 0; i < bytes.size(); i += 4096) {
        bytes[i] = static_cast<char>(i / 4096);
    }
    AccountRecord account;
    account.title = QStringLiteral("Big");
    account.attachments = {
        {QStringLiteral("big.bin"), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.constData())}};
    ASSERT_TRUE(session->ExportFile(testsupport::kPersonalId, account, 0)) << session->ErrorMsg().toStdString();
    // The records are fetched with data=0 and checked by size and SHA-256 instead of by their
    // bytes.
    const QJsonArray stored = parseArray(server().get("__test/records?data=0").body);
    ASSERT_EQ(stored.size(), 1);
    const QJsonObject upload = stored[0][QStringLiteral("upload")].toObject();
    EXPECT_EQ(upload[QStringLiteral("size")].toInteger(), MaxAttachmentSize);
    EXPECT_EQ(upload[QStringLiteral("sha256")].toString(),
              QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
}

// message nullptr means the text is not checked. recordsAfter counts what the server still stored
// despite the failure. A body "err, boom" yields " boom": the text after the first comma, leading
// space kept. "ERR,disk full" yields "disk full". In "no file id" the file record is created
// without an id, so one record remains and the upload never happens.
TEST_P(Live, ServerRefusals) {
    struct Case {
        const char* what;
        const char* key;
        const char* faults;
        bool file;
        int code;
        const char* message;
        const char* subject;
        int recordsAfter;
    } cases[] = {
        {"no key", "", "[]", false, 403, "m:AccessCodeValidator.missing", "", 0},
        {"wrong key", "nope", "[]", true, 403, "m:AccessCodeValidator.invalid.password", "", 0},
        {"err body", "key", R"([{"nth":1,"pathContains":"records","status":500,"body":"err, boom"}])", false, 500,
         " boom", "", 0},
        {"no file id", "key", R"([{"nth":1,"pathContains":"records/file","action":"fileRecordWithoutId"}])", true,
         ErrorClient, "Cannot get file id", "", 1},
        {"upload fails", "key", R"([{"nth":1,"pathContains":"upload","status":500,"body":"ERR,disk full"}])", true, 500,
         "disk full", "", 1},
        {"silence", "key", R"([{"nth":1,"pathContains":"records","action":"hang"}])", false, ErrorClient, nullptr, "",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(server().reset());
        ASSERT_TRUE(server().setFaults(c.faults));
        // An empty key still connects; only the exports are refused for it.
        auto session = login(q(c.key));
        AccountRecord account;
        account.title = QStringLiteral("Refused");
        // The attachment gives the file cases an index 0 to upload.
        account.attachments = {{QStringLiteral("f.txt"), 2, reinterpret_cast<const uint8_t*>("hi")}};
        const bool ok = c.file ? session->ExportFile(testsupport::kPersonalId, account, 0)
                               : session->ExportAccount(testsupport::kPersonalId, account, false);
        EXPECT_FALSE(ok);
        EXPECT_EQ(session->ErrorCode(), c.code);
        if (c.message) {
            EXPECT_EQ(session->ErrorMsg(), q(c.message));
        }
        EXPECT_EQ(session->ErrorSubj(), q(c.subject));
        EXPECT_EQ(records().size(), c.recordsAfter);
    }

    // A duplicate name comes back as key and subject.
    ASSERT_TRUE(server().reset());
    ASSERT_TRUE(server().setFaults("[]"));
    auto session = login();
    AccountRecord account;
    account.title = QStringLiteral("Twice");
    ASSERT_TRUE(session->ExportAccount(testsupport::kPersonalId, account, false));
    EXPECT_FALSE(session->ExportAccount(testsupport::kPersonalId, account, false));
    EXPECT_EQ(session->ErrorCode(), 400);
    EXPECT_EQ(session->ErrorMsg(), QStringLiteral("m:account.duplicate"));
    EXPECT_EQ(session->ErrorSubj(), QStringLiteral("name"));
}

// Five sessions, each created, logged in and used, then destroyed. Their new connections add up to
// at most one, so a later session reuses the connection an earlier one opened. Zero is accepted
// for the reason in the next comment.
TEST_P(Live, FreshSessionsReuseOneConnection) {
    long connections = 0;
    for (int i = 0; i < 5; ++i) {
        auto session = login();
        AccountRecord account;
        account.title = QStringLiteral("Reuse %1").arg(i);
        ASSERT_TRUE(session->ExportAccount(testsupport::kPersonalId, account, false));
        connections += session->NewConnections();
    }
    // The suite's earlier tests may have left the pooled connection open already.
    EXPECT_LE(connections, 1);
}

// The GUI runs transfers on helper threads: the process-wide share handle must hold when
// sessions on several threads use it at once (run under the sanitizers too).
TEST_P(Live, SessionsOnSeveralThreads) {
    // Four threads run ten sessions each. listed counts only iterations that connected, saw all
    // five safeboxes with no error and exported. A failed Connect is skipped and so shows as a
    // shortfall.
    constexpr int threads = 4;
    constexpr int perThread = 10;
    std::atomic<int> listed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it. Everything else is by reference,
        // which holds because every worker is joined before the test returns.
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                Vlt session(url(), q(testsupport::kDomain), q(testsupport::kUser), q(testsupport::kPassword),
                            settings());
                session.setAccessKey(q(testsupport::kAccessKey));
                SafeboxList list;
                AccountRecord account;
                // Each title is unique per thread and iteration, so no export is refused as a
                // duplicate name.
                account.title = QStringLiteral("T%1-%2").arg(t).arg(i);
                if (!session.Connect()) {
                    continue;
                }
                (void)session.GetSafeboxList(list);
                if (session.ErrorCode() == 0 && list.size() == 5 &&
                    session.ExportAccount(testsupport::kPersonalId, account, false)) {
                    ++listed;
                }
            }
        });
    }
    // Joining first makes the final reads of listed and of the server's records see every worker's
    // result.
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(listed.load(), threads * perThread);
    // The server stored exactly forty records: none lost and none doubled.
    EXPECT_EQ(records().size(), threads * perThread);
}

// This server's CA is never handed to the client, because default ClientSettings have no
// extraCaFile. Connect fails as a client error whose message mentions the certificate. The empty
// log shows that no HTTP request got through the failed handshake.
TEST(LiveTls, UntrustedCertificateIsAClientFailure) {
    testsupport::TestCa ca;
    ASSERT_TRUE(ca.valid()) << ca.error();
    testsupport::ServerOptions options;
    testsupport::useTls(options, ca);
    testsupport::TestServer server(options);
    ASSERT_TRUE(server.start()) << server.error();
    // The system's roots only.
    Vlt session(q(server.baseUrl()), {}, q(testsupport::kUser), q(testsupport::kPassword), ClientSettings{});
    EXPECT_FALSE(session.Connect());
    EXPECT_EQ(session.ErrorCode(), ErrorClient);
    EXPECT_TRUE(session.ErrorMsg().contains(QStringLiteral("certificate"), Qt::CaseInsensitive))
        << session.ErrorMsg().toStdString();
    EXPECT_TRUE(parseArray(server.requests()).isEmpty());
}

} // namespace
