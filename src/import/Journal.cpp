#include "import/Journal.h"

#include "server/Vlt.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace importer {

namespace {

constexpr qsizetype UuidBytes = 16;
constexpr qsizetype UuidHexSize = 2 * UuidBytes;
constexpr qsizetype ContentHexSize = 64; // SHA-256
// "<root group UUID> <entry UUID> <content>", then for an entry in doubt
// " in-doubt".
constexpr qsizetype LineSize = UuidHexSize + 1 + UuidHexSize + 1 + ContentHexSize;
// An earlier version's line: "<file identity> <entry UUID>" (the identity a
// SHA-256), with the same mark. Its length is not LineSize's, nor the other
// way round, so each version knows its own lines by their length.
constexpr qsizetype FileIdHexSize = 64;
constexpr qsizetype OldLineSize = FileIdHexSize + 1 + UuidHexSize;
constexpr QByteArrayView InDoubtMark = " in-doubt";

// The database's part of a line: 32 zeros when it has no root group UUID
// (all zeros is KeePass's "none" too).
QByteArray rootHex(const QByteArray& rootUuid) {
    if (rootUuid.size() != UuidBytes || rootUuid == QByteArray(UuidBytes, '\0')) {
        return QByteArray(UuidHexSize, '0');
    }
    return rootUuid.toHex();
}

QString systemError(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

util::Unexpected<QString> failure(QString reason) {
    return util::Unexpected(std::move(reason));
}

bool isLowerHex(QByteArrayView text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Creates every missing folder of path owner-only, as the state folders of
// the XDG layout must be. Whether the last one may be trusted is for
// openFolder to tell, on its descriptor.
JournalResult makeOwnerOnlyFolders(const QString& path) {
    const QString clean = QDir::cleanPath(path);
    struct stat info {};
    qsizetype from = 1;
    while (true) {
        const qsizetype slash = clean.indexOf(QLatin1Char('/'), from);
        const QByteArray part = QFile::encodeName(slash < 0 ? clean : clean.left(slash));
        if (::stat(part.constData(), &info) != 0) {
            if (errno != ENOENT || (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST) ||
                ::stat(part.constData(), &info) != 0) {
                return failure(systemError(errno));
            }
        }
        if (!S_ISDIR(info.st_mode)) {
            return failure(systemError(ENOTDIR));
        }
        if (slash < 0) {
            return {};
        }
        from = slash + 1;
    }
}

// The journal's lines decide which entries a run leaves out, so a folder or
// file that someone else made, or may change, must not decide it: only the
// user's own, closed to writes by group and others, is used. Empty: trusted.
QString distrust(const struct stat& info, const QString& what) {
    if (info.st_uid != ::geteuid()) {
        return QStringLiteral("%1 belongs to another user").arg(what);
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return QStringLiteral("others may write to %1").arg(what);
    }
    return {};
}

// The journal file behind an open descriptor, taken only when it is a plain
// file of the user's own that nobody else may write to; info: its status.
JournalResult trustedFile(int fd, struct stat& info) {
    if (::fstat(fd, &info) != 0) {
        return failure(systemError(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return failure(QStringLiteral("not a file"));
    }
    if (QString why = distrust(info, QStringLiteral("it")); !why.isEmpty()) {
        return failure(std::move(why));
    }
    return {};
}

// Why the journal file did not open; O_NOFOLLOW fails a symbolic link as ELOOP.
QString fileOpenError(int code) {
    return code == ELOOP ? QStringLiteral("it is a symbolic link") : systemError(code);
}

bool writeAll(int fd, QByteArrayView bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, static_cast<size_t>(bytes.size() - done));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += written;
    }
    return true;
}

// Reads what fd holds, stopping once that is more than a journal may have
// (the file may have grown since its size was checked).
bool readAll(int fd, QByteArray& bytes) {
    bytes.resize(0);
    std::array<char, 65536> buffer{};
    while (bytes.size() <= MaxJournalBytes) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer.data(), got);
    }
    return true;
}

// A descriptor closed on every way out, unless handed on.
class FdGuard {
public:
    explicit FdGuard(int fd) : m_fd(fd) {}
    ~FdGuard() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    [[nodiscard]] int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

} // namespace

QString JournalFolder() {
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative value is to be ignored, as the XDG layout says.
    const QString base =
        !state.isEmpty() && QDir::isAbsolutePath(state) ? state : QDir::homePath() + QStringLiteral("/.local/state");
    return QDir::cleanPath(base + QStringLiteral("/keepasstovlt"));
}

QString NormalizedServerAddress(const QString& url) {
    const QString withScheme = vlt::NormalizeUrl(url.trimmed(), true);
    QUrl parsed(withScheme);
    if (!parsed.isValid() || parsed.host().isEmpty()) {
        return withScheme;
    }
    parsed.setUserInfo(QString());
    parsed.setQuery(QString());
    parsed.setFragment(QString());
    const QString scheme = parsed.scheme().toLower();
    parsed.setScheme(scheme);
    if ((scheme == QLatin1String("https") && parsed.port() == 443) ||
        (scheme == QLatin1String("http") && parsed.port() == 80)) {
        parsed.setPort(-1);
    }
    QString path = parsed.path();
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    parsed.setPath(path);
    // QUrl keeps a host in lower case already.
    return parsed.toString(QUrl::FullyEncoded);
}

QString JournalPath(const QString& folder, const QString& url, const QString& userName, int safeboxId) {
    const QString key = NormalizedServerAddress(url) + QLatin1Char('\n') + userName.toLower() + QLatin1Char('\n') +
                        QString::number(safeboxId);
    const QByteArray name = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
    return folder + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".journal");
}

