#pragma once

// The import run: moves the ticked accounts of a loaded database into one
// safebox of a Vaultora server, and what it hands back.

#include "import/FrontEnd.h"
#include "import/Preflight.h"
#include "import/Receipt.h"
#include "import/ReportText.h"
#include "import/Routes.h"
#include "import/SafeboxLookup.h"
#include "import/Session.h"
#include "keepass/Account.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace importer {

// How a run ended.
enum class Outcome {
    ConnectionFailed, // first login failed: "Connection error: %s" or the TLS notice was shown
    SafeboxNotFound,  // "Cannot find "%s" safebox?" was shown
    // Only containment matched and the rules refuse it: no box was shown, the
    // front end names the candidates (ImportResult::candidates).
    SafeboxNotExact,
    // Two or more entries fit the name at one step: the error box named each
    // with its id (ImportResult::candidates), and none was taken.
    SafeboxAmbiguous,
    // The confirmation was answered with anything but Yes, or the question
    // about accounts stored by an earlier run was cancelled.
    NotConfirmed,
    // Ticked accounts cannot be moved whole (ImportResult::problems) and the
    // question whether to send the rest was answered with anything but Yes:
    // nothing was sent.
    ProblemsRefused,
    Completed, // the loop walked every account
    Aborted,   // the abort question was answered Yes
    // Accounts in a row got no HTTP answer at all (ServerStopAfter): the loop
    // stopped; the accounts after them were not sent and stay ticked.
    ServerStopped,
};

// What the run does with the entries that the journal of the target holds for
// the loaded database (entries that an earlier run stored).
enum class SkipStored {
    Ask,    // the window: RunFrontEnd::skipStored before the confirmation, which may also cancel the run
    Always, // kdb2vlt: skipped without a question
    Never,  // kdb2vlt --no-resume: sent like any other
};

struct ResumeSettings {
    // keepass::DatabaseIdentity of the loaded file (LoadedDatabase::databaseId),
    // which names the database in journal lines of earlier versions. Empty: no
    // journal is read or written (nor when no account has a UUID).
    QByteArray databaseId;
    SkipStored skip = SkipStored::Ask;
    // The root group UUID of a KeePass 2 database (LoadedDatabase::rootUuid),
    // which names it in the journal across saves; empty for a 1.x database,
    // whose entries the journal knows by their UUID alone.
    QByteArray rootUuid{};
};

// How many accounts in a row must get no HTTP answer at all (refused, reset,
// unknown host, TLS failure, deadline) before the run stops. An HTTP error
// answer of any status restarts the count.
inline constexpr int ServerStopAfter = 3;

struct ImportResult {
    Outcome outcome = Outcome::ConnectionFailed;
    // Every record tried is counted once: stored, failed or in doubt.
    int stored = 0;      // records stored (file records count one each), found stored included
    int failed = 0;      // records that failed
    QString safeboxName; // the chosen entry's display name (empty before resolution)
    int safeboxId = 0;
    // SafeboxNotExact: the entries that contain the name; SafeboxAmbiguous:
    // the entries that fit it.
    SafeboxEntries candidates;
    // ServerStopped and Aborted: ticked accounts after the last one tried.
    int notSent = 0;
    // Ticked accounts that the journal held and the run skipped: not sent,
    // counted neither stored nor failed, now unticked.
    int skipped = 0;
    // The labels of the skipped accounts whose entry changed in the database
    // since it was stored (EntryContentHash): counted in skipped, in order.
    QStringList changed;
    // The report's notice when the journal could not be read or written; the
    // run went on without it. Empty: none.
    QString journalProblem;
    // Ticked accounts without a UUID of their own (see ResumableUuids): sent
    // like any other, never skipped or journaled, so a later run cannot tell
    // whether they were stored. Counted only when the database has an
    // identity (ResumeSettings::databaseId).
    int notResumable = 0;
    // What the ticked accounts cannot take along, found before the first
    // request (empty when nothing): the records concerned still go, and fail
    // in the report, when the user sends the rest.
    QList<PreflightProblem> problems;
    // One per failed record, in the order they failed (as many as failed).
    QList<ReportFailure> failures;
    // Records whose request went out and got no answer (stopped by the user,
    // a broken connection, a deadline): the server may hold them. Neither
    // stored nor failed; the account stays ticked, and the journal remembers
    // it as in doubt. One per record (label, why no answer came).
    int inDoubt = 0;
    QList<ReportFailure> inDoubtRecords;
    // Account records that an earlier run left in doubt and that the server
    // now refused as "not unique": it holds them, so they count as stored
    // (and are journaled so). Their labels, in order.
    QStringList foundStored;
    // The receipt's entries: every account of the list once, in list order,
    // with what became of it (ReceiptEntriesOf before the run, then each
    // step's doing). Complete by the time the front end shows the report.
    // Empty in a plan's target: ReceiptOfPlan makes a plan's entries.
    ReceiptEntries entries;
    // When the run began and ended (UTC).
    QDateTime started;
    QDateTime finished;
    // How long the loop over the accounts took (0 when it did not start).
    qint64 sendingMs = 0;
    // The run's waits for a server that answered 429 or 503, and the time
    // they took, whichever request met them (the login and listing included).
    int busyWaits = 0;
    qint64 busyWaitedMs = 0;
    // A run that routes groups to safeboxes (routes given): every safebox
    // the routes and the fallback resolved to, once each, in the order of
    // the routes, with its counts; and for each slot of the list the index
    // of its target there (-1: no route, or an empty slot). Both empty for a
    // run into one safebox. safeboxName then joins the targets' names.
    QList<TargetCount> targets;
    QList<int> targetOf;
    // Ticked accounts that no route took, with no fallback safebox: not
    // sent, ticked still; their titles, in list order.
    QStringList noRoute;
    // The route (its origin: option or file and line) whose safebox could
    // not be resolved, when that ended the run.
    QString failedRoute;
};

