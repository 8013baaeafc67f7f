// vlt-testserver: the project's own stand-in for the vault server, for tests and the demo.
//
//   vlt-testserver --config CONFIG.json [--port N] [--tls-cert CERT.pem --tls-key KEY.pem] [--state FILE.json]
//
// Binds 127.0.0.1 only, prints "PORT <n>" once it listens, and ends on SIGTERM or SIGINT, saving --state.
#include "ServerState.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using vlt::testserver::Action;
using vlt::testserver::Incoming;
using vlt::testserver::Outgoing;
using vlt::testserver::ServerState;

// Prefix that hides a multipart Content-Type from the HTTP library, which would otherwise parse the parts
// itself and drop their headers; the handler restores the original value.
constexpr const char* kRawPrefix = "x-raw+";

// Workers: every kept-alive connection holds one, and clients keep a few open each.
constexpr std::size_t kWorkerThreads = 64;
constexpr std::size_t kMaxBody = std::size_t{64} * 1024 * 1024;

std::atomic<bool> g_stopping{false};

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

// Calls `visit(fd, peerPort)` for each connected socket of this process whose local port is `localPort`,
// until it returns true; gives that socket, or -1. The HTTP library does not hand its sockets to handlers,
// so they are found among the process's open files.
template <typename Visit> int findConnectedSocket(int localPort, Visit&& visit) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != localPort) {
            continue;
        }
        len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
            continue;
        }
        if (visit(fd, static_cast<int>(ntohs(peer.sin_port)))) {
            return fd;
        }
    }
    return -1;
}

// The connection a request came on, found by its peer's port: the drop and hang faults need it.
int findConnection(int localPort, int remotePort) {
    return findConnectedSocket(localPort, [remotePort](int, int peerPort) { return peerPort == remotePort; });
}

// Ends every connection of the server: a kept-alive connection otherwise holds its worker, and with it the
// end of the process, until its idle time-out.
void shutdownConnections(int localPort) {
    (void)findConnectedSocket(localPort, [](int fd, int) {
        ::shutdown(fd, SHUT_RDWR);
        return false;
    });
}

bool connectionClosed(int fd) {
    pollfd pfd{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) <= 0) {
        return false;
    }
    if (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
        return true;
    }
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void sleepUnlessStopping(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!g_stopping && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void serve(ServerState& state, const httplib::Request& req, std::string body, httplib::Response& res) {
    Incoming in;
    in.method = req.method;
    in.path = req.path;
    auto q = req.target.find('?');
    in.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
        // The library adds the peer's and its own address as pseudo headers.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
            continue;
        }
        if (vlt::testserver::equalsIgnoreCase(name, "Content-Type") && value.rfind(kRawPrefix, 0) == 0) {
            in.headers.emplace_back(name, value.substr(std::strlen(kRawPrefix)));
        } else {
            in.headers.emplace_back(name, value);
        }
    }
    in.body = std::move(body);

    Outgoing out = state.handle(in);

    if (out.action != Action::Answer) {
        const int fd = findConnection(req.local_port, req.remote_port);
        if (out.action == Action::Hang) {
            while (!g_stopping && fd >= 0 && !connectionClosed(fd)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Shutting the socket down makes the library's answer fail, so the client gets nothing at all.
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
        }
        res.status = 500;
        return;
    }
    if (out.delayMs > 0) {
        sleepUnlessStopping(out.delayMs);
    }
    res.status = out.status;
    for (const auto& [name, value] : out.headers) {
        res.set_header(name, value);
    }
    res.set_content(out.body, out.contentType);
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

    std::unique_ptr<httplib::Server> server;
    if (!options.tlsCert.empty()) {
        auto tls = std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(), options.tlsKey.c_str());
        if (!tls->is_valid()) {
            usage("cannot use the certificate " + options.tlsCert + " with the key " + options.tlsKey);
        }
        server = std::move(tls);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server->set_keep_alive_max_count(100000);
    // An idle kept-alive connection holds a worker; two seconds frees it soon enough and lets stop() end.
    server->set_keep_alive_timeout(2);
    server->set_tcp_nodelay(true);
    server->set_read_timeout(10, 0);
    server->set_write_timeout(10, 0);
    server->set_payload_max_length(kMaxBody);
    server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        // The request object is the library's own mutable one; only the Content-Type value changes.
        auto& headers = const_cast<httplib::Headers&>(req.headers);
        for (auto& [name, value] : headers) {
            if (vlt::testserver::equalsIgnoreCase(name, "Content-Type") && value.rfind("multipart/form-data", 0) == 0) {
                value = kRawPrefix + value;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [&state](const httplib::Request& req, httplib::Response& res) { serve(state, req, {}, res); };
    // Bodies are read here rather than by the library: it grows its buffer step by step, which for a 15 MB
    // upload costs more than the transfer, while Content-Length lets one buffer be taken at once.
    auto bodyHandler = [&state](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
        std::string body;
        const auto length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
        body.reserve(std::min<unsigned long long>(length, kMaxBody));
        reader([&body](const char* data, std::size_t size) {
            body.append(data, size);
            return true;
        });
        serve(state, req, std::move(body), res);
    };
    server->Get(".*", handler);
    server->Post(".*", bodyHandler);
    server->Put(".*", bodyHandler);
    server->Delete(".*", handler);
    server->Patch(".*", bodyHandler);

    int port = options.port;
    if (port == 0) {
        port = server->bind_to_any_port("127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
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
        g_stopping = true;
        server->stop();
        shutdownConnections(port);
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
    const bool listened = server->listen_after_bind();
    {
        std::lock_guard lock(doneMutex);
        listenDone = true;
    }
    doneCv.notify_all();
    if (!g_stopping) {
        // listen ended by itself: wake the stopper so that it saves and ends.
        std::cerr << "vlt-testserver: the listener ended" << (listened ? "" : " with an error") << "\n";
        ::kill(::getpid(), SIGTERM);
    }
    stopper.join();
    return exitCode;
}
