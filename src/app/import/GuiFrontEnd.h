#pragma once

#include "import/ImportEngine.h"

class MainWin;

// The import engine's front end on the main window and its import windows.
// One lives for one click (the picker's listing or an Import run).
class GuiFrontEnd : public importer::FrontEnd {
public:
    explicit GuiFrontEnd(MainWin& window) : m_window(window) {}
    ~GuiFrontEnd() override;

    GuiFrontEnd(const GuiFrontEnd&) = delete;
    GuiFrontEnd& operator=(const GuiFrontEnd&) = delete;

    prompt::Prompt& prompt() override;
    void setBusy(bool busy) override;
    void showTlsNotice() override;
    void showProgress() override;
    void hideProgress() override;
    void updateStatus(const QString& text, int stored, int failed) override;
    bool abortRequested() override;
    void clearAbort() override;
    void pumpOnce() override;
    void accountStored(int index) override;
    void showReport(const importer::ImportResult& result) override;
    // Runs the call on a helper thread and waits in a local loop that paints
    // and runs timers, so the desktop never sees a hung window. Of the user's
    // input only the progress window's Abort gets through: it raises the abort
    // request and the cancel flag, which stops the transfer at once. Other
    // input is dropped; it is handled only at pumpOnce().
    void runBlocking(const std::function<void()>& call) override;
    const std::atomic<bool>* cancelFlag() override { return &m_cancel; }

private:
    MainWin& m_window;
    bool m_busy = false;
    // Raised by Abort while a blocking call runs; lowered as the next starts.
    std::atomic<bool> m_cancel{false};
};
