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
    void clearReport() override;
    void reportError(const QString& label, const QString& message) override;
    void showReport(int stored, int failed, bool aborted) override;
    // Runs the call on a helper thread and waits in a local loop that paints
    // and runs timers but holds back the user's input, so the desktop never
    // sees a hung window while input is still handled only at pumpOnce().
    void runBlocking(const std::function<void()>& call) override;

private:
    MainWin& m_window;
    bool m_busy = false;
};
