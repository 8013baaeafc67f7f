#pragma once

// Text conversions at the two places where a KDB file's bytes meet text: the
// record fields (UTF-8 as various writers produced it) and the master password
// (hashed as bytes in whatever encoding the writer used).

#include "Secret.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kdb {

// Decodes a text field into proper UTF-8: stops at the first NUL, turns a
// CESU-8 surrogate pair (how KeePass 1.x writes characters outside the basic
// plane) into one 4-byte sequence, keeps standard 4-byte sequences, and puts
// U+FFFD for every byte that is not part of a valid sequence.
[[nodiscard]] std::string decodeFieldText(const uint8_t* data, size_t size);

// True when the field's bytes up to its first NUL are already what
// decodeFieldText would give (standard UTF-8, no surrogates) and a NUL exists
// within the field, so callers may use the field's bytes in place.
[[nodiscard]] bool fieldUsableInPlace(const uint8_t* data, size_t size);

// The byte strings to try as the master password, in order, each once: the
// text (read as UTF-8) in Windows-1252, in Latin-1, then the bytes as given.
// An encoding that cannot represent the text is left out; bytes that are not
// valid UTF-8 are tried only as given. Every buffer that holds the password on
// the way (code points, each encoding, duplicates dropped) is wiped when it is
// released.
[[nodiscard]] std::vector<SecretBytes> passwordCandidates(std::string_view utf8Password);

} // namespace kdb
