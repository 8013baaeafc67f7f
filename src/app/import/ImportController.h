#pragma once

#include "app/import/ImportHost.h"
#include "import/ImportEngine.h"
#include "keepass/Account.h"
#include "prompt/Prompt.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QWidget;
class SafeBoxList;
class NoBoxWin;
class ExportingStatus;
class ReportWin;

// How the safebox picker ended.
struct SafeboxPick {
    bool accepted = false;       // closed with OK or a double-click
    std::optional<QString> name; // the selected entry's name as listed, when one was selected
    int id = 0;                  // and its id
};

// The main window's import side: the safebox picker, the no-safebox notice,
// the progress window and the report window, and the import engine's front
// end over them. It sees the main window only through ImportHost.
class ImportController : public importer::RunFrontEnd {
public:
    // Creates the four windows, in this order: picker, notice, progress,
    // report, each with `parent` (the main window) as its parent. The prompt,
    // the host and the parent must outlive the controller.
    ImportController(prompt::Prompt& prompt, ImportHost& host, QWidget* parent);
    ~ImportController() override;

    ImportController(const ImportController&) = delete;
    ImportController& operator=(const ImportController&) = delete;

    // The safebox button: lists the server's safeboxes and shows the picker,
    // or the notice when there is none. Not accepted when the login failed
    // (the engine showed why), after the notice and when the picker was cancelled.
    [[nodiscard]] SafeboxPick pickSafebox();
    // The Import button: one run of the engine over `accounts` into the
    // safebox named `target`, then the report. Asks before it skips what an
    // earlier run stored from the database `databaseId` (the file's identity)
    // and `rootUuid` (a KeePass 2 database's root group UUID) name
    // (importer::ResumeSettings). With `pickedId` (the picker's entry under
    // that name) only that entry is taken. With `routes`, each group goes to
    // its route's safebox and `target` is the fallback (empty: none).
    void runImport(const QString& target, keepass::AccountList& accounts, const QByteArray& databaseId,
                   const QByteArray& rootUuid, std::optional<int> pickedId = std::nullopt,
                   const importer::Routes& routes = {});

    [[nodiscard]] SafeBoxList* safeBoxList() const { return m_safeBoxList.get(); }
    [[nodiscard]] NoBoxWin* noBoxWin() const { return m_noBoxWin.get(); }
    [[nodiscard]] ExportingStatus* exportingStatus() const { return m_exportingStatus.get(); }
    [[nodiscard]] ReportWin* reportWin() const { return m_reportWin.get(); }

    // Where "Save receipt..." writes: a file dialog over the report window,
    // JSON by default, starting at suggested; empty when cancelled. Tests
    // answer it themselves.
    std::function<QString(QWidget* parent, const QString& suggested)> chooseReceiptFile;

    // --- importer::RunFrontEnd: the engine's calls during a listing or a run ---
    prompt::Prompt& prompt() override;
    void setBusy(bool busy) override;
    void showTlsNotice() override;
    void showProgress() override;
    void hideProgress() override;
    void updateStatus(const QString& text, int stored, int failed) override;
    [[nodiscard]] bool abortRequested() override;
    void clearAbort() override;
    // The answer given during the account's transfer when there was one,
    // else the question's box.
    [[nodiscard]] bool askAbort() override;
    void pumpOnce() override;
    void accountStored(int index) override;
    // Writes the run's report, under the safebox the run resolved, and shows
    // it until the user closes it.
    void showReport(const importer::ImportResult& result) override;
    // Runs the call on a helper thread and waits in a local loop that paints
    // and runs timers, so the desktop never sees a hung window. Of the user's
    // input only the progress window's Abort gets through: it raises the abort
    // request and asks the abort question at once, while the transfer goes
    // on. Yes raises the cancel flag when the call is still running (else the
    // run ends after the account); any other answer lowers the abort request
    // and the call goes on. Other input is dropped; it is handled only at
    // pumpOnce().
    void runBlocking(const std::function<void()>& call) override;
    const std::atomic<bool>* cancelFlag() override { return &m_cancel; }
    // The rate and the time left in the progress window's title.
    void showPace(const importer::RunPace& pace) override;
    // "Server busy, waiting %d s" on the progress window's account line,
    // handed over from the helper thread to the window's.
    void serverBusy(int seconds) override;
    // --- end of importer::RunFrontEnd ---

private:
    // "Save receipt...": the receipt of the run the report shows.
    void saveReceipt();

    prompt::Prompt& m_prompt;
    ImportHost& m_host;
    std::unique_ptr<SafeBoxList> m_safeBoxList;
    std::unique_ptr<NoBoxWin> m_noBoxWin;
    std::unique_ptr<ExportingStatus> m_exportingStatus;
    std::unique_ptr<ReportWin> m_reportWin;
    bool m_busy = false;
    // Raised by Yes to the abort question asked while a blocking call runs;
    // lowered as the next starts.
    std::atomic<bool> m_cancel{false};
    // That question's answer, for askAbort() after the account.
    std::optional<bool> m_abortAnswer;
    // The run the report shows and where it went (address, domain and user
    // only: no secret is kept), for its receipt.
    std::optional<importer::ImportResult> m_shownRun;
    importer::ServerSettings m_shownServer;
    QString m_shownDatabase;
};
