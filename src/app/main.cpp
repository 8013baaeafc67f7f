#include "app/GuiPrompt.h"
#include "app/Startup.h"
#include "import/ProcessGuard.h"

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <optional>

namespace {

const char* const helpText = "Usage: KeePassToVLT [--help | --version]\n"
                             "Moves the entries of a KeePass database (.kdb or .kdbx) into a Vaultora safebox:\n"
                             "load the database, tick the entries to move, pick the safebox and press Import.\n"
                             "\n"
                             "The window needs a display. Without one, kdb2vlt does the same job on the\n"
                             "command line (\"kdb2vlt help\", \"man kdb2vlt\").\n"
                             "Qt's own options (-platform NAME, -display DISPLAY, ...) are taken as well.\n";

// --help and --version are answered before QApplication exists: it opens the
// display, and where there is none it ends the process instead of answering.
std::optional<int> answerWithoutWindow(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(helpText, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("KeePassToVLT " KEEPASSTOVLT_VERSION "\n", stdout);
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char* argv[]) {
    // The passwords the window will hold stay out of core files and out of
    // reach of other processes.
    (void)importer::ProtectProcessMemory();
    if (const auto exitCode = answerWithoutWindow(argc, argv)) {
        return *exitCode;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(applicationTitle());
    QApplication::setQuitOnLastWindowClosed(true);

    AppWindows windows;
    windows.start();
    return QApplication::exec();
}
