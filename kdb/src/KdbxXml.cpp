#include "KdbxXml.h"

#include "KdbxExpat.h"

#include <KeePassLibC.h>

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <unordered_map>

namespace kdb::kdbx {
namespace {

enum class Tag : uint8_t {
    None,
    Other,
    KeePassFile,
    Meta,
    HeaderHash,
    RecycleBinUuid,
    MetaBinaries,
    MetaBinary,
    Root,
    Group,
    GroupUuid,
    GroupName,
    Entry,
    EntryUuid,
    EntryTags,
    String,
    StringKey,
    StringValue,
    EntryBinary,
    BinaryKey,
    BinaryValue,
    History,
    Times,
    LastModified,
};

bool is(const XML_Char* name, const char* want) {
    return std::strcmp(name, want) == 0;
}

// The element's meaning from its parent's and its own name.
Tag classify(Tag parent, const XML_Char* name) {
    switch (parent) {
    case Tag::None:
        return is(name, "KeePassFile") ? Tag::KeePassFile : Tag::Other;
    case Tag::KeePassFile:
        return is(name, "Meta") ? Tag::Meta : is(name, "Root") ? Tag::Root : Tag::Other;
    case Tag::Meta:
        if (is(name, "HeaderHash")) {
            return Tag::HeaderHash;
        }
        if (is(name, "RecycleBinUUID")) {
            return Tag::RecycleBinUuid;
        }
        return is(name, "Binaries") ? Tag::MetaBinaries : Tag::Other;
    case Tag::MetaBinaries:
        return is(name, "Binary") ? Tag::MetaBinary : Tag::Other;
    case Tag::Root:
        return is(name, "Group") ? Tag::Group : Tag::Other;
    case Tag::Group:
        if (is(name, "Entry")) {
            return Tag::Entry;
        }
        if (is(name, "Group")) {
            return Tag::Group;
        }
        if (is(name, "Name")) {
            return Tag::GroupName;
        }
        return is(name, "UUID") ? Tag::GroupUuid : Tag::Other;
    case Tag::Entry:
        if (is(name, "String")) {
            return Tag::String;
        }
        if (is(name, "Binary")) {
            return Tag::EntryBinary;
        }
        if (is(name, "UUID")) {
            return Tag::EntryUuid;
        }
        if (is(name, "Tags")) {
            return Tag::EntryTags;
        }
        if (is(name, "Times")) {
            return Tag::Times;
        }
        return is(name, "History") ? Tag::History : Tag::Other;
    case Tag::History:
        return is(name, "Entry") ? Tag::Entry : Tag::Other;
    case Tag::String:
        return is(name, "Key") ? Tag::StringKey : is(name, "Value") ? Tag::StringValue : Tag::Other;
    case Tag::EntryBinary:
        return is(name, "Key") ? Tag::BinaryKey : is(name, "Value") ? Tag::BinaryValue : Tag::Other;
    case Tag::Times:
        return is(name, "LastModificationTime") ? Tag::LastModified : Tag::Other;
    default:
        return Tag::Other;
    }
}

// Boolean attributes as KeePass 2 writers spell them.
bool isTrue(const XML_Char* v) {
    return strcasecmp(v, "true") == 0 || std::strcmp(v, "1") == 0;
}

const XML_Char* attribute(const XML_Char** atts, const char* name) {
    for (const XML_Char** a = atts; *a != nullptr; a += 2) {
        if (std::strcmp(a[0], name) == 0) {
            return a[1];
        }
    }
    return nullptr;
}

bool parseIndex(const XML_Char* text, uint32_t& out) {
    uint64_t v = 0;
    const XML_Char* p = text;
    while (isXmlSpace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xFFFFFFFFu) {
            return false;
        }
        ++p;
    }
    while (isXmlSpace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    out = static_cast<uint32_t>(v);
    return *p == 0;
}

// Protected values are arbitrary bytes once decrypted; what leaves the library
// is UTF-8, so a byte that is not part of a valid sequence becomes U+FFFD (as
// KeePass's decoder does).
bool validUtf8(const SecretString& s, size_t& bad) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            bad = i;
            return false;
        }
        if (n - i < len) {
            bad = i;
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                bad = i;
                return false;
            }
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            bad = i;
            return false;
        }
        i += len;
    }
    return true;
}

