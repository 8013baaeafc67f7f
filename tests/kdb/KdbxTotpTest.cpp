// One-time-password secrets in custom fields: the four ways they are stored,
// the URI each gives, which fields leave the notes, and the codes. Expected
// codes come from RFC 4226 / RFC 6238 and, for the other cases, from an HMAC
// computation on the source fields done outside this library.

#include "KdbxTotp.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

using kdb::HmacAlgo;
using kdb::kdbx::canonicalOtpUri;
using kdb::kdbx::convertTotp;
using kdb::kdbx::CustomField;
using kdb::kdbx::otpCode;
using kdb::kdbx::OtpKind;
using kdb::kdbx::OtpParams;
using kdb::kdbx::parseOtpauthUri;
using kdb::kdbx::SecretString;
using kdb::kdbx::TotpConversion;

namespace {

// Copies the bytes through data() and size() rather than as a C string, so a zero byte inside a
// code or URI is kept and gtest can compare and print the result as an ordinary std::string.
std::string s(const SecretString& v) {
    return std::string(v.data(), v.size());
}

// Sets only the secret, hash and digit count. Every other member keeps the default that OtpParams
// gives, and the tests below rely on those defaults being a time-based code; for example, the RFC
// 6238 rows only match with its 30-second step.
OtpParams params(const std::string& secret, HmacAlgo algo, int digits) {
    OtpParams p;
    p.secret.assign(secret.begin(), secret.end());
    p.algorithm = algo;
    p.digits = digits;
    return p;
}

// EXPECT_TRUE rather than ASSERT_TRUE: a failing otpCode is recorded, but the caller still
// compares whatever c holds, so one bad vector does not hide the rest of the table.
std::string code(const OtpParams& p, uint64_t t) {
    SecretString c;
    EXPECT_TRUE(otpCode(p, t, c));
    return s(c);
}

// RFC 6238, Appendix B: the seeds are the ASCII digits repeated to the hash's size.
TEST(OtpCode, Rfc6238Vectors) {
    // Every code below needs the HMAC back end. Asserting first stops the test with one clear
    // failure instead of a failed comparison on each row.
    ASSERT_TRUE(kdb::cryptoReady());
    const std::string seed20 = "12345678901234567890";
    const std::string seed32 = "12345678901234567890123456789012";
    const std::string seed64 = "1234567890123456789012345678901234567890123456789012345678901234";
    struct Row {
        uint64_t time;
        const char* sha1;
        const char* sha256;
        const char* sha512;
    };
    // Each row gives one time and the eight-digit code for each hash. The last time, 20000000000,
    // is above 2^32 (4294967296), so the uint64_t time must reach the step division without being
    // narrowed.
    const Row rows[] = {
        {59, "94287082", "46119246", "90693936"},         {1111111109, "07081804", "68084774", "25091201"},
        {1111111111, "14050471", "67062674", "99943326"}, {1234567890, "89005924", "91819424", "93441116"},
        {2000000000, "69279037", "90698825", "38618901"}, {20000000000, "65353130", "77737706", "47863826"},
    };
    for (const Row& r : rows) {
        // All three comparisons in an iteration share one failure location, so the row's time is
        // attached to tell the rows apart.
        SCOPED_TRACE(r.time);
        EXPECT_EQ(code(params(seed20, HmacAlgo::Sha1, 8), r.time), r.sha1);
        EXPECT_EQ(code(params(seed32, HmacAlgo::Sha256, 8), r.time), r.sha256);
        EXPECT_EQ(code(params(seed64, HmacAlgo::Sha512, 8), r.time), r.sha512);
    }
}

// RFC 4226, Appendix D; the time plays no part.
TEST(OtpCode, Rfc4226Vectors) {
    ASSERT_TRUE(kdb::cryptoReady());
    const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                          "254676", "287922", "162583", "399871", "520489"};
    // Only the kind and counter change from a TOTP setup. Because the expected codes depend on the
    // counter alone, passing the fixed time 1234567890 on every call also checks that HOTP ignores
    // the time.
    OtpParams p = params("12345678901234567890", HmacAlgo::Sha1, 6);
    p.kind = OtpKind::Hotp;
    for (uint64_t c = 0; c < 10; ++c) {
        p.counter = c;
        EXPECT_EQ(code(p, 1234567890), want[c]) << c;
    }
}

