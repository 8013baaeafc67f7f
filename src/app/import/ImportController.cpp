#include "app/import/ImportController.h"

#include "app/import/ExportingStatus.h"
#include "app/import/NoBoxWin.h"
#include "app/import/ReportWin.h"
#include "app/import/SafeBoxList.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include <exception>
#include <thread>
#include <utility>

namespace {

// The picker and the notice open in the middle of the desktop, not over the
// main window.
void centreOnDesktop(QWidget* dialog) {
    QScreen* screen = dialog->screen() != nullptr ? dialog->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    const QRect frame = dialog->frameGeometry();
    dialog->move(screen->availableGeometry().center() - QPoint(frame.width() / 2, frame.height() / 2));
}

// Input that reaches the main window at the pumping points of a listing or a
// run must not start a second one, load another database, change ticks or the
// server fields. Afterwards the window's rules apply again, however the
// listing or run ended.
class RunningScope {
public:
    explicit RunningScope(ImportHost& host) : m_host(host) { m_host.setRunning(true); }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;
    ~RunningScope() { m_host.setRunning(false); }

private:
    ImportHost& m_host;
};

} // namespace

ImportController::ImportController(prompt::Prompt& prompt, ImportHost& host, QWidget* parent)
    : m_prompt(prompt), m_host(host), m_safeBoxList(std::make_unique<SafeBoxList>(parent)),
      m_noBoxWin(std::make_unique<NoBoxWin>(parent)), m_exportingStatus(std::make_unique<ExportingStatus>(parent)),
      m_reportWin(std::make_unique<ReportWin>(parent)) {}

ImportController::~ImportController() = default;

SafeboxPick ImportController::pickSafebox() {
    importer::PickerListing listing;
    {
        // The listing keeps the windows painted while it waits.
        const RunningScope running(m_host);
        listing = importer::ListSafeboxesForPicker(m_host.serverSettings(), *this);
    }
    if (!listing.connected) {
        return {}; // the engine has shown the connection error or the TLS notice
    }
    if (listing.boxes.isEmpty()) {
        centreOnDesktop(m_noBoxWin.get());
        m_noBoxWin->exec();
        return {};
    }
    QList<std::pair<QString, int>> boxes;
    boxes.reserve(listing.boxes.size());
    for (const importer::SafeboxEntry& box : listing.boxes) {
        boxes.append({box.name, box.id});
    }
    m_safeBoxList->setSafeboxes(boxes);
    centreOnDesktop(m_safeBoxList.get());
    if (m_safeBoxList->exec() != QDialog::Accepted) {
        return {};
    }
    SafeboxPick pick;
    pick.accepted = true;
    if (QString chosen; m_safeBoxList->selectedSafebox(chosen, pick.id)) {
        pick.name = chosen;
    }
    return pick;
}

void ImportController::runImport(const QString& target, keepass::AccountList& accounts, const QByteArray& databaseId,
                                 const QByteArray& rootUuid, std::optional<int> pickedId,
                                 const importer::Routes& routes) {
    // Afterwards Import follows its rule: a run that stored every ticked
    // account leaves nothing ticked, so the button is off.
    const RunningScope running(m_host);
    const importer::ResumeSettings resume{databaseId, importer::SkipStored::Ask, rootUuid};
    // Nothing of the last run is left to show.
    m_reportWin->clearReport();
    m_abortAnswer.reset();
    importer::TargetRules rules;
    rules.pickedId = pickedId;
    (void)importer::ImportAccounts(m_host.serverSettings(), target, accounts, *this, rules, resume, routes);
}

// --- importer::RunFrontEnd ------------------------------------------------

prompt::Prompt& ImportController::prompt() {
    // No box may appear under the wait cursor.
    setBusy(false);
    return m_prompt;
}

