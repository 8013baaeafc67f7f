#include "MainWin.h"

#include "Anchors.h"
#include "GuiPrompt.h"
#include "IniFile.h"
#include "SettingsLocation.h"
#include "grid/AccountGrid.h"
#include "grid/AdjustGrid.h"
#include "import/NoBoxWin.h"
#include "keepass/KeeDb.h"
#include "keepass/KeePassLib.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QStyle>
#include <QToolButton>
#include <QUrl>

#include <iterator>
#include <stdexcept>

namespace {

using A = AnchorLayout::Anchor;

const QString SectionKeePass = QStringLiteral("KeePass");
const QString SectionVaultora = QStringLiteral("Vaultora");
const QString KeyLibrary = QStringLiteral("Library");
const QString KeyDatabasePath = QStringLiteral("Database path");
const QString KeyKeyFilePath = QStringLiteral("Key file path");
const QString KeyLoginUrl = QStringLiteral("Login URL");
const QString KeyDomain = QStringLiteral("Domain");
const QString KeyUsername = QStringLiteral("Username");
// Read only, never written: where the TLS notice sends the user.
const QString KeySslDownloadPage = QStringLiteral("SSL download page");
const QString DefaultSslDownloadPage = QStringLiteral("https://www.openssl.org/source/");

const QString LibraryFilter = QStringLiteral("Library files (*.so)");
// The library tells the format by the file's signature, so any name may be tried.
const QString DatabaseFilter =
    QStringLiteral("KeePass databases (*.kdb *.kdbx);;KDB files (*.kdb);;KDBX files (*.kdbx);;All files (*)");
// A key file may be any file at all (KeePass hashes one it cannot otherwise read).
const QString KeyFileFilter = QStringLiteral("Key files (*.key *.keyx);;All files (*)");

// An error raised by a handler; shown in the standard error box.
class UserError : public std::runtime_error {
public:
    explicit UserError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The folder part of a path, without a trailing delimiter (but "/" for the root).
QString folderOf(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return {};
    if (slash == 0)
        return QStringLiteral("/");
    return path.left(slash);
}

bool fileExists(const QString& path) {
    return !path.isEmpty() && QFileInfo(path).isFile();
}

} // namespace

QString MainWinPlatform::executablePath() const {
    return QCoreApplication::applicationFilePath();
}

QString MainWinPlatform::chooseFile(QWidget* parent, const QString& folder, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, QString(), folder, filter);
}

QString MainWinPlatform::findKeePassLib() {
    return keepass::FindKeePassLib();
}

bool MainWinPlatform::browserAvailable() {
    return !QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty();
}

void MainWinPlatform::openUrl(const QString& address) {
    (void)QDesktopServices::openUrl(QUrl(address));
}

MainWin::MainWin(prompt::Prompt& prompt, MainWinPlatform* platform, QWidget* parent)
    : QWidget(parent), FPrompt(prompt), FPlatform(platform), FSslDownloadPage(DefaultSslDownloadPage) {
    if (!FPlatform) {
        FOwnPlatform = std::make_unique<MainWinPlatform>();
        FPlatform = FOwnPlatform.get();
    }
    FIdle.setSingleShot(true);
    FIdle.setInterval(0);
    connect(&FIdle, &QTimer::timeout, this, &MainWin::ApplicationEventsIdle);
    FormCreate();
}

MainWin::~MainWin() = default;