Journal::Journal(QString path, QByteArray fileId, QByteArray rootUuid)
    : m_path(std::move(path)), m_fileHex(fileId.toHex()), m_rootHex(rootHex(rootUuid)) {}

Journal::~Journal() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    if (m_folderFd >= 0) {
        ::close(m_folderFd);
    }
}

QByteArray Journal::fileName() const {
    return QFile::encodeName(QFileInfo(m_path).fileName());
}

JournalResult Journal::openFolder(bool create, bool& missing) {
    missing = false;
    if (m_folderFd >= 0) {
        return {};
    }
    const QString folder = QFileInfo(m_path).path();
    if (create) {
        if (JournalResult made = makeOwnerOnlyFolders(folder); !made) {
            return made;
        }
    }
    // Every later step works on this descriptor, so the folder checked is the
    // folder used, whatever is renamed meanwhile.
    FdGuard fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const int code = errno;
        // A symbolic link fails as ENOTDIR here; looked at only to say so.
        struct stat link {};
        if ((code == ENOTDIR || code == ELOOP) && ::lstat(QFile::encodeName(folder).constData(), &link) == 0 &&
            S_ISLNK(link.st_mode)) {
            return failure(QStringLiteral("its folder is a symbolic link"));
        }
        // No folder (or a file where a folder of its path should be): no
        // journal yet; the first write says what is in the way.
        missing = code == ENOENT || code == ENOTDIR;
        return failure(systemError(code));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return failure(systemError(errno));
    }
    if (QString why = distrust(info, QStringLiteral("its folder")); !why.isEmpty()) {
        return failure(std::move(why));
    }
    m_folderFd = fd.release();
    return {};
}

