// Cost per account of the import's pattern (a fresh session, its login and one account record)
// against a raw libcurl loop that sends the same two requests on one kept-alive connection, over
// HTTP and HTTPS; the memory an upload of the largest attachment costs; and the memory and time
// that hostile servers can make the client spend.

#include "server/FormEncoding.h"
#include "server/RecordUpload.h"
#include "server/Vlt.h"

#include "RawServer.h"
#include "TestServer.h"

#include <curl/curl.h>

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// warmUp accounts go each way before timing starts. Then blocks rounds of perBlock accounts each
// way are timed; with 9 blocks the median is the fifth value after sorting.
constexpr int warmUp = 20;
constexpr int blocks = 9;
constexpr int perBlock = 60;

// The title, user name and password carry i, so no two records are the same. The password holds a
// space and a non-ASCII letter and the notes a CR LF pair, so the form and JSON encoders have
// something to escape.
vlt::AccountRecord account(int i) {
    vlt::AccountRecord a;
    a.title = QStringLiteral("Bench %1").arg(i);
    a.url = QStringLiteral("https://example.org/login");
    a.userName = QStringLiteral("user%1").arg(i);
    a.password = QStringLiteral("p@ss w\u00f6rd %1").arg(i);
    a.notes = QStringLiteral("Some notes\r\nover two lines");
    a.tags = QStringLiteral("Internet");
    return a;
}

// The import's pattern: every account gets a session of its own.
struct Figure {
    // -1 marks a failed run; every caller tests for a negative value.
    double msPerAccount = -1;
    long connections = 0; // new connections opened during the run
};

// For each i from first to first + count - 1, builds a fresh Vlt session, sets its access key,
// logs in and uploads one account to the personal box. The timed span also covers each session's
// construction and destruction. On the first failure it prints the error and returns with
// msPerAccount still -1, keeping the connections counted so far.
Figure sessionPattern(const testsupport::TestServer& server, const vlt::ClientSettings& settings, int first,
                      int count) {
    Figure figure;
    const auto start = Clock::now();
    for (int i = first; i < first + count; ++i) {
        vlt::Vlt session(QString::fromStdString(server.baseUrl()), QString::fromUtf8(testsupport::kDomain),
                         QString::fromUtf8(testsupport::kUser), QString::fromUtf8(testsupport::kPassword), settings);
        session.setAccessKey(QString::fromUtf8(testsupport::kAccessKey));
        if (!session.Connect() || !session.ExportAccount(testsupport::kPersonalId, account(i), false)) {
            std::fprintf(stderr, "session pattern failed: %d %s\n", session.ErrorCode(),
                         session.ErrorMsg().toUtf8().constData());
            return figure;
        }
        figure.connections += session.NewConnections();
    }
    figure.msPerAccount = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / count;
    return figure;
}

// A libcurl write callback that drops the response body. Returning size * count tells libcurl
// every byte was taken; any other value would abort the transfer.
size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The floor: one handle, one connection, the same two requests with the same bodies.
// One handle kept for the whole measurement, so its connection stays open between blocks.
struct RawHandle {
    // curl_easy_init runs before the constructor body, so h exists when the options are set. An
    // empty COOKIEFILE turns on the cookie engine without reading a file, so the login's session
    // cookie goes with the record request. CAINFO is set only for a non-empty path; the HTTP run
    // passes none.
    CURL* h = curl_easy_init();
    explicit RawHandle(const std::string& caFile) {
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        if (!caFile.empty()) {
            curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
        }
    }
    ~RawHandle() { curl_easy_cleanup(h); }
    // Copying is deleted so the handle is cleaned up exactly once.
    RawHandle(const RawHandle&) = delete;
    RawHandle& operator=(const RawHandle&) = delete;
};