// Five-character Steam codes are accepted here, while the same five digits without the Steam flag
// are refused below. The length is therefore judged together with the encoder.
TEST(OtpCode, SteamAndLongCodes) {
    ASSERT_TRUE(kdb::cryptoReady());
    OtpParams p = params("12345678901234567890", HmacAlgo::Sha1, 5);
    p.steam = true;
    EXPECT_EQ(code(p, 59), "PV9M4");
    EXPECT_EQ(code(p, 1111111109), "PY4YB");
    EXPECT_EQ(code(p, 2000000000), "9N776");
    // Ten digits: the whole 31-bit value, zero-padded.
    EXPECT_EQ(code(params("12345678901234567890", HmacAlgo::Sha1, 10), 1234567890), "0689005924");
    // Shorter codes keep the low decimals of the same value. The ten-digit form 0689005924 taken
    // mod 10^7 gives 9005924, just as mod 10^8 gives RFC 6238's 89005924 at this time.
    EXPECT_EQ(code(params("12345678901234567890", HmacAlgo::Sha1, 7), 1234567890), "9005924");
    // Out of range: no code at all.
    SecretString c;
    // Five plain digits, eleven digits and an empty secret each make otpCode return false.
    EXPECT_FALSE(otpCode(params("12345678901234567890", HmacAlgo::Sha1, 5), 59, c));
    EXPECT_FALSE(otpCode(params("12345678901234567890", HmacAlgo::Sha1, 11), 59, c));
    EXPECT_FALSE(otpCode(params("", HmacAlgo::Sha1, 6), 59, c));
    OtpParams zero = params("12345678901234567890", HmacAlgo::Sha1, 6);
    // A zero step would divide by zero when turning the time into a counter, so it must be refused
    // before any code is made.
    zero.period = 0;
    EXPECT_FALSE(otpCode(zero, 59, c));
    // After the failed calls c is still empty: a refused request leaves no partial code behind.
    EXPECT_TRUE(c.empty());
}

// The table fixes the bounds the parser keeps. Digits run from 6 to 10. The period runs from 1 to
// 86400, and a negative value is refused. A HOTP counter may be as large as 18446744073709551615
// (2^64 − 1), but one more overflows and is refused. The scheme and type match in any case. The
// secret may be lower-case and percent-encoded, but a truncated escape, a character outside the
// Base32 alphabet, a raw newline in the label, another type or scheme, and a missing or empty
// secret all fail.
TEST(OtpauthUri, ParsesWhatItShouldAndNothingElse) {
    ASSERT_TRUE(kdb::cryptoReady());
    const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    struct Row {
        std::string uri;
        bool readable;
    };
    const Row rows[] = {
        {"otpauth://totp/A:b?secret=" + secret, true},
        {"OTPAUTH://TOTP/A?secret=" + secret + "&digits=10&period=86400&algorithm=sha512", true},
        {"otpauth://hotp/A?secret=" + secret + "&counter=18446744073709551615", true},
        {"otpauth://totp/?secret=gezd%20gnbv%3D", true},
        {"otpauth://totp/Steam:me?secret=" + secret + "&digits=5&encoder=steam", true},
        {"otpauth://totp/A?secret=" + secret + "&image=http://x/y.png&secret=ZZ1", true}, // the first counts
        {"otpauth://totp/A?secret=" + secret + "&digits=5", false},
        {"otpauth://totp/A?secret=" + secret + "&digits=11", false},
        {"otpauth://totp/A?secret=" + secret + "&period=0", false},
        {"otpauth://totp/A?secret=" + secret + "&period=86401", false},
        {"otpauth://totp/A?secret=" + secret + "&period=-30", false},
        {"otpauth://totp/A?secret=" + secret + "&algorithm=MD5", false},
        {"otpauth://hotp/A?secret=" + secret + "&counter=18446744073709551616", false},
        {"otpauth://totp/A?secret=GEZ1", false},
        {"otpauth://totp/A?secret=", false},
        {"otpauth://totp/A?secret=%4", false},
        {"otpauth://totp/A?digits=6", false},
        {"otpauth://totp/A", false},
        {"otpauth://motp/A?secret=" + secret, false},
        {"otpauth://totp/A\n?secret=" + secret, false},
        {"https://totp/A?secret=" + secret, false},
    };
    for (const Row& r : rows) {
        // A fresh OtpParams for each row keeps a row that fails halfway from leaving values that
        // the next row would read.
        OtpParams p;
        EXPECT_EQ(parseOtpauthUri(r.uri, p), r.readable) << r.uri;
    }
}

