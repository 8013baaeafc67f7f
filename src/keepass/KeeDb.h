#pragma once

#include "keepass/Account.h"
#include "prompt/Prompt.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <stdexcept>

namespace keepass {

// A database error from the library: the formatted message for the user (two
// lines: what failed with the status, then what the status means) and the
// library's status code.
class DbError : public std::runtime_error {
public:
    DbError(const QString& message, int status);
    [[nodiscard]] const QString& message() const { return m_message; }
    [[nodiscard]] int status() const { return m_status; }

private:
    QString m_message;
    int m_status;
};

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
    std::unique_ptr<Impl> d;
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

// Loads the library (reporting through the prompt), opens the database and
// appends one account per entry to accounts, in database order. Returns false
// only when the library could not be loaded. Throws DbError when the key cannot
// be set ("Error setting password (#%d)") or the database cannot be opened
// ("Error opening database (#%d)"); the message's second line is the status's
// StatusReason (LibStatus.h). A non-empty keyFile is combined with the
// password (which may then be empty). The library tells a KeePass 1.x file from
// a KeePass 2 one; when it has the optional entry points, an account gets every
// attachment of its entry and the entry's UUID, and an entry in the recycle bin
// starts unticked (as one in a "Backup" group does). databaseId (when given)
// receives the opened file's DatabaseIdentity, empty when it cannot be read.
[[nodiscard]] bool LoadKeePassDb(const QString& libPath, const QString& masterPassword, const QString& dbFileName,
                                 AccountList& accounts, prompt::Prompt& prompt, const QString& keyFile = {},
                                 QByteArray* databaseId = nullptr);

} // namespace keepass
