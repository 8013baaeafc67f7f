// The KeePass 2 reader's parts on data made for the case: key files, headers
// and key-derivation parameters, the document reader (protected values in
// document order, attachments, the recycle bin, hostile XML), and damaged real
// files (every truncation, every flipped byte).

#include "KdbTestUtil.h"

#include "Crypto.h"
#include "KdbxDatabase.h"
#include "KdbxHeader.h"
#include "KdbxKey.h"
#include "KdbxPayload.h"
#include "KdbxXml.h"
#include "KeyDerivation.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

using kdbtest::Manager;
using kdbtest::TempDir;
namespace kx = kdb::kdbx;

namespace {

const std::string kFixtures = KDBX_FIXTURES_DIR;

std::string readFile(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            out.append(buf, n);
        }
        std::fclose(f);
    }
    return out;
}

std::string s(const kx::SecretString& v) {
    return std::string(v.data(), v.size());
}

std::string b64(const std::string& bytes) {
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

std::string gzip(const std::string& bytes) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, bytes.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

kdb::Key32 keyOf(const kx::KeyFileKey& k) {
    return k.key;
}

// ---------------------------------------------------------------- key files

struct KeyFileCase {
    const char* name;
    std::string bytes;
    std::string wantKey; // 32 bytes; empty: SHA-256 of the whole file
    int wantStatus = KPL_SUCCESS;
};

const std::string kKey = "0123456789abcdef0123456789ABCDEF"; // 32 bytes
const std::string kKeyHex = "3031323334353637383961626364656630313233343536373839414243444546";

std::string xmlV1(const std::string& data) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile>\n\t<Meta>\n\t\t<Version>1.00</Version>\n\t</Meta>\n"
           "\t<Key>\n\t\t<Data>" +
           data + "</Data>\n\t</Key>\n</KeyFile>\n";
}

std::string xmlV2(const std::string& data, const std::string& hashAttr) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile>\n\t<Meta>\n\t\t<Version>2.0</Version>\n\t</Meta>\n"
           "\t<Key>\n\t\t<Data" +
           hashAttr + ">\n\t\t\t" + data + "\n\t\t</Data>\n\t</Key>\n</KeyFile>\n";
}

std::string hashAttrOf(const std::string& key) {
    const kdb::Key32 h = kdb::sha256(key.data(), key.size());
    char b[16];
    std::snprintf(b, sizeof b, "%02X%02X%02X%02X", h[0], h[1], h[2], h[3]);
    return std::string(" Hash=\"") + b + "\"";
}

TEST(KdbxKeyFile, FollowsKeePass2Rules) {
    const std::string spacedHex = kKeyHex.substr(0, 8) + " " + kKeyHex.substr(8, 24) + "\n\t\t\t" + kKeyHex.substr(32);
    std::string badHash = hashAttrOf(kKey);
    badHash[8] = badHash[8] == '0' ? '1' : '0';
    const KeyFileCase cases[] = {
        {"XML 1.0", xmlV1(b64(kKey)), kKey},
        {"XML 1.0 with a byte-order mark", "\xEF\xBB\xBF" + xmlV1(b64(kKey)), kKey},
        {"XML 1.0 with white space in the data", xmlV1(b64(kKey).insert(10, "\n  ")), kKey},
        {"XML 1.0 without padding is any other file", xmlV1(b64(kKey).substr(0, 43)), ""},
        {"XML 1.0 'yy' is any other file", xmlV1("yy"), ""},
        {"XML 1.0 with a bad character is any other file", xmlV1("*" + b64(kKey).substr(1)), ""},
        {"XML 2.0 with its hash", xmlV2(spacedHex, hashAttrOf(kKey)), kKey},
        {"XML 2.0 without a hash", xmlV2(kKeyHex, ""), kKey},
        {"XML 2.0 whose hash does not match", xmlV2(kKeyHex, badHash), kKey, KPL_KDBX_KEYFILE_HASH},
        {"XML 2.0 with a non-hex digit is any other file", xmlV2("X" + kKeyHex.substr(1), hashAttrOf(kKey)), ""},
        {"XML 2.0 with 63 digits is any other file", xmlV2(kKeyHex.substr(1), ""), ""},
        {"XML of another version is any other file", xmlV1(b64(kKey)).replace(xmlV1("").find("1.00"), 4, "3.0"), ""},
        {"XML with a DTD is any other file",
         "<?xml version=\"1.0\"?><!DOCTYPE KeyFile [<!ENTITY k \"" + b64(kKey) +
             "\">]><KeyFile><Meta><Version>1.0</Version></Meta><Key><Data>&k;</Data></Key></KeyFile>",
         ""},
        {"XML not a key file is any other file", "<Other><Key><Data>" + b64(kKey) + "</Data></Key></Other>", ""},
        {"32 bytes", kKey, kKey},
        {"64 hex digits", kKeyHex, kKey},
        {"64 characters not all hex", kKeyHex.substr(0, 63) + "g", ""},
        {"anything else", "any file at all\n", ""},
        {"an empty file", "", ""},
    };
    for (const KeyFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        kx::KeyFileKey k;
        kx::keyFileKeyFromBytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), k);
        EXPECT_TRUE(k.present);
        EXPECT_EQ(k.status, c.wantStatus);
        const kdb::Key32 want = c.wantKey.empty() ? kdb::sha256(c.bytes.data(), c.bytes.size()) : [&] {
            kdb::Key32 w{};
            std::memcpy(w.data(), c.wantKey.data(), 32);
            return w;
        }();
        EXPECT_EQ(keyOf(k), want);
    }
}

