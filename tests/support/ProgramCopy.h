#pragma once

// A copy of a built program that another user may start. A test that runs a
// program as another user (to see what the program itself turns off) cannot
// run it where it was built: the clone may lie under a folder that only its
// owner may enter, as root's home is. So the program, the files it loads from
// its own folder and any shared library of it that the other user could not
// reach go into a fresh folder that everyone may enter and run programs from.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdlib>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace testsupport {

// Whether every folder on the way to folder, itself included, may be
// searched by any user.
inline bool othersMayEnter(const QString& folder) {
    QString path = QFileInfo(folder).canonicalFilePath();
    if (path.isEmpty()) {
        return false;
    }
    while (true) {
        struct stat info {};
        if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            (info.st_mode & S_IXOTH) == 0) {
            return false;
        }
        if (path == QLatin1String("/")) {
            return true;
        }
        path = QFileInfo(path).path();
    }
}

class ProgramCopy {
public:
    // Copies program and companions (files it loads from its own folder, by
    // their paths) into the new folder.
    explicit ProgramCopy(const QString& program, const QStringList& companions = {}) {
        if (!makeFolder()) {
            return;
        }
        m_program = copyIn(program);
        for (const QString& file : companions) {
            if (copyIn(file).isEmpty()) {
                return;
            }
        }
        if (!m_program.isEmpty()) {
            copyUnreachableLibraries();
        }
    }
    ~ProgramCopy() {
        if (!m_folder.isEmpty()) {
            QDir(m_folder).removeRecursively();
        }
    }
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    [[nodiscard]] bool valid() const { return m_error.isEmpty() && !m_program.isEmpty(); }
    [[nodiscard]] const QString& error() const { return m_error; }
    // The copy of the program, and the folder that holds it.
    [[nodiscard]] const QString& program() const { return m_program; }
    [[nodiscard]] const QString& folder() const { return m_folder; }
    // Set LD_LIBRARY_PATH to folder() when true: a library of the program was
    // copied beside it.
    [[nodiscard]] bool needsLibraryPath() const { return m_librariesCopied; }

private:
    // A fresh folder under the first place any user may enter whose file
    // system runs programs.
    bool makeFolder() {
        const QString tmpdir = qEnvironmentVariable("TMPDIR");
        QStringList bases;
        if (!tmpdir.isEmpty()) {
            bases << tmpdir;
        }
        bases << QStringLiteral("/tmp") << QStringLiteral("/var/tmp") << QStringLiteral("/dev/shm");
        for (const QString& base : bases) {
            struct statvfs fs {};
            if (!othersMayEnter(base) || ::statvfs(QFile::encodeName(base).constData(), &fs) != 0 ||
                (fs.f_flag & ST_NOEXEC) != 0) {
                continue;
            }
            QByteArray name = QFile::encodeName(base + QStringLiteral("/keepasstovlt-run-XXXXXX"));
            if (::mkdtemp(name.data()) == nullptr) {
                continue;
            }
            m_folder = QFile::decodeName(name);
            if (::chmod(name.constData(), 0755) != 0) {
                m_error = QStringLiteral("cannot open %1 to others").arg(m_folder);
                return false;
            }
            return true;
        }
        m_error = QStringLiteral("no folder that any user may enter and run programs from: ") + bases.join(u' ');
        return false;
    }

    // Empty on failure (m_error says why).
    QString copyIn(const QString& file) {
        const QString target = m_folder + QLatin1Char('/') + QFileInfo(file).fileName();
        if (!QFile::copy(file, target)) {
            m_error = QStringLiteral("cannot copy %1 to %2").arg(file, target);
            return {};
        }
        if (::chmod(QFile::encodeName(target).constData(), 0755) != 0) {
            m_error = QStringLiteral("cannot open %1 to others").arg(target);
            return {};
        }
        return target;
    }

    // A library the loader finds where the other user cannot go (a build
    // tree's own shared library) comes along.
    void copyUnreachableLibraries() {
        QProcess ldd;
        ldd.start(QStringLiteral("ldd"), {m_program});
        if (!ldd.waitForFinished(30000) || ldd.exitStatus() != QProcess::NormalExit) {
            return; // no ldd: only the system's libraries can be assumed
        }
        static const QRegularExpression resolved(QStringLiteral("=> (/\\S+)"));
        for (const QString& line : QString::fromLocal8Bit(ldd.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch match = resolved.match(line);
            if (!match.hasMatch()) {
                continue;
            }
            const QString library = match.captured(1);
            if (othersMayEnter(QFileInfo(library).path())) {
                continue;
            }
            if (copyIn(library).isEmpty()) {
                return;
            }
            m_librariesCopied = true;
        }
    }

    QString m_folder;
    QString m_program;
    QString m_error;
    bool m_librariesCopied = false;
};

} // namespace testsupport
