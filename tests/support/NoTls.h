#pragma once

// A session without TLS, for the tests of the TLS notice. The production settings have no such
// switch: a test binary that links `notls` gets NoTls.cpp's vlt::detail::tlsReady() in the place
// of the library's, and only it can say no.

namespace testsupport {

// While one lives, every session of the process behaves as if TLS could not be brought up: its
// Connect fails with vlt::ErrorTlsUnavailable before any request. Sessions after it connect again.
class NoTls {
public:
    NoTls();
    ~NoTls();
    NoTls(const NoTls&) = delete;
    NoTls& operator=(const NoTls&) = delete;
};

} // namespace testsupport