// Where KeePass 2 and KeePassXC read a key file differently, the key each of
// them would take is tried in turn: `key` first, then the alternatives.
TEST(KdbxKeyFile, KeepsEveryKeyKeePass2OrKeePassXcWouldTake) {
    const std::string key16 = kKey.substr(0, 16);
    const std::string key64 = kKey + "ZYXWVUTSRQPONMLKJIHGFEDCBA987654";
    const std::string key31 = kKey.substr(1);
    auto padded = [](const std::string& k) { return (k + std::string(32, '\0')).substr(0, 32); };
    auto hashOf = [](const std::string& bytes) {
        const kdb::Key32 h = kdb::sha256(bytes.data(), bytes.size());
        return std::string(h.begin(), h.end());
    };
    const std::string doctype = "<?xml version=\"1.0\"?>\n<!DOCTYPE KeyFile>\n" + xmlV1(b64(kKey)).substr(39);
    const std::string doctype16 = "<?xml version=\"1.0\"?>\n<!DOCTYPE KeyFile>\n" + xmlV1(b64(key16)).substr(39);
    struct Case {
        const char* name;
        std::string bytes;
        std::string wantKey;
        std::vector<std::string> wantAlternatives;
    };
    const Case cases[] = {
        // KeePassXC keeps the first 32 bytes, zero-padded; KeePass 2 all of them.
        {"XML 1.0 of 16 bytes", xmlV1(b64(key16)), padded(key16), {key16}},
        {"XML 1.0 of 31 bytes", xmlV1(b64(key31)), padded(key31), {key31}},
        {"XML 1.0 of 64 bytes", xmlV1(b64(key64)), key64.substr(0, 32), {key64}},
        {"XML 1.0 of 1 byte", xmlV1(b64("k")), padded("k"), {"k"}},
        {"XML 1.0 of 32 bytes: both agree", xmlV1(b64(kKey)), kKey, {}},
        // KeePassXC reads the Data past a DOCTYPE; KeePass 2 refuses the
        // DOCTYPE and hashes the file.
        {"a DOCTYPE line", doctype, kKey, {hashOf(doctype)}},
        {"a DOCTYPE line and 16 bytes", doctype16, padded(key16), {key16, hashOf(doctype16)}},
        {"a DOCTYPE with an empty internal subset",
         "<?xml version=\"1.0\"?><!DOCTYPE KeyFile []>" + xmlV1(b64(kKey)).substr(39),
         kKey,
         {hashOf("<?xml version=\"1.0\"?><!DOCTYPE KeyFile []>" + xmlV1(b64(kKey)).substr(39))}},
        // Nothing to decode: every reader hashes the file.
        {"XML 1.0 with empty Data", xmlV1(""), hashOf(xmlV1("")), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kx::KeyFileKey k;
        kx::keyFileKeyFromBytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), k);
        EXPECT_EQ(k.status, KPL_SUCCESS);
        EXPECT_EQ(std::string(k.key.begin(), k.key.end()), c.wantKey);
        std::vector<std::string> alternatives;
        for (const auto& a : k.alternatives) {
            alternatives.emplace_back(a.begin(), a.end());
        }
        EXPECT_EQ(alternatives, c.wantAlternatives);
    }

    // Each is tried with the password, then (with no password) alone and with
    // the empty one.
    kx::KeyFileKey file;
    const std::string bytes = xmlV1(b64(key16));
    kx::keyFileKeyFromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), file);
    kdb::MasterKey password;
    password.set = password.hasPassword = true;
    password.password = "pw";
    kx::CompositeKeys keys;
    kx::compositeKeys(password, file, keys);
    const kdb::Key32 pw = kdb::sha256("pw", 2);
    const std::string p16 = padded(key16);
    ASSERT_EQ(keys.keys.size(), 2u);
    EXPECT_EQ(keys.keys[0], kdb::sha256(pw.data(), 32, p16.data(), 32));
    EXPECT_EQ(keys.keys[1], kdb::sha256(pw.data(), 32, key16.data(), 16));
    kdb::MasterKey none;
    none.set = true;
    kx::compositeKeys(none, file, keys);
    const kdb::Key32 empty = kdb::sha256("", 0);
    ASSERT_EQ(keys.keys.size(), 4u);
    EXPECT_EQ(keys.keys[0], kdb::sha256(p16.data(), 32));
    EXPECT_EQ(keys.keys[1], kdb::sha256(key16.data(), 16));
    EXPECT_EQ(keys.keys[2], kdb::sha256(empty.data(), 32, p16.data(), 32));
    EXPECT_EQ(keys.keys[3], kdb::sha256(empty.data(), 32, key16.data(), 16));
}

// An XML key file over 1 MiB is read as XML all the same (in pieces), as both
// KeePass 2 and KeePassXC read it; the whole-file hash stands for the rest.
TEST(KdbxKeyFile, AnXmlKeyFileOver1MiBIsReadAsXml) {
    TempDir dir;
    std::string big = xmlV1(b64(kKey));
    big.insert(big.find("<Meta>"), "<!--" + std::string(1200000, 'x') + "-->");
    const std::string path = dir.write("big.keyx", big);
    const kdb::Key32 whole = kdb::sha256(big.data(), big.size());
    kx::KeyFileKey k;
    ASSERT_EQ(kx::readKeyFile(path.c_str(), whole, k), KPL_SUCCESS);
    EXPECT_EQ(std::string(k.key.begin(), k.key.end()), kKey);
    EXPECT_TRUE(k.alternatives.empty());
    // With a DOCTYPE, KeePass 2's reading (the whole file hashed) comes second.
    std::string withDoctype = big;
    withDoctype.insert(withDoctype.find("<KeyFile>"), "<!DOCTYPE KeyFile>\n");
    const std::string path2 = dir.write("big2.keyx", withDoctype);
    const kdb::Key32 whole2 = kdb::sha256(withDoctype.data(), withDoctype.size());
    ASSERT_EQ(kx::readKeyFile(path2.c_str(), whole2, k), KPL_SUCCESS);
    EXPECT_EQ(std::string(k.key.begin(), k.key.end()), kKey);
    ASSERT_EQ(k.alternatives.size(), 1u);
    EXPECT_EQ(std::string(k.alternatives[0].begin(), k.alternatives[0].end()),
              std::string(whole2.begin(), whole2.end()));
    // A large file that is no XML is hashed whole.
    const std::string other(1200000, 'q');
    const std::string path3 = dir.write("other.key", other);
    const kdb::Key32 whole3 = kdb::sha256(other.data(), other.size());
    ASSERT_EQ(kx::readKeyFile(path3.c_str(), whole3, k), KPL_SUCCESS);
    EXPECT_EQ(k.key, whole3);
    EXPECT_TRUE(k.alternatives.empty());
}

TEST(KdbxKeyFile, CompositeKeysInTheOrderToTry) {
    kx::KeyFileKey file;
    kx::keyFileKeyFromBytes(reinterpret_cast<const uint8_t*>(kKey.data()), kKey.size(), file);
    const kdb::Key32 pw = kdb::sha256("pw", 2);
    const kdb::Key32 empty = kdb::sha256("", 0);

    kdb::MasterKey password;
    password.set = password.hasPassword = true;
    password.password = "pw";
    kdb::MasterKey none;
    none.set = true;

    kx::KeyFileKey noFile;
    kx::CompositeKeys keys;
    kx::compositeKeys(password, noFile, keys);
    ASSERT_EQ(keys.keys.size(), 1u);
    EXPECT_EQ(keys.keys[0], kdb::sha256(pw.data(), 32));

    kx::compositeKeys(password, file, keys);
    ASSERT_EQ(keys.keys.size(), 1u);
    EXPECT_EQ(keys.keys[0], kdb::sha256(pw.data(), 32, file.key.data(), 32));

    // Key file alone first, then with SHA-256 of the empty password.
    kx::compositeKeys(none, file, keys);
    ASSERT_EQ(keys.keys.size(), 2u);
    EXPECT_EQ(keys.keys[0], kdb::sha256(file.key.data(), 32));
    EXPECT_EQ(keys.keys[1], kdb::sha256(empty.data(), 32, file.key.data(), 32));
}

// ---------------------------------------------------------------- header and key derivation

struct HeaderField {
    uint8_t id;
    std::string data;
};

std::string u32(uint32_t v) {
    std::string b(4, '\0');
    kx::putLe32(reinterpret_cast<uint8_t*>(b.data()), v);
    return b;
}
std::string u64(uint64_t v) {
    std::string b(8, '\0');
    kx::putLe64(reinterpret_cast<uint8_t*>(b.data()), v);
    return b;
}

const std::string kAesUuid = "\x31\xc1\xf2\xe6\xbf\x71\x43\x50\xbe\x58\x05\x21\x6a\xfc\x5a\xff";
const std::string kArgon2dUuid = "\xef\x63\x6d\xdf\x8c\x29\x44\x4b\x91\xf7\xa9\xa4\x03\xe3\x0a\x0c";

