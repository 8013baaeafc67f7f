#pragma once

// The import engine: moves the ticked accounts of a loaded database into one
// safebox of a Vaultora server. It owns no window: every box, cursor, progress
// text and report line goes through a FrontEnd, which the GUI, kdb2vlt and the
// tests each implement.

#include "keepass/Account.h"
#include "prompt/Prompt.h"
#include "server/ClientSettings.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

namespace vlt {
class Vlt;
}

namespace importer {

// The values of the main window's server fields (or the command line's
// options). A session is created from the first four and `client`; the access
// key is given to every session after its login.
struct ServerSettings {
    QString url, domain, userName, password, accessKey;
    vlt::ClientSettings client; // trusted CA file, time-outs, limits of every session
};

// One safebox as the server lists it: the display name and its id.
struct SafeboxEntry {
    QString name;
    int id = 0;
};
using SafeboxEntries = QList<SafeboxEntry>;

// Which step of the resolution matched the target name.
enum class SafeboxMatch {
    None,
    Exact,           // the entry is the name, or "/" and the name, character for character
    CaseInsensitive, // the same, without regard to case
    Id,              // the name is the id of a listed entry
    Containment,     // the entry contains the name, without regard to case
};

// What a resolution may accept besides an equal name.
struct TargetRules {
    // A name found only inside listed names is taken (the last such entry).
    // The window allows it because its confirmation names the chosen entry;
    // a run without a confirmation must not guess.
    bool acceptContainment = true;
    // A name of decimal digits may give the id of a listed safebox. A listed
    // name equal to it still wins.
    bool acceptId = false;
};

struct SafeboxChoice {
    int index = -1; // into the listing; -1 when nothing fits
    SafeboxMatch match = SafeboxMatch::None;
};

// What the engine needs from the window (or terminal) that runs it. All calls
// come from the thread that called the engine.
class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    // The message-box seam; every error, confirmation and notice goes here.
    virtual prompt::Prompt& prompt() = 0;
    // true: wait cursor; false: restore the cursor remembered by the front end.
    virtual void setBusy(bool busy) = 0;
    // Shown instead of "Connection error: %s" when the TLS layer is unavailable.
    virtual void showTlsNotice() = 0;
    virtual void showProgress() = 0;
    virtual void hideProgress() = 0;
    // Account line and the two counts, painted at once. Empty text blanks the
    // account line and clears the abort request (the front end does that).
    virtual void updateStatus(const QString& text, int stored, int failed) = 0;
    // The abort request set by the progress window's Abort (or Ctrl-C).
    virtual bool abortRequested() = 0;
    virtual void clearAbort() = 0;
    // Handles at most one waiting input event and returns at once.
    virtual void pumpOnce() = 0;
    // The account at this index was stored (by this run, or by an earlier
    // one and is skipped) and is now unticked in the model; the view writes
    // the unticked marker into its row (index + 1).
    virtual void accountStored(int index) = 0;
    // Empties the report before a run.
    virtual void clearReport() = 0;
    // One failure line of the report.
    virtual void reportError(const QString& label, const QString& message) = 0;
    // A line of the report that is no failure of a record: the journal of
    // stored entries could not be used (JournalReadErrorText,
    // JournalWriteErrorText). At most once per run, before showReport.
    virtual void reportNotice(const QString& text) = 0;
    // Writes the summary and shows the report; returns when the user closed it.
    // aborted adds the broken-by-user line; a closing line (the server stopped
    // answering) ends the report the same way; empty: none.
    virtual void showReport(int stored, int failed, bool aborted, const QString& closingLine) = 0;
    // Runs one blocking server call. The GUI may run it on a helper thread
    // while a local loop keeps the windows painted and lets only the progress
    // window's Abort through; a terminal or a test simply calls it. Must not
    // return before call() ended.
    virtual void runBlocking(const std::function<void()>& call) { call(); }
    // The flag that stops the transfer in flight at once (Abort during a
    // request, Ctrl-C), given to every session of the loop; null: transfers
    // run to their end. Whatever raises it also raises the abort request, so
    // the abort question follows.
    virtual const std::atomic<bool>* cancelFlag() { return nullptr; }
};

// How a run ended.
enum class Outcome {
    ConnectionFailed, // first login failed: "Connection error: %s" or the TLS notice was shown
    SafeboxNotFound,  // "Cannot find "%s" safebox?" was shown
    // Only containment matched and the rules refuse it: no box was shown, the
    // front end names the candidates (ImportResult::candidates).
    SafeboxNotExact,
    NotConfirmed, // the confirmation was answered with anything but Yes
    Completed,    // the loop walked every account
    Aborted,      // the abort question was answered Yes
    // Accounts in a row got no HTTP answer at all (ServerStopAfter): the loop
    // stopped; the accounts after them were not sent and stay ticked.
    ServerStopped,
};

// What the run does with the entries that the journal of the target holds for
// the loaded database (entries that an earlier run stored).
enum class SkipStored {
    Ask,    // the window: SkipStoredQuestionText before the confirmation; Yes skips them
    Always, // kdb2vlt: skipped without a question
    Never,  // kdb2vlt --no-resume: sent like any other
};

