#include "DatabaseOptions.h"

#include "CliCommon.h"

#include "keepass/KeePassLib.h"

#include <QCommandLineParser>

#include <exception>

namespace cli {

DatabaseOptions::DatabaseOptions()
    : library_(QStringLiteral("library"), QStringLiteral("Path of the KeePass library (default: searched)."),
               QStringLiteral("PATH")),
      keyFile_(QStringLiteral("key-file"), QStringLiteral("Key file of the database."), QStringLiteral("FILE")) {}

void DatabaseOptions::addTo(QCommandLineParser& parser) const {
    parser.addPositionalArgument(QStringLiteral("DB"),
                                 QStringLiteral("The KeePass database, .kdb or .kdbx (the library tells them apart)."));
    parser.addOptions({library_, keyFile_});
}

std::vector<const char*> DatabaseOptions::secrets(const QCommandLineParser& parser) const {
    if (parser.isSet(keyFile_)) {
        return {};
    }
    return {"KDB_PASSWORD"};
}

bool DatabaseOptions::findLibrary(const QCommandLineParser& parser) {
    libraryPath_ = parser.value(library_);
    if (libraryPath_.isEmpty()) {
        libraryPath_ = keepass::FindKeePassLib();
    }
    if (libraryPath_.isEmpty()) {
        printFailure(QStringLiteral("No KeePass library found; name one with --library PATH"));
        return false;
    }
    return true;
}

void DatabaseOptions::readPassword() {
    password_ = readSecret("KDB_PASSWORD", QStringLiteral("KeePass master password: "));
}

std::optional<keepass::LoadedDatabase> DatabaseOptions::load(const QCommandLineParser& parser,
                                                             const QString& dbFile) const {
    try {
        keepass::LoadResult loaded = keepass::LoadKeePassDb(libraryPath_, password_, dbFile, parser.value(keyFile_));
        if (!loaded) {
            printFailure(loaded.error().text);
            return std::nullopt;
        }
        return std::move(loaded.value());
    } catch (const std::exception& e) {
        // Only running out of memory is left to throw: a database too large
        // for this machine ends the command with a message, not an abort.
        printFailure(QString::fromLocal8Bit(e.what()));
        return std::nullopt;
    }
}

} // namespace cli
