#pragma once

// What became of every entry of the loaded database in one run, entry by
// entry: the receipt's entries. The run fills them as it goes (ImportRun.cpp),
// a dry run from its plan; ReceiptFile.h writes them out.

#include "keepass/Account.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace importer {

enum class EntryOutcome {
    Stored,       // every record stored, every attachment's content delivered
    PartlyStored, // some records stored, not all: why says which part is missing
    Failed,       // nothing stored: why is the report's message
    Unticked,     // not ticked: why says by whom or why
    Skipped,      // stored by an earlier import
    NotReached,   // the run ended before its turn
    InDoubt,      // a request went out without an answer: the server may hold it
    Planned,      // a dry run would send it
};

// The receipt's name of an outcome: "stored", "partly_stored", ...
[[nodiscard]] QString EntryOutcomeName(EntryOutcome outcome);

// A record the server created for an entry, with the id it returned.
struct ReceiptRecord {
    QString kind; // "account" or "file"
    QString id;
};

struct ReceiptAttachment {
    QString name;
    qint64 size = 0;
    // Lower-case hex SHA-256 of the bytes sent (or that would be sent); of
    // bytes the library did not keep, the library's own hash; empty when
    // neither is known.
    QByteArray sha256;
    EntryOutcome outcome = EntryOutcome::NotReached;
    QString record; // the id of its file record, when the server gave one
};

// One thing of an entry that its account cannot hold. count and size are
// written only when set (not negative), name only when not empty.
struct NotCarried {
    QString what;
    QString name{};
    qint64 size = -1;
    int count = -1;
    friend bool operator==(const NotCarried&, const NotCarried&) = default;
};

struct ReceiptEntry {
    QByteArray uuid; // 16 bytes, or empty when the library gives none
    QString title;
    QString sentTitle;
    QString group; // the path of the entry's group (Account::GroupPath)
    EntryOutcome outcome = EntryOutcome::NotReached;
    QString why;
    QList<ReceiptRecord> records;
    QList<ReceiptAttachment> attachments;
    QList<NotCarried> notCarried;
    // The protected custom fields that the account's notes hold in clear.
    QStringList protectedInNotes;
    // A run that routes groups to safeboxes: the safebox this entry went to
    // (its listed name and id); id 0: no route took it. Unused otherwise,
    // where the receipt's one target is every entry's.
    QString targetName{};
    int targetId = 0;
};
using ReceiptEntries = QList<ReceiptEntry>;

// The receipt's entries before anything is sent: one per account of the list,
// in list order (empty slots of the list are no entry); a ticked account not
// reached yet, an unticked one with its why. Attachments are hashed here.
[[nodiscard]] ReceiptEntries ReceiptEntriesOf(const keepass::AccountList& accounts);
// One account's entry of ReceiptEntriesOf, for a receipt made one entry at a
// time.
[[nodiscard]] ReceiptEntry ReceiptEntryOf(const keepass::KeePass2VltEntry& account);
// For each slot of the list, its entry's index in ReceiptEntriesOf, -1 for
// an empty slot.
[[nodiscard]] std::vector<int> ReceiptEntryIndexes(const keepass::AccountList& accounts);

// What the account cannot hold of its entry, as far as the loaded account
// tells, in this order: its History versions, its own icon, its expiry, its
// own auto-type, a passkey the notes do not carry, the protected fields the
// load left out of the notes, attachments over the upload limit, and the empty
// and unnamed ones the reader left out. The one place that names them.
[[nodiscard]] QList<NotCarried> NotCarriedOf(const keepass::KeePass2VltEntry& account);

// Why an account is not ticked: "recycle bin" for an entry the loader found
// there, "Backup group" for an account whose own group is one (judged by its
// name, whatever the tags hold), "expired" for one the load unticked because
// its expiry had passed, else "unticked by the user".
[[nodiscard]] QString UntickedWhy(const keepass::KeePass2VltEntry& account);

// The whys the run gives.
[[nodiscard]] QString SkippedWhy();       // "stored by an earlier import"
[[nodiscard]] QString ChangedWhy();       // "changed since it was stored"
[[nodiscard]] QString AbortedWhy();       // "aborted by the user"
[[nodiscard]] QString ServerStoppedWhy(); // "the server stopped answering"

struct ReceiptTotals {
    int entries = 0;
    int stored = 0;
    int partlyStored = 0;
    int failed = 0;
    int unticked = 0;
    int skipped = 0;
    int notReached = 0;
    int inDoubt = 0;
    int planned = 0;
    void add(EntryOutcome outcome);
    // Entries of which nothing went out: unticked, skipped, not reached.
    [[nodiscard]] int notSent() const { return unticked + skipped + notReached; }
};
[[nodiscard]] ReceiptTotals TotalsOf(const ReceiptEntries& entries);

} // namespace importer
