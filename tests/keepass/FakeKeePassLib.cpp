/*
 * Stands in for the KeePass library as a loadable module, exporting its C entry points over one
 * process-global script that tests reach through FakeKeePass_State and edit between loads. Build
 * macros choose which entry points exist, so one source yields a module with every entry point,
 * one missing an entry point, one with none, and ones with all or only some of the optional
 * KeePass 2 entry points. Each call records its arguments or counts itself in that script and
 * answers from it. OpenDatabase rebuilds the group records that GetGroupById later hands out, so
 * group lookups reflect the groups as of the last open.
 */
#include "FakeKeePassLib.h"

#include <KeePassLibC.h>

// FAKE_EXPORTS: "all" exports the 27 entry points, "partial" all but the last,
// "none" none of them. FAKE_OPTIONAL (with "all"): "ALL" adds the seven
// optional entry points, "SOME" all of them but PE_GetBinaryDataLengthN.

#if defined(FAKE_EXPORTS_ALL) || defined(FAKE_EXPORTS_PARTIAL)
namespace {

// The single script behind every export; InitManager also hands out its address as the manager
// handle.
fakekp::State g_state;

struct GroupRecord {
    KplGroupRecord record;
};
// Rebuilt by each OpenDatabase; group names point into the strings of g_state.groups, and
// GetGroupById returns addresses inside this vector.
std::vector<GroupRecord> g_records;

char* text(const std::string& s) {
    return const_cast<char*>(s.c_str());
}

// Each PPwEntry comes from GetEntry as an address inside g_state.entries, so the cast back is
// direct.
fakekp::Entry* entryOf(PPwEntry e) {
    return static_cast<fakekp::Entry*>(e);
}

} // namespace
#endif

