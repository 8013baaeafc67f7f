// The C entry points over kdb::Database. Every body is guarded: nothing may
// throw across the C boundary, and a null manager or entry is an error, not a
// crash. KeePass 1.x and KeePass 2 files fill the same records; OpenDatabase
// tells them apart by their signature.

#include "Database.h"
#include "KdbKey.h"
#include "KdbRecords.h"
#include "KdbxDatabase.h"

#include <KeePassLibC.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

namespace {

struct Manager {
    kdb::MasterKey key;
    // The same key file read by KeePass 2's rules (XML key files).
    kdb::kdbx::KeyFileKey kdbxKeyFile;
    kdb::Database db;
    // What a KeePass 2 database's records point into.
    std::unique_ptr<kdb::kdbx::Content> kdbx;
    uint32_t format = 0;  // GetDatabaseFormat
    uint32_t choices = 0; // SetMappingOptions
    bool open = false;
};

Manager* manager(void* p) {
    return static_cast<Manager*>(p);
}
kdb::Entry* entry(PPwEntry p) {
    return static_cast<kdb::Entry*>(p);
}

// Texts stay where the database keeps them until the next open. The boundary
// type is not const, but callers only read.
PTChar text(const char* s) {
    return const_cast<char*>(s);
}

template <typename T, typename F> T guarded(T onError, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return onError;
    }
}

// A 1.x time (local, no zone) as seconds since 1970-01-01 UTC, by this
// process's time zone; false when it names no time that zone has.
bool localToUnix(const kdb::PackedTime& t, int64_t& out) {
    if (!t.valid()) {
        return false;
    }
    std::tm tm{};
    tm.tm_year = static_cast<int>(t.year) - 1900;
    tm.tm_mon = static_cast<int>(t.month) - 1;
    tm.tm_mday = static_cast<int>(t.day);
    tm.tm_hour = static_cast<int>(t.hour);
    tm.tm_min = static_cast<int>(t.minute);
    tm.tm_sec = static_cast<int>(t.second);
    tm.tm_isdst = -1; // the zone's own rule for that date
    const std::time_t v = std::mktime(&tm);
    if (v == static_cast<std::time_t>(-1)) {
        return false; // also one second before 1970 in UTC: no expiry anyone sets
    }
    out = static_cast<int64_t>(v);
    return true;
}

constexpr size_t kNoEntry = SIZE_MAX;

// The index of a KeePass 2 entry among the manager's records, with the content
// that holds its protected fields' names; kNoEntry when the entry is not one
// of them, or no entry of the database has such names. The pointer is only
// compared, never read, until it is known to be one of the records.
size_t kdbxEntryIndex(void* pManager, PPwEntry pEntry, const kdb::kdbx::Content*& content) {
    const Manager* m = manager(pManager);
    if (m == nullptr || pEntry == nullptr || !m->kdbx || m->kdbx->protectedStart.empty()) {
        return kNoEntry;
    }
    const std::vector<kdb::Entry>& entries = m->db.entries;
    const auto at = reinterpret_cast<uintptr_t>(pEntry);
    const auto first = reinterpret_cast<uintptr_t>(entries.data());
    if (at < first || (at - first) % sizeof(kdb::Entry) != 0) {
        return kNoEntry;
    }
    const size_t i = (at - first) / sizeof(kdb::Entry);
    if (i >= entries.size() || i + 1 >= m->kdbx->protectedStart.size()) {
        return kNoEntry;
    }
    content = m->kdbx.get();
    return i;
}

char kVersion[] = "KeePassLibC32 1.1 (KeePass 1.x and 2.x databases, read only)";

} // namespace

