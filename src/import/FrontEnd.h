#pragma once

// What the import engine needs from the window (or terminal, or test) that
// runs it. The engine owns no window: every box, cursor, progress text,
// question and report goes through here, in two parts: what a login and a
// listing need, and what a run needs on top.

#include "prompt/Prompt.h"

#include <QList>
#include <QString>

#include <atomic>
#include <functional>

namespace importer {

struct ImportResult;
struct PreflightProblem;
struct RunPace;
struct TargetCount;

// The answers to the question about accounts an earlier run stored.
enum class SkipAnswer {
    Skip,    // Yes: leave them out
    SendAll, // No: send them again with the rest
    Cancel,  // Cancel, Esc or the box closed: no import, nothing sent
};

// What the engine needs from the window (or terminal, or test) to log in and
// list the safeboxes: the boxes, the cursor, the TLS notice and the blocking
// server call. The listing alone (the window's picker, kdb2vlt safeboxes)
// and the dry run need nothing more. All calls come from the thread that
// called the engine.
class SessionFrontEnd {
public:
    virtual ~SessionFrontEnd() = default;

    // The message-box seam; every error and notice of the engine goes here,
    // and the run's questions below by default.
    virtual prompt::Prompt& prompt() = 0;
    // true: wait cursor; false: restore the cursor remembered by the front end.
    virtual void setBusy(bool busy) = 0;
    // Shown instead of "Connection error: %s" when the TLS layer is unavailable.
    virtual void showTlsNotice() = 0;

    // Runs one blocking server call. The GUI may run it on a helper thread
    // while a local loop keeps the windows painted and lets only the progress
    // window's Abort through; a terminal or a test simply calls it. Must not
    // return before call() ended.
    virtual void runBlocking(const std::function<void()>& call) { call(); }
};

// What a run needs besides logging in and listing: the progress, the abort
// request, the run's questions and its report. A run logs in and lists
// through the same calls as a listing, so this extends SessionFrontEnd, and
// one front end that does both (the window) is handed to either.
class RunFrontEnd : public SessionFrontEnd {
public:
    virtual void showProgress() = 0;
    virtual void hideProgress() = 0;
    // Account line and the two counts, painted at once. Empty text blanks the
    // account line and clears the abort request (the front end does that).
    virtual void updateStatus(const QString& text, int stored, int failed) = 0;
    // The abort request set by the progress window's Abort (or Ctrl-C).
    [[nodiscard]] virtual bool abortRequested() = 0;
    virtual void clearAbort() = 0;
    // Handles at most one waiting input event and returns at once.
    virtual void pumpOnce() = 0;
    // The engine has unticked the account at this index in the list it was
    // given: this run stored it (one call per stored record), or an earlier
    // run did and it is skipped. The front end only shows it (the view writes
    // the unticked marker into row index + 1); the tick is the engine's.
    virtual void accountStored(int index) = 0;

    // The run's questions; true only for Yes. The defaults show them as boxes
    // through prompt(), with ConfirmText, SkipStoredQuestionText and
    // AbortQuestionText; a front end that answers otherwise (a command-line
    // option, a test script) overrides them.
    // Before anything is sent: store the ticked accounts in this safebox?
    [[nodiscard]] virtual bool confirmTarget(const QString& displayName);
    // The same for a run that routes groups to several safeboxes: the
    // question names each with its number of accounts, and how many no
    // route takes (RoutesConfirmText).
    [[nodiscard]] virtual bool confirmRoutes(const QList<TargetCount>& targets, int noRoute);
    // Before the confirmation, when the journal holds count of the ticked
    // accounts (SkipStored::Ask): leave them out, send them too, or import
    // nothing? The box offers Yes, No and Cancel: Esc must not mean "send
    // everything again", as it would on a Yes/No box, where it presses No.
    [[nodiscard]] virtual SkipAnswer skipStored(int count, const QString& displayName);
    // Before the confirmation, when ticked accounts cannot be moved whole
    // (FindPreflightProblems): send the rest anyway? Yes sends each account
    // without what cannot go: what the reader left out stays out, and an
    // attachment the upload would refuse is not sent but fails in the report
    // with the upload's own words, while the account goes with its other
    // attachments, or alone; the receipt calls it partly stored. No sends
    // nothing. The box lists them (PreflightBoxText) and offers Yes and No.
    [[nodiscard]] virtual bool sendDespiteProblems(const QList<PreflightProblem>& problems);
    // After an account, when the abort request is raised: end the run? A
    // front end that asked already while the account's transfer went on
    // returns that answer.
    [[nodiscard]] virtual bool askAbort();

    // Shows the report of a run that walked the accounts (ReportOf turns the
    // result into its lines); the progress is hidden by then. Returns when the
    // user closed it. Runs that end before the loop show no report, except
    // one that found nothing left to send after the skip.
    virtual void showReport(const ImportResult& result) = 0;

    // The flag that stops the transfer in flight at once, given to every
    // session of the loop; null: transfers run to their end. Raised only once
    // the user has chosen to stop at once (Yes to the abort question asked
    // during a transfer, a second Ctrl-C), never by the request alone: a
    // record stopped after it went out is left in doubt. Whatever raises it
    // also raises the abort request, and askAbort() then answers Yes.
    virtual const std::atomic<bool>* cancelFlag() { return nullptr; }

    // After each ticked account the loop tried: how far the run has come
    // (ProgressTitle, ProgressLine). By default nothing is shown.
    virtual void showPace(const RunPace& /*pace*/) {}
    // The server answered 429 or 503 and the run waits this many seconds
    // before it sends the request again (ServerBusyText). Called from the
    // thread that runs the blocking call (the window's helper thread), so a
    // front end that shows it hands it over to its own thread.
    virtual void serverBusy(int /*seconds*/) {}
    // Raised: a wait for a busy server ends at once, and its request fails
    // as stopped by the user (the server did not act on it, so it is not in
    // doubt). The cancel flag ends a wait too; a front end whose abort
    // request must end a wait (kdb2vlt's first Ctrl-C) gives that here.
    virtual const std::atomic<bool>* waitStopFlag() { return nullptr; }
};

// The texts of the questions' boxes.
[[nodiscard]] QString ConfirmText(const QString& displayName);
// "Import 212 accounts: Ops (140), Finance (60), HR (12)?", and a second
// line for the accounts no route takes.
[[nodiscard]] QString RoutesConfirmText(const QList<TargetCount>& targets, int noRoute);
[[nodiscard]] QString SkipStoredQuestionText(int count, const QString& displayName);
[[nodiscard]] QString AbortQuestionText();
// Shown instead of the confirmation when skipping what an earlier run stored
// leaves no account ticked.
[[nodiscard]] QString NothingLeftText();

} // namespace importer
