/*
 * Builds KDBX database files byte by byte for tests. write() derives the master key from a
 * password and/or key file (compositeKey, then AES-KDF or Argon2) and lays out the outer header.
 * It then renders the database tree as XML through XmlWriter, which XORs protected values with the
 * InnerCipher keystream in document order and gathers attachments into a shared pool, and finally
 * compresses, encrypts and frames the payload in hashed blocks (before 4.x) or HMAC blocks (4.x).
 * Options hooks can edit header fields, the KDF dictionary and the inner header, or replace the
 * XML and payload outright. An optional Layout records offsets and intermediate values so tests
 * can inspect or corrupt exact parts of a file, and gzipFill builds very large compressed streams
 * without ever holding the whole uncompressed stream in memory.
 */
#include "KdbxWriter.h"

#include <gcrypt.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <type_traits>

// Written from the format's description and without the library's code (its own
// crypto calls, its own key rules), so that a shared mistake cannot make a round
// trip pass. Files are checked against an independent reader in the tests.

namespace kdbxwriter {
namespace {

// Initialises libgcrypt only if setup is not already finished, whether by this code or by the
// library under test: version check, secure memory off, then setup marked finished. compositeKey
// and write call it before any crypto.
void ensureGcrypt() {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
}

// Deleter so a cipher opened by openCipher is closed on every return path, including when setkey
// or setiv fails after gcry_cipher_open succeeded.
struct CipherCloser {
    void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
using CipherHandle = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherCloser>;

// Same role for hash handles, used by hmacSha256.
struct MdCloser {
    void operator()(gcry_md_hd_t h) const { gcry_md_close(h); }
};
using MdHandle = std::unique_ptr<std::remove_pointer_t<gcry_md_hd_t>, MdCloser>;

// Returns null if opening, setting the key or setting the IV fails. An empty iv skips setiv, which
// ECB (AES-KDF) and the Arc4 stream rely on.
CipherHandle openCipher(int algo, int mode, const std::string& key, const std::string& iv) {
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, algo, mode, 0) != 0) {
        return nullptr;
    }
    // Wrapped before setkey so a later failure still closes h when the returned null replaces the
    // handle.
    CipherHandle handle(h);
    if (gcry_cipher_setkey(h, key.data(), key.size()) != 0 ||
        (!iv.empty() && gcry_cipher_setiv(h, iv.data(), iv.size()) != 0)) {
        return nullptr;
    }
    return handle;
}

// The output is sized to the algorithm's digest length (32 bytes for SHA-256, 64 for SHA-512) and
// the whole buffer is hashed in one call.
std::string hash(int algo, const std::string& data) {
    std::string out(gcry_md_get_algo_dlen(algo), '\0');
    gcry_md_hash_buffer(algo, out.data(), data.data(), data.size());
    return out;
}

std::string sha256(const std::string& data) {
    return hash(GCRY_MD_SHA256, data);
}

std::string sha512(const std::string& data) {
    return hash(GCRY_MD_SHA512, data);
}

// Returns an empty string if the HMAC handle cannot be opened.
std::string hmacSha256(const std::string& key, const std::string& data) {
    gcry_md_hd_t h = nullptr;
    if (gcry_md_open(&h, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) {
        return {};
    }
    MdHandle handle(h);
    gcry_md_setkey(h, key.data(), key.size());
    gcry_md_write(h, data.data(), data.size());
    // The 32-byte digest is copied into the returned string before MdHandle closes the handle that
    // owns the memory gcry_md_read points into.
    return {reinterpret_cast<const char*>(gcry_md_read(h, GCRY_MD_SHA256)), 32};
}

// Used for every seed, IV, stream key and start-bytes value, so each write() call produces
// different bytes.
std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    gcry_create_nonce(out.data(), n);
    return out;
}

// Low byte first: 0x0100 gives the bytes 00 01.
std::string u16le(uint16_t v) {
    return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// High nibble first, two digits per byte: 0xA5 becomes "A5".
std::string hexUpper(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xF]);
    }
    return out;
}

std::string uuidString(const Uuid& u) {
    return {reinterpret_cast<const char*>(u.data()), u.size()};
}

// A zero UUID means "not set": group() and entry() draw a random UUID instead, and the custom icon
// element is left out.
bool isZero(const Uuid& u) {
    for (uint8_t b : u) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- key files

bool base64DecodeStrict(const std::string& text, std::string& out) {
    // Whitespace is removed first so wrapped Data text decodes. The remaining length must then be
    // a multiple of 4, e.g. 44 characters for a 32-byte key.
    std::string s;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            s.push_back(c);
        }
    }
    if (s.size() % 4 != 0) {
        return false;
    }
    // Maps one alphabet character to its 6-bit value. Any other character, including '=' outside
    // the final group's padding, gives -1 and fails the whole decode.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') {
            return c - 'A';
        }
        if (c >= 'a' && c <= 'z') {
            return c - 'a' + 26;
        }
        if (c >= '0' && c <= '9') {
            return c - '0' + 52;
        }
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    out.clear();
    for (size_t i = 0; i < s.size(); i += 4) {
        const bool last = i + 4 == s.size();
        // Padding is recognised only in the last group: "xx==" gives pad 2 and one output byte,
        // "xxx=" gives pad 1 and two bytes.
        const int pad = (last && s[i + 3] == '=') ? (s[i + 2] == '=' ? 2 : 1) : 0;
        uint32_t acc = 0;
        for (size_t j = 0; j < 4; ++j) {
            // Padded positions add zero bits, so acc always holds 24 bits and the shifts below
            // pick out only the real bytes.
            const int v = j >= 4u - static_cast<size_t>(pad) ? 0 : value(s[i + j]);
            if (v < 0) {
                return false;
            }
            acc = (acc << 6) | static_cast<uint32_t>(v);
        }
        out.push_back(static_cast<char>(acc >> 16));
        if (pad < 2) {
            out.push_back(static_cast<char>((acc >> 8) & 0xFF));
        }
        if (pad < 1) {
            out.push_back(static_cast<char>(acc & 0xFF));
        }
    }
    return true;
}

