#pragma once

// An opened KDB 1.x database as the C entry points hand it out, and the steps
// that fill it: the file read, the header checks, the body decryption. The key
// derivation and key files are in KdbKey.h, the records in KdbRecords.h.
// Everything here reports a KPL_* status and never throws on bad input.

#include "Crypto.h"
#include "FileReading.h"

#include <KeePassLibC.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kdb {

constexpr size_t kHeaderSize = 124;
constexpr uint32_t kSignature1 = 0x9AA2D903;
constexpr uint32_t kSignature2 = 0xB54BFB65;
constexpr uint32_t kFlagAes = 0x2;
constexpr uint32_t kFlagTwofish = 0x8;

struct Group {
    // First member on purpose: callers read the group pointer as this record
    // (id, image, name pointer at byte offset 8).
    // record.pszGroupName is the name, owned like every text (see Database).
    KplGroupRecord record{};
    uint16_t level = 0;
    uint32_t flags = 0;
    // The group's path (Database::setGroupPaths), null when it has none.
    const char* path = nullptr;
};

// The group pointer handed out is read as a KplGroupRecord.
static_assert(std::is_standard_layout_v<Group> && offsetof(Group, record) == 0);

// One attachment of a KeePass 2 entry (name and bytes, owned like the texts).
struct Attachment {
    const char* name = "";
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    // An attachment of an XML export whose bytes stayed in the database: a name
    // only. Such ones follow the entry's attachments, ended by one that is not.
    bool notInFile = false;
    // An attachment too large to upload keeps no bytes (data null, size its
    // true size) but their SHA-256, 32 bytes here; null for every other one.
    const uint8_t* sha256 = nullptr;
};

struct Entry {
    std::array<uint8_t, 16> uuid{};
    uint32_t groupId = 0;
    uint32_t image = 0;
    // Texts: NUL-terminated UTF-8, never null (see Database for who owns them).
    const char* title = "";
    const char* url = "";
    const char* username = "";
    const char* password = "";
    const char* notes = "";
    const char* binaryDesc = "";
    // Points into the database's decrypted body: never copied.
    const uint8_t* binaryData = nullptr;
    uint64_t lastModified = 0; // sortable packing of the 5-byte time, 0 = none
    // When the entry expires, 0 = never. Kept as the file stores it and
    // turned into a Unix time only when asked (a file may hold millions of
    // records): 1.x the packed local time plus 1, as lastModified (with the
    // kLocalExpiry fact; 0 also for KeePass's "never", 2999-12-28 23:59:59);
    // KeePass 2 seconds since 0001-01-01 UTC plus 1.
    uint64_t expiry = 0;
    // The small members last, where they share words: a file may hold
    // millions of records.
    bool metaStream = false;
    // KeePass 2 entries only: whether a recycle bin holds the entry.
    bool inRecycleBin = false;
    // False when the file gives the entry no UUID, or one that does not
    // decode: `uuid` is then zeros that other entries may share, and must not
    // be taken for the entry's identity.
    bool hasUuid = false;
    // What the entry holds that the five texts and the attachments do not
    // (EntryFact bits).
    uint8_t facts = 0;
    uint32_t binaryLength = 0;
    // KeePass 2 entries only: every attachment in stored order (the first is
    // also the one above), and how many History versions the entry keeps.
    const Attachment* attachments = nullptr;
    uint32_t attachmentCount = 0;
    uint32_t historyCount = 0;
    // Its group's path, shared by every entry of the group; null when the
    // group is not found or has no path. A pointer, not room in the padding:
    // one text per group is what keeps millions of entries small.
    const char* groupPath = nullptr;
};

// A file may hold millions of records: a new member must find room in the
// padding, or say why it may not.
static_assert(sizeof(void*) != 8 || sizeof(Entry) == 128);

// Bits of Entry::facts.
enum EntryFact : uint8_t {
    kOwnIcon = 1,         // a custom icon, or a standard one other than the first
    kOwnAutoType = 2,     // KeePass 2: its own default sequence or window associations
    kPasskey = 4,         // KeePass 2: a KPEX_PASSKEY_RELYING_PARTY field
    kLocalExpiry = 8,     // 1.x: `expiry` is a packed local time
    kTotpConflict = 16,   // KeePass 2: TOTP schemes that give different secrets
    kTotpUnreadable = 32, // KeePass 2: a TOTP scheme left as plain lines
    kNotInFile = 64,      // KeePass 2 XML export: attachments whose bytes it does not hold
};

