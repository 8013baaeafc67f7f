#include "KdbxDatabase.h"

#include "FileReading.h"
#include "KdbxHeader.h"
#include "KdbxMapping.h"
#include "KdbxPayload.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace kdb::kdbx {
namespace {

// The records the 1.x entry points hand out, pointing into `c`.
void buildRecords(Content& c, Database& db) {
    Document& doc = c.doc;
    db.groups.resize(doc.groups.size());
    for (size_t i = 0; i < doc.groups.size(); ++i) {
        Group& g = db.groups[i];
        // Ids 1..n in document order (the root group first); 0 and 0xFFFFFFFF
        // mean "no group" to 1.x callers.
        g.record.uGroupId = static_cast<uint32_t>(i + 1);
        g.record.uImageId = 0;
        g.record.pszGroupName = const_cast<char*>(doc.groups[i].name.c_str());
        g.level = doc.groups[i].level;
    }
    db.dropGroupIndex();
    size_t attachmentCount = 0;
    for (const EntryInfo& info : doc.info) {
        attachmentCount += info.attachments.size();
        // The names an export lacks the bytes of, and the one that ends them.
        attachmentCount += info.notInFile.empty() ? 0 : info.notInFile.size() + 1;
    }
    c.attachments.reserve(attachmentCount);
    for (EntryInfo& info : doc.info) {
        for (AttachmentRef& a : info.attachments) {
            const BinaryData& b = doc.binaries[a.binary];
            Attachment& out = c.attachments.emplace_back();
            out.name = a.name.c_str();
            out.data = b.size != 0 && !b.digestOnly ? b.data : nullptr;
            out.size = static_cast<uint32_t>(std::min<size_t>(b.size, UINT32_MAX));
            out.sha256 = b.digestOnly ? b.digest.data() : nullptr;
        }
        for (const SecretString& name : info.notInFile) {
            Attachment& out = c.attachments.emplace_back();
            out.name = name.c_str();
            out.notInFile = true;
        }
        if (!info.notInFile.empty()) {
            c.attachments.emplace_back();
        }
    }
    db.entries.resize(doc.texts.size());
    size_t next = 0;
    for (size_t i = 0; i < doc.texts.size(); ++i) {
        const EntryTexts& t = doc.texts[i];
        const EntryInfo& info = doc.info[i];
        Entry& e = db.entries[i];
        e.uuid = t.uuid;
        e.hasUuid = t.hasUuid;
        e.groupId = info.group + 1;
        e.title = t.title.c_str();
        e.url = t.url.c_str();
        e.username = t.username.c_str();
        e.password = t.password.c_str();
        e.notes = t.notes.c_str();
        e.lastModified = info.lastModified;
        e.inRecycleBin = doc.groups[info.group].inRecycleBin;
        e.expiry = info.expires ? info.expiryTime : 0;
        e.historyCount = info.historyCount;
        e.facts = static_cast<uint8_t>((info.ownIcon ? kOwnIcon : 0) | (info.ownAutoType ? kOwnAutoType : 0) |
                                       (info.passkey ? kPasskey : 0) | (t.totpConflict ? kTotpConflict : 0) |
                                       (t.totpUnreadable ? kTotpUnreadable : 0));
        if (!info.attachments.empty() || !info.notInFile.empty()) {
            e.attachments = c.attachments.data() + next;
            e.attachmentCount = static_cast<uint32_t>(info.attachments.size());
            next += info.attachments.size() + (info.notInFile.empty() ? 0 : info.notInFile.size() + 1);
        }
        if (!info.attachments.empty()) {
            e.binaryDesc = e.attachments[0].name;
            e.binaryData = e.attachments[0].data;
            e.binaryLength = e.attachments[0].size;
        }
        if (!info.notInFile.empty()) {
            e.facts |= kNotInFile;
        }
    }
    db.visibleEntries.reserve(db.entries.size());
    for (Entry& e : db.entries) {
        db.visibleEntries.push_back(&e);
    }
    // The root group is no part of a path: its children are the top groups.
    std::vector<int32_t> parents(doc.groups.size());
    for (size_t i = 0; i < doc.groups.size(); ++i) {
        parents[i] = doc.groups[i].parent < 0 ? Database::kUnnamedRoot : doc.groups[i].parent;
    }
    db.setGroupPaths(parents);
}

// The mapping, the same for a database and its XML export: the run's
// choices applied, then the custom fields, tags and old passwords live on in
// the notes only, and the protected fields' names in `c`.
int mapDocument(Content& c, uint32_t choices) {
    for (size_t i = 0; i < c.doc.texts.size(); ++i) {
        const EntryInfo& info = c.doc.info[i];
        c.doc.texts[i].expiry = info.expires ? info.expiryTime : 0;
    }
    if (const int st = mapEntries(c.doc.texts, choices); st != KPL_SUCCESS) {
        return st;
    }
    const bool anyProtected = std::any_of(c.doc.texts.begin(), c.doc.texts.end(),
                                          [](const EntryTexts& t) { return !t.protectedNames.empty(); });
    if (anyProtected) {
        c.protectedStart.reserve(c.doc.texts.size() + 1);
    }
    for (EntryTexts& t : c.doc.texts) {
        for (CustomField& f : t.custom) {
            wipeText(f.key);
            wipeText(f.value);
        }
        std::vector<CustomField>().swap(t.custom);
        wipeText(t.tags);
        t.tags.shrink_to_fit();
        for (PreviousPassword& p : t.history) {
            wipeText(p.password);
        }
        std::vector<PreviousPassword>().swap(t.history);
        if (anyProtected) {
            c.protectedStart.push_back(static_cast<uint32_t>(c.protectedNames.size()));
            for (SecretString& name : t.protectedNames) {
                c.protectedNames.push_back(std::move(name));
            }
        }
        std::vector<SecretString>().swap(t.protectedNames);
    }
    if (anyProtected) {
        c.protectedStart.push_back(static_cast<uint32_t>(c.protectedNames.size()));
    }
    return KPL_SUCCESS;
}

int open(const uint8_t* file, size_t size, const MasterKey& key, const KeyFileKey& keyFile, uint32_t choices,
         Content& c, bool& keepFile) {
    Header h;
    if (const int st = parseHeader(file, size, h); st != KPL_SUCCESS) {
        return st;
    }
    if (!key.set) {
        return KPL_INVALID_PARAM;
    }
    if (!cryptoReady()) {
        return KPL_CRYPT_ERROR;
    }
    if (keyFile.present && keyFile.status != KPL_SUCCESS) {
        return keyFile.status;
    }
    const bool v4 = h.major >= 4;
    // The payload's bounds are known before any key work: a file cut short is
    // reported as such without running the key derivation.
    auto* payload = const_cast<uint8_t*>(file) + h.size + (v4 ? 64 : 0);
    const size_t payloadSize = size - h.size - (v4 ? 64 : 0);
    if (!v4 && (payloadSize < 32 || (h.cipher != OuterCipher::ChaCha20 && payloadSize % 16 != 0))) {
        return KPL_KDBX_TRUNCATED;
    }
    // 4.x: a chain of blocks that does not reach its final block is a cut
    // file, unless the file still ends the way a whole one does (an empty
    // final block: a zero size in its last four bytes). Then a block's size
    // was damaged instead, which only the key can tell: its HMAC fails.
    if (v4 && (payloadSize < 36 || le32(payload + payloadSize - 4) != 0)) {
        if (const int st = checkHmacBlockChain(payload, payloadSize); st != KPL_SUCCESS) {
            return st;
        }
    }
    const uint64_t memory = h.kdf.kind == KdfKind::AesKdf ? 0 : availableMemory();
    if (const int st = checkKdfParams(h.kdf, memory); st != KPL_SUCCESS) {
        return st;
    }

    CompositeKeys candidates;
    compositeKeys(key, keyFile, candidates);
    PayloadKeys keys;
    bool found = false;
    for (const Key32& composite : candidates.keys) {
        Key32 derived{};
        const int st = deriveKey(h.kdf, composite, derived);
        if (st != KPL_SUCCESS) {
            return st;
        }
        payloadKeys(h, derived, keys);
        wipe(derived.data(), derived.size());
        if (v4 ? headerHmacMatches(file, h, keys) : streamStartMatches(payload, payloadSize, h, keys)) {
            found = true;
            break;
        }
    }
    if (!found) {
        return KPL_INVALID_KEY;
    }

    size_t plainSize = 0;
    size_t compressedSize = 0;
    bool paddingOk = true;
    if (v4) {
        size_t cipherSize = 0;
        if (const int st = unpackHmacBlocks(payload, payloadSize, keys, cipherSize); st != KPL_SUCCESS) {
            return st;
        }
        // The blocks passed their HMAC: what they hold was written so. A cipher
        // text that is not whole blocks is damage, not truncation.
        const int st = decryptPayload(h, keys, payload, cipherSize, false, compressedSize, paddingOk);
        if (st != KPL_SUCCESS) {
            return st == KPL_KDBX_TRUNCATED ? KPL_INVALID_FILESTRUCTURE : st;
        }
    } else {
        if (const int st = decryptPayload(h, keys, payload, payloadSize, true, plainSize, paddingOk);
            st != KPL_SUCCESS) {
            return st;
        }
        size_t end = 0;
        if (const int st = unpackHashedBlocks(payload, plainSize, compressedSize, end); st != KPL_SUCCESS) {
            return st;
        }
        if (!paddingOk) {
            // Every block there but no padding: when the blocks fill the text
            // to its end, the padding block was cut off; otherwise the last
            // cipher block is damaged.
            return end == plainSize ? KPL_KDBX_TRUNCATED : KPL_KDBX_BLOCK_HASH;
        }
    }

    PayloadStream stream;
    if (const int st = stream.open(payload, compressedSize, h.gzip); st != KPL_SUCCESS) {
        return st;
    }
    if (const int st = readDocument(stream, h, file, c.doc, (choices & KPL_MAP_HISTORY_PASSWORDS) != 0);
        st != KPL_SUCCESS) {
        return st;
    }
    if (const int st = mapDocument(c, choices); st != KPL_SUCCESS) {
        return st;
    }
    // A plain 4.x pool is read in place: its attachments point into the file.
    keepFile = v4 && !h.gzip && std::any_of(c.doc.binaries.begin(), c.doc.binaries.end(), [](const BinaryData& b) {
                   return !b.digestOnly;
               });
    return KPL_SUCCESS;
}

} // namespace