std::string header(uint16_t major, const std::vector<HeaderField>& fields) {
    std::string h = u32(kx::kSignature1) + u32(kx::kSignature2) + u32((uint32_t{major} << 16) | 1);
    for (const HeaderField& f : fields) {
        h.push_back(static_cast<char>(f.id));
        h += major >= 4 ? u32(static_cast<uint32_t>(f.data.size()))
                        : std::string{static_cast<char>(f.data.size() & 0xFF), static_cast<char>(f.data.size() >> 8)};
        h += f.data;
    }
    if (major >= 4) {
        const kdb::Key32 hash = kdb::sha256(h.data(), h.size());
        h.append(reinterpret_cast<const char*>(hash.data()), 32);
        h.append(32, '\0'); // HMAC: not checked by the parser
    }
    return h;
}

std::vector<HeaderField> fields3() {
    return {{2, kAesUuid},
            {3, u32(1)},
            {4, std::string(32, 'm')},
            {5, std::string(32, 's')},
            {6, u64(6000)},
            {7, std::string(16, 'i')},
            {8, std::string(32, 'k')},
            {9, std::string(32, 'b')},
            {10, u32(2)},
            {0, "\r\n\r\n"}};
}

std::string item(uint8_t type, const std::string& key, const std::string& value) {
    return std::string(1, static_cast<char>(type)) + u32(static_cast<uint32_t>(key.size())) + key +
           u32(static_cast<uint32_t>(value.size())) + value;
}

std::string argon2Dict(uint64_t memory, uint64_t iterations, uint32_t lanes, uint32_t version,
                       const std::string& salt = std::string(32, 'S')) {
    return std::string("\x00\x01", 2) + item(0x42, "$UUID", kArgon2dUuid) + item(0x42, "S", salt) +
           item(0x04, "P", u32(lanes)) + item(0x05, "M", u64(memory)) + item(0x05, "I", u64(iterations)) +
           item(0x04, "V", u32(version)) + std::string(1, '\0');
}

std::vector<HeaderField> fields4(const std::string& kdf) {
    return {{2, kAesUuid}, {3, u32(1)},    {4, std::string(32, 'm')}, {7, std::string(16, 'i')},
            {11, kdf},     {0, "\r\n\r\n"}};
}

std::vector<HeaderField> with(std::vector<HeaderField> f, uint8_t id, const std::string& data) {
    for (HeaderField& x : f) {
        if (x.id == id) {
            x.data = data;
        }
    }
    return f;
}

std::vector<HeaderField> without(std::vector<HeaderField> f, uint8_t id) {
    std::erase_if(f, [&](const HeaderField& x) { return x.id == id; });
    return f;
}

int parse(const std::string& bytes) {
    kx::Header h;
    return kx::parseHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), h);
}

TEST(KdbxHeader, EachFaultHasItsStatus) {
    const std::string argon = argon2Dict(1 << 20, 2, 2, 0x13);
    std::string badHash = header(4, fields4(argon));
    badHash[badHash.size() - 64] ^= 1;
    const std::pair<const char*, std::pair<std::string, int>> cases[] = {
        {"3.1", {header(3, fields3()), KPL_SUCCESS}},
        {"2.x", {header(2, fields3()), KPL_SUCCESS}},
        {"4.x Argon2d", {header(4, fields4(argon)), KPL_SUCCESS}},
        {"major version 5", {header(5, fields4(argon)), KPL_UNSUPPORTED_KDBX}},
        {"major version 1", {header(1, fields3()), KPL_UNSUPPORTED_KDBX}},
        {"no end field", {header(3, without(fields3(), 0)), KPL_KDBX_TRUNCATED}},
        {"4.x without its hash",
         {header(4, fields4(argon)).substr(0, header(4, fields4(argon)).size() - 40), KPL_KDBX_TRUNCATED}},
        {"4.x header hash", {badHash, KPL_KDBX_HEADER_HASH}},
        {"unknown cipher", {header(3, with(fields3(), 2, std::string(16, 'c'))), KPL_UNSUPPORTED_CIPHER}},
        {"no cipher", {header(3, without(fields3(), 2)), KPL_KDBX_BAD_HEADER}},
        {"compression 2", {header(3, with(fields3(), 3, u32(2))), KPL_KDBX_UNKNOWN_COMPRESSION}},
        {"master seed of 31 bytes", {header(3, with(fields3(), 4, std::string(31, 'm'))), KPL_KDBX_BAD_HEADER}},
        {"IV of 12 bytes for AES", {header(3, with(fields3(), 7, std::string(12, 'i'))), KPL_KDBX_BAD_HEADER}},
        {"no stream start bytes", {header(3, without(fields3(), 9)), KPL_KDBX_BAD_HEADER}},
        {"ARC4 inner stream", {header(3, with(fields3(), 10, u32(1))), KPL_KDBX_UNKNOWN_INNER_STREAM}},
        {"no inner stream", {header(3, with(fields3(), 10, u32(0))), KPL_KDBX_UNKNOWN_INNER_STREAM}},
        {"inner stream 4", {header(3, with(fields3(), 10, u32(4))), KPL_KDBX_UNKNOWN_INNER_STREAM}},
        {"unknown KDF",
         {header(4, fields4(std::string("\x00\x01", 2) + item(0x42, "$UUID", std::string(16, 'k')) +
                            std::string(1, '\0'))),
          KPL_KDBX_UNKNOWN_KDF}},
        {"KDF parameters of a later dictionary version",
         {header(4, fields4(std::string("\x00\x02", 2) + argon.substr(2))), KPL_KDBX_BAD_HEADER}},
        {"KDF parameters cut short", {header(4, fields4(argon.substr(0, argon.size() - 3))), KPL_KDBX_BAD_HEADER}},
        {"Argon2 lanes of the wrong type",
         {header(4, fields4(std::string("\x00\x01", 2) + item(0x42, "$UUID", kArgon2dUuid) +
                            item(0x42, "S", std::string(32, 'S')) + item(0x05, "P", u64(2)) +
                            item(0x05, "M", u64(1 << 20)) + item(0x05, "I", u64(2)) + item(0x04, "V", u32(0x13)) +
                            std::string(1, '\0'))),
          KPL_KDBX_BAD_HEADER}},
    };
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(parse(c.first), c.second);
    }
    // Cut anywhere inside, the header is truncated.
    for (const std::string& full : {header(3, fields3()), header(4, fields4(argon))}) {
        for (size_t n = 8; n < full.size(); ++n) {
            EXPECT_EQ(parse(full.substr(0, n)), KPL_KDBX_TRUNCATED) << n;
        }
    }
}

