#include "GuiFrontEnd.h"

#include "ExportingStatus.h"
#include "MainWin.h"
#include "ReportWin.h"

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <exception>
#include <thread>

GuiFrontEnd::~GuiFrontEnd() {
    setBusy(false);
}

prompt::Prompt& GuiFrontEnd::prompt() {
    // No box may appear under the wait cursor.
    setBusy(false);
    return m_window.prompt();
}

void GuiFrontEnd::setBusy(bool busy) {
    if (busy == m_busy) {
        return;
    }
    m_busy = busy;
    // The override cursor stack restores whatever the window had set itself.
    if (busy) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        QApplication::restoreOverrideCursor();
    }
}

void GuiFrontEnd::showTlsNotice() {
    setBusy(false);
    m_window.ShowSslLibraryNotice();
}

void GuiFrontEnd::showProgress() {
    ExportingStatus* status = m_window.exportingStatus;
    status->show();
    status->raise();
}

void GuiFrontEnd::hideProgress() {
    m_window.exportingStatus->hide();
}

void GuiFrontEnd::updateStatus(const QString& text, int stored, int failed) {
    m_window.exportingStatus->showStatus(text, stored, failed);
}

bool GuiFrontEnd::abortRequested() {
    return m_window.exportingStatus->Aborted;
}

void GuiFrontEnd::clearAbort() {
    m_window.exportingStatus->Aborted = false;
}

void GuiFrontEnd::pumpOnce() {
    // Qt offers no "dispatch exactly one message": one pass over what is
    // waiting now (without blocking for more) is the closest step. It is also
    // where the main window's idle work gets its turn during a run.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void GuiFrontEnd::accountStored(int index) {
    m_window.markAccountStored(index);
}

void GuiFrontEnd::clearReport() {
    m_window.reportWin->clearReport();
}

void GuiFrontEnd::reportError(const QString& label, const QString& message) {
    m_window.ReportError(label, message);
}

void GuiFrontEnd::showReport(int stored, int failed, bool aborted) {
    setBusy(false);
    m_window.ShowReport(stored, failed, aborted);
}

namespace {

// Joins the helper thread on every way out of the waiting loop, an error
// raised by an event handler included: a joinable thread must not be
// destroyed, and the call must not outlive the values it works on.
class JoinOnExit {
public:
    explicit JoinOnExit(std::thread& thread) : thread_(thread) {}
    JoinOnExit(const JoinOnExit&) = delete;
    JoinOnExit& operator=(const JoinOnExit&) = delete;
    ~JoinOnExit() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::thread& thread_;
};

} // namespace

void GuiFrontEnd::runBlocking(const std::function<void()>& call) {
    QEventLoop loop;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            call();
        } catch (...) {
            failure = std::current_exception();
        }
        // Queued: the quit is seen even if it arrives before exec() starts.
        // The loop outlives the thread (it is joined before the loop goes).
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    {
        JoinOnExit joined(worker);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}