void makeUtf8(SecretString& s) {
    size_t bad = 0;
    if (validUtf8(s, bad)) {
        return;
    }
    SecretString out;
    out.reserve(s.size() + 16);
    out.append(s.data(), bad);
    size_t i = bad;
    while (i < s.size()) {
        // Find the longest valid prefix from i, one sequence at a time.
        SecretString one(s.data() + i, std::min<size_t>(4, s.size() - i));
        size_t oneBad = 0;
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len != 0 && len <= one.size()) {
            one.resize(len);
            if (validUtf8(one, oneBad)) {
                out.append(one);
                i += len;
                wipeText(one);
                continue;
            }
        }
        wipeText(one);
        out.append("\xEF\xBF\xBD", 3);
        ++i;
    }
    wipeText(s);
    s.swap(out);
}

constexpr size_t kEntryOverhead = 512; // bookkeeping charged per entry, group or field
constexpr size_t kMaxSmallText = 4096; // UUIDs, hashes, times
constexpr uint64_t kMaxQuietBytes = uint64_t{64} << 20;

class Reader : public ExpatHandler {
public:
    Reader(const Header& header, const uint8_t* headerBytes, Document& doc)
        : m_header(header), m_headerBytes(headerBytes), m_doc(doc) {}
    ~Reader() {
        wipeText(m_text);
        wipeText(m_key);
        wipeText(m_value);
        m_scratch.wipeAll();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    int readInnerHeader(PayloadStream& payload);
    int startInnerStream(InnerStream algo, const uint8_t* key, size_t keySize);
    int parse(PayloadStream& payload);
    int finish();

private:
    enum class Collect : uint8_t { None, Text, Base64 };

    // No exception may cross expat's C frames: running out of memory in a
    // handler stops the parse instead.
    static void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
        auto* self = static_cast<Reader*>(ud);
        try {
            self->start(name, atts);
        } catch (...) {
            self->fail(KPL_NO_MEMORY);
        }
    }
    static void XMLCALL onEnd(void* ud, const XML_Char* /*name*/) {
        auto* self = static_cast<Reader*>(ud);
        try {
            self->end();
        } catch (...) {
            self->fail(KPL_NO_MEMORY);
        }
    }
    static void XMLCALL onText(void* ud, const XML_Char* s, int len) {
        auto* self = static_cast<Reader*>(ud);
        try {
            self->characters(s, static_cast<size_t>(len));
        } catch (...) {
            self->fail(KPL_NO_MEMORY);
        }
    }

    void fail(int status) {
        if (m_status == KPL_SUCCESS) {
            m_status = status;
        }
        XML_StopParser(parser, XML_FALSE);
    }
    bool charge(uint64_t bytes) {
        m_retained += bytes;
        if (m_retained > kMaxRetained) {
            fail(KPL_KDBX_PAYLOAD_TOO_LARGE);
            return false;
        }
        return true;
    }

    void start(const XML_Char* name, const XML_Char** atts);
    void end();
    void characters(const XML_Char* s, size_t len);

    // The end of base64 text (and of its inflation, for a compressed
    // attachment), and the inner stream's XOR of a protected value.
    bool finishBase64();
    bool unprotect(uint8_t* data, size_t size);
    bool decodeSmall(uint8_t* out, size_t size);
    bool finishBinary();
    bool spill();
    bool endSpill(Key32& digest);
    void storeBinary(bool isProtected, uint32_t& index);

    EntryTexts& entryTexts() { return m_inHistory > 0 ? m_scratch : m_doc.texts.back(); }
    EntryInfo& entryInfo() { return m_inHistory > 0 ? m_scratchInfo : m_doc.info.back(); }

    const Header& m_header;
    const uint8_t* m_headerBytes;
    Document& m_doc;
    int m_status = KPL_SUCCESS;
    bool m_sawEvent = false;

    std::vector<Tag> m_stack;
    std::vector<uint32_t> m_groupStack;
    int m_inHistory = 0;
    EntryTexts m_scratch; // a History entry, read and dropped
    EntryInfo m_scratchInfo;

    Collect m_collect = Collect::None;
    bool m_protected = false;
    SecretString m_text;
    SecretBuffer m_bytes;
    Base64Decoder m_base64{false};
    // A compressed attachment: its decoded bytes go through the inflater in
    // pieces (m_chunk), and only what comes out is kept.
    bool m_inflating = false;
    GzipInflater m_inflater;
    SecretBuffer m_chunk;
    uint64_t m_inflatedInput = 0;
    // An attachment past kMaxKeptAttachment: its bytes so far went through
    // the hash (unprotected first, in order) and were dropped.
    bool m_spilling = false;
    uint64_t m_spilled = 0;
    Sha256Stream m_spillHash;

