#pragma once

#include "prompt/Prompt.h"

#include <QString>

namespace cli {

// Exit codes shared by every command.
inline constexpr int ExitOk = 0;
inline constexpr int ExitSomeFailed = 1;
inline constexpr int ExitCannotStart = 2;

// The environment variables that may carry secrets.
inline constexpr const char* SecretVariables[] = {"KDB_PASSWORD", "VLT_PASSWORD", "VLT_ACCESS_KEY"};

// Takes the secret variables out of the environment, first thing in main():
// their values are kept for readSecret, their bytes overwritten where the
// kernel placed them (so /proc/PID/environ no longer shows them) and the
// variables removed (so no child process inherits them).
void takeSecretsFromEnvironment();

// A secret comes from the environment variable when it was set (see
// takeSecretsFromEnvironment), otherwise from a prompt on the terminal with
// echo switched off (or one line of standard input when there is no
// terminal). Secrets never come from the command line.
QString readSecret(const char* envName, const QString& promptText);

bool stdinIsTerminal();
bool stderrIsTerminal();

// Text from a database or a server as a terminal may show it: every control
// character (C0, DEL, C1) is written as an escape ("\\t", "\\n", "\\r",
// else "\\xHH"), so that a title cannot move the cursor, recolour the
// terminal or start a line of its own. For human-readable output only; JSON
// output carries the text unchanged.
[[nodiscard]] QString printable(const QString& text);

// True when the address, as the server client will complete it, sends in
// clear (plain http://) to a host that is not this machine (localhost,
// 127.0.0.0/8, ::1).
[[nodiscard]] bool isPlainHttpToAnotherHost(const QString& url);
// Warns on standard error, before any credential is asked for or sent, when
// isPlainHttpToAnotherHost(url).
void warnIfPlainHttp(const QString& url);

// Prints one line on standard error / standard output, UTF-8.
void printError(const QString& text);
void printLine(const QString& text);

// Message boxes on a terminal: errors and information go to standard error;
// a confirmation is asked on the terminal and answered by the user; without a
// terminal it is answered with Button::None (nothing is confirmed).
class TerminalPrompt : public prompt::Prompt {
public:
    prompt::Button ask(prompt::Kind kind, const QString& text, prompt::Buttons buttons) override;
};

} // namespace cli
