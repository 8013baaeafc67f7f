#pragma once

// The journal of stored entries: what lets a run that was cut short (Ctrl-C,
// a dead server, a closed window, a crash) be finished by a second run that
// sends only the rest. One file per server address, user and safebox, one
// line per stored entry, in hex: the database, the entry's UUID and the
// SHA-256 of what was sent (EntryContentHash), so that a later run can tell
// an entry changed since. The database is named by what KeePass keeps when it
// saves the file again: a KeePass 2 database's root group UUID, or 32 zeros
// for a 1.x database, which has no such field (its entries' UUIDs alone name
// them). An entry whose upload went out but got no answer (stopped, a broken
// connection) has the same line with " in-doubt" after it: the server may
// hold it; a later line without it says that it was stored after all.
//
// Lines of earlier versions, "<file identity> <uuid>" (keepass::
// DatabaseIdentity, 64 hex digits, then 32), are still read and count as
// stored, but only for the very file they were written for (a save changes
// its identity), and without what was sent: such an entry is never "changed".
// Earlier versions pass the lines of this one over (they take only lines of
// their own length). It holds no secret and no text from the database or the
// server, only hashes.

#include "util/Expected.h"

#include <QByteArray>
#include <QHash>
#include <QString>

namespace importer {

// Larger journal files are not read: no run stores that many entries.
inline constexpr qint64 MaxJournalBytes = 64 * 1024 * 1024;

// The folder of the journals: $XDG_STATE_HOME/keepasstovlt when that is an
// absolute path, else ~/.local/state/keepasstovlt.
[[nodiscard]] QString JournalFolder();

// The server address as the journal knows it: with "https://" when it had no
// scheme, scheme and host in lower case, without user info, default port,
// query, fragment or trailing slashes; so every spelling of one server's
// address names the same journal.
[[nodiscard]] QString NormalizedServerAddress(const QString& url);

// The journal file of one target inside folder: its name is a hash of the
// normalized address, the user name (in lower case) and the safebox id, so no
// text from outside becomes part of a path.
[[nodiscard]] QString JournalPath(const QString& folder, const QString& url, const QString& userName, int safeboxId);

// What a journal operation gives: nothing, or why it failed, as a reason for
// the report.
using JournalResult = util::Expected<void, QString>;

// One target's journal, read and written for one database. Never throws; a
// failure comes back as its reason.
class Journal {
public:
    // fileId: keepass::DatabaseIdentity of the loaded file, for the lines of
    // earlier versions (empty: none of them is read). rootUuid: the database's
    // root group UUID (16 bytes), empty (or all zero) for a 1.x file.
    Journal(QString path, QByteArray fileId, QByteArray rootUuid = {});
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Reads the entries recorded for this database. A missing folder or file
    // is an empty journal; lines that are not entries (a line torn by a kill)
    // are passed over. Only the user's own folder and file, which neither
    // group nor others may write to, and neither a symbolic link, are read:
    // anything else is a failure, as a journal someone else planted would
    // make a run leave out entries it never stored.
    [[nodiscard]] JournalResult load();
    // Stored.
    [[nodiscard]] bool contains(const QByteArray& uuid) const { return m_stored.contains(uuid); }
    [[nodiscard]] qsizetype size() const { return m_stored.size(); }
    // What was sent of a stored entry, as its last stored line gives it (raw
    // SHA-256); empty when that line is one of an earlier version.
    [[nodiscard]] QByteArray sentContent(const QByteArray& uuid) const { return m_stored.value(uuid); }
    // In doubt and not stored since.
    [[nodiscard]] bool inDoubt(const QByteArray& uuid) const {
        return m_inDoubt.contains(uuid) && !m_stored.contains(uuid);
    }
    // What was sent of an entry in doubt; empty when not in doubt, or its
    // line is one of an earlier version.
    [[nodiscard]] QByteArray inDoubtContent(const QByteArray& uuid) const {
        return inDoubt(uuid) ? m_inDoubt.value(uuid) : QByteArray();
    }

    // Appends the entry with what was sent of it (content: the raw SHA-256
    // of EntryContentHash) and hands it to the system at once, so a killed
    // process loses at most the entry it was storing. Creates the folder
    // (0700) and the file (0600) on first use, and uses them only on the
    // terms of load.
    [[nodiscard]] JournalResult record(const QByteArray& uuid, const QByteArray& content);
    // The same for an entry in doubt.
    [[nodiscard]] JournalResult recordInDoubt(const QByteArray& uuid, const QByteArray& content);

    [[nodiscard]] const QString& path() const { return m_path; }

private:
    // The journal's folder, opened once and checked on its descriptor, so
    // the folder checked is the one used; missing: it failed as it does not exist.
    [[nodiscard]] JournalResult openFolder(bool create, bool& missing);
    [[nodiscard]] JournalResult openForAppend();
    [[nodiscard]] JournalResult appendLine(const QByteArray& uuid, const QByteArray& content, QByteArrayView kind);
    [[nodiscard]] QByteArray fileName() const;

    QString m_path;
    QByteArray m_fileHex;
    QByteArray m_rootHex;
    // Entry UUID -> what was sent (empty: unknown, an earlier version's line).
    QHash<QByteArray, QByteArray> m_stored;
    QHash<QByteArray, QByteArray> m_inDoubt;
    int m_fd = -1;
    int m_folderFd = -1;
};

} // namespace importer