TEST(KdbxHeader, Argon2ParametersAreCheckedBeforeAnyAllocation) {
    const uint64_t MiB = 1 << 20;
    struct Case {
        const char* name;
        uint64_t memory;
        uint64_t iterations;
        uint32_t lanes;
        uint32_t version;
        size_t saltSize;
        int want;
    };
    const Case cases[] = {
        {"64 MiB, 3 passes, 2 lanes", 64 * MiB, 3, 2, 0x13, 32, KPL_SUCCESS},
        {"version 0x10", MiB, 1, 1, 0x10, 32, KPL_SUCCESS},
        {"version 0x12", MiB, 1, 1, 0x12, 32, KPL_KDBX_KDF_PARAMETERS},
        {"no lanes", MiB, 1, 0, 0x13, 32, KPL_KDBX_KDF_PARAMETERS},
        {"2^24 lanes", uint64_t{1} << 40, 1, 1 << 24, 0x13, 32, KPL_KDBX_KDF_PARAMETERS},
        {"no passes", MiB, 0, 1, 0x13, 32, KPL_KDBX_KDF_PARAMETERS},
        {"2^32 passes", MiB, uint64_t{1} << 32, 1, 0x13, 32, KPL_KDBX_KDF_PARAMETERS},
        {"less than 8 KiB per lane", 15 * 1024, 1, 2, 0x13, 32, KPL_KDBX_KDF_PARAMETERS},
        {"salt of 7 bytes", MiB, 1, 1, 0x13, 7, KPL_KDBX_KDF_PARAMETERS},
        {"memory beyond 2^32 KiB", uint64_t{1} << 43, 1, 1, 0x13, 32, KPL_KDBX_KDF_PARAMETERS},
        {"work beyond the limit", MiB, (kx::kMaxArgon2Work / MiB) + 1, 1, 0x13, 32, KPL_KDBX_KDF_PARAMETERS},
        {"more memory than the machine has", uint64_t{2} << 30, 1, 1, 0x13, 32, KPL_KDBX_KDF_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kx::KdfParams p;
        p.kind = kx::KdfKind::Argon2d;
        p.memoryBytes = c.memory;
        p.iterations = c.iterations;
        p.lanes = c.lanes;
        p.version = c.version;
        p.salt.assign(c.saltSize, 1);
        // The machine is said to have 1 GiB to give.
        EXPECT_EQ(kx::checkKdfParams(p, uint64_t{1} << 30), c.want);
    }
    kx::KdfParams aes;
    aes.rounds = kx::kMaxAesKdfRounds;
    EXPECT_EQ(kx::checkKdfParams(aes, 0), KPL_SUCCESS);
    aes.rounds = kx::kMaxAesKdfRounds + 1;
    EXPECT_EQ(kx::checkKdfParams(aes, 0), KPL_KDBX_KDF_PARAMETERS);
    EXPECT_GT(kx::availableMemory(), uint64_t{64} << 20);
    // Never more than half of the physical memory, however much is free.
    const uint64_t physical =
        static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(kx::halfPhysicalMemory(), physical / 2);
    EXPECT_LE(kx::availableMemory(), physical / 2);
}

TEST(KdbxKeyDerivation, Argon2ImplementationsAgree) {
    ASSERT_TRUE(kdb::cryptoReady());
    uint8_t salt[16];
    std::memset(salt, 0x5A, sizeof salt);
    const uint8_t password[32] = {1, 2, 3};
    for (const auto type : {kdb::Argon2Type::D, kdb::Argon2Type::Id}) {
        for (const uint32_t lanes : {1u, 2u, 3u}) {
            for (const uint32_t iterations : {1u, 3u}) {
                kdb::Argon2Params p;
                p.type = type;
                p.lanes = lanes;
                p.iterations = iterations;
                p.memoryKiB = 1024 + 8 * lanes;
                p.salt = salt;
                p.saltSize = sizeof salt;
                kdb::Key32 a{};
                kdb::Key32 b{};
                ASSERT_TRUE(kdb::argon2(p, password, sizeof password, a));
                ASSERT_TRUE(kdb::argon2Gcrypt(p, password, sizeof password, b));
                EXPECT_EQ(a, b) << lanes << " lanes, " << iterations << " passes";
            }
        }
    }
}

// ---------------------------------------------------------------- the document

// Protected values as a 2.x/3.x writer makes them: Salsa20 keyed with SHA-256
// of the header's stream key, in document order.
class Protector {
public:
    explicit Protector(const std::string& streamKey) {
        const kdb::Key32 k = kdb::sha256(streamKey.data(), streamKey.size());
        static const uint8_t kNonce[8] = {0xE8, 0x30, 0x09, 0x4B, 0x97, 0x20, 0x5D, 0x2A};
        EXPECT_TRUE(m_cipher.open(kdb::StreamAlgo::Salsa20, k.data(), kNonce, 8));
    }
    std::string operator()(std::string plain) {
        EXPECT_TRUE(m_cipher.apply(reinterpret_cast<uint8_t*>(plain.data()), plain.size()));
        return b64(plain);
    }

private:
    kdb::StreamCipher m_cipher;
};

const std::string kStreamKey(32, '\x42');

struct ReadResult {
    int status = 0;
    kx::Document doc;
};

// Reads `xml` as the payload of a 3.1 file (no compression, Salsa20).
void readXml(const std::string& xml, ReadResult& out, const std::string& headerBytes = "") {
    kx::Header h;
    h.major = 3;
    h.innerStream = kx::InnerStream::Salsa20;
    h.protectedStreamKey.assign(kStreamKey.begin(), kStreamKey.end());
    h.size = headerBytes.size();
    kx::PayloadStream payload;
    ASSERT_EQ(payload.open(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), false), KPL_SUCCESS);
    out.status = kx::readDocument(payload, h, reinterpret_cast<const uint8_t*>(headerBytes.data()), out.doc);
}

int statusOf(const std::string& xml) {
    ReadResult r;
    readXml(xml, r);
    return r.status;
}

std::string field(const std::string& key, const std::string& value, bool isProtected = false) {
    return "<String><Key>" + key + "</Key><Value" + (isProtected ? " Protected=\"True\"" : "") + ">" + value +
           "</Value></String>";
}

std::string doc(const std::string& meta, const std::string& root) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<KeePassFile><Meta>" + meta +
           "</Meta><Root>" + root + "</Root></KeePassFile>";
}

TEST(KdbxDocument, ProtectedValuesDecryptInDocumentOrderWhereverTheyStand) {
    Protector p(kStreamKey);
    // The order in which a writer encrypts: Meta's attachment, then each value
    // as it comes, History and unknown elements included.
    const std::string metaBin = p("meta attachment");
    const std::string title = p("Title one");
    const std::string histPw = p("old password");
    const std::string unknown = p("something else");
    const std::string pw = p("p\r\nw");
    const std::string custom = p("hidden\rvalue");
    const std::string second = p("second");
    const std::string broken = p("a\xFF"
                                 "b\xF0\x9F\x98\x80");
    const std::string xml = doc(
        "<Binaries><Binary ID=\"0\" Protected=\"True\">" + metaBin + "</Binary></Binaries>",
        "<Group><UUID>" + b64(std::string(16, 'g')) + "</UUID><Name>Root</Name><Entry>" + field("Title", title, true) +
            "<History><Entry>" + field("Password", histPw, true) + "</Entry></History><Unknown Protected=\"True\">" +
            unknown + "</Unknown>" + field("Password", pw, true) + field("Notes", "plain\r\nnotes\rhere") +
            field("Custom", custom, true) + "<Binary><Key>a.txt</Key><Value Ref=\"0\"/></Binary></Entry><Entry>" +
            field("Title", second, true) + field("Password", broken, true) + "</Entry></Group>");
    ReadResult r;
    readXml(xml, r);
    ASSERT_EQ(r.status, KPL_SUCCESS);
    ASSERT_EQ(r.doc.texts.size(), 2u);
    const kx::EntryTexts& e = r.doc.texts[0];
    EXPECT_EQ(s(e.title), "Title one");
    // A protected value keeps its line breaks; XML turns CR LF and CR into LF.
    EXPECT_EQ(s(e.password), "p\r\nw");
    EXPECT_EQ(s(e.notes), "plain\nnotes\nhere");
    ASSERT_EQ(e.custom.size(), 1u);
    EXPECT_EQ(s(e.custom[0].key), "Custom");
    EXPECT_EQ(s(e.custom[0].value), "hidden\rvalue");
    EXPECT_EQ(s(r.doc.texts[1].title), "second");
    // Decrypted bytes that are not UTF-8 become U+FFFD; valid sequences stay.
    EXPECT_EQ(s(r.doc.texts[1].password), "a\xEF\xBF\xBD"
                                          "b\xF0\x9F\x98\x80");
    ASSERT_EQ(r.doc.info[0].attachments.size(), 1u);
    const kx::BinaryData& b = r.doc.binaries[r.doc.info[0].attachments[0].binary];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data), b.size), "meta attachment");
}

