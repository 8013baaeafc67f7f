#include "app/MainWin.h"

#include "app/DatabaseOpener.h"
#include "app/GuiPrompt.h"
#include "app/MainWinSettings.h"
#include "app/SettingsLocation.h"
#include "app/grid/AccountGrid.h"
#include "app/grid/AdjustGrid.h"
#include "app/import/ImportController.h"
#include "keepass/KeeDb.h"
#include "keepass/KeePassLib.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QToolButton>
#include <QUrl>

#include <exception>
#include <initializer_list>

namespace {

const QString LibraryFilter = QStringLiteral("Library files (*.so)");
// The library tells the format by the file's signature, so any name may be tried.
const QString DatabaseFilter =
    QStringLiteral("KeePass databases (*.kdb *.kdbx);;KeePass 2 XML export (*.xml);;KDB files (*.kdb);;KDBX files "
                   "(*.kdbx);;All files (*)");
// A key file may be any file at all (KeePass hashes one it cannot otherwise read).
const QString KeyFileFilter = QStringLiteral("Key files (*.key *.keyx);;All files (*)");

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
    : QWidget(parent), m_prompt(prompt), m_platform(platform),
      // The library dialog starts at the root until a library is known.
      m_dllDialogFolder(QStringLiteral("/")), m_sslDownloadPage(MainWinSettings().sslDownloadPage) {
    if (!m_platform) {
        m_ownPlatform = std::make_unique<MainWinPlatform>();
        m_platform = m_ownPlatform.get();
    }
    m_idle.setSingleShot(true);
    m_idle.setInterval(0);
    connect(&m_idle, &QTimer::timeout, this, &MainWin::ApplicationEventsIdle);
    QApplication::setApplicationName(applicationTitle());
    m_form.setupUi(this, m_accounts);
    m_form.panVaultora->installEventFilter(this);
    connectHandlers();
    // The import windows come after this one, as children that stay on top of it.
    m_import = std::make_unique<ImportController>(m_prompt, *this, this);
    m_opener = std::make_unique<DatabaseOpener>(this);
    // The buttons' tooltips say from the start what they are waiting for.
    KeePassEntryChange();
    VLTEntryChange();
}

MainWin::~MainWin() = default;

void MainWin::connectHandlers() {
    const MainWinForm& f = m_form;
    connect(f.gridAccounts, &grid::AccountGrid::fixedCellClicked, this,
            [this](int col, int row) { gridAccountsFixedCellClick(col, row); });
    connect(f.gridAccounts, &grid::AccountGrid::keyTyped, this, [this](QChar key) { gridAccountsKeyPress(key); });
    for (QLineEdit* e : {f.edtKeePassLib, f.edtKeePassDbFilename, f.edtKeePassPassword, f.edtKeePassKeyFile})
        connect(e, &QLineEdit::textChanged, this, &MainWin::KeePassEntryChange);
    for (QLineEdit* e : {f.edtVltUrl, f.edtVltDomain, f.edtVltUsername, f.edtVltPswd, f.edtVltAccessKey, f.edtSafeBox})
        connect(e, &QLineEdit::textChanged, this, &MainWin::VLTEntryChange);
    for (QLineEdit* e : {f.edtVltUrl, f.edtVltDomain, f.edtVltUsername})
        connect(e, &QLineEdit::textChanged, this, [this] { m_picked.reset(); });
    connect(f.edtSafeBox, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (m_picked && text != m_picked->shown)
            m_picked.reset();
    });
    connect(f.sbtnKeePassLib, &QToolButton::clicked, this, &MainWin::sbtnKeePassLibClick);
    connect(f.sbtnOpenKeyPassDb, &QToolButton::clicked, this, &MainWin::sbtnOpenKeyPassDbClick);
    connect(f.sbtnOpenKeyFile, &QToolButton::clicked, this, &MainWin::sbtnOpenKeyFileClick);
    connect(f.btnLoad, &QPushButton::clicked, this, &MainWin::btnLoadClick);
    // Enter after typing the database, the master password or the key file
    // loads, as the Load button would.
    for (QLineEdit* e : {f.edtKeePassDbFilename, f.edtKeePassPassword, f.edtKeePassKeyFile})
        connect(e, &QLineEdit::returnPressed, this, [this] {
            if (m_form.btnLoad->isEnabled())
                m_form.btnLoad->click();
        });
    connect(f.gridAccounts, &grid::AccountGrid::toggleAllPressed, this, [this] { gridAccountsFixedCellClick(0, 0); });
    connect(f.btnImport, &QPushButton::clicked, this, &MainWin::btnImportClick);
    connect(f.btnClose, &QPushButton::clicked, this, &MainWin::btnCloseClick);
    connect(f.sbtnSafeboxes, &QToolButton::clicked, this, &MainWin::sbtnSafeboxesClick);
}

