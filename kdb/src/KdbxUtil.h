#pragma once

// Small pieces the KeePass 2 (.kdbx) reader shares: containers that wipe what
// they held when they let go of it, the little-endian reads, and a base64 decoder
// that takes its text in pieces (XML hands character data over in chunks).

#include "Crypto.h"
#include "LittleEndian.h"
#include "Secret.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace kdb::kdbx {

// Strings and byte vectors whose released buffers are wiped (the allocator of
// Secret.h). A string keeps a short text inside itself, where no allocator sees
// it: wipeText covers that.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using SecretByteVector = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// Overwrites a string's bytes in place (the allocator covers its heap buffer
// when it is released; this covers short strings stored inside the object).
template <typename S> void wipeText(S& s) {
    wipe(s.data(), s.size());
    s.clear();
}

// Bytes of a size known (or guessed) in advance: allocated without being
// zeroed, so pages that a lying size announces are never touched, and wiped
// up to what was written when released. Grows like a vector when appended to.
class SecretBuffer {
public:
    using value_type = uint8_t;

    SecretBuffer() = default;
    ~SecretBuffer() { release(); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&& o) noexcept { *this = std::move(o); }
    SecretBuffer& operator=(SecretBuffer&& o) noexcept {
        if (this != &o) {
            release();
            m_data = o.m_data;
            m_size = o.m_size;
            m_capacity = o.m_capacity;
            o.m_data = nullptr;
            o.m_size = o.m_capacity = 0;
        }
        return *this;
    }

    // Room for `capacity` bytes in all, keeping what is there. False when
    // memory runs out.
    [[nodiscard]] bool reserve(size_t capacity) {
        if (capacity <= m_capacity) {
            return true;
        }
        auto* fresh = new (std::nothrow) uint8_t[capacity];
        if (fresh == nullptr) {
            return false;
        }
        const size_t kept = m_size;
        if (kept != 0) {
            std::memcpy(fresh, m_data, kept);
        }
        release();
        m_data = fresh;
        m_size = kept;
        m_capacity = capacity;
        return true;
    }
    // Appends one byte (growing by doubling); throws std::bad_alloc like a vector.
    void push_back(uint8_t b) {
        if (m_size == m_capacity && !reserve(m_capacity < 4096 ? 4096 : m_capacity * 2)) {
            throw std::bad_alloc();
        }
        m_data[m_size++] = b;
    }
    // The caller wrote up to `size` bytes (within the capacity).
    void setSize(size_t size) { m_size = size; }
    void clear() {
        wipe(m_data, m_size);
        m_size = 0;
    }
    void release() {
        wipe(m_data, m_size);
        delete[] m_data;
        m_data = nullptr;
        m_size = m_capacity = 0;
    }

    [[nodiscard]] uint8_t* data() { return m_data; }
    [[nodiscard]] const uint8_t* data() const { return m_data; }
    [[nodiscard]] size_t size() const { return m_size; }
    [[nodiscard]] size_t capacity() const { return m_capacity; }
    [[nodiscard]] bool empty() const { return m_size == 0; }
    uint8_t& operator[](size_t i) { return m_data[i]; }

private:
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// The KeePass 2 reader's code (and its tests) names them from this namespace.
using kdb::le16;
using kdb::le32;
using kdb::le64;
using kdb::putLe32;
using kdb::putLe64;

// Base64 as KeePass writes it, fed in pieces. White space anywhere is skipped.
// Strict mode wants the padding ('=' to a multiple of four characters), as
// .NET's decoder does (key files); lenient mode also takes text whose padding
// was left off (some writers of the XML payload). Any other character, or
// data after the padding, is an error either way.
class Base64Decoder {
public:
    explicit Base64Decoder(bool strict) : m_strict(strict) {}

    // Appends the bytes decoded so far to `out`. False on a bad character.
    template <typename Out> [[nodiscard]] bool feed(const char* text, size_t size, Out& out);
    // Flushes what is left; false when the text ends in a way base64 cannot.
    template <typename Out> [[nodiscard]] bool finish(Out& out);
    void reset() {
        m_bits = 0;
        m_count = 0;
        m_padding = 0;
    }

private:
    bool m_strict;
    uint32_t m_bits = 0;
    int m_count = 0;   // characters in the current quantum
    int m_padding = 0; // '=' seen
};

inline int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

inline bool isXmlSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

template <typename Out> bool Base64Decoder::feed(const char* text, size_t size, Out& out) {
    using V = typename Out::value_type;
    for (size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (isXmlSpace(c)) {
            continue;
        }
        if (c == '=') {
            // Padding only in the last two places of a quantum.
            if (m_count < 2) {
                return false;
            }
            ++m_padding;
            m_bits <<= 6;
        } else {
            const int v = base64Value(c);
            if (v < 0 || m_padding != 0) {
                return false;
            }
            m_bits = (m_bits << 6) | static_cast<uint32_t>(v);
        }
        if (++m_count == 4) {
            out.push_back(static_cast<V>(m_bits >> 16));
            if (m_padding < 2) {
                out.push_back(static_cast<V>(m_bits >> 8));
            }
            if (m_padding < 1) {
                out.push_back(static_cast<V>(m_bits));
            }
            m_count = 0;
            m_bits = 0;
            // After a padded quantum the text must end: m_padding stays set.
        }
    }
    return true;
}

template <typename Out> bool Base64Decoder::finish(Out& out) {
    using V = typename Out::value_type;
    const int count = m_count;
    const int dataChars = m_count - m_padding;
    uint32_t bits = m_bits;
    reset();
    if (count == 0) {
        return true;
    }
    // An incomplete quantum: only lenient mode takes it, and only when it holds
    // at least one whole byte.
    if (m_strict || dataChars < 2) {
        return false;
    }
    bits <<= 6 * (4 - count);
    out.push_back(static_cast<V>(bits >> 16));
    if (dataChars == 3) {
        out.push_back(static_cast<V>(bits >> 8));
    }
    return true;
}

} // namespace kdb::kdbx