// Decrypted bytes meet the same UTF-8 decoder as 1.x fields, but under
// KeePass 2's rule: no CESU-8 pairing, every byte of a surrogate is replaced on
// its own, and a NUL is a character like any other.
TEST(KdbxDocument, ProtectedBytesBecomeUtf8ByteForByte) {
    const struct {
        const char* name;
        std::string plain;
        std::string want;
    } cases[] = {
        {"valid, all planes", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"lone surrogate", "\xED\xA0\xBDz", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"CESU-8 pair not joined", "\xED\xA0\xBD\xED\xB8\x80",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated at the end", "ok\xE2\x82", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong", "\xC0\xAFx", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"bad byte after long ASCII", "0123456789abcdef\xFF", "0123456789abcdef\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        Protector p(kStreamKey);
        ReadResult r;
        readXml(doc("", "<Group><Name>G</Name><Entry>" + field("Password", p(c.plain), true) + "</Entry></Group>"), r);
        ASSERT_EQ(r.status, KPL_SUCCESS) << c.name;
        ASSERT_EQ(r.doc.texts.size(), 1u) << c.name;
        EXPECT_EQ(s(r.doc.texts[0].password), c.want) << c.name;
    }
}

TEST(KdbxDocument, AttachmentsFromThePoolAndInsideTheEntry) {
    Protector p(kStreamKey);
    const std::string inlineProtected = p("protected inline");
    const std::string xml = doc("<Binaries><Binary ID=\"7\" Compressed=\"True\">" + b64(gzip("pooled and zipped")) +
                                    "</Binary><Binary ID=\"0\">" + b64("plain pool") +
                                    "</Binary><Binary ID=\"3\" Compressed=\"True\"/>" + "</Binaries>",
                                "<Group><Name>G</Name><Entry>"
                                "<Binary><Key>one</Key><Value Ref=\"7\"/></Binary>"
                                "<Binary><Key>two</Key><Value Ref=\"0\"/></Binary>"
                                "<Binary><Key>three</Key><Value Compressed=\"True\">" +
                                    b64(gzip("inline zipped")) +
                                    "</Value></Binary>"
                                    "<Binary><Key>four</Key><Value Protected=\"True\">" +
                                    inlineProtected +
                                    "</Value></Binary>"
                                    "<Binary><Key>empty</Key><Value Ref=\"3\"/></Binary>"
                                    "</Entry></Group>");
    ReadResult r;
    readXml(xml, r);
    ASSERT_EQ(r.status, KPL_SUCCESS);
    const auto& atts = r.doc.info.at(0).attachments;
    const std::pair<const char*, const char*> want[] = {{"one", "pooled and zipped"},
                                                        {"two", "plain pool"},
                                                        {"three", "inline zipped"},
                                                        {"four", "protected inline"},
                                                        {"empty", ""}};
    ASSERT_EQ(atts.size(), std::size(want));
    for (size_t i = 0; i < atts.size(); ++i) {
        const kx::BinaryData& b = r.doc.binaries[atts[i].binary];
        EXPECT_EQ(s(atts[i].name), want[i].first);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data), b.size), want[i].second);
    }
}

TEST(KdbxDocument, LargeAttachmentsArriveWhole) {
    // Larger than any buffer's first size, so they grow while the text arrives.
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    Protector p(kStreamKey);
    const std::string hidden = p(big);
    const std::string xml =
        doc("<Binaries><Binary ID=\"0\">" + b64(big) + "</Binary><Binary ID=\"1\" Compressed=\"True\">" +
                b64(gzip(big)) + "</Binary></Binaries>",
            "<Group><Entry><Binary><Key>a</Key><Value Ref=\"0\"/></Binary>"
            "<Binary><Key>b</Key><Value Ref=\"1\"/></Binary>"
            "<Binary><Key>c</Key><Value Protected=\"True\">" +
                hidden + "</Value></Binary></Entry></Group>");
    ReadResult r;
    readXml(xml, r);
    ASSERT_EQ(r.status, KPL_SUCCESS);
    ASSERT_EQ(r.doc.info.at(0).attachments.size(), 3u);
    for (const kx::AttachmentRef& a : r.doc.info[0].attachments) {
        const kx::BinaryData& b = r.doc.binaries[a.binary];
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(b.data), b.size) == big) << s(a.name);
    }
}

TEST(KdbxDocument, AttachmentsAreNoTextValues) {
    // An attachment's base64 is one long run of character data; expat hands it
    // over in pieces, and the 64 MiB limit of a text value does not apply.
    const std::string big(kx::kMaxTextValue + (1 << 20), 'z');
    const std::string xml = doc("<Binaries><Binary ID=\"0\">" + b64(big) + "</Binary></Binaries>",
                                "<Group><Entry><Binary><Key>a</Key><Value Ref=\"0\"/></Binary></Entry></Group>");
    ReadResult r;
    readXml(xml, r);
    ASSERT_EQ(r.status, KPL_SUCCESS);
    const kx::BinaryData& b = r.doc.binaries[r.doc.info.at(0).attachments.at(0).binary];
    EXPECT_EQ(b.size, big.size());
}

TEST(KdbxDocument, RecycleBinCoversItsWholeSubtree) {
    const std::string bin = b64(std::string(16, 'r'));
    const std::string xml = doc(
        "<RecycleBinUUID>" + bin + "</RecycleBinUUID>",
        "<Group><UUID>" + b64(std::string(16, 'a')) + "</UUID><Name>Root</Name>" + "<Entry>" + field("Title", "live") +
            "</Entry><Group><UUID>" + bin + "</UUID><Name>Recycle Bin</Name><Entry>" + field("Title", "gone") +
            "</Entry><Group><UUID>" + b64(std::string(16, 'c')) + "</UUID><Name>Deeper</Name><Entry>" +
            field("Title", "deep") + "</Entry></Group></Group><Group><UUID>" + b64(std::string(16, 'd')) +
            "</UUID><Name>After</Name><Entry>" + field("Title", "after") + "</Entry></Group></Group>");
    ReadResult r;
    readXml(xml, r);
    ASSERT_EQ(r.status, KPL_SUCCESS);
    ASSERT_EQ(r.doc.groups.size(), 4u);
    const bool want[] = {false, true, true, false};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.doc.groups[i].inRecycleBin, want[i]) << s(r.doc.groups[i].name);
    }
    ASSERT_EQ(r.doc.info.size(), 4u);
    EXPECT_EQ(r.doc.info[2].group, 2u); // "deep" in "Deeper"
    EXPECT_EQ(r.doc.groups[2].level, 2u);
}