void MainWin::guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        m_prompt.error(QString::fromUtf8(e.what()));
    }
}

QString MainWin::settingsPath() const {
    return portableSettingsPath(m_platform->executablePath());
}

QString MainWin::settingsFile() const {
    return settings::settingsLocation(settingsPath(), settings::processConfigEnv());
}

void MainWin::FormActivate() {
    if (!m_firstPass)
        return;
    m_firstPass = false;
    guarded([this] {
        m_dbDialogFolder = folderOf(m_platform->executablePath());
        m_keyDialogFolder = m_dbDialogFolder;
        applySettings();
        if (!m_form.edtKeePassLib->text().isEmpty()) {
            m_form.edtKeePassDbFilename->setFocus();
            return;
        }
        const QString found = m_platform->findKeePassLib();
        if (!found.isEmpty()) {
            m_form.edtKeePassLib->setText(found);
            m_dllDialogFolder = folderOf(m_form.edtKeePassLib->text());
            m_form.edtKeePassDbFilename->setFocus();
        }
    });
}

void MainWin::applySettings() {
    // Only what the file holds replaces what the window starts with.
    const MainWinSettings settings = MainWinSettings::load(settingsFile());
    if (!settings.library.isEmpty()) {
        m_form.edtKeePassLib->setText(settings.library);
        m_dllDialogFolder = folderOf(m_form.edtKeePassLib->text());
    }
    if (!settings.databaseFolder.isEmpty())
        m_dbDialogFolder = settings.databaseFolder;
    if (!settings.keyFileFolder.isEmpty()) {
        m_keyDialogFolder = settings.keyFileFolder;
        m_keyFolderKnown = true;
    }
    if (!settings.loginUrl.isEmpty())
        m_form.edtVltUrl->setText(settings.loginUrl);
    if (!settings.domain.isEmpty())
        m_form.edtVltDomain->setText(settings.domain);
    if (!settings.userName.isEmpty())
        m_form.edtVltUsername->setText(settings.userName);
    m_sslDownloadPage = settings.sslDownloadPage;
    m_tagsFromPath = settings.tagsFromPath;
    m_oneLogin = settings.oneLogin;
    m_untickExpired = settings.untickExpired;
    // No room beside the target field for a routes button: the settings file
    // names the routes, and the field says where the targets come from.
    m_routesFile = settings.routesFile;
    if (!m_routesFile.isEmpty())
        m_form.edtSafeBox->setText(QStringLiteral("Routes from %1").arg(m_routesFile));
}

bool MainWin::SaveSettings() {
    MainWinSettings settings;
    settings.library = m_form.edtKeePassLib->text();
    // Only folders are kept: the names of the database and the key file are not.
    settings.databaseFolder = m_dbDialogFolder;
    settings.keyFileFolder = m_keyDialogFolder;
    settings.loginUrl = m_form.edtVltUrl->text();
    settings.domain = m_form.edtVltDomain->text();
    settings.userName = m_form.edtVltUsername->text();
    const QString file = settingsFile();
    if (settings.save(file, m_platform->executablePath()))
        return true;
    m_prompt.error(QStringLiteral("Unable to write to %1").arg(file));
    return false;
}

namespace {

// A button that is off says, as its tooltip, what it still needs, one line
// each; on (or off only while a run goes on), its own hint.
void explain(QPushButton* button, const QString& hint, const QStringList& missing, bool running) {
    button->setEnabled(!running && missing.isEmpty());
    button->setToolTip(running || missing.isEmpty() ? hint : missing.join(QLatin1Char('\n')));
}

} // namespace

void MainWin::KeePassEntryChange() {
    const MainWinForm& f = m_form;
    // A key file that exists stands in for the password; one typed beside a
    // password is left for the library to judge.
    QStringList missing;
    if (f.edtKeePassDbFilename->text().isEmpty())
        missing << QStringLiteral("Choose the KeePass database file");
    else if (!fileExists(f.edtKeePassDbFilename->text()))
        missing << QStringLiteral("The database file does not exist");
    // An XML export holds its values in clear: it has no key.
    if (!keepass::IsXmlExportName(f.edtKeePassDbFilename->text()) && f.edtKeePassPassword->text().isEmpty() &&
        !fileExists(f.edtKeePassKeyFile->text()))
        missing << (f.edtKeePassKeyFile->text().isEmpty()
                        ? QStringLiteral("Type the master password or choose a key file")
                        : QStringLiteral("The key file does not exist; type the master password or choose another"));
    if (f.edtKeePassLib->text().isEmpty())
        missing << QStringLiteral("Choose the KeePass library");
    explain(f.btnLoad, QStringLiteral("Load KeePass database"), missing, m_running);
}

