#include "keepass/KeePassLib.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace keepass {

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEEPASS_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KEEPASS_LEAK_CHECKED 1
#endif
// The leak checker runs after the exit routines. Unmapping the library (and
// the crypto library it pulled in) first would turn every block that only
// their globals still reference into a reported leak without a symbol, so
// sanitizer builds leave the module mapped at exit.
#ifdef KEEPASS_LEAK_CHECKED
constexpr bool keepMappedForLeakCheck = true;
#else
constexpr bool keepMappedForLeakCheck = false;
#endif

// Process-wide binding state: the first library that binds stays in use until
// the process ends.
struct BindingState {
    bool loaded = false;
    void* handle = nullptr;
    KeePassApi api;

    // Releasing the module is the binding's exit routine: no entry point is
    // called first, so the manager is never deleted and no database closed.
    ~BindingState() { release(); }

    void release() {
        if (loaded && handle && !keepMappedForLeakCheck)
            dlclose(handle);
        handle = nullptr;
        loaded = false;
        api = KeePassApi{};
    }
};

BindingState& state() {
    // Constructed on first use, destroyed at exit after everything constructed later.
    static BindingState s;
    return s;
}

// Registers the exit routine when the binding starts up, before main().
[[maybe_unused]] const bool registeredAtStartUp = (static_cast<void>(state()), true);

template <typename Fn> bool bind(void* handle, const char* name, Fn& slot) {
    // dlsym returns an object pointer; POSIX guarantees it converts to a function pointer.
    slot = reinterpret_cast<Fn>(dlsym(handle, name));
    return slot != nullptr;
}

bool bindAll(void* handle, KeePassApi& api) {
    bool ok = true;
    // In the order of the library's table; every lookup runs, as each address is kept.
#define KEEPASS_BIND(name) ok = bind(handle, #name, api.name) && ok
    KEEPASS_BIND(GetKeePassVersionString);
    KEEPASS_BIND(InitManager);
    KEEPASS_BIND(DeleteManager);
    KEEPASS_BIND(SetMasterKey);
    KEEPASS_BIND(GetNumberOfEntries);
    KEEPASS_BIND(GetNumberOfGroups);
    KEEPASS_BIND(GetNumberOfItemsInGroup);
    KEEPASS_BIND(GetNumberOfItemsInGroupN);
    KEEPASS_BIND(NewDatabase);
    KEEPASS_BIND(OpenDatabase);
    KEEPASS_BIND(SaveDatabase);
    KEEPASS_BIND(GetEntry);
    KEEPASS_BIND(GetLastEditedEntry);
    KEEPASS_BIND(UnlockEntryPassword);
    KEEPASS_BIND(PE_GetGroupID);
    KEEPASS_BIND(PE_GetURL);
    KEEPASS_BIND(PE_GetTitle);
    KEEPASS_BIND(PE_GetUserName);
    KEEPASS_BIND(PE_GetPasswordPtr);
    KEEPASS_BIND(PE_GetNotes);
    KEEPASS_BIND(GetGroup);
    KEEPASS_BIND(GetGroupById);
    KEEPASS_BIND(PG_GetName);
    KEEPASS_BIND(GetGroupIdByIndex);
    KEEPASS_BIND(PE_GetBinaryDesc);
    KEEPASS_BIND(PE_GetBinaryData);
    KEEPASS_BIND(PE_GetBinaryDataLength);
#undef KEEPASS_BIND
    return ok;
}

