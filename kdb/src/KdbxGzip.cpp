/*
 * Reads a decrypted KeePass 2 payload as a stream and inflates gzip members. Every inflated byte
 * is bounded by a limit, and every zlib block or working buffer is wiped when released.
 * PayloadStream::open must come before read, borrow or next. A plain payload is served straight
 * from the caller's bytes, which must outlive the stream. A gzip payload is inflated on demand,
 * either into the lazily allocated working buffer or into the caller's buffer. GzipInflater runs
 * start, then any number of feed calls, then finish, growing a SecretBuffer as output arrives.
 * gunzip drives it once over a whole member.
 */
#include "KdbxGzip.h"

#include <KeePassLibC.h>

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kdb::kdbx {
namespace {

constexpr size_t kPlainPiece = size_t{1} << 20; // what the parser gets at once from a plain payload
// deflate's best case is 1032 output bytes per input byte.
constexpr uint64_t kDeflateMaxRatio = 1032;

// zlib's state holds a window of inflated (secret) bytes: wipe it on release.
voidpf zAlloc(voidpf /*opaque*/, uInt items, uInt size) {
    return std::malloc(static_cast<size_t>(items) * size);
}
void zFree(voidpf /*opaque*/, voidpf p) {
    if (p != nullptr) {
        // The usable size covers the whole block, including any slack beyond the requested size.
        wipe(p, malloc_usable_size(p));
        std::free(p);
    }
}

} // namespace

// inflateEnd releases zlib's window through zFree. The working buffer is wiped at its full size
// because inflated bytes may lie anywhere in it.
PayloadStream::~PayloadStream() {
    if (m_zInit) {
        inflateEnd(&m_z);
    }
    if (m_work) {
        wipe(m_work.get(), kWorkingBuffer);
    }
}

int PayloadStream::open(const uint8_t* data, size_t size, bool gzip, uint64_t maxPayload) {
    m_maxPayload = maxPayload;
    m_data = data;
    m_size = size;
    m_pos = 0;
    m_gzip = gzip;
    if (!gzip) {
        // A plain payload's size is known, so it is checked once here. A gzip payload is checked
        // as each inflate call produces bytes.
        return size > m_maxPayload ? KPL_KDBX_PAYLOAD_TOO_LARGE : KPL_SUCCESS;
    }
    m_z = z_stream{};
    m_z.zalloc = zAlloc;
    m_z.zfree = zFree;
    // 16 + window bits: a gzip member, nothing else.
    if (inflateInit2(&m_z, 16 + MAX_WBITS) != Z_OK) {
        // Any inflateInit2 failure is reported as KPL_NO_MEMORY.
        return KPL_NO_MEMORY;
    }
    m_zInit = true;
    return KPL_SUCCESS;
}

uint64_t PayloadStream::maxRemaining() const {
    if (!m_gzip) {
        return m_size - m_pos;
    }
    if (m_ended) {
        return 0;
    }
    // The input counts both bytes not yet handed to zlib and bytes zlib still holds. For example,
    // 1000 of them allow at most 1000 × 1032 + 65536 = 1,097,536 bytes, further capped by the
    // limit minus what was already produced.
    const uint64_t input = (m_size - m_pos) + m_z.avail_in;
    return std::min<uint64_t>(m_maxPayload - std::min(m_produced, m_maxPayload), input * kDeflateMaxRatio + 65536);
}

int PayloadStream::inflateInto(uint8_t* out, size_t want, size_t& got) {
    got = 0;
    while (got < want && !m_ended) {
        if (m_z.avail_in == 0 && m_pos < m_size) {
            // avail_in is a uInt, so the input goes to zlib in pieces of at most UINT_MAX bytes.
            const size_t n = std::min<size_t>(m_size - m_pos, UINT_MAX);
            m_z.next_in = const_cast<Bytef*>(m_data + m_pos);
            m_z.avail_in = static_cast<uInt>(n);
            m_pos += n;
        }
        const size_t ask = std::min<size_t>(want - got, UINT_MAX);
        m_z.next_out = out + got;
        m_z.avail_out = static_cast<uInt>(ask);
        const int ret = inflate(&m_z, Z_NO_FLUSH);
        const size_t made = ask - m_z.avail_out;
        got += made;
        m_produced += made;
        // The limit is checked after each call, so a single call may pass it before the read is
        // refused.
        if (m_produced > m_maxPayload) {
            return KPL_KDBX_PAYLOAD_TOO_LARGE;
        }
        if (ret == Z_STREAM_END) {
            m_ended = true;
        } else if (ret == Z_BUF_ERROR && m_z.avail_in == 0 && m_pos == m_size) {
            return KPL_KDBX_BAD_COMPRESSION; // the compressed stream stops short
        } else if (ret != Z_OK) {
            return ret == Z_MEM_ERROR ? KPL_NO_MEMORY : KPL_KDBX_BAD_COMPRESSION;
        }
    }
    return KPL_SUCCESS;
}

int PayloadStream::read(uint8_t* out, size_t n) {
    if (n == 0) {
        return KPL_SUCCESS;
    }
    if (!m_gzip) {
        // Written as a subtraction so that a huge `n` cannot overflow m_pos + n.
        if (m_size - m_pos < n) {
            return KPL_INVALID_FILESTRUCTURE;
        }
        std::memcpy(out, m_data + m_pos, n);
        m_pos += n;
        return KPL_SUCCESS;
    }
    size_t got = 0;
    if (const int st = inflateInto(out, n, got); st != KPL_SUCCESS) {
        return st;
    }
    // A stream that ends before `n` bytes counts as a short payload, not as bad compression.
    return got == n ? KPL_SUCCESS : KPL_INVALID_FILESTRUCTURE;
}

int PayloadStream::borrow(size_t n, const uint8_t*& out) {
    if (m_gzip || m_size - m_pos < n) {
        return KPL_INVALID_FILESTRUCTURE;
    }
    out = m_data + m_pos;
    m_pos += n;
    return KPL_SUCCESS;
}

int PayloadStream::next(const uint8_t*& piece, size_t& size) {
    if (!m_gzip) {
        // For example, a 2.5 MiB payload gives pieces of 1, 1 and 0.5 MiB, then 0.
        size = std::min(kPlainPiece, m_size - m_pos);
        piece = m_data + m_pos;
        m_pos += size;
        return KPL_SUCCESS;
    }
    if (!m_work) {
        m_work.reset(new (std::nothrow) uint8_t[kWorkingBuffer]);
        if (!m_work) {
            return KPL_NO_MEMORY;
        }
    }
    // The piece is overwritten by the next call.
    piece = m_work.get();
    return inflateInto(m_work.get(), kWorkingBuffer, size);
}

GzipInflater::~GzipInflater() {
    reset();
}

void GzipInflater::reset() {
    if (m_init) {
        inflateEnd(&m_z);
    }
    m_init = false;
    m_ended = false;
}

int GzipInflater::start(uint64_t limit) {
    reset();
    m_z = z_stream{};
    m_z.zalloc = zAlloc;
    m_z.zfree = zFree;
    if (inflateInit2(&m_z, 16 + MAX_WBITS) != Z_OK) {
        return KPL_NO_MEMORY;
    }
    m_init = true;
    m_limit = limit;
    m_total = 0;
    return KPL_SUCCESS;
}

int GzipInflater::run(SecretBuffer& out, bool last) {
    // With `last` set, zlib keeps getting called without new input until the member ends or no
    // progress can be made.
    while (!m_ended && (m_z.avail_in != 0 || last)) {
        if (out.size() == out.capacity()) {
            // Grow by doubling, up to one byte past the limit (to tell "the
            // limit exactly" from "more").
            const uint64_t want = std::max<uint64_t>(4096, uint64_t{out.capacity()} * 2);
            // Example: with limit 100 and nothing inflated, an empty buffer reserves min(4096,
            // 101) = 101 bytes. A 101st output byte then fails the limit check, while exactly 100
            // bytes followed by the stream end succeed.
            const uint64_t capped = std::min<uint64_t>(want, out.size() + (m_limit + 1 - m_total));
            if (capped <= out.capacity()) {
                return KPL_KDBX_PAYLOAD_TOO_LARGE;
            }
            if (!out.reserve(static_cast<size_t>(capped))) {
                return KPL_NO_MEMORY;
            }
        }
        const size_t room = std::min<size_t>(out.capacity() - out.size(), UINT_MAX);
        m_z.next_out = out.data() + out.size();
        m_z.avail_out = static_cast<uInt>(room);
        const int ret = inflate(&m_z, Z_NO_FLUSH);
        out.setSize(out.size() + (room - m_z.avail_out));
        m_total += room - m_z.avail_out;
        if (m_total > m_limit) {
            return KPL_KDBX_PAYLOAD_TOO_LARGE;
        }
        if (ret == Z_STREAM_END) {
            m_ended = true;
        } else if (ret == Z_MEM_ERROR) {
            return KPL_NO_MEMORY;
        } else if (ret == Z_BUF_ERROR) {
            // Room left but no progress means zlib has used up its input.
            if (m_z.avail_out != 0) {
                break; // no progress possible without more input
            }
        } else if (ret != Z_OK) {
            return KPL_KDBX_BAD_COMPRESSION;
        }
    }
    return KPL_SUCCESS;
}

int GzipInflater::feed(const uint8_t* data, size_t size, SecretBuffer& out) {
    while (size != 0 && !m_ended) {
        const size_t n = std::min<size_t>(size, UINT_MAX);
        m_z.next_in = const_cast<Bytef*>(data);
        m_z.avail_in = static_cast<uInt>(n);
        if (const int st = run(out, false); st != KPL_SUCCESS) {
            return st;
        }
        data += n;
        size -= n;
    }
    // Bytes left after the member's end are dropped, and so is zlib's pointer into the caller's
    // data.
    m_z.avail_in = 0;
    return KPL_SUCCESS;
}

int GzipInflater::finish(SecretBuffer& out) {
    if (const int st = run(out, true); st != KPL_SUCCESS) {
        return st;
    }
    return m_ended ? KPL_SUCCESS : KPL_KDBX_BAD_COMPRESSION;
}

int gunzip(const uint8_t* data, size_t size, uint64_t limit, SecretBuffer& out) {
    out.release();
    // Not zeroed: an inflated hint costs no memory until bytes arrive.
    const uint64_t cap = std::min<uint64_t>(limit + 1, static_cast<uint64_t>(size) * kDeflateMaxRatio + 65536);
    // A gzip trailer's last four bytes give the inflated size modulo 2^32. For example, 100
    // compressed bytes cap the hint at 100 × 1032 + 65536 = 168,736, whatever the trailer claims.
    const uint64_t hinted = size >= 4 ? le32(data + size - 4) : 0;
    if (!out.reserve(static_cast<size_t>(std::clamp<uint64_t>(hinted, 1, cap)))) {
        return KPL_NO_MEMORY;
    }
    GzipInflater z;
    if (const int st = z.start(limit); st != KPL_SUCCESS) {
        return st;
    }
    if (const int st = z.feed(data, size, out); st != KPL_SUCCESS) {
        return st;
    }
    return z.finish(out);
}

} // namespace kdb::kdbx