void MainWin::FormCreate() {
    setObjectName(QStringLiteral("MainWin"));
    setAttribute(Qt::WA_AlwaysShowToolTips);
    // The design of 802 x 636 with the key file row (27 pixels) added under the
    // master password; everything below the row moves down by it.
    resize(802, 663);
    setMinimumSize(700, 527);
    // The library dialog starts at the root until a library is known.
    FDllDialogFolder = QStringLiteral("/");

    auto* layout = new AnchorLayout(this, QSize(802, 663));
    const auto make = [](auto* widget, QWidget* parent, const char* name) {
        widget->setParent(parent);
        widget->setObjectName(QString::fromLatin1(name));
        return widget;
    };
    const auto editHeight = [](QLineEdit* edit) { return qMax(21, edit->sizeHint().height()); };
    const auto passwordEcho = [](QLineEdit* edit) {
        edit->setEchoMode(QLineEdit::Password);
        // Every character shows as "*", whatever the style would draw.
        edit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    };
    const auto speedButton = [](QToolButton* button, QStyle::StandardPixmap pixmap) {
        button->setIcon(button->style()->standardIcon(pixmap));
        button->setAutoRaise(false);
        // Reached with Tab and pressed with Space; a click leaves the focus
        // in the edit the user was typing in.
        button->setFocusPolicy(Qt::TabFocus);
    };

    // KeePass panel.
    panKeePass = make(new QFrame, this, "panKeePass");
    panKeePass->setFrameShape(QFrame::StyledPanel);
    panKeePass->setFrameShadow(QFrame::Sunken);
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
    lblKeePassDbFilename->setBuddy(edtKeePassDbFilename);
    lblKeePassKeyFile->setBuddy(edtKeePassKeyFile);
    speedButton(sbtnKeePassLib, QStyle::SP_DirOpenIcon);
    speedButton(sbtnOpenKeyPassDb, QStyle::SP_DialogOpenButton);
    speedButton(sbtnOpenKeyFile, QStyle::SP_DialogOpenButton);

    const int keePassRows[] = {17, 44, 71, 98};
    QLabel* keePassLabels[] = {lblKeePassLib, lblKeePassDbFilename, lblKeePassPassword, lblKeePassKeyFile};
    QLineEdit* keePassEdits[] = {edtKeePassLib, edtKeePassDbFilename, edtKeePassPassword, edtKeePassKeyFile};
    for (int i = 0; i < 4; ++i) {
        const int h = editHeight(keePassEdits[i]);
        // Labels start a little left of the server labels: the library's
        // caption is the longest text of the window and must not touch its edit.
        keePassLayout->place(keePassLabels[i], QRect(6, keePassRows[i], 113, h));
        keePassLayout->place(keePassEdits[i], QRect(120, keePassRows[i], 631, h),
                             AnchorLayout::Anchors(A::Left) | A::Top | A::Right);
    }
    keePassLayout->place(sbtnKeePassLib, QRect(757, 17, 23, 21), AnchorLayout::Anchors(A::Top) | A::Right);
    keePassLayout->place(sbtnOpenKeyPassDb, QRect(757, 44, 23, 21), AnchorLayout::Anchors(A::Top) | A::Right);
    keePassLayout->place(sbtnOpenKeyFile, QRect(757, 98, 23, 21), AnchorLayout::Anchors(A::Top) | A::Right);

    // Divider and server panel.
    shpDivLine = make(new QFrame, this, "shpDivLine");
    shpDivLine->setFrameShape(QFrame::HLine);
    shpDivLine->setFrameShadow(QFrame::Plain);
    shpDivLine->setLineWidth(1);
    layout->place(shpDivLine, QRect(0, 142, 802, 1), AnchorLayout::Anchors(A::Left) | A::Top | A::Right);

    panVaultora = make(new QWidget, this, "panVaultora");
    layout->place(panVaultora, QRect(9, 149, 785, 474));
    auto* vaultoraLayout = new AnchorLayout(panVaultora, QSize(785, 474));
    panVaultora->installEventFilter(this);

    boxSafeBox = make(new QGroupBox, panVaultora, "boxSafeBox");
    boxSafeBox->setFocusPolicy(Qt::NoFocus);
    vaultoraLayout->place(boxSafeBox, QRect(8, 0, 769, 289));
    gridAccounts = new grid::AccountGrid(FAccounts, boxSafeBox);
    gridAccounts->setObjectName(QStringLiteral("gridAccounts"));
    // The grid fills the box's client area: 2 pixels of border each side, the
    // style's title and frame above.
    auto* boxLayout = new AnchorLayout(boxSafeBox, QSize(769, 289));
    boxSafeBox->setTitle(QStringLiteral(" Safebox preview "));
    const int gridTop = qMax(boxSafeBox->fontMetrics().height(), boxSafeBox->contentsRect().top());
    boxLayout->place(gridAccounts, QRect(2, gridTop, 765, 289 - gridTop - 2),
                     AnchorLayout::Anchors(A::Left) | A::Top | A::Right | A::Bottom);
    connect(gridAccounts, &grid::AccountGrid::fixedCellClicked, this,
            [this](int col, int row) { gridAccountsFixedCellClick(col, row); });
    connect(gridAccounts, &grid::AccountGrid::keyTyped, this, [this](QChar key) { gridAccountsKeyPress(key); });

    const auto serverRow = [&](QLabel*& label, const char* labelName, QLineEdit*& edit, const char* editName, int x,
                               int y) {
        label = make(new QLabel, panVaultora, labelName);
        edit = make(new QLineEdit, panVaultora, editName);
        const int h = editHeight(edit);
        vaultoraLayout->place(label, QRect(x, y, 110, h));
        vaultoraLayout->place(edit, QRect(120, y, 633, h));
    };
    serverRow(lblVltUrl, "lblVltUrl", edtVltUrl, "edtVltUrl", 8, 301);
    serverRow(lblVltDomain, "lblVltDomain", edtVltDomain, "edtVltDomain", 8, 328);
    serverRow(lblVltUsername, "lblVltUsername", edtVltUsername, "edtVltUsername", 8, 355);
    serverRow(lblVltPswd, "lblVltPswd", edtVltPswd, "edtVltPswd", 9, 382);
    serverRow(lblVltAccessKey, "lblVltAccessKey", edtVltAccessKey, "edtVltAccessKey", 8, 411);
    serverRow(lblSafeBox, "lblSafeBox", edtSafeBox, "edtSafeBox", 8, 438);
    passwordEcho(edtVltPswd);
    passwordEcho(edtVltAccessKey);
    edtSafeBox->setReadOnly(true);
    sbtnSafeboxes = make(new QToolButton, panVaultora, "sbtnSafeboxes");
    speedButton(sbtnSafeboxes, QStyle::SP_FileDialogDetailedView);
    vaultoraLayout->place(sbtnSafeboxes, QRect(759, 438, 23, 22));

    btnLoad = make(new QPushButton, this, "btnLoad");
    btnImport = make(new QPushButton, this, "btnImport");
    btnClose = make(new QPushButton, this, "btnClose");
    layout->place(btnLoad, QRect(549, 632, 75, 23));
    layout->place(btnImport, QRect(630, 632, 75, 23));
    layout->place(btnClose, QRect(718, 632, 75, 23));
    for (QPushButton* button : {btnLoad, btnImport, btnClose})
        button->setAutoDefault(false);
    btnLoad->setEnabled(false);
    btnImport->setEnabled(false);
    sbtnSafeboxes->setEnabled(false);

    // Texts, KeePass rows first; the grid's header and its first fit follow its hint.
    QApplication::setApplicationName(applicationTitle());
    setWindowTitle(QStringLiteral("KeePass to Vaultora Importer 2.92"));
    setToolTip(QStringLiteral("Imports accounts to Vaultora"));
    lblKeePassLib->setText(QStringLiteral("KeePassLibC32.so:"));
    edtKeePassLib->setToolTip(QStringLiteral("Enter path to KeePassLib(C32).so library module"));
    sbtnKeePassLib->setToolTip(QStringLiteral("Open KeePassLib(C32).so"));
    lblKeePassDbFilename->setText(QStringLiteral("KeePass db file:"));
    edtKeePassDbFilename->setToolTip(QStringLiteral("Enter KeePass database filename to import"));
    sbtnOpenKeyPassDb->setToolTip(QStringLiteral("Open KeePass database"));
    lblKeePassPassword->setText(QStringLiteral("Master password: "));
    edtKeePassPassword->setToolTip(QStringLiteral("Enter KeePass master password"));
    lblKeePassKeyFile->setText(QStringLiteral("Key file:"));
    edtKeePassKeyFile->setToolTip(QStringLiteral("Enter KeePass key file (optional)"));
    sbtnOpenKeyFile->setToolTip(QStringLiteral("Open KeePass key file"));
    boxSafeBox->setTitle(QStringLiteral(" Safebox preview "));
    gridAccounts->setToolTip(QStringLiteral("Press Space for selecting/unselecting item"));
    grid::AdjustGridColumns(*gridAccounts);
    lblVltUrl->setText(QStringLiteral("VLT URL:"));
    edtVltUrl->setToolTip(QStringLiteral("Enter URL of Vaultora"));
    lblVltDomain->setText(QStringLiteral("VLT domain:"));
    edtVltDomain->setToolTip(QStringLiteral("Enter Vaultora domain"));
    lblVltUsername->setText(QStringLiteral("VLT username:"));
    edtVltUsername->setToolTip(QStringLiteral("Enter Vaultora username"));
    lblVltPswd->setText(QStringLiteral("VLT password:"));
    edtVltPswd->setToolTip(QStringLiteral("Enter Vaultora password"));
    lblVltAccessKey->setText(QStringLiteral("VLT access key:"));
    edtVltAccessKey->setToolTip(QStringLiteral("Enter Vaultora access key"));
    lblSafeBox->setText(QStringLiteral("Target SafeBox:"));
    edtSafeBox->setToolTip(QStringLiteral("Enter name of safebox"));
    sbtnSafeboxes->setToolTip(QStringLiteral("Select safebox from list"));
    btnLoad->setText(QStringLiteral("&Load"));
    btnLoad->setToolTip(QStringLiteral("Load KeePass database"));
    btnImport->setText(QStringLiteral("&Import"));
    btnImport->setToolTip(QStringLiteral("Save tree to Vaultora"));
    btnClose->setText(QStringLiteral("&Close"));
    btnClose->setToolTip(QStringLiteral("Close application"));

    // Anchors: all extra room goes to the preview box; the server rows and the
    // buttons stay at the bottom and every edit stretches sideways.
    const AnchorLayout::Anchors all = AnchorLayout::Anchors(A::Left) | A::Top | A::Right | A::Bottom;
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
    for (std::size_t i = 0; i + 1 < std::size(tabOrder); ++i)
        QWidget::setTabOrder(tabOrder[i], tabOrder[i + 1]);

    for (QLineEdit* e : {edtKeePassLib, edtKeePassDbFilename, edtKeePassPassword, edtKeePassKeyFile})
        connect(e, &QLineEdit::textChanged, this, &MainWin::KeePassEntryChange);
    for (QLineEdit* e : {edtVltUrl, edtVltDomain, edtVltUsername, edtVltPswd, edtVltAccessKey, edtSafeBox})
        connect(e, &QLineEdit::textChanged, this, &MainWin::VLTEntryChange);
    connect(sbtnKeePassLib, &QToolButton::clicked, this, &MainWin::sbtnKeePassLibClick);
    connect(sbtnOpenKeyPassDb, &QToolButton::clicked, this, &MainWin::sbtnOpenKeyPassDbClick);
    connect(sbtnOpenKeyFile, &QToolButton::clicked, this, &MainWin::sbtnOpenKeyFileClick);
    connect(btnLoad, &QPushButton::clicked, this, &MainWin::btnLoadClick);
    // Enter after typing the master password loads, as the Load button would.
    connect(edtKeePassPassword, &QLineEdit::returnPressed, this, [this] {
        if (btnLoad->isEnabled())
            btnLoad->click();
    });
    connect(btnImport, &QPushButton::clicked, this, [this] { guarded([this] { btnImportClick(); }); });
    connect(btnClose, &QPushButton::clicked, this, &MainWin::btnCloseClick);
    connect(sbtnSafeboxes, &QToolButton::clicked, this, [this] { guarded([this] { sbtnSafeboxesClick(); }); });
}

