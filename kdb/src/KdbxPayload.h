#pragma once

// The payload of a KeePass 2 file between the header and the XML: the keys
// derived from the master key, the block streams (HMAC blocks in 4.x, hashed
// blocks inside the cipher text in 2.x and 3.x), decryption, and the gzip layer
// as a stream that the inner header and the XML parser read from.
//
// Everything works in place on the file's bytes: blocks are verified and their
// data moved together, then decrypted where they lie, so the plain payload is
// one contiguous range of the file buffer.

#include "Crypto.h"
#include "KdbxHeader.h"
#include "KdbxUtil.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kdb::kdbx {

struct PayloadKeys {
    Key32 cipherKey{}; // SHA-256(master seed || derived key)
    Key64 hmacBase{};  // SHA-512(master seed || derived key || 0x01), 4.x
    ~PayloadKeys();
};
void payloadKeys(const Header& h, const Key32& derived, PayloadKeys& out);

// 4.x: the HMAC that follows the header hash, keyed for block index 2^64-1.
// False means a wrong key (or a damaged header that still matched its hash).
[[nodiscard]] bool headerHmacMatches(const uint8_t* file, const Header& h, const PayloadKeys& keys);

// 2.x/3.x: decrypts the first 32 bytes of the cipher text on the side and
// compares them with the header's stream start bytes. False: a wrong key.
[[nodiscard]] bool streamStartMatches(const uint8_t* cipherText, size_t size, const Header& h, const PayloadKeys& keys);

// 4.x: whether the chain of HMAC blocks reaches its final (empty) block within
// [data, data + size): KPL_KDBX_TRUNCATED when it does not. Needs no key, so a
// cut file is reported before the key derivation runs.
[[nodiscard]] int checkHmacBlockChain(const uint8_t* data, size_t size);

// 4.x: verifies each HMAC block of [data, data + size) and moves the blocks'
// data together at `data`; `outSize` is the cipher text's length. Statuses:
// KPL_KDBX_TRUNCATED (no final block), KPL_KDBX_BLOCK_HASH.
[[nodiscard]] int unpackHmacBlocks(uint8_t* data, size_t size, const PayloadKeys& keys, size_t& outSize);

// Decrypts in place and removes the CBC padding. KPL_SUCCESS, KPL_KDBX_TRUNCATED
// (CBC text not whole blocks), or KPL_INVALID_FILESTRUCTURE (bad padding).
// 2.x/3.x files call it with `lenientPadding`: a bad padding is then left for
// the hashed blocks to judge (a file cut at a block boundary decrypts to
// correct bytes with no padding at all).
[[nodiscard]] int decryptPayload(const Header& h, const PayloadKeys& keys, uint8_t* data, size_t size,
                                 bool lenientPadding, size_t& plainSize, bool& paddingOk);

// 2.x/3.x: after the 32 stream start bytes, verifies each hashed block and
// moves their data together at `data`; `endPos` is where the final block ends.
// KPL_KDBX_TRUNCATED, KPL_KDBX_BLOCK_HASH.
[[nodiscard]] int unpackHashedBlocks(uint8_t* data, size_t size, size_t& outSize, size_t& endPos);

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
