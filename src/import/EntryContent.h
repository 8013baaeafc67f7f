#pragma once

// What the journal keeps of an entry it records as stored: a hash of what
// was sent, so that a later run can tell that the entry changed in the
// database since.

#include "import/Receipt.h"
#include "keepass/Account.h"

#include <QByteArray>
#include <QList>

namespace importer {

// The SHA-256 (32 raw bytes) over, in this order and each with its length:
// a version tag; the entry's own title (EntryTitle, not the title made unique
// for the upload, so that another entry of the same title added later does
// not make this one "changed"); the user name, URL, password, notes and
// description as sent (a KeePass 2 entry's custom fields, protected ones too,
// and its own tags are in the notes, so they count); the path of the entry's
// group (GroupPath, which the tags are made of, whichever of name or path
// they are set from, so that switching that setting changes no entry); then
// the attachments the account holds, each with its name, size and SHA-256.
// Not part of it: the tick, the recycle bin, and what no account carries
// (History, icon, expiry, auto-type).
//
// attachments: the receipt's attachments of the account (ReceiptEntryOf), in
// the account's order, whose hashes were taken once for the receipt; one
// whose hash is unknown counts by its name and size alone.
[[nodiscard]] QByteArray EntryContentHash(const keepass::KeePass2VltEntry& account,
                                          const QList<ReceiptAttachment>& attachments);

} // namespace importer
