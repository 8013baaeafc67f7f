// vlt-testserver over loopback, driven by plain libcurl: the server client of src/server is deliberately not
// used, so that a misreading of the web interface cannot hide in both.
#include "TestServer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using testsupport::TestServer;
using Json = nlohmann::json;

namespace {

// One HTTP exchange as the tests see it: code is curl's result, status stays 0 when no answer
// came, and headers collects the raw header lines.
struct Answer {
    long status = 0;
    std::string body;
    std::string headers; // raw header block
    CURLcode code = CURLE_OK;

    // Scans the CRLF-separated block for the first line whose name matches case-insensitively and
    // is directly followed by a colon, then skips the spaces after it; "location: /" asked for as
    // "Location" gives "/". An absent header gives an empty string.
    [[nodiscard]] std::string header(const std::string& name) const {
        std::size_t pos = 0;
        while (pos < headers.size()) {
            std::size_t eol = headers.find("\r\n", pos);
            std::string line = headers.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
            if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
                line[name.size()] == ':') {
                return line.substr(line.find_first_not_of(' ', name.size() + 1));
            }
            if (eol == std::string::npos) {
                break;
            }
            pos = eol + 2;
        }
        return {};
    }
    // Parses without exceptions; a body that is not JSON yields a discarded value that is neither
    // object nor array, so later checks fail instead of throwing.
    [[nodiscard]] Json json() const { return Json::parse(body, nullptr, false); }
    // The first element of a JSON "msg" error body, as "subject|message".
    [[nodiscard]] std::string msg() const {
        // A body without a non-empty msg array comes back wrapped around the raw body, so a failed
        // comparison shows what the server sent. A first entry with subject "name" and message
        // "m:account.duplicate" gives "name|m:account.duplicate", and an empty subject gives
        // "|m:access.denied".
        Json j = json();
        if (!j.is_object() || !j.contains("msg") || !j["msg"].is_array() || j["msg"].empty()) {
            return "<no msg: " + body + ">";
        }
        return j["msg"][0]["subject"].get<std::string>() + "|" + j["msg"][0]["message"].get<std::string>();
    }
};

// One multipart part; an empty filename sends none, and the headers are added to the part as
// given.
struct Part {
    std::string name;
    std::string data;
    std::string filename;
    std::vector<std::string> headers; // "Name: value"
};

// The same append callback serves the body and the header block; returning the full size keeps
// curl from aborting.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One client with its own cookie jar and kept-alive connection, like one session of the real client.
class Client {
public:
    // The empty COOKIEFILE turns on the in-memory cookie jar, so the session cookie from login
    // goes back on every later request of this handle. The CA path is read only here, so clearing
    // options().caFile later affects only clients made afterwards.
    explicit Client(const TestServer& server) : m_base(server.baseUrl()), m_ca(server.options().caFile) {
        m_curl = curl_easy_init();
        curl_easy_setopt(m_curl, CURLOPT_COOKIEFILE, ""); // cookie engine on
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
        if (!m_ca.empty()) {
            curl_easy_setopt(m_curl, CURLOPT_CAINFO, m_ca.c_str());
        }
    }
    ~Client() { curl_easy_cleanup(m_curl); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Total time-out per request, set again on each perform; tests lower it to see a hang time
    // out.
    long timeoutMs = 10000;
    std::string accessKey; // sent as VLT-Access-Code when not empty

    Answer login(const std::string& form) {
        return send("POST", "api/login", form, {"Content-Type: application/x-www-form-urlencoded"});
    }
    // The form the real client sends, with login made of the domain, %5C (an encoded backslash)
    // and the user name.
    Answer loginDefault() { return login("username=alice&domain=System&login=System%5Calice&password=pw"); }
    Answer postRaw(const std::string& path, const std::string& body, std::vector<std::string> headers) {
        return send("POST", path, body, std::move(headers));
    }
    Answer get(const std::string& path, std::vector<std::string> headers = {}) {
        return send("GET", path, "", std::move(headers));
    }
    // A JSON post as the client sends it: no Content-Type header.
    Answer postJson(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
        // A header with an empty value makes curl drop the Content-Type it would add for
        // POSTFIELDS, so the server sees none.
        headers.push_back("Content-Type:");
        return send("POST", path, body, std::move(headers));
    }
    Answer postMultipart(const std::string& path, const std::vector<Part>& parts) {
        // The mime structure and the per-part header lists stay owned here: curl_mime_headers gets
        // 0 for take_ownership, so every list is kept until after the transfer and then freed.
        curl_mime* mime = curl_mime_init(m_curl);
        std::vector<curl_slist*> lists;
        for (const auto& p : parts) {
            curl_mimepart* mp = curl_mime_addpart(mime);
            curl_mime_name(mp, p.name.c_str());
            curl_mime_data(mp, p.data.data(), p.data.size());
            if (!p.filename.empty()) {
                curl_mime_filename(mp, p.filename.c_str());
            }
            curl_slist* h = nullptr;
            for (const auto& line : p.headers) {
                h = curl_slist_append(h, line.c_str());
            }
            lists.push_back(h);
            curl_mime_headers(mp, h, 0);
        }
        curl_easy_setopt(m_curl, CURLOPT_MIMEPOST, mime);
        Answer a = perform(path, {});
        // Unset before curl_mime_free so the reused handle refers to no freed mime data.
        curl_easy_setopt(m_curl, CURLOPT_MIMEPOST, nullptr);
        curl_mime_free(mime);
        for (auto* l : lists) {
            curl_slist_free_all(l);
        }
        return a;
    }
    // CURLINFO_NUM_CONNECTS counts only the new connections of the last transfer, so it is 0 when
    // the kept-alive connection was reused.
    long connectionsOpened() const {
        long n = 0;
        curl_easy_getinfo(m_curl, CURLINFO_NUM_CONNECTS, &n);
        return n;
    }

private:
    Answer send(const std::string& method, const std::string& path, const std::string& body,
                std::vector<std::string> headers) {
        // Options stay set on a reused handle, so each call sets the method: HTTPGET undoes an
        // earlier POST. POSTFIELDS does not copy, so body must live until perform returns.
        if (method == "POST") {
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        } else {
            curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
        }
        return perform(path, std::move(headers));
    }
    // Adds Accept and, when accessKey is set, the access header after the caller's headers; a
    // caller passing its own VLT-Access-Code while accessKey is set sends both.
    Answer perform(const std::string& path, std::vector<std::string> headers) {
        Answer a;
        curl_slist* list = nullptr;
        headers.push_back("Accept: */*");
        if (!accessKey.empty()) {
            headers.push_back("VLT-Access-Code: " + accessKey);
        }
        for (const auto& h : headers) {
            list = curl_slist_append(list, h.c_str());
        }
        const std::string url = m_base + path;
        curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str());
        // Each request builds its own list and frees it after the transfer, so headers never carry
        // over to the next request.
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, timeoutMs);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &a.body);
        curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &collect);
        curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, &a.headers);
        a.code = curl_easy_perform(m_curl);
        // Read even when the transfer failed, so status is 0 when no response line arrived.
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &a.status);
        curl_slist_free_all(list);
        return a;
    }

    CURL* m_curl = nullptr;
    std::string m_base;
    std::string m_ca;
};

