#include "GuiPrompt.h"
#include "Startup.h"
#include "import/ProcessGuard.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    // The passwords the window will hold stay out of core files and out of
    // reach of other processes.
    (void)importer::ProtectProcessMemory();
    QApplication app(argc, argv);
    QApplication::setApplicationName(applicationTitle());
    QApplication::setQuitOnLastWindowClosed(true);

    AppWindows windows;
    windows.start();
    return QApplication::exec();
}
