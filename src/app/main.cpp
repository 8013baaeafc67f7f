#include "GuiPrompt.h"
#include "MainWin.h"
#include "import/ExportingStatus.h"
#include "import/NoBoxWin.h"
#include "import/ReportWin.h"
#include "import/SafeBoxList.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(applicationTitle());
    QApplication::setQuitOnLastWindowClosed(true);

    GuiPrompt prompt;
    // The five windows in their fixed order; only the main window is shown.
    MainWin mainWin(prompt);
    prompt.setParent(&mainWin);
    SafeBoxList safeBoxList(&mainWin);
    NoBoxWin noBoxWin(&mainWin);
    ExportingStatus exportingStatus(&mainWin);
    ReportWin reportWin(&mainWin);
    mainWin.setSecondaryWindows(&safeBoxList, &noBoxWin, &exportingStatus, &reportWin);

    mainWin.show();
    return QApplication::exec();
}