// Whitespace is removed so the grouped, multi-line hex written by xmlKeyFile decodes. 64 hex
// digits give 32 bytes.
bool hexDecode(const std::string& text, std::string& out) {
    std::string s;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            s.push_back(c);
        }
    }
    // An odd digit count or any non-hex character rejects the text before std::stoi runs, so stoi
    // only ever sees two valid hex digits.
    if (s.size() % 2 != 0 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// The text between <tag ...> and </tag>, or nothing.
std::optional<std::string> elementText(const std::string& xml, const std::string& tag) {
    // Matches the first "<tag" and then the next '>', so attributes such as Hash on the Data
    // element are skipped.
    const size_t open = xml.find("<" + tag);
    if (open == std::string::npos) {
        return std::nullopt;
    }
    const size_t start = xml.find('>', open);
    const size_t end = xml.find("</" + tag + ">", open);
    // A missing '>', a missing closing tag, or a closing tag before the '>' all give no text.
    if (start == std::string::npos || end == std::string::npos || end < start) {
        return std::nullopt;
    }
    return xml.substr(start + 1, end - start - 1);
}

// Turns key-file bytes into the 32-byte key part. An XML key file whose Version begins "1." uses
// base64 Data and one whose Version begins "2." uses hex Data, and either must decode to exactly
// 32 bytes. Otherwise, including an XML file that fails these checks, a 32-byte file is used as
// is, a 64-character all-hex file is decoded, and anything else is hashed with SHA-256.
std::string keyFileKey(const std::string& bytes) {
    if (bytes.find("<KeyFile>") != std::string::npos) {
        const auto version = elementText(bytes, "Version");
        const auto data = elementText(bytes, "Data");
        std::string key;
        if (version && data) {
            if (version->rfind("1.", 0) == 0 && base64DecodeStrict(*data, key) && key.size() == 32) {
                return key;
            }
            if (version->rfind("2.", 0) == 0 && hexDecode(*data, key) && key.size() == 32) {
                return key;
            }
        }
    }
    if (bytes.size() == 32) {
        return bytes;
    }
    std::string key;
    // 64 characters that are not all hex fall through to the SHA-256 case.
    if (bytes.size() == 64 && hexDecode(bytes, key)) {
        return key;
    }
    return sha256(bytes);
}

// ---------------------------------------------------------------- key derivation

bool aesKdf(const std::string& composite, const std::string& seed, uint64_t rounds, std::string& out) {
    // AES-KDF: the 32-byte composite key is encrypted in place with AES-256-ECB keyed by the seed,
    // once per round, and the result is hashed with SHA-256. With 0 rounds the output is simply
    // SHA-256 of the composite. Returns false if the seed is rejected as a key or any round fails.
    CipherHandle h = openCipher(GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_ECB, seed, {});
    if (!h) {
        return false;
    }
    std::string key = composite;
    for (uint64_t i = 0; i < rounds; ++i) {
        if (gcry_cipher_encrypt(h.get(), key.data(), 32, nullptr, 0) != 0) {
            return false;
        }
    }
    out = sha256(key);
    return true;
}

// Argon2d or Argon2id through libgcrypt's KDF interface, with no secret or associated data. The
// parameters are output length 32, iterations, memory in KiB and lanes.
bool argon2(int subalgo, const std::string& composite, const std::string& salt, uint64_t memoryBytes,
            uint64_t iterations, uint32_t lanes, std::string& out) {
    // The header stores memory in bytes, so 67108864 bytes becomes 65536 KiB here.
    const unsigned long params[4] = {32, static_cast<unsigned long>(iterations),
                                     static_cast<unsigned long>(memoryBytes / 1024), lanes};
    gcry_kdf_hd_t h = nullptr;
    if (gcry_kdf_open(&h, GCRY_KDF_ARGON2, subalgo, params, 4, composite.data(), composite.size(), salt.data(),
                      salt.size(), nullptr, 0, nullptr, 0) != 0) {
        return false;
    }
    out.assign(32, '\0');
    const bool ok = gcry_kdf_compute(h, nullptr) == 0 && gcry_kdf_final(h, out.size(), out.data()) == 0;
    // The handle is closed whether compute and final succeeded or not; ok carries their result.
    gcry_kdf_close(h);
    return ok;
}

// Serialises a KDF parameter dictionary: a 2-byte version, then per item a type byte, a 4-byte key
// length, the key, a 4-byte value length and the value, then a single zero byte. A "R" item with
// an 8-byte value takes 1+4+1+4+8 = 18 bytes. Items appear exactly in vector order, duplicates
// included.
std::string variantDictionary(const std::vector<VariantItem>& items) {
    std::string out = u16le(0x0100);
    for (const VariantItem& item : items) {
        out.push_back(static_cast<char>(item.type));
        out += u32le(static_cast<uint32_t>(item.key.size())) + item.key;
        out += u32le(static_cast<uint32_t>(item.value.size())) + item.value;
    }
    out.push_back('\0');
    return out;
}

// ---------------------------------------------------------------- inner stream

// The keystream that protected values are XORed with, in document order.
class InnerCipher {
public:
    // Salsa20 is keyed with SHA-256 of the stream key and a fixed 8-byte IV. ChaCha20 splits
    // SHA-512 of the key into a 32-byte key and a 12-byte nonce. Arc4 uses the key directly. None
    // leaves m_h empty so apply passes data through, and an unlisted id returns false.
    bool init(InnerStream id, const std::string& key) {
        switch (id) {
        case InnerStream::None:
            return true;
        case InnerStream::Salsa20:
            m_h = openCipher(GCRY_CIPHER_SALSA20, GCRY_CIPHER_MODE_STREAM, sha256(key),
                             std::string("\xE8\x30\x09\x4B\x97\x20\x5D\x2A", 8));
            return m_h != nullptr;
        case InnerStream::ChaCha20: {
            const std::string h = sha512(key);
            m_h = openCipher(GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, h.substr(0, 32), h.substr(32, 12));
            return m_h != nullptr;
        }
        case InnerStream::Arc4: {
            // KeePass's "ArcFour variant": the key as given, the first 512 bytes dropped.
            m_h = openCipher(GCRY_CIPHER_ARCFOUR, GCRY_CIPHER_MODE_STREAM, key, {});
            std::string drop(512, '\0');
            // Encrypting 512 zero bytes advances the keystream past them; the output is thrown
            // away.
            return m_h != nullptr && gcry_cipher_encrypt(m_h.get(), drop.data(), drop.size(), nullptr, 0) == 0;
        }
        }
        return false;
    }
    // Returns a copy of data XORed with the next keystream bytes. Because the stream state
    // advances, values must arrive in the order a reader meets them in the XML. Empty values
    // consume no keystream.
    std::string apply(std::string data) {
        if (m_h && !data.empty()) {
            gcry_cipher_encrypt(m_h.get(), data.data(), data.size(), nullptr, 0);
        }
        return data;
    }

private:
    // Stays null until init succeeds for a stream other than None.
    CipherHandle m_h;
};

// ---------------------------------------------------------------- XML

std::string escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// One shared attachment with its protect flag. Its index in the pool is the Ref number entries
// write; in 3.x the pool becomes the Meta Binaries list, and in 4.x write() turns it into
// inner-header binaries.
struct PoolItem {
    std::string data;
    bool protect = false;
};

class XmlWriter {
public:
    // All three are held by reference and must outlive the writer; write() reads the pool back
    // after document() returns.
    XmlWriter(const Options& o, InnerCipher& inner, std::vector<PoolItem>& pool)
        : m_o(o), m_inner(inner), m_pool(pool) {}

    // The pool is collected first so 3.x Meta can list every binary before any entry refers to
    // one. Meta binaries are written before the entries, so protected pool items take keystream
    // before any protected field. m_out is moved out rather than copied.
    std::string document(const Database& db, const std::string& headerHash) {
        collectPool(db.root);
        m_out = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<KeePassFile>\n<Meta>\n";
        element("Generator", db.generator);
        if (m_o.major == 3 && m_o.headerHash) {
            element("HeaderHash", base64(headerHash));
        }
        element("DatabaseName", db.name);
        element("RecycleBinEnabled", db.recycleBin ? "True" : "False");
        // Without a recycle bin, a zero UUID is written.
        element("RecycleBinUUID", base64(uuidString(db.recycleBin.value_or(Uuid{}))));
        if (m_o.major == 3) {
            m_out += "<Binaries>\n";
            for (size_t i = 0; i < m_pool.size(); ++i) {
                // IDs are pool indices 0, 1, 2 and so on, matching the numbers poolIndex hands to
                // entry Refs.
                m_out += "<Binary ID=\"" + std::to_string(i) + "\"";
                m_out += binaryValue(m_pool[i].data, m_pool[i].protect) + "</Binary>\n";
            }
            m_out += "</Binaries>\n";
        }
        m_out += "<CustomData/>\n</Meta>\n<Root>\n";
        group(db.root);
        m_out += "<DeletedObjects/>\n</Root>\n</KeePassFile>\n";
        return std::move(m_out);
    }

private:
    // KeePass shares equal attachments between entries: one pool item each.
    void collectPool(const Group& g) {
        // Entries come before subgroups, the same order group() writes them in, so pool indices
        // follow document order.
        for (const Entry& e : g.entries) {
            collectPool(e);
        }
        for (const Group& child : g.groups) {
            collectPool(child);
        }
    }
    // History attachments join the pool too, so every Ref a history entry writes already has an
    // index.
    void collectPool(const Entry& e) {
        for (const Attachment& a : e.attachments) {
            (void)poolIndex(a);
        }
        for (const Entry& h : e.history) {
            collectPool(h);
        }
    }
    // Linear search for an item with equal bytes and an equal protect flag; if none is found the
    // attachment is appended. The same data with different flags gets two items. When called again
    // while writing entries, it finds the items collectPool added and returns their indices.
    size_t poolIndex(const Attachment& a) {
        for (size_t i = 0; i < m_pool.size(); ++i) {
            if (m_pool[i].data == a.data && m_pool[i].protect == a.protect) {
                return i;
            }
        }
        m_pool.push_back({a.data, a.protect});
        return m_pool.size() - 1;
    }

    // Attributes and text of a Binary (pool item, or a 2.x attachment inside the entry).
    std::string binaryValue(const std::string& data, bool protect) {
        // Protection takes precedence over compression: protected data is XORed uncompressed, and
        // only unprotected data is gzipped, when the database uses gzip. The result begins with
        // the attributes and '>' so the caller supplies the element name.
        if (protect) {
            return " Protected=\"True\">" + base64(m_inner.apply(data));
        }
        if (m_o.compression == Compression::Gzip) {
            return " Compressed=\"True\">" + base64(gzip(data));
        }
        return ">" + base64(data);
    }

    // Only text is escaped; callers pass fixed element names.
    void element(const std::string& name, const std::string& text) {
        m_out += "<" + name + ">" + escape(text) + "</" + name + ">\n";
    }

    // Seconds since 0001-01-01 UTC as the format stores them: KDBX 4 as base64
    // Int64, earlier versions as text.
    std::string timeText(uint64_t seconds) const {
        // From 4.x on, the seconds go out as 8 little-endian bytes in base64.
        if (m_o.major >= 4) {
            return base64(u64le(seconds));
        }
        // Civil date from days (proleptic Gregorian), counted from 0000-03-01.
        const int64_t z = static_cast<int64_t>(seconds / 86400) + 306;
        // Adding 306 days places 0001-01-01 on the March-based count, and an era is 400 years of
        // 146097 days. Seconds 0 give z 306, yoe 0, doy 306, mp 10, day 1, month 1 and year 1,
        // that is 0001-01-01.
        const int64_t era = z / 146097;
        const int64_t doe = z - era * 146097;
        // yoe is the year within the era (0 to 399) after correcting for the 4-, 100- and 400-year
        // leap rules. doy is the day within the March-based year, and mp is the month with March
        // as 0.
        const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        const int64_t mp = (5 * doy + 2) / 153;
        const int64_t day = doy - (153 * mp + 2) / 5 + 1;
        // mp 10 and 11 are January and February of the next calendar year, which is why the year
        // is incremented for months up to 2.
        const int64_t month = mp < 10 ? mp + 3 : mp - 9;
        const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
        // s is the seconds within the day, split below into hours, minutes and seconds.
        const uint64_t s = seconds % 86400;
        char text[80];
        std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02llu:%02llu:%02lluZ", static_cast<long long>(year),
                      static_cast<long long>(month), static_cast<long long>(day),
                      static_cast<unsigned long long>(s / 3600), static_cast<unsigned long long>(s / 60 % 60),
                      static_cast<unsigned long long>(s % 60));
        return text;
    }

    // Every time field uses the same fixed instant so output stays deterministic. The exception is
    // ExpiryTime, which takes the given expiry and also sets Expires to True.
    void times(const std::optional<uint64_t>& expires = std::nullopt) {
        // 2020-01-02T03:04:05Z
        const std::string t = timeText(63713531045ULL);
        const std::string e = expires ? timeText(*expires) : t;
        m_out += "<Times><CreationTime>" + t + "</CreationTime><LastModificationTime>" + t +
                 "</LastModificationTime><LastAccessTime>" + t + "</LastAccessTime><ExpiryTime>" + e +
                 "</ExpiryTime><Expires>" + (expires ? "True" : "False") +
                 "</Expires><UsageCount>0</UsageCount><LocationChanged>" + t + "</LocationChanged></Times>\n";
    }

    // Writes the entries and then the child groups, recursively. A zero UUID gets a new random
    // value on each call, so such output differs between runs.
    void group(const Group& g) {
        m_out += "<Group>\n";
        element("UUID", base64(uuidString(isZero(g.uuid) ? randomUuid() : g.uuid)));
        element("Name", g.name);
        element("Notes", g.notes);
        element("IconID", std::to_string(g.icon));
        times();
        element("IsExpanded", "True");
        for (const Entry& e : g.entries) {
            entry(e, nullptr);
        }
        for (const Group& child : g.groups) {
            group(child);
        }
        m_out += "</Group>\n";
    }

    // History entries carry their entry's UUID.
    void entry(const Entry& e, const Uuid* owner) {
        // A history entry always takes its owner's UUID, whatever its own is. A top-level entry
        // keeps its own UUID unless it is zero, in which case a random one is drawn, and that
        // chosen value is passed on to its history.
        const Uuid uuid = owner != nullptr ? *owner : isZero(e.uuid) ? randomUuid() : e.uuid;
        m_out += "<Entry>\n";
        // rawUuid goes through element() without base64 and takes precedence over omitUuid.
        if (e.rawUuid) {
            element("UUID", *e.rawUuid);
        } else if (!e.omitUuid) {
            element("UUID", base64(uuidString(uuid)));
        }
        element("IconID", std::to_string(e.icon));
        if (!isZero(e.customIcon)) {
            element("CustomIconUUID", base64(uuidString(e.customIcon)));
        }
        element("ForegroundColor", "");
        element("BackgroundColor", "");
        element("OverrideURL", "");
        element("Tags", e.tags);
        times(e.expires);
        // Fields go out in vector order. Each protected value uses keystream here and is written
        // as base64 of the XORed bytes rather than as escaped text.
        for (const Field& f : e.fields) {
            m_out += "<String><Key>" + escape(f.key) + "</Key>";
            if (f.protect) {
                m_out += "<Value Protected=\"True\">" + base64(m_inner.apply(f.value)) + "</Value>";
            } else {
                m_out += "<Value>" + escape(f.value) + "</Value>";
            }
            m_out += "</String>\n";
        }
        for (const Attachment& a : e.attachments) {
            m_out += "<Binary><Key>" + escape(a.name) + "</Key>";
            // Only major version 2 without a raw reference embeds the data in the entry. Otherwise
            // a Ref is written: the raw string, or the pool index found again by poolIndex, so
            // identical attachments share one number.
            if (m_o.major == 2 && !a.rawRef) {
                m_out += "<Value" + binaryValue(a.data, a.protect) + "</Value>";
            } else {
                const std::string id = a.rawRef ? *a.rawRef : std::to_string(poolIndex(a));
                m_out += "<Value Ref=\"" + escape(id) + "\"/>";
            }
            m_out += "</Binary>\n";
        }
        m_out += "<AutoType><Enabled>True</Enabled><DataTransferObfuscation>0</DataTransferObfuscation>";
        if (!e.autoTypeSequence.empty()) {
            m_out += "<DefaultSequence>" + escape(e.autoTypeSequence) + "</DefaultSequence>";
        }
        for (const auto& [window, sequence] : e.autoTypeWindows) {
            m_out += "<Association><Window>" + escape(window) + "</Window><KeystrokeSequence>" + escape(sequence) +
                     "</KeystrokeSequence></Association>";
        }
        m_out += "</AutoType>\n";
        // Only top-level entries get a History element, so any history a history entry carries is
        // not written.
        if (owner == nullptr) {
            m_out += "<History>\n";
            for (const Entry& h : e.history) {
                entry(h, &uuid);
            }
            m_out += "</History>\n";
        }
        m_out += "</Entry>\n";
    }

    // Every byte comes from the nonce generator; no version or variant bits are set.
    static Uuid randomUuid() {
        Uuid u{};
        gcry_create_nonce(u.data(), u.size());
        return u;
    }

    const Options& m_o;
    InnerCipher& m_inner;
    std::vector<PoolItem>& m_pool;
    // Accumulates the document text until document() moves it out.
    std::string m_out;
};

