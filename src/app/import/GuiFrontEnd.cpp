#include "GuiFrontEnd.h"

#include "ExportingStatus.h"
#include "MainWin.h"

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPushButton>
#include <QWindow>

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

void GuiFrontEnd::showReport(const importer::ImportResult& result) {
    setBusy(false);
    m_window.ShowReport(result);
}

namespace {

bool isUserInput(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

// While a blocking call runs, drops every input event except those for the
// progress window's Abort button (and its window, through which the platform
// delivers them). Typing into a server field then would change the sessions
// the run creates next; Abort must still reach a hung transfer.
class AbortOnlyInput : public QObject {
public:
    explicit AbortOnlyInput(ExportingStatus& status) : status_(status) { qApp->installEventFilter(this); }
    AbortOnlyInput(const AbortOnlyInput&) = delete;
    AbortOnlyInput& operator=(const AbortOnlyInput&) = delete;
    ~AbortOnlyInput() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!isUserInput(event->type())) {
            return false;
        }
        const bool toAbort =
            watched == status_.btnAbort || (status_.windowHandle() != nullptr && watched == status_.windowHandle());
        return !(toAbort && status_.isVisible() && status_.btnAbort->isEnabled());
    }

private:
    ExportingStatus& status_;
};

// Joins the helper thread on every way out of the waiting loop, an error
// raised by an event handler included: a joinable thread must not be
// destroyed, and the call must not outlive the values it works on.
class JoinOnExit {
public:
    JoinOnExit(std::thread& thread, std::atomic<bool>& cancel) : thread_(thread), cancel_(cancel) {}
    JoinOnExit(const JoinOnExit&) = delete;
    JoinOnExit& operator=(const JoinOnExit&) = delete;
    ~JoinOnExit() {
        if (std::uncaught_exceptions() > 0) {
            // Nobody waits for this call's result any more: stop its transfer
            // rather than wait for the server.
            cancel_.store(true);
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::thread& thread_;
    std::atomic<bool>& cancel_;
};

} // namespace

void GuiFrontEnd::runBlocking(const std::function<void()>& call) {
    m_cancel.store(false);
    ExportingStatus& status = *m_window.exportingStatus;
    AbortOnlyInput onlyAbort(status);
    // The button's own handler raises the abort request; this stops the
    // transfer too. Connected for this call only: a click between two calls
    // waits for the abort question after the account, as before.
    const QMetaObject::Connection stopTransfer =
        QObject::connect(status.btnAbort, &QPushButton::clicked, [this] { m_cancel.store(true); });
    struct Disconnect {
        const QMetaObject::Connection& connection;
        ~Disconnect() { QObject::disconnect(connection); }
    } disconnectAfter{stopTransfer};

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
        JoinOnExit joined(worker, m_cancel);
        loop.exec(QEventLoop::AllEvents);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}
