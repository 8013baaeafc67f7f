#pragma once

#include "keepass/Account.h"
#include "prompt/Prompt.h"
#include "server/ClientSettings.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

class SafeBoxList;
class NoBoxWin;
class ExportingStatus;
class ReportWin;

namespace grid {
class AccountGrid;
}

// What the main window needs from the machine it runs on, behind one seam so
// tests can drive every branch (dialogs, the library search, the browser).
class MainWinPlatform {
public:
    virtual ~MainWinPlatform() = default;
    // Full path of the executable; the settings file and the database dialog's
    // first folder derive from it.
    [[nodiscard]] virtual QString executablePath() const;
    // Runs a file-open dialog; empty text when the user cancels.
    [[nodiscard]] virtual QString chooseFile(QWidget* parent, const QString& folder, const QString& filter);
    // The KeePass library found in the usual places, or empty text.
    [[nodiscard]] virtual QString findKeePassLib();
    // True when a default browser can be started (xdg-open on this platform).
    [[nodiscard]] virtual bool browserAvailable();
    // Opens the address in the default browser; the outcome is not reported.
    virtual void openUrl(const QString& address);
};

// The tool's whole working surface: the KeePass inputs, the preview grid, the
// server inputs and the three buttons.
class MainWin : public QWidget {
    Q_OBJECT

public:
    // The prompt and the platform must outlive the window. A null platform
    // means the real one.
    explicit MainWin(prompt::Prompt& prompt, MainWinPlatform* platform = nullptr, QWidget* parent = nullptr);
    ~MainWin() override;

    [[nodiscard]] prompt::Prompt& prompt() { return FPrompt; }

    // The four secondary windows, created by main after this one.
    void setSecondaryWindows(SafeBoxList* safeBoxList, NoBoxWin* noBoxWin, ExportingStatus* exportingStatus,
                             ReportWin* reportWin);
    SafeBoxList* safeBoxList = nullptr;
    NoBoxWin* noBoxWin = nullptr;
    ExportingStatus* exportingStatus = nullptr;
    ReportWin* reportWin = nullptr;

    // The accounts of the last load, in database order; grid row i+1 shows
    // account i. Change the list's length only through setAccounts (or Load),
    // which keeps the grid's model in step.
    keepass::AccountList FAccounts;
    // The loaded file's keepass::DatabaseIdentity: the import skips what an
    // earlier run stored from it. Empty (no journal) after setAccounts.
    QByteArray FDatabaseId;

    // Replaces the account list and rebuilds the grid, as a Load does with
    // what the reader read (tests and benchmarks fill the grid this way).
    void setAccounts(keepass::AccountList accounts);

    // Unticks account index and shows the unticked marker in its grid row (the
    // import run calls this for every account it stored).
    void markAccountStored(int index);

    // While an import runs nothing on this window may start a second run, load
    // another database, change ticks or close the window. The focus is where
    // it was before once the run is over.
    void setRunning(bool running);
    [[nodiscard]] bool isRunning() const { return FRunning; }

    // The trusted CA file, time-outs and limits of the server sessions that
    // the listing and the import open (the defaults unless set).
    void setClientSettings(const vlt::ClientSettings& settings) { FClientSettings = settings; }
    [[nodiscard]] const vlt::ClientSettings& clientSettings() const { return FClientSettings; }

    // The notice shown when the TLS libraries cannot be used (session code -999).
    void ShowSslLibraryNotice();

    // Runs a handler body; an exception it raises ends it and is shown in the
    // standard error box. The program goes on.
    void guarded(const std::function<void()>& body);

    // Defined with the import windows (src/app/import/MainWinImport.cpp).
    void sbtnSafeboxesClick();
    void btnImportClick();
    void ImportAccounts();
    void ReportError(const QString& label, const QString& message);
    // closingLine (the server stopped answering) ends the report in bold
    // after the failure lines; empty: none.
    void ShowReport(int stored, int failed, bool aborted, const QString& closingLine = {});

    // Handlers, public so tests can call them as the user's actions would.
    void FormActivate();
    void KeePassEntryChange();
    void VLTEntryChange();
    void sbtnKeePassLibClick();
    void sbtnOpenKeyPassDbClick();
    void sbtnOpenKeyFileClick();
    void btnLoadClick();
    void btnCloseClick();
    // Grid rows are numbered as on the form: 0 is the header row, row r shows account r-1.
    void gridAccountsFixedCellClick(int col, int row);
    void gridAccountsKeyPress(QChar key);

    // The settings file of a portable copy: the executable's path with its
    // extension replaced by ".ini".
    [[nodiscard]] QString settingsPath() const;
    // The settings file actually read and written: settingsPath() for a portable
    // copy, the same name in the user's configuration folder for an installed one.
    [[nodiscard]] QString settingsFile() const;
    // Initial folders of the three file dialogs.
    [[nodiscard]] const QString& dllDialogFolder() const { return FDllDialogFolder; }
    [[nodiscard]] const QString& dbDialogFolder() const { return FDbDialogFolder; }
    [[nodiscard]] const QString& keyDialogFolder() const { return FKeyDialogFolder; }
    // The address offered by the TLS notice.
    [[nodiscard]] const QString& sslDownloadPage() const { return FSslDownloadPage; }
    [[nodiscard]] bool AnySelected() const;
    [[nodiscard]] bool firstPassDone() const { return !FFirstPass; }

    // Controls, named as on the form.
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
    QWidget* panVaultora = nullptr;
    QFrame* shpDivLine = nullptr;
    QGroupBox* boxSafeBox = nullptr;
    grid::AccountGrid* gridAccounts = nullptr;
    QLabel* lblVltUrl = nullptr;
    QLineEdit* edtVltUrl = nullptr;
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
    QLineEdit* edtVltDomain = nullptr;
    QLabel* lblVltDomain = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    void FillGrid(bool focusGrid = true);
    void rebuildGrid(keepass::AccountList accounts, bool focusGrid);
    [[nodiscard]] QList<QWidget*> controlsOffWhileRunning() const;
    [[nodiscard]] bool LoadSettings();
    void SaveSettings();
    void panVaultoraResize();
    void ApplicationEventsIdle();
    void browse(QLineEdit* edit, QString& folder, const QString& filter);

    prompt::Prompt& FPrompt;
    std::unique_ptr<MainWinPlatform> FOwnPlatform;
    MainWinPlatform* FPlatform;
    bool FFirstPass = true;
    bool FResizing = false;
    bool FRunning = false;
    bool FCentred = false;
    bool FClosingByButton = false;
    QTimer FIdle;
    QPointer<QWidget> FFocusBeforeRun;
    QString FDllDialogFolder;
    QString FDbDialogFolder;
    QString FKeyDialogFolder;
    QString FSslDownloadPage;
    vlt::ClientSettings FClientSettings;
};
