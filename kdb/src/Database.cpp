/*
 * Opens KeePass 1.x database files. openDatabaseBuffer takes ownership of the file bytes, parses
 * the fixed header, then tries each password encoding in turn. For each one it derives a body key,
 * screens it against the last block's padding, decrypts the body in place, checks the content hash
 * and hands the plain text to parseBody. The Database keeps pointers into its own buffer and into
 * its decodedTexts and groupPathTexts strings. clear() wipes these secrets, and every failed open
 * ends with clear(). Group paths and the lazily built group-id index are derived from the groups
 * vector after parsing.
 */
#include "Database.h"

#include "FileReading.h"
#include "KdbKey.h"
#include "KdbRecords.h"
#include "KdbxHeader.h"
#include "LittleEndian.h"
#include "Text.h"

#include <algorithm>
#include <cstring>

namespace kdb {
namespace {

// Statuses beyond the ones in the public header's list that this file uses.
constexpr int kCryptError = KPL_CRYPT_ERROR;

// Checks padding in which the last byte n (1 to 16) is repeated in the last n bytes. For example a
// block ending in four 0x04 bytes gives pad 4, while one ending in 0x03 0x04 fails.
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
    // A CBC block decrypts with the cipher text block before it, or with the IV when the body is a
    // single block. The caller guarantees size is a non-zero multiple of 16.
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
    // The decrypted block is plain text and is wiped whether or not the check passes.
    wipe(last, sizeof last);
    return ok;
}

// Holds a derived body key and wipes it when it goes out of scope, including on every early return
// in the candidate loop.
struct KeyBytes {
    Key32 k{};
    ~KeyBytes() { wipe(k.data(), k.size()); }
};

} // namespace

void MasterKey::clear() {
    wipe(password.data(), password.size());
    password.clear();
    wipe(keyFileKey.data(), keyFileKey.size());
    // The key-file key is wiped but not resized; the flags reset so a cleared key counts as unset.
    set = hasPassword = hasKeyFile = false;
}

void Database::clear() {
    for (std::string& t : decodedTexts) {
        // Decoded strings may hold secrets, so their bytes are overwritten before the strings are
        // freed.
        wipe(t.data(), t.size());
    }
    decodedTexts.clear();
    for (std::string& t : groupPathTexts) {
        wipe(t.data(), t.size());
    }
    groupPathTexts.clear();
    visibleEntries.clear();
    entries.clear();
    groups.clear();
    dropGroupIndex();
    buffer.release(); // wiped first
}

const char* Database::fieldText(const uint8_t* data, size_t size) {
    if (size == 0) {
        return "";
    }
    // When the stored bytes can be used as they are, the pointer goes straight into the file
    // buffer. Otherwise a decoded copy is kept in decodedTexts, where clear() wipes it.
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
    // The sorted (id, index) index is rebuilt only when its length differs from the group count.
    if (m_groupIndex.size() != groups.size()) {
        m_groupIndex.clear();
        m_groupIndex.reserve(groups.size());
        for (size_t i = 0; i < groups.size(); ++i) {
            m_groupIndex.emplace_back(groups[i].record.uGroupId, static_cast<uint32_t>(i));
        }
        std::sort(m_groupIndex.begin(), m_groupIndex.end());
    }
    // Searching with index 0 finds the first pair with this id, so when ids repeat the earliest
    // group wins.
    const auto at = std::lower_bound(m_groupIndex.begin(), m_groupIndex.end(), std::pair<uint32_t, uint32_t>{id, 0});
    if (at == m_groupIndex.end() || at->first != id) {
        return nullptr;
    }
    return &groups[at->second];
}

void Database::setGroupPaths(const std::vector<int32_t>& parents, size_t budget) {
    for (std::string& t : groupPathTexts) {
        wipe(t.data(), t.size());
    }
    // Sized once: the groups point into these strings, which must not move.
    groupPathTexts.assign(groups.size(), std::string());
    // Each group's entry in parents must name an earlier group; a later or negative one makes it
    // top-level. budget caps the total bytes of all paths together.
    for (size_t i = 0; i < groups.size(); ++i) {
        Group& g = groups[i];
        g.path = nullptr;
        const int32_t parent = i < parents.size() ? parents[i] : -1;
        if (parent == kUnnamedRoot) {
            g.path = groupPathTexts[i].c_str();
            continue;
        }
        // Below a root the path starts afresh; below any other group, even
        // one with an empty name, it goes on after a "/".
        const std::string* above = nullptr;
        if (parent >= 0 && static_cast<size_t>(parent) < i) {
            const Group& p = groups[static_cast<size_t>(parent)];
            if (p.path == nullptr) {
                continue; // past the budget: no path below it either
            }
            if (parents[static_cast<size_t>(parent)] != kUnnamedRoot) {
                above = &groupPathTexts[static_cast<size_t>(parent)];
            }
        }
        const char* name = g.record.pszGroupName != nullptr ? g.record.pszGroupName : "";
        const size_t nameSize = std::strlen(name);
        // Each '/' or '\\' in a name gets a backslash before it. Under parent path "A", the name
        // "b/c" has one escape, so size = 2 + 3 + 1 = 6, giving A/b\/c.
        size_t escapes = 0;
        for (size_t k = 0; k < nameSize; ++k) {
            escapes += name[k] == '/' || name[k] == '\\' ? 1 : 0;
        }
        const size_t prefixSize = above != nullptr ? above->size() + 1 : 0;
        const size_t size = prefixSize + nameSize + escapes;
        // A path over the remaining budget stays null, and so do all groups below it.
        if (size > budget) {
            continue;
        }
        budget -= size;
        std::string& path = groupPathTexts[i];
        path.reserve(size);
        if (above != nullptr) {
            path += *above;
            path += '/';
        }
        if (escapes == 0) {
            path.append(name, nameSize);
        }
        for (size_t k = 0; escapes != 0 && k < nameSize; ++k) {
            if (name[k] == '/' || name[k] == '\\') {
                path += '\\';
            }
            path += name[k];
        }
        g.path = path.c_str();
    }
    // Entries whose group id is missing, reserved or without a path get a null groupPath.
    for (Entry& e : entries) {
        const Group* g = groupById(e.groupId);
        e.groupPath = g != nullptr ? g->path : nullptr;
    }
}

