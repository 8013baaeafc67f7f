#pragma once

#include "prompt/Prompt.h"

#include <QString>

#include <string>

// The terminal kdb2vlt may talk to: whether there is one, a line typed on
// it, and the engine's message boxes shown and answered there.
namespace cli {

[[nodiscard]] bool stdinIsTerminal();
[[nodiscard]] bool stderrIsTerminal();

// One line from standard input, without its line end ("\n" or "\r\n").
[[nodiscard]] std::string readInputLine();

// Message boxes on a terminal: errors and information go to standard error;
// a confirmation is asked on the terminal and answered by the user; without a
// terminal it is answered with Button::None (nothing is confirmed).
class TerminalPrompt : public prompt::Prompt {
public:
    prompt::Button ask(prompt::Kind kind, const QString& text, prompt::Buttons buttons) override;
};

} // namespace cli