void MainWin::setSecondaryWindows(SafeBoxList* picker, NoBoxWin* notice, ExportingStatus* progress, ReportWin* report) {
    safeBoxList = picker;
    noBoxWin = notice;
    exportingStatus = progress;
    reportWin = report;
}

void MainWin::guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        FPrompt.error(QString::fromUtf8(e.what()));
    }
}

QString MainWin::settingsPath() const {
    const QString exe = FPlatform->executablePath();
    const QFileInfo info(exe);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString folder = folderOf(exe);
    return (folder.isEmpty() || folder == QStringLiteral("/") ? folder : folder + QLatin1Char('/')) + base +
           QStringLiteral(".ini");
}

QString MainWin::settingsFile() const {
    return settings::settingsLocation(settingsPath(), settings::processConfigEnv());
}

void MainWin::FormActivate() {
    if (!FFirstPass)
        return;
    FFirstPass = false;
    guarded([this] {
        if (noBoxWin)
            noBoxWin->setNoticeText(QStringLiteral("   No safebox available"));
        FDbDialogFolder = folderOf(FPlatform->executablePath());
        FKeyDialogFolder = FDbDialogFolder;
        (void)LoadSettings();
        if (!edtKeePassLib->text().isEmpty()) {
            edtKeePassDbFilename->setFocus();
            return;
        }
        const QString found = FPlatform->findKeePassLib();
        if (!found.isEmpty()) {
            edtKeePassLib->setText(found);
            FDllDialogFolder = folderOf(edtKeePassLib->text());
            edtKeePassDbFilename->setFocus();
        }
    });
}

