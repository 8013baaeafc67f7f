#pragma once

// What a test sees of how a running program guards the secrets it holds: its environment, its
// core file limit and whether other processes may trace it. The window program and kdb2vlt are
// probed alike, started through allowCoresAsOrdinaryUser so that only what the program turns off
// itself shows.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace testsupport {

// /proc of one running process, as its parent (or root) reads it.
struct ProcessView {
    QByteArray environ;
    QByteArray limits;
    uid_t processUid = static_cast<uid_t>(-1); // real user id; -1 when /proc could not be read
    uid_t procOwner = static_cast<uid_t>(-1);  // owner of /proc/PID/environ: root for a non-dumpable process

    // "Max core file size  0  0  bytes": soft and hard limit both 0.
    [[nodiscard]] bool coreFilesOff() const {
        for (const QByteArray& line : limits.split('\n')) {
            if (line.startsWith("Max core file size")) {
                const QList<QByteArray> fields = line.mid(18).simplified().split(' ');
                return fields.size() >= 2 && fields[0] == "0" && fields[1] == "0";
            }
        }
        return false;
    }
    // Only a process of an ordinary user shows whether it is dumpable: its /proc entries then
    // change hands to root. Where root cannot become one, only the core limit can be seen.
    [[nodiscard]] bool ordinaryUser() const { return processUid != 0; }
    [[nodiscard]] bool tracingOff() const { return procOwner == 0; }
    // Everything that can be seen of the guard is on.
    [[nodiscard]] bool guarded() const { return coreFilesOff() && (!ordinaryUser() || tracingOff()); }
};

inline ProcessView viewProcess(qint64 pid) {
    ProcessView view;
    const QString dir = QStringLiteral("/proc/%1/").arg(pid);
    QFile environ(dir + QStringLiteral("environ"));
    if (environ.open(QIODevice::ReadOnly)) {
        view.environ = environ.readAll();
    }
    QFile limits(dir + QStringLiteral("limits"));
    if (limits.open(QIODevice::ReadOnly)) {
        view.limits = limits.readAll();
    }
    QFile status(dir + QStringLiteral("status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Uid:")) {
                view.processUid = static_cast<uid_t>(line.mid(4).simplified().split(' ').value(0).toUInt());
            }
        }
    }
    struct stat info {};
    if (::stat(QFile::encodeName(dir + QStringLiteral("environ")).constData(), &info) == 0) {
        view.procOwner = info.st_uid;
    }
    return view;
}

// For QProcess::setChildProcessModifier: the child allows core files and, when the test runs as
// root, becomes an ordinary user, so that what the program changes itself shows. The program
// must then lie where that user may run it (ProgramCopy.h).
inline void allowCoresAsOrdinaryUser() {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    (void)::setrlimit(RLIMIT_CORE, &unlimited);
    if (::geteuid() == 0) {
        constexpr uid_t nobody = 65534;
        (void)::setgroups(0, nullptr);
        (void)!::setgid(nobody);
        (void)!::setuid(nobody);
    }
}

} // namespace testsupport
