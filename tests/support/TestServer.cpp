/*
 * Runs the server binary named by VLT_TESTSERVER_PATH as a child process for one test. It also
 * builds the JSON config that binary reads, makes throwaway TLS files with the openssl command
 * line, and sends plain libcurl requests to the child. TestServer::start writes
 * m_options.configJson into a temporary folder, forks and execs the binary with that path, and
 * reads the child's stdout until a "PORT <n>" line sets m_port. baseUrl, get and post all build on
 * that port, so they need a successful start first. stop sends SIGTERM and reaps the child, and
 * restart reuses the last port with the options as they stand then. TestCa runs three openssl
 * steps in order, and each needs the files made by the one before.
 */
#include "TestServer.h"

#include <curl/curl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VLT_TESTSERVER_PATH
#error "VLT_TESTSERVER_PATH must name the vlt-testserver binary"
#endif

namespace testsupport {

namespace {

// Fills the six X's of the pattern with a unique suffix and creates the folder; an empty string is
// returned when mkdtemp fails, and callers treat that as the error signal.
std::string makeTempDir(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

// Uses the error_code overload, so removal errors are ignored and a destructor never throws; an
// empty path is skipped instead of being handed to remove_all.
void removeTree(const std::string& dir) {
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

// Binary mode writes the text byte for byte; false when fewer bytes were written or when fclose
// fails, since buffered data is only flushed there.
bool writeFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && written;
}

// Recursive: children nest under "children", and that key is left out entirely for a leaf, e.g.
// {"id": 1, "name": "Personal", "type": "SAFEBOX", "ownerName": ""}.
std::string boxJson(const BoxSpec& box) {
    std::string out = "{\"id\": " + std::to_string(box.id) + ", \"name\": " + jsonString(box.name) +
                      ", \"type\": " + jsonString(box.type) + ", \"ownerName\": " + jsonString(box.ownerName);
    if (!box.children.empty()) {
        out += ", \"children\": [";
        for (std::size_t i = 0; i < box.children.size(); ++i) {
            out += (i ? ", " : "") + boxJson(box.children[i]);
        }
        out += "]";
    }
    return out + "}";
}

// Runs a command line without a shell; true when it exits with 0.
bool runCommand(const std::vector<std::string>& args, const std::string& logPath) {
    pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // Every run appends to the same log file, so after a failure the log also holds the output
        // of all earlier steps.
        int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        // execvp needs a null-terminated char* array; the strings stay owned by args, which lives
        // until the exec.
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // Retries the wait when a signal interrupts it; exit code 127 from the child's _exit means the
    // program could not be run, and it also counts as failure.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Guards curl_global_init, which must run before the first handle and is not thread-safe itself.
std::once_flag curlInitOnce;

// libcurl write callback that appends each chunk to the std::string given as WRITEDATA; returning
// anything but size*count would make curl abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

} // namespace

// Iterating as unsigned char keeps bytes at or above 0x80 from turning negative, so they skip the
// c < 0x20 branch and pass through unchanged.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04X", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// faultsJson is pasted in as is, so it must already be a valid JSON array text.
std::string makeConfig(const std::vector<UserSpec>& users, const std::vector<BoxSpec>& boxes,
                       const std::string& faultsJson) {
    std::string out = "{\"users\": [";
    for (std::size_t i = 0; i < users.size(); ++i) {
        const auto& u = users[i];
        out += std::string(i ? ", " : "") + "{\"domain\": " + jsonString(u.domain) +
               ", \"username\": " + jsonString(u.username) + ", \"password\": " + jsonString(u.password) +
               ", \"accessKey\": " + jsonString(u.accessKey) + "}";
    }
    out += "], \"safeboxes\": [";
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        out += (i ? ", " : "") + boxJson(boxes[i]);
    }
    // An empty faultsJson becomes [], so no users, no boxes and "" give {"users": [], "safeboxes":
    // [], "faults": []}.
    return out + "], \"faults\": " + (faultsJson.empty() ? std::string("[]") : faultsJson) + "}";
}

std::vector<UserSpec> defaultUsers() {
    return {UserSpec{kDomain, kUser, kPassword, kAccessKey}};
}

// Four top-level entries; only the container Team has children, one level deep, which gives tests
// both a nested listing and boxes with owner names.
std::vector<BoxSpec> defaultBoxes() {
    return {
        BoxSpec{kPersonalId, "Personal", "SAFEBOX", "", {}},
        BoxSpec{kWorkId, "Work", "REGULAR", "", {}},
        BoxSpec{
            kTeamId,
            "Team",
            "CONTAINER",
            "",
            {BoxSpec{kProjectsId, "Projects", "SAFEBOX", "", {}}, BoxSpec{kSharedId, "Shared", "REGULAR", "bob", {}}}},
        BoxSpec{kFamilyId, "Family", "SAFEBOX", "carol", {}},
    };
}

std::string defaultConfig(const std::string& faultsJson) {
    return makeConfig(defaultUsers(), defaultBoxes(), faultsJson);
}

// ---- TestCa ----

TestCa::TestCa() {
    // Every later step writes into this folder; on any failure the constructor returns early with
    // m_error set, and the destructor still removes whatever was made.
    m_dir = makeTempDir("vlt-testca-");
    if (m_dir.empty()) {
        m_error = "cannot make a temporary folder";
        return;
    }
    const std::string log = m_dir + "/openssl.log";
    const std::string ext = m_dir + "/server.ext";
    if (!writeFile(ext, "basicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\n"
                        "subjectAltName=IP:127.0.0.1,DNS:localhost\n")) {
        m_error = "cannot write " + ext;
        return;
    }
    // Order matters: first the self-signed CA key and certificate, then the server key and signing
    // request, then the CA signs that request with the extension file. -nodes leaves the keys
    // unencrypted so the server can load them without a passphrase.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", m_dir + "/ca.key", "-out", caFile(),
         "-days", "2", "-subj", "/CN=KeePassToVLT Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", keyFile(), "-out", m_dir + "/server.csr",
         "-subj", "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", m_dir + "/server.csr", "-CA", caFile(), "-CAkey", m_dir + "/ca.key",
         "-CAcreateserial", "-out", certFile(), "-days", "2", "-extfile", ext},
    };
    // Stops at the first failing step; the error then carries that step's openssl subcommand and
    // the whole log text.
    for (const auto& step : steps) {
        if (!runCommand(step, log)) {
            std::string text;
            if (FILE* f = std::fopen(log.c_str(), "rb")) {
                char buf[4096];
                for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
                    text.append(buf, n);
                }
                std::fclose(f);
            }
            m_error = "openssl " + step[1] + " failed: " + text;
            return;
        }
    }
}