Figure rawLoop(const testsupport::TestServer& server, CURL* h, int first, int count) {
    const std::string loginUrl = server.baseUrl() + "api/login";
    const std::string recordUrl =
        server.baseUrl() + "safe/boxes/" + std::to_string(testsupport::kPersonalId) + "/records/account";
    // The login body does not depend on i, so it is encoded once outside the loop.
    const QByteArray loginBody = vlt::detail::formBody(
        vlt::detail::loginFields(QString::fromUtf8(testsupport::kDomain), QString::fromUtf8(testsupport::kUser),
                                 QString::fromUtf8(testsupport::kPassword)));
    curl_slist* loginHeaders = curl_slist_append(nullptr, "Accept: */*");
    curl_slist* recordHeaders = curl_slist_append(nullptr, "Accept: */*");
    recordHeaders = curl_slist_append(recordHeaders, "VLT-Access-Code: key");
    // A header with no value after the colon makes libcurl drop the Content-Type it would add to a
    // POST on its own.
    recordHeaders = curl_slist_append(recordHeaders, "Content-Type:");

    Figure figure;
    bool failed = false;
    long connects = 0;
    const auto start = Clock::now();
    // Both requests of one account; false when either failed.
    const auto send = [&](const std::string& url, curl_slist* headers, const QByteArray& body, long wanted) {
        // Sends one request. POSTFIELDSIZE is set so the body's length is used instead of a
        // C-string length, and libcurl reads the body from the caller's buffer during perform.
        // CURLINFO_NUM_CONNECTS counts only the new connections the last transfer opened, so
        // summing them counts reconnects. Only the status class is compared: with 303 wanted, 302
        // / 100 = 3 passes while 404 / 100 = 4 fails. libcurl does not follow redirects by
        // default, so the 303 itself is what arrives.
        long status = 0;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.constData());
        if (curl_easy_perform(h) != CURLE_OK) {
            return false;
        }
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
        figure.connections += connects;
        return status / 100 == wanted / 100;
    };
    for (int i = first; i < first + count; ++i) {
        // The record body changes with i, so it is built on every pass. It stays alive until the
        // perform that reads it has returned.
        const QByteArray recordBody = vlt::detail::accountToJson(account(i));
        if (!send(loginUrl, loginHeaders, loginBody, 303) || !send(recordUrl, recordHeaders, recordBody, 201)) {
            failed = true;
            break;
        }
    }
    if (!failed) {
        figure.msPerAccount = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / count;
    }
    // The handle still holds a pointer to the record headers after this. Each send sets
    // CURLOPT_HTTPHEADER again before performing, so the next call never uses the freed list.
    curl_slist_free_all(loginHeaders);
    curl_slist_free_all(recordHeaders);
    return figure;
}

// Finds the line that starts with the field and a colon. std::stol skips the spaces and stops at "
// kB", so "VmHWM:   12345 kB" gives 12345. Returns -1 when no line matches, as on systems without
// this file.
long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stol(line.substr(prefix.size()));
        }
    }
    return -1;
}