// The optional entry points never make a load fail.
void bindOptional(void* handle, KeePassApi& api) {
    (void)bind(handle, "GetDatabaseFormat", api.GetDatabaseFormat);
    (void)bind(handle, "PE_GetUuid", api.PE_GetUuid);
    (void)bind(handle, "GetRootGroupUuid", api.GetRootGroupUuid);
    (void)bind(handle, "PE_IsInRecycleBin", api.PE_IsInRecycleBin);
    (void)bind(handle, "PE_GetBinarySha256N", api.PE_GetBinarySha256N);
    (void)bind(handle, "PE_GetGroupPath", api.PE_GetGroupPath);
    (void)bind(handle, "PE_GetHistoryCount", api.PE_GetHistoryCount);
    (void)bind(handle, "PE_HasOwnIcon", api.PE_HasOwnIcon);
    (void)bind(handle, "PE_GetExpiry", api.PE_GetExpiry);
    (void)bind(handle, "PE_HasOwnAutoType", api.PE_HasOwnAutoType);
    (void)bind(handle, "PE_HasPasskey", api.PE_HasPasskey);
    (void)bind(handle, "PE_GetNotesFacts", api.PE_GetNotesFacts);
    (void)bind(handle, "SetMappingOptions", api.SetMappingOptions);
    if (!bind(handle, "GetProtectedFieldCount", api.GetProtectedFieldCount) ||
        !bind(handle, "GetProtectedFieldName", api.GetProtectedFieldName)) {
        api.GetProtectedFieldCount = nullptr;
        api.GetProtectedFieldName = nullptr;
    }
    if (!bind(handle, "PE_GetBinaryNotInFileCount", api.PE_GetBinaryNotInFileCount) ||
        !bind(handle, "PE_GetBinaryNotInFileDescN", api.PE_GetBinaryNotInFileDescN)) {
        api.PE_GetBinaryNotInFileCount = nullptr;
        api.PE_GetBinaryNotInFileDescN = nullptr;
    }
    bool list = bind(handle, "PE_GetBinaryCount", api.PE_GetBinaryCount);
    list = bind(handle, "PE_GetBinaryDescN", api.PE_GetBinaryDescN) && list;
    list = bind(handle, "PE_GetBinaryDataN", api.PE_GetBinaryDataN) && list;
    list = bind(handle, "PE_GetBinaryDataLengthN", api.PE_GetBinaryDataLengthN) && list;
    if (!list) {
        api.PE_GetBinaryCount = nullptr;
        api.PE_GetBinaryDescN = nullptr;
        api.PE_GetBinaryDataN = nullptr;
        api.PE_GetBinaryDataLengthN = nullptr;
    }
}

QString executableDir() {
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    const QString target = self.symLinkTarget();
    return target.isEmpty() ? QString() : QFileInfo(target).absolutePath();
}

} // namespace

QStringList KeePassLibSearchFolders() {
    QStringList folders;
    const QString exeDir = executableDir();
    if (!exeDir.isEmpty()) {
        folders << exeDir;
        // The installed layout: <prefix>/bin/kdb2vlt and <prefix>/lib/keepass/.
        folders << QDir::cleanPath(exeDir + QStringLiteral("/../lib/keepass"));
    }
    folders << QStringLiteral("/usr/local/lib/keepass") << QStringLiteral("/opt/keepass")
            << QStringLiteral("/usr/local/lib") << QStringLiteral("/usr/lib/keepass");
    const QString arch = QStringLiteral(KEEPASS_LIB_ARCH);
    if (!arch.isEmpty())
        folders << QStringLiteral("/usr/lib/") + arch;
    folders << QStringLiteral("/usr/lib");
    return folders;
}

QString FindKeePassLibIn(const QStringList& folders) {
    const QString names[] = {QString::fromLatin1(KeePassLibC32Name), QString::fromLatin1(KeePassLibPlainName)};
    for (const QString& folder : folders) {
        if (folder.isEmpty())
            continue;
        const QDir dir(folder);
        for (const QString& name : names) {
            const QString path = dir.filePath(name);
            if (QFileInfo(path).isFile())
                return path;
        }
    }
    return {};
}

QString FindKeePassLib() {
    // Never the current folder: that is wherever the user happens to stand (a
    // downloads folder), and the library's code runs with the master password
    // in reach.
    return FindKeePassLibIn(KeePassLibSearchFolders());
}

util::Expected<void, LoadError> LoadKeePassLib(const QString& libPath) {
    BindingState& s = state();
    if (s.loaded)
        return {};

    // A library named explicitly is loaded as given. dlopen would look a name
    // without a slash up in LD_LIBRARY_PATH and the system's library folders;
    // a bare name given here means the file of that name in the current folder.
    QString openPath = libPath;
    if (!libPath.isEmpty() && !libPath.contains(QLatin1Char('/')))
        openPath = QStringLiteral("./") + libPath;

    void* handle =
        openPath.isEmpty() ? nullptr : dlopen(QFile::encodeName(openPath).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return util::Unexpected(
            LoadError{LoadError::Kind::LibraryMissing, 0, QStringLiteral("Cannot load %1").arg(libPath)});

    KeePassApi api;
    if (!bindAll(handle, api)) {
        dlclose(handle);
        return util::Unexpected(LoadError{
            LoadError::Kind::LibraryInvalid, 0,
            QStringLiteral("File \"%1\" is not valid %2 or %3")
                .arg(libPath, QString::fromLatin1(KeePassLibC32Name), QString::fromLatin1(KeePassLibPlainName))});
    }
    bindOptional(handle, api);
    s.handle = handle;
    s.api = api;
    s.loaded = true;
    return {};
}

bool KeePassLibLoaded() {
    return state().loaded;
}

const KeePassApi& keePassApi() {
    return state().api;
}

void UnloadKeePassLib() {
    state().release();
}

} // namespace keepass
