// vlt-testserver: the project's own stand-in for the vault server, for tests and the demo.
//
//   vlt-testserver --config CONFIG.json [--port N] [--tls-cert CERT.pem --tls-key KEY.pem] [--state FILE.json]
//
// Binds 127.0.0.1 only, prints "PORT <n>" once it listens, and ends on SIGTERM or SIGINT, saving --state.
// This file only starts and stops; ServerState answers, HttpFront carries the bytes.
#include "HttpFront.h"
#include "ServerState.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

namespace {

using vlt::testserver::HttpFront;
using vlt::testserver::ServerState;

struct Options {
    std::string config;
    int port = 0;
    std::string tlsCert;
    std::string tlsKey;
    std::string state;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "vlt-testserver: " << problem << "\n"
              << "usage: vlt-testserver --config CONFIG.json [--port N] [--tls-cert CERT.pem --tls-key KEY.pem]"
                 " [--state FILE.json]\n";
    std::exit(2);
}

Options parseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--config") {
            o.config = value();
        } else if (arg == "--port") {
            std::string v = value();
            char* end = nullptr;
            long p = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || p < 0 || p > 65535) {
                usage("bad port " + v);
            }
            o.port = static_cast<int>(p);
        } else if (arg == "--tls-cert") {
            o.tlsCert = value();
        } else if (arg == "--tls-key") {
            o.tlsKey = value();
        } else if (arg == "--state") {
            o.state = value();
        } else {
            usage("unknown argument " + arg);
        }
    }
    if (o.config.empty()) {
        usage("--config is required");
    }
    if (o.tlsCert.empty() != o.tlsKey.empty()) {
        usage("--tls-cert and --tls-key go together");
    }
    return o;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parseArgs(argc, argv);
    // Uploads of up to 15 MB are copied a few times on their way into the store. Left to mmap, every copy
    // faults its pages in afresh, which costs more than the transfer itself; kept on the heap, they reuse them.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);

    ServerState state;
    std::string error;
    {
        std::ifstream in(options.config, std::ios::binary);
        if (!in) {
            usage("cannot read " + options.config);
        }
        std::stringstream text;
        text << in.rdbuf();
        if (!state.loadConfig(text.str(), error)) {
            usage(options.config + ": " + error);
        }
    }
    if (!options.state.empty() && !state.loadStateFile(options.state, error)) {
        usage(error);
    }

    // Signals go to one waiting thread, never to the workers; a write to a closed socket is an error, not
    // the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    HttpFront front(state);
    if (!front.create(options.tlsCert, options.tlsKey)) {
        usage("cannot use the certificate " + options.tlsCert + " with the key " + options.tlsKey);
    }
    const int port = front.bind(options.port);
    if (port <= 0) {
        std::cerr << "vlt-testserver: cannot bind 127.0.0.1:" << options.port << "\n";
        return 2;
    }

    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool listenDone = false;
    int exitCode = 0;
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        front.stop();
        bool finished;
        {
            std::unique_lock lock(doneMutex);
            // Workers end within the keep-alive time-out; a client that sits mid-request is not waited for.
            finished = doneCv.wait_for(lock, std::chrono::milliseconds(2500), [&] { return listenDone; });
        }
        if (!options.state.empty()) {
            std::string saveError;
            if (!state.saveStateFile(options.state, saveError)) {
                std::cerr << "vlt-testserver: " << saveError << "\n";
                exitCode = 1;
            }
        }
        if (!finished) {
            std::fflush(nullptr);
            std::_Exit(exitCode);
        }
    });

    std::cout << "PORT " << port << std::endl;
    const bool listened = front.listen();
    {
        std::lock_guard lock(doneMutex);
        listenDone = true;
    }
    doneCv.notify_all();
    if (!front.stopping()) {
        // listen ended by itself: wake the stopper so that it saves and ends.
        std::cerr << "vlt-testserver: the listener ended" << (listened ? "" : " with an error") << "\n";
        ::kill(::getpid(), SIGTERM);
    }
    stopper.join();
    return exitCode;
}
