/*
 * Terminal helpers for the kdb2vlt commands: escaping control characters before text is printed,
 * warning about plain http to a non-loopback host, printing errors, and parsing a command's
 * options with help and typo hints. The secrets are also handled here. takeSecretsFromEnvironment
 * moves the secret variables into a process-wide map and wipes them from the environment.
 * secretsAvailable and readSecret then read that map and fall back to an echo-free terminal
 * prompt, so the taking has to happen before either is called. TerminalPrompt maps the
 * window-style prompts onto stderr and a y/n answer on stdin.
 */
#include "CliCommon.h"
#include "Commands.h"

#include "server/Vlt.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace cli {

bool stdinIsTerminal() {
    return isatty(STDIN_FILENO) != 0;
}
bool stderrIsTerminal() {
    return isatty(STDERR_FILENO) != 0;
}

QString printable(const QString& text) {
    // Control means C0 (below 0x20, so tab and newline too), DEL and the C1 range up to 0x9f.
    const auto isControl = [](char16_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); };
    qsizetype first = 0;
    // The first control character is searched for first; text without any is returned as it is,
    // otherwise the clean prefix is copied once.
    while (first < text.size() && !isControl(text.at(first).unicode())) {
        ++first;
    }
    if (first == text.size()) {
        return text;
    }
    QString out = text.left(first);
    out.reserve(text.size() + 8);
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (!isControl(c)) {
            out += QChar(c);
        } else if (c == u'\t') {
            out += QLatin1StringView("\\t");
        } else if (c == u'\n') {
            out += QLatin1StringView("\\n");
        } else if (c == u'\r') {
            out += QLatin1StringView("\\r");
        } else {
            // Two hex digits are enough because every escaped code is at most 0x9f; for example
            // ESC (0x1b) becomes "\x1b".
            static const char hex[] = "0123456789abcdef";
            out += QLatin1StringView("\\x");
            out += QLatin1Char(hex[(c >> 4) & 0xf]);
            out += QLatin1Char(hex[c & 0xf]);
        }
    }
    return out;
}

namespace {

bool isLoopbackHost(const QString& host) {
    const QString name = host.toLower();
    if (name == QLatin1StringView("localhost") || name.endsWith(QLatin1StringView(".localhost")) ||
        name == QLatin1StringView("::1")) {
        return true;
    }
    // 127.0.0.0/8, also written as an IPv4-mapped IPv6 address.
    QString v4 = name;
    if (v4.startsWith(QLatin1StringView("::ffff:"))) {
        v4 = v4.mid(7);
    }
    const QStringList parts = v4.split(QLatin1Char('.'));
    // Only a full dotted quad counts: "127.1" has two parts and is not loopback.
    if (parts.size() != 4) {
        return false;
    }
    for (const QString& part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        if (!ok || value < 0 || value > 255) {
            return false;
        }
    }
    return parts.first().toInt() == 127;
}

} // namespace

bool isPlainHttpToAnotherHost(const QString& url) {
    const QUrl address(vlt::NormalizeUrl(url.trimmed(), true));
    return address.scheme().compare(QLatin1StringView("http"), Qt::CaseInsensitive) == 0 &&
           !isLoopbackHost(address.host());
}

void warnIfPlainHttp(const QString& url) {
    if (isPlainHttpToAnotherHost(url)) {
        printError(QStringLiteral("Warning: %1 is plain http://: the password and the access key would cross the "
                                  "network unencrypted. Use https:// unless every network on the way is trusted.")
                       .arg(printable(url)));
    }
}