void ImportController::setBusy(bool busy) {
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

void ImportController::showTlsNotice() {
    setBusy(false);
    m_host.showTlsNotice();
}

void ImportController::showProgress() {
    m_exportingStatus->setWindowTitle(importer::ProgressTitle({}));
    m_exportingStatus->show();
    m_exportingStatus->raise();
}

void ImportController::hideProgress() {
    m_exportingStatus->hide();
}

void ImportController::updateStatus(const QString& text, int stored, int failed) {
    m_exportingStatus->showStatus(text, stored, failed);
}

void ImportController::showPace(const importer::RunPace& pace) {
    m_exportingStatus->setWindowTitle(importer::ProgressTitle(pace));
}

void ImportController::serverBusy(int seconds) {
    // Queued to the window's thread; dropped if the window is gone by then.
    ExportingStatus* status = m_exportingStatus.get();
    QMetaObject::invokeMethod(
        status, [status, seconds] { status->stAccount->setText(importer::ServerBusyText(seconds)); },
        Qt::QueuedConnection);
}

bool ImportController::abortRequested() {
    return m_exportingStatus->aborted();
}

void ImportController::clearAbort() {
    m_exportingStatus->clearAbort();
    m_abortAnswer.reset();
}

bool ImportController::askAbort() {
    if (const std::optional<bool> given = std::exchange(m_abortAnswer, std::nullopt)) {
        return *given;
    }
    return importer::RunFrontEnd::askAbort();
}

void ImportController::pumpOnce() {
    // Qt offers no "dispatch exactly one message": one pass over what is
    // waiting now (without blocking for more) is the closest step. It is also
    // where the main window's idle work gets its turn during a run.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void ImportController::accountStored(int index) {
    m_host.showAccountStored(index);
}

void ImportController::showReport(const importer::ImportResult& result) {
    setBusy(false);
    // The target as the run resolved it: the entry it stored into.
    importer::Report report = importer::ReportOf(result, importer::DisplaySafeboxName(result.safeboxName));
    // The window's way to send the rest is its Import button, not a command.
    if (result.outcome == importer::Outcome::Aborted && result.notSent > 0) {
        report.closingLine = importer::NotSentImportAgainText(result.notSent);
    }
    report.seeReceipt = true;
    m_reportWin->writeReport(report);
    m_shownRun = result;
    const importer::ServerSettings settings = m_host.serverSettings();
    m_shownServer = importer::ServerSettings{};
    m_shownServer.url = settings.url;
    m_shownServer.domain = settings.domain;
    m_shownServer.userName = settings.userName;
    m_shownDatabase = m_host.databaseFile();
    m_reportWin->setSaveReceipt([this] { saveReceipt(); });
    m_reportWin->exec();
    m_reportWin->setSaveReceipt({});
    m_shownRun.reset();
}

void ImportController::saveReceipt() {
    if (!m_shownRun) {
        return;
    }
    const QFileInfo database(m_shownDatabase);
    const QString suggested =
        m_shownDatabase.isEmpty()
            ? QStringLiteral("receipt.json")
            : database.dir().filePath(database.completeBaseName() + QStringLiteral(" receipt.json"));
    const QString path = chooseReceiptFile
                             ? chooseReceiptFile(m_reportWin.get(), suggested)
                             : QFileDialog::getSaveFileName(m_reportWin.get(), QStringLiteral("Save receipt"),
                                                            suggested, QStringLiteral("JSON (*.json)"));
    if (path.isEmpty()) {
        return;
    }
    const QString problem =
        importer::WriteReceipt(importer::ReceiptOf(*m_shownRun, m_shownServer, m_shownDatabase, false), path);
    if (!problem.isEmpty()) {
        m_prompt.error(QStringLiteral("Cannot write the receipt to %1: %2").arg(path, problem));
    }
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
// the run creates next; Abort must still reach a hung transfer. While the
// abort question is open, its box takes the input (being modal, it keeps
// every other window from getting any).
class AbortOnlyInput : public QObject {
public:
    explicit AbortOnlyInput(ExportingStatus& status) : m_status(status) { qApp->installEventFilter(this); }
    AbortOnlyInput(const AbortOnlyInput&) = delete;
    AbortOnlyInput& operator=(const AbortOnlyInput&) = delete;
    ~AbortOnlyInput() override { qApp->removeEventFilter(this); }

    void setAsking(bool asking) { m_asking = asking; }
    [[nodiscard]] bool asking() const { return m_asking; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (m_asking || !isUserInput(event->type())) {
            return false;
        }
        const bool toAbort =
            watched == m_status.btnAbort || (m_status.windowHandle() != nullptr && watched == m_status.windowHandle());
        return !(toAbort && m_status.isVisible() && m_status.btnAbort->isEnabled());
    }

private:
    ExportingStatus& m_status;
    bool m_asking = false;
};

// Joins the helper thread on every way out of the waiting loop, an error
// raised by an event handler included: a joinable thread must not be
// destroyed, and the call must not outlive the values it works on.
class JoinOnExit {
public:
    JoinOnExit(std::thread& thread, std::atomic<bool>& cancel) : m_thread(thread), m_cancel(cancel) {}
    JoinOnExit(const JoinOnExit&) = delete;
    JoinOnExit& operator=(const JoinOnExit&) = delete;
    ~JoinOnExit() {
        if (std::uncaught_exceptions() > 0) {
            // Nobody waits for this call's result any more: stop its transfer
            // rather than wait for the server.
            m_cancel.store(true);
        }
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    std::thread& m_thread;
    std::atomic<bool>& m_cancel;
};

} // namespace

void ImportController::runBlocking(const std::function<void()>& call) {
    m_cancel.store(false);
    ExportingStatus& status = *m_exportingStatus;
    AbortOnlyInput onlyAbort(status);
    std::atomic<bool> callEnded{false};
    // The button's own handler raises the abort request; this asks at once,
    // while the transfer goes on. Stopping the transfer would leave a record
    // that the server may have stored as not stored, so only Yes does.
    // Connected for this call only: a click between two calls waits for the
    // abort question after the account, as before.
    const QMetaObject::Connection askNow = QObject::connect(status.btnAbort, &QPushButton::clicked, [&] {
        if (onlyAbort.asking()) {
            return;
        }
        onlyAbort.setAsking(true);
        const bool yes = importer::RunFrontEnd::askAbort();
        onlyAbort.setAsking(false);
        if (!yes) {
            clearAbort();
            return;
        }
        m_abortAnswer = true;
        // A call that ended meanwhile stored what it sent: the run ends after the account.
        if (!callEnded.load()) {
            m_cancel.store(true);
        }
    });
    struct Disconnect {
        const QMetaObject::Connection& connection;
        ~Disconnect() { QObject::disconnect(connection); }
    } disconnectAfter{askNow};

    QEventLoop loop;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            call();
        } catch (...) {
            failure = std::current_exception();
        }
        callEnded.store(true);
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

// --- end of importer::RunFrontEnd -------------------------------------------