void MainWin::VLTEntryChange() {
    const MainWinForm& f = m_form;
    QStringList missing;
    if (m_accounts.empty())
        missing << QStringLiteral("Load a database");
    else if (!AnySelected())
        missing << QStringLiteral("Tick at least one account");
    const std::pair<QLineEdit*, const char*> fields[] = {
        {f.edtVltUrl, "Type the VLT URL"},
        {f.edtVltUsername, "Type the VLT username"},
        {f.edtVltPswd, "Type the VLT password"},
        {f.edtVltAccessKey, "Type the VLT access key"},
        {f.edtSafeBox, "Pick a target safebox with the button beside it"},
    };
    for (const auto& [edit, text] : fields) {
        if (edit->text().isEmpty())
            missing << QString::fromLatin1(text);
    }
    explain(f.btnImport, QStringLiteral("Save tree to Vaultora"), missing, m_running);
    f.sbtnSafeboxes->setEnabled(!m_running && m_routesFile.isEmpty() && !f.edtVltUrl->text().isEmpty() &&
                                !f.edtVltUsername->text().isEmpty() && !f.edtVltPswd->text().isEmpty());
}

bool MainWin::AnySelected() const {
    for (const auto& account : m_accounts) {
        if (account->Selected())
            return true;
    }
    return false;
}

bool MainWin::browse(QLineEdit* edit, QString& folder, const QString& filter, const QString& start) {
    bool chose = false;
    guarded([&] {
        if (m_running)
            return;
        const QString chosen = m_platform->chooseFile(this, start.isEmpty() ? folder : start, filter);
        if (chosen.isEmpty())
            return;
        if (!fileExists(chosen)) {
            m_prompt.error(QStringLiteral("File does not exist."));
            return;
        }
        edit->setText(chosen);
        folder = folderOf(edit->text());
        chose = true;
    });
    return chose;
}

// Whether a library or a database was chosen changes nothing more: the
// field's own change handler does the rest.
void MainWin::sbtnKeePassLibClick() {
    (void)browse(m_form.edtKeePassLib, m_dllDialogFolder, LibraryFilter);
}

void MainWin::sbtnOpenKeyPassDbClick() {
    (void)browse(m_form.edtKeePassDbFilename, m_dbDialogFolder, DatabaseFilter);
}

QString MainWin::keyFileDialogStart() const {
    // A key file is often kept beside its database: until the user has chosen
    // one (now or in an earlier session), the dialog starts where the
    // database is.
    if (m_keyFolderKnown)
        return m_keyDialogFolder;
    const QString database = m_form.edtKeePassDbFilename->text();
    return fileExists(database) ? folderOf(QFileInfo(database).absoluteFilePath()) : m_dbDialogFolder;
}

void MainWin::sbtnOpenKeyFileClick() {
    if (browse(m_form.edtKeePassKeyFile, m_keyDialogFolder, KeyFileFilter, keyFileDialogStart()))
        m_keyFolderKnown = true;
}

void MainWin::FillGrid(bool focusGrid) {
    if (focusGrid)
        m_form.gridAccounts->setFocus();
    VLTEntryChange();
}

void MainWin::rebuildGrid(keepass::AccountList accounts, bool focusGrid) {
    grid::AccountModel& model = m_form.gridAccounts->accountModel();
    model.beginRebuild();
    m_accounts = std::move(accounts);
    m_databaseId.clear();
    m_rootUuid.clear();
    m_databaseFile.clear();
    model.endRebuild();
    // A rebuild leaves the view without a current row, and Space toggles the
    // current row: the first one is where the keyboard starts.
    if (!m_accounts.empty())
        m_form.gridAccounts->setCurrentIndex(model.index(0, grid::AccountModel::ColTitle));
    FillGrid(focusGrid);
}

void MainWin::setAccounts(keepass::AccountList accounts) {
    rebuildGrid(std::move(accounts), true);
}

