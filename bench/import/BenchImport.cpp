// How fast a whole `kdb2vlt import --yes` moves accounts into vlt-testserver,
// against the floor of the same requests sent by a bare libcurl loop on one
// kept-alive connection, measured in the same run on the same server.
//
//   bench_import [--accounts N] [--files N] [--file-mb N] [--login-ms N] [--rerun-entries N]
//                [--rounds N] [--part transfer|login|all]
//
// Prints accounts per second for both and their ratio (goal: at most 1.5).
//
// The login part runs against a server whose every login takes --login-ms
// (30 ms by default, as a vault server that hashes the password does): N
// accounts with --one-login against the floor of one login and N record
// requests (goal: at most 1.3; the best of --rounds turns of each, 3 by
// default), the default's login per account beside it,
// and a re-run of a database of --rerun-entries entries (10,000) of which all
// but 10 are journaled, with --one-login (goal: under 2 s).

#include "Kdb2vltRun.h"
#include "KdbWriter.h"
#include "TestServer.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

std::string makeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-import-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

// The requests the tool sends for one account, without anything around them:
// a login, then the account record, or the file record and its upload.
class RawLoop {
public:
    RawLoop(const std::string& baseUrl, const std::string& caFile) : m_base(baseUrl), m_handle(curl_easy_init()) {
        curl_easy_setopt(m_handle.get(), CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(m_handle.get(), CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(m_handle.get(), CURLOPT_WRITEDATA, &m_answer);
        curl_easy_setopt(m_handle.get(), CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(m_handle.get(), CURLOPT_NOSIGNAL, 1L);
        if (!caFile.empty()) {
            curl_easy_setopt(m_handle.get(), CURLOPT_CAINFO, caFile.c_str());
        }
        curl_slist* list = curl_slist_append(nullptr, "VLT-Access-Code: key");
        list = curl_slist_append(list, "Expect:");
        m_headers.reset(list);
    }

    bool login() {
        static const char body[] = "username=alice&domain=System&login=System%5Calice&password=pw";
        curl_easy_setopt(m_handle.get(), CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(m_handle.get(), CURLOPT_MIMEPOST, nullptr);
        curl_easy_setopt(m_handle.get(), CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(m_handle.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof body - 1));
        return perform("api/login");
    }

    bool account(int index) {
        const std::string body = R"({"template":"account","name":"Raw )" + std::to_string(index) +
                                 R"(","serverAddress":"http:\/\/example","loginName":"user","description":"",)"
                                 R"("tags":"Internet","note":"","password":"pw","passwordRe":"pw"})";
        return postJson("safe/boxes/2/records/account", body);
    }

    bool file(int index, const std::string& bytes) {
        const std::string body = R"({"template":"file","name":"Raw )" + std::to_string(index) +
                                 R"(","description":"","file":"f.bin","access_key":"key","note":"","tags":"",)"
                                 R"("sec-note":""})";
        if (!postJson("safe/boxes/2/records/file", body)) {
            return false;
        }
        const auto idAt = m_answer.find("\"id\"");
        if (idAt == std::string::npos) {
            return false;
        }
        const long id = std::strtol(m_answer.c_str() + m_answer.find(':', idAt) + 1, nullptr, 10);
        std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(m_handle.get()));
        curl_mimepart* key = curl_mime_addpart(mime.get());
        curl_mime_name(key, "KQD-Access-Code");
        curl_mime_data(key, "key", CURL_ZERO_TERMINATED);
        curl_mimepart* data = curl_mime_addpart(mime.get());
        curl_mime_name(data, "file");
        curl_mime_filename(data, "f.bin");
        curl_mime_type(data, "binary");
        curl_mime_data(data, bytes.data(), bytes.size());
        curl_easy_setopt(m_handle.get(), CURLOPT_HTTPHEADER, m_headers.get());
        curl_easy_setopt(m_handle.get(), CURLOPT_MIMEPOST, mime.get());
        const bool ok = perform("safe/records/" + std::to_string(id) + "/upload/file");
        curl_easy_setopt(m_handle.get(), CURLOPT_MIMEPOST, nullptr);
        return ok;
    }

