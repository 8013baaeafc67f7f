#pragma once

#include <QStringList>

namespace cli {

struct Command;

// Runs one command with its arguments (without the program name and the
// command word) and returns the process exit code. The steps, each before
// the next, in every command:
//  1. the command line: help, unknown options, an unexpected argument, one
//     "Missing: ..." line (a command that takes nothing but a database says
//     "No database file given");
//  2. one message naming every secret that is missing (without a terminal,
//     the run ends here), then the command's own checks;
//  3. the library search, the server address's scheme and --cacert, the
//     plain-http warning;
//  4. the master password and the load, so that a wrong one shows before the
//     server's secrets are typed; then the server's secrets;
//  5. the command's work.
[[nodiscard]] int runCommand(const Command& command, const QStringList& args);

} // namespace cli
