#pragma once

#include <QString>

// What the main window remembers between runs, as one value: the settings
// file's keys (src/app/README.md lists them). Passwords, the access key, the
// names of the database and key files and the target safebox are no part of
// it, so they can never reach the file.
struct MainWinSettings {
    QString library;                           // [KeePass] Library
    QString databaseFolder;                    // [KeePass] Database path: where the database dialog opens
    QString keyFileFolder;                     // [KeePass] Key file path: where the key file dialog opens
    QString loginUrl;                          // [Vaultora] Login URL
    QString domain = QStringLiteral("System"); // [Vaultora] Domain
    QString userName;                          // [Vaultora] Username
    // [Vaultora] SSL download page: where the TLS notice sends the user. Read, never written.
    QString sslDownloadPage = QStringLiteral("https://www.openssl.org/source/");
    // [KeePass] Tags: "path" makes an account's tags its group's whole path
    // (Ops/Servers) instead of the group's name; any other value, or none,
    // keeps the name. Read, never written.
    bool tagsFromPath = false;
    // [Vaultora] One login per run: "1" makes an import log in once for the
    // whole run instead of once per account; any other value, or none, keeps
    // a login per account. Read, never written.
    bool oneLogin = false;
    // [KeePass] Untick expired: "1" unticks, at each load, the entries whose
    // expiry has passed (as kdb2vlt --untick-expired); any other value, or
    // none, leaves them ticked. Read, never written.
    bool untickExpired = false;
    // [Vaultora] Routes file: a routes file (one "GROUP PATH = SAFEBOX" per
    // line, as kdb2vlt --routes reads it) that sends each group to its own
    // safebox; the target field then shows "Routes from %s" and the picker
    // is off. Read, never written.
    QString routesFile;

    // The settings in `path`. A key that is missing keeps the default above
    // (empty but for the domain and the page); a page that is present but
    // empty keeps it too. An unreadable file reads like a missing one.
    [[nodiscard]] static MainWinSettings load(const QString& path);

    // Writes every non-empty value into `path`, keeping all else the file
    // holds; a folder that leads `executablePath` (where the dialogs start
    // anyway) is not written. Makes the file's folder when missing. False,
    // after the keys written so far, when the folder cannot be made, the file
    // cannot be read or a value cannot be written (a line break in it included).
    [[nodiscard]] bool save(const QString& path, const QString& executablePath) const;
};

// The settings file of a portable copy: the executable's path with its
// extension replaced by ".ini".
[[nodiscard]] QString portableSettingsPath(const QString& executablePath);
