#pragma once

#include <QDialog>

class QListWidget;
class QPushButton;

// The notice shown instead of the picker when the server offers no safebox.
// It can only be dismissed; every way out gives Rejected.
class NoBoxWin : public QDialog {
public:
    explicit NoBoxWin(QWidget* parent = nullptr);

    void FormCreate();

    // Sets the middle line of the notice ("   No safebox available" from the start).
    void setNoticeText(const QString& text);

    QListWidget* lbSafeBoxes = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
};