void printError(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    // Text goes out as UTF-8 whatever the locale. stderr is flushed after each line; printLine
    // leaves stdout to its buffer.
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void printLine(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
}

namespace {

// Every line escaped on its own, the lines after the first indented by two
// spaces.
QString shownLines(const QString& text) {
    // Splitting always gives at least one element, so first() is safe for an empty text.
    const QStringList lines = text.split(QLatin1Char('\n'));
    QString out = printable(lines.first());
    for (qsizetype i = 1; i < lines.size(); ++i) {
        out += QStringLiteral("\n  ") + printable(lines.at(i));
    }
    return out;
}

} // namespace

void printFailure(const QString& text) {
    const QString shown = shownLines(text);
    // A text that already begins with "Error " or "Error:" keeps it, so the prefix is never
    // doubled.
    if (shown.startsWith(QLatin1StringView("Error ")) || shown.startsWith(QLatin1StringView("Error:"))) {
        printError(shown);
    } else {
        printError(QStringLiteral("Error: ") + shown);
    }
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
    // Matches help lines that start with two spaces and a dash, up to the two spaces before the
    // description. For example "  -h, --help  Print..." captures "-h, --help", which yields "h"
    // and "help", and "  --url <URL>" yields "url".
    static const QRegularExpression line(QStringLiteral("^  (-[^ ].*?)(?:  |$)"), QRegularExpression::MultilineOption);
    for (const QRegularExpressionMatch& match : line.globalMatch(parser.helpText())) {
        for (const QString& name : match.captured(1).split(QStringLiteral(", "))) {
            QString bare = name.section(QLatin1Char(' '), 0, 0);
            while (bare.startsWith(QLatin1Char('-'))) {
                bare.remove(0, 1);
            }
            names.append(bare);
        }
    }
    return names;
}

qsizetype editDistance(const QString& a, const QString& b) {
    // Levenshtein distance kept in one row; `diagonal` holds the previous row's value at j-1. For
    // example "urll" against "url" gives 1.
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
        // Names that look like a secret get no typo hint; they only trigger the single note about
        // where secrets go.
        if (namesASecret(name)) {
            secrets = true;
            continue;
        }
        const QString* best = nullptr;
        // Starting at 3 admits at most two edits. The strict comparison keeps the first of equally
        // close names, in help order.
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
        // A lone unknown option gets the hint in the parser's own sentence ("Unknown option
        // 'urll': did you mean --url?"); several get one line each.
        if (unknown.size() == 1 && text.endsWith(QLatin1Char('.'))) {
            text.chop(1);
            text += QStringLiteral(": ") + hint;
        } else {
            text += QStringLiteral("\n'%1': %2").arg(name, hint);
        }
    }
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
    // A single dash then names a long option: "-url" is read as "--url", not as "-u -r -l".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QString::fromUtf8(command.summary));
    // parse() takes the first element as the program name, so one is put in front of the
    // arguments.
    if (!parser.parse(QStringList{QStringLiteral("kdb2vlt")} + args)) {
        return usageError(command, unknownOptionHelp(parser));
    }
    if (!parser.isSet(helpOption)) {
        return std::nullopt;
    }
    // Qt's help begins with a usage line of its own, naming the program by
    // the path it was started with and not the command: ours replaces it.
    const QString help = parser.helpText();
    const qsizetype firstLineEnd = help.indexOf(QLatin1Char('\n'));
    // Without a newline in Qt's help, only the usage line is printed.
    QString text = usageLine(command) + (firstLineEnd < 0 ? QString() : help.mid(firstLineEnd));
    // Trailing newlines are dropped because printLine adds its own.
    while (text.endsWith(QLatin1Char('\n'))) {
        text.chop(1);
    }
    printLine(text);
    return ExitOk;
}

int usageError(const Command& command, const QString& message) {
    printFailure(message);
    printError(usageLine(command));
    printError(QStringLiteral("\"kdb2vlt help %1\" describes every option.").arg(QLatin1StringView(command.name)));
    return ExitCannotStart;
}

