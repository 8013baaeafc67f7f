#pragma once

// The HTTP side of the test server: puts a ServerState behind the HTTP library, plain or with TLS, hands it
// every request with its headers and body as received, and carries out its answer, including the drop, hang
// and delay faults that act on the connection itself.
#include <atomic>
#include <memory>
#include <string>

namespace httplib {
class Server;
} // namespace httplib

namespace vlt::testserver {

class ServerState;

class HttpFront {
public:
    explicit HttpFront(ServerState& state);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Plain HTTP, or HTTPS when a certificate and its key are given; false when they cannot be used.
    [[nodiscard]] bool create(const std::string& tlsCert, const std::string& tlsKey);
    // Binds 127.0.0.1 only; port 0 takes a free one. The port bound, or -1.
    [[nodiscard]] int bind(int port);
    // Serves until stop(); false when the listener ended with an error.
    bool listen();
    // From another thread: ends listen() and every open connection, and cuts short delayed and hanging
    // answers.
    void stop();
    [[nodiscard]] bool stopping() const { return m_stopping; }

private:
    ServerState& m_state;
    std::unique_ptr<httplib::Server> m_server;
    int m_port = -1;
    std::atomic<bool> m_stopping{false};
};

} // namespace vlt::testserver
