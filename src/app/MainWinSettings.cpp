#include "app/MainWinSettings.h"

#include "app/IniFile.h"
#include "app/SettingsLocation.h"

#include <QFileInfo>

namespace {

const QString SectionKeePass = QStringLiteral("KeePass");
const QString SectionVaultora = QStringLiteral("Vaultora");
const QString KeyLibrary = QStringLiteral("Library");
const QString KeyDatabasePath = QStringLiteral("Database path");
const QString KeyKeyFilePath = QStringLiteral("Key file path");
const QString KeyLoginUrl = QStringLiteral("Login URL");
const QString KeyDomain = QStringLiteral("Domain");
const QString KeyUsername = QStringLiteral("Username");
const QString KeySslDownloadPage = QStringLiteral("SSL download page");
const QString KeyTags = QStringLiteral("Tags");
const QString KeyOneLogin = QStringLiteral("One login per run");
const QString KeyUntickExpired = QStringLiteral("Untick expired");
const QString KeyRoutesFile = QStringLiteral("Routes file");

} // namespace

MainWinSettings MainWinSettings::load(const QString& path) {
    IniFile ini(path);
    // An unreadable file reads like a missing one: every value takes its default.
    (void)ini.load();
    MainWinSettings settings;
    settings.library = ini.readString(SectionKeePass, KeyLibrary);
    settings.databaseFolder = ini.readString(SectionKeePass, KeyDatabasePath);
    settings.keyFileFolder = ini.readString(SectionKeePass, KeyKeyFilePath);
    settings.tagsFromPath = ini.readString(SectionKeePass, KeyTags) == QStringLiteral("path");
    settings.untickExpired = ini.readString(SectionKeePass, KeyUntickExpired) == QStringLiteral("1");
    settings.loginUrl = ini.readString(SectionVaultora, KeyLoginUrl);
    // Present but empty stays empty: the user cleared the domain on purpose.
    settings.domain = ini.readString(SectionVaultora, KeyDomain, settings.domain);
    settings.userName = ini.readString(SectionVaultora, KeyUsername);
    settings.oneLogin = ini.readString(SectionVaultora, KeyOneLogin) == QStringLiteral("1");
    settings.routesFile = ini.readString(SectionVaultora, KeyRoutesFile);
    const QString page = ini.readString(SectionVaultora, KeySslDownloadPage);
    if (!page.isEmpty())
        settings.sslDownloadPage = page;
    return settings;
}

bool MainWinSettings::save(const QString& path, const QString& executablePath) const {
    IniFile ini(path);
    // An installed copy's first save may find no configuration folder yet.
    if (!settings::ensureFolderOf(ini.path()))
        return false;
    // A file that exists but cannot be read is not replaced by five lines.
    if (!ini.load())
        return false;
    const auto write = [&](const QString& section, const QString& key, const QString& value) {
        return value.isEmpty() || ini.writeString(section, key, value);
    };
    // A folder that leads the executable's own path (its folder, any folder
    // above it) is where the dialog starts anyway, so it is not remembered.
    const auto writeFolder = [&](const QString& key, const QString& folder) {
        if (executablePath.left(folder.size()).compare(folder, Qt::CaseInsensitive) == 0)
            return true;
        return write(SectionKeePass, key, folder);
    };
    return write(SectionKeePass, KeyLibrary, library) && writeFolder(KeyDatabasePath, databaseFolder) &&
           writeFolder(KeyKeyFilePath, keyFileFolder) && write(SectionVaultora, KeyLoginUrl, loginUrl) &&
           write(SectionVaultora, KeyDomain, domain) && write(SectionVaultora, KeyUsername, userName);
}

QString portableSettingsPath(const QString& executablePath) {
    const QString name = QFileInfo(executablePath).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    // The folder with its trailing delimiter ("/" for the root, nothing for a bare name).
    return executablePath.left(executablePath.lastIndexOf(QLatin1Char('/')) + 1) + base + QStringLiteral(".ini");
}
