#include "app/SettingsLocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace settings {

namespace {

// access() rather than QFileInfo::isWritable(): it also answers "no" on a
// read-only mount, and it asks the kernel instead of reading mode bits.
bool writable(const QString& path) {
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

QString folderOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    if (slash == 0)
        return QStringLiteral("/");
    return path.left(slash);
}

QString fileNameOf(const QString& path) {
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

ConfigEnv processConfigEnv() {
    return {qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath()};
}

QString configFolder(const ConfigEnv& env) {
    if (!env.xdgConfigHome.isEmpty() && QDir::isAbsolutePath(env.xdgConfigHome))
        return QDir::cleanPath(env.xdgConfigHome);
    return QDir::cleanPath(env.home + QStringLiteral("/.config"));
}

bool isPortableLocation(const QString& portableIni) {
    const QString folder = QDir::cleanPath(QFileInfo(folderOf(portableIni)).absoluteFilePath());
    if (folder == QStringLiteral("/usr") || folder.startsWith(QStringLiteral("/usr/")))
        return false;
    // Whatever is at the file's place, a read-only file included (settings
    // locked on purpose), stays the one in use: it is read, and saving reports
    // that it cannot be written rather than going elsewhere without a word.
    return writable(folder);
}

QString settingsLocation(const QString& portableIni, const ConfigEnv& env) {
    if (isPortableLocation(portableIni))
        return portableIni;
    return configFolder(env) + QLatin1Char('/') + fileNameOf(portableIni);
}

bool ensureFolderOf(const QString& iniPath) {
    const QString folder = folderOf(iniPath);
    if (QFileInfo(folder).isDir())
        return true;
    if (!QDir().mkpath(folder))
        return false;
    return QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace settings