// Everything but the config keeps the ServerOptions defaults: plain HTTP on a free port.
testsupport::ServerOptions withConfig(std::string config) {
    testsupport::ServerOptions options;
    options.configJson = std::move(config);
    return options;
}

// The status check is non-fatal; after a failed request the parse yields a discarded value instead
// of throwing.
Json getJson(const TestServer& server, const std::string& path) {
    auto r = server.get(path);
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    return Json::parse(r.body, nullptr, false);
}

// name is inserted without escaping, so only names that need no JSON escapes work; the password is
// fixed.
std::string accountBody(const std::string& name) {
    return R"({"template":"account","name":")" + name + R"(","password":"p"})";
}

// A file record naming its attachment and carrying the access key in its body.
std::string fileBody(const std::string& name) {
    return R"({"template":"file","name":")" + name + R"(","file":"a.bin","access_key":"key"})";
}

class TestServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The static local runs curl_global_init once per process, on the first SetUp; the comma
        // expression turns the call into a bool to store.
        static bool curlReady = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
        (void)curlReady;
    }
    void start(testsupport::ServerOptions options = {}) {
        // Replaces any earlier server, whose destructor stops it.
        m_server = std::make_unique<TestServer>(std::move(options));
        ASSERT_TRUE(m_server->start()) << m_server->error();
    }
    // A client logged in as alice with her access key.
    std::unique_ptr<Client> session() {
        // A Location of "/" shows a successful login; the key is set only afterwards, so the login
        // request carries none.
        auto c = std::make_unique<Client>(*m_server);
        EXPECT_EQ(c->loginDefault().header("Location"), "/");
        c->accessKey = testsupport::kAccessKey;
        return c;
    }

    std::unique_ptr<TestServer> m_server;
};

// ---- login ----

