#pragma once

#include "keepass/Account.h"
#include "keepass/LoadError.h"
#include "util/Expected.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

namespace keepass {

// The titles given out during one load, compared without regard to case under
// the user's locale (so "Mail" and "MAIL" are the same title).
class UsedTitles {
public:
    UsedTitles();
    ~UsedTitles();
    UsedTitles(const UsedTitles&) = delete;
    UsedTitles& operator=(const UsedTitles&) = delete;

    [[nodiscard]] bool contains(const QString& title) const;
    void add(const QString& title);
    [[nodiscard]] int size() const;
    // Room for about count titles, so a large load does not grow the index step by step.
    void reserve(int count);

private:
    friend QString UniqueTitle(UsedTitles&, const QString&, const QString&, int);
    struct Impl;
    std::unique_ptr<Impl> m_d;
};

// The title to use for an entry, already added to usedTitles: the entry's own
// title, or "<file name> - Rec <index+1>" when it is empty, followed by "(2)",
// "(3)", ... until it is not in usedTitles.
[[nodiscard]] QString UniqueTitle(UsedTitles& usedTitles, const QString& entryTitle, const QString& dbFileName,
                                  int entryIndex);

// The last component of the path without its extension; "\", ":" and "/" all
// separate components.
[[nodiscard]] QString FileNameWithoutExt(const QString& path);

// True when the group name is "Backup" in any case of the letters A to Z (no
// locale rules): entries of such a group start unticked.
[[nodiscard]] bool IsBackupGroup(const QString& groupName);

// Sets every account's tags to its group's path ("Ops/Servers") in place of
// the group's name ("Servers"), which the loader gives them. Which entries
// start ticked does not change: the "Backup" rule judges the name.
void UseGroupPathsAsTags(AccountList& accounts);

// Unticks every account whose entry's expiry is at or before nowUtc (seconds
// since 1970-01-01 UTC) and marks it ExpiredAtLoad; accounts without an expiry
// are left as they are.
void UntickExpired(AccountList& accounts, qint64 nowUtc);

// A run's choices of what a KeePass 2 entry's notes carry, beyond the
// mapping as written (the passkey line, no old passwords, protected fields
// carried). A library without SetMappingOptions maps as it always did.
struct MappingChoices {
    bool carryPasskeys = false;        // KPEX_PASSKEY_* fields as plain lines (the private key included)
    bool historyPasswords = false;     // "Previous password (YYYY-MM-DD): " lines
    bool leaveProtectedFields = false; // protected custom fields left out of the notes
};

// What a load gives: one account per entry, in database order, the opened
// file's DatabaseIdentity (empty when it cannot be read) and, for a KeePass 2
// database, its root group's UUID (16 bytes; empty for a 1.x file, or when the
// library does not give it). The UUID stays the same when the database is
// saved again; the file's identity does not.
struct LoadedDatabase {
    AccountList accounts;
    QByteArray databaseId;
    QByteArray rootUuid;
    // A KeePass 2 XML export: every password in it is in clear, and its
    // accounts may lack attachments that stay in the database
    // (KeePass2VltEntry::NotInExportAttachments).
    bool xmlExport = false;
};

// The library's GetDatabaseFormat for a KeePass 2 XML export.
constexpr uint32_t XmlExportFormat = 3;

// A file named *.xml (any case) is taken for a KeePass 2 XML export: it needs
// no password or key file. The library judges the file by its contents.
[[nodiscard]] bool IsXmlExportName(const QString& path);

// What a front end tells the user once after loading an XML export, one
// warning each: its passwords are in clear, and (when there are any) how many
// attachments it refers to without holding them. Empty for a database.
[[nodiscard]] QStringList XmlExportWarnings(const LoadedDatabase& loaded);

// The accounts of a load or its one error, never both: a load that fails
// half-way leaves no accounts behind.
using LoadResult = util::Expected<LoadedDatabase, LoadError>;

// Loads the library (LoadKeePassLib), opens the database and reads one account
// per entry. Shows nothing and throws nothing: a library that cannot be loaded
// gives its LoadError; a key the library refuses gives Key ("Error setting
// password (#%d)"), a database it cannot open gives Open ("Error opening
// database (#%d)"), each with the status and, on the text's second line, the
// status's StatusReason (LibStatus.h). A non-empty keyFile is combined with the
// password (which may then be empty). The library tells a KeePass 1.x file from
// a KeePass 2 one; when it has the optional entry points, an account gets every
// attachment of its entry and the entry's UUID, and an entry in the recycle bin
// starts unticked (as one in a "Backup" group does).
//
// Safe to call from any thread: loads run one at a time, since the library
// and its one manager are shared by the whole process. A caller that gives up
// on a load (abandoned set, from any thread) gets an empty LoadedDatabase: a
// load that was still waiting for its turn never reaches the library, and one
// already inside it reads no entries once the library returns. Every load that
// was given up on ends before the next one starts reading, so the accounts of
// the last load are never undercut by an earlier one that finished later.
//
// choices go to the library before it opens the file; a library that has
// SetMappingOptions and refuses them fails the load as Open. The accounts
// then say which protected fields their notes hold or left out, and a
// passkey counts as not carried unless the library carried it.
[[nodiscard]] LoadResult LoadKeePassDb(const QString& libPath, const QString& masterPassword, const QString& dbFileName,
                                       const QString& keyFile = {}, const std::atomic<bool>* abandoned = nullptr,
                                       const MappingChoices& choices = {});

} // namespace keepass