// ---------------------------------------------------------------- outer layers

std::string headerBytes(const Options& o, const std::vector<HeaderField>& fields) {
    // Two 4-byte signatures and a version word, each replaceable through options, followed by each
    // field as an id byte, a length and the data. The version word puts major in the high 16 bits
    // and minor in the low, so 3.1 gives 0x00030001. Lengths take 4 bytes from major 4 on and 2
    // bytes before.
    std::string out = u32le(0x9AA2D903) + u32le(o.rawSignature2.value_or(0xB54BFB67));
    out += u32le(o.rawVersion.value_or((static_cast<uint32_t>(o.major) << 16) | o.minor));
    for (const HeaderField& f : fields) {
        out.push_back(static_cast<char>(f.id));
        out += o.major >= 4 ? u32le(static_cast<uint32_t>(f.data.size())) : u16le(static_cast<uint16_t>(f.data.size()));
        out += f.data;
    }
    return out;
}

// Encrypts data in place. ChaCha20 is a stream cipher and needs no padding. Any other Cipher uses
// CBC, AES-256 or otherwise Twofish, with PKCS#7 padding, which always adds 1 to 16 bytes: 40
// bytes gain 8 bytes of value 8, and 48 bytes gain a full block of 16s.
bool encrypt(Cipher c, const std::string& key, const std::string& iv, std::string& data) {
    if (c == Cipher::ChaCha20) {
        CipherHandle h = openCipher(GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, key, iv);
        return h && gcry_cipher_encrypt(h.get(), data.data(), data.size(), nullptr, 0) == 0;
    }
    const size_t pad = 16 - data.size() % 16;
    data.append(pad, static_cast<char>(pad));
    CipherHandle h =
        openCipher(c == Cipher::Aes256 ? GCRY_CIPHER_AES256 : GCRY_CIPHER_TWOFISH, GCRY_CIPHER_MODE_CBC, key, iv);
    return h && gcry_cipher_encrypt(h.get(), data.data(), data.size(), nullptr, 0) == 0;
}

