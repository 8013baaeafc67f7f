#pragma once

// One `kdb2vlt import` of a database into the "Work" safebox of a running
// vlt-testserver, as the benchmarks start it: a child process with the
// secrets in its environment (never on its command line) and its listing
// sent to /dev/null, so that the terminal does not pace it.

#include "TestServer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace benchrun {

struct ChildRun {
    bool ok = false;  // exited 0
    double wall = -1; // seconds from fork to exit
    double cpu = -1;  // the child's user and system seconds
};

inline double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// extra: options after the common ones (--yes, --dry-run, --receipt FILE ...).
inline ChildRun runKdb2vltImport(const std::string& dbPath, const testsupport::TestServer& server,
                                 const std::vector<const char*>& extra) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return {};
    }
    if (pid == 0) {
        ::setenv("KDB_PASSWORD", "bench", 1);
        ::setenv("VLT_PASSWORD", testsupport::kPassword, 1);
        ::setenv("VLT_ACCESS_KEY", testsupport::kAccessKey, 1);
        if (std::FILE* quiet = std::freopen("/dev/null", "w", stdout); quiet == nullptr) {
            ::_exit(127);
        }
        const std::string url = server.baseUrl();
        std::vector<const char*> argv = {
            KDB2VLT_PATH,         "import", dbPath.c_str(),     "--url",     url.c_str(), "--domain",
            testsupport::kDomain, "--user", testsupport::kUser, "--safebox", "Work",      "--library",
            KEEPASSLIBC32_PATH};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(nullptr);
        ::execv(KDB2VLT_PATH, const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
    }
    ChildRun run;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return run;
}

} // namespace benchrun
