#pragma once

#include <QString>

// What kdb2vlt writes: data (lists, reports, help asked for) to standard
// output, every message to standard error, both UTF-8; and the exit codes.
namespace cli {

// Exit codes shared by every command.
inline constexpr int ExitOk = 0;
inline constexpr int ExitSomeFailed = 1;
inline constexpr int ExitCannotStart = 2;

// Text from a database or a server as a terminal may show it: every control
// character (C0, DEL, C1) is written as an escape ("\\t", "\\n", "\\r",
// else "\\xHH"), so that a title cannot move the cursor, recolour the
// terminal or start a line of its own. For human-readable output only; JSON
// output carries the text unchanged.
[[nodiscard]] QString printable(const QString& text);

// Every line of text escaped with printable on its own, the lines after the
// first indented by two spaces, so that a reason stays under its error.
[[nodiscard]] QString printableLines(const QString& text);

// Prints one line on standard error / standard output.
void printError(const QString& text);
void printLine(const QString& text);

// Prints a failure on standard error: "Error: " before its first line, once
// (a text that begins with "Error" already, like the KeePass load errors,
// keeps its own), the lines as printableLines shows them, so that no text
// from a database or a server passes for a message of its own.
void printFailure(const QString& text);

} // namespace cli