// Block framing before 4.x: a 4-byte index, SHA-256 of the chunk, a 4-byte length, then the chunk.
// The stream ends with an empty block whose hash is 32 zero bytes. With 10 bytes of data and a
// large blockSize, the output is 40+10 bytes for block 0 plus 40 for the end block, 90 in all. A
// blockSize of 0 gives only the end block. Recorded offsets have base added.
std::string hashedBlocks(const std::string& data, size_t blockSize, size_t base, Layout* layout) {
    std::string out;
    uint32_t index = 0;
    size_t pos = 0;
    for (;;) {
        const size_t n = std::min(blockSize, data.size() - pos);
        if (layout != nullptr) {
            layout->blockOffsets.push_back(base + out.size());
        }
        out += u32le(index++);
        const std::string chunk = data.substr(pos, n);
        out += n == 0 ? std::string(32, '\0') : sha256(chunk);
        out += u32le(static_cast<uint32_t>(n)) + chunk;
        pos += n;
        if (n == 0) {
            return out;
        }
    }
}

// The per-block HMAC key is SHA-512 of the 8-byte little-endian index followed by the 64-byte base
// key. write() uses index UINT64_MAX for the header's HMAC.
std::string hmacBlockKey(uint64_t index, const std::string& hmacKey) {
    return sha512(u64le(index) + hmacKey);
}

