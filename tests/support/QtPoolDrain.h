#pragma once

#include <QThread>
#include <QThreadPool>

namespace testsupport {

// Qt paints large pixmaps (frames, grabs, scaled images) on its global thread
// pool. Declared after the application object, this waits as main() ends
// until the pool's threads are gone, their thread-local clean-up included: a
// pool thread still freeing its thread data when the sanitizer's leak check
// starts is reported as a leak of that data.
class QtPoolDrain {
public:
    QtPoolDrain() = default;
    QtPoolDrain(const QtPoolDrain&) = delete;
    QtPoolDrain& operator=(const QtPoolDrain&) = delete;
    ~QtPoolDrain() {
        QThreadPool::globalInstance()->waitForDone();
        QThread::msleep(100);
    }
};

} // namespace testsupport
