/*
 * Decodes and re-encodes text, built on one strict UTF-8 decoder, decodeUtf8. firstInvalidUtf8 and
 * fieldUsableInPlace scan with an eight-byte ASCII fast path and fall back to decodeUtf8 one
 * sequence at a time. decodeFieldText rebuilds standard UTF-8, joining surrogate pairs and writing
 * U+FFFD for bad input. passwordCandidates runs toCodePoints, then the Windows-1252 and Latin-1
 * encoders, and keeps the distinct results. Password bytes pass only through SecretCodePoints and
 * SecretBytes, whose allocator wipes released buffers.
 */
#include "Text.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kdb {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Chooses 1 to 4 bytes by range. For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3 and
// 0x80|(0xE9&0x3F) = 0xA9, so C3 A9. Callers pass values up to 0x10FFFF: decoded code points,
// joined pairs, or kReplacement.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A continuation byte has the bit pattern 10xxxxxx.
bool isCont(uint8_t b) {
    return (b & 0xC0) == 0x80;
}

} // namespace

std::optional<char32_t> decodeUtf8(const uint8_t* p, const uint8_t* end, size_t& len) {
    // p[0] is read unchecked, so callers must pass p < end; len stays 1 on every failure, letting
    // a scanner step past one bad byte.
    const uint8_t b0 = p[0];
    len = 1;
    if (b0 < 0x80) {
        return b0;
    }
    const size_t avail = static_cast<size_t>(end - p);
    // Lead bytes C0 and C1 fall through to nullopt because they could only start overlong 2-byte
    // forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (avail >= 2 && isCont(p[1])) {
            len = 2;
            return static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F));
        }
        return std::nullopt;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (avail >= 3 && isCont(p[1]) && isCont(p[2])) {
            const char32_t cp = static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            // Rejects overlong 3-byte forms such as E0 80 80; ED A0..BF sequences pass and yield
            // surrogates.
            if (cp >= 0x800) {
                len = 3;
                return cp;
            }
        }
        return std::nullopt;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (avail >= 4 && isCont(p[1]) && isCont(p[2]) && isCont(p[3])) {
            const char32_t cp = static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                                      ((p[2] & 0x3F) << 6) | (p[3] & 0x3F));
            // Below 0x10000 is an overlong form, and F4 90 or above exceeds U+10FFFF.
            if (cp >= 0x10000 && cp <= 0x10FFFF) {
                len = 4;
                return cp;
            }
        }
        return std::nullopt;
    }
    // Lone continuation bytes 80..BF and leads F5..FF start no sequence.
    return std::nullopt;
}

// Unlike decodeUtf8, treats surrogates as invalid; the offset returned is the lead byte of the bad
// sequence.
size_t firstInvalidUtf8(const uint8_t* data, size_t size) {
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    while (p < end) {
        // Plain ASCII goes eight bytes at a time.
        while (end - p >= 8) {
            uint64_t w = 0;
            std::memcpy(&w, p, 8);
            // A set top bit means a non-ASCII byte among the eight; the loop below then decodes
            // from the first of them.
            if ((w & 0x8080808080808080ULL) != 0) {
                break;
            }
            p += 8;
        }
        if (p == end) {
            break;
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        size_t len = 0;
        const auto cp = decodeUtf8(p, end, len);
        if (!cp || isSurrogate(*cp)) {
            return static_cast<size_t>(p - data);
        }
        p += len;
    }
    return size;
}

namespace {

bool isHighSurrogate(char32_t cp) {
    return cp >= 0xD800 && cp <= 0xDBFF;
}
bool isLowSurrogate(char32_t cp) {
    return cp >= 0xDC00 && cp <= 0xDFFF;
}

// Strict UTF-8 to code points; nullopt when the bytes are not valid UTF-8.
std::optional<SecretCodePoints> toCodePoints(std::string_view s) {
    // Every code point takes at least one byte, so reserving s.size() means out never reallocates.
    // A single surrogate rejects the whole text.
    SecretCodePoints out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const uint8_t* end = p + s.size();
    while (p < end) {
        size_t len = 0;
        const auto cp = decodeUtf8(p, end, len);
        if (!cp || isSurrogate(*cp)) {
            return std::nullopt;
        }
        out.push_back(*cp);
        p += len;
    }
    return out;
}

// Windows-1252 bytes 0x80..0x9F; 0 marks the five unassigned positions.
constexpr char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Maps ASCII and A0..FF to the same byte, and other code points to 0x80 plus their index in
// kCp1252High. Any code point not in the table, U+0080..U+009F included, makes the whole text
// unrepresentable.
std::optional<SecretBytes> toCp1252(const SecretCodePoints& text) {
    SecretBytes out;
    out.reserve(text.size());
    for (char32_t cp : text) {
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            out.push_back(static_cast<char>(cp));
            continue;
        }
        const auto* hit = std::find(std::begin(kCp1252High), std::end(kCp1252High), cp);
        if (cp == 0 || hit == std::end(kCp1252High)) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(0x80 + (hit - std::begin(kCp1252High))));
    }
    return out;
}

