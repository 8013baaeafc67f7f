#pragma once

#include "app/GuiPrompt.h"
#include "app/MainWin.h"

// The tool's windows: the main window, which creates the four import windows
// after itself in their fixed order (safebox picker, no-safebox notice,
// progress window, report window), and the message boxes' seam. Nothing is
// shown yet; start() shows the main window only.
struct AppWindows {
    explicit AppWindows(MainWinPlatform* platform = nullptr);
    AppWindows(const AppWindows&) = delete;
    AppWindows& operator=(const AppWindows&) = delete;

    void start();

    GuiPrompt prompt;
    MainWin mainWin;
};