TestCa::~TestCa() {
    removeTree(m_dir);
}

// ---- TestServer ----

TestServer::TestServer(ServerOptions options) : m_options(std::move(options)) {}

// Stops the child before deleting the folder that holds its config.
TestServer::~TestServer() {
    stop();
    removeTree(m_tempDir);
}

// m_port is 0 until a start has read the PORT line, so the URL is only usable after start()
// succeeds.
std::string TestServer::baseUrl() const {
    return std::string(https() ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + "/";
}

// A running child is left as it is even if the options changed; restart() applies new options.
bool TestServer::start() {
    if (running()) {
        return true;
    }
    return startOnce(m_options.port);
}

bool TestServer::restart() {
    // Takes the port in use, not m_options.port, so a server first started on a free port (0)
    // comes back on that same port; twenty tries 100 ms apart give about two seconds.
    const int port = m_port;
    stop();
    // The old socket may linger for a moment; a few tries cover it.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (startOnce(port)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool TestServer::startOnce(int port) {
    // The error of an earlier try is cleared. The folder is made once and kept across restarts,
    // but the config file is rewritten on each start, so changes to options().configJson take
    // effect.
    m_error.clear();
    if (m_tempDir.empty()) {
        m_tempDir = makeTempDir("vlt-testserver-");
        if (m_tempDir.empty()) {
            m_error = "cannot make a temporary folder";
            return false;
        }
    }
    const std::string configPath = m_tempDir + "/config.json";
    if (!writeFile(configPath, m_options.configJson)) {
        m_error = "cannot write " + configPath;
        return false;
    }
    // The binary path comes from the build definition; the TLS key is passed only together with a
    // certificate.
    std::vector<std::string> args = {VLT_TESTSERVER_PATH, "--config", configPath, "--port", std::to_string(port)};
    if (!m_options.tlsCert.empty()) {
        args.insert(args.end(), {"--tls-cert", m_options.tlsCert, "--tls-key", m_options.tlsKey});
    }
    if (!m_options.statePath.empty()) {
        args.insert(args.end(), {"--state", m_options.statePath});
    }

    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd program; dup2 in the child makes a copy at
    // fd 1 without that flag, so only stdout carries the write end into the server.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        m_error = "pipe failed";
        return false;
    }
    // Taken before fork so the child can tell whether its parent died before prctl took effect; in
    // that case it exits at once instead of running on as an orphan.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        m_error = "fork failed";
        return false;
    }
    if (pid == 0) {
        // A test that dies must not leave its server behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        ::dup2(out[1], 1);
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end was closed just above, so read() sees end of file when the child
    // exits or closes stdout, instead of blocking until the deadline.
    m_pid = pid;

    std::string line;
    // Each poll waits at most the time left, e.g. 3000 ms when 7 s have passed, so the whole wait
    // stays within 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool gotPort = false;
    while (!gotPort) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_error = "no PORT line within 10 s";
            break;
        }
        pollfd pfd{out[0], POLLIN, 0};
        int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        // A poll time-out (0) loops back, and the deadline check then ends the wait.
        if (rc <= 0) {
            continue;
        }
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        // End of file or a read error means the child closed stdout, as it does when it exits over
        // a bad config or certificate.
        if (n <= 0) {
            m_error = "vlt-testserver ended before it listened (see its stderr)";
            break;
        }
        // Output may arrive in pieces, so bytes accumulate until a newline; "PORT 43210\n" gives
        // 43210 from atoi, while a port of 0 or any other first line is an error.
        line.append(buf, static_cast<size_t>(n));
        auto eol = line.find('\n');
        if (eol != std::string::npos) {
            if (line.rfind("PORT ", 0) == 0) {
                m_port = std::atoi(line.c_str() + 5);
                gotPort = m_port > 0;
            }
            if (!gotPort) {
                m_error = "unexpected first line: " + line.substr(0, eol);
                break;
            }
        }
    }
    ::close(out[0]);
    // A failure reaps the child with a short time-out and leaves m_pid at -1, so running() is
    // false afterwards.
    if (!gotPort) {
        (void)stop(std::chrono::seconds(2));
        return false;
    }
    return true;
}

