#include "CliCommon.h"

#include "server/Vlt.h"

#include <QUrl>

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
    const auto isControl = [](char16_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); };
    qsizetype first = 0;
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

// Switches terminal echo off for its lifetime and puts it back however the
// read ends.
class EchoOff {
public:
    EchoOff() {
        if (tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        if (active_) {
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

std::string readLineFromStdin() {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

} // namespace

namespace {

std::map<std::string, QString>& takenSecrets() {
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
        takenSecrets()[name] = QString::fromLocal8Bit(value);
        // unsetenv alone only drops the pointer: the bytes stay in the block
        // that /proc/PID/environ and a core file show.
        explicit_bzero(value, std::strlen(value));
        unsetenv(name);
    }
}

QString readSecret(const char* envName, const QString& promptText) {
    const auto taken = takenSecrets().find(envName);
    if (taken != takenSecrets().end()) {
        return taken->second;
    }
    if (!stdinIsTerminal()) {
        return QString::fromLocal8Bit(readLineFromStdin());
    }
    const QByteArray promptBytes = promptText.toLocal8Bit();
    std::fwrite(promptBytes.constData(), 1, static_cast<size_t>(promptBytes.size()), stderr);
    std::fflush(stderr);
    std::string line;
    {
        EchoOff quiet;
        line = readLineFromStdin();
    }
    std::fputc('\n', stderr);
    return QString::fromLocal8Bit(line);
}

prompt::Button TerminalPrompt::ask(prompt::Kind kind, const QString& text, prompt::Buttons buttons) {
    using prompt::Button;
    const bool question = buttons.testAnyFlags(Button::Yes | Button::No | Button::Cancel);
    // The texts carry names and messages from the database and the server;
    // every one of them is a single line.
    const QString shown = printable(text);
    if (!question) {
        printError(kind == prompt::Kind::Error ? QStringLiteral("Error: ") + shown : shown);
        return Button::Ok;
    }
    if (!stdinIsTerminal()) {
        printError(shown);
        return Button::None;
    }
    const Button yes = buttons.testFlag(Button::Yes) ? Button::Yes : Button::Ok;
    const Button no = buttons.testFlag(Button::No) ? Button::No : Button::Cancel;
    const QByteArray question8 = (shown + QStringLiteral(" [y/n] ")).toUtf8();
    std::fwrite(question8.constData(), 1, static_cast<size_t>(question8.size()), stderr);
    std::fflush(stderr);
    const std::string answer = readLineFromStdin();
    if (!answer.empty() && (answer[0] == 'y' || answer[0] == 'Y')) {
        return yes;
    }
    if (!answer.empty() && (answer[0] == 'n' || answer[0] == 'N')) {
        return no;
    }
    return Button::None;
}

} // namespace cli
