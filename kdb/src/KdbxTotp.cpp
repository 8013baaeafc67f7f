/*
 * Reads one-time-password secrets from an entry's custom fields and turns them into "TOTP: "
 * lines. convertTotp runs one reader per scheme: the `otp` field, read as an otpauth URI or as
 * KeeOtp parameters; the TimeOtp-* and HmacOtp-* fields; and the TOTP Seed pair. Each reader fills
 * a SchemeReading with parameters and the field indices it used. A readable scheme without a
 * stored URI gets one from canonicalOtpUri. parseOtpauthUri then reads every URI back, and otpCode
 * must give the same codes for it as for its source at kCheckTimes. Decoded secrets and temporary
 * text sit in secret buffers and are wiped once they are used.
 */
#include "KdbxTotp.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kdb::kdbx {
namespace {

// The RFC 4648 Base32 alphabet: a character's index in it is its 5-bit value, both when decoding
// and when encoding.
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Steam's 26 characters: no vowels, no digits that read like letters.
constexpr char kSteamAlphabet[] = "23456789BCDFGHJKMNPQRTVWXY";

// Only these four ASCII characters count as white space; any other byte is kept by trim and by the
// decoders.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Folds ASCII letters only; bytes outside A–Z, UTF-8 bytes included, compare as they are.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A plain decimal (digits only, at least one) that fits in 64 bits.
bool parseNumber(std::string_view s, uint64_t& out) {
    if (s.empty()) {
        return false;
    }
    uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto d = static_cast<uint64_t>(c - '0');
        // Rejects before multiplying, so v * 10 + d never wraps: with v = 1844674407370955161, d =
        // 6 fails because (UINT64_MAX − 6) / 10 is one less, while d = 5 passes and gives exactly
        // UINT64_MAX.
        if (v > (UINT64_MAX - d) / 10) {
            return false;
        }
        v = v * 10 + d;
    }
    out = v;
    return true;
}

bool parseDigits(std::string_view s, OtpParams& p) {
    uint64_t v = 0;
    // p.digits is written only on success, so a rejected value leaves the previous digit count in
    // place.
    if (!parseNumber(s, v) || v < kMinOtpDigits || v > kMaxOtpDigits) {
        return false;
    }
    p.digits = static_cast<int>(v);
    return true;
}

bool parsePeriod(std::string_view s, OtpParams& p) {
    uint64_t v = 0;
    if (!parseNumber(s, v) || v < 1 || v > kMaxOtpPeriod) {
        return false;
    }
    p.period = static_cast<uint32_t>(v);
    return true;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = lower(c);
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

bool decodeHex(std::string_view text, SecretByteVector& out) {
    out.clear();
    int high = -1;
    for (const char c : text) {
        if (isSpace(c)) {
            continue;
        }
        const int v = hexDigit(c);
        if (v < 0) {
            return false;
        }
        // A byte is complete after two digits, and white space may fall between them ("a b" gives
        // 0xAB); a dangling high nibble makes the result false.
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>((high << 4) | v));
            high = -1;
        }
    }
    return high < 0;
}

bool decodeBase64(std::string_view text, SecretByteVector& out) {
    out.clear();
    Base64Decoder decoder(false);
    // Both feed and finish must succeed; `out` holds whatever either call produced even on
    // failure.
    return decoder.feed(text.data(), text.size(), out) && decoder.finish(out);
}

// %XX escapes decoded; false on a broken one.
bool percentDecode(std::string_view s, SecretString& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Two characters must follow '%': "a%3Ab" decodes to "a:b", while a trailing "%4" or "%zz"
        // fails the whole value.
        if (i + 2 >= s.size()) {
            return false;
        }
        const int h = hexDigit(s[i + 1]);
        const int l = hexDigit(s[i + 2]);
        if (h < 0 || l < 0) {
            return false;
        }
        out.push_back(static_cast<char>((h << 4) | l));
        i += 2;
    }
    return true;
}

