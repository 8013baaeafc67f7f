#include <QApplication>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

int main(int argc, char* argv[]) {
    // The tests drive real widgets (the main window, the import windows, the
    // packaging checks); no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Qt paints large pixmaps on its global thread pool. Its threads must be
    // gone, their thread-local clean-up included, before the process exits:
    // a pool thread still freeing its thread data when the sanitizer's leak
    // check starts is reported as a leak of that data.
    QThreadPool::globalInstance()->waitForDone();
    QThread::msleep(100);
    return result;
}
