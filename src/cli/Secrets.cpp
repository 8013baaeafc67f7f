/*
 * Keeps the secret environment variables in a function-local map keyed by variable name.
 * takeSecretsFromEnvironment fills it, and secretsAvailable and readSecret read only the map,
 * never the environment, so it must run first or every secret counts as unset. readSecret falls
 * back to a prompt on standard error and one line read with echo turned off by the EchoOff guard.
 */
#include "Secrets.h"

#include "Output.h"
#include "Terminal.h"

#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace cli {

namespace {

// Switches terminal echo off for its lifetime and puts it back however the
// read ends.
class EchoOff {
public:
    EchoOff() {
        // When stdin is not a terminal, tcgetattr fails, m_active stays false and the destructor
        // restores nothing. TCSAFLUSH also discards input typed before echo went off.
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

// Built on first use and shared by every function in this file for the rest of the process.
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
        // A set but empty variable is stored as an empty QString and still counts as present. The
        // key copies the name's characters, so lookups match by contents rather than by pointer.
        takenSecrets()[name] = QString::fromLocal8Bit(value);
        // unsetenv alone only drops the pointer: the bytes stay in the block
        // that /proc/PID/environ and a core file show.
        explicit_bzero(value, std::strlen(value));
        unsetenv(name);
    }
}

bool secretsAvailable(const std::vector<const char*>& envNames) {
    // With a terminal, any secret not in the map is prompted for later, so nothing is missing.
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
    // Two names become "A and B"; three become "A, B and C".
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
    // A hit is returned even when empty, so an empty variable never leads to a prompt.
    if (taken != takenSecrets().end()) {
        return taken->second;
    }
    if (!stdinIsTerminal()) {
        return {};
    }
    const QByteArray promptBytes = promptText.toLocal8Bit();
    std::fwrite(promptBytes.constData(), 1, static_cast<size_t>(promptBytes.size()), stderr);
    std::fflush(stderr);
    std::string line;
    {
        // Echo comes back when this block closes, before the newline is written; the newline
        // stands in for the Enter key that was not echoed.
        EchoOff quiet;
        line = readInputLine();
    }
    std::fputc('\n', stderr);
    return QString::fromLocal8Bit(line);
}

} // namespace cli
