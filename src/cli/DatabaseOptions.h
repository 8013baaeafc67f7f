#pragma once

#include "keepass/KeeDb.h"

#include <QCommandLineOption>
#include <QString>

#include <optional>
#include <vector>

class QCommandLineParser;

namespace cli {

// The database side of every command that reads one: the DB argument,
// --library and --key-file, the master password (KDB_PASSWORD or the
// terminal), the library search and the load. The driver (Driver.h) calls the
// steps in this order, each before the next: addTo, secrets (for
// secretsAvailable), findLibrary, readPassword, load.
class DatabaseOptions {
public:
    DatabaseOptions();

    // Adds the DB argument, --library, --key-file, --tags and the choices of
    // what the accounts carry (--carry-passkeys, --history-passwords,
    // --leave-protected-fields, --untick-expired).
    void addTo(QCommandLineParser& parser) const;
    // What is wrong with the options' values (a --tags other than group and
    // path), as the usage error says it; empty when nothing is.
    [[nodiscard]] QString usageProblem(const QCommandLineParser& parser) const;
    // KDB_PASSWORD, unless --key-file is given: a key file alone needs no password.
    [[nodiscard]] std::vector<const char*> secrets(const QCommandLineParser& parser) const;
    // The library --library names, else the first the search finds. Without
    // one, prints the failure and returns false: the command then ends with
    // ExitCannotStart before any password is asked for.
    [[nodiscard]] bool findLibrary(const QCommandLineParser& parser);
    // The master password from KDB_PASSWORD, else asked on the terminal;
    // with --key-file the question says that it may be left empty.
    void readPassword(const QCommandLineParser& parser);
    // Reads dbFile with the library found and the password read. When the
    // load fails, prints its error (the library's, or "Error setting
    // password"/"Error opening database" with the reason under it) and
    // returns nothing: the command ends with ExitCannotStart. With --tags
    // path the accounts' tags are their groups' paths; with --untick-expired
    // the entries whose expiry has passed by then start unticked.
    [[nodiscard]] std::optional<keepass::LoadedDatabase> load(const QCommandLineParser& parser,
                                                              const QString& dbFile) const;

private:
    QCommandLineOption m_library;
    QCommandLineOption m_keyFile;
    QCommandLineOption m_tags;
    QCommandLineOption m_carryPasskeys;
    QCommandLineOption m_historyPasswords;
    QCommandLineOption m_leaveProtectedFields;
    QCommandLineOption m_untickExpired;
    QString m_libraryPath;
    QString m_password;
};

} // namespace cli