    // String and Binary of an entry
    SecretString m_key;
    SecretString m_value;
    bool m_haveRef = false;
    uint32_t m_ref = 0;
    // The reference is the index of a value stored inside the entry, not one
    // the file gave: kept apart, so no number in the file can pose as one.
    bool m_refInline = false;
    bool m_compressed = false;
    // Meta/Binaries
    uint32_t m_binaryId = 0;
    bool m_haveBinaryId = false;

    StreamCipher m_inner;
    bool m_innerReady = false;
    uint64_t m_retained = 0;

    // Attachment references, resolved at the end: 4.x indexes the inner
    // header's pool, 2.x/3.x the IDs of Meta/Binaries. Inline attachments are
    // stored at once and referred to by their index (AttachmentRef::inlineValue).
    uint32_t m_poolCount = 0; // 4.x inner header binaries
    std::unordered_map<uint32_t, uint32_t> m_metaIds;
    std::vector<uint32_t> m_historyRefs;
};

int Reader::startInnerStream(InnerStream algo, const uint8_t* key, size_t keySize) {
    if (algo == InnerStream::Salsa20) {
        static const uint8_t kSalsaNonce[8] = {0xE8, 0x30, 0x09, 0x4B, 0x97, 0x20, 0x5D, 0x2A};
        Key32 k = sha256(key, keySize);
        const bool ok = m_inner.open(StreamAlgo::Salsa20, k.data(), kSalsaNonce, 8);
        wipe(k.data(), k.size());
        if (!ok) {
            return KPL_CRYPT_ERROR;
        }
    } else {
        Key64 h = sha512(key, keySize);
        const bool ok = m_inner.open(StreamAlgo::ChaCha20, h.data(), h.data() + 32, 12);
        wipe(h.data(), h.size());
        if (!ok) {
            return KPL_CRYPT_ERROR;
        }
    }
    m_innerReady = true;
    return KPL_SUCCESS;
}

// A pool binary too large to upload, read in pieces through the hash: only its
// size and SHA-256 are kept.
int hashPoolBinary(PayloadStream& payload, BinaryData& b) {
    constexpr size_t kPiece = size_t{1} << 20;
    SecretBuffer piece;
    Sha256Stream hash;
    if (!piece.reserve(kPiece) || !hash.open()) {
        return KPL_NO_MEMORY;
    }
    for (size_t left = b.size; left != 0;) {
        const size_t n = std::min(kPiece, left);
        if (const int st = payload.read(piece.data(), n); st != KPL_SUCCESS) {
            return st;
        }
        piece.setSize(n);
        hash.write(piece.data(), n);
        piece.clear();
        left -= n;
    }
    b.data = nullptr;
    b.digestOnly = true;
    return hash.finish(b.digest) ? KPL_SUCCESS : KPL_CRYPT_ERROR;
}

int Reader::readInnerHeader(PayloadStream& payload) {
    bool haveId = false;
    InnerStream algo = InnerStream::Salsa20;
    SecretByteVector streamKey;
    while (true) {
        uint8_t head[5];
        if (const int st = payload.read(head, 5); st != KPL_SUCCESS) {
            return st;
        }
        const uint8_t type = head[0];
        const uint32_t size = le32(head + 1);
        if (size > payload.maxRemaining()) {
            return KPL_INVALID_FILESTRUCTURE; // more than the payload can still hold
        }
        if (type == 3) {
            // A pool binary: one flag byte (protection in memory only), then the bytes.
            uint8_t flags = 0;
            if (size < 1) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            if (const int st = payload.read(&flags, 1); st != KPL_SUCCESS) {
                return st;
            }
            BinaryData& b = m_doc.binaries.emplace_back();
            b.size = size - 1;
            if (!payload.gzip()) {
                if (const int st = payload.borrow(b.size, b.data); st != KPL_SUCCESS) {
                    return st;
                }
                // Too large to upload: its hash stands for it, and the file
                // buffer need not be kept for its sake.
                if (b.size > kMaxKeptAttachment) {
                    const Key32 digest = sha256(b.data, b.size);
                    b.digest = digest;
                    b.digestOnly = true;
                    b.data = nullptr;
                }
            } else if (b.size > kMaxKeptAttachment) {
                if (m_retained + b.size > kMaxRetained) {
                    return KPL_KDBX_PAYLOAD_TOO_LARGE;
                }
                if (const int st = hashPoolBinary(payload, b); st != KPL_SUCCESS) {
                    return st;
                }
                m_retained += b.size;
            } else {
                if (m_retained + b.size > kMaxRetained) {
                    return KPL_KDBX_PAYLOAD_TOO_LARGE;
                }
                // Allocated at the announced size but not zeroed: bytes that
                // never arrive cost no memory.
                if (!b.owned.reserve(b.size)) {
                    return KPL_NO_MEMORY;
                }
                if (const int st = payload.read(b.owned.data(), b.size); st != KPL_SUCCESS) {
                    return st;
                }
                b.owned.setSize(b.size);
                b.data = b.owned.data();
                m_retained += b.size;
            }
            ++m_poolCount;
            continue;
        }
        if (size > (size_t{1} << 20)) {
            return KPL_INVALID_FILESTRUCTURE; // no other field is anywhere near this
        }
        SecretByteVector value(size);
        if (const int st = payload.read(value.data(), size); st != KPL_SUCCESS) {
            return st;
        }
        if (type == 0) {
            break;
        }
        if (type == 1) {
            if (size != 4) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            const uint32_t id = le32(value.data());
            if (id != 2 && id != 3) {
                return KPL_KDBX_UNKNOWN_INNER_STREAM; // ARC4 (1), none (0), or unknown
            }
            algo = id == 2 ? InnerStream::Salsa20 : InnerStream::ChaCha20;
            haveId = true;
        } else if (type == 2) {
            streamKey = std::move(value);
        }
        // Other field types are skipped, as KeePass does.
    }
    if (!haveId) {
        return KPL_KDBX_UNKNOWN_INNER_STREAM;
    }
    if (streamKey.empty()) {
        return KPL_INVALID_FILESTRUCTURE;
    }
    return startInnerStream(algo, streamKey.data(), streamKey.size());
}

