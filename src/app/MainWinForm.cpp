/*
 * Builds the main window's controls in code. setupUi creates each widget, parents it to the window
 * or a panel, names it and places it at fixed design coordinates on a nested AnchorLayout: window,
 * KeePass panel, server panel and preview box each have their own layout and design size. Anchors
 * and the tab order are set once every widget exists. retranslateUi supplies all captions and tool
 * tips, and setupUi calls it before the grid's first column fit. mainWindowTitle builds the title
 * from the build's version macro.
 */
#include "app/MainWinForm.h"

#include "app/Anchors.h"
#include "app/grid/AccountGrid.h"
#include "app/grid/AdjustGrid.h"

#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVersionNumber>

#include <iterator>

namespace {

using A = AnchorLayout::Anchor;

} // namespace

// For a version string "2.5.1" this gives "KeePass to Vaultora Importer 2.5"; the patch number is
// dropped.
QString mainWindowTitle() {
    // The title names the release as users know it: major and minor only.
    const QVersionNumber version = QVersionNumber::fromString(QStringLiteral(KEEPASSTOVLT_VERSION));
    return QStringLiteral("KeePass to Vaultora Importer %1.%2").arg(version.majorVersion()).arg(version.minorVersion());
}

// Every widget is created with new and given a parent here, so the Qt parent chain deletes them
// with the window. The account list is handed to the grid's constructor.
void MainWinForm::setupUi(QWidget* window, keepass::AccountList& accounts) {
    window->setObjectName(QStringLiteral("MainWin"));
    // Tool tips show even while the window is not the active one.
    window->setAttribute(Qt::WA_AlwaysShowToolTips);
    // The form of 802 x 636 with the key file row (27 pixels) added under the
    // master password; everything below the row moves down by it.
    window->resize(802, 663);
    window->setMinimumSize(700, 527);

    // Rectangles given to place on this layout are in the 802 x 663 design coordinates, the same
    // size as the initial resize above.
    auto* layout = new AnchorLayout(window, QSize(802, 663));
    // Sets parent and object name and returns the same pointer, so each form member keeps its
    // concrete type.
    const auto make = [](auto* widget, QWidget* parent, const char* name) {
        widget->setParent(parent);
        widget->setObjectName(QString::fromLatin1(name));
        return widget;
    };
    // Edits are at least 21 pixels tall, or taller when the style's size hint asks for more.
    const auto editHeight = [](QLineEdit* edit) { return qMax(21, edit->sizeHint().height()); };
    const auto passwordEcho = [](QLineEdit* edit) {
        edit->setEchoMode(QLineEdit::Password);
        // Every character shows as "*", whatever the style would draw.
        edit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    };
    // The raised frame stays (auto-raise off), so the browse buttons look like buttons at rest.
    const auto speedButton = [](QToolButton* button, QStyle::StandardPixmap pixmap) {
        button->setIcon(button->style()->standardIcon(pixmap));
        button->setAutoRaise(false);
        // Reached with Tab and pressed with Space; a click leaves the focus
        // in the edit the user was typing in.
        button->setFocusPolicy(Qt::TabFocus);
    };

    // KeePass panel.
    panKeePass = make(new QFrame, window, "panKeePass");
    panKeePass->setFrameShape(QFrame::StyledPanel);
    panKeePass->setFrameShadow(QFrame::Sunken);
    // The panel widens with the window but keeps its height.
    layout->place(panKeePass, QRect(8, 9, 785, 127), AnchorLayout::Anchors(A::Left) | A::Top | A::Right);
    auto* keePassLayout = new AnchorLayout(panKeePass, QSize(785, 127));

    lblKeePassLib = make(new QLabel, panKeePass, "lblKeePassLib");
    edtKeePassLib = make(new QLineEdit, panKeePass, "edtKeePassLib");
    sbtnKeePassLib = make(new QToolButton, panKeePass, "sbtnKeePassLib");
    lblKeePassDbFilename = make(new QLabel, panKeePass, "lblKeePassDbFilename");
    edtKeePassDbFilename = make(new QLineEdit, panKeePass, "edtKeePassDbFilename");
    sbtnOpenKeyPassDb = make(new QToolButton, panKeePass, "sbtnOpenKeyPassDb");
    lblKeePassPassword = make(new QLabel, panKeePass, "lblKeePassPassword");
    edtKeePassPassword = make(new QLineEdit, panKeePass, "edtKeePassPassword");
    passwordEcho(edtKeePassPassword);
    lblKeePassKeyFile = make(new QLabel, panKeePass, "lblKeePassKeyFile");
    edtKeePassKeyFile = make(new QLineEdit, panKeePass, "edtKeePassKeyFile");
    sbtnOpenKeyFile = make(new QToolButton, panKeePass, "sbtnOpenKeyFile");
    lblKeePassLib->setBuddy(edtKeePassLib);
    lblKeePassDbFilename->setBuddy(edtKeePassDbFilename);
    lblKeePassPassword->setBuddy(edtKeePassPassword);
    lblKeePassKeyFile->setBuddy(edtKeePassKeyFile);
    speedButton(sbtnKeePassLib, QStyle::SP_DirOpenIcon);
    speedButton(sbtnOpenKeyPassDb, QStyle::SP_DialogOpenButton);
    speedButton(sbtnOpenKeyFile, QStyle::SP_DialogOpenButton);

    // The four KeePass rows are 27 pixels apart. Index i pairs each label with its edit, and the
    // key file row at 98 is the one added under the password.
    const int keePassRows[] = {17, 44, 71, 98};
    QLabel* keePassLabels[] = {lblKeePassLib, lblKeePassDbFilename, lblKeePassPassword, lblKeePassKeyFile};
    QLineEdit* keePassEdits[] = {edtKeePassLib, edtKeePassDbFilename, edtKeePassPassword, edtKeePassKeyFile};
    for (int i = 0; i < 4; ++i) {
        const int h = editHeight(keePassEdits[i]);
        // Labels start a little left of the server labels: the library's
        // caption is the longest text of the window and must not touch its edit.
        keePassLayout->place(keePassLabels[i], QRect(6, keePassRows[i], 113, h));
        // An edit spans x 120 to 751. That leaves a gap before the 23-pixel browse button at 757,
        // which ends at 780 inside the 785-wide panel.
        keePassLayout->place(keePassEdits[i], QRect(120, keePassRows[i], 631, h),
                             AnchorLayout::Anchors(A::Left) | A::Top | A::Right);
    }
    // Top|Right keeps the buttons beside their edits' right ends as the panel widens. The password
    // row (y 71) has no button.
    keePassLayout->place(sbtnKeePassLib, QRect(757, 17, 23, 21), AnchorLayout::Anchors(A::Top) | A::Right);
    keePassLayout->place(sbtnOpenKeyPassDb, QRect(757, 44, 23, 21), AnchorLayout::Anchors(A::Top) | A::Right);
    keePassLayout->place(sbtnOpenKeyFile, QRect(757, 98, 23, 21), AnchorLayout::Anchors(A::Top) | A::Right);

    // Divider and server panel.
    shpDivLine = make(new QFrame, window, "shpDivLine");
    shpDivLine->setFrameShape(QFrame::HLine);
    shpDivLine->setFrameShadow(QFrame::Plain);
    shpDivLine->setLineWidth(1);
    // A one-pixel line across the full window width, between the KeePass panel and the server
    // panel.
    layout->place(shpDivLine, QRect(0, 142, 802, 1), AnchorLayout::Anchors(A::Left) | A::Top | A::Right);

    panVaultora = make(new QWidget, window, "panVaultora");
    // Placed here without anchors; all four are set further down, once every child exists.
    layout->place(panVaultora, QRect(9, 149, 785, 474));
    auto* vaultoraLayout = new AnchorLayout(panVaultora, QSize(785, 474));

    boxSafeBox = make(new QGroupBox, panVaultora, "boxSafeBox");
    boxSafeBox->setFocusPolicy(Qt::NoFocus);
    vaultoraLayout->place(boxSafeBox, QRect(8, 0, 769, 289));
    // The grid is a child of the preview box, not of the server panel, so the box's own layout
    // sizes it.
    gridAccounts = new grid::AccountGrid(accounts, boxSafeBox);
    gridAccounts->setObjectName(QStringLiteral("gridAccounts"));
    // The grid fills the box's client area: 2 pixels of border each side, the
    // style's title and frame above.
    auto* boxLayout = new AnchorLayout(boxSafeBox, QSize(769, 289));
    boxSafeBox->setTitle(QStringLiteral(" Safebox pre&view "));
    // The title is set before this measurement. The grid starts below whichever is larger, the
    // font's height or the box's contents top, so it never covers the caption.
    const int gridTop = qMax(boxSafeBox->fontMetrics().height(), boxSafeBox->contentsRect().top());
    // With gridTop 16 the grid is 765 x 271 at (2, 16), leaving 2 pixels of border at the bottom.
    boxLayout->place(gridAccounts, QRect(2, gridTop, 765, 289 - gridTop - 2),
                     AnchorLayout::Anchors(A::Left) | A::Top | A::Right | A::Bottom);
    // label and edit are references to the form's members, so each call fills them in. Edits sit
    // at x 120 with width 633; only the label's x varies per row.
    const auto serverRow = [&](QLabel*& label, const char* labelName, QLineEdit*& edit, const char* editName, int x,
                               int y) {
        label = make(new QLabel, panVaultora, labelName);
        edit = make(new QLineEdit, panVaultora, editName);
        const int h = editHeight(edit);
        vaultoraLayout->place(label, QRect(x, y, 110, h));
        vaultoraLayout->place(edit, QRect(120, y, 633, h));
        label->setBuddy(edit);
    };
    // Rows are 27 pixels apart, except the access key row, which sits 29 below the password row.
    serverRow(lblVltUrl, "lblVltUrl", edtVltUrl, "edtVltUrl", 8, 301);
    serverRow(lblVltDomain, "lblVltDomain", edtVltDomain, "edtVltDomain", 8, 328);
    serverRow(lblVltUsername, "lblVltUsername", edtVltUsername, "edtVltUsername", 8, 355);
    serverRow(lblVltPswd, "lblVltPswd", edtVltPswd, "edtVltPswd", 9, 382);
    serverRow(lblVltAccessKey, "lblVltAccessKey", edtVltAccessKey, "edtVltAccessKey", 8, 411);
    serverRow(lblSafeBox, "lblSafeBox", edtSafeBox, "edtSafeBox", 8, 438);
    passwordEcho(edtVltPswd);
    passwordEcho(edtVltAccessKey);
    // The user cannot type in the target field; only code sets its text.
    edtSafeBox->setReadOnly(true);
    sbtnSafeboxes = make(new QToolButton, panVaultora, "sbtnSafeboxes");
    speedButton(sbtnSafeboxes, QStyle::SP_FileDialogDetailedView);
    vaultoraLayout->place(sbtnSafeboxes, QRect(759, 438, 23, 22));

    btnLoad = make(new QPushButton, window, "btnLoad");
    btnImport = make(new QPushButton, window, "btnImport");
    btnClose = make(new QPushButton, window, "btnClose");
    layout->place(btnLoad, QRect(549, 632, 75, 23));
    layout->place(btnImport, QRect(630, 632, 75, 23));
    layout->place(btnClose, QRect(718, 632, 75, 23));
    // With auto-default off, Enter in an edit does not press Load, Import or Close.
    for (QPushButton* button : {btnLoad, btnImport, btnClose})
        button->setAutoDefault(false);
    // Load, Import and the safebox picker start disabled.
    btnLoad->setEnabled(false);
    btnImport->setEnabled(false);
    sbtnSafeboxes->setEnabled(false);

    // Texts, KeePass rows first; the grid's header and its first fit follow its hint.
    retranslateUi(window);
    grid::AdjustGridColumns(*gridAccounts);

    // Anchors: all extra room goes to the preview box; the server rows and the
    // buttons stay at the bottom and every edit stretches sideways.
    const AnchorLayout::Anchors all = AnchorLayout::Anchors(A::Left) | A::Top | A::Right | A::Bottom;
    // Without Top, edits, labels and buttons keep their distance to the bottom edge as the window
    // grows. Only the panel and the preview box carry all four anchors and so take the extra
    // height.
    const AnchorLayout::Anchors edit = AnchorLayout::Anchors(A::Left) | A::Right | A::Bottom;
    const AnchorLayout::Anchors label = AnchorLayout::Anchors(A::Left) | A::Bottom;
    const AnchorLayout::Anchors button = AnchorLayout::Anchors(A::Right) | A::Bottom;
    layout->setAnchors(panVaultora, all);
    vaultoraLayout->setAnchors(boxSafeBox, all);
    for (QLineEdit* e : {edtVltUrl, edtVltDomain, edtVltUsername, edtVltPswd, edtVltAccessKey, edtSafeBox})
        vaultoraLayout->setAnchors(e, edit);
    for (QLabel* l : {lblVltUrl, lblVltDomain, lblVltUsername, lblVltPswd, lblVltAccessKey, lblSafeBox})
        vaultoraLayout->setAnchors(l, label);
    vaultoraLayout->setAnchors(sbtnSafeboxes, button);
    for (QPushButton* b : {btnLoad, btnImport, btnClose})
        layout->setAnchors(b, button);

    // The form's order, with each browse button right after its edit and the
    // safebox button after the target field.
    QWidget* const tabOrder[] = {edtKeePassLib,      sbtnKeePassLib,    edtKeePassDbFilename, sbtnOpenKeyPassDb,
                                 edtKeePassPassword, edtKeePassKeyFile, sbtnOpenKeyFile,      gridAccounts,
                                 edtVltUrl,          edtVltDomain,      edtVltUsername,       edtVltPswd,
                                 edtVltAccessKey,    edtSafeBox,        sbtnSafeboxes,        btnLoad,
                                 btnImport,          btnClose};
    // Chains each widget to the next: 18 widgets give 17 calls, and the i + 1 bound stops before
    // the last element.
    for (std::size_t i = 0; i + 1 < std::size(tabOrder); ++i)
        QWidget::setTabOrder(tabOrder[i], tabOrder[i + 1]);
}

