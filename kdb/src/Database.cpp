#include "Database.h"

#include "FileReading.h"
#include "Text.h"

#include <gcrypt.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace kdb {
namespace {

// Statuses beyond the ones in the public header's list that this file uses.
constexpr int kCryptError = KPL_CRYPT_ERROR;

// A file bigger than this is not a password database; refusing it keeps one
// allocation of the file's size from being absurd.
constexpr uint64_t kMaxFileSize = uint64_t{1} << 32;

// Smallest record: just the end marker (2-byte type, 4-byte size).
constexpr size_t kFieldHeaderSize = 6;

uint16_t readU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// One type/length/value field of a record, bounded by the data that is left.
struct Field {
    uint16_t type = 0;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

class FieldReader {
public:
    FieldReader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
    // False when the field header or its data runs past the end.
    [[nodiscard]] bool next(Field& f) {
        if (static_cast<size_t>(end_ - p_) < kFieldHeaderSize) {
            return false;
        }
        f.type = readU16(p_);
        f.size = readU32(p_ + 2);
        p_ += kFieldHeaderSize;
        if (f.size > static_cast<size_t>(end_ - p_)) {
            return false;
        }
        f.data = p_;
        p_ += f.size;
        return true;
    }
    [[nodiscard]] const uint8_t* position() const { return p_; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// KeePass 1.24+ extra data in the first group: a header hash that must match
// when it is 32 bytes long (an empty one, as some writers store, is skipped).
int checkExtraData(const Field& f, const uint8_t* header) {
    FieldReader r(f.data, f.data + f.size);
    Field sub;
    while (true) {
        if (!r.next(sub)) {
            return KPL_INVALID_FILESTRUCTURE;
        }
        if (sub.type == 0xFFFF) {
            return KPL_SUCCESS;
        }
        if (sub.type == 0x0001 && sub.size == 32 && header != nullptr) {
            const Key32 h = sha256(header, 56, header + 88, kHeaderSize - 88);
            if (std::memcmp(h.data(), sub.data, 32) != 0) {
                return KPL_INVALID_FILESTRUCTURE;
            }
        }
    }
}

uint64_t packedTime(const uint8_t* p) {
    // The 5-byte packing puts the year first, so the bytes read big-endian sort
    // by time. +1 keeps 0 for "no time".
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i) {
        v = (v << 8) | p[i];
    }
    return v + 1;
}

int readGroup(FieldReader& r, bool first, const uint8_t* header, Database& db, Group& g) {
    Field f;
    while (true) {
        if (!r.next(f)) {
            return KPL_INVALID_FILESTRUCTURE;
        }
        switch (f.type) {
        case 0x0000:
            if (first) {
                if (const int st = checkExtraData(f, header); st != KPL_SUCCESS) {
                    return st;
                }
            }
            break;
        case 0x0001:
            if (f.size < 4) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            g.record.uGroupId = readU32(f.data);
            break;
        case 0x0002:
            g.record.pszGroupName = const_cast<char*>(db.fieldText(f.data, f.size));
            break;
        case 0x0003:
        case 0x0004:
        case 0x0005:
        case 0x0006:
            if (f.size < 5) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            break;
        case 0x0007:
            if (f.size < 4) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            g.record.uImageId = readU32(f.data);
            break;
        case 0x0008:
            if (f.size < 2) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            g.level = readU16(f.data);
            break;
        case 0x0009:
            if (f.size < 4) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            g.flags = readU32(f.data);
            break;
        case 0xFFFF:
            return KPL_SUCCESS;
        default:
            break; // unknown fields are skipped, as KeePass does
        }
    }
}

int readEntry(FieldReader& r, Database& db, Entry& e) {
    Field f;
    while (true) {
        if (!r.next(f)) {
            return KPL_INVALID_FILESTRUCTURE;
        }
        switch (f.type) {
        case 0x0001:
            if (f.size < 16) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            std::memcpy(e.uuid.data(), f.data, 16);
            break;
        case 0x0002:
            if (f.size < 4) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            e.groupId = readU32(f.data);
            break;
        case 0x0003:
            if (f.size < 4) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            e.image = readU32(f.data);
            break;
        case 0x0004:
            e.title = db.fieldText(f.data, f.size);
            break;
        case 0x0005:
            e.url = db.fieldText(f.data, f.size);
            break;
        case 0x0006:
            e.username = db.fieldText(f.data, f.size);
            break;
        case 0x0007:
            e.password = db.fieldText(f.data, f.size);
            break;
        case 0x0008:
            e.notes = db.fieldText(f.data, f.size);
            break;
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
            if (f.size < 5) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            if (f.type == 0x000A) {
                e.lastModified = packedTime(f.data);
            }
            break;
        case 0x000D:
            e.binaryDesc = db.fieldText(f.data, f.size);
            break;
        case 0x000E:
            // KeePass keeps the data only when there is some.
            e.binaryData = f.size != 0 ? f.data : nullptr;
            e.binaryLength = f.size;
            break;
        case 0xFFFF:
            return KPL_SUCCESS;
        default:
            break;
        }
    }
}

bool isMetaStream(const Entry& e) {
    return e.binaryLength > 0 && e.image == 0 && std::strcmp(e.binaryDesc, "bin-stream") == 0 &&
           std::strcmp(e.title, "Meta-Info") == 0 && std::strcmp(e.username, "SYSTEM") == 0 &&
           std::strcmp(e.url, "$") == 0;
}

bool paddingLength(const uint8_t* lastBlock, size_t& pad) {
    const uint8_t n = lastBlock[15];
    if (n < 1 || n > 16) {
        return false;
    }
    for (size_t i = 16 - n; i < 16; ++i) {
        if (lastBlock[i] != n) {
            return false;
        }
    }
    pad = n;
    return true;
}

// Decrypts only the last block (CBC needs just the block before it) so that a
// wrong key is usually found without touching the body.
bool lastBlockPadding(BodyCipher cipher, const Key32& key, const Block16& iv, const uint8_t* body, size_t size) {
    Block16 prev = iv;
    if (size >= 32) {
        std::memcpy(prev.data(), body + size - 32, 16);
    }
    uint8_t last[16];
    std::memcpy(last, body + size - 16, 16);
    if (!cbcDecrypt(cipher, key, prev, last, 16)) {
        return false;
    }
    size_t pad = 0;
    const bool ok = paddingLength(last, pad);
    wipe(last, sizeof last);
    return ok;
}

struct KeyBytes {
    Key32 k{};
    ~KeyBytes() { wipe(k.data(), k.size()); }
};

} // namespace

void MasterKey::clear() {
    wipe(password.data(), password.size());
    password.clear();
    wipe(keyFileKey.data(), keyFileKey.size());
    set = hasPassword = hasKeyFile = false;
}

void Database::clear() {
    for (std::string& t : decodedTexts) {
        wipe(t.data(), t.size());
    }
    decodedTexts.clear();
    visibleEntries.clear();
    entries.clear();
    groups.clear();
    dropGroupIndex();
    wipe(buffer.get(), bufferSize);
    buffer.reset();
    bufferSize = 0;
}

const char* Database::fieldText(const uint8_t* data, size_t size) {
    if (size == 0) {
        return "";
    }
    if (fieldUsableInPlace(data, size)) {
        return reinterpret_cast<const char*>(data);
    }
    return decodedTexts.emplace_back(decodeFieldText(data, size)).c_str();
}

const Group* Database::groupById(uint32_t id) const {
    // Ids 0 and 0xFFFFFFFF are KeePass's "no group": nothing matches them.
    if (id == 0 || id == 0xFFFFFFFF) {
        return nullptr;
    }
    if (groupIndex_.size() != groups.size()) {
        groupIndex_.clear();
        groupIndex_.reserve(groups.size());
        for (size_t i = 0; i < groups.size(); ++i) {
            groupIndex_.emplace_back(groups[i].record.uGroupId, static_cast<uint32_t>(i));
        }
        std::sort(groupIndex_.begin(), groupIndex_.end());
    }
    const auto at = std::lower_bound(groupIndex_.begin(), groupIndex_.end(), std::pair<uint32_t, uint32_t>{id, 0});
    if (at == groupIndex_.end() || at->first != id) {
        return nullptr;
    }
    return &groups[at->second];
}

int parseHeader(const uint8_t* data, size_t size, Header& out) {
    if (size < kHeaderSize) {
        return KPL_INVALID_FILEHEADER;
    }
    const uint32_t sig1 = readU32(data);
    const uint32_t sig2 = readU32(data + 4);
    if (sig1 != kSignature1) {
        return KPL_INVALID_FILESIGNATURE;
    }
    if (sig2 == 0xB54BFB66 || sig2 == 0xB54BFB67) {
        return KPL_UNSUPPORTED_KDBX;
    }
    if (sig2 != kSignature2) {
        return KPL_INVALID_FILESIGNATURE;
    }
    out.flags = readU32(data + 8);
    out.version = readU32(data + 12);
    if ((out.version & 0xFFFFFF00) != 0x00030000) {
        return KPL_UNSUPPORTED_VERSION;
    }
    // KeePass prefers AES when both bits are set; other bits do not matter.
    if (out.flags & kFlagAes) {
        out.cipher = BodyCipher::Aes;
    } else if (out.flags & kFlagTwofish) {
        out.cipher = BodyCipher::Twofish;
    } else {
        return KPL_UNSUPPORTED_CIPHER;
    }
    std::memcpy(out.masterSeed.data(), data + 16, 16);
    std::memcpy(out.iv.data(), data + 32, 16);
    out.groupCount = readU32(data + 48);
    out.entryCount = readU32(data + 52);
    std::memcpy(out.contentHash.data(), data + 56, 32);
    std::memcpy(out.transformSeed.data(), data + 88, 32);
    out.rounds = readU32(data + 120);
    return KPL_SUCCESS;
}

int parseBody(const uint8_t* body, size_t size, uint32_t groupCount, uint32_t entryCount, const uint8_t* header,
              Database& db) {
    db.groups.clear();
    db.dropGroupIndex();
    db.entries.clear();
    db.visibleEntries.clear();
    db.decodedTexts.clear();
    // Every record needs at least its end marker, so the counts cannot promise
    // more records than the body can hold; this also bounds the reservations.
    if ((uint64_t{groupCount} + entryCount) * kFieldHeaderSize > size) {
        return KPL_INVALID_FILESTRUCTURE;
    }
    db.groups.reserve(groupCount);
    db.entries.reserve(entryCount);
    FieldReader r(body, body + size);
    for (uint32_t i = 0; i < groupCount; ++i) {
        Group& g = db.groups.emplace_back();
        g.record.pszGroupName = const_cast<char*>("");
        if (const int st = readGroup(r, i == 0, header, db, g); st != KPL_SUCCESS) {
            return st;
        }
    }
    for (uint32_t i = 0; i < entryCount; ++i) {
        Entry& e = db.entries.emplace_back();
        if (const int st = readEntry(r, db, e); st != KPL_SUCCESS) {
            return st;
        }
        e.metaStream = isMetaStream(e);
    }
    for (Entry& e : db.entries) {
        if (!e.metaStream) {
            db.visibleEntries.push_back(&e);
        }
    }
    return KPL_SUCCESS;
}

Key32 keyFileKeyFromBytes(const uint8_t* data, size_t size) {
    Key32 out{};
    if (size == 32) {
        std::memcpy(out.data(), data, 32);
        return out;
    }
    if (size == 64) {
        bool allHex = true;
        for (size_t i = 0; i < 32 && allHex; ++i) {
            const int hi = hexDigit(data[2 * i]);
            const int lo = hexDigit(data[2 * i + 1]);
            allHex = hi >= 0 && lo >= 0;
            out[i] = static_cast<uint8_t>((hi << 4) | lo);
        }
        if (allHex) {
            return out;
        }
    }
    return sha256(data, size);
}

int readKeyFile(const char* path, Key32& out) {
    if (path == nullptr || *path == 0) {
        return KPL_INVALID_PARAM;
    }
    if (!cryptoReady()) {
        return kCryptError;
    }
    Fd fd(path);
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return KPL_NOFILEACCESS_READ_KEY;
    }
    const auto size = static_cast<size_t>(st.st_size);
    if (size == 32 || size == 64) {
        uint8_t small[64];
        if (!readAll(fd.get(), small, size)) {
            return KPL_NOFILEACCESS_READ_KEY;
        }
        out = keyFileKeyFromBytes(small, size);
        wipe(small, sizeof small);
        return KPL_SUCCESS;
    }
    // Any other file is hashed whole; stream it, it may be large.
    gcry_md_hd_t md = nullptr;
    if (gcry_md_open(&md, GCRY_MD_SHA256, 0) != 0) {
        return kCryptError;
    }
    std::unique_ptr<std::remove_pointer_t<gcry_md_hd_t>, void (*)(gcry_md_hd_t)> mdGuard(md, gcry_md_close);
    uint8_t chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return KPL_NOFILEACCESS_READ_KEY;
        }
        if (n == 0) {
            break;
        }
        gcry_md_write(md, chunk, static_cast<size_t>(n));
    }
    std::memcpy(out.data(), gcry_md_read(md, GCRY_MD_SHA256), 32);
    wipe(chunk, sizeof chunk);
    return KPL_SUCCESS;
}

