// The window program, started as a user starts it (offscreen), protects the
// passwords it will hold: no core file, no tracing by other processes.

#include "ProcessGuardProbe.h"
#include "ProgramCopy.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <gtest/gtest.h>

TEST(ProcessGuard, WindowProgramTurnsOffCoreFilesAndTracing) {
    // The ordinary user below may not be able to enter the build tree.
    const testsupport::ProgramCopy copy(QStringLiteral(KEEPASSTOVLT_PATH), {QStringLiteral(KEEPASSLIBC32_PATH)});
    ASSERT_TRUE(copy.valid()) << copy.error().toStdString();
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (copy.needsLibraryPath()) {
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), copy.folder());
    }
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(copy.folder());
    process.setChildProcessModifier(testsupport::allowCoresAsOrdinaryUser);
    process.start(copy.program(), {});
    ASSERT_TRUE(process.waitForStarted(10000));
    const qint64 pid = process.processId();

    // The protection is the first thing main() does; give the loader time.
    bool protectedNow = false;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        if (testsupport::viewProcess(pid).guarded()) {
            protectedNow = true;
            break;
        }
        QThread::msleep(20);
    }
    const bool stillRunning = process.state() == QProcess::Running;
    process.kill();
    process.waitForFinished(5000);
    EXPECT_TRUE(stillRunning) << process.readAllStandardError().toStdString();
    EXPECT_TRUE(protectedNow);
}