void MainWin::btnLoadClick() {
    if (m_running || m_opener->isOpening())
        return;
    guarded([this] {
        // Emptied without taking the focus: when the load fails, the user is
        // still in the field (or on the button) the Load came from.
        rebuildGrid({}, false);
        const MainWinForm& f = m_form;
        // A load that fails half-way gives no accounts, so the list never
        // holds accounts the grid does not show (and Import could not send
        // them unseen). A cancelled load leaves the list as empty as this.
        m_opener->open({f.edtKeePassLib->text(), f.edtKeePassPassword->text(), f.edtKeePassDbFilename->text(),
                        f.edtKeePassKeyFile->text()},
                       [this, database = f.edtKeePassDbFilename->text()](keepass::LoadResult loaded) {
                           showLoaded(std::move(loaded), database);
                       });
    });
}

void MainWin::showLoaded(keepass::LoadResult loaded, const QString& database) {
    guarded([&] {
        if (!loaded) {
            m_prompt.error(loaded.error().text);
            // Typing again after a wrong password replaces it rather than
            // adding to it, wherever the focus comes back from.
            m_form.edtKeePassPassword->selectAll();
            // A library that cannot be used also means the database was not read.
            // "Cennot" is the message users and their scripts know; kept as it is on purpose.
            if (loaded.error().libraryFailed())
                m_prompt.error(QStringLiteral("Cennot load %1").arg(database));
            return;
        }
        if (m_tagsFromPath)
            keepass::UseGroupPathsAsTags(loaded.value().accounts);
        if (m_untickExpired)
            keepass::UntickExpired(loaded.value().accounts, QDateTime::currentSecsSinceEpoch());
        const QStringList warnings = keepass::XmlExportWarnings(loaded.value());
        setAccounts(std::move(loaded.value().accounts));
        m_databaseId = loaded.value().databaseId;
        m_rootUuid = loaded.value().rootUuid;
        m_databaseFile = database;
        if (!warnings.isEmpty())
            m_prompt.information(warnings.join(QLatin1Char('\n')));
    });
}

void MainWin::sbtnSafeboxesClick() {
    if (m_running)
        return;
    guarded([this] {
        const SafeboxPick pick = m_import->pickSafebox();
        if (!pick.accepted)
            return;
        // Writing only a different text keeps the field's change handler
        // (the Import button's enabling) from running for nothing.
        if (pick.name) {
            const QString shown = importer::DisplaySafeboxName(*pick.name);
            if (m_form.edtSafeBox->text() != shown)
                m_form.edtSafeBox->setText(shown);
            m_picked = PickedSafebox{*pick.name, shown, pick.id};
        }
        m_form.edtSafeBox->setFocus();
    });
}

void MainWin::btnImportClick() {
    if (m_running)
        return;
    guarded([this] {
        if (!m_routesFile.isEmpty()) {
            importRouted();
            return;
        }
        const QString target = m_form.edtSafeBox->text();
        if (m_picked && m_picked->shown == target)
            m_import->runImport(m_picked->name, m_accounts, m_databaseId, m_rootUuid, m_picked->id);
        else
            m_import->runImport(target, m_accounts, m_databaseId, m_rootUuid);
    });
}

// Read at each Import, so an edited file counts; a line that cannot be read
// or a group the database lacks is shown, naming its line, and nothing is sent.
void MainWin::importRouted() {
    auto routes = importer::ReadRoutesFile(m_routesFile);
    if (!routes) {
        m_prompt.error(routes.error());
        return;
    }
    QList<QString> groupPaths;
    for (const auto& account : m_accounts)
        groupPaths.append(account->GroupPath());
    if (const QString missing = importer::MissingRouteGroup(routes.value(), groupPaths); !missing.isEmpty()) {
        m_prompt.error(missing);
        return;
    }
    m_import->runImport(QString(), m_accounts, m_databaseId, m_rootUuid, std::nullopt, routes.value());
}

void MainWin::btnCloseClick() {
    if (m_running)
        return;
    guarded([this] {
        if (m_prompt.ask(prompt::Kind::Confirmation, QStringLiteral("Exit application?"),
                         prompt::Buttons(prompt::Button::Ok) | prompt::Button::Cancel) != prompt::Button::Ok)
            return;
        // A window that could not keep its settings stays open: the user has
        // seen why and may try again.
        if (!SaveSettings())
            return;
        close();
    });
}

void MainWin::gridAccountsFixedCellClick(int col, int row) {
    if (m_running || col != 0)
        return;
    guarded([&] {
        if (row >= 1) {
            toggleRow(row);
            return;
        }
        m_form.gridAccounts->accountModel().toggleAll();
        VLTEntryChange();
    });
}

void MainWin::gridAccountsKeyPress(QChar key) {
    if (m_running)
        return;
    const int row = m_form.gridAccounts->currentGridRow();
    if (row < 1 || key != QChar(32))
        return;
    guarded([&] { toggleRow(row); });
}