void appendPercentEncoded(SecretString& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // Every other byte becomes %XX in upper-case hex, e.g. ':' → "%3A" and a space → "%20".
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                                u == '-' || u == '.' || u == '_' || u == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0xF]);
        }
    }
}

void appendBase32(SecretString& out, const SecretByteVector& bytes) {
    uint32_t bits = 0;
    int count = 0;
    for (const uint8_t b : bytes) {
        bits = (bits << 8) | b;
        count += 8;
        // Emits each full 5-bit group as it forms. The byte 0xFF emits index 31 ('7') and keeps 3
        // bits; the pad step then shifts those left by 2, giving index 28 ('4'), so the result is
        // "74" with no '=' padding.
        while (count >= 5) {
            count -= 5;
            out.push_back(kBase32Alphabet[(bits >> count) & 0x1F]);
        }
    }
    if (count > 0) {
        out.push_back(kBase32Alphabet[(bits << (5 - count)) & 0x1F]);
    }
}

void appendNumber(SecretString& out, uint64_t v) {
    char buf[24];
    size_t n = 0;
    // The do-while writes "0" for zero; the digits come out least significant first and are
    // reversed below, and 24 bytes hold the 20 digits of any uint64_t.
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n != 0) {
        out.push_back(buf[--n]);
    }
}

const char* algorithmName(HmacAlgo a) {
    switch (a) {
    case HmacAlgo::Sha256:
        return "SHA256";
    case HmacAlgo::Sha512:
        return "SHA512";
    // Any algorithm other than the two SHA-2 ones is written as SHA1.
    default:
        return "SHA1";
    }
}

// The four schemes, in the order their lines are written.
enum class Scheme { OtpUri, KeeOtp, TimeOtp, HmacOtp, TotpSeed };

// What one scheme found in the fields.
struct SchemeReading {
    // present: some field name of the scheme was found; readable: everything parsed and the URI
    // check passed. A reading that is present but not readable marks the whole conversion
    // unreadable.
    bool present = false;
    bool readable = false;
    OtpParams params;
    // Empty until convertTotp builds the canonical URI, except for an otpauth `otp` value, which
    // is kept as stored.
    SecretString uri;
    std::vector<size_t> fields; // the fields it read
};

