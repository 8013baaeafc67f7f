// Placeholder until the import windows land: the main window's import hooks do nothing yet.
#include "MainWin.h"

void MainWin::sbtnSafeboxesClick() {}
void MainWin::btnImportClick() {}
void MainWin::ImportAccounts() {}
void MainWin::ReportError(const QString&, const QString&) {}
void MainWin::ShowReport(int, int, bool) {}
