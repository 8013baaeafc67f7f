/*
 * Builds encrypted database files for the tests using libgcrypt directly. encodeBody turns groups
 * and then entries into records of type-length-value fields. encryptBody derives a key from the
 * password and/or key file, strengthens it with repeated AES rounds, writes the fixed header, and
 * CBC-encrypts the padded body. write chains the two steps, and writeFile saves the result to
 * disk. Each crypto entry point calls ensureGcrypt first, so the library is set up before any hash
 * or cipher runs.
 */
#include "KdbWriter.h"

#include <gcrypt.h>

#include <cstring>
#include <fstream>
#include <memory>

// Deliberately written without the library's code (its own crypto calls, its
// own key-file rules), so that a shared mistake cannot make a round trip pass.

namespace kdbwriter {
namespace {

// Only the first call does any work, because the INITIALIZATION_FINISHED_P check turns later calls
// into no-ops. Secure memory is disabled here, so no secmem pool is needed.
void ensureGcrypt() {
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
}

std::string sha256(const std::string& data) {
    std::string out(32, '\0');
    gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.data(), data.size());
    return out;
}

// Supplies the random master seed, IV, transform seed and entry UUIDs.
std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    gcry_create_nonce(out.data(), n);
    return out;
}

// Little-endian, so 0x1234 is written as 0x34 then 0x12.
void putU16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// Low byte first, so the signature 0x9AA2D903 is written as 03 D9 A2 9A.
void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

// Writes a 2-byte type, a 4-byte length, then the data. A group id, for example, gives type
// 0x0001, length 4 and four id bytes. Type 0xFFFF with empty data closes a record.
void field(std::string& out, uint16_t type, const std::string& data) {
    putU16(out, type);
    putU32(out, static_cast<uint32_t>(data.size()));
    out += data;
}

std::string u32(uint32_t v) {
    std::string s;
    putU32(s, v);
    return s;
}

std::string u16(uint16_t v) {
    std::string s;
    putU16(s, v);
    return s;
}

// The stored text keeps its terminating NUL, so "G" is written with length 2.
std::string text(const std::string& s) {
    std::string t = s;
    t.push_back('\0');
    return t;
}

// Opening at the end (ate) lets tellg report the size. Returns false if the file cannot be opened,
// its size is unknown, or the read comes up short.
bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return false;
    }
    const std::streamoff size = in.tellg();
    if (size < 0) {
        return false;
    }
    out.resize(static_cast<size_t>(size));
    in.seekg(0);
    return static_cast<bool>(in.read(out.data(), size));
}

// Exactly 32 bytes are used as they are. Exactly 64 hex digits are decoded in pairs into 32 bytes.
// Anything else is hashed with SHA-256.
std::string keyFileKey(const std::string& bytes) {
    if (bytes.size() == 32) {
        return bytes;
    }
    if (bytes.size() == 64 && bytes.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        std::string out;
        for (size_t i = 0; i < 64; i += 2) {
            out.push_back(static_cast<char>(std::stoi(bytes.substr(i, 2), nullptr, 16)));
        }
        return out;
    }
    return sha256(bytes);
}

// Lets unique_ptr close the cipher handle on every path out of a scope.
struct CipherCloser {
    void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};

} // namespace

// The fixed title, username, URL and attachment name mark this entry as a meta-stream. The stream
// name goes in the notes and its payload in the attachment.
Entry metaStream(uint32_t groupId, const std::string& name, const std::string& data) {
    Entry e;
    e.groupId = groupId;
    e.title = "Meta-Info";
    e.username = "SYSTEM";
    e.url.assign(1, '$'); // not = "$": GCC 12 warns falsely (-Wrestrict) on one-character literals
    e.notes = name;
    e.attachmentName = "bin-stream";
    e.attachmentData = data;
    e.image = 0;
    return e;
}

// Timestamps are fixed values rather than the current time, and every group is written before any
// entry.
std::string encodeBody(const Database& db) {
    ensureGcrypt();
    const std::string created = packTime(2020, 1, 2, 3, 4, 5);
    const std::string never = packTime(2999, 12, 28, 23, 59, 59);
    std::string body;
    for (const Group& g : db.groups) {
        field(body, 0x0001, u32(g.id));
        field(body, 0x0002, text(g.name));
        field(body, 0x0003, created);
        field(body, 0x0004, created);
        field(body, 0x0005, created);
        field(body, 0x0006, never);
        field(body, 0x0007, u32(g.image));
        field(body, 0x0008, u16(g.level));
        field(body, 0xFFFF, {});
    }
    for (const Entry& e : db.entries) {
        std::string uuid(reinterpret_cast<const char*>(e.uuid.data()), 16);
        // An all-zero UUID is replaced with random bytes unless zeroUuid keeps it. omitUuid leaves
        // the field out entirely.
        if (uuid == std::string(16, '\0') && !e.zeroUuid) {
            uuid = randomBytes(16);
        }
        if (!e.omitUuid) {
            field(body, 0x0001, uuid);
        }
        field(body, 0x0002, u32(e.groupId));
        field(body, 0x0003, u32(e.image));
        field(body, 0x0004, text(e.title));
        field(body, 0x0005, text(e.url));
        field(body, 0x0006, text(e.username));
        field(body, 0x0007, text(e.password));
        field(body, 0x0008, text(e.notes));
        field(body, 0x0009, created);
        field(body, 0x000A, created);
        field(body, 0x000B, created);
        field(body, 0x000C, never);
        field(body, 0x000D, text(e.attachmentName));
        field(body, 0x000E, e.attachmentData);
        // Extra fields go after the standard ones and before the record terminator.
        for (const auto& [type, data] : e.extraFields) {
            field(body, type, data);
        }
        field(body, 0xFFFF, {});
    }
    return body;
}

