#pragma once

#include "keepass/KeeDb.h"

#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QThreadPool>

#include <chrono>
#include <functional>
#include <memory>

class QWidget;

// Opens a KeePass database on a worker thread, so that a key derivation of
// minutes leaves the window responsive. A load that ends within the first
// second is handed over before open() returns, as a load on the window's own
// thread would be; a longer one shows "Opening the database..." with Cancel,
// window-modal over the window, and hands over its result once it arrives.
// Cancel gives the window back at once; the library call itself cannot be
// interrupted, so the abandoned load runs on and its result is thrown away
// (never shown) on the worker that made it.
class DatabaseOpener : public QObject {
    Q_OBJECT

public:
    struct Request {
        QString library;
        QString password;
        QString database;
        QString keyFile;
    };
    using Done = std::function<void(keepass::LoadResult)>;

    // The window must outlive the opener (it is usually the parent).
    explicit DatabaseOpener(QWidget* window);
    // Waits for every load still running, abandoned ones included: the library's
    // code must stay mapped, and the process's statics alive, until they end.
    ~DatabaseOpener() override;

    DatabaseOpener(const DatabaseOpener&) = delete;
    DatabaseOpener& operator=(const DatabaseOpener&) = delete;

    // Starts the load; done runs on the window's thread with its result,
    // unless the user cancels first. Ignored while a load is open.
    void open(Request request, Done done);
    // A load was started and neither handed over nor cancelled.
    [[nodiscard]] bool isOpening() const { return m_job != nullptr; }
    // Abandons the load that is open, as Cancel does; nothing when none is.
    void cancel();
    // The wait window while it is up; null otherwise.
    [[nodiscard]] QProgressDialog* waitWindow() const { return m_wait; }

    // How long a load may take before the wait window shows (one second unless set).
    void setWaitDelay(std::chrono::milliseconds delay) { m_waitDelay = delay; }

private:
    struct Job;
    void handOver();
    void closeWaitWindow();

    QWidget* m_window;
    std::chrono::milliseconds m_waitDelay{1000};
    // Workers of this window only, never Qt's shared pool: an abandoned load
    // holds its thread for as long as the library needs.
    QThreadPool m_pool;
    std::shared_ptr<Job> m_job;
    Done m_done;
    QPointer<QProgressDialog> m_wait;
    QPointer<QWidget> m_focusBeforeWait;
};