TEST_F(TestServerTest, LoginAcceptsTheFormsOfTheClientAndRefusesEverythingElse) {
    // Holds the characters a form encoding must escape (&, =, +, space and %) plus two non-ASCII
    // bytes, so a careless decoder would split or change it.
    const std::string hostilePassword = "a&b=c+d %\xC3\xA9";
    // Two users in separate domains, so a login without a domain, taken as System, cannot reach
    // bob.
    start(withConfig(testsupport::makeConfig({{"System", "alice", "pw", "key"}, {"Corp", "bob", hostilePassword, "k2"}},
                                             testsupport::defaultBoxes())));
    struct Case {
        const char* what;
        std::string form;
        bool accepted;
    } cases[] = {
        {"no domain: System", "login=alice&password=pw", true},
        {"with domain", "username=alice&domain=System&login=System%5Calice&password=pw", true},
        {"domain in other case", "username=alice&domain=system&login=system%5Calice&password=pw", true},
        {"encoded password", "username=bob&domain=Corp&login=Corp%5Cbob&password=a%26b%3Dc%2Bd+%25%C3%A9", true},
        {"wrong password", "login=alice&password=PW", false},
        {"user of another domain", "login=bob&password=a%26b%3Dc%2Bd+%25%C3%A9", false},
        {"login disagrees with domain", "username=alice&domain=System&login=Corp%5Calice&password=pw", false},
        {"no password", "login=alice", false},
        {"empty body", "", false},
    };
    for (const auto& c : cases) {
        // A new client per case, so no cookie from an accepted login carries into the next case.
        Client client(*m_server);
        Answer a = client.login(c.form);
        // Success and refusal both answer 303; only Location and Set-Cookie tell them apart.
        EXPECT_EQ(a.status, 303) << c.what;
        if (c.accepted) {
            EXPECT_EQ(a.header("Location"), "/") << c.what;
            EXPECT_NE(a.header("Set-Cookie").find("VLTSESSION="), std::string::npos) << c.what;
            EXPECT_NE(a.header("Set-Cookie").find("HttpOnly"), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(a.header("Location"), "/static/login.page?failed=1") << c.what;
            EXPECT_EQ(a.header("Set-Cookie"), "") << c.what;
        }
    }
}

TEST_F(TestServerTest, SessionCookieAndAccessKeyGuardEveryPage) {
    start();
    // Without a login even the right key is refused, with a msg body whose subject is empty.
    Client anonymous(*m_server);
    anonymous.accessKey = "key";
    EXPECT_EQ(anonymous.get("safe/boxes").status, 403);
    EXPECT_EQ(anonymous.get("safe/boxes").msg(), "|m:access.denied");
    EXPECT_EQ(anonymous.postJson("safe/boxes/1/records/account", accountBody("x")).msg(), "|m:access.denied");
    // A forged cookie is no session either.
    EXPECT_EQ(anonymous.get("safe/boxes", {"Cookie: VLTSESSION=0123456789abcdef0123456789abcdef"}).status, 403);

    struct Case {
        const char* what;
        std::string path;
        bool post;
        std::vector<std::string> headers;
        long status;
        std::string msg;
    } cases[] = {
        {"listing without key", "safe/boxes", false, {}, 200, ""},
        {"listing with key", "safe/boxes", false, {"VLT-Access-Code: key"}, 200, ""},
        {"listing with wrong key",
         "safe/boxes",
         false,
         {"VLT-Access-Code: nope"},
         403,
         "|m:AccessCodeValidator.invalid.password"},
        {"record without key", "safe/boxes/1/records/account", true, {}, 403, "|m:AccessCodeValidator.missing"},
        {"record with wrong key",
         "safe/boxes/1/records/account",
         true,
         {"VLT-Access-Code: KEY"},
         403,
         "|m:AccessCodeValidator.invalid.password"},
        {"record with key twice",
         "safe/boxes/1/records/account",
         true,
         {"VLT-Access-Code: key", "VLT-Access-Code: key"},
         403,
         "|m:AccessCodeValidator.invalid.password"},
        {"record with key", "safe/boxes/1/records/account", true, {"VLT-Access-Code: key"}, 201, ""},
    };
    auto client = session();
    // Cleared so each case controls the access header alone through c.headers.
    client->accessKey.clear();
    for (const auto& c : cases) {
        // accountBody takes the case label as the record name, so the accepted case cannot collide
        // with another record.
        Answer a = c.post ? client->postJson(c.path, accountBody(c.what), c.headers) : client->get(c.path, c.headers);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        if (!c.msg.empty()) {
            EXPECT_EQ(a.msg(), c.msg) << c.what;
        }
    }
    // Only the last case stores a record; every refused post stored nothing.
    EXPECT_EQ(getJson(*m_server, "__test/records").size(), 1u);
}

// ---- listing ----

TEST_F(TestServerTest, ListsTheTreeOneLevelAtATime) {
    start();
    auto client = session();
    Answer top = client->get("safe/boxes");
    ASSERT_EQ(top.status, 200);
    // Checked as a prefix, so a charset parameter may follow.
    EXPECT_EQ(top.header("Content-Type").rfind("application/json", 0), 0u);
    Json boxes = top.json()["safeboxes"];
    // The four top-level boxes in config order, the container Team (id 10) among them.
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0], Json::parse(R"({"name":"Personal","ownerName":"","id":1,"type":"SAFEBOX"})"));
    EXPECT_EQ(boxes[2]["type"], "CONTAINER");
    EXPECT_EQ(boxes[3]["ownerName"], "carol");

    Json children = client->get("safe/boxes/10/boxes").json()["safeboxes"];
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0]["name"], "Projects");
    EXPECT_EQ(children[1], Json::parse(R"({"name":"Shared","ownerName":"bob","id":12,"type":"REGULAR"})"));
    // A safebox without children lists an empty array, while an unknown or non-numeric id gives
    // 404.
    EXPECT_EQ(client->get("safe/boxes/1/boxes").json()["safeboxes"].size(), 0u);
    EXPECT_EQ(client->get("safe/boxes/999/boxes").status, 404);
    EXPECT_EQ(client->get("safe/boxes/abc/boxes").status, 404);
}

// ---- records ----

TEST_F(TestServerTest, StoresAccountRecordsExactlyAsSent) {
    start();
    auto client = session();
    // Escapes as the client writes them: "\/" and \u00XX, a surrogate pair, and a CR LF.
    const std::string body =
        R"({"template":"account","name":"Caf\u00E9 \uD83D\uDE00","serverAddress":"https:\/\/x","note":"a\r\nb"})";
    Answer a = client->postJson("safe/boxes/1/records/account", body);
    ASSERT_EQ(a.status, 201) << a.body;
    const auto id = a.json()["id"];
    // The new record's id comes back as a JSON integer in the 201 answer.
    ASSERT_TRUE(id.is_number_integer());
    // account-sec in a safebox nested inside the container, to show that nested safeboxes take
    // records too.
    ASSERT_EQ(client->postJson("safe/boxes/11/records/account-sec", accountBody("Secret")).status, 201);

    Json records = getJson(*m_server, "__test/records");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["id"], id);
    EXPECT_EQ(records[0]["safeboxId"], 1);
    EXPECT_EQ(records[0]["kind"], "account");
    EXPECT_EQ(records[0]["body"], body);
    EXPECT_EQ(records[0]["fields"]["name"], "Caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(records[0]["fields"]["serverAddress"], "https://x");
    EXPECT_EQ(records[0]["fields"]["note"], "a\r\nb");
    EXPECT_TRUE(records[0]["upload"].is_null());
    EXPECT_EQ(records[1]["kind"], "account-sec");
    EXPECT_EQ(records[1]["safeboxId"], 11);
}