// Password only gives sha256(password). Key file only gives the key-file key. Both give
// sha256(sha256(password) + fileKey). Returns an empty string if the key file cannot be read.
std::string encryptBody(const std::string& body, uint32_t groupCount, uint32_t entryCount, const Options& options,
                        const RawHeaderOverrides& overrides) {
    ensureGcrypt();
    std::string composite;
    if (!options.keyFilePath.empty()) {
        std::string keyFile;
        if (!readFile(options.keyFilePath, keyFile)) {
            return {};
        }
        const std::string kfKey = keyFileKey(keyFile);
        composite = options.password.empty() ? kfKey : sha256(sha256(options.password) + kfKey);
    } else {
        composite = sha256(options.password);
    }

    const std::string masterSeed = randomBytes(16);
    const std::string iv = randomBytes(16);
    const std::string transformSeed = randomBytes(32);

    {
        gcry_cipher_hd_t h = nullptr;
        gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_ECB, 0);
        std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherCloser> guard(h);
        gcry_cipher_setkey(h, transformSeed.data(), 32);
        // Each round encrypts all 32 composite bytes in place with AES-256-ECB keyed by
        // transformSeed. With rounds = 0 the composite is left unchanged.
        for (uint32_t i = 0; i < options.rounds; ++i) {
            gcry_cipher_encrypt(h, composite.data(), 32, nullptr, 0);
        }
    }
    const std::string finalKey = sha256(masterSeed + sha256(composite));

    std::string header;
    putU32(header, 0x9AA2D903);
    putU32(header, overrides.signature2);
    // A zero flags override means use the default: 0x3 for AES, 0x9 otherwise.
    const uint32_t flags = overrides.flags != 0 ? overrides.flags : (options.cipher == Cipher::Aes ? 0x3 : 0x9);
    putU32(header, flags);
    putU32(header, overrides.version);
    header += masterSeed;
    header += iv;
    // A negative override count means the real count is written.
    putU32(header, overrides.groupCount >= 0 ? static_cast<uint32_t>(overrides.groupCount) : groupCount);
    putU32(header, overrides.entryCount >= 0 ? static_cast<uint32_t>(overrides.entryCount) : entryCount);
    // The header holds the hash of the plaintext body, not of the ciphertext.
    header += sha256(body);
    header += transformSeed;
    putU32(header, options.rounds);

    std::string padded = body;
    // Padding always adds 1 to 16 bytes, each equal to the pad length. A 30-byte body gets two
    // 0x02 bytes; a 32-byte body gets a whole block of 0x10.
    const size_t pad = 16 - (body.size() % 16);
    padded.append(pad, static_cast<char>(pad));
    gcry_cipher_hd_t h = nullptr;
    gcry_cipher_open(&h, options.cipher == Cipher::Aes ? GCRY_CIPHER_AES256 : GCRY_CIPHER_TWOFISH, GCRY_CIPHER_MODE_CBC,
                     0);
    std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherCloser> guard(h);
    gcry_cipher_setkey(h, finalKey.data(), 32);
    gcry_cipher_setiv(h, iv.data(), 16);
    gcry_cipher_encrypt(h, padded.data(), padded.size(), nullptr, 0);
    return header + padded;
}

// The header counts come from the database's own group and entry lists.
std::string write(const Database& db, const Options& options) {
    return encryptBody(encodeBody(db), static_cast<uint32_t>(db.groups.size()),
                       static_cast<uint32_t>(db.entries.size()), options);
}

bool writeFile(const std::string& path, const Database& db, const Options& options) {
    const std::string bytes = write(db, options);
    // An empty result means the key file could not be read, so no file is written.
    if (bytes.empty()) {
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

// Packs the date and time into 40 bits, most significant first: 2 zero bits, 12 bits of year, 4 of
// month, 5 of day, 5 of hour, 6 of minute and 6 of second. For example, 2020 in January gives t[0]
// = 0x1F and t[1] = 0x90.
std::string packTime(int year, int month, int day, int hour, int minute, int second) {
    std::string t(5, '\0');
    t[0] = static_cast<char>((year >> 6) & 0x3F);
    t[1] = static_cast<char>(((year & 0x3F) << 2) | ((month >> 2) & 0x3));
    t[2] = static_cast<char>(((month & 0x3) << 6) | ((day & 0x1F) << 1) | ((hour >> 4) & 0x1));
    t[3] = static_cast<char>(((hour & 0xF) << 4) | ((minute >> 2) & 0xF));
    t[4] = static_cast<char>(((minute & 0x3) << 6) | (second & 0x3F));
    return t;
}

} // namespace kdbwriter
