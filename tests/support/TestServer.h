#pragma once

// Starts the project's own server, vlt-testserver, as a child process for one test and talks to its
// inspection endpoints. Link `testsupport` and the server binary's path comes along.
//
//   testsupport::TestServer server;                       // default config: alice / pw / key in "System"
//   ASSERT_TRUE(server.start()) << server.error();
//   ... point the client at server.baseUrl() ...
//   auto records = server.get("__test/records");          // JSON text, see below
//
// Inspection and control (no session needed):
//   GET  __test/records   stored records in creation order:
//                         [{"id", "safeboxId", "kind": "account"|"account-sec"|"file", "body": "<as received>",
//                           "fields": {member: text}, "upload": null | {"filename", "size", "sha256",
//                           "accessCode", "contentType", "partHeaders": {"<part name>": [[name, value]...]},
//                           "dataBase64"}}]
//                         (`?data=0` leaves "dataBase64" out)
//   GET  __test/requests  every request since the last reset, login included:
//                         [{"method", "path", "headers": [[name, value]...], "bodyBase64"}]
//                         (`?bodies=0` leaves "bodyBase64" out). Header names are as received; their order
//                         is the server library's (sorted by name), not the wire order.
//   POST __test/reset     clears records, the request log and fault counters (users, tree and sessions stay)
//   POST __test/faults    body: a JSON array that replaces the faults; counters restart
//
// Faults: {"nth": N, "pathContains": "...", "times": 1, then one of
//            "status": S, "body": "...", "contentType": "..."   answer this instead (a listing body verbatim)
//                 "headers": {"Retry-After": "1"}  and send these headers with it
//            "action": "drop"                 close the connection without an answer
//            "action": "delay", "ms": M       answer normally after M ms
//            "action": "hang"                 never answer (ends when the client goes or the server stops)
//            "action": "fileRecordWithoutId"  store the file record but answer without "id"
//            "action": "endSession"           forget the session of the request's cookie first, so that this
//                                             request and every later one with that cookie are answered as not
//                                             logged in (403 "m:access.denied")
//            "action": "endSessionRedirect"   the same, and this request is answered 303 to /static/login.page}
// "nth" is 1-based and counts the requests whose path contains "pathContains" (all requests when absent);
// the fault hits requests nth .. nth+times-1. The inspection endpoints are never counted, logged or faulted.
// Note for "drop": libcurl silently resends a request once when a REUSED connection dies before any answer
// byte; give such a fault "times": 2 when the client keeps its connection between requests.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// The default user and tree of defaultConfig().
inline constexpr const char* kDomain = "System";
inline constexpr const char* kUser = "alice";
inline constexpr const char* kPassword = "pw";
inline constexpr const char* kAccessKey = "key";
// Display names, as a client lists them, and ids of defaultConfig()'s safeboxes.
inline constexpr int kPersonalId = 1;  // "Personal"            SAFEBOX
inline constexpr int kWorkId = 2;      // "Work"                REGULAR
inline constexpr int kTeamId = 10;     // "Team"                CONTAINER (not a safebox)
inline constexpr int kProjectsId = 11; // "Team/Projects"       SAFEBOX inside "Team"
inline constexpr int kSharedId = 12;   // "Shared ● bob"        REGULAR inside "Team", ownerName "bob"
inline constexpr int kFamilyId = 3;    // "Family ● carol"      SAFEBOX, ownerName "carol"

struct UserSpec {
    std::string domain = kDomain;
    std::string username;
    std::string password;
    std::string accessKey;
};

struct BoxSpec {
    int id = 0;
    std::string name;
    std::string type = "SAFEBOX"; // "SAFEBOX"/"REGULAR" are safeboxes; anything else is a container
    std::string ownerName;
    std::vector<BoxSpec> children;
};

// Escapes a text as a JSON string literal, quotes included (bytes >= 0x80 pass as they are).
[[nodiscard]] std::string jsonString(const std::string& text);