JournalResult Journal::load() {
    m_stored.clear();
    m_inDoubt.clear();
    bool missing = false;
    if (JournalResult opened = openFolder(false, missing); !opened) {
        if (missing) {
            return {};
        }
        return opened;
    }
    // Never through a symbolic link; a FIFO must not block the run.
    const FdGuard fd(::openat(m_folderFd, fileName().constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return {};
        }
        return failure(fileOpenError(errno));
    }
    struct stat info {};
    if (JournalResult trusted = trustedFile(fd.get(), info); !trusted) {
        return trusted;
    }
    if (info.st_size > MaxJournalBytes) {
        return failure(QStringLiteral("larger than %1 bytes").arg(MaxJournalBytes));
    }
    QByteArray bytes;
    if (!readAll(fd.get(), bytes)) {
        return failure(systemError(errno));
    }
    qsizetype from = 0;
    while (from < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', from);
        if (end < 0) {
            end = bytes.size();
        }
        QByteArrayView line = QByteArrayView(bytes).sliced(from, end - from);
        from = end + 1;
        const bool doubt = line.endsWith(InDoubtMark);
        if (doubt) {
            line.chop(InDoubtMark.size());
        }
        QByteArrayView uuid;
        QByteArray content;
        if (line.size() == LineSize && line.at(UuidHexSize) == ' ' && line.at(2 * UuidHexSize + 1) == ' ') {
            const QByteArrayView hash = line.last(ContentHexSize);
            if (line.first(UuidHexSize) != m_rootHex || !isLowerHex(hash)) {
                continue;
            }
            uuid = line.sliced(UuidHexSize + 1, UuidHexSize);
            content = QByteArray::fromHex(hash.toByteArray());
        } else if (line.size() == OldLineSize && line.at(FileIdHexSize) == ' ') {
            if (line.first(FileIdHexSize) != m_fileHex) {
                continue;
            }
            uuid = line.last(UuidHexSize);
        } else {
            continue;
        }
        if (isLowerHex(uuid)) {
            // The last line of an entry tells what was sent last.
            (doubt ? m_inDoubt : m_stored).insert(QByteArray::fromHex(uuid.toByteArray()), content);
        }
    }
    return {};
}

JournalResult Journal::openForAppend() {
    bool missing = false;
    if (JournalResult opened = openFolder(true, missing); !opened) {
        return opened;
    }
    struct stat folderInfo {};
    if (::fstat(m_folderFd, &folderInfo) != 0) {
        return failure(systemError(errno));
    }
    // A folder others may read (made by hand, say) is closed: the journal
    // tells which entries a user moved and where to.
    if ((folderInfo.st_mode & 077) != 0 && ::fchmod(m_folderFd, 0700) != 0) {
        return failure(systemError(errno));
    }
    // Read as well, for the last byte below; never through a symbolic link.
    FdGuard fd(::openat(m_folderFd, fileName().constData(),
                        O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return failure(fileOpenError(errno));
    }
    struct stat info {};
    if (JournalResult trusted = trustedFile(fd.get(), info); !trusted) {
        return trusted;
    }
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
        return failure(systemError(errno));
    }
    // A process killed in the middle of a line left it without its end; the
    // next entry starts on a line of its own, and the torn one is passed over.
    char last = '\n';
    if (info.st_size > 0 && (::pread(fd.get(), &last, 1, info.st_size - 1) != 1 || last != '\n')) {
        if (!writeAll(fd.get(), "\n")) {
            return failure(systemError(errno));
        }
    }
    m_fd = fd.release();
    return {};
}

JournalResult Journal::record(const QByteArray& uuid, const QByteArray& content) {
    JournalResult appended = appendLine(uuid, content, {});
    if (appended) {
        m_stored.insert(uuid, content);
    }
    return appended;
}

JournalResult Journal::recordInDoubt(const QByteArray& uuid, const QByteArray& content) {
    JournalResult appended = appendLine(uuid, content, InDoubtMark);
    if (appended) {
        m_inDoubt.insert(uuid, content);
    }
    return appended;
}

JournalResult Journal::appendLine(const QByteArray& uuid, const QByteArray& content, QByteArrayView kind) {
    if (uuid.size() != UuidBytes || content.size() != ContentHexSize / 2) {
        return failure(QStringLiteral("an entry without a UUID or content hash"));
    }
    if (m_fd < 0) {
        if (JournalResult opened = openForAppend(); !opened) {
            return opened;
        }
    }
    // One write per line: the system appends it whole, or not at all when
    // the process dies before the call.
    const QByteArray line = m_rootHex + ' ' + uuid.toHex() + ' ' + content.toHex() + kind.toByteArray() + '\n';
    if (!writeAll(m_fd, line)) {
        return failure(systemError(errno));
    }
    return {};
}

} // namespace importer