TEST_F(TestServerTest, RefusesBadRecordsWithTheServersErrorBodies) {
    start();
    auto client = session();
    // Two records first, so duplicate names can be tried against both an account and a file.
    ASSERT_EQ(client->postJson("safe/boxes/1/records/account", accountBody("Mail")).status, 201);
    ASSERT_EQ(client->postJson("safe/boxes/1/records/file", fileBody("Bank")).status, 201);
    struct Case {
        const char* what;
        std::string path;
        std::string body;
        long status;
        std::string msg; // "subject|message", or empty for a non-JSON refusal
    } cases[] = {
        {"duplicate account", "safe/boxes/1/records/account", accountBody("Mail"), 400, "name|m:account.duplicate"},
        {"file named like an account", "safe/boxes/1/records/file", fileBody("Mail"), 400, "name|m:file.duplicate"},
        {"account named like a file", "safe/boxes/1/records/account", accountBody("Bank"), 400,
         "name|m:account.duplicate"},
        {"empty name", "safe/boxes/1/records/account", accountBody(""), 400, "name|m:account.name"},
        {"no name", "safe/boxes/1/records/file", R"({"template":"file"})", 400, "name|m:account.name"},
        {"wrong template", "safe/boxes/1/records/file", accountBody("T"), 400, "template|m:field.is.required"},
        {"unknown safebox", "safe/boxes/77/records/account", accountBody("N"), 404, "|m:access.denied"},
        {"container is no safebox", "safe/boxes/10/records/account", accountBody("N"), 404, "|m:access.denied"},
        {"not JSON", "safe/boxes/1/records/account", "{name:", 400, ""},
        {"unknown record kind", "safe/boxes/1/records/note", accountBody("N"), 404, ""},
    };
    // Names are unique across record kinds within one safebox, so a file named like an account and
    // the reverse are both refused. Refusals without a JSON message are plain text starting with
    // "err,".
    for (const auto& c : cases) {
        Answer a = client->postJson(c.path, c.body);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        if (c.msg.empty()) {
            EXPECT_EQ(a.body.rfind("err,", 0), 0u) << c.what << ": " << a.body;
        } else {
            EXPECT_EQ(a.msg(), c.msg) << c.what;
        }
    }
    // The same name in another safebox is fine.
    EXPECT_EQ(client->postJson("safe/boxes/2/records/account", accountBody("Mail")).status, 201);
    // The two initial records plus the one in safebox 2.
    EXPECT_EQ(getJson(*m_server, "__test/records").size(), 3u);
}

TEST_F(TestServerTest, UploadKeepsBytesAndPartHeaders) {
    start();
    auto client = session();
    Answer created = client->postJson("safe/boxes/1/records/file", fileBody("Doc"));
    ASSERT_EQ(created.status, 201);
    const long long id = created.json()["id"].get<long long>();
    // Upload path built from the id returned for the new file record.
    const std::string upload = "safe/records/" + std::to_string(id) + "/upload/file";

    // Bytes that trip text handling: NUL, CR LF, and a line that looks like a boundary.
    std::string data("a\0b\r\n--x\r\n\xFF", 11);
    // The access key travels as its own form part before the file, with a quoted-printable
    // encoding header that is checked in the record below.
    const Part access{
        "KQD-Access-Code", "key", "", {"Content-Type: text/plain", "Content-Transfer-Encoding: quoted-printable"}};
    // data was built with an explicit length of 11 so the bytes after the NUL are kept; the file
    // part sends them with its own type and encoding headers.
    const Part file{"file", data, "report.bin", {"Content-Type: binary", "Content-Transfer-Encoding: binary"}};
    Answer a = client->postMultipart(upload, {access, file});
    ASSERT_EQ(a.status, 200) << a.body;

    Json rec = getJson(*m_server, "__test/records")[0];
    Json up = rec["upload"];
    EXPECT_EQ(up["filename"], "report.bin");
    EXPECT_EQ(up["size"], data.size());
    // Expected base64 of the 11 bytes, so the NUL, CR LF and high byte must all survive.
    EXPECT_EQ(up["dataBase64"], "YQBiDQotLXgNCv8=");
    // The SHA-256 comes as 64 hex characters.
    EXPECT_EQ(up["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(up["accessCode"], "key");
    EXPECT_EQ(up["contentType"], "binary");
    // Recorded part headers start with the Content-Disposition that curl generated, followed by
    // the part's own headers in the order given.
    const Json expectedFileHeaders =
        Json::parse(R"([["Content-Disposition","form-data; name=\"file\"; filename=\"report.bin\""],)"
                    R"(["Content-Type","binary"],["Content-Transfer-Encoding","binary"]])");
    EXPECT_EQ(up["partHeaders"]["file"], expectedFileHeaders);
    // Index 2 is the access part's third header, after its Content-Disposition and Content-Type.
    EXPECT_EQ(up["partHeaders"]["KQD-Access-Code"][2],
              Json::parse(R"(["Content-Transfer-Encoding","quoted-printable"])"));
    EXPECT_FALSE(getJson(*m_server, "__test/records?data=0")[0]["upload"].contains("dataBase64"));

    struct Case {
        const char* what;
        std::string path;
        std::vector<Part> parts;
        long status;
        std::string msg;
    } cases[] = {
        {"wrong part key",
         upload,
         {Part{"KQD-Access-Code", "nope", "", {}}, file},
         403,
         "|m:AccessCodeValidator.invalid.password"},
        {"no key part", upload, {file}, 403, "|m:AccessCodeValidator.missing"},
        {"no file part", upload, {access}, 400, "file|m:field.is.required"},
        {"unknown record", "safe/records/99999/upload/file", {access, file}, 404, "|m:access.denied"},
    };
    // Every case targets the same record except the unknown one; wrong key and missing key part
    // give 403, a missing file part 400, an unknown record 404.
    for (const auto& c : cases) {
        Answer r = client->postMultipart(c.path, c.parts);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_EQ(r.msg(), c.msg) << c.what;
    }
    // A quoted-printable key is decoded before it is compared.
    m_server->options().configJson =
        testsupport::makeConfig({{"System", "alice", "pw", "k=y"}}, testsupport::defaultBoxes());
    // restart() rewrites the config file, so the new key applies; without --state all records and
    // sessions are gone, hence the new login and record.
    ASSERT_TRUE(m_server->restart()) << m_server->error();
    Client qp(*m_server);
    ASSERT_EQ(qp.loginDefault().status, 303);
    qp.accessKey = "k=y";
    ASSERT_EQ(qp.postJson("safe/boxes/1/records/file", fileBody("Doc2")).status, 201);
    // The only record after the restart, so back() gives its id.
    const auto id2 = getJson(*m_server, "__test/records").back()["id"].get<long long>();
    // k=3Dy is the quoted-printable form of k=y, since =3D encodes the equals sign.
    Answer q =
        qp.postMultipart("safe/records/" + std::to_string(id2) + "/upload/file",
                         {Part{"KQD-Access-Code", "k=3Dy", "", {"Content-Transfer-Encoding: quoted-printable"}}, file});
    EXPECT_EQ(q.status, 200) << q.body;
}

