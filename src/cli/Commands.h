#pragma once

#include <QStringList>

// Each sub-command of kdb2vlt takes its own arguments (without the program
// name and the command word) and returns the process exit code:
// 0 success, 1 some records failed or the run was aborted, 2 could not start.
namespace cli {

int runList(const QStringList& args);
int runSafeboxes(const QStringList& args);
int runImport(const QStringList& args);

} // namespace cli