bool MainWin::LoadSettings() {
    IniFile ini(settingsFile());
    // An unreadable file reads like a missing one: every value takes its default.
    (void)ini.load();
    const QString library = ini.readString(SectionKeePass, KeyLibrary);
    if (!library.isEmpty()) {
        edtKeePassLib->setText(library);
        FDllDialogFolder = folderOf(edtKeePassLib->text());
    }
    const QString databasePath = ini.readString(SectionKeePass, KeyDatabasePath);
    if (!databasePath.isEmpty())
        FDbDialogFolder = databasePath;
    const QString keyFilePath = ini.readString(SectionKeePass, KeyKeyFilePath);
    if (!keyFilePath.isEmpty())
        FKeyDialogFolder = keyFilePath;
    const QString url = ini.readString(SectionVaultora, KeyLoginUrl);
    if (!url.isEmpty())
        edtVltUrl->setText(url);
    const QString domain = ini.readString(SectionVaultora, KeyDomain, QStringLiteral("System"));
    if (!domain.isEmpty())
        edtVltDomain->setText(domain);
    const QString username = ini.readString(SectionVaultora, KeyUsername);
    if (!username.isEmpty())
        edtVltUsername->setText(username);
    const QString page = ini.readString(SectionVaultora, KeySslDownloadPage);
    if (!page.isEmpty())
        FSslDownloadPage = page;
    return true;
}