// Resets the peak RSS (VmHWM) to the current RSS; false on kernels that cannot.
bool resetPeak() {
    // Writing "5" to clear_refs sets VmHWM back to the current RSS. A refused write leaves the
    // stream failed, so good() reports whether the reset happened.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

// Sorts its own copy and takes the middle element; an even count gives the upper of the two middle
// values. The vector needs at least one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The two ways alternate in blocks and each reports its median block, so that a burst of other
// work on the machine falls on both alike.
bool measureTransport(const char* name, testsupport::TestServer& server, const std::string& caFile) {
    // For HTTP the CA file is empty, so settings and the raw handle both keep the default trust.
    vlt::ClientSettings settings;
    settings.extraCaFile = QString::fromStdString(caFile);
    RawHandle rawHandle(caFile);
    // Warm both paths up (the first connection, the CA load, the server's first allocations).
    if (!server.reset() || sessionPattern(server, settings, 0, warmUp).msPerAccount < 0 ||
        rawLoop(server, rawHandle.h, 100000, warmUp).msPerAccount < 0) {
        return false;
    }
    std::vector<double> patternMs, rawMs;
    long patternConnections = 0, rawConnections = 0;
    for (int block = 0; block < blocks; ++block) {
        // Each block starts from an empty server, as its records pile up.
        if (!server.reset()) {
            return false;
        }
        // Each block takes 2 * perBlock ids: raw gets base to base + 59 and the pattern the next
        // 60. Block 2, for example, gives raw 1240–1299 and the pattern 1300–1359, so no id
        // repeats across blocks. Raw always runs first within a block.
        const int base = 1000 + block * 2 * perBlock;
        const Figure raw = rawLoop(server, rawHandle.h, base, perBlock);
        const Figure pattern = sessionPattern(server, settings, base + perBlock, perBlock);
        if (pattern.msPerAccount < 0 || raw.msPerAccount < 0) {
            return false;
        }
        patternMs.push_back(pattern.msPerAccount);
        rawMs.push_back(raw.msPerAccount);
        patternConnections += pattern.connections;
        rawConnections += raw.connections;
    }
    // The ratio is taken between medians, and the connection counts are sums over all blocks.
    const double pattern = median(patternMs);
    const double raw = median(rawMs);
    std::printf("%-5s  session+login+record: %7.3f ms/account (%ld new connections)   raw keep-alive loop: %7.3f "
                "ms/account (%ld new connections)   ratio %.2fx (goal <= 1.5x over HTTPS)\n",
                name, pattern, patternConnections, raw, rawConnections, pattern / raw);
    return true;
}

// Peak RSS growth while `work` runs, in MB (growth over the earlier peak where it cannot be reset).
template <typename Work> double peakGrowthMb(Work&& work) {
    // After a reset the baseline is the current RSS. Without one it is the old peak, so only
    // growth above that high mark shows and the figure can read 0. Values are KiB, so dividing by
    // 1024 gives MB.
    const bool peakReset = resetPeak();
    const long before = peakReset ? statusKb("VmRSS") : statusKb("VmHWM");
    work();
    return static_cast<double>(statusKb("VmHWM") - before) / 1024.0;
}

// Joins the box objects with commas: two boxes give {"safeboxes":[A,B]}, and none give an empty
// array.
std::string listing(const std::vector<std::string>& boxes) {
    std::string out = R"({"safeboxes":[)";
    for (size_t i = 0; i < boxes.size(); ++i) {
        out += (i ? "," : "") + boxes[i];
    }
    return out + "]}";
}

// The name is pasted in without JSON escaping, so it must hold no quote or backslash; every caller
// passes plain letters.
std::string box(const std::string& name, int id, const char* type) {
    return R"({"name":")" + name + R"(","ownerName":"","id":)" + std::to_string(id) + R"(,"type":")" + type + R"("})";
}

// The raw servers' answer to the login: a 303 redirect to "/".
const rawserver::Answer loginOk = rawserver::http(303, "See Other", {}, {{"Location", "/"}});

// The three servers that once took gigabytes or forever: a 4 MB container name over 300
// children, 27 accounts each refused with a 15 MB error body, a tree whose every container
// lists 50 new ones.
void hostileServers() {
    // Logs in with an empty domain and default settings. It returns null when Connect fails, so
    // each scenario then skips its work and reports only the memory measured.
    const auto session = [](const rawserver::RawServer& server) {
        auto s = std::make_unique<vlt::Vlt>(QString::fromStdString(server.baseUrl()), QString(), QStringLiteral("u"),
                                            QStringLiteral("p"));
        return s->Connect() ? std::move(s) : nullptr;
    };
    {
        // The top listing is one FOLDER, id 10, with a 4 MiB name. Every other path gets the same
        // 300 SAFEBOX children, all with id 11.
        const std::string top = listing({box(std::string(4 * 1024 * 1024, 'n'), 10, "FOLDER")});
        const std::string children = listing(std::vector<std::string>(300, box("child", 11, "SAFEBOX")));
        rawserver::RawServer server([&](const rawserver::Request& r) {
            return r.target == "/api/login"    ? loginOk
                   : r.target == "/safe/boxes" ? rawserver::http(200, "OK", top)
                                               : rawserver::http(200, "OK", children);
        });
        vlt::SafeboxList list;
        const double mb = peakGrowthMb([&] {
            if (auto s = session(server)) {
                (void)s->GetSafeboxList(list);
            }
        });
        std::printf("hostile: 4 MB container name over 300 children: peak RSS growth %.1f MB (goal < 256 MB), %lld "
                    "listed\n",
                    mb, static_cast<long long>(list.size()));
    }
    {
        // Every request other than the login gets a 400 whose body is "err," followed by
        // 15,000,000 characters.
        const rawserver::Answer refusal = rawserver::http(400, "Bad Request", "err," + std::string(15000000, 'x'));
        rawserver::RawServer server(
            [&](const rawserver::Request& r) { return r.target == "/api/login" ? loginOk : refusal; });
        qsizetype reportChars = 0;
        const double mb = peakGrowthMb([&] {
            // The report lives inside the measured work, so the memory of all 27 translated
            // messages counts toward the peak. reportChars shows how long they came out.
            QStringList report;
            for (int i = 0; i < 27; ++i) {
                if (auto s = session(server); s && !s->ExportAccount(1, account(i), false)) {
                    report.append(vlt::TranslateServerMessage(s->ErrorMsg(), s->ErrorSubj(), QString(), -1));
                    reportChars += report.back().size();
                }
            }
        });
        std::printf("hostile: 27 refusals with 15 MB error bodies: peak RSS growth %.1f MB (goal < 256 MB), report "
                    "%lld characters\n",
                    mb, static_cast<long long>(reportChars));
    }
    {
        // listings is atomic because the handler and main both touch it. The nth listing returns
        // 50 folders with ids n*50+1 to n*50+50, so the first gives 51–100 and the second 101–150.
        // The ids never repeat and the tree never ends; what is printed is how many listings the
        // client asked for before it stopped, and its error.
        std::atomic<long> listings{0};
        rawserver::RawServer server([&](const rawserver::Request& r) {
            if (r.target == "/api/login") {
                return loginOk;
            }
            const long n = ++listings;
            std::vector<std::string> children;
            for (int i = 1; i <= 50; ++i) {
                children.push_back(box("F", static_cast<int>(n * 50 + i), "FOLDER"));
            }
            return rawserver::http(200, "OK", listing(children));
        });
        QString error;
        // The clock starts before the peak reset, so the elapsed time covers the reset and the
        // login too.
        const auto start = Clock::now();
        const double mb = peakGrowthMb([&] {
            if (auto s = session(server)) {
                vlt::SafeboxList list;
                (void)s->GetSafeboxList(list);
                error = s->ErrorMsg();
            }
        });
        std::printf("hostile: endless tree: %ld listings in %.1f s, peak RSS growth %.1f MB (goal < 256 MB): %s\n",
                    listings.load(), std::chrono::duration<double>(Clock::now() - start).count(), mb,
                    error.toUtf8().constData());
    }
}

} // namespace

