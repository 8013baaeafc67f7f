// A module planted where a library must never be taken from. Loading it runs
// its constructor, which leaves a mark in the current folder: a test that finds
// the mark knows the planted code ran.
#include <fcntl.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void leaveMark() {
    const int fd = ::open("planted-library-ran", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

} // namespace