TEST_F(TestServerTest, ReadsMultipartBodiesByTheRulesAndRefusesBrokenOnes) {
    start();
    auto client = session();
    const auto id = client->postJson("safe/boxes/1/records/file", fileBody("Raw")).json()["id"].get<long long>();
    const std::string path = "safe/records/" + std::to_string(id) + "/upload/file";
    // A complete access-key part (headers, blank line, value, CRLF); each case puts its own
    // delimiter before it.
    const std::string key = "Content-Disposition: form-data; name=\"KQD-Access-Code\"\r\n\r\nkey\r\n";
    struct Case {
        const char* what;
        std::string contentType;
        std::string body;
        long status;
        std::string data; // the file's bytes when accepted
        std::string filename;
    } cases[] = {
        {"preamble, quoted boundary, padding, epilogue", "multipart/form-data; boundary=\"b q\"",
         "preamble\r\n--b q  \r\n" + key +
             "--b q\r\nContent-Disposition: form-data; name=file; filename=\"x;y\"\r\n"
             "\r\nAB\r\n--b qC\r\n--b q--\r\nepilogue",
         200, "AB\r\n--b qC", "x;y"},
        {"empty file", "multipart/form-data; boundary=b",
         "--b\r\n" + key + "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"e\"\r\n\r\n\r\n--b--", 200,
         "", "e"},
        {"no closing delimiter", "multipart/form-data; boundary=b",
         "--b\r\n" + key + "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nAB", 400, "", ""},
        {"headers without blank line", "multipart/form-data; boundary=b", "--b\r\nContent-Disposition: x", 400, "", ""},
        {"no boundary", "multipart/form-data", "--b\r\n" + key + "--b--", 400, "", ""},
        {"not multipart", "application/octet-stream", "--b\r\n" + key + "--b--", 400, "", ""},
    };
    // In the first case the preamble and epilogue are ignored, the quoted boundary holds a space,
    // and spaces after a delimiter are padding. "--b qC" is file data because C follows the
    // boundary, so the file is AB, CRLF and that line, and the quoted filename keeps its
    // semicolon.
    for (const auto& c : cases) {
        // postRaw sends the hand-built body with only the given Content-Type, so curl adds no
        // multipart framing of its own.
        Answer a = client->postRaw(path, c.body, {"Content-Type: " + c.contentType});
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        if (c.status == 200) {
            // Every accepted upload goes to the same single record, so records[0] shows the latest
            // one.
            Json up = getJson(*m_server, "__test/records")[0]["upload"];
            EXPECT_EQ(up["size"], c.data.size()) << c.what;
            EXPECT_EQ(up["filename"], c.filename) << c.what;
        }
    }
}

