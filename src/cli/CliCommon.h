#pragma once

#include "prompt/Prompt.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class QCommandLineParser;

namespace cli {

struct Command;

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
// takeSecretsFromEnvironment; set but empty is the empty secret), otherwise
// from a prompt on the terminal with echo switched off. Without a terminal an
// unset secret is empty: call secretsAvailable first for the ones a command
// cannot do without. Secrets never come from the command line, nor from
// standard input, which may be a file or a pipe that does not hold them.
[[nodiscard]] QString readSecret(const char* envName, const QString& promptText);

// True when each of the named secrets is set in the environment or can be
// asked for on a terminal. Otherwise prints one error naming the variables to
// set and returns false; the command then ends with ExitCannotStart before
// it reads a database or sends anything.
[[nodiscard]] bool secretsAvailable(const std::vector<const char*>& envNames);

[[nodiscard]] bool stdinIsTerminal();
[[nodiscard]] bool stderrIsTerminal();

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

// Prints one line on standard error / standard output, UTF-8. Data (lists,
// reports, help asked for) goes to standard output, every message to
// standard error.
void printError(const QString& text);
void printLine(const QString& text);

// Prints a failure on standard error: "Error: " before its first line, once
// (a text that begins with "Error" already, like the KeePass load errors,
// keeps its own), every line escaped with printable, and the lines after the
// first indented by two spaces, so that a reason stays under its error and no
// text from a database or a server passes for a message of its own.
void printFailure(const QString& text);

// Help and usage, the same for every command (Commands.h lists them).
// "Usage: kdb2vlt NAME SYNOPSIS".
[[nodiscard]] QString usageLine(const Command& command);
// Parses a command's arguments with the options its parser holds, adding -h
// and --help (and no other: QCommandLineParser's own help option would also
// advertise --help-all, which shows Qt's options, none of which a command
// takes). A word after a single dash is a long option in every command
// ("-url" is "--url"). Returns the exit code when the command ends here: ExitOk after its
// help went to standard output, ExitCannotStart after a usage error went to
// standard error; nullopt when the command goes on.
[[nodiscard]] std::optional<int> parseCommandLine(QCommandLineParser& parser, const Command& command,
                                                  const QStringList& args);
// Prints the failure, the command's usage line and where its options are
// described on standard error; returns ExitCannotStart.
[[nodiscard]] int usageError(const Command& command, const QString& message);

// Message boxes on a terminal: errors and information go to standard error;
// a confirmation is asked on the terminal and answered by the user; without a
// terminal it is answered with Button::None (nothing is confirmed).
class TerminalPrompt : public prompt::Prompt {
public:
    prompt::Button ask(prompt::Kind kind, const QString& text, prompt::Buttons buttons) override;
};

} // namespace cli
