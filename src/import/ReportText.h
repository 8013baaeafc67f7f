#pragma once

// The report of a run, laid out in one place: the report window styles its
// runs of text, kdb2vlt prints its lines. Also the texts of the report's
// failure messages and closing lines.

#include <QList>
#include <QString>
#include <QStringList>

namespace importer {

// One failed record: the account title or attachment name, and why.
// Why an entry no route took was not sent (report and receipt).
[[nodiscard]] QString NoRouteWhy();

struct ReportFailure {
    QString label;
    QString message;
};

// How many entries of the database each outcome took, for the report's last
// line (AccountedText). notSent: unticked, skipped and not reached.
struct AccountedEntries {
    int entries = 0;
    int stored = 0;
    int partlyStored = 0;
    int failed = 0;
    int inDoubt = 0;
    int notSent = 0;
};

// One safebox of a run that routes groups to safeboxes (Routes.h): its
// name as shown, its id, the ticked accounts it was given and how many of
// their entries were stored (whole or in part) and failed (or are in doubt).
struct TargetCount {
    QString name;
    int id = 0;
    int accounts = 0;
    int stored = 0;
    int failed = 0;
    friend bool operator==(const TargetCount&, const TargetCount&) = default;
};

// What a report shows (ReportOf makes it from a run's result). Every member
// has its default, so a report can name only the members it sets.
struct Report {
    QString target{}; // the name after "Imported to "
    int stored = 0;
    int failed = 0;
    // Accounts an earlier run stored, left out: a "Skipped:" line under the
    // counts when more than none.
    int skipped = 0;
    bool aborted = false; // adds the broken-by-user line
    QList<ReportFailure> failures{};
    // The journal could not be used (JournalReadErrorText,
    // JournalWriteErrorText); empty: none.
    QString notice{};
    // Accounts sent that a later run cannot skip (NotResumableText after the
    // notice when more than none).
    int notResumable = 0;
    // The server stopped answering (ServerStoppedText), or the user stopped
    // the run with accounts left (NotSentText); empty: none.
    QString closingLine{};
    // Records whose upload went out without an answer: neither stored nor
    // failed. An "In doubt:" line under the counts when more than none, and
    // a details line each (label, and why no answer came).
    QList<ReportFailure> inDoubt{};
    // Labels of records that an earlier, stopped run left in doubt and this
    // run found on the server: counted stored, a details line each.
    QStringList foundStored{};
    // Labels of accounts skipped as stored by an earlier run whose entry
    // changed in the database since: not sent again, a details line each
    // (ChangedSinceStoredText).
    QStringList changed{};
    // Every entry accounted for: the last line, after an empty line, when
    // entries is more than none; with seeReceipt it points at the receipt.
    AccountedEntries accounted{};
    bool seeReceipt = false;
    // A routed run: a count line per safebox, and the titles of the ticked
    // entries that no route took (not sent: a count line and a details line
    // each). Both empty for a run into one safebox.
    QList<TargetCount> targets{};
    QStringList noRoute{};
};

// The styles of the report window. Each run of text names its whole style,
// so a renderer sets it anew for every run.
enum class ReportStyle { Plain, Bold, Italic, Underline };
struct ReportRun {
    QString text;
    ReportStyle style = ReportStyle::Plain;
};
using ReportLine = QList<ReportRun>; // empty: an empty line

// The report line by line, in the order it reads: "Imported to" and the
// target, the counts, "Details:", one line per failure, per record in doubt,
// per record found stored and per account changed since stored, then (each after an empty line) the
// broken-by-user line, the notice, the accounts without a UUID of their own,
// the closing line, the entries accounted for.
[[nodiscard]] QList<ReportLine> ReportLayout(const Report& report);
// How many of those lines the summary takes, up to the empty line after
// "Details:": the index of the first line after it.
[[nodiscard]] int ReportSummaryLines(const Report& report);
// The same lines as plain text.
[[nodiscard]] QStringList ReportLines(const Report& report);
// One failure as plain text: label, ":", the tabs for the label's length, message.
[[nodiscard]] QString ReportFailureLine(const QString& label, const QString& message);

// The report message of a transfer the user stopped (and of the rest of that
// account's attachments, which are then not sent).
[[nodiscard]] QString StoppedByUserText();
// Added to the message of a file record that the server created although its
// content did not arrive.
[[nodiscard]] QString CreatedWithoutContentNote();
// The report's closing line when the server stopped answering.
[[nodiscard]] QString ServerStoppedText(int notSent);
// The closing line of a run the user stopped with ticked accounts left:
// kdb2vlt's, and the window's.
[[nodiscard]] QString NotSentText(int notSent);
[[nodiscard]] QString NotSentImportAgainText(int notSent);
// The details message of a record in doubt; reason: why no answer came.
[[nodiscard]] QString InDoubtText(const QString& reason);
// Added to the reason of a file record in doubt.
[[nodiscard]] QString InDoubtFileNote();
// The details line of a record that an earlier, stopped run left in doubt
// and this run found on the server.
[[nodiscard]] QString FoundStoredText(const QString& label);
// The details line of an account skipped as stored by an earlier run whose
// entry changed in the database since.
[[nodiscard]] QString ChangedSinceStoredText(const QString& label);
// The report's last line: "All %d entries accounted for: %d stored, %d not
// sent (see the receipt)." naming only the outcomes that happened.
[[nodiscard]] QString AccountedText(const AccountedEntries& counts, bool seeReceipt);
// The report's line on accounts without a UUID of their own.
[[nodiscard]] QString NotResumableText(int count);
// The report's notice when the journal of stored accounts cannot be used.
[[nodiscard]] QString JournalReadErrorText(const QString& path, const QString& reason);
[[nodiscard]] QString JournalWriteErrorText(const QString& path, const QString& reason);

} // namespace importer
