#pragma once

#include "keepass/LoadError.h"
#include "util/Expected.h"

#include <KeePassLibC.h>

#include <QString>
#include <QStringList>

namespace keepass {

// The two names the KeePass C library goes by.
inline constexpr char KeePassLibC32Name[] = "KeePassLibC32.so";
inline constexpr char KeePassLibPlainName[] = "KeePassLib.so";

// The 27 entry points, bound by name in this order; all are required, even
// those the system never calls, so a file that lacks one is rejected. The
// optional ones after them come with a library that reads KeePass 2 files.
struct KeePassApi {
    decltype(&::GetKeePassVersionString) GetKeePassVersionString = nullptr;
    decltype(&::InitManager) InitManager = nullptr;
    decltype(&::DeleteManager) DeleteManager = nullptr;
    decltype(&::SetMasterKey) SetMasterKey = nullptr;
    decltype(&::GetNumberOfEntries) GetNumberOfEntries = nullptr;
    decltype(&::GetNumberOfGroups) GetNumberOfGroups = nullptr;
    decltype(&::GetNumberOfItemsInGroup) GetNumberOfItemsInGroup = nullptr;
    decltype(&::GetNumberOfItemsInGroupN) GetNumberOfItemsInGroupN = nullptr;
    decltype(&::NewDatabase) NewDatabase = nullptr;
    decltype(&::OpenDatabase) OpenDatabase = nullptr;
    decltype(&::SaveDatabase) SaveDatabase = nullptr;
    decltype(&::GetEntry) GetEntry = nullptr;
    decltype(&::GetLastEditedEntry) GetLastEditedEntry = nullptr;
    decltype(&::UnlockEntryPassword) UnlockEntryPassword = nullptr;
    decltype(&::PE_GetGroupID) PE_GetGroupID = nullptr;
    decltype(&::PE_GetURL) PE_GetURL = nullptr;
    decltype(&::PE_GetTitle) PE_GetTitle = nullptr;
    decltype(&::PE_GetUserName) PE_GetUserName = nullptr;
    decltype(&::PE_GetPasswordPtr) PE_GetPasswordPtr = nullptr;
    decltype(&::PE_GetNotes) PE_GetNotes = nullptr;
    decltype(&::GetGroup) GetGroup = nullptr;
    decltype(&::GetGroupById) GetGroupById = nullptr;
    decltype(&::PG_GetName) PG_GetName = nullptr;
    decltype(&::GetGroupIdByIndex) GetGroupIdByIndex = nullptr;
    decltype(&::PE_GetBinaryDesc) PE_GetBinaryDesc = nullptr;
    decltype(&::PE_GetBinaryData) PE_GetBinaryData = nullptr;
    decltype(&::PE_GetBinaryDataLength) PE_GetBinaryDataLength = nullptr;

    // Optional entry points, which KeePass's own library lacks: each is null when
    // the library does not export it, and the load succeeds all the same. The
    // four attachment functions are bound together or not at all, since a count
    // is of no use without the functions that read what it counts.
    decltype(&::GetDatabaseFormat) GetDatabaseFormat = nullptr;
    decltype(&::PE_GetUuid) PE_GetUuid = nullptr;
    decltype(&::GetRootGroupUuid) GetRootGroupUuid = nullptr;
    decltype(&::PE_GetBinaryCount) PE_GetBinaryCount = nullptr;
    decltype(&::PE_GetBinaryDescN) PE_GetBinaryDescN = nullptr;
    decltype(&::PE_GetBinaryDataN) PE_GetBinaryDataN = nullptr;
    decltype(&::PE_GetBinaryDataLengthN) PE_GetBinaryDataLengthN = nullptr;
    decltype(&::PE_IsInRecycleBin) PE_IsInRecycleBin = nullptr;
    decltype(&::PE_GetBinarySha256N) PE_GetBinarySha256N = nullptr;
    decltype(&::PE_GetGroupPath) PE_GetGroupPath = nullptr;
    decltype(&::PE_GetHistoryCount) PE_GetHistoryCount = nullptr;
    decltype(&::PE_HasOwnIcon) PE_HasOwnIcon = nullptr;
    decltype(&::PE_GetExpiry) PE_GetExpiry = nullptr;
    decltype(&::PE_HasOwnAutoType) PE_HasOwnAutoType = nullptr;
    decltype(&::PE_HasPasskey) PE_HasPasskey = nullptr;
    decltype(&::PE_GetNotesFacts) PE_GetNotesFacts = nullptr;
    // The run's mapping choices; the two that name protected fields come together.
    decltype(&::SetMappingOptions) SetMappingOptions = nullptr;
    decltype(&::GetProtectedFieldCount) GetProtectedFieldCount = nullptr;
    decltype(&::GetProtectedFieldName) GetProtectedFieldName = nullptr;
    decltype(&::PE_GetBinaryNotInFileCount) PE_GetBinaryNotInFileCount = nullptr;
    decltype(&::PE_GetBinaryNotInFileDescN) PE_GetBinaryNotInFileDescN = nullptr;

    // True when every attachment function is bound: an entry may then hold
    // several attachments.
    [[nodiscard]] bool hasAttachmentList() const { return PE_GetBinaryCount != nullptr; }
};

// The folders searched, in order: the executable's folder, <exe>/../lib/keepass,
// /usr/local/lib/keepass, /opt/keepass, then the system library folders. The
// current folder is never among them.
[[nodiscard]] QStringList KeePassLibSearchFolders();

// "<folder>/<name>" for the first folder holding either name (KeePassLibC32.so
// before KeePassLib.so); empty when none exists.
[[nodiscard]] QString FindKeePassLibIn(const QStringList& folders);

// FindKeePassLibIn over KeePassLibSearchFolders().
[[nodiscard]] QString FindKeePassLib();

// Loads the library and binds the 27 entry points (and whichever optional ones
// it exports), unless a library is already loaded (then it returns at once,
// whatever the path). The path is loaded as given; a bare name (no slash) is the
// file of that name in the current folder, never one found through the system's
// library path. Succeeds when the library is bound (now or before);
// otherwise gives the error, LibraryMissing ("Cannot load %s") or LibraryInvalid
// ("File "%s" is not valid KeePassLibC32.so or KeePassLib.so"), with the path
// as given, and the binding stays not loaded. Nothing is shown or thrown.
[[nodiscard]] util::Expected<void, LoadError> LoadKeePassLib(const QString& libPath);

// True once a load bound all 27 entry points; stays true for the process.
[[nodiscard]] bool KeePassLibLoaded();

// The bound entry points; every member is null until KeePassLibLoaded().
[[nodiscard]] const KeePassApi& keePassApi();

// Releases the module without calling any entry point. Runs at process exit
// on its own (registered when the binding starts up).
void UnloadKeePassLib();

} // namespace keepass
