#pragma once

// A scripted HTTP/1.1 peer on 127.0.0.1 for the tests that need exact bytes on the wire (header
// order, headers sent once or not at all) and for answers no real server gives: garbage, an
// endless body, silence. One connection at a time, keep-alive honoured.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rawserver {

struct Request {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers; // wire order
    std::string body;
    int connection = 0; // 1-based number of the connection it came on

    // Values of every header with this name (any letter case).
    std::vector<std::string> all(const std::string& name) const;
};

struct Answer {
    enum class Kind { Bytes, Hang, Endless, Close } kind = Kind::Bytes;
    std::string bytes;
    bool thenClose = false; // Bytes: hang up once they are sent
    int delayMs = 0;        // Bytes: wait this long before the first byte
    int byteIntervalMs = 0; // Bytes: send one byte at a time, this far apart
};

// A complete answer with Content-Length.
Answer http(int status, const std::string& reason, const std::string& body = {},
            const std::vector<std::pair<std::string, std::string>>& headers = {});

class RawServer {
public:
    using Handler = std::function<Answer(const Request&)>;
    explicit RawServer(Handler handler);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return m_port; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
    std::vector<Request> requests() const;
    int connections() const { return m_connections.load(); }
    // Connections the peer has closed on its side so far.
    int closedConnections() const { return m_closed.load(); }
    // Requests to this target are logged with their head only: the peer then reads nothing more
    // from that connection, so the client's send stalls once the socket buffers are full. The
    // peer serves nobody else until it stops (the client's close stays queued behind the body).
    void stallBodiesOf(const std::string& target);

private:
    void run();
    void serve(int fd, int number);
    bool waitReadable(int fd) const;
    bool pause(int ms) const; // false when the server stops meanwhile

    Handler m_handler;
    int m_listenFd = -1;
    int m_stopPipe[2] = {-1, -1};
    int m_port = 0;
    std::atomic<int> m_connections{0};
    std::atomic<int> m_closed{0};
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::string m_stallTarget;
    std::thread m_thread;
};

} // namespace rawserver
