#pragma once

// One-time-password secrets in a KeePass 2 entry's custom fields, turned into
// one "TOTP: " line per distinct secret, each holding an otpauth:// URI.
//
// KeePass and the programs around it store a TOTP or HOTP secret in four ways,
// and some write two or three of them for one secret. Each way is a "scheme",
// recognised by its field names (exactly as written, case-sensitive):
//   (i)   `otp` holding an otpauth://totp/ or otpauth://hotp/ URI;
//   (ii)  `otp` holding KeeOtp parameters: key (Base32, required), step (30),
//         size (6), type (Totp|Hotp), otpHashMode (Sha1|Sha256|Sha512),
//         counter (0), joined by '&';
//   (iii) KeePass's own TimeOtp-* fields (TOTP) and HmacOtp-* fields (HOTP);
//         these are two schemes, TimeOtp first;
//   (iv)  `TOTP Seed` (Base32) with `TOTP Settings` "PERIOD;DIGITS" ("30;6"
//         when missing; DIGITS "S" is Steam).
// An `otp` value that starts with "otpauth:" (either case) is scheme (i),
// any other `otp` value scheme (ii).
//
// The contract of convertTotp:
// - A scheme is present when any of its field names is (of fields sharing a
//   name, the first counts; the others stay as lines). It is readable when
//   its secret decodes to at least one byte, digits are 6 to 10 (or Steam),
//   the period 1 to 86,400 seconds, the algorithm SHA-1, SHA-256 or SHA-512,
//   every number it holds is a plain decimal, and (scheme (ii)) it names no
//   parameter outside its list. Base32 is read in either case, with white space
//   and '=' ignored and trailing bits that make no whole byte dropped; hex in
//   either case with white space ignored (an odd number of digits is not
//   readable); Base64 with or without padding.
// - Scheme (i) is readable when the URI parses: type totp or hotp, a secret
//   that decodes, an algorithm, digits and period (or counter) in range, or
//   `encoder=steam` (digits then do not matter: Steam codes have 5 characters).
//   Parameters it does not know (image, ...) are left alone. Its URI is written
//   unchanged; an otpauth URI that does not parse is a scheme present but not
//   readable, like any other.
// - Every other readable scheme gives the canonical URI
//     otpauth://totp/LABEL?secret=S&issuer=I&algorithm=A&digits=D&period=P
//     otpauth://hotp/LABEL?secret=S&issuer=I&algorithm=A&digits=D&counter=C
//   (Steam: digits=5 and "&encoder=steam" at the end), S in upper-case Base32
//   without padding, I the title, LABEL "I:U" with U the user name (just I when
//   it is empty), both percent-encoded byte by byte except RFC 3986's unreserved
//   characters.
// - Every URI is then checked: parsed again, it must give the same codes as
//   the source fields at three fixed times (kCheckTimes). A URI that fails the
//   check, or a canonical one that could pass kMaxMappedText (a title of tens
//   of megabytes), makes its scheme unreadable (nothing is lost: its fields
//   stay).
// - Two URIs are the same when kind, secret, algorithm, digits (Steam counted
//   apart) and period (TOTP) or counter (HOTP) are. Each distinct one gives a
//   line "TOTP: " + URI, the first scheme's URI standing for the ones equal to
//   it, in scheme order.
// - `taken` lists the custom fields (indices into the input) that leave the
//   "Name: value" lines: every field a readable scheme read. For schemes (iii),
//   where one of the four secret fields is used (first present of -Secret,
//   -Secret-Hex, -Secret-Base32, -Secret-Base64), another one is taken too when
//   it decodes to the same bytes, and stays when it does not. HmacOtp-Counter
//   takes the place of length and period: KeePass's HOTP codes have 6 digits,
//   and fields named HmacOtp-Length or HmacOtp-Period stay as lines.
// - White space around a number, an algorithm name or the `otp` value is
//   ignored (a URI cannot hold it: the URI written is the value without it);
//   a URI holding a control character is not readable.
// - `conflict` is set when the readable schemes give two or more distinct URIs,
//   `unreadable` when a scheme is present but not readable (its fields are not
//   taken).
// Pure: no file, no clock, no state of its own; bounded by the size of its
// input. The codes come from Crypto's HMAC, so cryptoReady() must have run (an
// open always has).

#include "KdbxMapping.h"
#include "KdbxUtil.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kdb::kdbx {

enum class OtpKind { Totp, Hotp };

struct OtpParams {
    OtpKind kind = OtpKind::Totp;
    SecretByteVector secret;
    HmacAlgo algorithm = HmacAlgo::Sha1;
    int digits = 6;     // 6 to 10; 5 when steam
    bool steam = false; // 5 characters from Steam's alphabet
    uint32_t period = 30;
    uint64_t counter = 0;
};

constexpr int kMinOtpDigits = 6;
constexpr int kMaxOtpDigits = 10;
constexpr int kSteamDigits = 5;
constexpr uint32_t kMaxOtpPeriod = 86400;
// The times (Unix seconds) at which a written URI must agree with its source.
constexpr uint64_t kCheckTimes[] = {59, 1234567890, 20000000000};

// Whether the parameters are in the readable ranges above.
[[nodiscard]] bool otpReadable(const OtpParams& p);

// The code at Unix time `unixTime` (TOTP) or at p.counter (HOTP, time
// ignored): RFC 4226's dynamic truncation, then `digits` decimal digits or
// Steam's 5 characters. False (and no code) when the parameters are not
// readable or the HMAC fails.
[[nodiscard]] bool otpCode(const OtpParams& p, uint64_t unixTime, SecretString& code);

// An otpauth://totp/ or otpauth://hotp/ URI; false when it is not one or not
// readable.
[[nodiscard]] bool parseOtpauthUri(std::string_view uri, OtpParams& out);

// The canonical URI of readable parameters for an entry's title and user name.
[[nodiscard]] SecretString canonicalOtpUri(const OtpParams& p, std::string_view title, std::string_view username);

// Kind, secret, algorithm, digits and period or counter.
[[nodiscard]] bool sameOtp(const OtpParams& a, const OtpParams& b);

// Base32 (RFC 4648) as described above; false when a character is not one.
[[nodiscard]] bool decodeBase32(std::string_view text, SecretByteVector& out);

struct TotpConversion {
    std::vector<SecretString> lines; // "TOTP: otpauth://...", in scheme order
    std::vector<size_t> taken;       // indices of the custom fields taken out, ascending
    bool conflict = false;           // for the receipt: "totp-conflict"
    bool unreadable = false;         // for the receipt: "totp-unreadable"

    void wipeAll();
};

// `custom` is the entry's custom string fields in stored order; title and
// user name as they end up in the account (references resolved).
[[nodiscard]] TotpConversion convertTotp(const std::vector<CustomField>& custom, std::string_view title,
                                         std::string_view username);

} // namespace kdb::kdbx
