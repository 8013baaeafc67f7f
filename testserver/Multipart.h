#pragma once

// A multipart/form-data reader that keeps every part's headers as received: the tests check the
// Content-Type and Content-Transfer-Encoding that the client puts on each part, which the HTTP library's
// own parser drops.
#include "Codecs.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::testserver {

struct MultipartPart {
    HeaderList headers;   // in the order received
    std::string name;     // from Content-Disposition
    std::string filename; // from Content-Disposition; empty when none
    bool hasFilename = false;
    std::string_view content; // points into the parsed body, which must outlive the part

    // First header of that name (ASCII case ignored), or empty.
    [[nodiscard]] std::string header(std::string_view headerName) const;
};

// The boundary parameter of a multipart/form-data Content-Type, or nothing when the type is another or the
// boundary is missing.
[[nodiscard]] std::optional<std::string> multipartBoundary(std::string_view contentType);

// Splits a body into its parts; nothing when the body is not well-formed (no opening or closing delimiter,
// a part without the blank line after its headers).
[[nodiscard]] std::optional<std::vector<MultipartPart>> parseMultipart(std::string_view body,
                                                                       std::string_view boundary);

} // namespace vlt::testserver