using Fields = std::vector<std::pair<std::string, std::string>>;

struct ConvertCase {
    const char* name;
    Fields fields;
    std::string title;
    std::string user;
    // Each entry is compared with the returned line after "TOTP: " is put in front of it.
    std::vector<std::string> lines; // without "TOTP: "
    // Parallel to lines: the same index gives the code that line's URI must produce.
    std::vector<std::string> codes; // of each line's URI at 1234567890
    // Indexes into fields, in ascending order, of the fields the conversion consumed; fields not
    // listed stay where they are.
    std::vector<size_t> taken;
    // Set when more than one distinct line comes out, as in TwoDisagree, where two schemes carry
    // different secrets.
    bool conflict;
    // Set when some OTP field could not be turned into a URI. This is independent of lines:
    // ReadableBesideUnreadable has both a line and the flag.
    bool unreadable;
};

const std::string kS32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"; // "12345678901234567890"
const std::string kB32 = "JBFHX9CSUMMI2IFV";                 // "Hello!" DE AD BE EF
// The form written for a secret that was not already a URI: the label "title:user", then the
// issuer, algorithm, digits and period in that order. kBUri is the same with the other secret.
const std::string kSUri = "otpauth://totp/T:u?secret=" + kS32 + "&issuer=T&algorithm=SHA1&digits=6&period=30";
const std::string kBUri = "otpauth://totp/T:u?secret=" + kB32 + "&issuer=T&algorithm=SHA1&digits=6&period=30";

