/*
 * Builds the receipt's entries from the loaded accounts before anything is sent. ReceiptEntriesOf
 * calls ReceiptEntryOf for each non-null slot. ReceiptEntryOf takes the identity fields, sets the
 * starting outcome from the tick, hashes each attachment through hashOf and collects what the
 * account cannot hold through NotCarriedOf. ReceiptEntryIndexes maps each list slot to its entry's
 * position. The why texts and ReceiptTotals give the wording and the counts per outcome.
 */
#include "import/Receipt.h"

#include "keepass/KeeDb.h"
#include "server/Vlt.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace importer {

QString EntryOutcomeName(EntryOutcome outcome) {
    switch (outcome) {
    case EntryOutcome::Stored:
        return QStringLiteral("stored");
    case EntryOutcome::PartlyStored:
        return QStringLiteral("partly_stored");
    case EntryOutcome::Failed:
        return QStringLiteral("failed");
    case EntryOutcome::Unticked:
        return QStringLiteral("unticked");
    case EntryOutcome::Skipped:
        return QStringLiteral("skipped");
    case EntryOutcome::NotReached:
        return QStringLiteral("not_reached");
    case EntryOutcome::InDoubt:
        return QStringLiteral("in_doubt");
    case EntryOutcome::Planned:
        return QStringLiteral("planned");
    }
    // Reached only for a value outside the enumerators, which gets an empty name.
    return QString();
}

namespace {

// Lower-case hex SHA-256 of size bytes at data.
QByteArray sha256Hex(const uint8_t* data, std::size_t size) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    ::SHA256(data, size, digest.data());
    return QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<qsizetype>(digest.size())).toHex();
}

QByteArray hashOf(const keepass::DataFileEntry& file) {
    // Bytes held in memory are hashed as they are. A zero size falls through, because the
    // library's hash is preferred next.
    if (file.Ptr() != nullptr && file.Size() > 0) {
        return sha256Hex(file.Ptr(), static_cast<std::size_t>(file.Size()));
    }
    // Without bytes, the library's own hash is taken and converted to hex.
    if (!file.Sha256().isEmpty()) {
        return file.Sha256().toHex();
    }
    // Nothing is what an empty attachment sends.
    if (file.Size() == 0) {
        // Hashing zero bytes still needs a valid pointer, hence the one static byte; with a size
        // of 0 it is never read.
        static const uint8_t none = 0;
        return sha256Hex(&none, 0);
    }
    // When the bytes are missing, the size is not zero and the library has no hash, the hash stays
    // empty.
    return QByteArray();
}

} // namespace

QList<NotCarried> NotCarriedOf(const keepass::KeePass2VltEntry& account) {
    QList<NotCarried> out;
    const keepass::EntryFacts& facts = account.Facts();
    if (facts.historyCount > 0) {
        // The count is clamped to INT_MAX because NotCarried::count is an int while historyCount
        // is a quint32.
        out.append(NotCarried{
            QStringLiteral("history"), {}, -1, static_cast<int>(std::min<quint32>(facts.historyCount, INT_MAX))});
    }
    if (facts.ownIcon) {
        out.append(NotCarried{QStringLiteral("icon")});
    }
    // A KeePass 2 entry's expiry goes as an "Expires:" line of the notes.
    if (facts.hasExpiry && !facts.expiryInNotes) {
        out.append(NotCarried{QStringLiteral("expiry")});
    }
    if (facts.ownAutoType) {
        out.append(NotCarried{QStringLiteral("auto-type")});
    }
    // Unless the run carried its fields as text, one notes line names it.
    if (facts.passkey) {
        out.append(NotCarried{QStringLiteral("passkey")});
    }
    // The secrets are all in the notes, but not as one TOTP the user can trust:
    // several that disagree, or fields that name no secret a program can use.
    if (facts.totpConflict) {
        out.append(NotCarried{QStringLiteral("totp-conflict")});
    }
    if (facts.totpUnreadable) {
        out.append(NotCarried{QStringLiteral("totp-unreadable")});
    }
    // Protected fields are named here only when the load left them out of the notes. Otherwise
    // ReceiptEntryOf lists them as protectedInNotes, so a field appears in one place or the other.
    if (account.ProtectedFieldsLeftOut()) {
        for (const QString& name : account.ProtectedFields()) {
            out.append(NotCarried{QStringLiteral("protected-field"), name});
        }
    }
    for (int j = 0; j < account.DataFilesCount(); ++j) {
        const keepass::DataFileEntry& file = account.DataFiles(j);
        // Only the size limit is checked here, and the size goes into the item's size member.
        if (file.Size() > vlt::MaxAttachmentSize) {
            out.append(NotCarried{QStringLiteral("attachment-too-large"), file.Name(), file.Size()});
        }
    }
    // What the readers passed over: a name without bytes, or bytes without a name.
    for (const keepass::LeftOutAttachment& file : account.LeftOutAttachments()) {
        if (!file.name.isEmpty()) {
            out.append(NotCarried{QStringLiteral("empty-attachment"), file.name});
        }
    }
    // A second pass keeps every named left-out attachment ahead of every unnamed one, whatever
    // their order in the list.
    for (const keepass::LeftOutAttachment& file : account.LeftOutAttachments()) {
        if (file.name.isEmpty()) {
            out.append(NotCarried{QStringLiteral("unnamed-attachment")});
        }
    }
    // Their bytes stay in the database the XML was exported from.
    for (const QString& name : account.NotInExportAttachments()) {
        out.append(NotCarried{QStringLiteral("attachment-not-in-export"), name});
    }
    return out;
}

