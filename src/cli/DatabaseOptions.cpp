/*
 * Declares the DB argument and the options that control how a KeePass database is opened and
 * mapped, and carries them through to a loaded database. usageProblem checks the option values,
 * and secrets tells whether a master password is needed. findLibrary and readPassword store the
 * library path and the password in the object. load then reads them, so both must run before it.
 * After loading, load applies the tag and expiry choices to the accounts.
 */
#include "DatabaseOptions.h"

#include "Output.h"
#include "Secrets.h"

#include "keepass/KeePassLib.h"

#include <QCommandLineParser>
#include <QDateTime>

#include <exception>

namespace cli {

// --tags takes a value and defaults to "group", so it always has one; the other four options are
// flags.
DatabaseOptions::DatabaseOptions()
    : m_library(QStringLiteral("library"), QStringLiteral("Path of the KeePass library (default: searched)."),
                QStringLiteral("PATH")),
      m_keyFile(QStringLiteral("key-file"), QStringLiteral("Key file of the database."), QStringLiteral("FILE")),
      m_tags(QStringLiteral("tags"),
             QStringLiteral("What an account's tags hold: group, the name of the entry's group (default), or path, "
                            "the whole path of groups down to it (Ops/Servers)."),
             QStringLiteral("group|path"), QStringLiteral("group")),
      m_carryPasskeys(QStringLiteral("carry-passkeys"),
                      QStringLiteral("Copy a KeePass 2 passkey's fields into the notes as plain lines, its private "
                                     "key included: everyone with access to the safebox can read that key and sign "
                                     "in as you. Without it one line names the passkey, which is not carried.")),
      m_historyPasswords(QStringLiteral("history-passwords"),
                         QStringLiteral("Add each earlier password of a KeePass 2 entry's history to the notes, "
                                        "newest first: \"Previous password (YYYY-MM-DD): \" lines.")),
      m_leaveProtectedFields(QStringLiteral("leave-protected-fields"),
                             QStringLiteral("Leave a KeePass 2 entry's protected custom fields out of the notes "
                                            "(the receipt names them as not carried).")),
      m_untickExpired(QStringLiteral("untick-expired"),
                      QStringLiteral("Untick the entries whose expiry has passed when the database is loaded.")) {}

void DatabaseOptions::addTo(QCommandLineParser& parser) const {
    parser.addPositionalArgument(QStringLiteral("DB"),
                                 QStringLiteral("The KeePass database, .kdb or .kdbx (the library tells them "
                                                "apart), or a KeePass 2 XML export (.xml, no password)."));
    parser.addOptions(
        {m_library, m_keyFile, m_tags, m_carryPasskeys, m_historyPasswords, m_leaveProtectedFields, m_untickExpired});
}

// An empty string means no problem; the check is case-sensitive, so "Path" is refused.
QString DatabaseOptions::usageProblem(const QCommandLineParser& parser) const {
    const QString tags = parser.value(m_tags);
    if (tags != QStringLiteral("group") && tags != QStringLiteral("path")) {
        return QStringLiteral("--tags takes group or path, not \"%1\"").arg(tags);
    }
    return {};
}

namespace {

// An XML export has no key: no password is asked for.
bool keyless(const QCommandLineParser& parser) {
    // Only the first positional argument is considered; with none, a password is asked for.
    const QStringList positional = parser.positionalArguments();
    return !positional.isEmpty() && keepass::IsXmlExportName(positional.first());
}

} // namespace

std::vector<const char*> DatabaseOptions::secrets(const QCommandLineParser& parser) const {
    // No secret is listed when a key file is given, although readPassword still asks and accepts
    // an empty answer.
    if (parser.isSet(m_keyFile) || keyless(parser)) {
        return {};
    }
    return {"KDB_PASSWORD"};
}

bool DatabaseOptions::findLibrary(const QCommandLineParser& parser) {
    // An explicit --library path wins over the search and is not checked here; the stored path is
    // what load uses.
    m_libraryPath = parser.value(m_library);
    if (m_libraryPath.isEmpty()) {
        m_libraryPath = keepass::FindKeePassLib();
    }
    if (m_libraryPath.isEmpty()) {
        printFailure(QStringLiteral("No KeePass library found; name one with --library PATH"));
        return false;
    }
    return true;
}

void DatabaseOptions::readPassword(const QCommandLineParser& parser) {
    if (keyless(parser)) {
        // Clearing the field keeps an earlier password from reaching the load of a keyless export.
        m_password.clear();
        return;
    }
    m_password = readSecret("KDB_PASSWORD", parser.isSet(m_keyFile)
                                                ? QStringLiteral("KeePass master password (leave empty if the "
                                                                 "key file alone opens the database): ")
                                                : QStringLiteral("KeePass master password: "));
}

std::optional<keepass::LoadedDatabase> DatabaseOptions::load(const QCommandLineParser& parser,
                                                             const QString& dbFile) const {
    try {
        // The three flags are passed by position, so their order must match MappingChoices.
        const keepass::MappingChoices choices{parser.isSet(m_carryPasskeys), parser.isSet(m_historyPasswords),
                                              parser.isSet(m_leaveProtectedFields)};
        keepass::LoadResult loaded =
            keepass::LoadKeePassDb(m_libraryPath, m_password, dbFile, parser.value(m_keyFile), nullptr, choices);
        if (!loaded) {
            printFailure(loaded.error().text);
            return std::nullopt;
        }
        // Warnings about an XML export are printed but do not stop the load.
        for (const QString& warning : keepass::XmlExportWarnings(loaded.value())) {
            printError(QStringLiteral("Warning: ") + warning);
        }
        // Rewriting tags happens after loading, so the mapping choices above see the original
        // tags.
        if (parser.value(m_tags) == QStringLiteral("path")) {
            keepass::UseGroupPathsAsTags(loaded.value().accounts);
        }
        if (parser.isSet(m_untickExpired)) {
            // Expiry is judged against the clock at load time, in seconds since the epoch.
            keepass::UntickExpired(loaded.value().accounts, QDateTime::currentSecsSinceEpoch());
        }
        // The database is moved out of the result rather than copied.
        return std::move(loaded.value());
    } catch (const std::exception& e) {
        // Only running out of memory is left to throw: a database too large
        // for this machine ends the command with a message, not an abort.
        printFailure(QString::fromLocal8Bit(e.what()));
        return std::nullopt;
    }
}

} // namespace cli