bool Reader::unprotect(uint8_t* data, size_t size) {
    if (!m_innerReady || !m_inner.apply(data, size)) {
        fail(KPL_CRYPT_ERROR);
        return false;
    }
    return true;
}

bool Reader::finishBase64() {
    if (!m_base64.finish(m_bytes)) {
        fail(KPL_INVALID_FILESTRUCTURE);
        return false;
    }
    return true;
}

bool Reader::decodeSmall(uint8_t* out, size_t size) {
    SecretByteVector decoded;
    Base64Decoder d(false);
    const bool ok = d.feed(m_text.data(), m_text.size(), decoded) && d.finish(decoded) && decoded.size() == size;
    if (ok) {
        std::memcpy(out, decoded.data(), size);
    }
    return ok;
}

bool Reader::finishBinary() {
    if (!m_inflating) {
        return finishBase64();
    }
    m_inflating = false;
    if (!m_base64.finish(m_chunk)) {
        fail(KPL_INVALID_FILESTRUCTURE);
        return false;
    }
    int st = m_chunk.empty() ? KPL_SUCCESS : m_inflater.feed(m_chunk.data(), m_chunk.size(), m_bytes);
    m_inflatedInput += m_chunk.size();
    m_chunk.clear();
    // An empty element marked compressed is an empty attachment.
    if (st == KPL_SUCCESS && m_inflatedInput != 0) {
        st = m_inflater.finish(m_bytes);
    }
    m_inflater.reset();
    if (st != KPL_SUCCESS) {
        fail(st);
        return false;
    }
    return true;
}

// Moves the attachment bytes decoded so far into the hash once there are more
// than an upload can carry, and from then on all that arrive.
bool Reader::spill() {
    if (!m_spilling) {
        if (m_bytes.size() <= kMaxKeptAttachment) {
            return true;
        }
        if (!m_spillHash.open()) {
            fail(KPL_CRYPT_ERROR);
            return false;
        }
        m_spilling = true;
        m_spilled = 0;
    }
    if (m_bytes.empty()) {
        return true;
    }
    // A protected value takes its bytes from the inner stream in order,
    // piece after piece, as it would in one go.
    if (m_protected && !unprotect(m_bytes.data(), m_bytes.size())) {
        return false;
    }
    m_spillHash.write(m_bytes.data(), m_bytes.size());
    m_spilled += m_bytes.size();
    m_bytes.clear();
    return true;
}

bool Reader::endSpill(Key32& digest) {
    m_spilling = false;
    m_spilled = 0;
    m_bytes.release();
    if (!m_spillHash.finish(digest)) {
        fail(KPL_CRYPT_ERROR);
        return false;
    }
    return true;
}

