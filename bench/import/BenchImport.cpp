// How fast a whole `kdb2vlt import --yes` moves accounts into vlt-testserver,
// against the floor of the same requests sent by a bare libcurl loop on one
// kept-alive connection, measured in the same run on the same server.
//
//   bench_import [--accounts N] [--files N] [--file-mb N]
//
// Prints accounts per second for both and their ratio (goal: at most 1.5).

#include "Kdb2vltRun.h"
#include "KdbWriter.h"
#include "TestServer.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

bool runScenario(const Scenario& scenario, bool https, const std::string& dir) {
    // The database: few key rounds, so the run measures the transfer, not the key.
    kdbwriter::Database db;
    db.groups = {{1, "Internet", 0, 1}};
    std::string bytes(scenario.fileBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 131 + 17);
    }
    for (int i = 0; i < scenario.accounts; ++i) {
        kdbwriter::Entry entry;
        entry.groupId = 1;
        entry.title = "Account " + std::to_string(i);
        entry.url = "http://example/" + std::to_string(i);
        entry.username = "user";
        entry.password = "pw" + std::to_string(i);
        if (scenario.fileBytes > 0) {
            entry.attachmentName = "file" + std::to_string(i) + ".bin";
            entry.attachmentData = bytes;
        }
        db.entries.push_back(std::move(entry));
    }
    const std::string dbPath = dir + "/bench.kdb";
    if (!kdbwriter::writeFile(dbPath, db, kdbwriter::Options{"bench", kdbwriter::Cipher::Aes, 1, ""})) {
        std::fprintf(stderr, "cannot write %s\n", dbPath.c_str());
        return false;
    }
    db = {};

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

} // namespace

int main(int argc, char** argv) {
    int accounts = 2000;
    int files = 200;
    int fileMb = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--accounts") == 0) {
            accounts = value;
        } else if (std::strcmp(argv[i], "--files") == 0) {
            files = value;
        } else if (std::strcmp(argv[i], "--file-mb") == 0) {
            fileMb = value;
        }
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string dir = makeTempDir();
    if (dir.empty()) {
        return 1;
    }
    const std::string accountsName = std::to_string(accounts) + " accounts";
    const std::string filesName = std::to_string(files) + " x " + std::to_string(fileMb) + " MB files";
    const Scenario scenarios[] = {
        {accountsName.c_str(), accounts, 0},
        {filesName.c_str(), files, static_cast<std::size_t>(fileMb) * 1024 * 1024},
    };
    bool ok = true;
    for (const auto& scenario : scenarios) {
        for (const bool https : {false, true}) {
            ok = runScenario(scenario, https, dir) && ok;
        }
    }
    std::filesystem::remove_all(dir);
    curl_global_cleanup();
    return ok ? 0 : 1;
}
