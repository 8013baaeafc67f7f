#include "HttpFront.h"
#include "ServerState.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vlt::testserver {

namespace {

// Prefix that hides a multipart Content-Type from the HTTP library, which would otherwise parse the parts
// itself and drop their headers; the handler restores the original value.
constexpr const char* kRawPrefix = "x-raw+";

// Workers: every kept-alive connection holds one, and clients keep a few open each.
constexpr std::size_t kWorkerThreads = 64;
constexpr std::size_t kMaxBody = std::size_t{64} * 1024 * 1024;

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

void sleepUnlessStopping(const std::atomic<bool>& stopping, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void serve(ServerState& state, const std::atomic<bool>& stopping, const httplib::Request& req, std::string body,
           httplib::Response& res) {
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
        if (equalsIgnoreCase(name, "Content-Type") && value.rfind(kRawPrefix, 0) == 0) {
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
            while (!stopping && fd >= 0 && !connectionClosed(fd)) {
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
        sleepUnlessStopping(stopping, out.delayMs);
    }
    res.status = out.status;
    for (const auto& [name, value] : out.headers) {
        res.set_header(name, value);
    }
    res.set_content(out.body, out.contentType);
}

} // namespace

HttpFront::HttpFront(ServerState& state) : m_state(state) {}

HttpFront::~HttpFront() = default;

bool HttpFront::create(const std::string& tlsCert, const std::string& tlsKey) {
    if (!tlsCert.empty()) {
        auto tls = std::make_unique<httplib::SSLServer>(tlsCert.c_str(), tlsKey.c_str());
        if (!tls->is_valid()) {
            return false;
        }
        m_server = std::move(tls);
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *m_server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server.set_keep_alive_max_count(100000);
    // An idle kept-alive connection holds a worker; two seconds frees it soon enough and lets stop() end.
    server.set_keep_alive_timeout(2);
    server.set_tcp_nodelay(true);
    server.set_read_timeout(10, 0);
    server.set_write_timeout(10, 0);
    server.set_payload_max_length(kMaxBody);
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        // The request object is the library's own mutable one; only the Content-Type value changes.
        auto& headers = const_cast<httplib::Headers&>(req.headers);
        for (auto& [name, value] : headers) {
            if (equalsIgnoreCase(name, "Content-Type") && value.rfind("multipart/form-data", 0) == 0) {
                value = kRawPrefix + value;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        serve(m_state, m_stopping, req, {}, res);
    };
    // Bodies are read here rather than by the library: it grows its buffer step by step, which for a 15 MB
    // upload costs more than the transfer, while Content-Length lets one buffer be taken at once.
    auto bodyHandler = [this](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
        std::string body;
        const auto length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
        body.reserve(std::min<unsigned long long>(length, kMaxBody));
        reader([&body](const char* data, std::size_t size) {
            body.append(data, size);
            return true;
        });
        serve(m_state, m_stopping, req, std::move(body), res);
    };
    server.Get(".*", handler);
    server.Post(".*", bodyHandler);
    server.Put(".*", bodyHandler);
    server.Delete(".*", handler);
    server.Patch(".*", bodyHandler);
    return true;
}

int HttpFront::bind(int port) {
    if (port == 0) {
        port = m_server->bind_to_any_port("127.0.0.1");
    } else if (!m_server->bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    m_port = port;
    return port;
}

bool HttpFront::listen() {
    return m_server->listen_after_bind();
}

void HttpFront::stop() {
    m_stopping = true;
    m_server->stop();
    shutdownConnections(m_port);
}

} // namespace vlt::testserver
