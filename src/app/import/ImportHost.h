#pragma once

#include "import/ImportEngine.h"

// What the import controller sees of the main window, and nothing more: the
// running state, the server fields, the grid row of a stored account and the
// TLS notice.
class ImportHost {
public:
    virtual ~ImportHost() = default;

    // While true nothing on the window may start a second run, load another
    // database, change ticks or the server fields, or close the window.
    virtual void setRunning(bool running) = 0;
    // The server fields as they are now.
    [[nodiscard]] virtual importer::ServerSettings serverSettings() const = 0;
    // The engine unticked the account at this index (stored by this run, or
    // by an earlier one and skipped); its grid row shows the unticked marker.
    virtual void showAccountStored(int index) = 0;
    // Shown instead of the connection error when the TLS libraries cannot be used.
    virtual void showTlsNotice() = 0;
    // The path of the loaded database, which the receipt names; empty when unknown.
    [[nodiscard]] virtual QString databaseFile() const { return {}; }

protected:
    ImportHost() = default;
    ImportHost(const ImportHost&) = default;
    ImportHost& operator=(const ImportHost&) = default;
};