void Reader::storeBinary(bool isProtected, uint32_t& index) {
    if (!finishBinary() || !spill()) {
        return;
    }
    if (m_spilling) {
        Key32 digest{};
        const uint64_t size = m_spilled;
        if (!endSpill(digest)) {
            return;
        }
        BinaryData& b = m_doc.binaries.emplace_back();
        b.size = static_cast<size_t>(size);
        b.digestOnly = true;
        b.digest = digest;
        index = static_cast<uint32_t>(m_doc.binaries.size() - 1);
        charge(b.size);
        return;
    }
    // As KeePass reads it: a protected value is only XORed (and was not
    // inflated); a compressed one was inflated as it arrived.
    if (isProtected && !unprotect(m_bytes.data(), m_bytes.size())) {
        return;
    }
    BinaryData& b = m_doc.binaries.emplace_back();
    b.owned = std::move(m_bytes);
    m_bytes = SecretBuffer();
    b.data = b.owned.data();
    b.size = b.owned.size();
    index = static_cast<uint32_t>(m_doc.binaries.size() - 1);
    charge(b.size);
}

void Reader::start(const XML_Char* name, const XML_Char** atts) {
    m_sawEvent = true;
    if (m_status != KPL_SUCCESS) {
        return;
    }
    if (m_stack.size() >= static_cast<size_t>(kMaxXmlDepth)) {
        fail(KPL_KDBX_XML_TOO_DEEP);
        return;
    }
    const Tag parent = m_stack.empty() ? Tag::None : m_stack.back();
    const Tag tag = classify(parent, name);
    if (parent == Tag::None && tag != Tag::KeePassFile) {
        fail(KPL_INVALID_FILESTRUCTURE); // well formed, but not a KeePass document
        return;
    }
    m_stack.push_back(tag);
    m_collect = Collect::None;
    const XML_Char* prot = attribute(atts, "Protected");
    m_protected = prot != nullptr && isTrue(prot);

    switch (tag) {
    case Tag::Group: {
        if (!charge(kEntryOverhead)) {
            return;
        }
        GroupInfo& g = m_doc.groups.emplace_back();
        g.parent = m_groupStack.empty() ? -1 : static_cast<int32_t>(m_groupStack.back());
        g.level = static_cast<uint16_t>(m_groupStack.size());
        m_groupStack.push_back(static_cast<uint32_t>(m_doc.groups.size() - 1));
        break;
    }
    case Tag::Entry:
        if (parent == Tag::History) {
            m_scratch.wipeAll();
            m_scratch.uuid = {};
            m_scratch.hasUuid = false;
            m_scratchInfo.attachments.clear();
        } else {
            if (!charge(kEntryOverhead)) {
                return;
            }
            m_doc.texts.emplace_back();
            m_doc.info.emplace_back().group = m_groupStack.back();
        }
        break;
    case Tag::History:
        ++m_inHistory;
        break;
    case Tag::String:
    case Tag::EntryBinary:
        wipeText(m_key);
        wipeText(m_value);
        m_haveRef = false;
        m_refInline = false;
        m_compressed = false;
        break;
    case Tag::BinaryValue:
        if (const XML_Char* ref = attribute(atts, "Ref")) {
            // A reference to the pool; its text, if any, is ignored, and it
            // takes nothing from the inner stream.
            if (!parseIndex(ref, m_ref)) {
                fail(KPL_INVALID_FILESTRUCTURE);
                return;
            }
            m_haveRef = true;
            m_refInline = false;
            m_protected = false;
            return;
        }
        if (const XML_Char* c = attribute(atts, "Compressed")) {
            m_compressed = isTrue(c);
        }
        break;
    case Tag::MetaBinary: {
        const XML_Char* id = attribute(atts, "ID");
        m_haveBinaryId = id != nullptr && parseIndex(id, m_binaryId);
        const XML_Char* c = attribute(atts, "Compressed");
        m_compressed = c != nullptr && isTrue(c);
        break;
    }
    default:
        break;
    }

    if (m_protected || tag == Tag::BinaryValue || tag == Tag::MetaBinary) {
        // Attachments, and protected values wherever they stand: a protected
        // value the reader does not keep still takes its bytes from the inner
        // stream, so the ones after it stay in step.
        m_bytes.clear();
        m_base64.reset();
        m_collect = Collect::Base64;
        m_inflating = false;
        if (m_spilling) {
            Key32 ignored{};
            (void)endSpill(ignored);
        }
        if (m_compressed && !m_protected && m_inHistory == 0) {
            const uint64_t room = kMaxRetained > m_retained ? kMaxRetained - m_retained : 0;
            if (const int st = m_inflater.start(std::min(room, PayloadStream::kMaxPayload)); st != KPL_SUCCESS) {
                fail(st);
                return;
            }
            m_inflating = true;
            m_inflatedInput = 0;
            m_chunk.clear();
        }
        return;
    }
    switch (tag) {
    case Tag::StringKey:
    case Tag::StringValue:
    case Tag::BinaryKey:
    case Tag::GroupName:
    case Tag::EntryTags:
    case Tag::HeaderHash:
    case Tag::RecycleBinUuid:
    case Tag::GroupUuid:
    case Tag::EntryUuid:
    case Tag::LastModified:
        wipeText(m_text);
        m_collect = Collect::Text;
        break;
    default:
        break;
    }
}