int openDatabaseFile(const char* path, const MasterKey& key, Database& db) {
    db.clear();
    if (path == nullptr || *path == 0) {
        return KPL_INVALID_PARAM;
    }
    Fd fd(path);
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return KPL_NOFILEACCESS_READ;
    }
    const auto fileSize = static_cast<uint64_t>(st.st_size);
    if (fileSize < kHeaderSize) {
        return KPL_INVALID_FILEHEADER;
    }
    if (fileSize > kMaxFileSize) {
        return KPL_NO_MEMORY;
    }
    const auto size = static_cast<size_t>(fileSize);
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]);
    if (!data) {
        return KPL_NO_MEMORY;
    }
    if (!readAll(fd.get(), data.get(), size)) {
        wipe(data.get(), size);
        return KPL_NOFILEACCESS_READ;
    }
    return openDatabaseBuffer(std::move(data), size, key, db);
}

int openDatabaseBuffer(std::unique_ptr<uint8_t[]> data, size_t size, const MasterKey& key, Database& db) {
    db.clear();
    db.buffer = std::move(data);
    db.bufferSize = size;
    const int st = [&]() -> int {
        Header h;
        if (const int hs = parseHeader(db.buffer.get(), size, h); hs != KPL_SUCCESS) {
            return hs;
        }
        if (!key.set) {
            return KPL_INVALID_PARAM;
        }
        if (key.hasPassword && !key.hasKeyFile && key.password.empty()) {
            return KPL_INVALID_KEY; // KeePass 1.x has no empty password
        }
        if (!cryptoReady()) {
            return kCryptError;
        }
        uint8_t* body = db.buffer.get() + kHeaderSize;
        const size_t bodySize = size - kHeaderSize;
        if (bodySize % 16 != 0) {
            return KPL_INVALID_FILESIZE;
        }
        // Not even a padding block: no key can make this a database.
        if (bodySize == 0) {
            return KPL_INVALID_KEY;
        }
        // Each encoding's bytes are wiped when the list goes.
        const std::vector<SecretBytes> candidates =
            key.hasPassword ? passwordCandidates(key.password) : std::vector<SecretBytes>(1);
        size_t plainSize = 0;
        bool opened = false;
        for (const SecretBytes& pw : candidates) {
            KeyBytes composite;
            if (key.hasPassword && key.hasKeyFile) {
                KeyBytes pwHash;
                pwHash.k = sha256(pw.data(), pw.size());
                composite.k = sha256(pwHash.k.data(), 32, key.keyFileKey.data(), 32);
            } else if (key.hasPassword) {
                composite.k = sha256(pw.data(), pw.size());
            } else {
                composite.k = key.keyFileKey;
            }
            if (!transformKey(composite.k, h.transformSeed, h.rounds)) {
                return kCryptError;
            }
            KeyBytes transformed;
            transformed.k = sha256(composite.k.data(), 32);
            KeyBytes bodyKey;
            bodyKey.k = sha256(h.masterSeed.data(), 16, transformed.k.data(), 32);
            if (!lastBlockPadding(h.cipher, bodyKey.k, h.iv, body, bodySize)) {
                continue;
            }
            if (!cbcDecrypt(h.cipher, bodyKey.k, h.iv, body, bodySize)) {
                return kCryptError;
            }
            size_t pad = 0;
            if (paddingLength(body + bodySize - 16, pad)) {
                const Key32 hash = sha256(body, bodySize - pad);
                if (hash == h.contentHash) {
                    plainSize = bodySize - pad;
                    opened = true;
                    break;
                }
            }
            // A padding that looked right by chance: put the cipher text back
            // (CBC encryption with the same key and IV is exact) for the next try.
            if (!cbcEncrypt(h.cipher, bodyKey.k, h.iv, body, bodySize)) {
                return kCryptError;
            }
        }
        if (!opened) {
            return KPL_INVALID_KEY;
        }
        return parseBody(body, plainSize, h.groupCount, h.entryCount, db.buffer.get(), db);
    }();
    if (st != KPL_SUCCESS) {
        db.clear();
    }
    return st;
}

} // namespace kdb