bool isKdbxFile(const char* path) {
    if (path == nullptr || *path == 0) {
        return false;
    }
    Fd fd(path);
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 8) {
        return false;
    }
    uint8_t sig[8];
    return readAll(fd.get(), sig, sizeof sig) && hasKdbxSignature(sig, sizeof sig);
}

bool isXmlExport(const char* path) {
    if (path == nullptr || *path == 0) {
        return false;
    }
    Fd fd(path);
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) {
        return false;
    }
    // Enough for a byte-order mark, an XML declaration and a comment or two;
    // a KeePass signature is never a '<'.
    uint8_t head[512];
    const size_t n = static_cast<size_t>(std::min<off_t>(st.st_size, sizeof head));
    if (!readAll(fd.get(), head, n)) {
        return false;
    }
    size_t at = n >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF ? 3 : 0;
    while (at < n && isXmlSpace(head[at])) {
        ++at;
    }
    return at < n && head[at] == '<';
}

int openXmlFile(const char* path, Database& db, std::unique_ptr<Content>& content, uint32_t choices) {
    db.clear();
    content.reset();
    auto c = std::unique_ptr<Content>(new (std::nothrow) Content);
    if (!c) {
        return KPL_NO_MEMORY;
    }
    if (const int st = readWholeFile(path, c->file); st != KPL_SUCCESS) {
        return st;
    }
    // The same document reader as a decrypted payload: plain text in 1 MiB
    // pieces, without a copy.
    {
        PayloadStream stream;
        if (const int st = stream.open(c->file.data(), c->file.size(), false); st != KPL_SUCCESS) {
            return st;
        }
        if (const int st = readXmlExport(stream, c->doc, (choices & KPL_MAP_HISTORY_PASSWORDS) != 0);
            st != KPL_SUCCESS) {
            return st;
        }
    }
    if (const int st = mapDocument(*c, choices); st != KPL_SUCCESS) {
        return st;
    }
    // Every attachment was decoded into bytes of its own.
    c->file.release();
    buildRecords(*c, db);
    content = std::move(c);
    return KPL_SUCCESS;
}