// Byte offsets of the plain header's fields.
struct HeaderOffset {
    static constexpr size_t Signature1 = 0;
    static constexpr size_t Signature2 = 4;
    static constexpr size_t Flags = 8;
    static constexpr size_t Version = 12;
    static constexpr size_t MasterSeed = 16;
    static constexpr size_t Iv = 32;
    static constexpr size_t GroupCount = 48;
    static constexpr size_t EntryCount = 52;
    static constexpr size_t ContentHash = 56;
    static constexpr size_t TransformSeed = 88;
    static constexpr size_t Rounds = 120;
};

struct Header {
    uint32_t flags = 0;
    uint32_t version = 0;
    Block16 masterSeed{};
    Block16 iv{};
    uint32_t groupCount = 0;
    uint32_t entryCount = 0;
    Key32 contentHash{};
    Key32 transformSeed{};
    uint32_t rounds = 0;
    BodyCipher cipher = BodyCipher::Aes;
};

// What SetMasterKey recorded. The password stays in the caller's encoding
// (UTF-8) until OpenDatabase tries the encodings a writer may have used.
struct MasterKey {
    bool set = false;
    bool hasPassword = false;
    std::string password;
    bool hasKeyFile = false;
    Key32 keyFileKey{};

    void clear();
    ~MasterKey() { clear(); }
};

class Database {
public:
    Database() = default;
    ~Database() { clear(); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void clear();

    std::vector<Group> groups;
    std::vector<Entry> entries;         // every record of the file, meta-streams included
    std::vector<Entry*> visibleEntries; // what GetEntry hands out

    // The whole file, body decrypted in place; attachment pointers point into
    // it, and so do texts that are already proper, NUL-terminated UTF-8 (nearly
    // all of them), so a load copies almost nothing.
    FileBuffer buffer;
    // Texts that had to be decoded (CESU-8 pairs, invalid bytes, no NUL).
    std::deque<std::string> decodedTexts;
    // The texts of the groups' paths, one per group, in the order of `groups`.
    std::vector<std::string> groupPathTexts;

    // The first group (in file order) with this id, null for none. A lookup is
    // a bisection of an index of the groups, built on the first lookup after
    // they changed, so looking up every entry's group stays near-linear however
    // many groups there are.
    [[nodiscard]] const Group* groupById(uint32_t id) const;
    // For whoever refills `groups`: the index is rebuilt on the next lookup.
    void dropGroupIndex() { m_groupIndex.clear(); }
    // The text of a field as handed out: a pointer into the field itself when
    // it can be used as it stands, else into a decoded copy.
    [[nodiscard]] const char* fieldText(const uint8_t* data, size_t size);

    // A parent for setGroupPaths: the group is a root that no path names
    // (KeePass 2's root group), so its path is empty and its children's
    // paths start with their own names.
    static constexpr int32_t kUnnamedRoot = -2;
    // Gives every group its path and every entry its group's: the names from
    // the top group down to the group, joined by "/", with "\\" written for a
    // backslash and "\/" for a slash inside a name, so that only a bare "/"
    // separates two names. parents[i] is group i's parent, an earlier group;
    // -1 for a top group (its path is its name), kUnnamedRoot for a root. The
    // paths share one budget (kMaxGroupPathBytes): a group past it, and every
    // group below, gets none (a file nesting long names thousands deep would
    // otherwise ask for gigabytes).
    static constexpr size_t kMaxGroupPathBytes = size_t{256} << 20;
    void setGroupPaths(const std::vector<int32_t>& parents, size_t budget = kMaxGroupPathBytes);

private:
    // (group id, position in groups), sorted: of groups sharing an id, the
    // first in file order comes first. Rebuilt when its size no longer matches
    // the groups; emptied with them.
    mutable std::vector<std::pair<uint32_t, uint32_t>> m_groupIndex;
};

// The parents setGroupPaths takes for a KeePass 1.x file, whose tree is its
// groups' levels in file order: a group's parent is the nearest earlier group
// of a lower level, after KeePass's repair (the first group is a top group, and
// a level more than one below the group before it is taken as one below).
[[nodiscard]] std::vector<int32_t> parentsFromLevels(const std::vector<Group>& groups);

// Checks the 124-byte plain header. Status KPL_SUCCESS or the format error.
[[nodiscard]] int parseHeader(const uint8_t* data, size_t size, Header& out);

// Opens a file into `db`: header, key (trying the password encodings), body
// decryption in place, content hash, records.
[[nodiscard]] int openDatabaseFile(const char* path, const MasterKey& key, Database& db);
// The same over a file's bytes already in memory; takes ownership of them.
[[nodiscard]] int openDatabaseBuffer(FileBuffer data, const MasterKey& key, Database& db);

} // namespace kdb