// Builds a new vector on each call, because both the parameterised suite and the cut-value test
// walk it. The table shows these conventions. An otpauth value is written exactly as stored, only
// trimmed of surrounding whitespace. Every other scheme is rewritten to the canonical URI. When
// several fields hold the same secret and settings, one line results and all of them are taken,
// with a URI field written first. In TimeOtpSecretSpellings the Hex field decodes to the same
// bytes as the Base64 one and goes too, while the differing Base32 one stays.
std::vector<ConvertCase> convertCases() {
    return {
        {"NoOtpFields", {{"PIN", "1234"}, {"OTP", "x"}}, "T", "u", {}, {}, {}, false, false},
        {"UriKeptAsItWas",
         {{"A", "1"}, {"otp", "otpauth://totp/ACME:j%40x?secret=" + kS32 + "&issuer=ACME"}},
         "T",
         "u",
         {"otpauth://totp/ACME:j%40x?secret=" + kS32 + "&issuer=ACME"},
         {"005924"},
         {1},
         false,
         false},
        {"UriHotpCounterEightDigits",
         {{"otp", "  otpauth://hotp/X?secret=" + kS32 + "&counter=5&digits=8\n"}},
         "T",
         "u",
         {"otpauth://hotp/X?secret=" + kS32 + "&counter=5&digits=8"},
         {"68254676"},
         {0},
         false,
         false},
        {"UriSha512EightDigits",
         {{"otp", "otpauth://totp/X?secret=" + kS32 + "&algorithm=SHA512&digits=8"}},
         "T",
         "u",
         {"otpauth://totp/X?secret=" + kS32 + "&algorithm=SHA512&digits=8"},
         {"76671578"},
         {0},
         false,
         false},
        {"KeeOtpSha512",
         {{"otp", "key=" + kS32 + "&otpHashMode=Sha512"}},
         "T",
         "u",
         {"otpauth://totp/T:u?secret=" + kS32 + "&issuer=T&algorithm=SHA512&digits=6&period=30"},
         {"671578"},
         {0},
         false,
         false},
        {"UriInvalidStays", {{"otp", "otpauth://totp/X?secret=GEZ1"}}, "T", "u", {}, {}, {}, false, true},
        {"UriPeriodZeroStays",
         {{"otp", "otpauth://totp/X?secret=" + kS32 + "&period=0"}},
         "T",
         "u",
         {},
         {},
         {},
         false,
         true},
        {"KeeOtpSha256EightDigitsPeriod60",
         {{"otp", "key=" + kS32 + "&step=60&size=8&otpHashMode=Sha256"}},
         "T",
         "u",
         {"otpauth://totp/T:u?secret=" + kS32 + "&issuer=T&algorithm=SHA256&digits=8&period=60"},
         {"30246158"},
         {0},
         false,
         false},
        {"KeeOtpHotp",
         {{"otp", "key=" + kS32 + "&type=Hotp&counter=3"}},
         "T",
         "u",
         {"otpauth://hotp/T:u?secret=" + kS32 + "&issuer=T&algorithm=SHA1&digits=6&counter=3"},
         {"969429"},
         {0},
         false,
         false},
        {"KeeOtpUnknownParameter", {{"otp", "key=" + kS32 + "&offset=5"}}, "T", "u", {}, {}, {}, false, true},
        {"KeeOtpNoKey", {{"otp", "step=30&size=6"}}, "T", "u", {}, {}, {}, false, true},
        {"OtpNeitherUriNorKeeOtp", {{"otp", kS32}}, "T", "u", {}, {}, {}, false, true},
        {"TimeOtpUtf8Sha512SevenDigitsPeriod3600",
         {{"TimeOtp-Secret", "12345678901234567890"},
          {"Other", "x"},
          {"TimeOtp-Length", "7"},
          {"TimeOtp-Period", " 3600 "},
          {"TimeOtp-Algorithm", "HMAC-SHA-512"}},
         "T",
         "u",
         {"otpauth://totp/T:u?secret=" + kS32 + "&issuer=T&algorithm=SHA512&digits=7&period=3600"},
         {"9458396"},
         {0, 2, 3, 4},
         false,
         false},
        {"TimeOtpHexTenDigits",
         {{"TimeOtp-Secret-Hex", "48656C6c 6f21dead\nBEEF"}, {"TimeOtp-Length", "10"}},
         "T",
         "u",
         {"otpauth://totp/T:u?secret=" + kB32 + "&issuer=T&algorithm=SHA1&digits=10&period=30"},
         {"0794742275"},
         {0, 1},
         false,
         false},
        {"TimeOtpHexOddDigits", {{"TimeOtp-Secret-Hex", "48656"}}, "T", "u", {}, {}, {}, false, true},
        {"TimeOtpBase64Sha256",
         {{"TimeOtp-Secret-Base64", "SGMqaS0m5e0+0y=="}, {"TimeOtp-Algorithm", "HMAC-SHA-256"}},
         "T",
         "u",
         {"otpauth://totp/T:u?secret=" + kB32 + "&issuer=T&algorithm=SHA256&digits=6&period=30"},
         {"488545"},
         {0, 1},
         false,
         false},
        {"TimeOtpBase32LowerCaseSpacesPadding",
         {{"TimeOtp-Secret-Base32", "jbsw y3dp\tehpk 3pxp ===="}},
         "T",
         "u",
         {kBUri},
         {"742275"},
         {0},
         false,
         false},
        {"TimeOtpBadBase32", {{"TimeOtp-Secret-Base32", "JBSW1Y"}}, "T", "u", {}, {}, {}, false, true},
        {"TimeOtpLengthFiveStays",
         {{"TimeOtp-Secret", "12345678901234567890"}, {"TimeOtp-Length", "5"}},
         "T",
         "u",
         {},
         {},
         {},
         false,
         true},
        {"TimeOtpPeriodZeroStays",
         {{"TimeOtp-Secret", "12345678901234567890"}, {"TimeOtp-Period", "0"}},
         "T",
         "u",
         {},
         {},
         {},
         false,
         true},
        {"TimeOtpPeriod60",
         {{"TimeOtp-Secret", "12345678901234567890"}, {"TimeOtp-Period", "60"}},
         "T",
         "u",
         {"otpauth://totp/T:u?secret=" + kS32 + "&issuer=T&algorithm=SHA1&digits=6&period=60"},
         {"713351"},
         {0, 1},
         false,
         false},
        {"TimeOtpUnknownAlgorithm",
         {{"TimeOtp-Secret", "12345678901234567890"}, {"TimeOtp-Algorithm", "HMAC-MD5"}},
         "T",
         "u",
         {},
         {},
         {},
         false,
         true},
        {"TimeOtpSettingsWithoutSecret", {{"TimeOtp-Period", "30"}}, "T", "u", {}, {}, {}, false, true},
        {"TimeOtpEmptySecret", {{"TimeOtp-Secret", ""}}, "T", "u", {}, {}, {}, false, true},
        // The first secret field present is used; an equal spelling goes too,
        // a different one stays.
        {"TimeOtpSecretSpellings",
         {{"TimeOtp-Secret-Base64", "SGMqaS0m5e0+0y=="},
          {"TimeOtp-Secret-Base32", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"},
          {"TimeOtp-Secret-Hex", "482e311b19f1873d4a09"}},
         "T",
         "u",
         {kBUri},
         {"742275"},
         {0, 2},
         false,
         false},
        {"HmacOtpCounterSha256",
         {{"HmacOtp-Secret", "12345678901234567890"},
          {"HmacOtp-Counter", "7"},
          {"HmacOtp-Algorithm", "HMAC-SHA-256"},
          {"HmacOtp-Length", "8"}},
         "T",
         "u",
         {"otpauth://hotp/T:u?secret=" + kS32 + "&issuer=T&algorithm=SHA256&digits=6&counter=7"},
         {"579288"},
         {0, 1, 2},
         false,
         false},
        {"HmacOtpDefaultCounter",
         {{"HmacOtp-Secret-Base32", kS32}},
         "T",
         "u",
         {"otpauth://hotp/T:u?secret=" + kS32 + "&issuer=T&algorithm=SHA1&digits=6&counter=0"},
         {"755224"},
         {0},
         false,
         false},
        {"SeedSteam",
         {{"TOTP Seed", kS32}, {"TOTP Settings", "30;S"}},
         "T",
         "u",
         {"otpauth://totp/T:u?secret=" + kS32 + "&issuer=T&algorithm=SHA1&digits=5&period=30&encoder=steam"},
         {"VHHQY"},
         {0, 1},
         false,
         false},
        {"SeedWithoutSettings", {{"TOTP Seed", kB32}}, "T", "u", {kBUri}, {"742275"}, {0}, false, false},
        {"SeedTenDigits",
         {{"TOTP Settings", "30;10"}, {"TOTP Seed", kS32}},
         "T",
         "u",
         {"otpauth://totp/T:u?secret=" + kS32 + "&issuer=T&algorithm=SHA1&digits=10&period=30"},
         {"0689005924"},
         {0, 1},
         false,
         false},
        {"SeedPeriodZero", {{"TOTP Seed", kS32}, {"TOTP Settings", "0;6"}}, "T", "u", {}, {}, {}, false, true},
        {"SeedBadSettings", {{"TOTP Seed", kS32}, {"TOTP Settings", "30"}}, "T", "u", {}, {}, {}, false, true},
        {"SeedBadBase32", {{"TOTP Seed", "GEZD!"}}, "T", "u", {}, {}, {}, false, true},
        // Several programs writing the same secret: one line, the URI first.
        {"UriKeePassAndSeedAgree",
         {{"TOTP Seed", kS32},
          {"TOTP Settings", "30;6"},
          {"otp", "otpauth://totp/X?secret=" + kS32},
          {"TimeOtp-Secret-Base32", kS32},
          {"Notes2", "n"}},
         "T",
         "u",
         {"otpauth://totp/X?secret=" + kS32},
         {"005924"},
         {0, 1, 2, 3},
         false,
         false},
        {"KeeOtpAndKeePassAgree",
         {{"otp", "key=" + kS32 + "&size=6"}, {"TimeOtp-Secret", "12345678901234567890"}},
         "T",
         "u",
         {kSUri},
         {"005924"},
         {0, 1},
         false,
         false},
        {"TwoDisagree",
         {{"TOTP Seed", kB32}, {"TimeOtp-Secret-Base32", kS32}},
         "T",
         "u",
         {kSUri, kBUri},
         {"005924", "742275"},
         {0, 1},
         true,
         false},
        {"SamePeriodDifferentDigitsDisagree",
         {{"TOTP Seed", kS32}, {"TOTP Settings", "30;7"}, {"TimeOtp-Secret-Base32", kS32}},
         "T",
         "u",
         {kSUri, "otpauth://totp/T:u?secret=" + kS32 + "&issuer=T&algorithm=SHA1&digits=7&period=30"},
         {"005924", "9005924"},
         {0, 1, 2},
         true,
         false},
        {"ReadableBesideUnreadable",
         {{"otp", "garbage"}, {"TOTP Seed", kB32}},
         "T",
         "u",
         {kBUri},
         {"742275"},
         {1},
         false,
         true},
        {"LabelPercentEncoded",
         {{"TOTP Seed", kB32}},
         "\xC3\x84 B/c?&=",
         "me@x.org",
         {"otpauth://totp/%C3%84%20B%2Fc%3F%26%3D:me%40x.org?secret=" + kB32 +
          "&issuer=%C3%84%20B%2Fc%3F%26%3D&algorithm=SHA1&digits=6&period=30"},
         {"742275"},
         {0},
         false,
         false},
        // Two entries of the shared KeePass 2 fixtures (keepassxc NewDatabase,
        // pykeepass test3/test4), as their expected accounts with extras have them.
        {"KeePassXcSeedFixture",
         {{"TOTP Seed", "HXDMVJECJJWSRB3HWIZR4IFUGFTMXBOZ"}, {"TOTP Settings", "30;6"}, {"TestAttribute1", "b"}},
         "Sample Entry",
         "User Name",
         {"otpauth://totp/Sample%20Entry:User%20Name?secret=HXDMVJECJJWSRB3HWIZR4IFUGFTMXBOZ&issuer=Sample%20Entry&"
          "algorithm=SHA1&digits=6&period=30"},
         {"566657"},
         {0, 1},
         false,
         false},
        // Ten Base32 characters: 50 bits, six bytes and two bits that are dropped.
        {"PyKeePassUriFixture",
         {{"multiline", "hello\nworld"},
          {"otp", "otpauth://totp/foobar_entry:foobar?secret=OTPSECRETT&period=30&digits=6&issuer=foobar_entry"}},
         "foobar_entry",
         "foobar",
         {"otpauth://totp/foobar_entry:foobar?secret=OTPSECRETT&period=30&digits=6&issuer=foobar_entry"},
         {"027436"},
         {1},
         false,
         false},
        {"LabelWithoutUserName",
         {{"TOTP Seed", kB32}},
         "a-b.c_d~e",
         "",
         {"otpauth://totp/a-b.c_d~e?secret=" + kB32 + "&issuer=a-b.c_d~e&algorithm=SHA1&digits=6&period=30"},
         {"742275"},
         {0},
         false,
         false},
    };
}

// A failing case is named, not dumped as bytes.
void PrintTo(const ConvertCase& c, std::ostream* os) {
    *os << c.name;
}

// Has no state of its own; each instance gets one ConvertCase through GetParam().
class ConvertTotp : public testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertTotp, LinesFieldsAndFlags) {
    ASSERT_TRUE(kdb::cryptoReady());
    const ConvertCase& c = GetParam();
    std::vector<CustomField> custom;
    // The fields keep the table's order, because taken is compared as indexes into that order.
    for (const auto& [k, v] : c.fields) {
        custom.push_back({SecretString(k.data(), k.size()), SecretString(v.data(), v.size())});
    }
    TotpConversion r = convertTotp(custom, c.title, c.user);
    // An assertion, since the loop below indexes c.codes by the same i and would read past it on a
    // size mismatch.
    ASSERT_EQ(r.lines.size(), c.lines.size());
    for (size_t i = 0; i < r.lines.size(); ++i) {
        EXPECT_EQ(s(r.lines[i]), "TOTP: " + c.lines[i]);
        // The URI written gives the code the source fields give.
        OtpParams p;
        // Parses the expected line, which the previous check has already matched to the returned
        // one, and so checks that the URI's code equals the one the source fields give.
        ASSERT_TRUE(parseOtpauthUri(c.lines[i], p)) << c.lines[i];
        EXPECT_EQ(code(p, 1234567890), c.codes[i]) << c.lines[i];
    }
    // A vector comparison, so both the order and any duplicate index count.
    EXPECT_EQ(r.taken, c.taken);
    EXPECT_EQ(r.conflict, c.conflict);
    EXPECT_EQ(r.unreadable, c.unreadable);
    // After wiping, the lines must be gone, so no line containing a secret outlives the conversion
    // result.
    r.wipeAll();
    EXPECT_TRUE(r.lines.empty());
}

