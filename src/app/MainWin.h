#pragma once

#include "app/MainWinForm.h"
#include "app/import/ImportHost.h"
#include "keepass/Account.h"
#include "keepass/KeeDb.h"
#include "prompt/Prompt.h"
#include "server/ClientSettings.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLineEdit;
class ImportController;
class DatabaseOpener;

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
// server inputs and the three buttons. The controls are the form's
// (MainWinForm); the picker, the notice, the progress and the report belong
// to the import controller, which sees this window as its ImportHost.
class MainWin : public QWidget, public ImportHost {
    Q_OBJECT

public:
    // The prompt and the platform must outlive the window. A null platform
    // means the real one.
    explicit MainWin(prompt::Prompt& prompt, MainWinPlatform* platform = nullptr, QWidget* parent = nullptr);
    ~MainWin() override;

    // The controls, named as on the form.
    [[nodiscard]] const MainWinForm& form() const { return m_form; }
    // The import windows and the engine's front end.
    [[nodiscard]] ImportController& importController() const { return *m_import; }
    // Runs Load's reading off the window's thread, behind its wait window.
    [[nodiscard]] DatabaseOpener& databaseOpener() const { return *m_opener; }

    // The accounts of the last load, in database order; grid row i+1 shows
    // account i. Ticks may change through the entries; the list's length
    // changes only through setAccounts (or Load), which keeps the grid's model in step.
    [[nodiscard]] const keepass::AccountList& accounts() const { return m_accounts; }
    // Replaces the account list and rebuilds the grid, as a Load does with
    // what the reader read (tests and benchmarks fill the grid this way).
    void setAccounts(keepass::AccountList accounts);

    // ImportHost. While a listing or an import runs, nothing on this window
    // may start a second one, load another database, change ticks or close
    // the window. The focus is where it was before once the run is over.
    void setRunning(bool running) override;
    [[nodiscard]] bool isRunning() const { return m_running; }
    [[nodiscard]] importer::ServerSettings serverSettings() const override;
    void showAccountStored(int index) override;
    // "Could not load 32-bit SSL library. See <page>", with the browser offered when there is one.
    void showTlsNotice() override;
    [[nodiscard]] QString databaseFile() const override { return m_databaseFile; }

    // The trusted CA file, time-outs and limits of the server sessions that
    // the listing and the import open (the defaults unless set).
    void setClientSettings(const vlt::ClientSettings& settings) { m_clientSettings = settings; }
    [[nodiscard]] const vlt::ClientSettings& clientSettings() const { return m_clientSettings; }

    // Handlers, public so tests can call them as the user's actions would.
    void FormActivate();
    void KeePassEntryChange();
    void VLTEntryChange();
    void sbtnKeePassLibClick();
    void sbtnOpenKeyPassDbClick();
    void sbtnOpenKeyFileClick();
    void sbtnSafeboxesClick();
    void btnLoadClick();
    void btnImportClick();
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
    [[nodiscard]] const QString& dllDialogFolder() const { return m_dllDialogFolder; }
    [[nodiscard]] const QString& dbDialogFolder() const { return m_dbDialogFolder; }
    [[nodiscard]] const QString& keyDialogFolder() const { return m_keyDialogFolder; }
    [[nodiscard]] bool AnySelected() const;
    [[nodiscard]] bool firstPassDone() const { return !m_firstPass; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void connectHandlers();
    void FillGrid(bool focusGrid = true);
    // The end of a Load, on the window's thread: the accounts, or the reader's error.
    void showLoaded(keepass::LoadResult loaded, const QString& database);
    void rebuildGrid(keepass::AccountList accounts, bool focusGrid);
    // Flips the tick of grid row `row`; its index error goes to the error box.
    void toggleRow(int row);
    [[nodiscard]] QList<QWidget*> controlsOffWhileRunning() const;
    void applySettings();
    // Import with the settings file's routes (m_routesFile).
    void importRouted();
    // Writes the settings file; when it cannot, says so in the error box and
    // returns false.
    [[nodiscard]] bool SaveSettings();
    void panVaultoraResize();
    void ApplicationEventsIdle();
    // Runs the dialog from start (folder when empty); a file chosen sets the
    // edit and moves folder to its own. True when a file was chosen.
    [[nodiscard]] bool browse(QLineEdit* edit, QString& folder, const QString& filter, const QString& start = {});
    [[nodiscard]] QString keyFileDialogStart() const;
    // Runs a handler body. The handlers tell the user of their own failures
    // through the prompt; an exception from below them (out of memory, a
    // failure inside the import engine) ends the body and is shown in the
    // standard error box, and the program goes on.
    void guarded(const std::function<void()>& body);

    prompt::Prompt& m_prompt;
    std::unique_ptr<MainWinPlatform> m_ownPlatform;
    MainWinPlatform* m_platform;
    keepass::AccountList m_accounts;
    // The loaded file's keepass::DatabaseIdentity and its root group UUID
    // (KeePass 2): the import skips what an earlier run stored from the
    // database. Empty (no journal) after setAccounts.
    QByteArray m_databaseId;
    QByteArray m_rootUuid;
    // The file the accounts were loaded from; empty after setAccounts.
    QString m_databaseFile;
    MainWinForm m_form;
    std::unique_ptr<ImportController> m_import;
    std::unique_ptr<DatabaseOpener> m_opener;
    bool m_firstPass = true;
    bool m_resizing = false;
    bool m_running = false;
    bool m_centred = false;
    QTimer m_idle;
    QPointer<QWidget> m_focusBeforeRun;
    QString m_dllDialogFolder;
    QString m_dbDialogFolder;
    QString m_keyDialogFolder;
    // A key file folder came from the settings file or a choice in the dialog;
    // until then the key file dialog starts at the database.
    bool m_keyFolderKnown = false;
    QString m_sslDownloadPage;
    // The settings file's Tags=path: loaded accounts get their groups' paths as tags.
    bool m_tagsFromPath = false;
    // The settings file's "One login per run=1": an import logs in once, not per account.
    bool m_oneLogin = false;
    // The settings file's "Untick expired=1": entries already expired at a load start unticked.
    bool m_untickExpired = false;
    // The settings file's routes file: each group to its own safebox (no
    // fallback); empty: one target, the field's.
    QString m_routesFile;
    vlt::ClientSettings m_clientSettings;
    // The safebox the picker chose: its name as listed, its id and the text
    // the target field shows for it. The import takes that entry and no other
    // listed under the same name. Forgotten once the field shows something
    // else or the address, domain or user changes (another listing).
    struct PickedSafebox {
        QString name;
        QString shown;
        int id = 0;
    };
    std::optional<PickedSafebox> m_picked;
};
