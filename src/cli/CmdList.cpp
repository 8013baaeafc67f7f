/*
 * Implements the list command, which prints every account of the loaded database either as a
 * tab-separated table or as one JSON array, passwords masked unless asked otherwise. The List work
 * adds the --json and --show-passwords options and its run picks one of two printers. Both
 * printers go through passwordText for the password column. The JSON printer builds its text by
 * hand with jsonString and sha256Hex rather than through a JSON library.
 */
#include "Commands.h"
#include "Output.h"

#include "keepass/Account.h"

#include <QCommandLineParser>
#include <QCryptographicHash>

namespace cli {

namespace {

// Shown instead of a password unless --show-passwords is given; the same for
// every password so that not even the length leaks.
const QString maskedPassword = QStringLiteral("********");

// A JSON string literal; non-ASCII characters stay as they are (the output is UTF-8).
QString jsonString(const QString& text) {
    // Escapes only what JSON requires: characters below 0x20, the double quote and the backslash;
    // everything else, DEL and surrogate halves included, passes through untouched.
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    // Runs of characters that need no escape are copied whole.
    const QChar* chars = text.constData();
    // Start of the current unescaped run; each escape flushes the run before it and restarts the
    // run just past the escaped character.
    qsizetype plain = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = chars[i].unicode();
        // For "a\tb" the tab at i = 1 flushes "a", appends \t and sets plain to 2; the final
        // append then copies "b", giving "a\tb" in quotes.
        if (c >= 0x20 && c != u'"' && c != u'\\') {
            continue;
        }
        out.append(QStringView(text).sliced(plain, i - plain));
        plain = i + 1;
        switch (c) {
        case u'"':
            out += QStringLiteral("\\\"");
            break;
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u'\b':
            out += QStringLiteral("\\b");
            break;
        case u'\f':
            out += QStringLiteral("\\f");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        default:
            out += QStringLiteral("\\u%1").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'));
        }
    }
    // Flushes the trailing run, which is the whole text when nothing needed escaping.
    out.append(QStringView(text).sliced(plain));
    out += QLatin1Char('"');
    return out;
}

QString sha256Hex(const keepass::DataFileEntry& file) {
    // A stored digest is used only when the entry holds no bytes; otherwise the bytes are hashed.
    if (!file.Ptr() && !file.Sha256().isEmpty())
        return QString::fromLatin1(file.Sha256().toHex());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Without bytes or with size 0, the digest of empty input is returned.
    if (file.Ptr() && file.Size() > 0)
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(file.Ptr()), static_cast<qsizetype>(file.Size())));
    return QString::fromLatin1(hash.result().toHex());
}

QString passwordText(const keepass::KeePass2VltEntry& account, bool showPasswords) {
    // An empty password is printed as empty even when masking, so accounts without a password stay
    // distinguishable.
    if (showPasswords || account.Password().isEmpty())
        return account.Password();
    return maskedPassword;
}

void printJson(const keepass::AccountList& accounts, bool showPasswords) {
    // The whole array is built in one string and printed by a single printLine at the end.
    QString out = QStringLiteral("[");
    bool firstAccount = true;
    for (const auto& account : accounts) {
        // Each account object starts on its own line indented two spaces; commas go before every
        // object but the first.
        out += firstAccount ? QStringLiteral("\n  {") : QStringLiteral(",\n  {");
        firstAccount = false;
        out += QStringLiteral("\"title\": ") + jsonString(account->Title());
        out += QStringLiteral(", \"url\": ") + jsonString(account->URL());
        out += QStringLiteral(", \"username\": ") + jsonString(account->UserName());
        out += QStringLiteral(", \"password\": ") + jsonString(passwordText(*account, showPasswords));
        out += QStringLiteral(", \"notes\": ") + jsonString(account->Notes());
        out += QStringLiteral(", \"tags\": ") + jsonString(account->Tags());
        out += QStringLiteral(", \"group\": ") + jsonString(account->GroupPath());
        out += QStringLiteral(", \"selected\": ") +
               (account->Selected() ? QStringLiteral("true") : QStringLiteral("false"));
        out += QStringLiteral(", \"attachments\": [");
        // Attachments stay inline in the account's object; size is printed as a bare number.
        for (int i = 0; i < account->DataFilesCount(); ++i) {
            const keepass::DataFileEntry& file = account->DataFiles(i);
            if (i > 0)
                out += QStringLiteral(", ");
            out += QStringLiteral("{\"name\": ") + jsonString(file.Name()) + QStringLiteral(", \"size\": ") +
                   QString::number(file.Size()) + QStringLiteral(", \"sha256\": ") + jsonString(sha256Hex(file)) +
                   QLatin1Char('}');
        }
        out += QStringLiteral("]}");
    }
    // An empty list prints as "[]"; otherwise the closing bracket gets its own line.
    out += accounts.empty() ? QStringLiteral("]") : QStringLiteral("\n]");
    printLine(out);
}

// A header line, then one line per account: the grid's tick marker, then
// title, tags, user name, URL, password and attachment names, separated by
// tabs.
void printText(const keepass::AccountList& accounts, bool showPasswords) {
    // The header names the same seven columns, in the same order, as each account line below.
    printLine(QStringLiteral("Tick\tTitle\tTags\tUser name\tURL\tPassword\tAttachments"));
    for (const auto& account : accounts) {
        QStringList names;
        for (int i = 0; i < account->DataFilesCount(); ++i)
            names << printable(account->DataFiles(i).Name());
        // A tab or line break inside a field would shift the columns or start
        // a line of its own, so every field is escaped on its own.
        printLine((account->Selected() ? QStringLiteral("[X]") : QStringLiteral("[ ]")) + QLatin1Char('\t') +
                  printable(account->Title()) + QLatin1Char('\t') + printable(account->Tags()) + QLatin1Char('\t') +
                  printable(account->UserName()) + QLatin1Char('\t') + printable(account->URL()) + QLatin1Char('\t') +
                  printable(passwordText(*account, showPasswords)) + QLatin1Char('\t') +
                  names.join(QStringLiteral(", ")));
    }
}

// Prints the loaded database's accounts, as text or as JSON.
class List : public Work {
public:
    // Both options are plain flags with no value.
    void addOptions(QCommandLineParser& parser) const override { parser.addOptions({m_json, m_showPasswords}); }

    int run(const Ready& ready) override {
        if (ready.parser.isSet(m_json))
            printJson(ready.database->accounts, ready.parser.isSet(m_showPasswords));
        else
            printText(ready.database->accounts, ready.parser.isSet(m_showPasswords));
        // Printing has no failure path here, so the command always reports success once the
        // database is loaded.
        return ExitOk;
    }

private:
    const QCommandLineOption m_json{QStringLiteral("json"), QStringLiteral("Print one JSON array.")};
    const QCommandLineOption m_showPasswords{QStringLiteral("show-passwords"),
                                             QStringLiteral("Print passwords in clear instead of masked.")};
};

} // namespace

// Needs only a loaded database and no server, so the driver hands run a database and no server
// settings.
const Command listCommand{"list", "DB [OPTIONS]", "Print the accounts that a KeePass database holds.",
                          Needs{.database = true, .server = std::nullopt}, &newWork<List>};

} // namespace cli
