#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <span>

class QCommandLineParser;

// Help and usage texts, the same for every command (Commands.h lists them).
namespace cli {

struct Command;

// "kdb2vlt", "kdb2vlt help" and "kdb2vlt --help": every command with its
// synopsis and summary, where the secrets come from, the exit codes.
[[nodiscard]] QString overview(std::span<const Command* const> commands);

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

} // namespace cli
