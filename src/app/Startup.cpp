/*
 * Builds the prompt and main window, then reparents the prompt under it.
 */
#include "app/Startup.h"

AppWindows::AppWindows(MainWinPlatform* platform) : mainWin(prompt, platform) {
    prompt.setParent(&mainWin);
}

void AppWindows::start() {
    mainWin.show();
}