// Rebuilds parent indices from the depth of each group in file order, using a stack of the groups
// still open.
std::vector<int32_t> parentsFromLevels(const std::vector<Group>& groups) {
    std::vector<int32_t> parents(groups.size(), -1);
    // The groups on the way down to the last one, one per level.
    std::vector<int32_t> open;
    for (size_t i = 0; i < groups.size(); ++i) {
        // The level is clamped to the stack depth, so a jump of several levels attaches to the
        // deepest open group. For example, levels 0,1,3,1 give parents -1,0,1,0.
        const size_t level = std::min<size_t>(groups[i].level, open.size());
        open.resize(level);
        parents[i] = open.empty() ? -1 : open.back();
        open.push_back(static_cast<int32_t>(i));
    }
    return parents;
}

int parseHeader(const uint8_t* data, size_t size, Header& out) {
    if (size < kHeaderSize) {
        return KPL_INVALID_FILEHEADER;
    }
    const uint32_t sig1 = le32(data + HeaderOffset::Signature1);
    const uint32_t sig2 = le32(data + HeaderOffset::Signature2);
    if (sig1 != kSignature1) {
        return KPL_INVALID_FILESIGNATURE;
    }
    // A KeePass 2 signature yields its own status rather than being reported as an invalid file.
    if (sig2 == kdbx::kSignature2PreRelease || sig2 == kdbx::kSignature2) {
        return KPL_UNSUPPORTED_KDBX;
    }
    if (sig2 != kSignature2) {
        return KPL_INVALID_FILESIGNATURE;
    }
    out.flags = le32(data + HeaderOffset::Flags);
    out.version = le32(data + HeaderOffset::Version);
    // Only the top three bytes must match, so any minor version in 0x000300xx is accepted. For
    // example, 0x00030004 passes and 0x00040000 fails.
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
    std::memcpy(out.masterSeed.data(), data + HeaderOffset::MasterSeed, out.masterSeed.size());
    std::memcpy(out.iv.data(), data + HeaderOffset::Iv, out.iv.size());
    out.groupCount = le32(data + HeaderOffset::GroupCount);
    out.entryCount = le32(data + HeaderOffset::EntryCount);
    std::memcpy(out.contentHash.data(), data + HeaderOffset::ContentHash, out.contentHash.size());
    std::memcpy(out.transformSeed.data(), data + HeaderOffset::TransformSeed, out.transformSeed.size());
    out.rounds = le32(data + HeaderOffset::Rounds);
    return KPL_SUCCESS;
}

int openDatabaseFile(const char* path, const MasterKey& key, Database& db) {
    // Cleared before reading so that a read failure leaves an empty database.
    db.clear();
    FileBuffer file;
    if (const int st = readWholeFile(path, file); st != KPL_SUCCESS) {
        return st;
    }
    return openDatabaseBuffer(std::move(file), key, db);
}

int openDatabaseBuffer(FileBuffer data, const MasterKey& key, Database& db) {
    db.clear();
    db.buffer = std::move(data);
    const size_t size = db.buffer.size();
    // The lambda gives every failure a single exit, where the database is cleared.
    const int st = [&]() -> int {
        Header h;
        if (const int hs = parseHeader(db.buffer.data(), size, h); hs != KPL_SUCCESS) {
            return hs;
        }
        // The header is checked before the key and the backend, so a file that is not a database
        // is reported as such whatever key is given.
        if (!key.set) {
            return KPL_INVALID_PARAM;
        }
        if (key.hasPassword && !key.hasKeyFile && key.password.empty()) {
            return KPL_INVALID_KEY; // KeePass 1.x has no empty password
        }
        if (!cryptoReady()) {
            return kCryptError;
        }
        uint8_t* body = db.buffer.data() + kHeaderSize;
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
            KeyParts parts;
            parts.hasPassword = key.hasPassword;
            parts.password = pw.data();
            parts.passwordSize = pw.size();
            parts.keyFileKey = key.hasKeyFile ? &key.keyFileKey : nullptr;
            KeyBytes bodyKey;
            if (!deriveBodyKey(h, parts, bodyKey.k)) {
                return kCryptError;
            }
            // A wrong key almost always fails this one-block check, which skips decrypting the
            // whole body.
            if (!lastBlockPadding(h.cipher, bodyKey.k, h.iv, body, bodySize)) {
                continue;
            }
            if (!cbcDecrypt(h.cipher, bodyKey.k, h.iv, body, bodySize)) {
                return kCryptError;
            }
            size_t pad = 0;
            if (paddingLength(body + bodySize - 16, pad)) {
                // The hash covers the plain text without its padding, and only a matching hash
                // counts as opened.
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
        // The body was decrypted in place inside db.buffer, so parseBody reads from the same
        // buffer the database keeps.
        return parseBody(body, plainSize, h.groupCount, h.entryCount, db.buffer.data(), db);
    }();
    if (st != KPL_SUCCESS) {
        // A failed open wipes anything partly decrypted or parsed.
        db.clear();
    }
    return st;
}

} // namespace kdb
