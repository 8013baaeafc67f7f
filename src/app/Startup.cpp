#include "Startup.h"

AppWindows::AppWindows(MainWinPlatform* platform)
    : mainWin(prompt, platform), safeBoxList(&mainWin), noBoxWin(&mainWin), exportingStatus(&mainWin),
      reportWin(&mainWin) {
    prompt.setParent(&mainWin);
    mainWin.setSecondaryWindows(&safeBoxList, &noBoxWin, &exportingStatus, &reportWin);
}

void AppWindows::start() {
    mainWin.show();
}