TEST(KdbxDocument, HeaderHashOf3xFiles) {
    const std::string headerBytes = "the outer header's bytes";
    const kdb::Key32 h = kdb::sha256(headerBytes.data(), headerBytes.size());
    const std::string good = b64(std::string(reinterpret_cast<const char*>(h.data()), 32));
    ReadResult ok;
    readXml(doc("<HeaderHash>" + good + "</HeaderHash>", ""), ok, headerBytes);
    EXPECT_EQ(ok.status, KPL_SUCCESS);
    ReadResult bad;
    readXml(doc("<HeaderHash>" + good + "</HeaderHash>", ""), bad, headerBytes + "x");
    EXPECT_EQ(bad.status, KPL_KDBX_HEADER_HASH);
}

TEST(KdbxDocument, TimesOfBothFormsAgree) {
    // 2020-01-02T03:04:05Z is 63,713,531,045 s after 0001-01-01 (0 means "no time").
    const std::pair<const char*, uint64_t> cases[] = {
        {"2020-01-02T03:04:05Z", 63713531045 + 1},
        {"pVSf1Q4AAAA=", 63713531045 + 1},
        {"0001-01-01T00:00:00Z", 1},
        {"2020-13-02T03:04:05Z", 0},
        {"yesterday", 0},
        {"", 0},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(kx::parseTime(text, std::strlen(text)), want) << text;
    }
}

// What no account field holds, per live entry: the facts of its History
// versions count only as their number, and a protected value inside the
// elements read for them still keeps the inner stream in step.
TEST(KdbxDocument, WhatNoAccountFieldHoldsIsKeptPerLiveEntry) {
    Protector p(kStreamKey);
    const std::string keys = p("{USERNAME}{ENTER}");
    const std::string pw = p("after the association");
    const std::string zeroUuid = b64(std::string(16, '\0'));
    const std::string icon = b64(std::string(16, 'i'));
    const auto times = [](const std::string& expiry, const char* expires) {
        return "<Times><ExpiryTime>" + expiry + "</ExpiryTime><Expires>" + expires + "</Expires></Times>";
    };
    // A version with every fact of its own, all of which the live entry lacks.
    const std::string loudVersion = "<Entry><IconID>7</IconID><CustomIconUUID>" + icon + "</CustomIconUUID>" +
                                    times("2030-01-01T00:00:00Z", "True") +
                                    "<AutoType><DefaultSequence>x</DefaultSequence><Association><Window>w</Window>"
                                    "</Association></AutoType>" +
                                    field("KPEX_PASSKEY_RELYING_PARTY", "example.com") + "</Entry>";
    struct Want {
        const char* title;
        uint32_t history;
        bool icon;
        bool expires;
        uint64_t expiryTime; // parseTime's value, when expires
        bool autoType;
        bool passkey;
    };
    const std::string entries[] = {
        "<Entry>" + field("Title", "plain") + "<IconID>0</IconID><CustomIconUUID>" + zeroUuid + "</CustomIconUUID>" +
            times("2030-01-01T00:00:00Z", "False") +
            "<AutoType><Enabled>True</Enabled><DefaultSequence> </DefaultSequence></AutoType><History></History>"
            "</Entry>",
        "<Entry>" + field("Title", "versions") + "<History>" + loudVersion + loudVersion + loudVersion +
            "</History></Entry>",
        "<Entry>" + field("Title", "standard icon") + "<IconID>12</IconID></Entry>",
        "<Entry>" + field("Title", "custom icon") + "<IconID>0</IconID><CustomIconUUID>" + icon +
            "</CustomIconUUID></Entry>",
        "<Entry>" + field("Title", "expires") + times("2030-01-01T00:00:00Z", " true ") + "</Entry>",
        // 4.x: seconds since 0001-01-01 as base64; the flag before the time.
        "<Entry>" + field("Title", "expires 4.x") +
            "<Times><Expires>True</Expires><ExpiryTime>pVSf1Q4AAAA=" + "</ExpiryTime></Times></Entry>",
        "<Entry>" + field("Title", "unreadable expiry") + times("soon", "True") + "</Entry>",
        "<Entry>" + field("Title", "sequence") + "<AutoType><DefaultSequence>{PASSWORD}</DefaultSequence>" +
            "</AutoType></Entry>",
        "<Entry>" + field("Title", "window") +
            "<AutoType><Association><Window>Login*</Window><KeystrokeSequence Protected=\"True\">" + keys +
            "</KeystrokeSequence></Association></AutoType>" + field("Password", pw, true) + "</Entry>",
        "<Entry>" + field("Title", "passkey") + field("KPEX_PASSKEY_RELYING_PARTY", "example.com") +
            field("KPEX_PASSKEY_USERNAME", "me") + "</Entry>",
        "<Entry>" + field("Title", "passkey fields without their site") + field("KPEX_PASSKEY_USERNAME", "me") +
            "</Entry>",
    };
    // 2030-01-01T00:00:00Z is 64,029,052,800 s after 0001-01-01.
    const Want want[] = {
        {"plain", 0, false, false, 0, false, false},
        {"versions", 3, false, false, 0, false, false},
        {"standard icon", 0, true, false, 0, false, false},
        {"custom icon", 0, true, false, 0, false, false},
        {"expires", 0, false, true, 64029052800 + 1, false, false},
        {"expires 4.x", 0, false, true, 63713531045 + 1, false, false},
        {"unreadable expiry", 0, false, true, 0, false, false},
        {"sequence", 0, false, false, 0, true, false},
        {"window", 0, false, false, 0, true, false},
        {"passkey", 0, false, false, 0, false, true},
        {"passkey fields without their site", 0, false, false, 0, false, false},
    };
    std::string root;
    for (const std::string& e : entries) {
        root += e;
    }
    ReadResult r;
    readXml(doc("", "<Group><Name>Root</Name>" + root + "</Group>"), r);
    ASSERT_EQ(r.status, KPL_SUCCESS);
    ASSERT_EQ(r.doc.info.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const kx::EntryInfo& info = r.doc.info[i];
        const Want& w = want[i];
        EXPECT_EQ(s(r.doc.texts[i].title), w.title);
        EXPECT_EQ(info.historyCount, w.history) << w.title;
        EXPECT_EQ(info.ownIcon, w.icon) << w.title;
        EXPECT_EQ(info.expires, w.expires) << w.title;
        if (w.expires) {
            EXPECT_EQ(info.expiryTime, w.expiryTime) << w.title;
        }
        EXPECT_EQ(info.ownAutoType, w.autoType) << w.title;
        EXPECT_EQ(info.passkey, w.passkey) << w.title;
    }
    EXPECT_EQ(s(r.doc.texts[8].password), "after the association");
}

std::string nested(int depth) {
    std::string x = "<KeePassFile>";
    for (int i = 1; i < depth; ++i) {
        x += "<a>";
    }
    for (int i = 1; i < depth; ++i) {
        x += "</a>";
    }
    return x + "</KeePassFile>";
}

