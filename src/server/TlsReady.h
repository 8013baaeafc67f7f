#pragma once

// Whether a session may bring TLS up. Alone in its own file so that a test binary can put a
// definition of its own in the place of the library's (tests/support/NoTls.cpp): the one way to
// see a session without TLS. The programs link the library's, which nothing outside can switch.

namespace vlt::detail {

// libcurl is up with a TLS backend (ensureCurlReady).
[[nodiscard]] bool tlsReady();

} // namespace vlt::detail
