// The record upload against a scripted peer: the multipart on the wire, the file id, the
// size limit and the server's error bodies.

#include "RawServer.h"

#include "server/Vlt.h"

#include <gtest/gtest.h>

#include <map>

using namespace vlt;
using rawserver::Answer;
using rawserver::http;
using rawserver::RawServer;
using rawserver::Request;

namespace {

// The client must echo this cookie as exactly VLTSESSION=abc, without its Path attribute.
const Answer loginOk = http(303, "See Other", {}, {{"Location", "/"}, {"Set-Cookie", "VLTSESSION=abc; Path=/"}});

struct Peer {
    // By default the record request gets id 77 and the upload an empty 200.
    Answer record = http(200, "OK", R"({"id":77})");
    Answer upload = http(200, "OK");
};

// Captures the Peer by value, since callers pass a temporary that is gone once the handler runs.
// Any target containing /upload/file gets the upload answer, and every other target except the
// login gets the record answer.
RawServer::Handler peer(const Peer& p) {
    return [p](const Request& r) {
        if (r.target == "/api/login") {
            return loginOk;
        }
        if (r.target.find("/upload/file") != std::string::npos) {
            return p.upload;
        }
        return p.record;
    };
}

// The attachment points into bytes without owning it, so bytes must outlive the export.
AccountRecord accountWith(const QByteArray& bytes, const QString& name = QStringLiteral("a.txt")) {
    AccountRecord a;
    a.title = QStringLiteral("Title");
    a.attachments = {{name, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.constData())}};
    return a;
}

// Returns empty when Content-Type is missing or sent more than once, so a doubled header fails the
// test. The boundary is everything after the nine characters of "boundary=".
std::string boundaryOf(const Request& r) {
    const auto types = r.all("Content-Type");
    if (types.size() != 1) {
        return {};
    }
    const size_t at = types[0].find("boundary=");
    return at == std::string::npos ? std::string() : types[0].substr(at + 9);
}

