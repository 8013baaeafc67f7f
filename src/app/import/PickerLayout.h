#pragma once

#include <QDialog>

class QListWidget;
class QPushButton;

// The safebox picker and the "no safebox" notice are the same window: a list
// box above an OK and a Cancel button, at fixed places. Both build it here so
// the two can never drift apart.
namespace picker {

// The frame both dialogs use: fixed size, title and close button only.
inline constexpr Qt::WindowFlags kWindowFlags = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                                                Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                                                Qt::CustomizeWindowHint;

struct Widgets {
    QListWidget* list = nullptr;
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
};

// Sizes `dialog` and creates, in tab order, the list (rows `itemHeight`
// pixels high), the default OK button and Cancel (which rejects). What OK
// does is left to the caller.
[[nodiscard]] Widgets build(QDialog* dialog, int itemHeight);

// The window's texts, shared by both dialogs.
void setTexts(QDialog* dialog, const Widgets& widgets);

} // namespace picker