bool TestServer::stop(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) {
        return true;
    }
    bool clean = true;
    ::kill(m_pid, SIGTERM);
    // Polls with WNOHANG every 10 ms until the child is reaped or the time-out passes; a waitpid
    // error other than EINTR also ends the loop.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid || (r < 0 && errno != EINTR)) {
            break;
        }
        // Past the deadline the child is killed and reaped with a blocking wait, and the result
        // becomes false.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            clean = false;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Cleared in every case, so a later start() forks a new child.
    m_pid = -1;
    // True only for an exit by the child itself with code 0; a child that died of the SIGTERM
    // signal counts as not clean.
    return clean && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// One fresh easy handle per call, so no cookies or connections carry over between helper requests.
HttpResult perform(const std::string& url, const std::string& caFile, const std::string* postBody,
                   const std::string& contentType) {
    std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpResult result;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        result.error = "curl_easy_init failed";
        return result;
    }
    CURL* h = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // NOSIGNAL keeps curl from using signals for its time-outs, which is required when other
    // threads run.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
    // An empty caFile keeps curl's default trust store; peer verification is never switched off
    // here.
    if (!caFile.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    }
    curl_slist* headers = nullptr;
    if (postBody != nullptr) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // POSTFIELDS does not copy, so the body must stay alive until curl_easy_perform returns;
        // the explicit size lets a body hold NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
        headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    }
    CURLcode rc = curl_easy_perform(h);
    // status stays 0 after a transport error, and error stays empty whenever any HTTP answer came,
    // whatever its code.
    if (rc == CURLE_OK) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    } else {
        result.error = std::string(curl_easy_strerror(rc)) + (errbuf[0] ? std::string(": ") + errbuf : "");
    }
    // Freed only after the transfer, because curl reads the list during perform; a null list is
    // allowed here.
    curl_slist_free_all(headers);
    return result;
}

} // namespace

HttpResult TestServer::get(const std::string& path) const {
    return perform(baseUrl() + path, m_options.caFile, nullptr, {});
}

HttpResult TestServer::post(const std::string& path, const std::string& body, const std::string& contentType) const {
    return perform(baseUrl() + path, m_options.caFile, &body, contentType);
}

// Sent with an empty body and the default JSON content type; only status 200 counts, so a
// transport error also gives false.
bool TestServer::reset() const {
    return post("__test/reset", "").status == 200;
}

// The server answers 400 to anything but a valid fault array, and that makes this false.
bool TestServer::setFaults(const std::string& faultsJsonArray) const {
    return post("__test/faults", faultsJsonArray).status == 200;
}

// An empty string covers both a transport error and a non-200 status.
std::string TestServer::records() const {
    auto r = get("__test/records");
    return r.status == 200 ? r.body : std::string();
}

std::string TestServer::requests() const {
    auto r = get("__test/requests");
    return r.status == 200 ? r.body : std::string();
}

} // namespace testsupport