extern "C" {

PTChar GetKeePassVersionString(void) {
    return kVersion;
}

int32_t InitManager(void** ppManager, int32_t /*bFirstInstance*/) {
    return guarded<int32_t>(KPL_NO_MEMORY, [&]() -> int32_t {
        if (ppManager == nullptr) {
            return KPL_INVALID_PARAM;
        }
        *ppManager = nullptr;
        auto* m = new (std::nothrow) Manager;
        if (m == nullptr) {
            return KPL_NO_MEMORY;
        }
        *ppManager = m;
        return KPL_SUCCESS;
    });
}

int32_t DeleteManager(void* pManager) {
    return guarded<int32_t>(KPL_INVALID_PARAM, [&]() -> int32_t {
        if (pManager == nullptr) {
            return KPL_INVALID_PARAM;
        }
        delete manager(pManager);
        return KPL_SUCCESS;
    });
}

int32_t SetMasterKey(void* pManager, const char* pszMasterKey, int32_t bDiskDrive, const char* pszSecondKey,
                     const void* /*pARI*/, int32_t /*bOverwrite*/) {
    return guarded<int32_t>(KPL_NO_MEMORY, [&]() -> int32_t {
        Manager* m = manager(pManager);
        if (m == nullptr) {
            return KPL_INVALID_PARAM;
        }
        kdb::MasterKey& key = m->key;
        key.clear();
        m->kdbxKeyFile.clear();
        const bool hasText = pszMasterKey != nullptr && *pszMasterKey != 0;
        if (bDiskDrive == 0) {
            // Password only. A missing password is a bad argument. An empty
            // one is kept: a KeePass 2 database may have it as its key, while
            // OpenDatabase refuses it for a 1.x file as KeePass 1.x does.
            if (pszMasterKey == nullptr) {
                return KPL_INVALID_PARAM;
            }
            key.password = pszMasterKey;
            key.hasPassword = true;
            key.set = true;
            return KPL_SUCCESS;
        }
        // Key file, alone (path in pszMasterKey) or with a password (path in
        // pszSecondKey).
        const char* keyFile = pszSecondKey != nullptr ? pszSecondKey : pszMasterKey;
        if (keyFile == nullptr || *keyFile == 0) {
            return KPL_INVALID_PARAM;
        }
        if (const int st = kdb::readKeyFile(keyFile, key.keyFileKey); st != KPL_SUCCESS) {
            key.clear();
            return st;
        }
        if (const int st = kdb::kdbx::readKeyFile(keyFile, key.keyFileKey, m->kdbxKeyFile); st != KPL_SUCCESS) {
            key.clear();
            m->kdbxKeyFile.clear();
            return st;
        }
        key.hasKeyFile = true;
        if (pszSecondKey != nullptr && hasText) {
            key.password = pszMasterKey;
            key.hasPassword = true;
        }
        key.set = true;
        return KPL_SUCCESS;
    });
}

uint32_t GetNumberOfEntries(void* pManager) {
    return guarded<uint32_t>(0, [&]() -> uint32_t {
        Manager* m = manager(pManager);
        return m != nullptr ? static_cast<uint32_t>(m->db.visibleEntries.size()) : 0;
    });
}

uint32_t GetNumberOfGroups(void* pManager) {
    return guarded<uint32_t>(0, [&]() -> uint32_t {
        Manager* m = manager(pManager);
        return m != nullptr ? static_cast<uint32_t>(m->db.groups.size()) : 0;
    });
}

uint32_t GetNumberOfItemsInGroupN(void* pManager, uint32_t idGroup) {
    return guarded<uint32_t>(0, [&]() -> uint32_t {
        Manager* m = manager(pManager);
        if (m == nullptr || m->db.groupById(idGroup) == nullptr) {
            return 0;
        }
        uint32_t n = 0;
        for (const kdb::Entry* e : m->db.visibleEntries) {
            n += e->groupId == idGroup ? 1 : 0;
        }
        return n;
    });
}

uint32_t GetNumberOfItemsInGroup(void* pManager, const char* pszGroup) {
    return guarded<uint32_t>(0, [&]() -> uint32_t {
        Manager* m = manager(pManager);
        if (m == nullptr || pszGroup == nullptr) {
            return 0;
        }
        for (const kdb::Group& g : m->db.groups) {
            if (std::strcmp(g.record.pszGroupName, pszGroup) == 0) {
                return GetNumberOfItemsInGroupN(pManager, g.record.uGroupId);
            }
        }
        return 0;
    });
}

int32_t NewDatabase(void* pManager) {
    return pManager != nullptr ? KPL_NOT_SUPPORTED : KPL_INVALID_PARAM;
}

int32_t OpenDatabase(void* pManager, const char* pszFile, void* /*pRepair*/) {
    return guarded<int32_t>(KPL_NO_MEMORY, [&]() -> int32_t {
        Manager* m = manager(pManager);
        if (m == nullptr) {
            return KPL_INVALID_PARAM;
        }
        m->open = false;
        m->format = 0;
        m->db.clear();
        m->kdbx.reset();
        int st = KPL_SUCCESS;
        uint32_t format = 1;
        if (kdb::kdbx::isXmlExport(pszFile)) {
            // Values in clear: no key to check, whatever SetMasterKey recorded.
            st = kdb::kdbx::openXmlFile(pszFile, m->db, m->kdbx, m->choices);
            format = 3;
        } else if (kdb::kdbx::isKdbxFile(pszFile)) {
            st = kdb::kdbx::openFile(pszFile, m->key, m->kdbxKeyFile, m->db, m->kdbx, m->choices);
            format = 2;
        } else {
            st = kdb::openDatabaseFile(pszFile, m->key, m->db);
        }
        m->open = st == KPL_SUCCESS;
        m->format = m->open ? format : 0;
        return st;
    });
}

int32_t SaveDatabase(void* pManager, const char* /*pszFile*/) {
    return pManager != nullptr ? KPL_NOT_SUPPORTED : KPL_INVALID_PARAM;
}

PPwEntry GetEntry(void* pManager, uint32_t dwIndex) {
    return guarded<PPwEntry>(nullptr, [&]() -> PPwEntry {
        Manager* m = manager(pManager);
        if (m == nullptr || dwIndex >= m->db.visibleEntries.size()) {
            return nullptr;
        }
        return m->db.visibleEntries[dwIndex];
    });
}

PPwEntry GetLastEditedEntry(void* pManager) {
    return guarded<PPwEntry>(nullptr, [&]() -> PPwEntry {
        Manager* m = manager(pManager);
        if (m == nullptr) {
            return nullptr;
        }
        kdb::Entry* best = nullptr;
        for (kdb::Entry* e : m->db.visibleEntries) {
            if (best == nullptr || e->lastModified > best->lastModified) {
                best = e;
            }
        }
        return best;
    });
}

int32_t UnlockEntryPassword(void* pManager, PPwEntry pEntry) {
    // Passwords are held plain while the database is open (and wiped when it
    // closes), so there is nothing to unlock; the call only checks its arguments.
    if (pManager == nullptr || pEntry == nullptr) {
        return KPL_INVALID_PARAM;
    }
    return manager(pManager)->open ? KPL_SUCCESS : KPL_NO_DATABASE;
}

uint32_t PE_GetGroupID(PPwEntry pEntry) {
    return pEntry != nullptr ? entry(pEntry)->groupId : 0;
}
PTChar PE_GetURL(PPwEntry pEntry) {
    return pEntry != nullptr ? text(entry(pEntry)->url) : nullptr;
}
PTChar PE_GetTitle(PPwEntry pEntry) {
    return pEntry != nullptr ? text(entry(pEntry)->title) : nullptr;
}
PTChar PE_GetUserName(PPwEntry pEntry) {
    return pEntry != nullptr ? text(entry(pEntry)->username) : nullptr;
}
PTChar PE_GetPasswordPtr(PPwEntry pEntry) {
    return pEntry != nullptr ? text(entry(pEntry)->password) : nullptr;
}
PTChar PE_GetNotes(PPwEntry pEntry) {
    return pEntry != nullptr ? text(entry(pEntry)->notes) : nullptr;
}
PTChar PE_GetBinaryDesc(PPwEntry pEntry) {
    return pEntry != nullptr ? text(entry(pEntry)->binaryDesc) : nullptr;
}
const uint8_t* PE_GetBinaryData(PPwEntry pEntry) {
    return pEntry != nullptr ? entry(pEntry)->binaryData : nullptr;
}
uint32_t PE_GetBinaryDataLength(PPwEntry pEntry) {
    return pEntry != nullptr ? entry(pEntry)->binaryLength : 0;
}

PPwGroup GetGroup(void* pManager, uint32_t dwIndex) {
    Manager* m = manager(pManager);
    if (m == nullptr || dwIndex >= m->db.groups.size()) {
        return nullptr;
    }
    return &m->db.groups[dwIndex];
}

PPwGroup GetGroupById(void* pManager, uint32_t idGroup) {
    Manager* m = manager(pManager);
    if (m == nullptr) {
        return nullptr;
    }
    return const_cast<kdb::Group*>(m->db.groupById(idGroup));
}

PTChar PG_GetName(PPwGroup pGroup) {
    return pGroup != nullptr ? static_cast<kdb::Group*>(pGroup)->record.pszGroupName : nullptr;
}

uint32_t GetGroupIdByIndex(void* pManager, uint32_t uGroupIndex) {
    Manager* m = manager(pManager);
    if (m == nullptr || uGroupIndex >= m->db.groups.size()) {
        return 0xFFFFFFFF;
    }
    return m->db.groups[uGroupIndex].record.uGroupId;
}

uint32_t GetDatabaseFormat(void* pManager) {
    Manager* m = manager(pManager);
    return m != nullptr ? m->format : 0;
}

const uint8_t* GetRootGroupUuid(void* pManager) {
    Manager* m = manager(pManager);
    if (m == nullptr || !m->open || (m->format != 2 && m->format != 3) || !m->kdbx) {
        return nullptr;
    }
    // The document's first group is the root: every other one lies inside it.
    const std::vector<kdb::kdbx::GroupInfo>& groups = m->kdbx->doc.groups;
    return !groups.empty() && groups.front().parent < 0 && groups.front().hasUuid ? groups.front().uuid.data()
                                                                                  : nullptr;
}

const uint8_t* PE_GetUuid(PPwEntry pEntry) {
    return pEntry != nullptr && entry(pEntry)->hasUuid ? entry(pEntry)->uuid.data() : nullptr;
}

uint32_t PE_GetBinaryCount(PPwEntry pEntry) {
    if (pEntry == nullptr) {
        return 0;
    }
    const kdb::Entry* e = entry(pEntry);
    if (e->attachmentCount != 0) {
        return e->attachmentCount;
    }
    // A 1.x entry holds one attachment when it has a description or bytes.
    return e->binaryLength != 0 || *e->binaryDesc != 0 ? 1 : 0;
}

PTChar PE_GetBinaryDescN(PPwEntry pEntry, uint32_t uIndex) {
    if (uIndex >= PE_GetBinaryCount(pEntry)) {
        return nullptr;
    }
    const kdb::Entry* e = entry(pEntry);
    return text(e->attachmentCount != 0 ? e->attachments[uIndex].name : e->binaryDesc);
}

const uint8_t* PE_GetBinaryDataN(PPwEntry pEntry, uint32_t uIndex) {
    if (uIndex >= PE_GetBinaryCount(pEntry)) {
        return nullptr;
    }
    const kdb::Entry* e = entry(pEntry);
    return e->attachmentCount != 0 ? e->attachments[uIndex].data : e->binaryData;
}

uint32_t PE_GetBinaryDataLengthN(PPwEntry pEntry, uint32_t uIndex) {
    if (uIndex >= PE_GetBinaryCount(pEntry)) {
        return 0;
    }
    const kdb::Entry* e = entry(pEntry);
    return e->attachmentCount != 0 ? e->attachments[uIndex].size : e->binaryLength;
}

const uint8_t* PE_GetBinarySha256N(PPwEntry pEntry, uint32_t uIndex) {
    if (uIndex >= PE_GetBinaryCount(pEntry)) {
        return nullptr;
    }
    const kdb::Entry* e = entry(pEntry);
    return e->attachmentCount != 0 ? e->attachments[uIndex].sha256 : nullptr;
}

int32_t PE_IsInRecycleBin(PPwEntry pEntry) {
    return pEntry != nullptr && entry(pEntry)->inRecycleBin ? 1 : 0;
}

PTChar PE_GetGroupPath(PPwEntry pEntry) {
    return pEntry != nullptr ? text(entry(pEntry)->groupPath) : nullptr;
}

uint32_t PE_GetHistoryCount(PPwEntry pEntry) {
    return pEntry != nullptr ? entry(pEntry)->historyCount : 0;
}

int32_t PE_HasOwnIcon(PPwEntry pEntry) {
    return pEntry != nullptr && (entry(pEntry)->facts & kdb::kOwnIcon) != 0 ? 1 : 0;
}

int32_t PE_GetExpiry(PPwEntry pEntry, int64_t* pUnixSecondsUtc) {
    if (pEntry == nullptr || entry(pEntry)->expiry == 0) {
        return 0;
    }
    const kdb::Entry* e = entry(pEntry);
    int64_t seconds = 0;
    if ((e->facts & kdb::kLocalExpiry) != 0) {
        if (!localToUnix(kdb::unpackTime(e->expiry), seconds)) {
            return 0;
        }
    } else {
        // Seconds since 0001-01-01, plus 1.
        constexpr uint64_t kUnixEpoch = 62135596800;
        const uint64_t since1 = e->expiry - 1;
        seconds = since1 >= kUnixEpoch ? static_cast<int64_t>(std::min<uint64_t>(since1 - kUnixEpoch, INT64_MAX))
                                       : -static_cast<int64_t>(kUnixEpoch - since1);
    }
    if (pUnixSecondsUtc != nullptr) {
        *pUnixSecondsUtc = seconds;
    }
    return 1;
}

int32_t PE_HasOwnAutoType(PPwEntry pEntry) {
    return pEntry != nullptr && (entry(pEntry)->facts & kdb::kOwnAutoType) != 0 ? 1 : 0;
}

int32_t PE_HasPasskey(PPwEntry pEntry) {
    return pEntry != nullptr && (entry(pEntry)->facts & kdb::kPasskey) != 0 ? 1 : 0;
}

uint32_t PE_GetNotesFacts(PPwEntry pEntry) {
    if (pEntry == nullptr) {
        return 0;
    }
    const kdb::Entry* e = entry(pEntry);
    // A KeePass 2 expiry is what the "Expires: " line was written from.
    return (e->expiry != 0 && (e->facts & kdb::kLocalExpiry) == 0 ? KPL_NOTES_EXPIRES : 0) |
           ((e->facts & kdb::kTotpConflict) != 0 ? KPL_NOTES_TOTP_CONFLICT : 0) |
           ((e->facts & kdb::kTotpUnreadable) != 0 ? KPL_NOTES_TOTP_UNREADABLE : 0);
}

int32_t SetMappingOptions(void* pManager, uint32_t uFlags) {
    Manager* m = manager(pManager);
    constexpr uint32_t kKnown = KPL_MAP_CARRY_PASSKEYS | KPL_MAP_HISTORY_PASSWORDS | KPL_MAP_LEAVE_PROTECTED_FIELDS;
    if (m == nullptr || (uFlags & ~kKnown) != 0) {
        return KPL_INVALID_PARAM;
    }
    m->choices = uFlags;
    return KPL_SUCCESS;
}

uint32_t GetProtectedFieldCount(void* pManager, PPwEntry pEntry) {
    const kdb::kdbx::Content* c = nullptr;
    const size_t i = kdbxEntryIndex(pManager, pEntry, c);
    return i == kNoEntry ? 0 : c->protectedStart[i + 1] - c->protectedStart[i];
}

PTChar GetProtectedFieldName(void* pManager, PPwEntry pEntry, uint32_t uIndex) {
    const kdb::kdbx::Content* c = nullptr;
    const size_t i = kdbxEntryIndex(pManager, pEntry, c);
    if (i == kNoEntry || uIndex >= c->protectedStart[i + 1] - c->protectedStart[i]) {
        return nullptr;
    }
    return text(c->protectedNames[c->protectedStart[i] + uIndex].c_str());
}

uint32_t PE_GetBinaryNotInFileCount(PPwEntry pEntry) {
    if (pEntry == nullptr || (entry(pEntry)->facts & kdb::kNotInFile) == 0) {
        return 0;
    }
    const kdb::Entry* e = entry(pEntry);
    uint32_t n = 0;
    while (e->attachments[e->attachmentCount + n].notInFile) {
        ++n;
    }
    return n;
}

PTChar PE_GetBinaryNotInFileDescN(PPwEntry pEntry, uint32_t uIndex) {
    if (uIndex >= PE_GetBinaryNotInFileCount(pEntry)) {
        return nullptr;
    }
    const kdb::Entry* e = entry(pEntry);
    return text(e->attachments[e->attachmentCount + uIndex].name);
}

} // extern "C"