void MainWin::SaveSettings() {
    IniFile ini(settingsFile());
    const UserError failed(QStringLiteral("Unable to write to %1").arg(ini.path()));
    // An installed copy's first save may find no configuration folder yet.
    if (!settings::ensureFolderOf(ini.path()))
        throw failed;
    // A file that exists but cannot be read is not replaced by five lines.
    if (!ini.load())
        throw failed;
    const auto write = [&](const QString& section, const QString& key, const QString& value) {
        if (!ini.writeString(section, key, value))
            throw failed;
    };
    if (!edtKeePassLib->text().isEmpty())
        write(SectionKeePass, KeyLibrary, edtKeePassLib->text());
    // A folder that leads the executable's own path (its folder, any folder
    // above it) is where the dialog starts anyway, so it is not remembered.
    // Only folders are kept: the names of the database and the key file are not.
    const QString exe = FPlatform->executablePath();
    const auto writeFolder = [&](const QString& key, const QString& folder) {
        if (!folder.isEmpty() && exe.left(folder.size()).compare(folder, Qt::CaseInsensitive) != 0)
            write(SectionKeePass, key, folder);
    };
    writeFolder(KeyDatabasePath, FDbDialogFolder);
    writeFolder(KeyKeyFilePath, FKeyDialogFolder);
    if (!edtVltUrl->text().isEmpty())
        write(SectionVaultora, KeyLoginUrl, edtVltUrl->text());
    if (!edtVltDomain->text().isEmpty())
        write(SectionVaultora, KeyDomain, edtVltDomain->text());
    if (!edtVltUsername->text().isEmpty())
        write(SectionVaultora, KeyUsername, edtVltUsername->text());
}

void MainWin::KeePassEntryChange() {
    // A key file that exists stands in for the password; one typed beside a
    // password is left for the library to judge.
    btnLoad->setEnabled(!FRunning && fileExists(edtKeePassDbFilename->text()) &&
                        (!edtKeePassPassword->text().isEmpty() || fileExists(edtKeePassKeyFile->text())) &&
                        !edtKeePassLib->text().isEmpty());
}

void MainWin::VLTEntryChange() {
    btnImport->setEnabled(!FRunning && !FAccounts.empty() && AnySelected() && !edtVltUrl->text().isEmpty() &&
                          !edtVltUsername->text().isEmpty() && !edtVltPswd->text().isEmpty() &&
                          !edtSafeBox->text().isEmpty() && !edtVltAccessKey->text().isEmpty());
    sbtnSafeboxes->setEnabled(!FRunning && !edtVltUrl->text().isEmpty() && !edtVltUsername->text().isEmpty() &&
                              !edtVltPswd->text().isEmpty());
}

