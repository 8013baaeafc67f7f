#pragma once

#include "prompt/Prompt.h"

#include <QString>

class QWidget;

// The application's title: the caption of every message box.
[[nodiscard]] QString applicationTitle();

// Message boxes as the platform's standard dialogs, captioned with the
// application's title, with an icon by kind.
class GuiPrompt : public prompt::Prompt {
public:
    // Boxes are shown over the active window, or over parent when none is active.
    explicit GuiPrompt(QWidget* parent = nullptr) : m_parent(parent) {}
    void setParent(QWidget* parent) { m_parent = parent; }

    prompt::Button ask(prompt::Kind kind, const QString& text, prompt::Buttons buttons) override;

private:
    QWidget* m_parent;
};
