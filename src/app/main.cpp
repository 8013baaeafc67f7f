#include "GuiPrompt.h"
#include "Startup.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(applicationTitle());
    QApplication::setQuitOnLastWindowClosed(true);

    AppWindows windows;
    windows.start();
    return QApplication::exec();
}