namespace {

// Switches terminal echo off for its lifetime and puts it back however the
// read ends.
class EchoOff {
public:
    EchoOff() {
        // When stdin is not a terminal tcgetattr fails, echo is left alone and the destructor
        // restores nothing. TCSAFLUSH also discards input typed but not yet read, both when
        // switching and when restoring.
        if (tcgetattr(STDIN_FILENO, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            m_active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        if (m_active) {
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_saved);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios m_saved{};
    bool m_active = false;
};

std::string readLineFromStdin() {
    std::string line;
    // At end of input the line stays empty. A trailing carriage return from CRLF input is removed.
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

} // namespace

namespace {

std::map<std::string, QString>& takenSecrets() {
    // Function-local static, keyed by variable name, alive for the whole process.
    static std::map<std::string, QString> secrets;
    return secrets;
}

} // namespace

void takeSecretsFromEnvironment() {
    for (const char* name : SecretVariables) {
        char* value = std::getenv(name);
        if (value == nullptr) {
            continue;
        }
        // The value is copied into the map before its bytes are zeroed.
        takenSecrets()[name] = QString::fromLocal8Bit(value);
        // unsetenv alone only drops the pointer: the bytes stay in the block
        // that /proc/PID/environ and a core file show.
        explicit_bzero(value, std::strlen(value));
        unsetenv(name);
    }
}

bool secretsAvailable(const std::vector<const char*>& envNames) {
    // With a terminal any missing secret can still be asked for, so nothing is reported.
    if (stdinIsTerminal()) {
        return true;
    }
    QStringList missing;
    for (const char* name : envNames) {
        if (takenSecrets().find(name) == takenSecrets().end()) {
            missing.append(QString::fromLatin1(name));
        }
    }
    if (missing.isEmpty()) {
        return true;
    }
    // Several names are joined as "A, B and C".
    const QString names = missing.size() == 1 ? missing.first()
                                              : missing.mid(0, missing.size() - 1).join(QStringLiteral(", ")) +
                                                    QStringLiteral(" and ") + missing.last();
    printFailure(missing.size() == 1
                     ? QStringLiteral("%1 is not set, and without a terminal it cannot be asked for").arg(names)
                     : QStringLiteral("%1 are not set, and without a terminal they cannot be asked for").arg(names));
    return false;
}

QString readSecret(const char* envName, const QString& promptText) {
    const auto taken = takenSecrets().find(envName);
    if (taken != takenSecrets().end()) {
        return taken->second;
    }
    if (!stdinIsTerminal()) {
        // No stored value and no terminal gives an empty string, not a prompt.
        return {};
    }
    const QByteArray promptBytes = promptText.toLocal8Bit();
    // The prompt goes to stderr, so stdout carries only the command's output.
    std::fwrite(promptBytes.constData(), 1, static_cast<size_t>(promptBytes.size()), stderr);
    std::fflush(stderr);
    std::string line;
    {
        EchoOff quiet;
        line = readLineFromStdin();
    }
    // Echo was off, so the Enter was not echoed; this newline ends the prompt line.
    std::fputc('\n', stderr);
    return QString::fromLocal8Bit(line);
}

prompt::Button TerminalPrompt::ask(prompt::Kind kind, const QString& text, prompt::Buttons buttons) {
    using prompt::Button;
    // Any of Yes, No or Cancel makes it a question; Ok alone is a notice.
    const bool question = buttons.testAnyFlags(Button::Yes | Button::No | Button::Cancel);
    // The texts carry names and messages from the database and the server,
    // escaped line by line; a line break of the text's own (the reason under
    // an error) indents what follows.
    if (!question && kind == prompt::Kind::Error) {
        printFailure(text);
        return Button::Ok;
    }
    const QString shown = shownLines(text);
    // A notice is printed and answered Ok. A question without a terminal cannot be answered and
    // gives None.
    if (!question || !stdinIsTerminal()) {
        printError(shown);
        return question ? Button::None : Button::Ok;
    }
    // The answer maps onto the buttons offered: with Ok|Cancel, "y" gives Ok and "n" gives Cancel.
    const Button yes = buttons.testFlag(Button::Yes) ? Button::Yes : Button::Ok;
    const Button no = buttons.testFlag(Button::No) ? Button::No : Button::Cancel;
    const QByteArray question8 = (shown + QStringLiteral(" [y/n] ")).toUtf8();
    std::fwrite(question8.constData(), 1, static_cast<size_t>(question8.size()), stderr);
    std::fflush(stderr);
    const std::string answer = readLineFromStdin();
    // Only the first character counts, so "yes" and "Y" both agree. An empty or other answer gives
    // None.
    if (!answer.empty() && (answer[0] == 'y' || answer[0] == 'Y')) {
        return yes;
    }
    if (!answer.empty() && (answer[0] == 'n' || answer[0] == 'N')) {
        return no;
    }
    return Button::None;
}

} // namespace cli