private:
    bool postJson(const std::string& path, const std::string& body) {
        curl_easy_setopt(m_handle.get(), CURLOPT_HTTPHEADER, m_headers.get());
        curl_easy_setopt(m_handle.get(), CURLOPT_MIMEPOST, nullptr);
        curl_easy_setopt(m_handle.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(m_handle.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        return perform(path);
    }

    bool perform(const std::string& path) {
        m_answer.clear();
        const std::string url = m_base + path;
        curl_easy_setopt(m_handle.get(), CURLOPT_URL, url.c_str());
        if (curl_easy_perform(m_handle.get()) != CURLE_OK) {
            return false;
        }
        long status = 0;
        curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &status);
        return (status >= 200 && status < 300) || status == 303;
    }

    std::string m_base;
    std::unique_ptr<CURL, CurlDeleter> m_handle;
    std::unique_ptr<curl_slist, SlistDeleter> m_headers;
    std::string m_answer;
};

// Runs kdb2vlt import with the secrets in its environment; true on exit 0.
bool runImport(const std::string& dbPath, const testsupport::TestServer& server, const std::string& caFile,
               bool dryRun) {
    std::vector<const char*> extra = {"--yes"};
    if (dryRun) {
        extra.push_back("--dry-run");
    }
    if (!caFile.empty()) {
        extra.push_back("--cacert");
        extra.push_back(caFile.c_str());
    }
    return benchrun::runKdb2vltImport(dbPath, server, extra).ok;
}

struct Scenario {
    const char* name;
    int accounts;
    std::size_t fileBytes; // 0: plain accounts
};

// The attachment of every account of a scenario with files.
std::string attachmentBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 131 + 17);
    }
    return bytes;
}

// The database: few key rounds, so the run measures the transfer, not the key.
bool writeDatabase(const std::string& dbPath, int accounts, const std::string& bytes) {
    kdbwriter::Database db;
    db.groups = {{1, "Internet", 0, 1}};
    for (int i = 0; i < accounts; ++i) {
        kdbwriter::Entry entry;
        entry.groupId = 1;
        entry.title = "Account " + std::to_string(i);
        entry.url = "http://example/" + std::to_string(i);
        entry.username = "user";
        entry.password = "pw" + std::to_string(i);
        if (!bytes.empty()) {
            entry.attachmentName = "file" + std::to_string(i) + ".bin";
            entry.attachmentData = bytes;
        }
        db.entries.push_back(std::move(entry));
    }
    if (!kdbwriter::writeFile(dbPath, db, kdbwriter::Options{"bench", kdbwriter::Cipher::Aes, 1, ""})) {
        std::fprintf(stderr, "cannot write %s\n", dbPath.c_str());
        return false;
    }
    return true;
}

bool runScenario(const Scenario& scenario, bool https, const std::string& dir) {
    const std::string bytes = attachmentBytes(scenario.fileBytes);
    const std::string dbPath = dir + "/bench.kdb";
    if (!writeDatabase(dbPath, scenario.accounts, bytes)) {
        return false;
    }

    std::unique_ptr<testsupport::TestCa> ca;
    testsupport::ServerOptions options;
    if (https) {
        ca = std::make_unique<testsupport::TestCa>();
        if (!ca->valid()) {
            std::fprintf(stderr, "test CA: %s\n", ca->error().c_str());
            return false;
        }
        testsupport::useTls(options, *ca);
    }
    const std::string caFile = ca ? ca->caFile() : std::string();
    testsupport::TestServer server(options);
    if (!server.start()) {
        std::fprintf(stderr, "vlt-testserver: %s\n", server.error().c_str());
        return false;
    }

    // The part of the tool's time that does not grow with the accounts: start,
    // database load, login and listing.
    auto start = Clock::now();
    if (!runImport(dbPath, server, caFile, true)) {
        std::fprintf(stderr, "%s: kdb2vlt import --dry-run failed\n", scenario.name);
        return false;
    }
    const double fixedSeconds = secondsSince(start);

    start = Clock::now();
    const bool imported = runImport(dbPath, server, caFile, false);
    const double toolSeconds = secondsSince(start);
    if (!imported) {
        std::fprintf(stderr, "%s: kdb2vlt import failed\n", scenario.name);
        return false;
    }
    if (!server.reset()) {
        return false;
    }

    RawLoop raw(server.baseUrl(), caFile);
    start = Clock::now();
    for (int i = 0; i < scenario.accounts; ++i) {
        const bool ok = raw.login() && (scenario.fileBytes > 0 ? raw.file(i, bytes) : raw.account(i));
        if (!ok) {
            std::fprintf(stderr, "%s: raw request %d failed\n", scenario.name, i);
            return false;
        }
    }
    const double rawSeconds = secondsSince(start);
    std::filesystem::remove(dbPath);

    const double ratio = toolSeconds / rawSeconds;
    std::printf("%-20s %-5s kdb2vlt %6.2f s %7.1f accounts/s (of it %.2f s start, load, login, listing) | "
                "raw loop %6.2f s %7.1f accounts/s | ratio %.2f %s\n",
                scenario.name, https ? "https" : "http", toolSeconds, scenario.accounts / toolSeconds, fixedSeconds,
                rawSeconds, scenario.accounts / rawSeconds, ratio,
                ratio <= 1.5 ? "(goal <= 1.5 met)" : "(goal <= 1.5 missed)");
    std::fflush(stdout);
    return true;
}

