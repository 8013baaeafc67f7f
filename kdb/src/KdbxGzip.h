#pragma once

// The gzip layer of a KeePass 2 file: the decrypted payload read as a stream
// (plain, or inflated piece by piece), and the gzip members of attachments
// stored compressed. zlib's state holds inflated (secret) bytes; its memory is
// wiped when released.

#include "KdbxUtil.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kdb::kdbx {

// The decrypted payload, plain or gzip, read as a stream. A gzip payload is
// inflated piece by piece into a bounded working buffer (or straight into a
// caller's buffer for large reads), so the whole of it is never held.
class PayloadStream {
public:
    static constexpr uint64_t kMaxPayload = uint64_t{1} << 31; // 2 GiB inflated
    static constexpr size_t kWorkingBuffer = size_t{256} << 10;

    PayloadStream() = default;
    ~PayloadStream();
    PayloadStream(const PayloadStream&) = delete;
    PayloadStream& operator=(const PayloadStream&) = delete;

    // `maxPayload` stands in for the 2 GiB limit (tests use a small one).
    [[nodiscard]] int open(const uint8_t* data, size_t size, bool gzip, uint64_t maxPayload = kMaxPayload);

    // Exactly `n` bytes into `out`: KPL_SUCCESS, KPL_INVALID_FILESTRUCTURE when
    // the payload ends first, KPL_KDBX_BAD_COMPRESSION, KPL_KDBX_PAYLOAD_TOO_LARGE.
    [[nodiscard]] int read(uint8_t* out, size_t n);
    // Plain payloads only: the next `n` bytes in place (no copy).
    [[nodiscard]] int borrow(size_t n, const uint8_t*& out);
    // The next piece, of any size; size 0 at the end.
    [[nodiscard]] int next(const uint8_t*& piece, size_t& size);

    [[nodiscard]] bool gzip() const { return m_gzip; }
    // The most bytes the rest of the payload can still inflate to: deflate
    // cannot compress better than 1032 to 1, and the 2 GiB limit holds.
    [[nodiscard]] uint64_t maxRemaining() const;

private:
    [[nodiscard]] int inflateInto(uint8_t* out, size_t want, size_t& got);

    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0; // plain: read position
    bool m_gzip = false;
    bool m_ended = false;
    bool m_zInit = false;
    z_stream m_z{};
    uint64_t m_produced = 0;
    uint64_t m_maxPayload = kMaxPayload;
    std::unique_ptr<uint8_t[]> m_work;
};

// One gzip member (an attachment stored compressed) inflated as its bytes
// arrive, appended to a buffer that grows with what comes out, so neither the
// compressed bytes nor an announced size are ever held in advance.
class GzipInflater {
public:
    GzipInflater() = default;
    ~GzipInflater();
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;

    // Output beyond `limit` bytes in all (whatever the caller took out of
    // `out` meanwhile) is KPL_KDBX_PAYLOAD_TOO_LARGE.
    [[nodiscard]] int start(uint64_t limit);
    // The next compressed bytes. KPL_SUCCESS, KPL_KDBX_BAD_COMPRESSION,
    // KPL_KDBX_PAYLOAD_TOO_LARGE, KPL_NO_MEMORY. Bytes after the member's end
    // are ignored.
    [[nodiscard]] int feed(const uint8_t* data, size_t size, SecretBuffer& out);
    // After the last bytes: KPL_KDBX_BAD_COMPRESSION unless the member ended.
    [[nodiscard]] int finish(SecretBuffer& out);
    [[nodiscard]] bool active() const { return m_init; }
    void reset();

private:
    [[nodiscard]] int run(SecretBuffer& out, bool last);

    z_stream m_z{};
    bool m_init = false;
    bool m_ended = false;
    uint64_t m_limit = 0;
    // Everything inflated since start(): the caller may empty `out` between
    // pieces (an attachment hashed as it arrives), the limit holds for all.
    uint64_t m_total = 0;
};

// Inflates a whole gzip member into `out`, allocated once from the size its
// trailer gives (a hint, bounded by what the input can inflate to).
// KPL_KDBX_BAD_COMPRESSION, or KPL_KDBX_PAYLOAD_TOO_LARGE past `limit` bytes.
[[nodiscard]] int gunzip(const uint8_t* data, size_t size, uint64_t limit, SecretBuffer& out);

} // namespace kdb::kdbx