void Reader::characters(const XML_Char* s, size_t len) {
    m_sawEvent = true;
    if (m_status != KPL_SUCCESS || m_collect == Collect::None) {
        return;
    }
    const Tag tag = m_stack.back();
    if (m_collect == Collect::Text) {
        const bool small = tag == Tag::HeaderHash || tag == Tag::RecycleBinUuid || tag == Tag::GroupUuid ||
                           tag == Tag::EntryUuid || tag == Tag::LastModified;
        if (m_text.size() + len > (small ? kMaxSmallText : kMaxTextValue)) {
            fail(small ? KPL_INVALID_FILESTRUCTURE : KPL_KDBX_VALUE_TOO_LARGE);
            return;
        }
        m_text.append(s, len);
        return;
    }
    const bool attachment = tag == Tag::BinaryValue || tag == Tag::MetaBinary;
    if (!m_base64.feed(s, len, m_inflating ? m_chunk : m_bytes)) {
        fail(KPL_INVALID_FILESTRUCTURE);
        return;
    }
    if (m_inflating && !m_chunk.empty()) {
        // In pieces, so that what one piece inflates to (zeros compress a
        // thousandfold) goes to the hash before the next one adds to it.
        constexpr size_t kPiece = 16 * 1024;
        for (size_t at = 0; at < m_chunk.size(); at += kPiece) {
            const size_t n = std::min(kPiece, m_chunk.size() - at);
            m_inflatedInput += n;
            if (const int st = m_inflater.feed(m_chunk.data() + at, n, m_bytes); st != KPL_SUCCESS) {
                fail(st);
                return;
            }
            if (!spill()) {
                return;
            }
        }
        m_chunk.clear();
    }
    // Attachments are bounded by the memory budget; a protected text is a
    // text value like any other.
    if (attachment) {
        if (!spill()) {
            return;
        }
        if (m_retained + m_spilled + m_bytes.size() > kMaxRetained) {
            fail(KPL_KDBX_PAYLOAD_TOO_LARGE);
        }
    } else if (m_bytes.size() > kMaxTextValue) {
        fail(KPL_KDBX_VALUE_TOO_LARGE);
    }
}

