#include "KdbxXml.h"

#include "KdbxExpat.h"
#include "KdbxInnerHeader.h"
#include "Text.h"

#include <KeePassLibC.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <strings.h>
#include <unordered_map>

namespace kdb::kdbx {
namespace {

// What an element means to the reader, from its parent's meaning and its own
// name (kChildren); every other element is Other and only passed through.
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
    IconId,
    CustomIconUuid,
    AutoType,
    AutoTypeSequence,
    AutoTypeAssociation,
    ExpiryTime,
    Expires,
    Count,
};

struct Child {
    Tag parent;
    const char* name;
    Tag tag;
};

constexpr Child kChildren[] = {
    {Tag::None, "KeePassFile", Tag::KeePassFile},
    {Tag::KeePassFile, "Meta", Tag::Meta},
    {Tag::KeePassFile, "Root", Tag::Root},
    {Tag::Meta, "HeaderHash", Tag::HeaderHash},
    {Tag::Meta, "RecycleBinUUID", Tag::RecycleBinUuid},
    {Tag::Meta, "Binaries", Tag::MetaBinaries},
    {Tag::MetaBinaries, "Binary", Tag::MetaBinary},
    {Tag::Root, "Group", Tag::Group},
    {Tag::Group, "Entry", Tag::Entry},
    {Tag::Group, "Group", Tag::Group},
    {Tag::Group, "Name", Tag::GroupName},
    {Tag::Group, "UUID", Tag::GroupUuid},
    {Tag::Entry, "String", Tag::String},
    {Tag::Entry, "Binary", Tag::EntryBinary},
    {Tag::Entry, "UUID", Tag::EntryUuid},
    {Tag::Entry, "Tags", Tag::EntryTags},
    {Tag::Entry, "Times", Tag::Times},
    {Tag::Entry, "History", Tag::History},
    {Tag::Entry, "IconID", Tag::IconId},
    {Tag::Entry, "CustomIconUUID", Tag::CustomIconUuid},
    {Tag::Entry, "AutoType", Tag::AutoType},
    {Tag::History, "Entry", Tag::Entry},
    {Tag::String, "Key", Tag::StringKey},
    {Tag::String, "Value", Tag::StringValue},
    {Tag::EntryBinary, "Key", Tag::BinaryKey},
    {Tag::EntryBinary, "Value", Tag::BinaryValue},
    {Tag::Times, "LastModificationTime", Tag::LastModified},
    {Tag::Times, "ExpiryTime", Tag::ExpiryTime},
    {Tag::Times, "Expires", Tag::Expires},
    {Tag::AutoType, "DefaultSequence", Tag::AutoTypeSequence},
    {Tag::AutoType, "Association", Tag::AutoTypeAssociation},
};

// The rows of kChildren whose parent is a given Tag: the table lists each
// parent's children together, so they are one range.
struct ChildRange {
    uint8_t begin = 0;
    uint8_t end = 0;
};

constexpr bool childrenGrouped() {
    for (size_t i = 1; i < std::size(kChildren); ++i) {
        for (size_t j = 0; kChildren[i].parent != kChildren[i - 1].parent && j < i; ++j) {
            if (kChildren[j].parent == kChildren[i].parent) {
                return false;
            }
        }
    }
    return true;
}
static_assert(childrenGrouped(), "kChildren lists each parent's children together");

constexpr auto kChildRanges = [] {
    std::array<ChildRange, static_cast<size_t>(Tag::Count)> ranges{};
    for (size_t i = 0; i < std::size(kChildren); ++i) {
        ChildRange& r = ranges[static_cast<size_t>(kChildren[i].parent)];
        if (r.begin == r.end) {
            r.begin = static_cast<uint8_t>(i);
        }
        r.end = static_cast<uint8_t>(i + 1);
    }
    return ranges;
}();

Tag classify(Tag parent, const XML_Char* name) {
    const ChildRange r = kChildRanges[static_cast<size_t>(parent)];
    for (size_t i = r.begin; i < r.end; ++i) {
        const Child& c = kChildren[i];
        if (c.name[0] == name[0] && std::strcmp(name, c.name) == 0) {
            return c.tag;
        }
    }
    return Tag::Other;
}

// The bytes of a short base64 value (a UUID, a hash, a time), decoded on the
// stack: more than it holds is a failure, not growth.
template <size_t N> struct SmallBytes {
    using value_type = uint8_t;
    uint8_t data[N];
    size_t size = 0;
    bool overflow = false;

    void push_back(uint8_t b) {
        if (size < N) {
            data[size++] = b;
        } else {
            overflow = true;
        }
    }
};

// Exactly `want` bytes of base64 text into `out`.
bool decodeBase64Exact(const char* text, size_t size, uint8_t* out, size_t want) {
    SmallBytes<64> bytes;
    Base64Decoder d(false);
    if (want > sizeof bytes.data || !d.feed(text, size, bytes) || !d.finish(bytes) || bytes.overflow ||
        bytes.size != want) {
        return false;
    }
    std::memcpy(out, bytes.data, want);
    return true;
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
// is UTF-8, so a byte that is not part of a valid sequence becomes U+FFFD, a
// surrogate's bytes each on their own (as KeePass's decoder does).
void makeUtf8(SecretString& s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    const size_t bad = firstInvalidUtf8(p, n);
    if (bad == n) {
        return;
    }
    SecretString out;
    out.reserve(n + 16);
    out.append(s.data(), bad);
    for (size_t i = bad; i < n;) {
        size_t len = 0;
        const auto cp = decodeUtf8(p + i, p + n, len);
        if (cp && !isSurrogate(*cp)) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD", 3);
            ++i;
        }
    }
    wipeText(s);
    s.swap(out);
}

constexpr size_t kEntryOverhead = 512; // bookkeeping charged per entry, group or field
constexpr size_t kMaxSmallText = 4096; // UUIDs, hashes, times
constexpr uint64_t kMaxQuietBytes = uint64_t{64} << 20;

class Reader : public ExpatHandler {
public:
    Reader(const Header& header, const uint8_t* headerBytes, Document& doc, bool historyPasswords,
           bool plainXml = false)
        : m_header(header), m_headerBytes(headerBytes), m_doc(doc), m_plainXml(plainXml),
          m_historyPasswords(historyPasswords) {}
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

