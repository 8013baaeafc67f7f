#include "QtPoolDrain.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char* argv[]) {
    // The tests drive real widgets (the main window, the import windows, the
    // packaging checks); no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const testsupport::QtPoolDrain drainPaintingThreads;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