// Latin-1 maps U+0000..U+00FF to one byte each, so any larger code point rejects the text.
std::optional<SecretBytes> toLatin1(const SecretCodePoints& text) {
    SecretBytes out;
    out.reserve(text.size());
    for (char32_t cp : text) {
        if (cp > 0xFF) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(cp));
    }
    return out;
}

} // namespace

// Null or zero size gives an empty string; bytes after the first NUL are ignored.
std::string decodeFieldText(const uint8_t* data, size_t size) {
    if (data == nullptr || size == 0) {
        return {};
    }
    const uint8_t* end = data;
    while (end < data + size && *end != 0) {
        ++end;
    }
    const size_t n = static_cast<size_t>(end - data);
    // Nearly every field is ASCII: copy it straight.
    if (std::all_of(data, end, [](uint8_t b) { return b < 0x80; })) {
        return std::string(reinterpret_cast<const char*>(data), n);
    }
    std::string out;
    // Only a hint: each U+FFFD takes 3 bytes in place of 1 bad byte, so the output can grow past
    // n.
    out.reserve(n + 8);
    const uint8_t* p = data;
    while (p < end) {
        size_t len = 0;
        const auto cp = decodeUtf8(p, end, len);
        // A high surrogate is joined only with a low one right after it. For example, ED A0 BD ED
        // B8 80 decodes to D83D and DE00, and 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as
        // F0 9F 98 80.
        if (cp && isHighSurrogate(*cp)) {
            size_t len2 = 0;
            const auto low = (p + len < end) ? decodeUtf8(p + len, end, len2) : std::nullopt;
            if (low && isLowSurrogate(*low)) {
                appendUtf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
                len += len2;
            } else {
                // An unpaired high surrogate becomes one U+FFFD for its three bytes, and the next
                // sequence is decoded on its own.
                appendUtf8(out, kReplacement);
            }
        } else if (!cp || isLowSurrogate(*cp)) {
            // An invalid byte has len 1, so it gets one U+FFFD per byte; a lone low surrogate gets
            // one U+FFFD for all three of its bytes.
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, *cp);
        }
        p += len;
    }
    return out;
}

// Also false for valid bytes that contain no NUL within size, since the caller would need a
// terminated copy.
bool fieldUsableInPlace(const uint8_t* data, size_t size) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    while (true) {
        // Plain ASCII goes eight bytes at a time until a NUL or a byte >= 0x80.
        while (end - p >= 8) {
            uint64_t w = 0;
            std::memcpy(&w, p, 8);
            // (w - ones) & ~w sets the top bit of a zero byte, for example 0x00 - 0x01 borrows to
            // 0xFF, & 0xFF keeps 0x80; or-ing w adds bytes of 0x80 or more. A hit only hands over
            // to the exact byte loop.
            if ((((w - kOnes) & ~w) | w) & kHigh) {
                break;
            }
            p += 8;
        }
        if (p >= end) {
            return false; // no terminator of its own: needs a copy
        }
        if (*p == 0) {
            return true;
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        size_t len = 0;
        const auto cp = decodeUtf8(p, end, len);
        if (!cp || isSurrogate(*cp)) {
            return false;
        }
        p += len;
    }
}

// For example, "é" (C3 A9) gives E9 in Windows-1252, E9 again in Latin-1 (dropped as a duplicate)
// and C3 A9 as given: two candidates. Pure ASCII yields one.
std::vector<SecretBytes> passwordCandidates(std::string_view utf8Password) {
    std::vector<SecretBytes> out;
    out.reserve(3);
    // A duplicate is dropped here, and its buffer wiped as it goes.
    auto add = [&out](SecretBytes s) {
        // Compares contents with each earlier candidate; there are at most three, so the linear
        // search stays short.
        if (std::find(out.begin(), out.end(), s) == out.end()) {
            out.push_back(std::move(s));
        }
    };
    if (const auto text = toCodePoints(utf8Password)) {
        if (auto cp1252 = toCp1252(*text)) {
            add(std::move(*cp1252));
        }
        if (auto latin1 = toLatin1(*text)) {
            add(std::move(*latin1));
        }
    }
    // The given bytes are always added last, valid UTF-8 or not, so the result always holds at
    // least one candidate.
    add(SecretBytes(utf8Password.begin(), utf8Password.end()));
    return out;
}

} // namespace kdb