TEST(KdbxDocument, HostileOrDamagedXmlIsRefusedWithItsStatus) {
    const std::string bigValue(kx::kMaxTextValue + 1, 'v');
    const std::pair<const char*, std::pair<std::string, int>> cases[] = {
        {"a DTD", {"<?xml version=\"1.0\"?><!DOCTYPE KeePassFile><KeePassFile/>", KPL_KDBX_XML_DTD}},
        {"an entity bomb",
         {"<?xml version=\"1.0\"?><!DOCTYPE KeePassFile [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
          "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
          "<KeePassFile><Meta><Generator>&c;</Generator></Meta></KeePassFile>",
          KPL_KDBX_XML_DTD}},
        {"an external entity",
         {"<!DOCTYPE KeePassFile [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><KeePassFile>&x;</KeePassFile>",
          KPL_KDBX_XML_DTD}},
        {"an undeclared entity", {"<KeePassFile><Meta>&x;</Meta></KeePassFile>", KPL_KDBX_XML_MALFORMED}},
        {"1,000 levels", {nested(1000), KPL_SUCCESS}},
        {"1,001 levels", {nested(1001), KPL_KDBX_XML_TOO_DEEP}},
        {"not well formed", {"<KeePassFile><Root></KeePassFile>", KPL_KDBX_XML_MALFORMED}},
        {"cut short", {doc("", "<Group><Name>G</Name>"), KPL_KDBX_XML_MALFORMED}},
        {"empty", {"", KPL_KDBX_XML_MALFORMED}},
        {"zeros", {std::string(4096, '\0'), KPL_KDBX_XML_MALFORMED}},
        {"another document", {"<Other/>", KPL_INVALID_FILESTRUCTURE}},
        {"a protected value that is not base64",
         {doc("", "<Group><Entry>" + field("Password", "#$%", true) + "</Entry></Group>"), KPL_INVALID_FILESTRUCTURE}},
        {"a text value above 64 MiB",
         {doc("", "<Group><Entry>" + field("Notes", bigValue) + "</Entry></Group>"), KPL_KDBX_VALUE_TOO_LARGE}},
        {"a comment above 64 MiB",
         {doc("", "<!--" + bigValue + std::string(2 << 20, 'c') + "-->"), KPL_KDBX_VALUE_TOO_LARGE}},
        {"a reference to a missing pool index",
         {doc("<Binaries><Binary ID=\"0\">" + b64("x") + "</Binary></Binaries>",
              "<Group><Entry><Binary><Key>k</Key><Value Ref=\"1\"/></Binary></Entry></Group>"),
          KPL_KDBX_MISSING_ATTACHMENT}},
        {"... also in a History entry",
         {doc("", "<Group><Entry><History><Entry><Binary><Key>k</Key><Value Ref=\"0\"/></Binary></Entry></History>"
                  "</Entry></Group>"),
          KPL_KDBX_MISSING_ATTACHMENT}},
        {"a damaged compressed attachment",
         {doc("<Binaries><Binary ID=\"0\" Compressed=\"True\">" + b64("not gzip at all") + "</Binary></Binaries>", ""),
          KPL_KDBX_BAD_COMPRESSION}},
    };
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(statusOf(c.first), c.second);
    }
}

// 4.x: the inner header before the XML, plain or gzip.
std::string innerField(uint8_t type, const std::string& data) {
    return std::string(1, static_cast<char>(type)) + u32(static_cast<uint32_t>(data.size())) + data;
}

// `bytes` receives the payload as read; the caller keeps it, since a plain
// pool's attachments point into it.
int read4(const std::string& payload, bool gzipped, kx::Document& out, std::string& bytes,
          uint64_t limit = kx::PayloadStream::kMaxPayload) {
    kx::Header h;
    h.major = 4;
    bytes = gzipped ? gzip(payload) : payload;
    kx::PayloadStream stream;
    if (const int st = stream.open(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), gzipped, limit);
        st != KPL_SUCCESS) {
        return st;
    }
    return kx::readDocument(stream, h, nullptr, out);
}

TEST(KdbxDocument, InnerHeaderOf4x) {
    const std::string key(64, 'k');
    const std::string xml = doc("", "<Group><Name>G</Name><Entry><Binary><Key>b</Key><Value Ref=\"1\"/></Binary>"
                                    "</Entry></Group>");
    const std::string good = innerField(1, u32(3)) + innerField(2, key) +
                             innerField(3, "\x01"
                                           "first") +
                             innerField(3, std::string("\x00", 1) + "second") + innerField(0, "") + xml;
    for (const bool gz : {false, true}) {
        SCOPED_TRACE(gz ? "gzip" : "plain");
        kx::Document d;
        std::string bytes;
        ASSERT_EQ(read4(good, gz, d, bytes), KPL_SUCCESS);
        ASSERT_EQ(d.info.at(0).attachments.size(), 1u);
        const kx::BinaryData& b = d.binaries[d.info[0].attachments[0].binary];
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data), b.size), "second");
        // A plain pool is read where it lies, without a copy.
        EXPECT_EQ(b.owned.empty(), !gz);
    }
    const std::pair<const char*, std::pair<std::string, int>> cases[] = {
        {"ARC4", {innerField(1, u32(1)) + innerField(2, key) + innerField(0, "") + xml, KPL_KDBX_UNKNOWN_INNER_STREAM}},
        {"no inner stream id", {innerField(2, key) + innerField(0, "") + xml, KPL_KDBX_UNKNOWN_INNER_STREAM}},
        {"no inner stream key", {innerField(1, u32(3)) + innerField(0, "") + xml, KPL_INVALID_FILESTRUCTURE}},
        {"missing pool index",
         {innerField(1, u32(3)) + innerField(2, key) +
              innerField(3, "\x01"
                            "only") +
              innerField(0, "") + xml,
          KPL_KDBX_MISSING_ATTACHMENT}},
        {"binary longer than the payload",
         {innerField(1, u32(3)) + innerField(2, key) + std::string(1, '\x03') + u32(1000000) +
              "\x01"
              "short",
          KPL_INVALID_FILESTRUCTURE}},
        {"zeros where the document should be",
         {innerField(1, u32(3)) + innerField(2, key) + innerField(0, "") + std::string(100000, '\0'),
          KPL_KDBX_XML_MALFORMED}},
    };
    for (const auto& [name, c] : cases) {
        for (const bool gz : {false, true}) {
            SCOPED_TRACE(std::string(name) + (gz ? ", gzip" : ", plain"));
            kx::Document d;
            std::string bytes;
            EXPECT_EQ(read4(c.first, gz, d, bytes), c.second);
        }
    }
}

TEST(KdbxDocument, PayloadPastTheLimitIsRefusedWhileInflating) {
    // The limit stands in for 2 GiB: white space is well formed, so only the
    // limit stops it, and the inflated bytes are never held.
    const std::string payload = innerField(1, u32(3)) + innerField(2, std::string(32, 'k')) + innerField(0, "") +
                                "<KeePassFile>" + std::string(8 << 20, ' ') + "</KeePassFile>";
    kx::Document d;
    std::string bytes;
    EXPECT_EQ(read4(payload, true, d, bytes, 4 << 20), KPL_KDBX_PAYLOAD_TOO_LARGE);
    kx::Document whole;
    EXPECT_EQ(read4(payload, true, whole, bytes, 16 << 20), KPL_SUCCESS);
    // A compressed attachment inflates under the same budget.
    kx::SecretBuffer out;
    const std::string bomb = gzip(std::string(1 << 20, '\0'));
    EXPECT_EQ(kx::gunzip(reinterpret_cast<const uint8_t*>(bomb.data()), bomb.size(), 1000, out),
              KPL_KDBX_PAYLOAD_TOO_LARGE);
    EXPECT_EQ(kx::gunzip(reinterpret_cast<const uint8_t*>(bomb.data()), bomb.size(), 1 << 20, out), KPL_SUCCESS);
    EXPECT_EQ(out.size(), size_t{1} << 20);
}

