#pragma once

// Text conversions where a KeePass file's bytes meet text: the 1.x record
// fields (UTF-8 as various writers produced it), the 2.x protected values
// (arbitrary bytes once decrypted) and the master password (hashed as bytes in
// whatever encoding the writer used). One UTF-8 decoder serves them all.

#include "Secret.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kdb {

// One UTF-8 sequence at `p` (p < end): its code point, or nullopt for a byte
// that starts no valid sequence (overlong forms, beyond U+10FFFF, cut short);
// `len` gets the bytes read (1 when invalid). Surrogates (ED A0..BF xx) come
// back as code points D800..DFFF, for the caller to pair or to refuse.
[[nodiscard]] std::optional<char32_t> decodeUtf8(const uint8_t* p, const uint8_t* end, size_t& len);

[[nodiscard]] inline bool isSurrogate(char32_t cp) {
    return cp >= 0xD800 && cp <= 0xDFFF;
}

// The offset of the first byte that is not part of a valid UTF-8 sequence
// (a surrogate's bytes included), or `size` when all of them are.
[[nodiscard]] size_t firstInvalidUtf8(const uint8_t* data, size_t size);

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
