#pragma once

#include "GuiPrompt.h"
#include "MainWin.h"
#include "import/ExportingStatus.h"
#include "import/NoBoxWin.h"
#include "import/ReportWin.h"
#include "import/SafeBoxList.h"

// The tool's five windows, created in their fixed order (main window, safebox
// picker, no-safebox notice, progress window, report window) and handed to the
// main window. Nothing is shown yet; start() shows the main window only.
struct AppWindows {
    explicit AppWindows(MainWinPlatform* platform = nullptr);
    AppWindows(const AppWindows&) = delete;
    AppWindows& operator=(const AppWindows&) = delete;

    void start();

    GuiPrompt prompt;
    MainWin mainWin;
    SafeBoxList safeBoxList;
    NoBoxWin noBoxWin;
    ExportingStatus exportingStatus;
    ReportWin reportWin;
};