extern "C" {

// Exported in every build, so even the module with no KeePass entry points exports a symbol.
KPL_API int32_t NotAKeePassLibrary(void) {
    return 42;
}

#if defined(FAKE_EXPORTS_ALL) || defined(FAKE_EXPORTS_PARTIAL)

KPL_API fakekp::State* FakeKeePass_State() {
    return &g_state;
}

KPL_API PTChar GetKeePassVersionString(void) {
    static char version[] = "fake";
    return version;
}
// Counted so tests can check that several loads share one manager; loadFake keeps this count
// across its reset.
KPL_API int32_t InitManager(void** ppManager, int32_t) {
    ++g_state.initManagerCalls;
    *ppManager = &g_state;
    return 1;
}
KPL_API int32_t DeleteManager(void*) {
    return 1;
}
// A null password is recorded apart from an empty one; the returned status is scripted, so setting
// setMasterKeyStatus to 4 makes the reader report a refused key.
KPL_API int32_t SetMasterKey(void*, const char* pszMasterKey, int32_t bDiskDrive, const char* pszSecondKey, const void*,
                             int32_t) {
    ++g_state.setMasterKeyCalls;
    g_state.passwordWasNull = pszMasterKey == nullptr;
    g_state.password = pszMasterKey ? pszMasterKey : "";
    g_state.diskDrive = bDiskDrive;
    g_state.secondKey = pszSecondKey ? pszSecondKey : "";
    return g_state.setMasterKeyStatus;
}
KPL_API uint32_t GetNumberOfEntries(void*) {
    return static_cast<uint32_t>(g_state.entries.size());
}
KPL_API uint32_t GetNumberOfGroups(void*) {
    return static_cast<uint32_t>(g_state.groups.size());
}
KPL_API uint32_t GetNumberOfItemsInGroup(void*, const char*) {
    return 0;
}
KPL_API uint32_t GetNumberOfItemsInGroupN(void*, uint32_t) {
    return 0;
}
KPL_API int32_t NewDatabase(void*) {
    return 1;
}
// The records are rebuilt before the scripted status is returned, so even a failing status such as
// -7 leaves them matching the groups.
KPL_API int32_t OpenDatabase(void*, const char* pszFile, void*) {
    g_state.pathWasNull = pszFile == nullptr;
    g_state.path = pszFile ? pszFile : "";
    g_records.clear();
    for (const auto& g : g_state.groups)
        g_records.push_back(GroupRecord{KplGroupRecord{g.id, 0, text(g.name)}});
    return g_state.openDatabaseStatus;
}
KPL_API int32_t SaveDatabase(void*, const char*) {
    return 22;
}
// Indexes past the end and entries marked null both give null, which lets tests check that null
// entries still count toward generated titles.
KPL_API PPwEntry GetEntry(void*, uint32_t dwIndex) {
    if (dwIndex >= g_state.entries.size() || g_state.entries[dwIndex].null)
        return nullptr;
    return &g_state.entries[dwIndex];
}
KPL_API PPwEntry GetLastEditedEntry(void*) {
    return nullptr;
}
KPL_API int32_t UnlockEntryPassword(void*, PPwEntry) {
    ++g_state.unlockCalls;
    return 1;
}
KPL_API uint32_t PE_GetGroupID(PPwEntry e) {
    return entryOf(e)->groupId;
}
KPL_API PTChar PE_GetURL(PPwEntry e) {
    return text(entryOf(e)->url);
}
KPL_API PTChar PE_GetTitle(PPwEntry e) {
    return text(entryOf(e)->title);
}
KPL_API PTChar PE_GetUserName(PPwEntry e) {
    return text(entryOf(e)->userName);
}
KPL_API PTChar PE_GetPasswordPtr(PPwEntry e) {
    return text(entryOf(e)->password);
}
KPL_API PTChar PE_GetNotes(PPwEntry e) {
    // A library may hand out null for an absent text.
    return entryOf(e)->notes.empty() ? nullptr : text(entryOf(e)->notes);
}
KPL_API PPwGroup GetGroup(void*, uint32_t) {
    return nullptr;
}
// Linear scan, counted per call so tests can check one lookup per group id and load.
KPL_API PPwGroup GetGroupById(void*, uint32_t idGroup) {
    ++g_state.groupByIdCalls;
    for (auto& r : g_records)
        if (r.record.uGroupId == idGroup)
            return &r.record;
    return nullptr;
}
KPL_API PTChar PG_GetName(PPwGroup g) {
    return static_cast<KplGroupRecord*>(g)->pszGroupName;
}
KPL_API uint32_t GetGroupIdByIndex(void*, uint32_t) {
    return 0;
}
KPL_API PTChar PE_GetBinaryDesc(PPwEntry e) {
    return text(entryOf(e)->binaryDesc);
}
KPL_API const uint8_t* PE_GetBinaryData(PPwEntry e) {
    return entryOf(e)->binaryData;
}
#if defined(FAKE_EXPORTS_ALL)
// Left out of the "partial" build, whose load must then fail.
KPL_API uint32_t PE_GetBinaryDataLength(PPwEntry e) {
    return entryOf(e)->binaryLength;
}
#endif

#if defined(FAKE_OPTIONAL_ALL) || defined(FAKE_OPTIONAL_SOME)
KPL_API uint32_t GetDatabaseFormat(void*) {
    return 2;
}
KPL_API const uint8_t* PE_GetUuid(PPwEntry e) {
    return entryOf(e)->uuidNull ? nullptr : entryOf(e)->uuid.data();
}
KPL_API uint32_t PE_GetBinaryCount(PPwEntry e) {
    return static_cast<uint32_t>(entryOf(e)->binaries.size());
}
KPL_API PTChar PE_GetBinaryDescN(PPwEntry e, uint32_t i) {
    auto& list = entryOf(e)->binaries;
    return i < list.size() ? text(list[i].desc) : nullptr;
}
KPL_API const uint8_t* PE_GetBinaryDataN(PPwEntry e, uint32_t i) {
    auto& list = entryOf(e)->binaries;
    return i < list.size() ? list[i].data : nullptr;
}
#if defined(FAKE_OPTIONAL_ALL)
// Only the "ALL" build has this, so the "SOME" build has an incomplete attachment list.
KPL_API uint32_t PE_GetBinaryDataLengthN(PPwEntry e, uint32_t i) {
    auto& list = entryOf(e)->binaries;
    return i < list.size() ? list[i].length : 0;
}
#endif
KPL_API int32_t PE_IsInRecycleBin(PPwEntry e) {
    return entryOf(e)->inRecycleBin ? 1 : 0;
}
#endif

#endif
}
