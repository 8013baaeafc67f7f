#pragma once

// A front end for engine tests: it records what the run showed and answers the
// questions from a script, through the boxes the window shows for them. Hooks
// let a test act at the engine's pumping points (click Abort, stop the server)
// the way a user would between two accounts.

#include "ScriptedPrompt.h"
#include "import/ImportEngine.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

class RecordingFrontEnd : public importer::RunFrontEnd {
public:
    prompt::Prompt& prompt() override { return boxes; }
    void setBusy(bool value) override { busy = value; }
    void showTlsNotice() override { ++tlsNotices; }
    void showProgress() override {
        progressVisible = true;
        ++progressShown;
    }
    void hideProgress() override { progressVisible = false; }
    void updateStatus(const QString& text, int storedCount, int failedCount) override {
        if (text.isEmpty()) {
            aborted = false;
        }
        statusText = text;
        stored = storedCount;
        failed = failedCount;
        if (!text.isEmpty()) {
            statusTexts.append(text);
        }
    }
    bool abortRequested() override { return aborted; }
    void clearAbort() override { aborted = false; }
    void pumpOnce() override {
        ++pumps;
        if (onPump) {
            onPump(*this);
        }
    }
    void accountStored(int index) override {
        if (onStored) {
            onStored(index);
        }
        storedRows.append(index);
    }
    // The questions are shown as the window shows them, so the boxes are
    // recorded; the script gives the answer.
    bool confirmTarget(const QString& displayName) override {
        boxes.answers.push_front(confirmAnswer);
        return importer::RunFrontEnd::confirmTarget(displayName);
    }
    importer::SkipAnswer skipStored(int count, const QString& displayName) override {
        boxes.answers.push_front(skipAnswer);
        return importer::RunFrontEnd::skipStored(count, displayName);
    }
    bool sendDespiteProblems(const QList<importer::PreflightProblem>& found) override {
        problems = found;
        boxes.answers.push_front(problemsAnswer);
        return importer::RunFrontEnd::sendDespiteProblems(found);
    }
    bool askAbort() override {
        prompt::Button answer = prompt::Button::None;
        if (!abortAnswers.empty()) {
            answer = abortAnswers.front();
            abortAnswers.pop_front();
        }
        boxes.answers.push_front(answer);
        return importer::RunFrontEnd::askAbort();
    }
    void showReport(const importer::ImportResult& result) override {
        reportShown = true;
        reportStored = result.stored;
        reportFailed = result.failed;
        failures = result.failures;
        const importer::Report report = importer::ReportOf(result, result.safeboxName);
        reportAborted = report.aborted;
        reportNotice = report.notice;
        reportClosingLine = report.closingLine;
        reportLines = importer::ReportLines(report);
        // What the user would see while the report is open: the progress is gone.
        progressVisibleAtReport = progressVisible;
    }

    // Like the window: the call runs while duringCall (when set) watches from
    // another thread until the call has ended; the cancel flag is lowered as
    // each call starts.
    void runBlocking(const std::function<void()>& call) override {
        cancel.store(false);
        if (!duringCall) {
            call();
            return;
        }
        std::atomic<bool> done{false};
        std::thread watcher([&] { duringCall(*this, done); });
        try {
            call();
        } catch (...) {
            done.store(true);
            watcher.join();
            throw;
        }
        done.store(true);
        watcher.join();
    }
    const std::atomic<bool>* cancelFlag() override { return &cancel; }
    void showPace(const importer::RunPace& pace) override { paces.append(pace); }
    // From the thread of the call, which the engine waits for.
    void serverBusy(int seconds) override {
        busyWaits.append(seconds);
        if (onBusy) {
            onBusy(*this);
        }
    }
    // What a stop at once during a transfer does: Yes to the window's abort
    // question asked then, or kdb2vlt's second Ctrl-C.
    void clickAbortDuringTransfer() {
        aborted = true;
        cancel.store(true);
    }

    // The state every run must leave behind, whichever way it ended.
    [[nodiscard]] bool cleanedUp() const {
        return !busy && !progressVisible && statusText.isEmpty() && stored == 0 && failed == 0 && !aborted;
    }

    testsupport::ScriptedPrompt boxes;
    bool busy = false;
    int tlsNotices = 0;
    bool progressVisible = false;
    int progressShown = 0;
    QString statusText;
    QStringList statusTexts;
    int stored = 0;
    int failed = 0;
    bool aborted = false;
    int pumps = 0;
    QList<int> storedRows;
    prompt::Button confirmAnswer = prompt::Button::Yes;
    prompt::Button skipAnswer = prompt::Button::Yes;
    prompt::Button problemsAnswer = prompt::Button::Yes;
    // What the question about entries that cannot be moved whole was shown.
    QList<importer::PreflightProblem> problems;
    std::deque<prompt::Button> abortAnswers;
    // The report shown: the failures it lists, its notice and lines.
    QList<importer::ReportFailure> failures;
    bool reportShown = false;
    int reportStored = -1;
    int reportFailed = -1;
    bool reportAborted = false;
    QString reportNotice;
    QString reportClosingLine;
    QStringList reportLines;
    bool progressVisibleAtReport = true;
    std::function<void(RecordingFrontEnd&)> onPump;
    std::function<void(int)> onStored;
    // The waits for a busy server the run told of (seconds each), and a hook as each begins.
    QList<int> busyWaits;
    std::function<void(RecordingFrontEnd&)> onBusy;
    QList<importer::RunPace> paces;
    // Runs on a watcher thread during every blocking call; done turns true
    // when the call has ended. The engine reads nothing it writes before the
    // watcher is joined.
    std::function<void(RecordingFrontEnd&, const std::atomic<bool>& done)> duringCall;
    std::atomic<bool> cancel{false};
};
