/*
 * Builds the help and usage texts and parses one command's command line. parseCommandLine
 * registers -h/--help and parses; a failed parse goes through unknownOptionHelp to usageError, and
 * --help prints Qt's help with its first line replaced by usageLine. For typo hints, optionNames
 * recovers option names from Qt's help text, editDistance measures how far an unknown name is from
 * each, and namesASecret spots names that look like a password. usageError, used here and by the
 * driver's usage checks, prints the message, the usage line and a pointer to help, and returns
 * ExitCannotStart.
 */
#include "Usage.h"

#include "Commands.h"
#include "Output.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <algorithm>

namespace cli {

QString overview(std::span<const Command* const> commands) {
    QString text = QStringLiteral("Usage: kdb2vlt COMMAND [OPTIONS]\n"
                                  "Moves the entries of a KeePass database (.kdb or .kdbx) into a Vaultora safebox.\n"
                                  "\n"
                                  "Commands:\n");
    for (const Command* command : commands) {
        // Each command takes two lines: name and synopsis indented by two spaces, then the summary
        // indented by eight. Name and synopsis are read as Latin-1, the summary as UTF-8.
        text += QStringLiteral("  %1 %2\n        %3\n")
                    .arg(QLatin1StringView(command->name), QLatin1StringView(command->synopsis),
                         QString::fromUtf8(command->summary));
    }
    text += QStringLiteral("  help [COMMAND]\n"
                           "        Print this help, or the options of one command (as COMMAND --help does).\n"
                           "\n"
                           "kdb2vlt --version prints the version.\n"
                           "\n"
                           "Secrets never come from the command line: KDB_PASSWORD, VLT_PASSWORD and\n"
                           "VLT_ACCESS_KEY are read from the environment (set but empty is an empty\n"
                           "secret), else asked on the terminal without echo; without a terminal, one that\n"
                           "a command needs and that is not set is an error. A key file alone needs no\n"
                           "password. --cacert adds a CA certificate to the system's trusted roots\n"
                           "(certificates and host names are always verified). libcurl honours https_proxy\n"
                           "and no_proxy.\n"
                           "\n"
                           "Data goes to standard output, messages to standard error.\n"
                           "Exit codes: 0 all stored, 1 some records failed or the run was aborted,\n"
                           "2 the command could not start.");
    return text;
}

QString usageLine(const Command& command) {
    return QStringLiteral("Usage: kdb2vlt %1 %2")
        .arg(QLatin1StringView(command.name), QLatin1StringView(command.synopsis));
}

namespace {

// The names of the options a parser takes, without their dashes. Qt keeps
// its options to itself; its help lists every one, each line starting with
// its names ("  -h, --help", "  --url <URL>").
QStringList optionNames(const QCommandLineParser& parser) {
    QStringList names;
    // Matches lines that begin with exactly two spaces and a dash, capturing up to the first
    // double space or the line end. "  -h, --help  Print..." captures "-h, --help"; wrapped
    // description lines begin with more spaces and do not match.
    static const QRegularExpression line(QStringLiteral("^  (-[^ ].*?)(?:  |$)"), QRegularExpression::MultilineOption);
    for (const QRegularExpressionMatch& match : line.globalMatch(parser.helpText())) {
        for (const QString& name : match.captured(1).split(QStringLiteral(", "))) {
            // "--url <URL>" keeps only "--url", and the dash loop then leaves "url".
            QString bare = name.section(QLatin1Char(' '), 0, 0);
            while (bare.startsWith(QLatin1Char('-'))) {
                bare.remove(0, 1);
            }
            names.append(bare);
        }
    }
    return names;
}

// Levenshtein distance kept in a single row: diagonal holds the previous row's value at j-1 before
// it is overwritten. "usr" against "user" gives 1, one insertion. It is case-sensitive; the caller
// lowercases the unknown name.
qsizetype editDistance(const QString& a, const QString& b) {
    QList<qsizetype> row(b.size() + 1);
    for (qsizetype j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (qsizetype i = 1; i <= a.size(); ++i) {
        qsizetype diagonal = row[0];
        row[0] = i;
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const qsizetype above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Someone who gives a password as an option must learn where it goes instead.
bool namesASecret(const QString& option) {
    const QString name = option.toLower();
    // Matches "p", "pw", "pwd", any name starting with "pass", and any containing "password" or
    // "access", such as "passphrase" or "access-key".
    return name == QLatin1StringView("p") || name.startsWith(QLatin1StringView("pass")) ||
           name.contains(QLatin1StringView("password")) || name == QLatin1StringView("pw") ||
           name == QLatin1StringView("pwd") || name.contains(QLatin1StringView("access"));
}

// What a usage error adds for the options the parser did not know: the
// known one a typo is closest to (at most two edits away), and where the
// secrets go.
QString unknownOptionHelp(const QCommandLineParser& parser) {
    const QStringList unknown = parser.unknownOptionNames();
    const QStringList known = optionNames(parser);
    QString text = parser.errorText();
    bool secrets = false;
    for (const QString& name : unknown) {
        // A name that looks like a secret gets the secrets note instead of a typo hint.
        if (namesASecret(name)) {
            secrets = true;
            continue;
        }
        const QString* best = nullptr;
        // Starting at 3 means only a distance of 0 to 2 is accepted. The strict comparison keeps
        // the first candidate in help order when two are equally close.
        qsizetype bestDistance = 3;
        for (const QString& candidate : known) {
            if (candidate.size() < 2) {
                continue; // "-h": one letter is any other letter's neighbour
            }
            const qsizetype distance = editDistance(name.toLower(), candidate);
            if (distance < bestDistance) {
                best = &candidate;
                bestDistance = distance;
            }
        }
        if (best == nullptr) {
            continue;
        }
        const QString hint = QStringLiteral("did you mean --%1?").arg(*best);
        // With a single unknown option and Qt's text ending in a period, the hint takes the
        // period's place on the same line; otherwise each hint gets its own line naming the
        // option.
        if (unknown.size() == 1 && text.endsWith(QLatin1Char('.'))) {
            text.chop(1);
            text += QStringLiteral(": ") + hint;
        } else {
            text += QStringLiteral("\n'%1': %2").arg(name, hint);
        }
    }
    // The note is appended once, however many secret-like options were given.
    if (secrets) {
        text += QStringLiteral("\nSecrets never come from the command line: set KDB_PASSWORD (the database's "
                               "master password), VLT_PASSWORD and VLT_ACCESS_KEY, or type them when asked.");
    }
    return text;
}

} // namespace

std::optional<int> parseCommandLine(QCommandLineParser& parser, const Command& command, const QStringList& args) {
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Print this help and exit."));
    parser.addOption(helpOption);
    // A single-dash word such as "-url" is read as "--url".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QString::fromUtf8(command.summary));
    // parse takes the first element as the program name, so one is put before the arguments.
    if (!parser.parse(QStringList{QStringLiteral("kdb2vlt")} + args)) {
        return usageError(command, unknownOptionHelp(parser));
    }
    // Help is looked at only after a successful parse, so an unknown option next to --help still
    // gives the usage error.
    if (!parser.isSet(helpOption)) {
        return std::nullopt;
    }
    // Qt's help begins with a usage line of its own, naming the program by
    // the path it was started with and not the command: ours replaces it.
    const QString help = parser.helpText();
    // With no newline in Qt's help, the text is the usage line alone.
    const qsizetype firstLineEnd = help.indexOf(QLatin1Char('\n'));
    QString text = usageLine(command) + (firstLineEnd < 0 ? QString() : help.mid(firstLineEnd));
    // Trailing newlines are chopped because printLine adds its own.
    while (text.endsWith(QLatin1Char('\n'))) {
        text.chop(1);
    }
    printLine(text);
    return ExitOk;
}

int usageError(const Command& command, const QString& message) {
    // Only the message goes through printFailure, which adds the prefix and escaping; the usage
    // line and the help pointer are printed as they are.
    printFailure(message);
    printError(usageLine(command));
    printError(QStringLiteral("\"kdb2vlt help %1\" describes every option.").arg(QLatin1StringView(command.name)));
    return ExitCannotStart;
}

} // namespace cli