int openFile(const char* path, const MasterKey& key, const KeyFileKey& keyFile, Database& db,
             std::unique_ptr<Content>& content, uint32_t choices) {
    db.clear();
    content.reset();
    FileBuffer file;
    if (const int st = readWholeFile(path, file); st != KPL_SUCCESS) {
        return st;
    }
    return openBuffer(std::move(file), key, keyFile, db, content, choices);
}

int openBuffer(FileBuffer data, const MasterKey& key, const KeyFileKey& keyFile, Database& db,
               std::unique_ptr<Content>& content, uint32_t choices) {
    db.clear();
    content.reset();
    auto c = std::unique_ptr<Content>(new (std::nothrow) Content);
    if (!c) {
        return KPL_NO_MEMORY; // `data` wipes itself
    }
    c->file = std::move(data);
    const size_t size = c->file.size();
    if (!hasKdbxSignature(c->file.data(), size)) {
        return KPL_INVALID_FILESIGNATURE;
    }
    bool keepFile = false;
    const int st = open(c->file.data(), size, key, keyFile, choices, *c, keepFile);
    if (st != KPL_SUCCESS) {
        return st; // c and everything decrypted in it are wiped here
    }
    if (!keepFile) {
        c->file.release();
    }
    buildRecords(*c, db);
    content = std::move(c);
    return KPL_SUCCESS;
}

} // namespace kdb::kdbx