void Reader::end() {
    m_sawEvent = true;
    if (m_status != KPL_SUCCESS) {
        return;
    }
    const Tag tag = m_stack.back();
    m_stack.pop_back();
    const Collect collected = m_collect;
    m_collect = Collect::None;
    const bool attachment = tag == Tag::BinaryValue || tag == Tag::MetaBinary;

    // A protected text becomes its plain text here, in document order.
    if (collected == Collect::Base64 && !attachment) {
        if (!finishBase64() || !unprotect(m_bytes.data(), m_bytes.size())) {
            return;
        }
        wipeText(m_text);
        m_text.assign(reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size());
        m_bytes.clear();
        makeUtf8(m_text); // expat's own texts are UTF-8 already
    }

    switch (tag) {
    case Tag::Group:
        m_groupStack.pop_back();
        break;
    case Tag::GroupUuid:
        (void)decodeSmall(m_doc.groups[m_groupStack.back()].uuid.data(), 16);
        break;
    case Tag::GroupName:
        if (charge(m_text.size())) {
            m_doc.groups[m_groupStack.back()].name.swap(m_text);
        }
        break;
    case Tag::History:
        --m_inHistory;
        break;
    case Tag::EntryUuid: {
        // All zeros is KeePass's "no UUID", and no identity either.
        static const Uuid kZero{};
        EntryTexts& e = entryTexts();
        e.hasUuid = decodeSmall(e.uuid.data(), 16) && e.uuid != kZero;
        if (!e.hasUuid) {
            e.uuid = {};
        }
        break;
    }
    case Tag::EntryTags:
        if (charge(m_text.size())) {
            entryTexts().tags.swap(m_text);
        }
        break;
    case Tag::LastModified:
        entryInfo().lastModified = parseTime(m_text.data(), m_text.size());
        break;
    case Tag::StringKey:
    case Tag::BinaryKey:
        wipeText(m_key);
        m_key.swap(m_text);
        break;
    case Tag::StringValue:
        wipeText(m_value);
        m_value.swap(m_text);
        break;
    case Tag::String: {
        if (m_inHistory > 0) {
            break;
        }
        if (!charge(m_key.size() + m_value.size() + 64)) {
            return;
        }
        EntryTexts& e = entryTexts();
        SecretString* field = nullptr;
        if (m_key == "Title") {
            field = &e.title;
        } else if (m_key == "URL") {
            field = &e.url;
        } else if (m_key == "UserName") {
            field = &e.username;
        } else if (m_key == "Password") {
            field = &e.password;
        } else if (m_key == "Notes") {
            field = &e.notes;
        }
        if (field == nullptr) {
            // A key stored twice keeps its first place and its last value, as
            // KeePass's dictionary of fields does.
            for (CustomField& f : e.custom) {
                if (f.key == m_key) {
                    field = &f.value;
                    break;
                }
            }
        }
        if (field == nullptr) {
            CustomField& f = e.custom.emplace_back();
            f.key.swap(m_key);
            field = &f.value;
        }
        wipeText(*field);
        field->swap(m_value);
        wipeText(m_key);
        break;
    }
    case Tag::BinaryValue:
        if (m_haveRef) {
            break;
        }
        if (m_inHistory > 0) {
            // Dropped with its entry; a protected one still takes its bytes
            // from the inner stream.
            if (finishBase64() && (!m_protected || unprotect(m_bytes.data(), m_bytes.size()))) {
                wipe(m_bytes.data(), m_bytes.size());
                m_bytes.clear();
            }
            if (m_spilling) {
                Key32 ignored{};
                (void)endSpill(ignored);
            }
            break;
        }
        storeBinary(m_protected, m_ref);
        m_refInline = true;
        m_haveRef = true;
        break;
    case Tag::EntryBinary: {
        if (!m_haveRef) {
            break; // no value at all: nothing to attach
        }
        if (m_inHistory > 0) {
            // Dropped with its entry, but a reference to a missing index still
            // makes the file damaged.
            m_historyRefs.push_back(m_ref);
            break;
        }
        if (!charge(m_key.size() + 64)) {
            return;
        }
        AttachmentRef& a = entryInfo().attachments.emplace_back();
        a.name.swap(m_key);
        a.binary = m_ref;
        a.inlineValue = m_refInline;
        break;
    }
    case Tag::MetaBinary: {
        uint32_t index = 0;
        storeBinary(m_protected, index);
        if (m_status == KPL_SUCCESS && m_haveBinaryId) {
            m_metaIds[m_binaryId] = index;
        }
        break;
    }
    case Tag::HeaderHash:
        // 2.x/3.x only: 4.x authenticates its header with the HMAC.
        if (m_header.major < 4) {
            uint8_t stored[32];
            if (!decodeSmall(stored, 32)) {
                fail(KPL_INVALID_FILESTRUCTURE);
                return;
            }
            const Key32 actual = sha256(m_headerBytes, m_header.size);
            if (std::memcmp(stored, actual.data(), 32) != 0) {
                fail(KPL_KDBX_HEADER_HASH);
                return;
            }
        }
        break;
    case Tag::RecycleBinUuid:
        m_doc.hasRecycleBin = decodeSmall(m_doc.recycleBin.data(), 16);
        break;
    default:
        wipeText(m_text);
        break;
    }
    m_protected = false;
}

