#pragma once

// The decrypted payload of a KeePass 2 file read as one stream: the inner
// header of 4.x (inner stream key, binary pool), then the XML document through
// expat, piece by piece. What is kept: the groups, the live entries' texts
// (History entries are read, so that the inner stream stays in step, and
// dropped: only their number is kept), what of an entry no account field
// holds (icon, expiry, auto-type, passkey), the attachments, the recycle
// bin's UUID and every group's UUID (the root group's names the database
// across saves). Protected values are decrypted where they stand, in document
// order, wherever they are.

#include "KdbxHeader.h"
#include "KdbxMapping.h"
#include "KdbxPayload.h"
#include "KdbxUtil.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kdb::kdbx {

using Uuid = std::array<uint8_t, 16>;

// Limits of the document reader.
constexpr size_t kMaxTextValue = size_t{64} << 20; // one text value
constexpr int kMaxXmlDepth = 1000;
// What the reader may keep in memory (texts, attachments, bookkeeping of
// entries and groups) before it refuses the file as too large.
constexpr uint64_t kMaxRetained = uint64_t{3} << 30;
// No upload can carry an attachment larger than this: of a larger one only the
// size and SHA-256 are kept, hashed as its bytes are decoded, never its bytes
// (a small file may inflate to gigabytes of them).
constexpr size_t kMaxKeptAttachment = 15000000;

struct AttachmentRef {
    SecretString name;
    // Until the document ends, the index the file gives (into the 4.x pool or
    // the IDs of Meta/Binaries), unless `inlineValue`: then the value was stored
    // inside the entry and this is already its index into Document::binaries.
    // Afterwards always an index into Document::binaries.
    uint32_t binary = 0;
    bool inlineValue = false;
};

struct EntryInfo {
    uint32_t group = 0; // index into Document::groups
    uint64_t lastModified = 0;
    std::vector<AttachmentRef> attachments;
    // An XML export's attachments whose bytes stayed in the database: a
    // reference into a pool the file does not have. Their names only.
    std::vector<SecretString> notInFile;
    // What no account field holds. The expiry counts only with `expires`.
    uint64_t expiryTime = 0; // as parseTime gives it
    uint32_t historyCount = 0;
    bool expires = false;
    bool ownIcon = false;     // a custom icon, or a standard one other than 0
    bool ownAutoType = false; // its own default sequence or window associations
    bool passkey = false;     // a KPEX_PASSKEY_RELYING_PARTY field
};

struct GroupInfo {
    Uuid uuid{};
    bool hasUuid = false; // a UUID element that decodes to 16 bytes, not all zero
    SecretString name;
    int32_t parent = -1;
    uint16_t level = 0;
    bool inRecycleBin = false;
};

// One attachment's bytes: in the file buffer (plain KDBX 4 pool), or owned;
// or, above kMaxKeptAttachment, none (data null) but their size and SHA-256.
struct BinaryData {
    const uint8_t* data = nullptr;
    size_t size = 0;
    SecretBuffer owned;
    bool digestOnly = false;
    Key32 digest{};
};

struct Document {
    std::vector<GroupInfo> groups;
    std::vector<EntryTexts> texts; // live entries, document order
    std::vector<EntryInfo> info;   // the same entries
    std::vector<BinaryData> binaries;
    Uuid recycleBin{};
    bool hasRecycleBin = false;

    Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document();
};

// Reads the payload (the inner header first in 4.x). `headerBytes` is the
// outer header, for the 3.x Meta/HeaderHash check. Statuses: KPL_SUCCESS,
// KPL_INVALID_FILESTRUCTURE (not a KeePass document, bad base64, bad inner
// header), KPL_KDBX_HEADER_HASH, KPL_KDBX_UNKNOWN_INNER_STREAM,
// KPL_KDBX_XML_MALFORMED, KPL_KDBX_XML_DTD, KPL_KDBX_XML_TOO_DEEP,
// KPL_KDBX_VALUE_TOO_LARGE, KPL_KDBX_MISSING_ATTACHMENT, and the payload
// stream's own (KPL_KDBX_BAD_COMPRESSION, KPL_KDBX_PAYLOAD_TOO_LARGE).
// `historyPasswords` keeps each History version's password and time for its
// entry (EntryTexts::history); otherwise a version is read and dropped.
[[nodiscard]] int readDocument(PayloadStream& payload, const Header& header, const uint8_t* headerBytes, Document& doc,
                               bool historyPasswords = false);

// Reads a KeePass 2 XML export: the same document, alone and in clear (no
// inner stream: a value still marked Protected="True" with any text is
// KPL_KDBX_XML_PROTECTED). With a Meta/Binaries element, attachment
// references are checked against it as in 3.x; without one (an export of a
// 4.x database) they go to EntryInfo::notInFile. Otherwise the statuses of
// readDocument. `historyPasswords` as for readDocument.
[[nodiscard]] int readXmlExport(PayloadStream& payload, Document& doc, bool historyPasswords = false);

// Seconds since 0001-01-01 of a KeePass time ("2020-01-02T03:04:05Z", or in
// 4.x the base64 of that count as a 64-bit integer); 0 when unreadable.
[[nodiscard]] uint64_t parseTime(const char* text, size_t size);

} // namespace kdb::kdbx
