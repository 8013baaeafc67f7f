#pragma once

#include "keepass/Account.h"

#include <QString>

class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QWidget;

namespace grid {
class AccountGrid;
}

// The main window's controls with their places, anchors, texts, initial states
// and tab order, in the shape a form designer generates: the window's
// behaviour (handlers, enabling rules, settings) stays in MainWin. Every
// control's object name is its field name, so rules and tests read the same.
struct MainWinForm {
    // Builds the form on `window` at its design size. The grid shows `accounts`,
    // which must outlive it.
    void setupUi(QWidget* window, keepass::AccountList& accounts);
    // The window's title, captions and hints (setupUi sets them once).
    void retranslateUi(QWidget* window);

    QFrame* panKeePass = nullptr;
    QLabel* lblKeePassLib = nullptr;
    QLineEdit* edtKeePassLib = nullptr;
    QToolButton* sbtnKeePassLib = nullptr;
    QLabel* lblKeePassDbFilename = nullptr;
    QLineEdit* edtKeePassDbFilename = nullptr;
    QToolButton* sbtnOpenKeyPassDb = nullptr;
    QLabel* lblKeePassPassword = nullptr;
    QLineEdit* edtKeePassPassword = nullptr;
    QLabel* lblKeePassKeyFile = nullptr;
    QLineEdit* edtKeePassKeyFile = nullptr;
    QToolButton* sbtnOpenKeyFile = nullptr;
    QFrame* shpDivLine = nullptr;
    QWidget* panVaultora = nullptr;
    QGroupBox* boxSafeBox = nullptr;
    grid::AccountGrid* gridAccounts = nullptr;
    QLabel* lblVltUrl = nullptr;
    QLineEdit* edtVltUrl = nullptr;
    QLabel* lblVltDomain = nullptr;
    QLineEdit* edtVltDomain = nullptr;
    QLabel* lblVltUsername = nullptr;
    QLineEdit* edtVltUsername = nullptr;
    QLabel* lblVltPswd = nullptr;
    QLineEdit* edtVltPswd = nullptr;
    QLabel* lblVltAccessKey = nullptr;
    QLineEdit* edtVltAccessKey = nullptr;
    QLabel* lblSafeBox = nullptr;
    QLineEdit* edtSafeBox = nullptr;
    QToolButton* sbtnSafeboxes = nullptr;
    QPushButton* btnLoad = nullptr;
    QPushButton* btnImport = nullptr;
    QPushButton* btnClose = nullptr;
};

// The main window's title: the tool's name and the project's version as
// major.minor.
[[nodiscard]] QString mainWindowTitle();
