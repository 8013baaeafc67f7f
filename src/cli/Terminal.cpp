#include "Terminal.h"

#include "Output.h"

#include <cstdio>
#include <iostream>

#include <unistd.h>

namespace cli {

bool stdinIsTerminal() {
    return isatty(STDIN_FILENO) != 0;
}
bool stderrIsTerminal() {
    return isatty(STDERR_FILENO) != 0;
}

std::string readInputLine() {
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

prompt::Button TerminalPrompt::ask(prompt::Kind kind, const QString& text, prompt::Buttons buttons) {
    using prompt::Button;
    const bool question = buttons.testAnyFlags(Button::Yes | Button::No | Button::Cancel);
    // The texts carry names and messages from the database and the server,
    // escaped line by line; a line break of the text's own (the reason under
    // an error) indents what follows.
    if (!question && kind == prompt::Kind::Error) {
        printFailure(text);
        return Button::Ok;
    }
    const QString shown = printableLines(text);
    if (!question || !stdinIsTerminal()) {
        printError(shown);
        return question ? Button::None : Button::Ok;
    }
    const Button yes = buttons.testFlag(Button::Yes) ? Button::Yes : Button::Ok;
    const Button no = buttons.testFlag(Button::No) ? Button::No : Button::Cancel;
    const QByteArray question8 = (shown + QStringLiteral(" [y/n] ")).toUtf8();
    std::fwrite(question8.constData(), 1, static_cast<size_t>(question8.size()), stderr);
    std::fflush(stderr);
    const std::string answer = readInputLine();
    if (!answer.empty() && (answer[0] == 'y' || answer[0] == 'Y')) {
        return yes;
    }
    if (!answer.empty() && (answer[0] == 'n' || answer[0] == 'N')) {
        return no;
    }
    return Button::None;
}

} // namespace cli