TEST_F(TestServerTest, TakesTheLargestAttachmentInOnePiece) {
    // A one-safebox config with "logBodies" off, so the request log keeps no copy of the big body.
    start(withConfig(R"({"users": [{"domain": "System", "username": "alice", "password": "pw", "accessKey": "key"}],
                         "safeboxes": [{"id": 1, "name": "Personal", "type": "SAFEBOX"}], "logBodies": false})"));
    auto client = session();
    Answer created = client->postJson("safe/boxes/1/records/file", fileBody("Big"));
    ASSERT_EQ(created.status, 201);
    // 15 000 000 bytes, sent as one part.
    std::string data(15'000'000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // A byte pattern that varies with the index, so a dropped or shifted chunk changes the
        // hash.
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Hashed locally with OpenSSL's SHA-256 (len becomes 32) and written as lower-case hex, two
    // digits per byte, for comparison with the server's sha256.
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    Answer a =
        client->postMultipart("safe/records/" + std::to_string(created.json()["id"].get<long long>()) + "/upload/file",
                              {Part{"KQD-Access-Code", "key", "", {}}, Part{"file", data, "big.bin", {}}});
    ASSERT_EQ(a.status, 200) << a.body;
    // ?data=0 keeps the answer from repeating the attachment as base64.
    Json up = getJson(*m_server, "__test/records?data=0")[0]["upload"];
    EXPECT_EQ(up["size"], data.size());
    EXPECT_EQ(up["sha256"], hex);
    // With "logBodies" off the request log keeps no bodies, so long runs stay small.
    EXPECT_EQ(getJson(*m_server, "__test/requests").back()["bodyBase64"], "");
}

// ---- request log ----

TEST_F(TestServerTest, LogsEveryRequestButItsOwnInspection) {
    start();
    auto client = session();
    ASSERT_EQ(client->postJson("safe/boxes/1/records/account", accountBody("Log")).status, 201);
    Json log = getJson(*m_server, "__test/requests");
    ASSERT_EQ(log.size(), 2u); // the login and the record; the inspection itself is not logged
    EXPECT_EQ(log[0]["path"], "/api/login");
    EXPECT_EQ(log[1]["method"], "POST");
    EXPECT_EQ(log[1]["path"], "/safe/boxes/1/records/account");
    int accessCodes = 0;
    bool contentType = false;
    // Header pairs as recorded: the key must appear exactly once, Content-Type not at all since
    // postJson removes it, and no REMOTE_ADDR entry from the server library.
    for (const auto& h : log[1]["headers"]) {
        accessCodes += h[0] == "VLT-Access-Code" && h[1] == "key";
        contentType |= h[0] == "Content-Type";
        EXPECT_NE(h[0], "REMOTE_ADDR");
    }
    EXPECT_EQ(accessCodes, 1);
    EXPECT_FALSE(contentType);
    // base64 of the JSON body.
    EXPECT_EQ(log[1]["bodyBase64"], "eyJ0ZW1wbGF0ZSI6ImFjY291bnQiLCJuYW1lIjoiTG9nIiwicGFzc3dvcmQiOiJwIn0=");
    // ?bodies=0 drops the bodyBase64 key entirely.
    EXPECT_FALSE(getJson(*m_server, "__test/requests?bodies=0")[1].contains("bodyBase64"));

    // One reset() empties both the request log and the records.
    ASSERT_TRUE(m_server->reset());
    EXPECT_EQ(getJson(*m_server, "__test/requests").size(), 0u);
    EXPECT_EQ(getJson(*m_server, "__test/records").size(), 0u);
    // Sessions outlive a reset, so a test can clear the log between the steps of one session.
    EXPECT_EQ(client->get("safe/boxes").status, 200);
}

TEST_F(TestServerTest, KeepsOneConnectionForManyRequests) {
    start();
    // The HTTP library's default would close after five requests.
    Client client(*m_server);
    ASSERT_EQ(client.loginDefault().status, 303);
    // The login opens the connection (1); each later transfer adds only its own new connections, 0
    // on reuse, so the sum stays 1 after 50 listings.
    long opened = client.connectionsOpened();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(client.get("safe/boxes").status, 200);
        opened += client.connectionsOpened();
    }
    EXPECT_EQ(opened, 1);
}

// ---- faults ----

TEST_F(TestServerTest, AnswersFaultsOnTheNthMatchingRequest) {
    // A 500 with a text body and a 400 with a msg body hit the 2nd and 3rd "records" requests, and
    // a JSON 200 covers the 2nd and 3rd "safe/boxes" requests.
    start(withConfig(testsupport::defaultConfig(R"([
        {"nth": 2, "pathContains": "records", "status": 500, "body": "err, boom"},
        {"nth": 3, "pathContains": "records", "status": 400,
         "body": "{\"msg\":[{\"severity\":\"error\",\"subject\":\"name\",\"message\":\"m:account.name\"}]}"},
        {"nth": 2, "pathContains": "safe/boxes", "times": 2, "status": 200, "body": "{\"safeboxes\": 5}"}])")));
    auto client = session();
    // The listing counter and the record counter run apart: records also match "safe/boxes".
    EXPECT_EQ(client->postJson("safe/boxes/1/records/account", accountBody("r1")).status, 201); // records 1, boxes 1
    Answer boom = client->postJson("safe/boxes/1/records/account", accountBody("r2"));          // records 2, boxes 2
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.body, "err, boom");
    // With no contentType given, the non-JSON body goes out as text/plain and the JSON body below
    // as application/json.
    EXPECT_EQ(boom.header("Content-Type").rfind("text/plain", 0), 0u);
    Answer msg = client->postJson("safe/boxes/1/records/account", accountBody("r3")); // records 3, boxes 3
    EXPECT_EQ(msg.status, 400);
    EXPECT_EQ(msg.json()["msg"][0]["severity"], "error");
    EXPECT_EQ(msg.header("Content-Type").rfind("application/json", 0), 0u);
    EXPECT_EQ(client->get("safe/boxes").status, 200); // boxes 4: its window was 2..3, taken by the earlier faults
    // Count 5 for "safe/boxes" is also unfaulted, so this is the real four-box listing.
    EXPECT_EQ(client->get("safe/boxes").json()["safeboxes"].size(), 4u);
    // Faulted requests stored nothing.
    EXPECT_EQ(getJson(*m_server, "__test/records").size(), 1u);

    // New faults restart the counting; a raw listing answer goes out verbatim.
    ASSERT_TRUE(
        m_server->setFaults(R"([{"nth": 1, "pathContains": "safe/boxes", "status": 200, "body": "not json at all"}])"));
    // The new fault's counter starts at 1 and hits here; the next listing is count 2 and answered
    // normally.
    Answer raw = client->get("safe/boxes");
    EXPECT_EQ(raw.status, 200);
    EXPECT_EQ(raw.body, "not json at all");
    EXPECT_EQ(client->get("safe/boxes").json()["safeboxes"].size(), 4u);
    ASSERT_TRUE(m_server->reset()); // counters restart: the fault hits again
    // The login path does not contain "safe/boxes", so the new session's first listing is count 1
    // again.
    ASSERT_EQ(session()->get("safe/boxes").body, "not json at all");

    // An unknown action and a body that is not an array are both refused with 400.
    EXPECT_EQ(m_server->post("__test/faults", R"([{"nth": 1, "action": "explode"}])").status, 400);
    EXPECT_EQ(m_server->post("__test/faults", R"({"nth": 1})").status, 400);
}