// A kdb2vlt import timed from start to exit (seconds; negative when it failed).
double timedImport(const std::string& dbPath, const testsupport::TestServer& server,
                   const std::vector<const char*>& options) {
    const auto start = Clock::now();
    const bool ok = benchrun::runKdb2vltImport(dbPath, server, options).ok;
    return ok ? secondsSince(start) : -1.0;
}

// The journal files of the runs with this state folder (one per server, user and safebox).
std::vector<std::filesystem::path> journalsIn(const std::string& stateHome) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(stateHome + "/keepasstovlt", error)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    return files;
}

// The records of a "__test/records" answer.
int countRecords(const std::string& recordsJson) {
    int count = 0;
    for (std::size_t at = recordsJson.find("\"safeboxId\""); at != std::string::npos;
         at = recordsJson.find("\"safeboxId\"", at + 1)) {
        ++count;
    }
    return count;
}

// Forgets the last `count` lines of a journal: those entries were never stored, as far as a
// later run can tell.
bool dropLastLines(const std::filesystem::path& journal, int count) {
    std::ifstream in(journal);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    in.close();
    if (lines.size() < static_cast<std::size_t>(count)) {
        return false;
    }
    lines.resize(lines.size() - static_cast<std::size_t>(count));
    std::ofstream out(journal, std::ios::trunc);
    for (const std::string& line : lines) {
        out << line << '\n';
    }
    return static_cast<bool>(out);
}