int Reader::parse(PayloadStream& payload) {
    ExpatParser expat(*this);
    if (!expat.ok()) {
        return KPL_NO_MEMORY;
    }
    XML_SetElementHandler(expat.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(expat.get(), onText);
    uint64_t quiet = 0;
    while (true) {
        const uint8_t* piece = nullptr;
        size_t size = 0;
        if (const int st = payload.next(piece, size); st != KPL_SUCCESS) {
            return st;
        }
        m_sawEvent = false;
        const bool last = size == 0;
        const XML_Status xs =
            XML_Parse(expat.get(), reinterpret_cast<const char*>(piece), static_cast<int>(size), last);
        if (m_status != KPL_SUCCESS) {
            return m_status;
        }
        if (sawDtd) {
            return KPL_KDBX_XML_DTD;
        }
        if (xs != XML_STATUS_OK) {
            return KPL_KDBX_XML_MALFORMED;
        }
        if (last) {
            break;
        }
        // expat holds an unfinished token (a comment, a tag, an attribute) in
        // memory until it ends; one that outgrows a text value is refused.
        quiet = m_sawEvent ? 0 : quiet + size;
        if (quiet > kMaxQuietBytes) {
            return KPL_KDBX_VALUE_TOO_LARGE;
        }
    }
    return KPL_SUCCESS;
}

int Reader::finish() {
    // References into the pool, for live and History entries alike.
    // Every index ends up checked against the binaries that exist, whatever
    // its origin: an index from the file is never trusted to be one.
    const size_t stored = m_doc.binaries.size();
    auto resolve = [&](uint32_t ref, bool isInline, uint32_t& out) {
        if (isInline) {
            out = ref;
        } else if (m_header.major >= 4) {
            if (ref >= m_poolCount) {
                return false;
            }
            out = ref;
        } else {
            const auto it = m_metaIds.find(ref);
            if (it == m_metaIds.end()) {
                return false;
            }
            out = it->second;
        }
        return out < stored;
    };
    for (const uint32_t ref : m_historyRefs) {
        uint32_t ignored = 0;
        if (!resolve(ref, false, ignored)) {
            return KPL_KDBX_MISSING_ATTACHMENT;
        }
    }
    for (EntryInfo& info : m_doc.info) {
        for (AttachmentRef& a : info.attachments) {
            if (!resolve(a.binary, a.inlineValue, a.binary)) {
                return KPL_KDBX_MISSING_ATTACHMENT;
            }
            a.inlineValue = false;
        }
    }
    // The recycle bin: the group whose UUID Meta names, and everything below it.
    static const Uuid kNone{};
    const bool haveBin = m_doc.hasRecycleBin && m_doc.recycleBin != kNone;
    for (GroupInfo& g : m_doc.groups) {
        g.inRecycleBin = (haveBin && g.uuid == m_doc.recycleBin) ||
                         (g.parent >= 0 && m_doc.groups[static_cast<size_t>(g.parent)].inRecycleBin);
    }
    return KPL_SUCCESS;
}

// Days from 0001-01-01 to the given date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 306; // 306: 0000-03-01 to 0001-01-01
}

} // namespace

Document::~Document() {
    for (EntryTexts& t : texts) {
        t.wipeAll();
    }
    for (GroupInfo& g : groups) {
        wipeText(g.name);
    }
    for (EntryInfo& i : info) {
        for (AttachmentRef& a : i.attachments) {
            wipeText(a.name);
        }
    }
}

uint64_t parseTime(const char* text, size_t size) {
    // "YYYY-MM-DDTHH:MM:SS" and whatever follows (Z, fractions, an offset,
    // which only shift the order by hours at most)
    if (size >= 19 && std::memchr(text, '-', size) != nullptr) {
        auto num = [&](size_t at, size_t n, unsigned& out) {
            out = 0;
            for (size_t i = at; i < at + n; ++i) {
                if (text[i] < '0' || text[i] > '9') {
                    return false;
                }
                out = out * 10 + static_cast<unsigned>(text[i] - '0');
            }
            return true;
        };
        unsigned y = 0;
        unsigned mo = 0;
        unsigned d = 0;
        unsigned h = 0;
        unsigned mi = 0;
        unsigned sec = 0;
        if (!num(0, 4, y) || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' || !num(8, 2, d) ||
            (text[10] != 'T' && text[10] != ' ') || !num(11, 2, h) || text[13] != ':' || !num(14, 2, mi) ||
            text[16] != ':' || !num(17, 2, sec) || y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31) {
            return 0;
        }
        const int64_t days = daysFromCivil(y, mo, d);
        return static_cast<uint64_t>(days) * 86400 + h * 3600 + mi * 60 + sec + 1;
    }
    SecretByteVector raw;
    Base64Decoder b64(false);
    if (size > 64 || !b64.feed(text, size, raw) || !b64.finish(raw) || raw.size() != 8) {
        return 0;
    }
    return le64(raw.data()) + 1;
}

int readDocument(PayloadStream& payload, const Header& header, const uint8_t* headerBytes, Document& doc) {
    Reader reader(header, headerBytes, doc);
    if (header.major >= 4) {
        if (const int st = reader.readInnerHeader(payload); st != KPL_SUCCESS) {
            return st;
        }
    } else if (const int st = reader.startInnerStream(header.innerStream, header.protectedStreamKey.data(),
                                                      header.protectedStreamKey.size());
               st != KPL_SUCCESS) {
        return st;
    }
    if (const int st = reader.parse(payload); st != KPL_SUCCESS) {
        return st;
    }
    return reader.finish();
}

} // namespace kdb::kdbx