TEST_F(TestServerTest, FileRecordAnswerWithoutIdOrWithIdAsText) {
    // The first file record answer leaves out "id", and the second gives it as a string.
    start(withConfig(
        testsupport::defaultConfig(R"([{"nth": 1, "pathContains": "records/file", "action": "fileRecordWithoutId"},
                                          {"nth": 2, "pathContains": "records/file", "action": "fileRecordIdAsText"}])")));
    auto client = session();
    Answer noId = client->postJson("safe/boxes/1/records/file", fileBody("F1"));
    EXPECT_EQ(noId.status, 201);
    EXPECT_FALSE(noId.json().contains("id"));
    Answer text = client->postJson("safe/boxes/1/records/file", fileBody("F2"));
    ASSERT_TRUE(text.json()["id"].is_string());
    Json records = getJson(*m_server, "__test/records");
    ASSERT_EQ(records.size(), 2u); // the record stays although its id was not told
    // The text id is the decimal form of the stored integer id.
    EXPECT_EQ(text.json()["id"].get<std::string>(), std::to_string(records[1]["id"].get<long long>()));
}

// A session that ends as a server's may, between two requests: that cookie is no longer logged in, any
// other session lives on, and a new login on the same connection is logged in again.
TEST_F(TestServerTest, EndSessionFaultsForgetTheLoginOfTheirCookieOnly) {
    // One "records" counter serves every session: client r1 is 1, client r2 is 2 (endSession),
    // other r3 is 3, other r4 is 4 (endSessionRedirect), client r5 is 5. Listings and logins do
    // not match the path.
    start(withConfig(testsupport::defaultConfig(R"([{"nth": 2, "pathContains": "records", "action": "endSession"},
        {"nth": 4, "pathContains": "records", "action": "endSessionRedirect"}])")));
    auto client = session();
    // A second, independent cookie that the first fault must leave alone.
    auto other = session();
    EXPECT_EQ(client->postJson("safe/boxes/1/records/account", accountBody("r1")).status, 201);
    Answer refused = client->postJson("safe/boxes/1/records/account", accountBody("r2"));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json()["msg"][0]["message"], "m:access.denied");
    EXPECT_EQ(client->get("safe/boxes").status, 403); // not a fault's request: the session is gone
    EXPECT_EQ(other->postJson("safe/boxes/1/records/account", accountBody("r3")).status, 201);
    // The same handle logs in again, and its cookie jar takes the new cookie in place of the
    // forgotten one.
    ASSERT_EQ(client->loginDefault().header("Location"), "/");

    Answer toLogin = other->postJson("safe/boxes/1/records/account", accountBody("r4"));
    EXPECT_EQ(toLogin.status, 303);
    EXPECT_EQ(toLogin.header("Location"), "/static/login.page");
    // The redirect fault forgot the other client's session as well.
    EXPECT_EQ(other->get("safe/boxes").status, 403);
    EXPECT_EQ(client->postJson("safe/boxes/1/records/account", accountBody("r5")).status, 201);

    // What was refused was not stored.
    const Json records = getJson(*m_server, "__test/records");
    // r1, r3 and r5 remain; the two faulted requests stored nothing.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1]["fields"]["name"], "r3");
    EXPECT_EQ(records[2]["fields"]["name"], "r5");
}

TEST_F(TestServerTest, DropDelayAndHangFaults) {
    // Each path is named after its fault and is no real page, so an unfaulted request to it is
    // answered 404.
    start(withConfig(testsupport::defaultConfig(R"([{"nth": 1, "pathContains": "once", "action": "drop"},
        {"nth": 1, "pathContains": "twice", "times": 2, "action": "drop"},
        {"nth": 1, "pathContains": "delay", "action": "delay", "ms": 300},
        {"nth": 1, "pathContains": "hang", "action": "hang"}])")));
    {
        Client fresh(*m_server); // a new connection: the drop reaches the client
        // On a new connection curl does not resend, so the single drop reaches the client as
        // CURLE_GOT_NOTHING.
        EXPECT_EQ(fresh.get("once").code, CURLE_GOT_NOTHING);
    }
    {
        // On a kept-alive connection curl resends once after a silent close; "times": 2 still gets through.
        Client kept(*m_server);
        // A first request, refused for lack of a session, opens the connection so the next one
        // reuses it.
        EXPECT_EQ(kept.get("safe/boxes").status, 403);
        // curl's resend after the first drop meets the second drop allowed by "times": 2.
        EXPECT_EQ(kept.get("twice").code, CURLE_GOT_NOTHING);
    }
    {
        Client c(*m_server);
        const auto t0 = std::chrono::steady_clock::now();
        Answer a = c.get("delay");
        // The delay must hold the answer back for at least 300 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
        EXPECT_EQ(a.status, 404); // answered normally after the wait
    }
    {
        Client c(*m_server);
        // Far shorter than the hang, so the client gives up with a time-out.
        c.timeoutMs = 500;
        EXPECT_EQ(c.get("hang").code, CURLE_OPERATION_TIMEDOUT);
    }
    // A hang that is still waiting must not hold the server at exit.
    std::thread hanging([this] {
        // The first request to any path now hangs; the 20 s client time-out is much longer than
        // the stop time-out, so the request can only end because the server closes it.
        ASSERT_TRUE(m_server->setFaults(R"([{"nth": 1, "action": "hang"}])"));
        Client c(*m_server);
        c.timeoutMs = 20000;
        EXPECT_NE(c.get("safe/boxes").code, CURLE_OK);
    });
    // Gives the request time to reach the server and start hanging before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Expects the server to exit on SIGTERM within 4 s despite the hanging request; join then
    // returns once that request has failed.
    EXPECT_TRUE(m_server->stop(std::chrono::seconds(4))) << "the server needed SIGKILL";
    hanging.join();
}

// ---- HTTPS, restart and state ----

TEST_F(TestServerTest, HttpsWithTheTestCaOnly) {
    testsupport::TestCa ca;
    // On failure the error carries the openssl log.
    ASSERT_TRUE(ca.valid()) << ca.error();
    testsupport::ServerOptions options;
    testsupport::useTls(options, ca);
    start(options);
    EXPECT_EQ(m_server->baseUrl().rfind("https://127.0.0.1:", 0), 0u);
    auto client = session();
    EXPECT_EQ(client->get("safe/boxes").status, 200);
    // The login and the listing, so both HTTPS requests reached this server.
    EXPECT_EQ(getJson(*m_server, "__test/requests").size(), 2u);

    // Without the test CA the certificate is not trusted: verification stays on.
    m_server->options().caFile.clear();
    // Built after the clear, so this client gets curl's default trust store.
    Client untrusting(*m_server);
    EXPECT_EQ(untrusting.get("safe/boxes").code, CURLE_PEER_FAILED_VERIFICATION);
    // Nor does "localhost" differ: the certificate names it too.
    CURL* h = curl_easy_init();
    const std::string url = "https://localhost:" + std::to_string(m_server->port()) + "/static/login.page";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.caFile().c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    std::string sink;
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // curl_easy_perform returns CURLE_OK for any HTTP status, so this checks only that TLS
    // verification for localhost passes.
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
    curl_easy_cleanup(h);
}

TEST_F(TestServerTest, StateSurvivesARestartOnTheSamePort) {
    // Named after the process id, so parallel test processes use separate folders.
    const auto dir = std::filesystem::temp_directory_path() / ("vlt-state-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    testsupport::ServerOptions options;
    // With --state the server loads this file at start and saves it on SIGTERM.
    options.statePath = (dir / "state.json").string();
    start(options);
    // The port of this first start, compared after restart().
    const int port = m_server->port();
    {
        auto client = session();
        ASSERT_EQ(client->postJson("safe/boxes/11/records/account", accountBody("Kept")).status, 201);
        Answer f = client->postJson("safe/boxes/1/records/file", fileBody("Blob"));
        ASSERT_EQ(f.status, 201);
        const Part access{"KQD-Access-Code", "key", "", {}};
        const Part file{"file", std::string("\0\1\2", 3), "b.bin", {"Content-Type: binary"}};
        ASSERT_EQ(
            client
                ->postMultipart("safe/records/" + std::to_string(f.json()["id"].get<long long>()) + "/upload/file",
                                {access, file})
                .status,
            200);
    }
    // Snapshot of the records, upload included, before the restart.
    const Json before = getJson(*m_server, "__test/records");
    // restart() sends SIGTERM, which saves the state, then starts on the same port, which loads
    // it.
    ASSERT_TRUE(m_server->restart()) << m_server->error();
    EXPECT_EQ(m_server->port(), port);
    const Json after = getJson(*m_server, "__test/records");
    EXPECT_EQ(after, before);

    auto client = session(); // sessions do not survive; a new login does
    // A duplicate name is still refused, so the loaded records take part in the checks, not only
    // in the listing.
    EXPECT_EQ(client->postJson("safe/boxes/11/records/account", accountBody("Kept")).msg(), "name|m:account.duplicate");
    Answer next = client->postJson("safe/boxes/11/records/account", accountBody("New"));
    // Ids continue past the loaded ones; before[1] is the file record, created second.
    EXPECT_GT(next.json()["id"].get<long long>(), before[1]["id"].get<long long>());
    // The server must exit by itself with code 0 after saving.
    EXPECT_TRUE(m_server->stop());
    std::filesystem::remove_all(dir);
}

// Each case must make the server exit before it prints its PORT line.
TEST_F(TestServerTest, RefusesBadCommandLinesAndConfigs) {
    struct Case {
        const char* what;
        std::string config;
        std::string tlsCert;
    } cases[] = {
        {"not JSON", "{users", ""},
        {"box without id", R"({"safeboxes": [{"name": "x"}]})", ""},
        {"duplicate box id", R"({"safeboxes": [{"id": 1, "name": "a"}, {"id": 1, "name": "b"}]})", ""},
        {"unknown fault", R"({"faults": [{"nth": 1, "action": "boom"}]})", ""},
        {"missing certificate", testsupport::defaultConfig(), "/nonexistent/cert.pem"},
    };
    for (const auto& c : cases) {
        testsupport::ServerOptions options;
        options.configJson = c.config;
        options.tlsCert = c.tlsCert;
        // The key path is set only together with a certificate, the same pairing startOnce passes
        // on.
        options.tlsKey = c.tlsCert.empty() ? "" : "/nonexistent/key.pem";
        TestServer s(options);
        EXPECT_FALSE(s.start()) << c.what;
        // A failed start reaps the child, so running() is false.
        EXPECT_FALSE(s.running()) << c.what;
    }
}

} // namespace