// ---------------------------------------------------------------- damaged real files

struct OpenedCopy {
    std::string file;
    const char* password;
};

TEST(KdbxDamagedFiles, EveryTruncationIsRefusedAsTruncated) {
    TempDir dir;
    for (const OpenedCopy& f :
         {OpenedCopy{"keepassxc/Format300.kdbx", "a"}, OpenedCopy{"keepassxc/Format400.kdbx", "t"},
          OpenedCopy{"keepassxc/Format200.kdbx", "a"}}) {
        SCOPED_TRACE(f.file);
        const std::string bytes = readFile(kFixtures + "/" + f.file);
        ASSERT_GT(bytes.size(), 1000u);
        Manager m;
        const std::string path = dir.file("cut.kdbx");
        for (size_t n = 0; n < bytes.size(); ++n) {
            (void)dir.write("cut.kdbx", bytes.substr(0, n));
            const int st = m.open(path, f.password);
            // Shorter than a signature, a file is no KeePass 2 file at all.
            EXPECT_EQ(st, n < 8 ? KPL_INVALID_FILEHEADER : KPL_KDBX_TRUNCATED) << n << " bytes";
            EXPECT_EQ(GetNumberOfEntries(m.get()), 0u);
        }
        (void)dir.write("cut.kdbx", bytes);
        EXPECT_EQ(m.open(path, f.password), KPL_SUCCESS);
    }
}

TEST(KdbxDamagedFiles, FlippedBytesOf4xAreCaught) {
    // A 4.x file authenticates every byte: the header by its hash (and HMAC),
    // each block by its HMAC, which covers its index, size and data.
    // Format400 holds one data block, then the final, empty one.
    const std::string bytes = readFile(kFixtures + "/keepassxc/Format400.kdbx");
    kx::Header h;
    ASSERT_EQ(kx::parseHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), h), KPL_SUCCESS);
    const size_t block = h.size + 64;
    const size_t dataSize = kx::le32(reinterpret_cast<const uint8_t*>(bytes.data()) + block + 32);
    const size_t finalBlock = block + 36 + dataSize;
    ASSERT_EQ(bytes.size(), finalBlock + 36);
    TempDir dir;
    Manager m;
    const std::string path = dir.file("flipped.kdbx");
    auto flip = [&](size_t i) {
        std::string damaged = bytes;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x10);
        (void)dir.write("flipped.kdbx", damaged);
        return m.open(path, "t");
    };
    for (size_t i = 12; i < h.size; i += 3) {
        // A field size that runs past the end reads as a cut header.
        const int st = flip(i);
        EXPECT_TRUE(st == KPL_KDBX_HEADER_HASH || st == KPL_KDBX_TRUNCATED) << i << ": " << st;
    }
    for (size_t i = h.size; i < h.size + 32; ++i) {
        EXPECT_EQ(flip(i), KPL_KDBX_HEADER_HASH) << i;
    }
    for (size_t i = h.size + 32; i < block; ++i) {
        EXPECT_EQ(flip(i), KPL_INVALID_KEY) << i; // the header HMAC is keyed
    }
    for (size_t i = block; i < block + 32; i += 3) {
        EXPECT_EQ(flip(i), KPL_KDBX_BLOCK_HASH) << "HMAC " << i;
    }
    // The size 16 off still fits in the file: the block is read and fails its
    // HMAC. Larger, it promises more than the file holds: a cut file.
    EXPECT_EQ(flip(block + 32), KPL_KDBX_BLOCK_HASH);
    for (size_t i = block + 33; i < block + 36; ++i) {
        EXPECT_EQ(flip(i), KPL_KDBX_TRUNCATED) << "size " << i;
    }
    for (size_t i = block + 36; i < finalBlock; i += 7) {
        EXPECT_EQ(flip(i), KPL_KDBX_BLOCK_HASH) << "data " << i;
    }
    for (size_t i = finalBlock; i < finalBlock + 32; i += 3) {
        EXPECT_EQ(flip(i), KPL_KDBX_BLOCK_HASH) << "final HMAC " << i;
    }
    for (size_t i = finalBlock + 32; i < bytes.size(); ++i) {
        EXPECT_EQ(flip(i), KPL_KDBX_TRUNCATED) << "final size " << i; // no longer the final block
    }
}

TEST(KdbxDamagedFiles, FlippedBytesOf3xBodiesAreCaught) {
    // 3.x: the first two cipher blocks hold the stream start bytes (a wrong
    // key when they fail); after them CBC spreads a flipped bit over two
    // blocks, which the block hashes catch.
    const std::string bytes = readFile(kFixtures + "/keepassxc/Format300.kdbx");
    kx::Header h;
    ASSERT_EQ(kx::parseHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), h), KPL_SUCCESS);
    TempDir dir;
    Manager m;
    const std::string path = dir.file("flipped.kdbx");
    for (size_t i = h.size; i < bytes.size(); i += (i < h.size + 64 ? 1 : 3)) {
        std::string damaged = bytes;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        (void)dir.write("flipped.kdbx", damaged);
        const int st = m.open(path, "a");
        if (i < h.size + 32) {
            EXPECT_EQ(st, KPL_INVALID_KEY) << i;
        } else {
            EXPECT_TRUE(st == KPL_KDBX_BLOCK_HASH || st == KPL_KDBX_TRUNCATED) << i << ": " << st;
        }
    }
}

TEST(KdbxDamagedFiles, FormatIsToldBySignatureNotName) {
    TempDir dir;
    const std::string kdbx = readFile(kFixtures + "/keepassxc/Format300.kdbx");
    Manager m;
    // A KeePass 2 file named .kdb opens as KeePass 2 ...
    ASSERT_EQ(m.open(dir.write("renamed.kdb", kdbx), "a"), KPL_SUCCESS);
    EXPECT_EQ(GetDatabaseFormat(m.get()), 2u);
    // ... and a KeePass 1.x file named .kdbx as 1.x.
    const std::string kdb = readFile(std::string(KDB_FIXTURES_DIR) + "/keepassdroid/test1.kdb");
    ASSERT_EQ(m.open(dir.write("renamed.kdbx", kdb), "12345"), KPL_SUCCESS);
    EXPECT_EQ(GetDatabaseFormat(m.get()), 1u);
    // A 1.x file has no root group UUID.
    EXPECT_EQ(GetRootGroupUuid(m.get()), nullptr);
    EXPECT_EQ(PE_GetBinaryCount(GetEntry(m.get(), 0)), PE_GetBinaryDataLength(GetEntry(m.get(), 0)) != 0 ? 1u : 0u);
    // The pre-release signature is a KeePass 2 format this library cannot read.
    std::string pre = kdbx;
    pre[4] = '\x66';
    EXPECT_EQ(m.open(dir.write("pre.kdbx", pre), "a"), KPL_UNSUPPORTED_KDBX);
    EXPECT_EQ(GetDatabaseFormat(m.get()), 0u);
}

} // namespace
