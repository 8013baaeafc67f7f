#pragma once

#include <QFlags>
#include <QString>

namespace prompt {

// The three kinds of standard message box the tool shows.
enum class Kind { Error, Information, Confirmation };

// Buttons a box may carry; the answer is one of them, or None when the box was
// closed without pressing a button (callers treat that like any other answer
// but the one they test for).
enum class Button : unsigned {
    None = 0,
    Ok = 1u << 0,
    Cancel = 1u << 1,
    Yes = 1u << 2,
    No = 1u << 3,
};
Q_DECLARE_FLAGS(Buttons, Button)
Q_DECLARE_OPERATORS_FOR_FLAGS(Buttons)

// One seam for every message box. Implementations: real dialogs in the GUI,
// terminal questions in kdb2vlt, scripted answers in tests.
class Prompt {
public:
    virtual ~Prompt() = default;

    // Shows a box of the given kind with the text and the buttons, and returns
    // the button that closed it (Button::None when closed otherwise).
    virtual Button ask(Kind kind, const QString& text, Buttons buttons) = 0;

    void error(const QString& text) { (void)ask(Kind::Error, text, Button::Ok); }
    void information(const QString& text) { (void)ask(Kind::Information, text, Button::Ok); }
};

} // namespace prompt