// The first custom field of that name, or -1.
long findField(const std::vector<CustomField>& custom, std::string_view name) {
    for (size_t i = 0; i < custom.size(); ++i) {
        // Keys are compared by exact bytes, case-sensitive, and the first match wins.
        if (std::string_view(custom[i].key.data(), custom[i].key.size()) == name) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

std::string_view valueOf(const CustomField& f) {
    return {f.value.data(), f.value.size()};
}

bool parseUriAlgorithm(std::string_view s, HmacAlgo& out) {
    if (equalsNoCase(s, "SHA1")) {
        out = HmacAlgo::Sha1;
    } else if (equalsNoCase(s, "SHA256")) {
        out = HmacAlgo::Sha256;
    } else if (equalsNoCase(s, "SHA512")) {
        out = HmacAlgo::Sha512;
    } else {
        return false;
    }
    return true;
}

// KeeOtp's `&`-separated parameters.
bool parseKeeOtp(std::string_view text, OtpParams& p) {
    // The index of a name in this list is its slot in `values` and `seen`, so the seen[k] checks
    // below depend on this order.
    static constexpr std::string_view kNames[] = {"key", "step", "size", "type", "otpHashMode", "counter"};
    std::array<SecretString, std::size(kNames)> values;
    std::array<bool, std::size(kNames)> seen{};
    bool ok = true;
    while (ok && !text.empty()) {
        const size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        // Empty pieces such as the gap in "key=X&&size=8" are skipped; a piece without '=' or with
        // an unknown name fails the whole value.
        if (piece.empty()) {
            continue;
        }
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            ok = false;
            break;
        }
        const std::string_view name = piece.substr(0, eq);
        const auto* it = std::find(std::begin(kNames), std::end(kNames), name);
        if (it == std::end(kNames)) {
            ok = false;
            break;
        }
        const auto k = static_cast<size_t>(it - std::begin(kNames));
        // A repeated parameter fails the value, unlike the URI parser, where the first occurrence
        // wins.
        ok = !seen[k] && percentDecode(piece.substr(eq + 1), values[k]);
        seen[k] = true;
    }
    // Trimming happens after percent-decoding, so an encoded space ("%20") at either end is
    // trimmed as well.
    auto view = [&](size_t k) { return trim(std::string_view(values[k].data(), values[k].size())); };
    if (ok) {
        ok = seen[0] && decodeBase32(view(0), p.secret);
    }
    if (ok && seen[3]) {
        if (equalsNoCase(view(3), "Hotp")) {
            p.kind = OtpKind::Hotp;
        } else {
            ok = equalsNoCase(view(3), "Totp");
        }
    }
    if (ok && seen[1]) {
        ok = parsePeriod(view(1), p);
    }
    if (ok && seen[2]) {
        ok = parseDigits(view(2), p);
    }
    if (ok && seen[4]) {
        ok = parseUriAlgorithm(view(4), p.algorithm);
    }
    if (ok && seen[5]) {
        ok = parseNumber(view(5), p.counter);
    }
    // The decoded values are wiped whether or not parsing succeeded.
    for (SecretString& v : values) {
        wipeText(v);
    }
    return ok && otpReadable(p);
}

bool parseKeePassAlgorithm(std::string_view s, HmacAlgo& out) {
    s = trim(s);
    if (equalsNoCase(s, "HMAC-SHA-1")) {
        out = HmacAlgo::Sha1;
    } else if (equalsNoCase(s, "HMAC-SHA-256")) {
        out = HmacAlgo::Sha256;
    } else if (equalsNoCase(s, "HMAC-SHA-512")) {
        out = HmacAlgo::Sha512;
    } else {
        return false;
    }
    return true;
}

// Variants follow kSecretNames. Variant 0 uses the field's raw bytes as the secret, untrimmed.
bool decodeSecretAs(size_t variant, std::string_view value, SecretByteVector& out) {
    switch (variant) {
    case 0:
        out.assign(value.begin(), value.end());
        return true;
    case 1:
        return decodeHex(value, out);
    case 2:
        return decodeBase32(value, out);
    default:
        return decodeBase64(value, out);
    }
}

// KeePass's TimeOtp-* (TOTP) or HmacOtp-* (HOTP) fields.
void readKeePassFields(const std::vector<CustomField>& custom, bool hotp, SchemeReading& r) {
    const std::string prefix = hotp ? "HmacOtp-" : "TimeOtp-";
    static constexpr const char* kSecretNames[] = {"Secret", "Secret-Hex", "Secret-Base32", "Secret-Base64"};
    long secretField[4];
    for (size_t v = 0; v < 4; ++v) {
        secretField[v] = findField(custom, prefix + kSecretNames[v]);
    }
    // -1 means absent: HOTP never looks up Length or Period, and TOTP never looks up Counter, so
    // those fields stay as lines.
    const long length = hotp ? -1 : findField(custom, prefix + "Length");
    const long period = hotp ? -1 : findField(custom, prefix + "Period");
    const long counter = hotp ? findField(custom, prefix + "Counter") : -1;
    const long algorithm = findField(custom, prefix + "Algorithm");
    const long others[] = {length, period, counter, algorithm};
    // Any one field is enough to make the scheme present; a lone TimeOtp-Period makes it present
    // but unreadable.
    r.present = std::any_of(std::begin(secretField), std::end(secretField), [](long f) { return f >= 0; }) ||
                std::any_of(std::begin(others), std::end(others), [](long f) { return f >= 0; });
    if (!r.present) {
        return;
    }
    OtpParams& p = r.params;
    p.kind = hotp ? OtpKind::Hotp : OtpKind::Totp;
    size_t used = 4;
    // Picks the first present secret variant in name order; `used` stays 4 when there is none,
    // which makes `ok` false.
    for (size_t v = 0; v < 4 && used == 4; ++v) {
        if (secretField[v] >= 0) {
            used = v;
        }
    }
    bool ok = used < 4 && decodeSecretAs(used, valueOf(custom[static_cast<size_t>(secretField[used])]), p.secret);
    if (ok && length >= 0) {
        ok = parseDigits(trim(valueOf(custom[static_cast<size_t>(length)])), p);
    }
    if (ok && period >= 0) {
        ok = parsePeriod(trim(valueOf(custom[static_cast<size_t>(period)])), p);
    }
    if (ok && counter >= 0) {
        ok = parseNumber(trim(valueOf(custom[static_cast<size_t>(counter)])), p.counter);
    }
    if (ok && algorithm >= 0) {
        ok = parseKeePassAlgorithm(valueOf(custom[static_cast<size_t>(algorithm)]), p.algorithm);
    }
    r.readable = ok && otpReadable(p);
    if (!r.readable) {
        return;
    }
    // Fields are recorded only once the scheme is readable, so the fields of an unreadable scheme
    // stay as lines.
    for (const long f : others) {
        if (f >= 0) {
            r.fields.push_back(static_cast<size_t>(f));
        }
    }
    r.fields.push_back(static_cast<size_t>(secretField[used]));
    // Another spelling of the same secret adds nothing; a different one is
    // kept where the user can see it.
    for (size_t v = used + 1; v < 4; ++v) {
        if (secretField[v] < 0) {
            continue;
        }
        SecretByteVector other;
        if (decodeSecretAs(v, valueOf(custom[static_cast<size_t>(secretField[v])]), other) && other == p.secret) {
            r.fields.push_back(static_cast<size_t>(secretField[v]));
        }
    }
}

// `TOTP Seed` and `TOTP Settings`.
void readSeedFields(const std::vector<CustomField>& custom, SchemeReading& r) {
    const long seed = findField(custom, "TOTP Seed");
    const long settings = findField(custom, "TOTP Settings");
    r.present = seed >= 0 || settings >= 0;
    if (!r.present) {
        return;
    }
    OtpParams& p = r.params;
    // The seed is required. Without `TOTP Settings`, the OtpParams defaults of period 30 and 6
    // digits apply.
    bool ok = seed >= 0 && decodeBase32(valueOf(custom[static_cast<size_t>(seed)]), p.secret);
    if (ok && settings >= 0) {
        const std::string_view s = trim(valueOf(custom[static_cast<size_t>(settings)]));
        const size_t semi = s.find(';');
        // The settings need a ';': "30;6" gives period 30 and 6 digits, "30;S" a Steam code; "30"
        // alone fails.
        ok = semi != std::string_view::npos && parsePeriod(trim(s.substr(0, semi)), p);
        const std::string_view digits = trim(s.substr(semi == std::string_view::npos ? s.size() : semi + 1));
        if (ok && (digits == "S" || digits == "s")) {
            p.steam = true;
            p.digits = kSteamDigits;
        } else if (ok) {
            ok = parseDigits(digits, p);
        }
    }
    r.readable = ok && otpReadable(p);
    if (r.readable) {
        r.fields.push_back(static_cast<size_t>(seed));
        if (settings >= 0) {
            r.fields.push_back(static_cast<size_t>(settings));
        }
    }
}

// Whether the URI, parsed again, gives the codes its source gives.
bool uriAgrees(const SecretString& uri, const OtpParams& source) {
    OtpParams back;
    // The reparsed parameters must match field by field before any codes are compared.
    if (!parseOtpauthUri(std::string_view(uri.data(), uri.size()), back) || !sameOtp(back, source)) {
        return false;
    }
    // For HOTP the time is ignored, so all three checks use the same counter.
    for (const uint64_t t : kCheckTimes) {
        SecretString a;
        SecretString b;
        const bool same = otpCode(source, t, a) && otpCode(back, t, b) && a == b;
        wipeText(a);
        wipeText(b);
        if (!same) {
            return false;
        }
    }
    return true;
}

} // namespace