// One login per run against a server whose logins are slow; see the top of the file.
bool runLoginScenarios(int accounts, int loginMs, int rerunEntries, int rounds, const std::string& dir) {
    const std::string faults =
        R"([{"pathContains":"api/login","action":"delay","ms":)" + std::to_string(loginMs) + R"(,"times":1000000000}])";
    testsupport::ServerOptions options;
    options.configJson = testsupport::defaultConfig(faults);
    testsupport::TestServer server(options);
    if (!server.start()) {
        std::fprintf(stderr, "vlt-testserver: %s\n", server.error().c_str());
        return false;
    }
    const std::string dbPath = dir + "/logins.kdb";
    if (!writeDatabase(dbPath, accounts, {})) {
        return false;
    }

    // On a busy machine one sample of either says more about the neighbours than about the
    // tool: the floor and the one-login run take turns, and the best of each counts.
    double floorSeconds = 1e9;
    double oneLogin = 1e9;
    double fixedSeconds = 1e9;
    for (int round = 0; round < rounds; ++round) {
        // The floor: one login, then every record on the kept-alive connection.
        RawLoop raw(server.baseUrl(), {});
        auto start = Clock::now();
        bool ok = raw.login();
        for (int i = 0; ok && i < accounts; ++i) {
            ok = raw.account(i);
        }
        floorSeconds = std::min(floorSeconds, secondsSince(start));
        if (!ok || !server.reset()) {
            std::fprintf(stderr, "login part: the raw loop failed\n");
            return false;
        }
        // The part of the tool's time the floor does not have: start, load, the login that
        // finds the safebox, the listing.
        start = Clock::now();
        if (!benchrun::runKdb2vltImport(dbPath, server, {"--yes", "--dry-run"}).ok) {
            std::fprintf(stderr, "login part: kdb2vlt import --dry-run failed\n");
            return false;
        }
        fixedSeconds = std::min(fixedSeconds, secondsSince(start));
        // --no-resume: the rounds after the first must not skip what the first stored.
        const double run = timedImport(dbPath, server, {"--yes", "--one-login", "--no-resume"});
        if (run < 0 || !server.reset()) {
            std::fprintf(stderr, "login part: kdb2vlt import --one-login failed\n");
            return false;
        }
        oneLogin = std::min(oneLogin, run);
    }
    const double perAccount = timedImport(dbPath, server, {"--yes", "--no-resume"});
    if (perAccount < 0) {
        std::fprintf(stderr, "login part: kdb2vlt import failed\n");
        return false;
    }
    const double ratio = oneLogin / floorSeconds;
    const double loopRatio = (oneLogin - fixedSeconds + loginMs / 1000.0) / floorSeconds;
    std::printf("%d accounts, login %d ms, best of %d: kdb2vlt --one-login %6.2f s %7.1f accounts/s (of it %.2f s "
                "start, load, login, listing) | floor (1 login + %d records) %6.2f s | ratio %.2f, %.2f less the "
                "fixed part %s\n",
                accounts, loginMs, rounds, oneLogin, accounts / oneLogin, fixedSeconds, accounts, floorSeconds, ratio,
                loopRatio, ratio <= 1.3 ? "(goal <= 1.3 met)" : "(goal <= 1.3 missed)");
    std::printf("%d accounts, login %d ms: kdb2vlt, a login per account %6.2f s %7.1f accounts/s | %.1fx the "
                "one-login run\n",
                accounts, loginMs, perAccount, accounts / perAccount, perAccount / oneLogin);
    std::fflush(stdout);
    std::filesystem::remove(dbPath);

    // The re-run: every entry but the last 10 journaled by an earlier run, which is forgotten by
    // the server so that those 10 can be stored again.
    const std::string rerunPath = dir + "/rerun.kdb";
    const std::string stateHome = dir + "/rerun-state";
    if (!writeDatabase(rerunPath, rerunEntries, {}) || !server.reset()) {
        return false;
    }
    ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
    const double first = timedImport(rerunPath, server, {"--yes", "--one-login"});
    const std::vector<std::filesystem::path> journals = journalsIn(stateHome);
    if (first < 0 || journals.size() != 1 || !dropLastLines(journals.front(), 10) || !server.reset()) {
        std::fprintf(stderr, "re-run: the first run or its journal failed\n");
        return false;
    }
    const double rerun = timedImport(rerunPath, server, {"--yes", "--one-login"});
    const bool tenStored = countRecords(server.records()) == 10;
    std::filesystem::remove(rerunPath);
    if (rerun < 0 || !tenStored) {
        std::fprintf(stderr, "re-run: kdb2vlt import failed or did not store the 10 entries\n");
        return false;
    }
    std::printf("re-run of %d entries, %d journaled, --one-login, login %d ms: %.2f s (the first run %.2f s) %s\n",
                rerunEntries, rerunEntries - 10, loginMs, rerun, first,
                rerun < 2.0 ? "(goal < 2 s met)" : "(goal < 2 s missed)");
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int accounts = 2000;
    int files = 200;
    int fileMb = 1;
    int loginMs = 30;
    int rerunEntries = 10000;
    int rounds = 3;
    std::string part = "all";
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--accounts") == 0) {
            accounts = value;
        } else if (std::strcmp(argv[i], "--files") == 0) {
            files = value;
        } else if (std::strcmp(argv[i], "--file-mb") == 0) {
            fileMb = value;
        } else if (std::strcmp(argv[i], "--login-ms") == 0) {
            loginMs = value;
        } else if (std::strcmp(argv[i], "--rerun-entries") == 0) {
            rerunEntries = std::max(value, 10);
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(value, 1);
        } else if (std::strcmp(argv[i], "--part") == 0) {
            part = argv[i + 1];
        }
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string dir = makeTempDir();
    if (dir.empty()) {
        return 1;
    }
    // The runs' resume journals stay in the bench's folder, never in the user's home.
    const std::string stateHome = dir + "/state";
    ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
    const std::string accountsName = std::to_string(accounts) + " accounts";
    const std::string filesName = std::to_string(files) + " x " + std::to_string(fileMb) + " MB files";
    const Scenario scenarios[] = {
        {accountsName.c_str(), accounts, 0},
        {filesName.c_str(), files, static_cast<std::size_t>(fileMb) * 1024 * 1024},
    };
    bool ok = true;
    if (part == "all" || part == "transfer") {
        for (const auto& scenario : scenarios) {
            for (const bool https : {false, true}) {
                ok = runScenario(scenario, https, dir) && ok;
            }
        }
    }
    if (part == "all" || part == "login") {
        ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
        ok = runLoginScenarios(accounts, loginMs, rerunEntries, rounds, dir) && ok;
    }
    std::filesystem::remove_all(dir);
    curl_global_cleanup();
    return ok ? 0 : 1;
}
