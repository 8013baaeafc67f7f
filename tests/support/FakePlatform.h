#pragma once

// The machine as the main window sees it: an executable at a given path,
// scripted file dialogs, library search and browser. Needs appwidgets.

#include "app/MainWin.h"

#include <QString>
#include <QStringList>

#include <utility>

namespace testsupport {

class FakePlatform : public MainWinPlatform {
public:
    explicit FakePlatform(QString exePath) : exe(std::move(exePath)) {}

    [[nodiscard]] QString executablePath() const override { return exe; }
    [[nodiscard]] QString chooseFile(QWidget*, const QString& folder, const QString& filter) override {
        dialogFolders << folder;
        dialogFilters << filter;
        return chosen;
    }
    [[nodiscard]] QString findKeePassLib() override {
        ++libSearches;
        return foundLib;
    }
    [[nodiscard]] bool browserAvailable() override { return browser; }
    void openUrl(const QString& address) override { opened << address; }

    QString exe;
    QString chosen;   // what the file dialog returns; empty: cancelled
    QString foundLib; // what the library search finds; empty: nothing
    bool browser = false;
    int libSearches = 0;
    QStringList dialogFolders;
    QStringList dialogFilters;
    QStringList opened;
};

} // namespace testsupport