QString UntickedWhy(const keepass::KeePass2VltEntry& account) {
    // The checks run in this order, so an entry in the recycle bin that is also expired reads
    // "recycle bin".
    if (account.InRecycleBin()) {
        return QStringLiteral("recycle bin");
    }
    if (keepass::IsBackupGroup(account.GroupName())) {
        return QStringLiteral("Backup group");
    }
    return account.ExpiredAtLoad() ? QStringLiteral("expired") : QStringLiteral("unticked by the user");
}

QString SkippedWhy() {
    return QStringLiteral("stored by an earlier import");
}

QString ChangedWhy() {
    return QStringLiteral("changed since it was stored");
}

QString AbortedWhy() {
    return QStringLiteral("aborted by the user");
}

QString ServerStoppedWhy() {
    return QStringLiteral("the server stopped answering");
}

ReceiptEntry ReceiptEntryOf(const keepass::KeePass2VltEntry& account) {
    ReceiptEntry entry;
    entry.uuid = account.Uuid();
    entry.title = account.EntryTitle();
    entry.sentTitle = account.Title();
    entry.group = account.GroupPath();
    if (account.Selected()) {
        // A ticked account starts as NotReached with no why until the run sets another outcome.
        entry.outcome = EntryOutcome::NotReached;
    } else {
        entry.outcome = EntryOutcome::Unticked;
        entry.why = UntickedWhy(account);
    }
    for (int j = 0; j < account.DataFilesCount(); ++j) {
        const keepass::DataFileEntry& file = account.DataFiles(j);
        // Each attachment starts with the entry's outcome and no record id.
        entry.attachments.append(ReceiptAttachment{file.Name(), file.Size(), hashOf(file), entry.outcome, {}});
    }
    entry.notCarried = NotCarriedOf(account);
    if (!account.ProtectedFieldsLeftOut()) {
        entry.protectedInNotes = account.ProtectedFields();
    }
    return entry;
}

ReceiptEntries ReceiptEntriesOf(const keepass::AccountList& accounts) {
    ReceiptEntries entries;
    entries.reserve(static_cast<qsizetype>(accounts.size()));
    for (const auto& account : accounts) {
        // Null slots produce no entry, which is why ReceiptEntryIndexes is needed to find a slot's
        // entry.
        if (account) {
            entries.append(ReceiptEntryOf(*account));
        }
    }
    return entries;
}

std::vector<int> ReceiptEntryIndexes(const keepass::AccountList& accounts) {
    std::vector<int> indexes;
    indexes.reserve(accounts.size());
    int next = 0;
    for (const auto& account : accounts) {
        // The numbering skips null slots: slots [a, null, b] give [0, -1, 1], the positions that
        // ReceiptEntriesOf gives them.
        indexes.push_back(account ? next++ : -1);
    }
    return indexes;
}

void ReceiptTotals::add(EntryOutcome outcome) {
    // Every outcome counts toward entries, so entries equals the sum of the eight counters.
    ++entries;
    switch (outcome) {
    case EntryOutcome::Stored:
        ++stored;
        break;
    case EntryOutcome::PartlyStored:
        ++partlyStored;
        break;
    case EntryOutcome::Failed:
        ++failed;
        break;
    case EntryOutcome::Unticked:
        ++unticked;
        break;
    case EntryOutcome::Skipped:
        ++skipped;
        break;
    case EntryOutcome::NotReached:
        ++notReached;
        break;
    case EntryOutcome::InDoubt:
        ++inDoubt;
        break;
    case EntryOutcome::Planned:
        ++planned;
        break;
    }
}

ReceiptTotals TotalsOf(const ReceiptEntries& entries) {
    ReceiptTotals totals;
    for (const ReceiptEntry& entry : entries) {
        totals.add(entry.outcome);
    }
    return totals;
}

} // namespace importer
