#pragma once

// Reading database and key files, shared by both formats: the descriptor, exact
// reads, the whole database file in one buffer, hex digits. (Little-endian
// integers are in LittleEndian.h.)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kdb {

// An open file descriptor, closed with the object. Files are opened
// non-blocking so that a FIFO or device given as a database or key file is
// refused by the regular-file check instead of blocking the open; on regular
// files the flag changes nothing.
class Fd {
public:
    explicit Fd(const char* path) : m_fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return m_fd; }

private:
    int m_fd;
};

// Reads exactly `size` bytes; false on an error or an early end of file.
inline bool readAll(int fd, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, std::min<size_t>(size - done, size_t{1} << 30));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A file bigger than this is not a password database (of either format);
// refusing it keeps one allocation of the file's size from being absurd.
constexpr uint64_t kMaxDatabaseFileSize = uint64_t{1} << 32;

// A database file's bytes, read whole.
struct FileBytes {
    std::unique_ptr<uint8_t[]> data; // never null after a successful read, even for an empty file
    size_t size = 0;
};

// Reads the regular file at `path` whole. KPL_SUCCESS, KPL_INVALID_PARAM (no
// path), KPL_NOFILEACCESS_READ (cannot be opened, not a regular file, the read
// fails: what was read is wiped), KPL_NO_MEMORY (above kMaxDatabaseFileSize,
// or no memory for it).
[[nodiscard]] int readWholeFile(const char* path, FileBytes& out);

// The value of one hex digit in either case, or -1.
inline int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace kdb
