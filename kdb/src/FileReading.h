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
#include <utility>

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

// A database file's bytes, owned, wiped and freed when released (the body is
// decrypted where it lies). A file of a huge page or more gets a mapping of
// its own, aligned to huge pages and asking for them, so that reading,
// decrypting and hashing it costs a few hundred page faults and TLB entries
// instead of one per 4 KiB; smaller ones come from the heap.
class FileBuffer {
public:
    FileBuffer() = default;
    // Takes over bytes from new[] (tests and the fuzzers build files in memory).
    FileBuffer(std::unique_ptr<uint8_t[]> data, size_t size) : m_data(data.release()), m_size(size) {}
    ~FileBuffer() { release(); }
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;
    FileBuffer(FileBuffer&& o) noexcept { *this = std::move(o); }
    FileBuffer& operator=(FileBuffer&& o) noexcept;

    // Room for `size` bytes (their content undefined), replacing what was
    // held. False when memory runs out.
    [[nodiscard]] bool allocate(size_t size);
    void release();

    [[nodiscard]] uint8_t* data() { return m_data; }
    [[nodiscard]] const uint8_t* data() const { return m_data; }
    [[nodiscard]] size_t size() const { return m_size; }
    [[nodiscard]] explicit operator bool() const { return m_data != nullptr; }

private:
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_mapped = 0; // length of the mapping; 0: the bytes came from new[]
};

// Reads the regular file at `path` whole. KPL_SUCCESS, KPL_INVALID_PARAM (no
// path), KPL_NOFILEACCESS_READ (cannot be opened, not a regular file, the read
// fails: what was read is wiped), KPL_NO_MEMORY (above kMaxDatabaseFileSize,
// or no memory for it).
[[nodiscard]] int readWholeFile(const char* path, FileBuffer& out);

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