struct ResumeSettings {
    // keepass::DatabaseIdentity of the loaded file. Empty: no journal is read
    // or written (nor when no account has a UUID).
    QByteArray databaseId;
    SkipStored skip = SkipStored::Ask;
};

// How many accounts in a row must get no HTTP answer at all (refused, reset,
// unknown host, TLS failure, deadline) before the run stops. An HTTP error
// answer of any status restarts the count.
inline constexpr int ServerStopAfter = 3;

struct ImportResult {
    Outcome outcome = Outcome::ConnectionFailed;
    int stored = 0;      // records stored (file records count one each)
    int failed = 0;      // records that failed
    QString safeboxName; // the chosen entry's display name (empty before resolution)
    int safeboxId = 0;
    SafeboxEntries candidates; // SafeboxNotExact: the entries that contain the name
    int notSent = 0;           // ServerStopped: ticked accounts after the last one tried
    // Ticked accounts that the journal held and the run skipped: not sent,
    // counted neither stored nor failed, now unticked.
    int skipped = 0;
    // The report's notice when the journal could not be read or written; the
    // run went on without it. Empty: none.
    QString journalProblem;
};

// The whole Import: login, safebox resolution, the skip question (resume),
// confirmation, one fresh session per account, untick on success, journal
// entry once every record of the account is stored, report. Never more than
// one session exists. Accounts must not be added or removed while it runs
// (front ends block input).
ImportResult ImportAccounts(const ServerSettings& settings, const QString& safeboxName, keepass::AccountList& accounts,
                            FrontEnd& frontEnd, const TargetRules& rules = {}, const ResumeSettings& resume = {});

// Login and resolution only, with the same boxes as ImportAccounts, and no
// confirmation and no upload: what a dry run needs. outcome is Completed when
// the safebox was found.
ImportResult ResolveTarget(const ServerSettings& settings, const QString& safeboxName, FrontEnd& frontEnd,
                           const TargetRules& rules = {});

// Lists the safeboxes through a logged-in session into list and picks the
// entry for name with ChooseSafebox. An empty name matches nothing and makes
// no request.
[[nodiscard]] SafeboxChoice FindSafebox(vlt::Vlt& session, const QString& name, SafeboxEntries& list,
                                        FrontEnd& frontEnd, const TargetRules& rules = {});
// The choice over entries already listed, step by step: an entry that is
// "name" or "/name" exactly; then one equal to either without regard to case;
// then (rules.acceptId) the entry with that id; then (rules.acceptContainment)
// one that contains name without regard to case. In each step the last
// matching entry wins.
[[nodiscard]] SafeboxChoice ChooseSafebox(const SafeboxEntries& list, const QString& name,
                                          const TargetRules& rules = {});
// The entries that contain name without regard to case, in list order.
[[nodiscard]] SafeboxEntries ContainingSafeboxes(const SafeboxEntries& list, const QString& name);

// The picker's login and listing. The session gets no access key. On a failed
// login the engine has already shown the connection error or the TLS notice;
// the front end then shows no dialog.
struct PickerListing {
    bool connected = false;
    int errorCode = 0;
    QString errorMsg;
    SafeboxEntries boxes; // in server order; empty: show the no-safebox notice
};
PickerListing ListSafeboxesForPicker(const ServerSettings& settings, FrontEnd& frontEnd);

// The report as plain text lines, in the order the report window shows them:
// the summary, "Details:", the failure lines and, when broken off, the
// broken-by-user line. Front ends with styled text build their own.
struct ReportFailure {
    QString label;
    QString message;
};
[[nodiscard]] QString ReportFailureLine(const QString& label, const QString& message);
// A run that skipped accounts adds "Skipped:" under the counts; a notice
// (FrontEnd::reportNotice) comes after the failures.
[[nodiscard]] QStringList ReportLines(const QString& target, int stored, int failed, bool aborted,
                                      const QList<ReportFailure>& failures, const QString& closingLine = {},
                                      int skipped = 0, const QString& notice = {});

// The texts of the boxes the engine shows, for front ends that recognise them.
[[nodiscard]] QString ConnectionErrorText(const QString& errorMsg);
// A listing that failed (the session's error state after it) adds its own
// failure, ListingErrorText, as a second line.
[[nodiscard]] QString CannotFindText(const QString& name, const QString& listingFailure = {});
// "Listing error (<code>): <message>" from a session's error state.
[[nodiscard]] QString ListingErrorText(int code, const QString& message);
[[nodiscard]] QString ConfirmText(const QString& displayName);
// Asked before the confirmation when the journal holds ticked accounts.
[[nodiscard]] QString SkipStoredQuestionText(int count, const QString& displayName);
[[nodiscard]] QString JournalReadErrorText(const QString& path, const QString& reason);
[[nodiscard]] QString JournalWriteErrorText(const QString& path, const QString& reason);
[[nodiscard]] QString AbortQuestionText();
// The report message of a transfer the user stopped (and of the rest of that
// account's attachments, which are then not sent).
[[nodiscard]] QString StoppedByUserText();
// Added to the message of a file record that the server created although its
// content did not arrive.
[[nodiscard]] QString CreatedWithoutContentNote();
// The report's closing line when the server stopped answering.
[[nodiscard]] QString ServerStoppedText(int notSent);

} // namespace importer