    // What an element's text is to the reader: nothing, a short text (UUIDs,
    // hashes, times), a text value, or an attachment (base64, always). A
    // protected value is base64 whatever it is.
    enum class Content : uint8_t { None, Small, Value, Attachment };
    // A start handler returns false when the element needs nothing more (its
    // text is ignored) or the parse was stopped.
    using StartHandler = bool (Reader::*)(Tag parent, const XML_Char** atts);
    using EndHandler = void (Reader::*)();
    struct Element {
        StartHandler start;
        EndHandler end; // none: the collected text is dropped
        Content content;
    };
    static const Element& element(Tag tag);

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
    void startBase64();

    bool startGroup(Tag parent, const XML_Char** atts);
    bool startEntry(Tag parent, const XML_Char** atts);
    bool startHistory(Tag parent, const XML_Char** atts);
    bool startField(Tag parent, const XML_Char** atts);
    bool startBinaryValue(Tag parent, const XML_Char** atts);
    bool startMetaBinaries(Tag parent, const XML_Char** atts);
    bool startMetaBinary(Tag parent, const XML_Char** atts);
    bool startAssociation(Tag parent, const XML_Char** atts);

    void endHeaderHash();
    void endRecycleBinUuid();
    void endMetaBinary();
    void endGroup();
    void endGroupUuid();
    void endGroupName();
    void endEntryUuid();
    void endEntryTags();
    void endKey();
    void endStringValue();
    void endString();
    void endBinaryValue();
    void endEntryBinary();
    void endEntry();
    void endHistory();
    void endLastModified();
    void endIconId();
    void endCustomIconUuid();
    void endAutoTypeSequence();
    void endExpiryTime();
    void endExpires();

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
    // An XML export: the document alone, protected values in clear, no
    // inner stream, and attachments only where the file holds their bytes.
    const bool m_plainXml;
    bool m_sawMetaBinaries = false;
    int m_status = KPL_SUCCESS;
    bool m_sawEvent = false;
    // The run asks for old passwords: each History version's Password and
    // time are kept for its entry, every other field of a version is dropped.
    bool m_historyPasswords = false;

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
    bool m_valueProtected = false;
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

int Reader::readInnerHeader(PayloadStream& payload) {
    InnerHeader inner;
    const size_t before = m_doc.binaries.size();
    if (const int st = kdbx::readInnerHeader(payload, m_doc.binaries, m_retained, inner); st != KPL_SUCCESS) {
        return st;
    }
    m_poolCount = static_cast<uint32_t>(m_doc.binaries.size() - before);
    return startInnerStream(inner.stream, inner.streamKey.data(), inner.streamKey.size());
}

bool Reader::unprotect(uint8_t* data, size_t size) {
    if (m_plainXml) {
        // An export in clear marks its protected values ProtectInMemory and
        // writes them as they are; Protected="True" with bytes is cipher text
        // of an inner stream whose key the file does not hold.
        if (size != 0) {
            fail(KPL_KDBX_XML_PROTECTED);
            return false;
        }
        return true;
    }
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
    return decodeBase64Exact(m_text.data(), m_text.size(), out, size);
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

const Reader::Element& Reader::element(Tag tag) {
    // Indexed by Tag.
    static constexpr Element kElements[] = {
        /* None */ {nullptr, nullptr, Content::None},
        /* Other */ {nullptr, nullptr, Content::None},
        /* KeePassFile */ {nullptr, nullptr, Content::None},
        /* Meta */ {nullptr, nullptr, Content::None},
        /* HeaderHash */ {nullptr, &Reader::endHeaderHash, Content::Small},
        /* RecycleBinUuid */ {nullptr, &Reader::endRecycleBinUuid, Content::Small},
        /* MetaBinaries */ {&Reader::startMetaBinaries, nullptr, Content::None},
        /* MetaBinary */ {&Reader::startMetaBinary, &Reader::endMetaBinary, Content::Attachment},
        /* Root */ {nullptr, nullptr, Content::None},
        /* Group */ {&Reader::startGroup, &Reader::endGroup, Content::None},
        /* GroupUuid */ {nullptr, &Reader::endGroupUuid, Content::Small},
        /* GroupName */ {nullptr, &Reader::endGroupName, Content::Value},
        /* Entry */ {&Reader::startEntry, &Reader::endEntry, Content::None},
        /* EntryUuid */ {nullptr, &Reader::endEntryUuid, Content::Small},
        /* EntryTags */ {nullptr, &Reader::endEntryTags, Content::Value},
        /* String */ {&Reader::startField, &Reader::endString, Content::None},
        /* StringKey */ {nullptr, &Reader::endKey, Content::Value},
        /* StringValue */ {nullptr, &Reader::endStringValue, Content::Value},
        /* EntryBinary */ {&Reader::startField, &Reader::endEntryBinary, Content::None},
        /* BinaryKey */ {nullptr, &Reader::endKey, Content::Value},
        /* BinaryValue */ {&Reader::startBinaryValue, &Reader::endBinaryValue, Content::Attachment},
        /* History */ {&Reader::startHistory, &Reader::endHistory, Content::None},
        /* Times */ {nullptr, nullptr, Content::None},
        /* LastModified */ {nullptr, &Reader::endLastModified, Content::Small},
        /* IconId */ {nullptr, &Reader::endIconId, Content::Small},
        /* CustomIconUuid */ {nullptr, &Reader::endCustomIconUuid, Content::Small},
        /* AutoType */ {nullptr, nullptr, Content::None},
        /* AutoTypeSequence */ {nullptr, &Reader::endAutoTypeSequence, Content::Value},
        /* AutoTypeAssociation */ {&Reader::startAssociation, nullptr, Content::None},
        /* ExpiryTime */ {nullptr, &Reader::endExpiryTime, Content::Small},
        /* Expires */ {nullptr, &Reader::endExpires, Content::Small},
    };
    static_assert(std::size(kElements) == static_cast<size_t>(Tag::Count));
    return kElements[static_cast<size_t>(tag)];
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

    const Element& e = element(tag);
    if (e.start != nullptr && !(this->*e.start)(parent, atts)) {
        return;
    }
    if (m_protected || e.content == Content::Attachment) {
        startBase64();
    } else if (e.content != Content::None) {
        wipeText(m_text);
        m_collect = Collect::Text;
    }
}

// Attachments, and protected values wherever they stand: a protected value the
// reader does not keep still takes its bytes from the inner stream, so the
// ones after it stay in step.
void Reader::startBase64() {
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
}

bool Reader::startGroup(Tag /*parent*/, const XML_Char** /*atts*/) {
    if (!charge(kEntryOverhead)) {
        return false;
    }
    GroupInfo& g = m_doc.groups.emplace_back();
    g.parent = m_groupStack.empty() ? -1 : static_cast<int32_t>(m_groupStack.back());
    g.level = static_cast<uint16_t>(m_groupStack.size());
    m_groupStack.push_back(static_cast<uint32_t>(m_doc.groups.size() - 1));
    return true;
}

bool Reader::startEntry(Tag parent, const XML_Char** /*atts*/) {
    if (parent == Tag::History) {
        // Counted for the live entry that holds the History (not for a
        // version's own History, which KeePass never writes).
        if (m_inHistory == 1 && !m_doc.info.empty() && m_doc.info.back().historyCount < UINT32_MAX) {
            ++m_doc.info.back().historyCount;
        }
        m_scratch.wipeAll();
        m_scratch.uuid = {};
        m_scratch.hasUuid = false;
        m_scratchInfo.attachments.clear(); // what else a version holds is never read
        m_scratchInfo.lastModified = 0;
        return true;
    }
    if (!charge(kEntryOverhead)) {
        return false;
    }
    m_doc.texts.emplace_back();
    m_doc.info.emplace_back().group = m_groupStack.back();
    return true;
}

bool Reader::startHistory(Tag /*parent*/, const XML_Char** /*atts*/) {
    ++m_inHistory;
    return true;
}

// String and Binary of an entry.
bool Reader::startField(Tag /*parent*/, const XML_Char** /*atts*/) {
    wipeText(m_key);
    wipeText(m_value);
    m_valueProtected = false;
    m_haveRef = false;
    m_refInline = false;
    m_compressed = false;
    return true;
}

bool Reader::startBinaryValue(Tag /*parent*/, const XML_Char** atts) {
    if (const XML_Char* ref = attribute(atts, "Ref")) {
        // A reference to the pool; its text, if any, is ignored, and it takes
        // nothing from the inner stream.
        if (!parseIndex(ref, m_ref)) {
            fail(KPL_INVALID_FILESTRUCTURE);
            return false;
        }
        m_haveRef = true;
        m_refInline = false;
        m_protected = false;
        return false;
    }
    if (const XML_Char* c = attribute(atts, "Compressed")) {
        m_compressed = isTrue(c);
    }
    return true;
}

bool Reader::startAssociation(Tag /*parent*/, const XML_Char** /*atts*/) {
    entryInfo().ownAutoType = true;
    return true;
}

bool Reader::startMetaBinaries(Tag /*parent*/, const XML_Char** /*atts*/) {
    m_sawMetaBinaries = true;
    return true;
}

bool Reader::startMetaBinary(Tag /*parent*/, const XML_Char** atts) {
    const XML_Char* id = attribute(atts, "ID");
    m_haveBinaryId = id != nullptr && parseIndex(id, m_binaryId);
    const XML_Char* c = attribute(atts, "Compressed");
    m_compressed = c != nullptr && isTrue(c);
    return true;
}

void Reader::characters(const XML_Char* s, size_t len) {
    m_sawEvent = true;
    if (m_status != KPL_SUCCESS || m_collect == Collect::None) {
        return;
    }
    const Content content = element(m_stack.back()).content;
    if (m_collect == Collect::Text) {
        const bool small = content == Content::Small;
        if (m_text.size() + len > (small ? kMaxSmallText : kMaxTextValue)) {
            fail(small ? KPL_INVALID_FILESTRUCTURE : KPL_KDBX_VALUE_TOO_LARGE);
            return;
        }
        m_text.append(s, len);
        return;
    }
    const bool attachment = content == Content::Attachment;
    // Cipher text from an inner stream the export does not have; checked
    // before decoding, so that a value that is not even base64 says the same.
    if (m_plainXml && m_protected &&
        std::any_of(s, s + len, [](char c) { return !isXmlSpace(static_cast<unsigned char>(c)); })) {
        fail(KPL_KDBX_XML_PROTECTED);
        return;
    }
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
    const Element& e = element(tag);

    // A protected text becomes its plain text here, in document order.
    if (collected == Collect::Base64 && e.content != Content::Attachment) {
        if (!finishBase64() || !unprotect(m_bytes.data(), m_bytes.size())) {
            return;
        }
        wipeText(m_text);
        m_text.assign(reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size());
        m_bytes.clear();
        makeUtf8(m_text); // expat's own texts are UTF-8 already
    }
    if (e.end != nullptr) {
        (this->*e.end)();
    } else {
        wipeText(m_text);
    }
    m_protected = false;
}

// 2.x/3.x only: 4.x authenticates its header with the HMAC.
void Reader::endHeaderHash() {
    if (m_header.major >= 4 || m_plainXml) {
        return;
    }
    uint8_t stored[32];
    if (!decodeSmall(stored, 32)) {
        fail(KPL_INVALID_FILESTRUCTURE);
        return;
    }
    const Key32 actual = sha256(m_headerBytes, m_header.size);
    if (std::memcmp(stored, actual.data(), 32) != 0) {
        fail(KPL_KDBX_HEADER_HASH);
    }
}

void Reader::endRecycleBinUuid() {
    m_doc.hasRecycleBin = decodeSmall(m_doc.recycleBin.data(), 16);
}

void Reader::endMetaBinary() {
    uint32_t index = 0;
    storeBinary(m_protected, index);
    if (m_status == KPL_SUCCESS && m_haveBinaryId) {
        m_metaIds[m_binaryId] = index;
    }
}

void Reader::endGroup() {
    m_groupStack.pop_back();
}

void Reader::endGroupUuid() {
    // As for an entry, all zeros is no UUID. The bytes stay as decoded either
    // way: the recycle bin is found by them.
    static const Uuid kZero{};
    GroupInfo& g = m_doc.groups[m_groupStack.back()];
    g.hasUuid = decodeSmall(g.uuid.data(), 16) && g.uuid != kZero;
}

void Reader::endGroupName() {
    if (charge(m_text.size())) {
        m_doc.groups[m_groupStack.back()].name.swap(m_text);
    }
}

void Reader::endEntryUuid() {
    // All zeros is KeePass's "no UUID", and no identity either.
    static const Uuid kZero{};
    EntryTexts& e = entryTexts();
    e.hasUuid = decodeSmall(e.uuid.data(), 16) && e.uuid != kZero;
    if (!e.hasUuid) {
        e.uuid = {};
    }
}

void Reader::endEntryTags() {
    if (charge(m_text.size())) {
        entryTexts().tags.swap(m_text);
    }
}

void Reader::endKey() {
    wipeText(m_key);
    m_key.swap(m_text);
}

void Reader::endStringValue() {
    wipeText(m_value);
    m_value.swap(m_text);
    m_valueProtected = m_protected;
}

void Reader::endString() {
    if (m_inHistory > 0) {
        // A version's own History is never read (KeePass never writes one).
        if (m_inHistory == 1 && m_historyPasswords && m_key == "Password" && charge(m_value.size())) {
            wipeText(m_scratch.password);
            m_scratch.password.swap(m_value);
        }
        return;
    }
    if (!charge(m_key.size() + m_value.size() + 64)) {
        return;
    }
    EntryTexts& e = entryTexts();
    SecretString* field = nullptr;
    if (m_key == "KPEX_PASSKEY_RELYING_PARTY") {
        entryInfo().passkey = true;
    }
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
        CustomField* custom = nullptr;
        for (CustomField& f : e.custom) {
            if (f.key == m_key) {
                custom = &f;
                break;
            }
        }
        if (custom == nullptr) {
            custom = &e.custom.emplace_back();
            custom->key.swap(m_key);
        }
        custom->isProtected = m_valueProtected;
        field = &custom->value;
    }
    wipeText(*field);
    field->swap(m_value);
    wipeText(m_key);
}

void Reader::endBinaryValue() {
    if (m_haveRef) {
        return;
    }
    if (m_inHistory > 0) {
        // Dropped with its entry; a protected one still takes its bytes from
        // the inner stream.
        if (finishBase64() && (!m_protected || unprotect(m_bytes.data(), m_bytes.size()))) {
            wipe(m_bytes.data(), m_bytes.size());
            m_bytes.clear();
        }
        if (m_spilling) {
            Key32 ignored{};
            (void)endSpill(ignored);
        }
        return;
    }
    storeBinary(m_protected, m_ref);
    m_refInline = true;
    m_haveRef = true;
}

void Reader::endEntryBinary() {
    if (!m_haveRef) {
        return; // no value at all: nothing to attach
    }
    if (m_inHistory > 0) {
        // Dropped with its entry, but a reference to a missing index still
        // makes the file damaged.
        m_historyRefs.push_back(m_ref);
        return;
    }
    if (!charge(m_key.size() + 64)) {
        return;
    }
    AttachmentRef& a = entryInfo().attachments.emplace_back();
    a.name.swap(m_key);
    a.binary = m_ref;
    a.inlineValue = m_refInline;
}

void Reader::endEntry() {
    // A version without a password gives no line: only the others are kept.
    if (m_inHistory == 1 && m_historyPasswords && !m_doc.texts.empty() && !m_scratch.password.empty() &&
        charge(sizeof(PreviousPassword) + 32)) {
        PreviousPassword& p = m_doc.texts.back().history.emplace_back();
        p.modified = m_scratchInfo.lastModified;
        p.password.swap(m_scratch.password);
    }
}

void Reader::endHistory() {
    --m_inHistory;
}

void Reader::endLastModified() {
    entryInfo().lastModified = parseTime(m_text.data(), m_text.size());
}

void Reader::endIconId() {
    // Icon 0 is the one KeePass gives every new entry.
    uint32_t icon = 0;
    if (parseIndex(m_text.c_str(), icon) && icon != 0) {
        entryInfo().ownIcon = true;
    }
}

void Reader::endCustomIconUuid() {
    static const Uuid kNone{};
    Uuid icon{};
    if (decodeSmall(icon.data(), 16) && icon != kNone) {
        entryInfo().ownIcon = true;
    }
}

void Reader::endAutoTypeSequence() {
    // Empty: the sequence of the entry's group, or KeePass's default.
    if (std::any_of(m_text.begin(), m_text.end(), [](char c) { return !isXmlSpace(static_cast<unsigned char>(c)); })) {
        entryInfo().ownAutoType = true;
    }
    wipeText(m_text);
}

void Reader::endExpiryTime() {
    entryInfo().expiryTime = parseTime(m_text.data(), m_text.size());
}

void Reader::endExpires() {
    size_t begin = 0;
    size_t end = m_text.size();
    while (begin < end && isXmlSpace(static_cast<unsigned char>(m_text[begin]))) {
        ++begin;
    }
    while (end > begin && isXmlSpace(static_cast<unsigned char>(m_text[end - 1]))) {
        --end;
    }
    const SecretString flag(m_text.data() + begin, end - begin);
    entryInfo().expires = isTrue(flag.c_str());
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
    // An export of a KDBX 4 database refers to the inner header's pool, which
    // it does not write: without a Meta/Binaries element its references name
    // bytes that stay in the database. With one, a reference is checked as in
    // a 3.x file.
    const bool poolAbsent = m_plainXml && !m_sawMetaBinaries;
    if (!poolAbsent) {
        for (const uint32_t ref : m_historyRefs) {
            uint32_t ignored = 0;
            if (!resolve(ref, false, ignored)) {
                return KPL_KDBX_MISSING_ATTACHMENT;
            }
        }
    }
    for (EntryInfo& info : m_doc.info) {
        size_t kept = 0;
        for (AttachmentRef& a : info.attachments) {
            if (poolAbsent && !a.inlineValue) {
                info.notInFile.emplace_back().swap(a.name);
                continue;
            }
            if (!resolve(a.binary, a.inlineValue, a.binary)) {
                return KPL_KDBX_MISSING_ATTACHMENT;
            }
            a.inlineValue = false;
            if (&info.attachments[kept] != &a) {
                info.attachments[kept].name.swap(a.name);
                info.attachments[kept].binary = a.binary;
                info.attachments[kept].inlineValue = false;
            }
            ++kept;
        }
        info.attachments.resize(kept);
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
        for (SecretString& name : i.notInFile) {
            wipeText(name);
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
    uint8_t raw[8];
    if (size > 64 || !decodeBase64Exact(text, size, raw, sizeof raw)) {
        return 0;
    }
    return le64(raw) + 1;
}

int readDocument(PayloadStream& payload, const Header& header, const uint8_t* headerBytes, Document& doc,
                 bool historyPasswords) {
    Reader reader(header, headerBytes, doc, historyPasswords);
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

int readXmlExport(PayloadStream& payload, Document& doc, bool historyPasswords) {
    // Read as a 3.x document would be (IDs of Meta/Binaries), without the
    // header it would come with.
    Header header;
    header.major = 3;
    Reader reader(header, nullptr, doc, historyPasswords, true);
    if (const int st = reader.parse(payload); st != KPL_SUCCESS) {
        return st;
    }
    return reader.finish();
}

} // namespace kdb::kdbx