// 4.x framing: each block is an HMAC-SHA-256 over the index, length and chunk under that block's
// key, then the 4-byte length and the chunk. The index is never stored in the block itself. The
// empty end block gets its HMAC too, and recorded offsets have base added.
std::string hmacBlocks(const std::string& data, size_t blockSize, const std::string& hmacKey, size_t base,
                       Layout* layout) {
    std::string out;
    uint64_t index = 0;
    size_t pos = 0;
    for (;;) {
        const size_t n = std::min(blockSize, data.size() - pos);
        if (layout != nullptr) {
            layout->blockOffsets.push_back(base + out.size());
        }
        const std::string chunk = data.substr(pos, n);
        const std::string size = u32le(static_cast<uint32_t>(n));
        out += hmacSha256(hmacBlockKey(index, hmacKey), u64le(index) + size + chunk) + size + chunk;
        ++index;
        pos += n;
        if (n == 0) {
            return out;
        }
    }
}

} // namespace

// ---------------------------------------------------------------- public pieces

std::string u32le(uint32_t v) {
    // Least significant byte first: 0x12345678 gives 78 56 34 12.
    std::string s;
    for (int i = 0; i < 4; ++i) {
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    return s;
}

std::string u64le(uint64_t v) {
    // Eight bytes, with the same byte order as u32le.
    std::string s;
    for (int i = 0; i < 8; ++i) {
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    return s;
}

std::string uuidBytes(Cipher c) {
    // The 16 identifier bytes written to the header for each cipher; an unlisted value gives an
    // empty string.
    switch (c) {
    case Cipher::Aes256:
        return "\x31\xC1\xF2\xE6\xBF\x71\x43\x50\xBE\x58\x05\x21\x6A\xFC\x5A\xFF";
    case Cipher::ChaCha20:
        return "\xD6\x03\x8A\x2B\x8B\x6F\x4C\xB5\xA5\x24\x33\x9A\x31\xDB\xB5\x9A";
    case Cipher::Twofish:
        return "\xAD\x68\xF2\x9F\x57\x6F\x4B\xB9\xA3\x6A\xD4\x7A\xF9\x65\x34\x6C";
    }
    return {};
}

std::string uuidBytes(Kdf k) {
    // The identifier bytes for each KDF, used as the $UUID dictionary item; an unlisted value
    // gives an empty string.
    switch (k) {
    case Kdf::AesKdf:
        return "\xC9\xD9\xF3\x9A\x62\x8A\x44\x60\xBF\x74\x0D\x08\xC1\x8A\x4F\xEA";
    case Kdf::Argon2d:
        return "\xEF\x63\x6D\xDF\x8C\x29\x44\x4B\x91\xF7\xA9\xA4\x03\xE3\x0A\x0C";
    case Kdf::Argon2id:
        return "\x9E\x29\x8B\x19\x56\xDB\x47\x73\xB2\x3D\xFC\x3E\xC6\xF0\xA1\xE6";
    }
    return {};
}

Uuid uuidOf(uint32_t n) {
    // A fixed 12-byte prefix followed by n in big-endian order: uuidOf(1) ends in 00 00 00 01.
    // Because the prefix is non-zero, the result is never treated as an unset UUID.
    Uuid u{0x6B, 0x64, 0x62, 0x78, 0x77, 0x72, 0x69, 0x74, 0x65, 0x72, 0x2D, 0x2D};
    for (int i = 0; i < 4; ++i) {
        u[12 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    }
    return u;
}

std::string ref(char field, const Uuid& target) {
    // The target's raw bytes appear in stored order as uppercase hex, two digits per byte.
    return std::string("{REF:") + field + "@I:" + hexUpper(uuidString(target)) + "}";
}

// Updates the value and protect flag of the first field with this key, or appends a new field,
// which keeps first-insertion order. It returns *this so calls can be chained.
Entry& Entry::set(const std::string& key, const std::string& value, bool protect) {
    for (Field& f : fields) {
        if (f.key == key) {
            f.value = value;
            f.protect = protect;
            return *this;
        }
    }
    fields.push_back({key, value, protect});
    return *this;
}

// An absent field and an empty one both give an empty string.
std::string Entry::get(const std::string& key) const {
    for (const Field& f : fields) {
        if (f.key == key) {
            return f.value;
        }
    }
    return {};
}

// The five fields are added in a fixed order with only Password protected; that order also fixes
// their keystream order when written.
Entry entry(const std::string& title, const std::string& username, const std::string& password, const std::string& url,
            const std::string& notes) {
    Entry e;
    e.set("Title", title).set("UserName", username).set("Password", password, true).set("URL", url);
    e.set("Notes", notes);
    return e;
}

// Standard base64 with '=' padding: every 3 bytes become 4 characters. A 1-byte tail gives 2
// characters plus "==", and a 2-byte tail gives 3 plus "=", so 32 bytes become 44 characters.
std::string base64(const std::string& data) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                           static_cast<uint8_t>(data[i + 2]);
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    if (i < data.size()) {
        // Missing low bytes count as zero, so the last real character carries only the leftover
        // bits.
        uint32_t v = static_cast<uint8_t>(data[i]) << 16;
        if (i + 1 < data.size()) {
            v |= static_cast<uint8_t>(data[i + 1]) << 8;
        }
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// One-shot gzip at level 6; window bits 15 + 16 select the gzip wrapper. deflateBound sizes the
// buffer so a single Z_FINISH call completes. Any other outcome, like a failed init, returns an
// empty string.
std::string gzip(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return {};
    }
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END ? out : std::string();
}

// Produces a gzip stream of prefix, count copies of fill, then suffix, while compressing only a
// few 1 MiB chunks. For count = 3.5 MiB, the first chunk is compressed, one further chunk is
// compressed once and its output appended twice, and the last 0.5 MiB is compressed directly.
std::string gzipFill(const std::string& prefix, char fill, uint64_t count, const std::string& suffix) {
    constexpr size_t kChunk = 1 << 20;
    const std::string chunk(kChunk, fill);
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        return {};
    }
    std::string buffer(deflateBound(&z, kChunk) + 64, '\0');
    // Keeps calling deflate until the buffer is not full and no input remains, so all output for
    // this flush is collected.
    auto feed = [&](const char* data, size_t n, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(n);
        std::string produced;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            produced.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0 || z.avail_in != 0);
        return produced;
    };
    // After the first chunk the window holds nothing but the fill byte, so the
    // compressed form of one further chunk (ended on a byte boundary by a sync
    // flush) decodes to the same bytes wherever it is repeated.
    std::string out = feed(prefix.data(), prefix.size(), Z_NO_FLUSH);
    uint64_t left = count;
    // The first chunk, at most 1 MiB, fills the 32 KiB window with the fill byte. When count is
    // under 1 MiB this is all the fill, and the later feed gets 0 bytes.
    const size_t first = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
    out += feed(chunk.data(), first, Z_SYNC_FLUSH);
    left -= first;
    if (left >= kChunk) {
        const std::string repeated = feed(chunk.data(), kChunk, Z_SYNC_FLUSH);
        for (left -= kChunk, out += repeated; left >= kChunk; left -= kChunk) {
            out += repeated;
        }
    }
    out += feed(chunk.data(), static_cast<size_t>(left), Z_NO_FLUSH);
    out += feed(suffix.data(), suffix.size(), Z_FINISH);
    deflateEnd(&z);
    // The trailer zlib wrote counts only the bytes it saw: put the real ones in.
    auto crcOf = [](const std::string& s, size_t n) {
        return crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(n));
    };
    // The real CRC-32 is rebuilt with crc32_combine from the prefix, one chunk CRC per whole MiB
    // of fill, the remainder, and the suffix. For count = 2.5 MiB the chunk CRC is combined twice
    // and the CRC of 0.5 MiB once.
    uLong crc = crcOf(prefix, prefix.size());
    const uLong chunkCrc = crcOf(chunk, kChunk);
    uint64_t done = 0;
    for (; done + kChunk <= count; done += kChunk) {
        crc = crc32_combine(crc, chunkCrc, static_cast<z_off_t>(kChunk));
    }
    crc = crc32_combine(crc, crcOf(chunk, static_cast<size_t>(count - done)), static_cast<z_off_t>(count - done));
    crc = crc32_combine(crc, crcOf(suffix, suffix.size()), static_cast<z_off_t>(suffix.size()));
    const uint64_t total = prefix.size() + count + suffix.size();
    // The gzip trailer is the last 8 bytes: CRC-32, then the input size modulo 2^32, both
    // little-endian. The cast keeps only the low 32 bits.
    out.replace(out.size() - 8, 8, u32le(static_cast<uint32_t>(crc)) + u32le(static_cast<uint32_t>(total)));
    return out;
}

