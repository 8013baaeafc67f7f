#pragma once

#include <QByteArray>
#include <QString>

namespace keepass {

// How much of the file's start the identity covers: every KeePass header (a
// 1.x header is 124 bytes, a KeePass 2 one rarely more than a few hundred)
// and the first encrypted bytes after it.
inline constexpr qint64 IdentityPrefixBytes = 4096;

// What names one saved state of a database whatever the file is called: the
// SHA-256 of its first IdentityPrefixBytes bytes and its size. The header
// holds the seeds that KeePass draws anew at every save, so a copy or a
// renamed file is the same database and a file saved again is another one.
// Empty when the file cannot be read. Journals of earlier versions name the
// database by it; new journal lines use what survives a save (the entry's
// UUID, and a KeePass 2 database's root group UUID).
[[nodiscard]] QByteArray DatabaseIdentity(const QString& dbFileName);

} // namespace keepass
