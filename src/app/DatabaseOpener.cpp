#include "app/DatabaseOpener.h"

#include "app/GuiPrompt.h"

#include <QProgressDialog>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

// What one load shares between the window's thread and its worker.
struct DatabaseOpener::Job {
    // Set by the window's thread when the user gives up; the reader checks it
    // before it reaches the library and again before it copies any entry out.
    std::atomic<bool> abandoned{false};
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    // Only for a load still wanted when it ended.
    std::optional<keepass::LoadResult> result;
};

DatabaseOpener::DatabaseOpener(QWidget* window) : m_window(window) {
    // One load at a time, in the order they were started: a load given up on
    // while it waited then ends at once, before the next one begins.
    m_pool.setMaxThreadCount(1);
}

DatabaseOpener::~DatabaseOpener() {
    if (m_job)
        m_job->abandoned = true;
    m_job.reset();
    delete m_wait.data();
    m_pool.waitForDone();
}

void DatabaseOpener::open(Request request, Done done) {
    if (m_job)
        return;
    auto job = std::make_shared<Job>();
    m_job = job;
    m_done = std::move(done);
    m_pool.start([this, job, request = std::move(request)]() mutable {
        std::optional<keepass::LoadResult> result;
        try {
            result.emplace(keepass::LoadKeePassDb(request.library, request.password, request.database, request.keyFile,
                                                  &job->abandoned));
        } catch (const std::exception& e) {
            // Out of memory, mostly. On the window's thread it reached the
            // standard error box; it still does, as the load's error.
            result.emplace(
                util::Unexpected(keepass::LoadError{keepass::LoadError::Kind::Open, 0, QString::fromUtf8(e.what())}));
        }
        // The worker's references to the texts (the master password among
        // them) go as soon as the library is done with them.
        request = Request{};
        {
            const std::lock_guard<std::mutex> lock(job->mutex);
            job->finished = true;
            if (!job->abandoned)
                job->result.swap(result);
        }
        job->ended.notify_all();
        // Empty unless the load was given up on: then its accounts are freed
        // here, on the worker.
        result.reset();
        // The destructor waits for this worker, so the opener is still alive;
        // a call still queued when it goes is dropped with it.
        QMetaObject::invokeMethod(
            this,
            [this, job] {
                if (job == m_job)
                    handOver();
            },
            Qt::QueuedConnection);
    });

    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(job->mutex);
        finished = job->ended.wait_for(lock, m_waitDelay, [&job] { return job->finished; });
    }
    if (finished) {
        handOver();
        return;
    }

    m_focusBeforeWait = m_window->focusWidget();
    auto* wait =
        new QProgressDialog(QStringLiteral("Opening the database..."), QStringLiteral("Cancel"), 0, 0, m_window);
    wait->setObjectName(QStringLiteral("DatabaseWait"));
    wait->setWindowTitle(applicationTitle());
    wait->setWindowModality(Qt::WindowModal);
    wait->setAutoReset(false);
    wait->setAutoClose(false);
    // The button, Esc and the title bar all give up on the load.
    connect(wait, &QProgressDialog::canceled, this, &DatabaseOpener::cancel);
    connect(wait, &QDialog::rejected, this, &DatabaseOpener::cancel);
    m_wait = wait;
    wait->show();
}

void DatabaseOpener::cancel() {
    if (!m_job)
        return;
    m_job->abandoned = true;
    m_job.reset();
    m_done = nullptr;
    closeWaitWindow();
}

void DatabaseOpener::handOver() {
    const std::shared_ptr<Job> job = std::move(m_job);
    m_job.reset();
    std::optional<keepass::LoadResult> result;
    {
        const std::lock_guard<std::mutex> lock(job->mutex);
        result = std::move(job->result);
    }
    const Done done = std::move(m_done);
    m_done = nullptr;
    closeWaitWindow();
    if (result && done)
        done(std::move(*result));
}

void DatabaseOpener::closeWaitWindow() {
    if (QProgressDialog* wait = m_wait.data()) {
        m_wait = nullptr;
        disconnect(wait, nullptr, this, nullptr);
        wait->hide();
        // It may be the sender of the Cancel that brought us here.
        wait->deleteLater();
        // Back where the user was, reactivating the window, since not every
        // window manager hands the activation back by itself.
        if (QWidget* back = m_focusBeforeWait.data(); back && back->isVisible() && back->isEnabled()) {
            back->activateWindow();
            back->setFocus(Qt::OtherFocusReason);
        }
    }
    m_focusBeforeWait = nullptr;
}