int main() {
    // Global libcurl setup runs once, before any handle is made.
    curl_global_init(CURL_GLOBAL_ALL);
    testsupport::TestCa ca;
    if (!ca.valid()) {
        std::fprintf(stderr, "cannot make the test CA: %s\n", ca.error().c_str());
        return 1;
    }
    testsupport::TestServer plain;
    testsupport::ServerOptions tlsOptions;
    // The HTTPS server presents a certificate issued by the test CA. Clients trust it only through
    // the CA file passed to them.
    testsupport::useTls(tlsOptions, ca);
    testsupport::TestServer secure(tlsOptions);
    if (!plain.start() || !secure.start()) {
        std::fprintf(stderr, "cannot start vlt-testserver: %s %s\n", plain.error().c_str(), secure.error().c_str());
        return 1;
    }

    std::printf("Per-account cost: median of %d blocks of %d accounts each way, after %d warm-up rounds\n", blocks,
                perBlock, warmUp);
    if (!measureTransport("HTTP", plain, {}) || !measureTransport("HTTPS", secure, ca.caFile())) {
        std::fprintf(stderr, "a transfer failed\n");
        return 1;
    }

    // Memory of the largest upload: the attachment is already in memory (as it is in the KeePass
    // library's), so only what the upload adds on top counts.
    QByteArray bytes(vlt::MaxAttachmentSize, '\0');
    for (qsizetype i = 0; i < bytes.size(); i += 4096) {
        bytes[i] = static_cast<char>(i);
    }
    // The buffer was zero-filled when constructed, so it is already resident before the baseline
    // below.
    vlt::AccountRecord big = account(-1);
    // The attachment points into bytes rather than holding a copy, so bytes must outlive
    // ExportFile.
    big.attachments = {{QStringLiteral("big.bin"), bytes.size(), reinterpret_cast<const uint8_t*>(bytes.constData())}};
    vlt::ClientSettings trustTestCa;
    trustTestCa.extraCaFile = QString::fromStdString(ca.caFile());
    for (auto* server : {&plain, &secure}) {
        if (!server->reset()) {
            return 1;
        }
        // A fresh session logs in before the baseline, so login memory and time stay out of the
        // figure.
        vlt::Vlt session(QString::fromStdString(server->baseUrl()), QString::fromUtf8(testsupport::kDomain),
                         QString::fromUtf8(testsupport::kUser), QString::fromUtf8(testsupport::kPassword), trustTestCa);
        session.setAccessKey(QString::fromUtf8(testsupport::kAccessKey));
        if (!session.Connect()) {
            return 1;
        }
        // This is the same baseline rule as peakGrowthMb, written out so the clock surrounds only
        // the upload.
        const bool peakReset = resetPeak();
        const long before = peakReset ? statusKb("VmRSS") : statusKb("VmHWM");
        const auto start = Clock::now();
        const bool ok = session.ExportFile(testsupport::kPersonalId, big, 0);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const long after = statusKb("VmHWM");
        if (!ok) {
            std::fprintf(stderr, "upload failed: %s\n", session.ErrorMsg().toUtf8().constData());
            return 1;
        }
        std::printf("%-5s  upload of %lld bytes: %.1f ms, peak RSS growth %.2f MB (goal <= 2 MB)%s\n",
                    server == &plain ? "HTTP" : "HTTPS", static_cast<long long>(vlt::MaxAttachmentSize), ms,
                    static_cast<double>(after - before) / 1024.0,
                    peakReset ? "" : " [peak could not be reset; growth over the earlier peak]");
    }
    // The hostile servers run last and each starts its own RawServer.
    hostileServers();
    return 0;
}
