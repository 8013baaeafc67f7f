#pragma once

// Shared bits of the KDB benchmarks: timing, a temporary folder, and the
// 10,000-entry database they load.

#include "KdbTestUtil.h"
#include "KdbWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// A "Name:" line of /proc/self/status in KiB (VmHWM, VmRSS), or -1.
inline long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0) {
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
        }
    }
    return -1;
}

inline double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The machine is shared, so every figure is the best of several runs (the run
// least disturbed by other work), and figures that are compared are measured
// in alternation so that both see the same conditions.
template <typename F> double once(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return seconds(std::chrono::steady_clock::now() - start);
}

template <typename A, typename B> std::pair<double, double> bestOfAlternating(int n, A&& a, B&& b) {
    double bestA = 1e300;
    double bestB = 1e300;
    for (int i = 0; i < n; ++i) {
        bestA = std::min(bestA, once(a));
        bestB = std::min(bestB, once(b));
    }
    return {bestA, bestB};
}

// Median of n runs of f, in seconds.
template <typename F> double median(int n, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        t.push_back(seconds(std::chrono::steady_clock::now() - start));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The library tests' temporary folder, removed with everything in it.
using TempDir = kdbtest::TempDir;

// 10,000 entries over 20 groups, a few hundred bytes each, with some repeated
// titles (so a reader must number them) and some non-ASCII text.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string out(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

inline kdbwriter::Database manyEntries(int count = 10000) {
    kdbwriter::Database db;
    for (uint32_t g = 1; g <= 20; ++g) {
        db.groups.push_back({g, g == 20 ? "Backup" : "Group " + std::to_string(g), 0, 1});
    }
    for (int i = 0; i < count; ++i) {
        kdbwriter::Entry e;
        e.groupId = static_cast<uint32_t>(i % 20) + 1;
        e.title = (i % 10 == 0) ? "Mail" : "Account " + std::to_string(i);
        e.url = "https://site" + std::to_string(i) + ".example.com/login";
        e.username = "user" + std::to_string(i) + "@example.com";
        e.password = "p\xC3\xA4ss-" + std::to_string(i * 7919);
        e.notes = "Notes for entry " + std::to_string(i) + "\nsecond line with \xE2\x82\xAC and more text";
        db.entries.push_back(std::move(e));
    }
    return db;
}

// The key of the whole-load figures: both load benchmarks use it, so that their
// numbers compare.
inline kdbwriter::Options wholeLoadOptions() {
    kdbwriter::Options o;
    o.password = "bench password";
    o.rounds = 6000;
    return o;
}

} // namespace bench