// Sets every user-visible text; setupUi runs it once, and calling it again restores the same
// captions.
void MainWinForm::retranslateUi(QWidget* window) {
    window->setWindowTitle(mainWindowTitle());
    window->setToolTip(QStringLiteral("Imports accounts to Vaultora"));
    // Alt and a caption's underlined letter go to the control it names (the
    // preview's to the grid); no two captions share a letter, and none takes
    // L, I or C, the buttons' own.
    lblKeePassLib->setText(QStringLiteral("&KeePassLibC32.so:"));
    edtKeePassLib->setToolTip(QStringLiteral("Enter path to KeePassLib(C32).so library module"));
    sbtnKeePassLib->setToolTip(QStringLiteral("Open KeePassLib(C32).so"));
    lblKeePassDbFilename->setText(QStringLiteral("KeePass &db file:"));
    edtKeePassDbFilename->setToolTip(QStringLiteral("Enter KeePass database filename to import"));
    sbtnOpenKeyPassDb->setToolTip(QStringLiteral("Open KeePass database"));
    lblKeePassPassword->setText(QStringLiteral("&Master password: "));
    edtKeePassPassword->setToolTip(QStringLiteral("Enter KeePass master password"));
    lblKeePassKeyFile->setText(QStringLiteral("Ke&y file:"));
    edtKeePassKeyFile->setToolTip(QStringLiteral("Enter KeePass key file (optional)"));
    sbtnOpenKeyFile->setToolTip(QStringLiteral("Open KeePass key file"));
    // The same title setupUi sets before measuring the grid's top, so the two must stay identical
    // or the grid's offset no longer matches the caption.
    boxSafeBox->setTitle(QStringLiteral(" Safebox pre&view "));
    gridAccounts->setToolTip(QStringLiteral("Press Space for selecting/unselecting item"));
    lblVltUrl->setText(QStringLiteral("VLT &URL:"));
    edtVltUrl->setToolTip(QStringLiteral("Enter URL of Vaultora"));
    lblVltDomain->setText(QStringLiteral("VLT d&omain:"));
    edtVltDomain->setToolTip(QStringLiteral("Enter Vaultora domain"));
    lblVltUsername->setText(QStringLiteral("VLT user&name:"));
    edtVltUsername->setToolTip(QStringLiteral("Enter Vaultora username"));
    lblVltPswd->setText(QStringLiteral("VLT &password:"));
    edtVltPswd->setToolTip(QStringLiteral("Enter Vaultora password"));
    lblVltAccessKey->setText(QStringLiteral("VLT &access key:"));
    edtVltAccessKey->setToolTip(QStringLiteral("Enter Vaultora access key"));
    // Alt+T goes to the read-only target field.
    lblSafeBox->setText(QStringLiteral("&Target SafeBox:"));
    edtSafeBox->setToolTip(QStringLiteral("Enter name of safebox"));
    sbtnSafeboxes->setToolTip(QStringLiteral("Select safebox from list"));
    btnLoad->setText(QStringLiteral("&Load"));
    btnLoad->setToolTip(QStringLiteral("Load KeePass database"));
    btnImport->setText(QStringLiteral("&Import"));
    btnImport->setToolTip(QStringLiteral("Save tree to Vaultora"));
    btnClose->setText(QStringLiteral("&Close"));
    btnClose->setToolTip(QStringLiteral("Close application"));
}
