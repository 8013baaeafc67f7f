// Linked as an object into the test binaries that need it, so that the linker takes this
// tlsReady() and never the library's (src/server/TlsReady.cpp).

#include "NoTls.h"

#include "server/CurlHandles.h"
#include "server/TlsReady.h"

#include <atomic>

namespace {

// Sessions may connect from a helper thread while the test holds the switch.
std::atomic<int> g_noTls{0};

} // namespace

namespace testsupport {

NoTls::NoTls() {
    ++g_noTls;
}

NoTls::~NoTls() {
    --g_noTls;
}

} // namespace testsupport

namespace vlt::detail {

bool tlsReady() {
    return g_noTls.load() == 0 && ensureCurlReady();
}

} // namespace vlt::detail