// A CONFIG.json text. faultsJson is a JSON array text.
[[nodiscard]] std::string makeConfig(const std::vector<UserSpec>& users, const std::vector<BoxSpec>& boxes,
                                     const std::string& faultsJson = "[]");
[[nodiscard]] std::vector<UserSpec> defaultUsers();
[[nodiscard]] std::vector<BoxSpec> defaultBoxes();
// defaultUsers() and defaultBoxes() with the given faults.
[[nodiscard]] std::string defaultConfig(const std::string& faultsJson = "[]");

// A CA and a server certificate for 127.0.0.1 and localhost signed by it, made in a temporary folder with
// the openssl command line and removed with the object. Trust caFile() in the test's client only.
class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    [[nodiscard]] bool valid() const { return m_error.empty(); }
    [[nodiscard]] const std::string& error() const { return m_error; }
    [[nodiscard]] const std::string& dir() const { return m_dir; }
    [[nodiscard]] std::string caFile() const { return m_dir + "/ca.pem"; }
    [[nodiscard]] std::string certFile() const { return m_dir + "/server.pem"; }
    [[nodiscard]] std::string keyFile() const { return m_dir + "/server.key"; }

private:
    std::string m_dir;
    std::string m_error;
};

struct ServerOptions {
    std::string configJson = defaultConfig();
    int port = 0;        // 0: a free port
    std::string tlsCert; // both set: HTTPS
    std::string tlsKey;
    std::string caFile;    // trusted by get()/post() when HTTPS
    std::string statePath; // --state
};

// Makes `options` serve HTTPS with the CA's server certificate, and trust that CA in get()/post().
inline void useTls(ServerOptions& options, const TestCa& ca) {
    options.tlsCert = ca.certFile();
    options.tlsKey = ca.keyFile();
    options.caFile = ca.caFile();
}

struct HttpResult {
    long status = 0; // 0 when no answer came
    std::string body;
    std::string error; // transport error text, empty when an answer came
};

class TestServer {
public:
    explicit TestServer(ServerOptions options = {});
    ~TestServer(); // always stops the child
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Starts the child and waits (up to 10 s) for its "PORT <n>" line. The child gets SIGTERM when the
    // calling thread ends (so that a crashed test leaves no server behind): start it from the test's thread.
    [[nodiscard]] bool start();
    // SIGTERM, then SIGKILL after the time-out; the server saves --state on SIGTERM. True when the server
    // ended by itself within the time-out (or was not running).
    bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Stops and starts again on the same port, with the same options.
    [[nodiscard]] bool restart();
    [[nodiscard]] bool running() const { return m_pid > 0; }

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] bool https() const { return !m_options.tlsCert.empty(); }
    // "http://127.0.0.1:PORT/" or "https://127.0.0.1:PORT/".
    [[nodiscard]] std::string baseUrl() const;
    // Why start() failed.
    [[nodiscard]] const std::string& error() const { return m_error; }
    [[nodiscard]] ServerOptions& options() { return m_options; }
    [[nodiscard]] const ServerOptions& options() const { return m_options; }

    // Plain requests to the server (path relative to baseUrl(), e.g. "__test/records"); 10 s time-out.
    [[nodiscard]] HttpResult get(const std::string& path) const;
    [[nodiscard]] HttpResult post(const std::string& path, const std::string& body,
                                  const std::string& contentType = "application/json") const;

    [[nodiscard]] bool reset() const;
    [[nodiscard]] bool setFaults(const std::string& faultsJsonArray) const;
    [[nodiscard]] std::string records() const;  // GET __test/records body ("" on failure)
    [[nodiscard]] std::string requests() const; // GET __test/requests body ("" on failure)

private:
    [[nodiscard]] bool startOnce(int port);

    ServerOptions m_options;
    std::string m_tempDir;
    std::string m_error;
    int m_pid = -1;
    int m_port = 0;
};

} // namespace testsupport
