#pragma once

#include <QString>

#include <vector>

// The secrets kdb2vlt works with (the master password, the server's password
// and access key): from the environment, taken out of it at start, or typed
// on the terminal without echo. Never from the command line, nor from
// standard input that is not a terminal, which may be a file or a pipe that
// does not hold them.
namespace cli {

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
// cannot do without.
[[nodiscard]] QString readSecret(const char* envName, const QString& promptText);

// True when each of the named secrets is set in the environment or can be
// asked for on a terminal. Otherwise prints one error naming the variables to
// set and returns false; the command then ends with ExitCannotStart before
// it reads a database or sends anything.
[[nodiscard]] bool secretsAvailable(const std::vector<const char*>& envNames);

} // namespace cli
