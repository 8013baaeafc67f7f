/*
 * Text helpers for a test server: matching header names without regard to case, parsing
 * URL-encoded form bodies and query strings, decoding quoted-printable, encoding and decoding
 * base64, producing SHA-256 hex digests through OpenSSL, and turning JSON values and header lists
 * into text or JSON. The functions keep no state; the only things they share are the base64
 * alphabet and the hex-digit helper. queryValue is built on formFields, which decodes each name
 * and value with formDecode.
 */
#include "Codecs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vlt::testserver {

namespace {

// A 6-bit value is the index of its character here, and base64Decode recovers the value from a
// character's position among the first 64 entries.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Turns '+' into a space and each valid %XX escape into one byte; a '%' without two hex digits
// after it is copied as is, so "a%2Bb+c%zz" gives "a+b c%zz".
std::string formDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

// Each byte goes through unsigned char before tolower, because passing a negative char to tolower
// is undefined behaviour.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Collects every matching value in list order, keeping duplicates; gives an empty vector when no
// name matches.
std::vector<std::string> headerValues(const HeaderList& headers, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
        if (equalsIgnoreCase(n, name)) {
            out.push_back(v);
        }
    }
    return out;
}

// Empty pairs are skipped, a pair with no '=' gets an empty value, and emplace does not overwrite,
// so the first copy of a repeated name wins: "a=1&&a=2&b" gives {a:"1", b:""}.
std::map<std::string, std::string> formFields(std::string_view body) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t amp = body.find('&', start);
        std::string_view pair = body.substr(start, amp == std::string_view::npos ? body.size() - start : amp - start);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            std::string name = formDecode(pair.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
            out.emplace(std::move(name), std::move(value));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
    return out;
}

// A missing name and a name with an empty value both come back as an empty string.
std::string queryValue(const std::string& query, const std::string& name) {
    auto fields = formFields(query);
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

// Turns "=XX" into one byte and drops "=\r\n" soft line breaks; any other '=' makes the function
// return the whole input unchanged instead of a partly decoded result.
std::string decodeQuotedPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
            continue;
        }
        // substr is safe at the end of the text, since i + 1 is never past size().
        if (text.substr(i + 1, 2) == "\r\n") { // soft line break
            i += 2;
            continue;
        }
        if (i + 2 < text.size()) {
            int hi = hexDigit(text[i + 1]);
            int lo = hexDigit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        return std::string(text);
    }
    return out;
}

// Each full 3-byte group becomes four characters, and one or two leftover bytes are padded with
// "==" or "=". For example "Ma" is 0x4D6100, which splits into 19, 22 and 4 and gives "TWE=".
std::string base64Encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Adds 6 bits per character and writes out a byte once 8 or more are buffered; fewer than 8
// leftover bits are dropped. Decoding stops at the first '=' and ignores whatever follows. Any
// other character outside the alphabet, whitespace included, gives nullopt. Only the low bits of
// buf are read, so its upper bits can wrap harmlessly.
std::optional<std::string> base64Decode(std::string_view in) {
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') {
            break;
        }
        const char* p = std::find(kBase64, kBase64 + 64, c);
        if (p == kBase64 + 64) {
            return std::nullopt;
        }
        buf = (buf << 6) | static_cast<unsigned>(p - kBase64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buf >> bits) & 0xFF);
        }
    }
    return out;
}

// Writes each digest byte as two lowercase hex digits.
std::string sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

// Input that is not an object gives an empty object.
Json memberTexts(const Json& object) {
    Json out = Json::object();
    if (object.is_object()) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            out[it.key()] = memberText(it.value());
        }
    }
    return out;
}

// Strings come back without quotes and objects and arrays become empty; other scalars use dump, so
// 5 gives "5" and null gives "null".
std::string memberText(const Json& v) {
    if (v.is_string()) {
        return v.get<std::string>();
    }
    if (v.is_object() || v.is_array()) {
        return {};
    }
    return v.dump();
}

std::string dumpJson(const Json& j) {
    // Compact output that leaves non-ASCII as is and replaces invalid UTF-8 instead of throwing.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Each header becomes a [name, value] pair, keeping order and duplicates.
Json headerListJson(const HeaderList& headers) {
    Json out = Json::array();
    for (const auto& [n, v] : headers) {
        out.push_back(Json::array({n, v}));
    }
    return out;
}

} // namespace vlt::testserver