bool decodeBase32(std::string_view text, SecretByteVector& out) {
    out.clear();
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        if (isSpace(c) || c == '=') {
            continue;
        }
        const char* at = std::strchr(kBase32Alphabet, c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        // strchr also finds the alphabet's terminating NUL, so a NUL byte in the text must be
        // rejected separately.
        if (c == 0 || at == nullptr) {
            return false;
        }
        // Older bits fall off the top of the 32-bit buffer, which is harmless because only the
        // newest count + 8 bits are read. Decoding "74" gives bits 1020 with count 10, emits 1020
        // >> 2 = 0xFF, and drops the 2 leftover bits.
        bits = (bits << 5) | static_cast<uint32_t>(at - kBase32Alphabet);
        count += 5;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> count));
        }
    }
    return true;
}

bool otpReadable(const OtpParams& p) {
    // A Steam code needs exactly 5 characters; the period matters only for TOTP.
    const bool digitsOk = p.steam ? p.digits == kSteamDigits : (p.digits >= kMinOtpDigits && p.digits <= kMaxOtpDigits);
    const bool periodOk = p.kind == OtpKind::Hotp || (p.period >= 1 && p.period <= kMaxOtpPeriod);
    return !p.secret.empty() && digitsOk && periodOk;
}

bool otpCode(const OtpParams& p, uint64_t unixTime, SecretString& code) {
    code.clear();
    if (!otpReadable(p)) {
        return false;
    }
    // TOTP counts whole periods: with period 30, time 59 gives counter 1 and time 1234567890 gives
    // 41152263.
    const uint64_t counter = p.kind == OtpKind::Hotp ? p.counter : unixTime / p.period;
    uint8_t message[8];
    // The counter goes in as 8 big-endian bytes, as RFC 4226 lays out the HMAC message.
    for (int i = 0; i < 8; ++i) {
        message[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    }
    Key64 mac{};
    // hmac returns the MAC length, or 0 on failure; Key64 has room for a 64-byte SHA-512 MAC.
    const size_t macSize = hmac(p.algorithm, p.secret.data(), p.secret.size(), message, sizeof message, mac);
    if (macSize == 0) {
        return false;
    }
    // The offset is 0 to 15 and four bytes are read from it, so the highest index is 18, inside
    // even a 20-byte SHA-1 MAC.
    const size_t offset = mac[macSize - 1] & 0x0F;
    uint32_t value = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
                     (static_cast<uint32_t>(mac[offset + 1]) << 16) | (static_cast<uint32_t>(mac[offset + 2]) << 8) |
                     static_cast<uint32_t>(mac[offset + 3]);
    wipe(mac.data(), mac.size());
    if (p.steam) {
        for (int i = 0; i < kSteamDigits; ++i) {
            // Steam characters come out least significant base-26 digit first.
            code.push_back(kSteamAlphabet[value % 26]);
            value /= 26;
        }
    } else {
        // value < 2^31, so ten digits hold it whole (zero-padded).
        char digits[kMaxOtpDigits];
        uint64_t v = value;
        // Fills from the right, so the code is value mod 10^digits zero-padded: with 6 digits, a
        // value of 123 gives "000123".
        for (int i = p.digits - 1; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        code.append(digits, static_cast<size_t>(p.digits));
        wipe(digits, sizeof digits);
    }
    value = 0;
    return true;
}

bool parseOtpauthUri(std::string_view uri, OtpParams& out) {
    // Resetting first means any parameter the URI omits takes the OtpParams default, e.g. period
    // 30.
    out = OtpParams{};
    constexpr std::string_view kScheme = "otpauth://";
    if (uri.size() < kScheme.size() || !equalsNoCase(uri.substr(0, kScheme.size()), kScheme)) {
        return false;
    }
    for (const char c : uri) {
        // The control-character check covers the whole URI, label included.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return false;
        }
    }
    std::string_view rest = uri.substr(kScheme.size());
    const size_t slash = rest.find('/');
    const std::string_view type = rest.substr(0, slash);
    if (equalsNoCase(type, "hotp")) {
        out.kind = OtpKind::Hotp;
    } else if (!equalsNoCase(type, "totp")) {
        return false;
    }
    const size_t question = rest.find('?');
    // A query is required, and it must start after the label's slash.
    if (slash == std::string_view::npos || question == std::string_view::npos || question < slash) {
        return false;
    }
    std::string_view query = rest.substr(question + 1);
    // A '#' fragment is cut off before the parameters are read.
    query = query.substr(0, query.find('#'));
    // The first of a repeated parameter counts.
    static constexpr std::string_view kNames[] = {"secret", "algorithm", "digits", "period", "counter", "encoder"};
    std::array<SecretString, std::size(kNames)> values;
    std::array<bool, std::size(kNames)> seen{};
    bool ok = true;
    while (ok && !query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const size_t eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        const auto* it = std::find(std::begin(kNames), std::end(kNames), name);
        // Unknown names and repeats of a name already read are skipped, not rejected.
        if (it == std::end(kNames) || seen[static_cast<size_t>(it - std::begin(kNames))]) {
            continue;
        }
        const auto k = static_cast<size_t>(it - std::begin(kNames));
        seen[k] = true;
        // A parameter with no '=' reads as an empty value.
        ok = percentDecode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), values[k]);
    }
    auto view = [&](size_t k) { return std::string_view(values[k].data(), values[k].size()); };
    if (ok) {
        ok = seen[0] && decodeBase32(view(0), out.secret);
    }
    if (ok && seen[1]) {
        ok = parseUriAlgorithm(view(1), out.algorithm);
    }
    // encoder=steam overrides any digits parameter; any other encoder value is ignored and digits
    // is read as usual.
    if (ok && seen[5] && equalsNoCase(view(5), "steam")) {
        out.steam = true;
        out.digits = kSteamDigits;
    } else if (ok && seen[2]) {
        ok = parseDigits(view(2), out);
    }
    // The period is read only for TOTP and the counter only for HOTP; the other one is ignored.
    if (ok && seen[3] && out.kind == OtpKind::Totp) {
        ok = parsePeriod(view(3), out);
    }
    if (ok && seen[4] && out.kind == OtpKind::Hotp) {
        ok = parseNumber(view(4), out.counter);
    }
    for (SecretString& v : values) {
        wipeText(v);
    }
    return ok && otpReadable(out);
}