TEST(Upload, MultipartOnTheWire) {
    RawServer server(peer({}));
    Vlt session(QString::fromStdString(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"));
    session.setAccessKey(QStringLiteral("k=y"));
    ASSERT_TRUE(session.Connect());
    // The eleven bytes hold a NUL, CR LF and "--ary", so the content must be sent by length and
    // must not be read as a C string or as a delimiter.
    const QByteArray bytes("bin\0\r\n--ary", 11);
    ASSERT_TRUE(session.ExportFile(5, accountWith(bytes, QStringLiteral("C:\\docs\\r\u00e9sum\u00e9 \"1\".txt")), 0))
        << session.ErrorMsg().toStdString();

    const auto requests = server.requests();
    // Login, file record, upload.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/safe/boxes/5/records/file");
    EXPECT_TRUE(requests[1].all("Content-Type").empty());
    const Request& upload = requests[2];
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.target, "/safe/records/77/upload/file");
    // The header carries the key as is. In the part below, quoted-printable turns its '=' into
    // "=3D".
    EXPECT_EQ(upload.all("VLT-Access-Code"), std::vector<std::string>{"k=y"});
    EXPECT_EQ(upload.all("Cookie"), std::vector<std::string>{"VLTSESSION=abc"});
    const std::string boundary = boundaryOf(upload);
    ASSERT_FALSE(boundary.empty());
    EXPECT_EQ(upload.all("Content-Type")[0], "multipart/form-data; boundary=" + boundary);
    // The folders are dropped from the name, which is sent as UTF-8 with its quotes as %22, and
    // the content sits between its part header and the closing delimiter.
    const std::string expected =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"KQD-Access-Code\"\r\n"
        "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
        "k=3Dy\r\n--" +
        boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r\xc3\xa9sum\xc3\xa9 %221%22.txt\"\r\n"
        "Content-Type: binary\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
        std::string(bytes.constData(), static_cast<size_t>(bytes.size())) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(upload.body, expected);

    // A line break or NUL in the file name cannot start a part header of its own.
    ASSERT_TRUE(session.ExportFile(5, accountWith(bytes, QString::fromUtf16(u"a\r\nX-Evil: 1\0.txt", 17)), 0));
    const std::string evil = server.requests().back().body;
    EXPECT_EQ(evil.find("\r\nX-Evil"), std::string::npos);
    EXPECT_NE(evil.find("filename=\"a%0D%0AX-Evil: 1_.txt\""), std::string::npos) << evil.substr(0, 400);

    // A name that is all folders still gives a filename.
    ASSERT_TRUE(session.ExportFile(5, accountWith(bytes, QStringLiteral("C:\\scans\\")), 0));
    EXPECT_NE(server.requests().back().body.find("; filename=\"scans\"\r\n"), std::string::npos);
}

// One byte over the limit fails as a client error before any upload: only the login is logged.
// After chop, the size equals the limit. The markers at the first and last kept bytes check that
// the whole content lies between the part header and the closing delimiter.
TEST(Upload, SizeLimitCheckedBeforeAnyRequest) {
    RawServer server(peer({}));
    Vlt session(QString::fromStdString(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"));
    session.setAccessKey(QStringLiteral("key"));
    ASSERT_TRUE(session.Connect());
    QByteArray bytes(MaxAttachmentSize + 1, 'x');
    bytes[0] = 'A';
    bytes[MaxAttachmentSize - 1] = 'Z';
    EXPECT_FALSE(session.ExportFile(1, accountWith(bytes), 0));
    EXPECT_EQ(session.ErrorCode(), ErrorClient);
    EXPECT_EQ(session.ErrorMsg(), QStringLiteral("File size exceeded limit (15000000)"));
    EXPECT_EQ(server.requests().size(), 1u);

    bytes.chop(1);
    ASSERT_TRUE(session.ExportFile(1, accountWith(bytes), 0)) << session.ErrorMsg().toStdString();
    EXPECT_EQ(session.ErrorCode(), 0);
    const Request upload = server.requests().back();
    const std::string data = "binary\r\n\r\n" + bytes.toStdString() + "\r\n--";
    EXPECT_NE(upload.body.find(data), std::string::npos);
}

// requests counts the login. createdEmpty marks cases where the file record was created but its
// content never arrived. Ids 8.0, 8e0, "+8" and "7a" are refused with their text quoted as
// received, while "8" as a JSON string is accepted. A msg entry is used at severity error in
// either letter case, but WARNING and HTML bodies fall back to the status line. The Latin-1 body
// is converted by its charset.
TEST(Upload, Failures) {
    struct Case {
        const char* what;
        Peer peer;
        bool account; // ExportAccount instead of ExportFile
        int code;
        const char* message;
        const char* subject;
        size_t requests;           // login included
        bool createdEmpty = false; // the file record stays on the server without its content
    } cases[] = {
        {"record without id", {http(200, "OK", R"({"ok":1})")}, false, ErrorClient, "Cannot get file id", "", 2, true},
        {"record answer not JSON", {http(200, "OK", "created")}, false, ErrorClient, "Cannot get file id", "", 2, true},
        {"id not a number",
         {http(200, "OK", R"({"id":"7a"})")},
         false,
         ErrorClient,
         "The file id \"7a\" is not a whole number",
         "",
         2,
         true},
        {"id with a fraction",
         {http(200, "OK", R"({"id":8.0})")},
         false,
         ErrorClient,
         "The file id \"8.0\" is not a whole number",
         "",
         2,
         true},
        {"id with an exponent",
         {http(200, "OK", R"({"id":8e0})")},
         false,
         ErrorClient,
         "The file id \"8e0\" is not a whole number",
         "",
         2,
         true},
        {"id with a sign",
         {http(200, "OK", R"({"id":"+8"})")},
         false,
         ErrorClient,
         "The file id \"+8\" is not a whole number",
         "",
         2,
         true},
        {"id as text", {http(200, "OK", R"({"id":"8"})")}, false, 0, "", "", 3},
        {"err body", {http(500, "Internal Server Error", "err, boom")}, false, 500, " boom", "", 2},
        {"ERR body", {http(500, "Internal Server Error", "ERR,Boom")}, true, 500, "Boom", "", 2},
        {"Latin-1 body",
         {http(409, "Conflict", "err,d\xe9j\xe0 l\xe0", {{"Content-Type", "text/plain; charset=\"ISO-8859-1\""}})},
         true,
         409,
         "d\xc3\xa9j\xc3\xa0 l\xc3\xa0",
         "",
         2},
        {"msg body",
         {http(400, "Bad Request", R"({"msg":[{"severity":"error","subject":"name","message":"m:account.name"}]})")},
         true,
         400,
         "m:account.name",
         "name",
         2},
        {"msg warning",
         {http(400, "Bad Request", R"({"msg":[{"severity":"WARNING","subject":"name","message":"m:x"}]})")},
         true,
         400,
         "HTTP/1.1 400 Bad Request",
         "",
         2},
        {"HTML error",
         {http(503, "Service Unavailable", "<html>later</html>")},
         true,
         503,
         "HTTP/1.1 503 Service Unavailable",
         "",
         2},
        {"upload refused",
         {http(200, "OK", R"({"id":9})"),
          http(403, "Forbidden",
               R"({"msg":[{"severity":"ERROR","subject":"","message":"m:AccessCodeValidator.invalid.password"}]})")},
         false,
         403,
         "m:AccessCodeValidator.invalid.password",
         "",
         3,
         true},
        {"upload dropped",
         {http(200, "OK", R"({"id":9})"), Answer{Answer::Kind::Close, {}}},
         false,
         ErrorClient,
         nullptr,
         "",
         3,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawServer server(peer(c.peer));
        Vlt session(QString::fromStdString(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"));
        session.setAccessKey(QStringLiteral("key"));
        ASSERT_TRUE(session.Connect());
        const QByteArray bytes("data");
        const AccountRecord account = accountWith(bytes);
        const bool ok = c.account ? session.ExportAccount(3, account, false) : session.ExportFile(3, account, 0);
        // A call succeeds exactly when the expected code is 0.
        EXPECT_EQ(ok, c.code == 0);
        EXPECT_EQ(session.ErrorCode(), c.code);
        if (c.message) {
            EXPECT_EQ(session.ErrorMsg(), QString::fromUtf8(c.message));
        } else {
            EXPECT_FALSE(session.ErrorMsg().isEmpty());
        }
        EXPECT_EQ(session.ErrorSubj(), QString::fromUtf8(c.subject));
        EXPECT_EQ(session.RecordCreatedEmpty(), c.createdEmpty);
        // Nothing is sent twice, a dropped upload included.
        EXPECT_EQ(server.requests().size(), c.requests);
        // No failure here ends the login.
        EXPECT_TRUE(session.IsConnected());
        // The next call starts from a clean error state.
        if (c.code != 0) {
            // Index 5 is out of range for the single attachment, so this call fails. It must still
            // clear the subject and the created-empty flag left by the previous failure.
            EXPECT_FALSE(session.ExportFile(3, account, 5));
            EXPECT_EQ(session.ErrorSubj(), QString());
            EXPECT_FALSE(session.RecordCreatedEmpty());
        }
    }
}

// The secret flag sends the account to account-sec. No access key is set, and this peer does not
// check it.
TEST(Upload, SecretPathAndBadAttachments) {
    RawServer server(peer({}));
    Vlt session(QString::fromStdString(server.baseUrl()), {}, QStringLiteral("u"), QStringLiteral("p"));
    ASSERT_TRUE(session.Connect());
    EXPECT_TRUE(session.ExportAccount(12, AccountRecord{}, true));
    EXPECT_EQ(server.requests().back().target, "/safe/boxes/12/records/account-sec");

    AccountRecord account;
    // Null data, a negative size and the out-of-range indexes -1 and 2 all fail as client errors
    // without sending anything. The log keeps only the login and the account export.
    account.attachments = {{QStringLiteral("no data"), 5, nullptr}, {QStringLiteral("negative"), -1, nullptr}};
    for (int index : {-1, 0, 1, 2}) {
        EXPECT_FALSE(session.ExportFile(1, account, index)) << index;
        EXPECT_EQ(session.ErrorCode(), ErrorClient);
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

} // namespace