bool MainWin::AnySelected() const {
    for (const auto& account : FAccounts) {
        if (account->Selected())
            return true;
    }
    return false;
}

void MainWin::browse(QLineEdit* edit, QString& folder, const QString& filter) {
    guarded([&] {
        if (FRunning)
            return;
        const QString chosen = FPlatform->chooseFile(this, folder, filter);
        if (chosen.isEmpty())
            return;
        if (!fileExists(chosen))
            throw UserError(QStringLiteral("File does not exist."));
        edit->setText(chosen);
        folder = folderOf(edit->text());
    });
}

void MainWin::sbtnKeePassLibClick() {
    browse(edtKeePassLib, FDllDialogFolder, LibraryFilter);
}

void MainWin::sbtnOpenKeyPassDbClick() {
    browse(edtKeePassDbFilename, FDbDialogFolder, DatabaseFilter);
}

void MainWin::sbtnOpenKeyFileClick() {
    browse(edtKeePassKeyFile, FKeyDialogFolder, KeyFileFilter);
}

void MainWin::FillGrid(bool focusGrid) {
    if (focusGrid)
        gridAccounts->setFocus();
    VLTEntryChange();
}

void MainWin::rebuildGrid(keepass::AccountList accounts, bool focusGrid) {
    grid::AccountModel& model = gridAccounts->accountModel();
    model.beginRebuild();
    FAccounts = std::move(accounts);
    FDatabaseId.clear();
    model.endRebuild();
    // A rebuild leaves the view without a current row, and Space toggles the
    // current row: the first one is where the keyboard starts.
    if (!FAccounts.empty())
        gridAccounts->setCurrentIndex(model.index(0, grid::AccountModel::ColTitle));
    FillGrid(focusGrid);
}

void MainWin::setAccounts(keepass::AccountList accounts) {
    rebuildGrid(std::move(accounts), true);
}

void MainWin::btnLoadClick() {
    if (FRunning)
        return;
    guarded([this] {
        // Emptied without taking the focus: when the load fails, the user is
        // still in the field (or on the button) the Load came from.
        rebuildGrid({}, false);
        // A load that fails half-way gives no accounts, so the list never
        // holds accounts the grid does not show (and Import could not send
        // them unseen).
        keepass::LoadResult loaded = keepass::LoadKeePassDb(edtKeePassLib->text(), edtKeePassPassword->text(),
                                                            edtKeePassDbFilename->text(), edtKeePassKeyFile->text());
        if (!loaded) {
            FPrompt.error(loaded.error().text);
            // A library that cannot be used also means the database was not read.
            // "Cennot" is the message users and their scripts know; kept as it is on purpose.
            if (loaded.error().libraryFailed())
                FPrompt.error(QStringLiteral("Cennot load %1").arg(edtKeePassDbFilename->text()));
            return;
        }
        setAccounts(std::move(loaded.value().accounts));
        FDatabaseId = loaded.value().databaseId;
    });
}

void MainWin::btnCloseClick() {
    if (FRunning)
        return;
    guarded([this] {
        if (FPrompt.ask(prompt::Kind::Confirmation, QStringLiteral("Exit application?"),
                        prompt::Buttons(prompt::Button::Ok) | prompt::Button::Cancel) != prompt::Button::Ok)
            return;
        SaveSettings();
        close();
    });
}

void MainWin::gridAccountsFixedCellClick(int col, int row) {
    if (FRunning || col != 0)
        return;
    guarded([&] {
        if (row < 1)
            gridAccounts->accountModel().toggleAll();
        else
            gridAccounts->accountModel().toggleRow(row);
        VLTEntryChange();
    });
}

void MainWin::gridAccountsKeyPress(QChar key) {
    if (FRunning)
        return;
    const int row = gridAccounts->currentGridRow();
    if (row < 1 || key != QChar(32))
        return;
    guarded([&] {
        gridAccounts->accountModel().toggleRow(row);
        VLTEntryChange();
    });
}

