// Nothing else may live in this file: a test binary that defines tlsReady() itself must not need
// any other symbol from here, or the linker would bring in both definitions.

#include "TlsReady.h"

#include "CurlHandles.h"

namespace vlt::detail {

bool tlsReady() {
    return ensureCurlReady();
}

} // namespace vlt::detail
