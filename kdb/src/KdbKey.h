#pragma once

// The key of a KDB 1.x file: the key-file key, and the body key derived from
// the password and/or the key-file key. Benchmarks and tests that need a body
// key call this derivation rather than repeat it.

#include "Crypto.h"

#include <cstddef>
#include <cstdint>

namespace kdb {

struct Header;

// What a composite key is made of: the password's bytes in one encoding
// and/or a key-file key.
struct KeyParts {
    bool hasPassword = false;
    const void* password = nullptr;
    size_t passwordSize = 0;
    const Key32* keyFileKey = nullptr; // null: no key file
};

// The key of the body cipher: the composite key (SHA-256 of the password, the
// key-file key, or SHA-256 of the password's hash and the key-file key),
// transformed `h.rounds` times with the transform seed, hashed, then hashed
// after the master seed. False only when the crypto backend fails. The keys on
// the way are wiped.
[[nodiscard]] bool deriveBodyKey(const Header& h, const KeyParts& parts, Key32& out);

// Key-file key from a file's bytes: 32 raw bytes, 64 hex digits, else SHA-256.
[[nodiscard]] int readKeyFile(const char* path, Key32& out);
[[nodiscard]] Key32 keyFileKeyFromBytes(const uint8_t* data, size_t size);

} // namespace kdb