SecretString canonicalOtpUri(const OtpParams& p, std::string_view title, std::string_view username) {
    SecretString uri;
    uri.append(p.kind == OtpKind::Hotp ? "otpauth://hotp/" : "otpauth://totp/");
    appendPercentEncoded(uri, title);
    if (!username.empty()) {
        uri.push_back(':');
        appendPercentEncoded(uri, username);
    }
    uri.append("?secret=");
    appendBase32(uri, p.secret);
    uri.append("&issuer=");
    appendPercentEncoded(uri, title);
    uri.append("&algorithm=");
    uri.append(algorithmName(p.algorithm));
    uri.append("&digits=");
    appendNumber(uri, static_cast<uint64_t>(p.digits));
    if (p.kind == OtpKind::Hotp) {
        uri.append("&counter=");
        appendNumber(uri, p.counter);
    } else {
        uri.append("&period=");
        appendNumber(uri, p.period);
    }
    if (p.steam) {
        uri.append("&encoder=steam");
    }
    return uri;
}

bool sameOtp(const OtpParams& a, const OtpParams& b) {
    if (a.kind != b.kind || a.secret != b.secret || a.algorithm != b.algorithm || a.digits != b.digits ||
        a.steam != b.steam) {
        return false;
    }
    // Only the field that drives the counter is compared: the stored counter for HOTP, the period
    // for TOTP.
    return a.kind == OtpKind::Hotp ? a.counter == b.counter : a.period == b.period;
}