// The UUIDs of accounts that the journal can tell apart: 16 bytes, not all
// zero, and no other account of the list with the same. An entry whose UUID
// is missing, did not decode or is shared would make one journal line stand
// for several entries, and a later run would leave out entries it never
// stored; such an account is always sent, never skipped or journaled.
[[nodiscard]] QSet<QByteArray> ResumableUuids(const keepass::AccountList& accounts);

// The whole Import: login, safebox resolution, the skip question (resume),
// confirmation, one fresh session per account, untick on success, journal
// entry once every record of the account is stored, report. When the skip
// leaves nothing ticked, NothingLeftText takes the confirmation's place and
// the report follows at once (outcome Completed). Never more than
// one session exists. Accounts must not be added or removed while it runs
// (front ends block input). However it ends, the front end is left with a
// blank, hidden progress, no abort request and a normal cursor.
//
// With routes, each ticked account goes to the safebox of the route that
// takes its group (MatchRoute), and to safeboxName only when none does;
// an empty safeboxName then leaves it unsent (NoRoute). Every target is
// resolved by the same rules on the one login before anything is asked or
// sent; the first that fails ends the run as a single target would
// (ImportResult::failedRoute names its route). One journal per target, one
// confirmation for all (RunFrontEnd::confirmRoutes).
[[nodiscard]] ImportResult ImportAccounts(const ServerSettings& settings, const QString& safeboxName,
                                          keepass::AccountList& accounts, RunFrontEnd& frontEnd,
                                          const TargetRules& rules = {}, const ResumeSettings& resume = {},
                                          const Routes& routes = {});

// Login and resolution only, through the same steps and with the same boxes
// as ImportAccounts, and no confirmation and no upload. outcome is Completed
// when the safebox was found. The cursor is normal again however it ends.
[[nodiscard]] ImportResult ResolveTarget(const ServerSettings& settings, const QString& safeboxName,
                                         SessionFrontEnd& frontEnd, const TargetRules& rules = {});

// What a run would do with one account of the list, known before it asks or
// sends anything.
enum class AccountFate {
    Send,     // ticked: the run sends it
    Unticked, // not ticked (or no account): the run passes it over
    // Ticked, and the journal of the target holds it (an earlier run stored
    // it): the run unticks it and sends nothing. Under SkipStored::Ask only
    // after Yes to the question; No sends it, Cancel ends the run.
    Skipped, // Ticked, and no route takes its group and no fallback safebox was
    // given: the run sends nothing of it (receipt: skipped, "no route").
    NoRoute,
};

struct PlannedAccount {
    int index = 0; // into the list the plan was made for
    AccountFate fate = AccountFate::Unticked;
    // Skipped, and the entry changed in the database since it was stored:
    // sending it again would make the server refuse or duplicate it.
    bool changed = false;
    // A routed plan: the safebox it goes to (listed name and id); id 0 for
    // a plan into one safebox and for no route.
    QString targetName{};
    int targetId = 0;
    friend bool operator==(const PlannedAccount&, const PlannedAccount&) = default;
};

// A run planned and nothing sent: the resolved target and every account's
// fate, by the very steps and journal rules of ImportAccounts.
struct ImportPlan {
    // As ResolveTarget gives it (outcome Completed when the safebox was
    // found), and once found, journalProblem (the journal could not be read,
    // so nothing is skipped) and notResumable as the run's report would give
    // them.
    ImportResult target;
    // One per account of the list, in list order; empty unless the target
    // was found.
    QList<PlannedAccount> accounts;
    // What the accounts to send cannot take along, as the run would find it.
    QList<PreflightProblem> problems;

    [[nodiscard]] int count(AccountFate fate) const;
};

// The receipt's entry of an account of a plan (its fate): planned, skipped
// or unticked, with the attachments the run would leave out failed and
// named in its why. Made one at a time as a plan's receipt is written
// (ReceiptOfPlan), not held for the whole list.
[[nodiscard]] ReceiptEntry PlannedEntry(const keepass::KeePass2VltEntry& account, AccountFate fate,
                                        bool changed = false);

// The dry run: logs in, resolves the target as ImportAccounts does (same
// boxes, same rules) and reads the target's journal as it would; sends and
// writes nothing and changes no tick.
// With routes, as ImportAccounts routes (target.targets, and each planned
// account's target).
[[nodiscard]] ImportPlan PlanImport(const ServerSettings& settings, const QString& safeboxName,
                                    const keepass::AccountList& accounts, SessionFrontEnd& frontEnd,
                                    const TargetRules& rules = {}, const ResumeSettings& resume = {},
                                    const Routes& routes = {});

// The report of a run that walked the accounts, under target: the counts, the
// failures and records in doubt, the broken-by-user line when aborted, the
// journal's notice and, when the server stopped answering, ServerStoppedText,
// or when aborted with accounts left, NotSentText.
[[nodiscard]] Report ReportOf(const ImportResult& result, const QString& target);

} // namespace importer
