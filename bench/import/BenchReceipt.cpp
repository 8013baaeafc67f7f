// What the receipt costs: `kdb2vlt import --dry-run` on one database of many
// entries, with and without `--receipt`, against vlt-testserver, runs taken
// in turns so that both see the same machine.
//
//   bench_receipt [--entries N] [--rounds N]
//
// Prints the best time of each and their ratio (goal: under 1.05), wall
// clock and the processor time of the child (user and system), which other
// work on a shared machine disturbs less.

#include "Kdb2vltRun.h"
#include "KdbWriter.h"
#include "TestServer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Times {
    double wall = -1;
    double cpu = -1;
};

// Runs one dry run, with the receipt written to receiptPath when it is not
// empty; its times, negative when it did not exit 0.
Times dryRun(const std::string& dbPath, const testsupport::TestServer& server, const std::string& receiptPath) {
    std::vector<const char*> extra = {"--dry-run"};
    if (!receiptPath.empty()) {
        extra.push_back("--receipt");
        extra.push_back(receiptPath.c_str());
    }
    const benchrun::ChildRun run = benchrun::runKdb2vltImport(dbPath, server, extra);
    return run.ok ? Times{run.wall, run.cpu} : Times{};
}

} // namespace

int main(int argc, char** argv) {
    int entries = 100000;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--entries") == 0) {
            entries = value;
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = value;
        }
    }
    std::string dir = (std::filesystem::temp_directory_path() / "bench-receipt-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        return 1;
    }
    // Few key rounds, so the run measures the entries, not the key.
    kdbwriter::Database db;
    db.groups = {{1, "Internet", 0, 1}};
    for (int i = 0; i < entries; ++i) {
        kdbwriter::Entry entry;
        entry.groupId = 1;
        entry.title = "Account " + std::to_string(i);
        entry.url = "http://example/" + std::to_string(i);
        entry.username = "user" + std::to_string(i);
        entry.password = "secret" + std::to_string(i);
        db.entries.push_back(entry);
    }
    const std::string dbPath = dir + "/bench.kdb";
    const std::string receiptPath = dir + "/receipt.json";
    testsupport::TestServer server;
    bool ok =
        kdbwriter::writeFile(dbPath, db, kdbwriter::Options{"bench", kdbwriter::Cipher::Aes, 1, ""}) && server.start();
    Times plain{1e9, 1e9};
    Times withReceipt{1e9, 1e9};
    for (int round = 0; ok && round < rounds; ++round) {
        const Times a = dryRun(dbPath, server, {});
        const Times b = dryRun(dbPath, server, receiptPath);
        ok = a.wall >= 0 && b.wall >= 0;
        plain = {std::min(plain.wall, a.wall), std::min(plain.cpu, a.cpu)};
        withReceipt = {std::min(withReceipt.wall, b.wall), std::min(withReceipt.cpu, b.cpu)};
    }
    if (ok) {
        std::printf("%d entries, best of %d: dry run %.3f s, with --receipt %.3f s (%.1f MB), ratio %.3f; "
                    "processor time %.3f s and %.3f s, ratio %.3f\n",
                    entries, rounds, plain.wall, withReceipt.wall,
                    static_cast<double>(std::filesystem::file_size(receiptPath)) / 1e6, withReceipt.wall / plain.wall,
                    plain.cpu, withReceipt.cpu, withReceipt.cpu / plain.cpu);
    } else {
        std::fprintf(stderr, "the dry run failed\n");
    }
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