void TotpConversion::wipeAll() {
    // Each line's contents are wiped before the vector is emptied, and the flags are reset.
    for (SecretString& l : lines) {
        wipeText(l);
    }
    lines.clear();
    taken.clear();
    conflict = false;
    unreadable = false;
}

TotpConversion convertTotp(const std::vector<CustomField>& custom, std::string_view title, std::string_view username) {
    SchemeReading readings[5];
    if (const long otp = findField(custom, "otp"); otp >= 0) {
        // The `otp` value is trimmed before either parser sees it, and its prefix alone decides
        // between the URI and KeeOtp readings.
        const std::string_view value = trim(valueOf(custom[static_cast<size_t>(otp)]));
        constexpr std::string_view kUriStart = "otpauth:";
        const bool isUri =
            value.size() >= kUriStart.size() && equalsNoCase(value.substr(0, kUriStart.size()), kUriStart);
        SchemeReading& r = readings[static_cast<int>(isUri ? Scheme::OtpUri : Scheme::KeeOtp)];
        r.present = true;
        r.readable = isUri ? parseOtpauthUri(value, r.params) : parseKeeOtp(value, r.params);
        if (r.readable) {
            r.fields.push_back(static_cast<size_t>(otp));
            if (isUri) {
                // The trimmed value is kept as the URI, so it is written unchanged instead of
                // being rebuilt in canonical form.
                r.uri.assign(value.data(), value.size());
            }
        }
    }
    readKeePassFields(custom, false, readings[static_cast<int>(Scheme::TimeOtp)]);
    readKeePassFields(custom, true, readings[static_cast<int>(Scheme::HmacOtp)]);
    readSeedFields(custom, readings[static_cast<int>(Scheme::TotpSeed)]);

    TotpConversion result;
    std::vector<const SchemeReading*> written;
    for (SchemeReading& r : readings) {
        if (r.readable && r.uri.empty()) {
            // Percent-encoding triples the title (written twice) and the user
            // name: a URI that could not fit in the notes is not made at all.
            const size_t size = 3 * (2 * title.size() + username.size()) + (r.params.secret.size() * 8 + 4) / 5 + 128;
            if (size > kMaxMappedText) {
                r.readable = false;
            } else {
                r.uri = canonicalOtpUri(r.params, title, username);
            }
        }
        // The stored URI of scheme (i) goes through the same read-back check as a canonical one.
        if (r.readable && !uriAgrees(r.uri, r.params)) {
            r.readable = false;
        }
        // A present but unreadable scheme sets the flag, and its fields are not taken, so they
        // stay as lines.
        if (r.present && !r.readable) {
            result.unreadable = true;
            continue;
        }
        if (!r.readable) {
            continue;
        }
        // A readable scheme's fields are taken even when its URI equals an earlier one's, so the
        // duplicate adds no line.
        result.taken.insert(result.taken.end(), r.fields.begin(), r.fields.end());
        const bool seen = std::any_of(written.begin(), written.end(),
                                      [&](const SchemeReading* w) { return sameOtp(w->params, r.params); });
        if (!seen) {
            // Stores a pointer into `readings`, which outlives this loop.
            written.push_back(&r);
            SecretString line("TOTP: ");
            line.append(r.uri);
            result.lines.push_back(std::move(line));
        }
    }
    // Two or more distinct URIs count as a conflict; a single one written by several schemes does
    // not.
    result.conflict = written.size() > 1;
    // Sorted and deduplicated, so `taken` is ascending with each index once.
    std::sort(result.taken.begin(), result.taken.end());
    result.taken.erase(std::unique(result.taken.begin(), result.taken.end()), result.taken.end());
    // The lines hold their own copies, so the per-scheme URIs are wiped here.
    for (SchemeReading& r : readings) {
        wipeText(r.uri);
    }
    return result;
}

} // namespace kdb::kdbx