std::string gzipZeros(uint64_t size) {
    return gzipFill({}, '\0', size, {});
}

// Version "1.0" writes base64 Data. Any other version writes uppercase hex in groups of 8 digits,
// four groups per line, with a Hash attribute of the first 4 bytes of SHA-256 of the key in hex.
// keyFileKey reads these back only when the version starts with "1." or "2.".
std::string xmlKeyFile(const std::string& key32, const std::string& version) {
    std::string data;
    if (version == "1.0") {
        data = "<Data>" + base64(key32) + "</Data>";
    } else {
        const std::string hex = hexUpper(key32);
        std::string grouped;
        for (size_t i = 0; i < hex.size(); i += 8) {
            grouped += (i == 0 ? "" : (i % 32 == 0 ? "\n\t\t\t" : " ")) + hex.substr(i, 8);
        }
        data = "<Data Hash=\"" + hexUpper(sha256(key32).substr(0, 4)) + "\">\n\t\t\t" + grouped + "\n\t\t</Data>";
    }
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<KeyFile>\n\t<Meta>\n\t\t<Version>" + version +
           "</Version>\n\t</Meta>\n\t<Key>\n\t\t" + data + "\n\t</Key>\n</KeyFile>\n";
}

// Returns SHA-256 over the concatenated parts: SHA-256 of the password when hasPassword is set (an
// empty password still counts), then the key-file key when one is given. With neither, the hash is
// over an empty input.
std::string compositeKey(const Options& o) {
    ensureGcrypt();
    std::string parts;
    if (o.hasPassword) {
        parts += sha256(o.password);
    }
    if (o.keyFile) {
        parts += keyFileKey(*o.keyFile);
    }
    return sha256(parts);
}

