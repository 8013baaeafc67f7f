#include "import/Journal.h"

#include "server/Vlt.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace importer {

namespace {

constexpr qsizetype DatabaseHexSize = 64; // SHA-256
constexpr qsizetype UuidHexSize = 32;     // 16 bytes
// "<database> <uuid>", then for an entry in doubt " in-doubt"
constexpr qsizetype LineSize = DatabaseHexSize + 1 + UuidHexSize;
constexpr QByteArrayView InDoubtMark = " in-doubt";

QString systemError(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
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
// the XDG layout must be, and makes the last one owner-only when it exists.
bool makeOwnerOnlyFolder(const QString& path, QString& error) {
    const QString clean = QDir::cleanPath(path);
    struct stat info {};
    qsizetype from = 1;
    while (true) {
        const qsizetype slash = clean.indexOf(QLatin1Char('/'), from);
        const QByteArray part = QFile::encodeName(slash < 0 ? clean : clean.left(slash));
        if (::stat(part.constData(), &info) != 0) {
            if (errno != ENOENT || (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST) ||
                ::stat(part.constData(), &info) != 0) {
                error = systemError(errno);
                return false;
            }
        }
        if (!S_ISDIR(info.st_mode)) {
            error = systemError(ENOTDIR);
            return false;
        }
        if (slash < 0) {
            break;
        }
        from = slash + 1;
    }
    // A folder left open to others (made by hand, say) is closed: the journal
    // tells which entries a user moved and where to.
    if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid() &&
        ::chmod(QFile::encodeName(clean).constData(), 0700) != 0) {
        error = systemError(errno);
        return false;
    }
    return true;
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

Journal::Journal(QString path, QByteArray databaseId) : m_path(std::move(path)), m_databaseHex(databaseId.toHex()) {}

Journal::~Journal() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool Journal::load(QString& error) {
    m_uuids.clear();
    m_inDoubt.clear();
    const QFileInfo info(m_path);
    if (!info.exists() && !info.isSymLink()) {
        return true;
    }
    if (!info.isFile()) {
        error = QStringLiteral("not a file");
        return false;
    }
    if (info.size() > MaxJournalBytes) {
        error = QStringLiteral("larger than %1 bytes").arg(MaxJournalBytes);
        return false;
    }
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return false;
    }
    const QByteArray bytes = file.read(MaxJournalBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        error = file.errorString();
        return false;
    }
    qsizetype from = 0;
    while (from < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', from);
        if (end < 0) {
            end = bytes.size();
        }
        const QByteArrayView line = QByteArrayView(bytes).sliced(from, end - from);
        from = end + 1;
        const bool doubt = line.size() == LineSize + InDoubtMark.size() && line.sliced(LineSize) == InDoubtMark;
        if ((line.size() != LineSize && !doubt) || line.at(DatabaseHexSize) != ' ') {
            continue;
        }
        const QByteArrayView database = line.first(DatabaseHexSize);
        const QByteArrayView uuid = line.sliced(DatabaseHexSize + 1, UuidHexSize);
        if (database == m_databaseHex && isLowerHex(uuid)) {
            (doubt ? m_inDoubt : m_uuids).insert(QByteArray::fromHex(uuid.toByteArray()));
        }
    }
    return true;
}

bool Journal::openForAppend(QString& error) {
    if (!makeOwnerOnlyFolder(QFileInfo(m_path).path(), error)) {
        return false;
    }
    const QByteArray name = QFile::encodeName(m_path);
    // Read as well, for the last byte below; never through a symbolic link.
    const int fd = ::open(name.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = systemError(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = systemError(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = QStringLiteral("not a file");
        ::close(fd);
        return false;
    }
    if ((info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        error = systemError(errno);
        ::close(fd);
        return false;
    }
    // A process killed in the middle of a line left it without its end; the
    // next entry starts on a line of its own, and the torn one is passed over.
    char last = '\n';
    if (info.st_size > 0 && (::pread(fd, &last, 1, info.st_size - 1) != 1 || last != '\n')) {
        if (!writeAll(fd, "\n")) {
            error = systemError(errno);
            ::close(fd);
            return false;
        }
    }
    m_fd = fd;
    return true;
}

bool Journal::record(const QByteArray& uuid, QString& error) {
    if (!appendLine(uuid, {}, error)) {
        return false;
    }
    m_uuids.insert(uuid);
    return true;
}

bool Journal::recordInDoubt(const QByteArray& uuid, QString& error) {
    if (!appendLine(uuid, InDoubtMark, error)) {
        return false;
    }
    m_inDoubt.insert(uuid);
    return true;
}

bool Journal::appendLine(const QByteArray& uuid, QByteArrayView kind, QString& error) {
    if (m_fd < 0 && !openForAppend(error)) {
        return false;
    }
    // One write per line: the system appends it whole, or not at all when
    // the process dies before the call.
    const QByteArray line = m_databaseHex + ' ' + uuid.toHex() + kind.toByteArray() + '\n';
    if (!writeAll(m_fd, line)) {
        error = systemError(errno);
        return false;
    }
    return true;
}

} // namespace importer
