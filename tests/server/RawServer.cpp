#include "RawServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace rawserver {

// Matching ignores case and keeps wire order. An absent header gives an empty vector.
std::vector<std::string> Request::all(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers) {
        if (strcasecmp(n.c_str(), name.c_str()) == 0) {
            values.push_back(v);
        }
    }
    return values;
}

// The headers go out in the given order. Content-Length is computed from the body, and the
// connection stays open for another request (thenClose false).
Answer http(int status, const std::string& reason, const std::string& body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [n, v] : headers) {
        out += n + ": " + v + "\r\n";
    }
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return {Answer::Kind::Bytes, out};
}

// If pipe, bind or listen fails, the constructor returns early with m_port still 0 and no thread
// started. The address's port is zero from value-initialisation, so the kernel picks a free port,
// which getsockname reads back.
RawServer::RawServer(Handler handler) : m_handler(std::move(handler)) {
    if (pipe(m_stopPipe) != 0) {
        return;
    }
    m_listenFd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listenFd, 16) != 0) {
        return;
    }
    socklen_t len = sizeof addr;
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { run(); });
}

// The byte on the stop pipe wakes every poll in the server thread, so join cannot block forever.
// Afterwards the descriptors that were opened are closed.
RawServer::~RawServer() {
    if (m_stopPipe[1] >= 0) {
        const char byte = 'x';
        (void)!write(m_stopPipe[1], &byte, 1);
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    for (int fd : {m_listenFd, m_stopPipe[0], m_stopPipe[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

std::vector<Request> RawServer::requests() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_requests;
}

void RawServer::stallBodiesOf(const std::string& target) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stallTarget = target;
}

// Waits on the stop pipe alone. poll returns 0 only when ms passes with no stop signal. ms -1
// waits until the server stops.
bool RawServer::pause(int ms) const {
    pollfd stop{m_stopPipe[0], POLLIN, 0};
    return poll(&stop, 1, ms) == 0;
}

// Polls in one-second rounds until something happens. A stop signal wins over pending data.
// Hang-up or error on fd also counts as readable, and the following recv then reports it.
bool RawServer::waitReadable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    for (;;) {
        const int n = poll(fds, 2, 1000);
        if (n < 0) {
            return false;
        }
        if (fds[1].revents != 0) {
            return false; // stopping
        }
        if (fds[0].revents != 0) {
            return true;
        }
    }
}

// Connections are served one at a time. The counter is bumped before serve, so connection numbers
// start at 1. m_closed counts each connection this side has closed.
void RawServer::run() {
    while (waitReadable(m_listenFd)) {
        const int fd = accept(m_listenFd, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        serve(fd, ++m_connections);
        close(fd);
        ++m_closed;
    }
}

// buffer carries any bytes past one request over to the next on the same keep-alive connection.
void RawServer::serve(int fd, int number) {
    std::string buffer;
    char chunk[65536];
    // Appends what the peer sends next; false when it stays silent or hangs up.
    auto readMore = [&] {
        if (!waitReadable(fd)) {
            return false;
        }
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    };
    for (;;) {
        // Head.
        size_t headEnd;
        while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore()) {
                return;
            }
        }
        Request request;
        request.connection = number;
        bool stalled = false;
        const std::string head = buffer.substr(0, headEnd);
        // Drops the head and its blank line (four bytes), so buffer now starts at the body.
        buffer.erase(0, headEnd + 4);
        size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        // The request line is split at its first two spaces. For "POST /x HTTP/1.1": sp1 4, sp2 7,
        // so the target is the two characters "/x".
        const size_t sp1 = requestLine.find(' ');
        const size_t sp2 = requestLine.find(' ', sp1 + 1);
        request.method = requestLine.substr(0, sp1);
        request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t contentLength = 0;
        // Each pass takes the line after lineEnd. The last line has no CR LF, so npos takes it to
        // the end and ends the loop. Lines without a colon are skipped, leading spaces are cut
        // from the value, and a repeated Content-Length replaces the earlier one.
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line =
                head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers.emplace_back(line.substr(0, colon), value);
            if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) {
                contentLength = std::stoul(value);
            }
        }
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // A stalled request is logged with its head only. The thread then blocks until stop
            // without reading the body, so this connection and every later accept wait.
            if (request.target == m_stallTarget) {
                m_requests.push_back(request);
                stalled = true;
            }
        }
        if (stalled) {
            pause(-1);
            return;
        }
        // Body.
        while (buffer.size() < contentLength) {
            if (!readMore()) {
                return;
            }
        }
        request.body = buffer.substr(0, contentLength);
        buffer.erase(0, contentLength);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_requests.push_back(request);
        }
        // The request is logged before the handler runs, so the log shows it even when the answer
        // closes the connection.
        const Answer answer = m_handler(request);
        switch (answer.kind) {
        case Answer::Kind::Close:
            return;
        case Answer::Kind::Hang:
            // Silent until the client gives up (or the server stops).
            while (waitReadable(fd) && recv(fd, chunk, sizeof chunk, 0) > 0) {
            }
            return;
        // No Content-Length is sent, so the body never ends: an opened JSON array, then spaces,
        // chunk after chunk. It stops at a stop signal or a failed send.
        case Answer::Kind::Endless: {
            const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"safeboxes\":[";
            if (send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) {
                return;
            }
            std::memset(chunk, ' ', sizeof chunk);
            pollfd stop{m_stopPipe[0], POLLIN, 0};
            while (poll(&stop, 1, 0) == 0 && send(fd, chunk, sizeof chunk, MSG_NOSIGNAL) > 0) {
            }
            return;
        }
        case Answer::Kind::Bytes:
            // The delay, and the pause before each byte after the first, end the connection early
            // when the server stops.
            if (answer.delayMs > 0 && !pause(answer.delayMs)) {
                return;
            }
            if (answer.byteIntervalMs > 0) {
                for (size_t i = 0; i < answer.bytes.size(); ++i) {
                    if ((i > 0 && !pause(answer.byteIntervalMs)) || send(fd, &answer.bytes[i], 1, MSG_NOSIGNAL) < 0) {
                        return;
                    }
                }
            } else if (send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL) < 0) {
                return;
            }
            if (answer.thenClose) {
                return;
            }
            // Keeps the connection open and reads the next request from it.
            break;
        }
    }
}

} // namespace rawserver