// Returns the whole file, or an empty string on failure. Failure means a version before 4 paired
// with a KDF other than AES-KDF, or a failing KDF, inner cipher or encryption step. The inner
// stream defaults to ChaCha20 for 4.x and Salsa20 otherwise.
std::string write(const Database& db, const Options& o, Layout* layout) {
    ensureGcrypt();
    if (o.major < 4 && o.kdf != Kdf::AesKdf) {
        return {};
    }
    const bool v4 = o.major >= 4;
    const InnerStream innerId = o.innerStream.value_or(v4 ? InnerStream::ChaCha20 : InnerStream::Salsa20);

    // Key derivation.
    const std::string composite = compositeKey(o);
    const std::string masterSeed = randomBytes(32);
    const std::string kdfSeed = randomBytes(32);
    std::string transformed;
    const bool kdfOk = o.kdf == Kdf::AesKdf
                           ? aesKdf(composite, kdfSeed, o.aesRounds, transformed)
                           : argon2(o.kdf == Kdf::Argon2d ? GCRY_KDF_ARGON2D : GCRY_KDF_ARGON2ID, composite, kdfSeed,
                                    o.argonMemory, o.argonIterations, o.argonLanes, transformed);
    if (!kdfOk) {
        return {};
    }
    // The cipher key is SHA-256 of the master seed and transformed key. The HMAC key appends a
    // 0x01 byte and uses SHA-512, giving the 64-byte base key for hmacBlockKey.
    const std::string cipherKey = sha256(masterSeed + transformed);
    const std::string hmacKey = sha512(masterSeed + transformed + std::string(1, '\x01'));

    // Outer header.
    const std::string iv = randomBytes(o.cipher == Cipher::ChaCha20 ? 12 : 16);
    const std::string streamKey =
        o.innerStreamKey.value_or(randomBytes(v4 && innerId == InnerStream::ChaCha20 ? 64 : 32));
    const std::string startBytes = randomBytes(32);
    std::vector<HeaderField> fields;
    fields.push_back({header::kCipherId, uuidBytes(o.cipher)});
    fields.push_back({header::kCompression, u32le(static_cast<uint32_t>(o.compression))});
    fields.push_back({header::kMasterSeed, masterSeed});
    // 4.x puts the KDF settings in a variant dictionary (0x42 items carry byte strings, 0x04 items
    // 4-byte values, 0x05 items 8-byte values) and the stream settings in the inner header. Older
    // versions keep them all in the outer header.
    if (v4) {
        std::vector<VariantItem> kdf;
        kdf.push_back({0x42, "$UUID", uuidBytes(o.kdf)});
        if (o.kdf == Kdf::AesKdf) {
            kdf.push_back({0x05, "R", u64le(o.aesRounds)});
            kdf.push_back({0x42, "S", kdfSeed});
        } else {
            kdf.push_back({0x42, "S", kdfSeed});
            kdf.push_back({0x04, "P", u32le(o.argonLanes)});
            kdf.push_back({0x05, "M", u64le(o.argonMemory)});
            kdf.push_back({0x05, "I", u64le(o.argonIterations)});
            kdf.push_back({0x04, "V", u32le(0x13)});
        }
        // The hook runs after the seeds and transformed key are fixed, so edits change only what a
        // reader is told, not the keys used.
        if (o.editKdfParameters) {
            o.editKdfParameters(kdf);
        }
        fields.push_back({header::kEncryptionIv, iv});
        fields.push_back({header::kKdfParameters, variantDictionary(kdf)});
    } else {
        fields.push_back({header::kTransformSeed, kdfSeed});
        fields.push_back({header::kTransformRounds, u64le(o.aesRounds)});
        fields.push_back({header::kEncryptionIv, iv});
        fields.push_back({header::kProtectedStreamKey, streamKey});
        fields.push_back({header::kStreamStartBytes, startBytes});
        fields.push_back({header::kInnerRandomStreamId, u32le(static_cast<uint32_t>(innerId))});
    }
    fields.push_back({header::kEnd, "\r\n\r\n"});
    // headerBytes serialises whatever the list holds after this hook, and the header hash and HMAC
    // are computed from those exact bytes.
    if (o.editHeader) {
        o.editHeader(fields);
    }
    const std::string head = headerBytes(o, fields);

    // Payload: inner header (4.x) and XML.
    InnerCipher inner;
    // The inner cipher must be ready before the XML is generated, because protected values are
    // encrypted during generation.
    if (!inner.init(innerId, streamKey)) {
        return {};
    }
    std::vector<PoolItem> pool;
    XmlWriter xmlWriter(o, inner, pool);
    // When o.xml is given, document() never runs: no keystream is used and the pool stays empty.
    const std::string xml = o.xml ? *o.xml : xmlWriter.document(db, sha256(head));
    std::string plain;
    if (v4) {
        std::vector<HeaderField> innerFields;
        // Inner fields use 4-byte lengths. Each pool item becomes a binary whose first byte is 1
        // when protected and 0 otherwise, and pool order gives the Ref indices.
        innerFields.push_back({header::kInnerStreamId, u32le(static_cast<uint32_t>(innerId))});
        innerFields.push_back({header::kInnerStreamKey, streamKey});
        for (const PoolItem& item : pool) {
            innerFields.push_back({header::kInnerBinary, std::string(1, item.protect ? '\x01' : '\0') + item.data});
        }
        innerFields.push_back({header::kInnerEnd, {}});
        if (o.editInnerHeader) {
            o.editInnerHeader(innerFields);
        }
        for (const HeaderField& f : innerFields) {
            plain.push_back(static_cast<char>(f.id));
            plain += u32le(static_cast<uint32_t>(f.data.size())) + f.data;
        }
        // Recorded after editInnerHeader, so it matches the bytes that are encrypted.
        if (layout != nullptr) {
            layout->innerHeader = plain;
        }
    }
    plain += xml;
    // The inner header precedes the XML before compression. o.payload replaces the whole result
    // and is used unchanged, whatever the compression setting.
    std::string payload = o.payload ? *o.payload : (o.compression == Compression::Gzip ? gzip(plain) : plain);
    if (layout != nullptr) {
        layout->headerSize = head.size();
        layout->xml = xml;
        // Both KDF paths produce exactly 32 bytes.
        std::memcpy(layout->transformed.data(), transformed.data(), 32);
        layout->blockOffsets.clear();
    }

    if (!v4) {
        // The 32 start bytes precede the blocks inside the encrypted body, which is why recorded
        // block offsets are shifted by 32 below.
        std::string body = startBytes + hashedBlocks(payload, o.blockSize, head.size(), layout);
        if (!encrypt(o.cipher, cipherKey, iv, body)) {
            return {};
        }
        // Block offsets are positions in the plain stream; the cipher text of a
        // CBC or stream cipher lines up with it, so they hold for the file too.
        if (layout != nullptr) {
            for (size_t& off : layout->blockOffsets) {
                off += 32;
            }
        }
        return head + body;
    }
    // 4.x encrypts the whole payload first and then frames the ciphertext into HMAC blocks.
    if (!encrypt(o.cipher, cipherKey, iv, payload)) {
        return {};
    }
    // After the header come its SHA-256 and its HMAC under the UINT64_MAX block key, 32 bytes
    // each, so the blocks start at head.size() + 64.
    std::string file = head + sha256(head) + hmacSha256(hmacBlockKey(UINT64_MAX, hmacKey), head);
    if (layout != nullptr) {
        // Points at the SHA-256; the HMAC follows 32 bytes later.
        layout->headerHashOffset = head.size();
    }
    // file.size() is passed as base so block offsets are absolute positions in the file.
    file += hmacBlocks(payload, o.blockSize, hmacKey, file.size(), layout);
    return file;
}

std::optional<std::string> readFile(const std::string& path) {
    // Opening at the end gives the size; the file is then read whole from the start.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    // A file that cannot be opened returns nothing, and an empty file returns an empty string.
    if (size < 0) {
        return std::nullopt;
    }
    std::string out(static_cast<size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(out.data(), size)) {
        return std::nullopt;
    }
    return out;
}

bool writeFile(const std::string& path, const Database& db, const Options& options) {
    // An empty result from write() means failure, and then the file is never opened.
    const std::string bytes = write(db, options);
    if (bytes.empty()) {
        return false;
    }
    // Creates or truncates the file; the result reports whether writing and flushing succeeded.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

} // namespace kdbxwriter