void MainWin::markAccountStored(int index) {
    if (index < 0 || index >= static_cast<int>(FAccounts.size()))
        return;
    FAccounts[static_cast<size_t>(index)]->setSelected(false);
    gridAccounts->accountModel().accountChanged(index);
}

QList<QWidget*> MainWin::controlsOffWhileRunning() const {
    return {sbtnKeePassLib, sbtnOpenKeyPassDb, sbtnOpenKeyFile, btnClose, btnLoad, btnImport, sbtnSafeboxes};
}

void MainWin::setRunning(bool running) {
    if (running && !FRunning) {
        FFocusBeforeRun = focusWidget();
        // A control that is disabled while it has the focus hands it on as Tab
        // would, and an edit that receives it that way selects its whole text
        // (the next key would erase the library path). The window itself holds
        // the focus instead until the run is over.
        if (controlsOffWhileRunning().contains(focusWidget()))
            setFocus(Qt::OtherFocusReason);
    }
    const bool ended = FRunning && !running;
    FRunning = running;
    for (QWidget* w : std::initializer_list<QWidget*>{sbtnKeePassLib, sbtnOpenKeyPassDb, sbtnOpenKeyFile, btnClose})
        w->setEnabled(!running);
    // The run reads the server fields for every session it opens. Read-only
    // rather than disabled, so the focus may stay in one.
    for (QLineEdit* e : {edtVltUrl, edtVltDomain, edtVltUsername, edtVltPswd, edtVltAccessKey})
        e->setReadOnly(running);
    KeePassEntryChange();
    VLTEntryChange();
    if (ended && FFocusBeforeRun) {
        // Back where the user was; when that control is off now (Import after a
        // run that stored every ticked account), the next one in tab order.
        QWidget* target = FFocusBeforeRun;
        const auto canTakeFocus = [this](const QWidget* w) {
            return w->window() == this && w->isEnabled() && w->isVisible() && (w->focusPolicy() & Qt::TabFocus);
        };
        while (!canTakeFocus(target) && target->nextInFocusChain() != FFocusBeforeRun)
            target = target->nextInFocusChain();
        if (canTakeFocus(target))
            target->setFocus(Qt::OtherFocusReason);
        FFocusBeforeRun = nullptr;
    }
}

void MainWin::ShowSslLibraryNotice() {
    const QString text = QStringLiteral("Could not load 32-bit SSL library. See ") + FSslDownloadPage;
    if (FPlatform->browserAvailable()) {
        if (FPrompt.ask(prompt::Kind::Error, text + QStringLiteral(". Open the web?"),
                        prompt::Buttons(prompt::Button::Yes) | prompt::Button::No) == prompt::Button::Yes)
            FPlatform->openUrl(FSslDownloadPage);
    } else {
        (void)FPrompt.ask(prompt::Kind::Error, text + QStringLiteral("."), prompt::Button::Ok);
    }
}

void MainWin::panVaultoraResize() {
    FResizing = true;
    if (!FIdle.isActive())
        FIdle.start();
}

void MainWin::ApplicationEventsIdle() {
    if (!FResizing)
        return;
    FResizing = false;
    grid::AdjustGridColumns(*gridAccounts);
}

bool MainWin::eventFilter(QObject* watched, QEvent* event) {
    if (watched == panVaultora && event->type() == QEvent::Resize)
        panVaultoraResize();
    return QWidget::eventFilter(watched, event);
}

void MainWin::keyPressEvent(QKeyEvent* event) {
    // Close is the window's cancel button.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && btnClose->isEnabled()) {
        event->accept();
        btnClose->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MainWin::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && FFirstPass)
        QTimer::singleShot(0, this, &MainWin::FormActivate);
}

void MainWin::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!FCentred) {
        FCentred = true;
        if (const QScreen* s = screen()) {
            const QRect avail = s->availableGeometry();
            QRect frame = frameGeometry();
            frame.moveCenter(avail.center());
            move(frame.topLeft());
        }
        // Platforms without a window manager never activate the window; the
        // first activation's work must still run once the loop turns.
        QTimer::singleShot(0, this, &MainWin::FormActivate);
    }
}

void MainWin::closeEvent(QCloseEvent* event) {
    // An import run lives inside this window's handlers; it ends with Abort,
    // not by the window going away under it.
    if (FRunning) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}