void MainWin::toggleRow(int row) {
    // A row with no account behind it (the empty grid's blank row) changes nothing.
    if (const auto toggled = m_form.gridAccounts->accountModel().toggleRow(row); !toggled) {
        m_prompt.error(toggled.error());
        return;
    }
    VLTEntryChange();
}

importer::ServerSettings MainWin::serverSettings() const {
    const MainWinForm& f = m_form;
    return {f.edtVltUrl->text(),
            f.edtVltDomain->text(),
            f.edtVltUsername->text(),
            f.edtVltPswd->text(),
            f.edtVltAccessKey->text(),
            m_clientSettings,
            m_oneLogin};
}

void MainWin::showAccountStored(int index) {
    // The engine has unticked the account; only its row is behind.
    m_form.gridAccounts->accountModel().accountChanged(index);
}

QList<QWidget*> MainWin::controlsOffWhileRunning() const {
    const MainWinForm& f = m_form;
    return {f.sbtnKeePassLib, f.sbtnOpenKeyPassDb, f.sbtnOpenKeyFile, f.btnClose,
            f.btnLoad,        f.btnImport,         f.sbtnSafeboxes};
}

void MainWin::setRunning(bool running) {
    const MainWinForm& f = m_form;
    if (running && !m_running) {
        m_focusBeforeRun = focusWidget();
        // A control that is disabled while it has the focus hands it on as Tab
        // would, and an edit that receives it that way selects its whole text
        // (the next key would erase the library path). The window itself holds
        // the focus instead until the run is over.
        if (controlsOffWhileRunning().contains(focusWidget()))
            setFocus(Qt::OtherFocusReason);
    }
    const bool ended = m_running && !running;
    m_running = running;
    for (QWidget* w :
         std::initializer_list<QWidget*>{f.sbtnKeePassLib, f.sbtnOpenKeyPassDb, f.sbtnOpenKeyFile, f.btnClose})
        w->setEnabled(!running);
    // The run reads the server fields for every session it opens. Read-only
    // rather than disabled, so the focus may stay in one.
    for (QLineEdit* e : {f.edtVltUrl, f.edtVltDomain, f.edtVltUsername, f.edtVltPswd, f.edtVltAccessKey})
        e->setReadOnly(running);
    KeePassEntryChange();
    VLTEntryChange();
    if (ended && m_focusBeforeRun) {
        // Back where the user was; when that control is off now (Import after a
        // run that stored every ticked account), the next one in tab order.
        QWidget* target = m_focusBeforeRun;
        const auto canTakeFocus = [this](const QWidget* w) {
            return w->window() == this && w->isEnabled() && w->isVisible() && (w->focusPolicy() & Qt::TabFocus);
        };
        while (!canTakeFocus(target) && target->nextInFocusChain() != m_focusBeforeRun)
            target = target->nextInFocusChain();
        if (canTakeFocus(target))
            target->setFocus(Qt::OtherFocusReason);
        m_focusBeforeRun = nullptr;
    }
    if (ended)
        update();
}

void MainWin::showTlsNotice() {
    const QString text = QStringLiteral("Could not load 32-bit SSL library. See ") + m_sslDownloadPage;
    if (m_platform->browserAvailable()) {
        if (m_prompt.ask(prompt::Kind::Error, text + QStringLiteral(". Open the web?"),
                         prompt::Buttons(prompt::Button::Yes) | prompt::Button::No) == prompt::Button::Yes)
            m_platform->openUrl(m_sslDownloadPage);
    } else {
        (void)m_prompt.ask(prompt::Kind::Error, text + QStringLiteral("."), prompt::Button::Ok);
    }
}

void MainWin::panVaultoraResize() {
    m_resizing = true;
    if (!m_idle.isActive())
        m_idle.start();
}

void MainWin::ApplicationEventsIdle() {
    if (!m_resizing)
        return;
    m_resizing = false;
    grid::AdjustGridColumns(*m_form.gridAccounts);
}

bool MainWin::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_form.panVaultora && event->type() == QEvent::Resize)
        panVaultoraResize();
    return QWidget::eventFilter(watched, event);
}

void MainWin::keyPressEvent(QKeyEvent* event) {
    // Close is the window's cancel button.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && m_form.btnClose->isEnabled()) {
        event->accept();
        m_form.btnClose->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MainWin::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && m_firstPass)
        QTimer::singleShot(0, this, &MainWin::FormActivate);
}

void MainWin::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_centred) {
        m_centred = true;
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
    if (m_running) {
        event->ignore();
        return;
    }
    // A load still running is given up on; the process waits for it at exit.
    m_opener->cancel();
    QWidget::closeEvent(event);
}
