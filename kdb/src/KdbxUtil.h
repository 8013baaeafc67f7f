#pragma once

// Small pieces the KeePass 2 (.kdbx) reader shares: containers that wipe what
// they held when they let go of it, little-endian reads, and a base64 decoder
// that takes its text in pieces (XML hands character data over in chunks).

#include "Crypto.h"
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
            data_ = o.data_;
            size_ = o.size_;
            capacity_ = o.capacity_;
            o.data_ = nullptr;
            o.size_ = o.capacity_ = 0;
        }
        return *this;
    }

    // Room for `capacity` bytes in all, keeping what is there. False when
    // memory runs out.
    [[nodiscard]] bool reserve(size_t capacity) {
        if (capacity <= capacity_) {
            return true;
        }
        auto* fresh = new (std::nothrow) uint8_t[capacity];
        if (fresh == nullptr) {
            return false;
        }
        const size_t kept = size_;
        if (kept != 0) {
            std::memcpy(fresh, data_, kept);
        }
        release();
        data_ = fresh;
        size_ = kept;
        capacity_ = capacity;
        return true;
    }
    // Appends one byte (growing by doubling); throws std::bad_alloc like a vector.
    void push_back(uint8_t b) {
        if (size_ == capacity_ && !reserve(capacity_ < 4096 ? 4096 : capacity_ * 2)) {
            throw std::bad_alloc();
        }
        data_[size_++] = b;
    }
    // The caller wrote up to `size` bytes (within the capacity).
    void setSize(size_t size) { size_ = size; }
    void clear() {
        wipe(data_, size_);
        size_ = 0;
    }
    void release() {
        wipe(data_, size_);
        delete[] data_;
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

    [[nodiscard]] uint8_t* data() { return data_; }
    [[nodiscard]] const uint8_t* data() const { return data_; }
    [[nodiscard]] size_t size() const { return size_; }
    [[nodiscard]] size_t capacity() const { return capacity_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    uint8_t& operator[](size_t i) { return data_[i]; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

inline uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64(const uint8_t* p) {
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}
inline void putLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Base64 as KeePass writes it, fed in pieces. White space anywhere is skipped.
// Strict mode wants the padding ('=' to a multiple of four characters), as
// .NET's decoder does (key files); lenient mode also takes text whose padding
// was left off (some writers of the XML payload). Any other character, or
// data after the padding, is an error either way.
class Base64Decoder {
public:
    explicit Base64Decoder(bool strict) : strict_(strict) {}

    // Appends the bytes decoded so far to `out`. False on a bad character.
    template <typename Out> [[nodiscard]] bool feed(const char* text, size_t size, Out& out);
    // Flushes what is left; false when the text ends in a way base64 cannot.
    template <typename Out> [[nodiscard]] bool finish(Out& out);
    void reset() {
        bits_ = 0;
        count_ = 0;
        padding_ = 0;
    }

private:
    bool strict_;
    uint32_t bits_ = 0;
    int count_ = 0;   // characters in the current quantum
    int padding_ = 0; // '=' seen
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
            if (count_ < 2) {
                return false;
            }
            ++padding_;
            bits_ <<= 6;
        } else {
            const int v = base64Value(c);
            if (v < 0 || padding_ != 0) {
                return false;
            }
            bits_ = (bits_ << 6) | static_cast<uint32_t>(v);
        }
        if (++count_ == 4) {
            out.push_back(static_cast<V>(bits_ >> 16));
            if (padding_ < 2) {
                out.push_back(static_cast<V>(bits_ >> 8));
            }
            if (padding_ < 1) {
                out.push_back(static_cast<V>(bits_));
            }
            count_ = 0;
            bits_ = 0;
            // After a padded quantum the text must end: padding_ stays set.
        }
    }
    return true;
}

template <typename Out> bool Base64Decoder::finish(Out& out) {
    using V = typename Out::value_type;
    const int count = count_;
    const int dataChars = count_ - padding_;
    uint32_t bits = bits_;
    reset();
    if (count == 0) {
        return true;
    }
    // An incomplete quantum: only lenient mode takes it, and only when it holds
    // at least one whole byte.
    if (strict_ || dataChars < 2) {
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
