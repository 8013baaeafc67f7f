#pragma once

#include <QStringList>

// The sub-commands of kdb2vlt. Each one parses its own arguments (without the
// program name and the command word) through parseCommandLine (CliCommon.h),
// so help and usage behave the same in every command, and returns the process
// exit code: 0 success, 1 some records failed or the run was aborted, 2 could
// not start.
namespace cli {

struct Command {
    const char* name;
    // What follows "kdb2vlt NAME" in the usage line: what the command cannot
    // do without, then [OPTIONS]; the help lists every option.
    const char* synopsis;
    // One sentence, in the overview and at the top of the command's help.
    const char* summary;
    int (*run)(const QStringList& args);
};

[[nodiscard]] int runList(const QStringList& args);
[[nodiscard]] int runSafeboxes(const QStringList& args);
[[nodiscard]] int runImport(const QStringList& args);

extern const Command listCommand;
extern const Command safeboxesCommand;
extern const Command importCommand;

} // namespace cli
