#pragma once

// RAII owners of libcurl handles, the process-wide libcurl set-up and the one share handle
// through which every session reuses connections, DNS answers and TLS sessions.

#include <curl/curl.h>

#include <memory>

namespace vlt::detail {

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using SlistHandle = std::unique_ptr<curl_slist, SlistDeleter>;
using MimeHandle = std::unique_ptr<curl_mime, MimeDeleter>;

// Brings libcurl up once per process (thread-safe); false when TLS is not available: the
// library has no TLS backend or its global set-up failed.
// A failed attempt is tried again on the next call.
[[nodiscard]] bool ensureCurlReady();

// The process-wide share handle (connections, DNS, TLS sessions; never cookies), or nullptr
// when it could not be made. Only valid after ensureCurlReady() returned true.
[[nodiscard]] CURLSH* sharedHandle();

// Appends one header line; false when out of memory (the list stays as it was).
[[nodiscard]] bool appendHeader(SlistHandle& list, const char* line);

} // namespace vlt::detail
