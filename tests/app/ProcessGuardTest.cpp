// The window program, started as a user starts it (offscreen), protects the
// passwords it will hold: no core file, no tracing by other processes.

#include "ProgramCopy.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Soft and hard core limits of a running process are both 0.
bool coreFilesOff(qint64 pid) {
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly)) {
        return false;
    }
    for (const QByteArray& line : limits.readAll().split('\n')) {
        if (line.startsWith("Max core file size")) {
            const QList<QByteArray> fields = line.mid(18).simplified().split(' ');
            return fields.size() >= 2 && fields[0] == "0" && fields[1] == "0";
        }
    }
    return false;
}

// A non-dumpable process's /proc entries belong to root, whoever runs it.
uid_t procOwner(qint64 pid) {
    struct stat info {};
    const QByteArray path = QStringLiteral("/proc/%1/environ").arg(pid).toLocal8Bit();
    return ::stat(path.constData(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// The real user id of a running process.
uid_t processUid(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Uid:")) {
                return static_cast<uid_t>(line.mid(4).simplified().split(' ').value(0).toUInt());
            }
        }
    }
    return static_cast<uid_t>(-1);
}

} // namespace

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
    // Core files allowed, and (when the test runs as root) an ordinary user,
    // so that only what the program does itself can turn them off.
    process.setChildProcessModifier([] {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        (void)::setrlimit(RLIMIT_CORE, &unlimited);
        if (::geteuid() == 0) {
            constexpr uid_t nobody = 65534;
            (void)::setgroups(0, nullptr);
            (void)!::setgid(nobody);
            (void)!::setuid(nobody);
        }
    });
    process.start(copy.program(), {});
    ASSERT_TRUE(process.waitForStarted(10000));
    const qint64 pid = process.processId();
    // Only a process of an ordinary user shows whether it is dumpable (its
    // /proc entries then change hands); where root cannot become one, only
    // the core limit can be seen.
    const bool ordinaryUser = processUid(pid) != 0;

    // The protection is the first thing main() does; give the loader time.
    bool protectedNow = false;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired() && process.state() == QProcess::Running) {
        if (coreFilesOff(pid) && (!ordinaryUser || procOwner(pid) == 0)) {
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
