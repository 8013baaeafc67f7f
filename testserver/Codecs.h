#pragma once

// The small text codecs the server reads and writes with: form and query fields, quoted-printable, base64,
// SHA-256 in hex, header lookup, and the JSON helpers that turn stored values into answers.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlt::testserver {

// Member order is kept, so answers and the state file list members as they were set.
using Json = nlohmann::ordered_json;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

[[nodiscard]] bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Values of every header of that name (ASCII case ignored), in the order received.
[[nodiscard]] std::vector<std::string> headerValues(const HeaderList& headers, std::string_view name);

// Fields of an application/x-www-form-urlencoded body; the first of equal names wins.
[[nodiscard]] std::map<std::string, std::string> formFields(std::string_view body);
// One field of a query text, or empty.
[[nodiscard]] std::string queryValue(const std::string& query, const std::string& name);

// Decodes quoted-printable text; text that is not valid quoted-printable comes back unchanged.
[[nodiscard]] std::string decodeQuotedPrintable(std::string_view text);

[[nodiscard]] std::string base64Encode(std::string_view in);
// Nothing when a character is outside the alphabet; stops at the first '='.
[[nodiscard]] std::optional<std::string> base64Decode(std::string_view in);

[[nodiscard]] std::string sha256Hex(std::string_view data);

// The members of a JSON object as the client reads them, each as text (see memberText).
[[nodiscard]] Json memberTexts(const Json& object);
// The text of a member as the client reads it: a string's content, other scalars as their JSON text,
// objects and arrays as nothing.
[[nodiscard]] std::string memberText(const Json& v);

// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
[[nodiscard]] std::string dumpJson(const Json& j);

// Headers as an array of [name, value] pairs.
[[nodiscard]] Json headerListJson(const HeaderList& headers);

} // namespace vlt::testserver