// Each generated test is named after its case. gtest needs these names to be unique and made only
// of letters, digits and underscores, which the table's names are.
INSTANTIATE_TEST_SUITE_P(TotpSchemes, ConvertTotp, testing::ValuesIn(convertCases()),
                         [](const testing::TestParamInfo<ConvertCase>& i) { return std::string(i.param.name); });

// Every table case with each field value cut at every byte: whatever comes
// out, each line holds a URI that parses, and only fields that exist are taken.
TEST(ConvertTotpLimits, CutValuesGiveOnlyReadableUris) {
    ASSERT_TRUE(kdb::cryptoReady());
    for (const ConvertCase& c : convertCases()) {
        for (size_t f = 0; f < c.fields.size(); ++f) {
            // cut runs up to one less than the length, so the full value is never repeated here.
            // cut 0 gives an empty value.
            for (size_t cut = 0; cut < c.fields[f].second.size(); ++cut) {
                std::vector<CustomField> custom;
                for (size_t i = 0; i < c.fields.size(); ++i) {
                    const std::string& k = c.fields[i].first;
                    // Only field f is shortened; every other field keeps its table value, so
                    // partial secrets and settings meet otherwise intact neighbours.
                    const std::string v = i == f ? c.fields[i].second.substr(0, cut) : c.fields[i].second;
                    custom.push_back({SecretString(k.data(), k.size()), SecretString(v.data(), v.size())});
                }
                const TotpConversion r = convertTotp(custom, c.title, c.user);
                for (const SecretString& line : r.lines) {
                    OtpParams p;
                    ASSERT_EQ(s(line).rfind("TOTP: otpauth://", 0), 0U) << c.name;
                    // substr(6) removes the six characters of "TOTP: " and leaves only the URI.
                    EXPECT_TRUE(parseOtpauthUri(s(line).substr(6), p)) << c.name << " " << s(line);
                }
                for (const size_t t : r.taken) {
                    EXPECT_LT(t, custom.size()) << c.name;
                }
                // Whatever the input, conflict must be true exactly when more than one line was
                // produced.
                EXPECT_EQ(r.conflict, r.lines.size() > 1) << c.name;
            }
        }
    }
}

// A title so long that its URI could not fit in the notes: the fields stay.
TEST(ConvertTotpLimits, HugeTitleLeavesTheFields) {
    ASSERT_TRUE(kdb::cryptoReady());
    const std::vector<CustomField> custom = {{SecretString("TOTP Seed"), SecretString("JBFHX9CSUMMI2IFV")}};
    // 12U << 20 is 12582912 spaces. Each one becomes "%20" in both the label and the issuer, so
    // the URI would pass 75 million bytes.
    const std::string title(12U << 20, ' ');
    const TotpConversion r = convertTotp(custom, title, "u");
    EXPECT_TRUE(r.lines.empty());
    EXPECT_TRUE(r.taken.empty());
    // A valid seed that cannot be written still counts as unreadable, and taken stays empty, so
    // the field is left in place.
    EXPECT_TRUE(r.unreadable);
}

// The canonical URI parses back to what it was made from, for every algorithm,
// both kinds and Steam.
TEST(CanonicalUri, RoundTrips) {
    ASSERT_TRUE(kdb::cryptoReady());
    for (const HmacAlgo a : {HmacAlgo::Sha1, HmacAlgo::Sha256, HmacAlgo::Sha512}) {
        for (const int digits : {6, 8, 10}) {
            // The secret holds a control byte, a 0xff byte and a space, so the Base32 encoding and
            // decoding must handle arbitrary bytes rather than text.
            OtpParams p = params("\x01\xff secret", a, digits);
            // A period other than the usual 30 shows that the period is written and read back
            // rather than defaulted.
            p.period = 45;
            OtpParams back;
            ASSERT_TRUE(parseOtpauthUri(s(canonicalOtpUri(p, "T", "u")), back));
            EXPECT_TRUE(kdb::kdbx::sameOtp(p, back));
            // The same parameters are reused as HOTP with a nonzero counter, so the counter must
            // round-trip as well.
            p.kind = OtpKind::Hotp;
            p.counter = 99;
            // An empty title is used here, so the URI is also built and parsed with no title part.
            ASSERT_TRUE(parseOtpauthUri(s(canonicalOtpUri(p, "", "u")), back));
            EXPECT_TRUE(kdb::kdbx::sameOtp(p, back));
        }
    }
}

} // namespace
