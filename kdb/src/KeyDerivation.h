#pragma once

// The key derivations of both formats: the AES key transformation (the 1.x
// key and KeePass 2's AES-KDF) and Argon2 (RFC 9106), on the CPU's AES
// instructions, libgcrypt and libargon2. Parameters are checked by the callers
// (KdbKey, KdbxHeader); this file only computes.

#include "Crypto.h"

#include <cstddef>
#include <cstdint>

namespace kdb {

// The key transformation: `rounds` times AES-256-ECB of both 16-byte halves
// of `key` with `seed` as the AES key, in place. Uses the CPU's AES instructions
// when present, libgcrypt otherwise. False only if libgcrypt fails.
[[nodiscard]] bool transformKey(Key32& key, const Key32& seed, uint64_t rounds);
// The two implementations, exposed so tests can check that they agree.
[[nodiscard]] bool transformKeyGcrypt(Key32& key, const Key32& seed, uint64_t rounds);
[[nodiscard]] bool hasAesInstructions();
void transformKeyAesNi(Key32& key, const Key32& seed, uint64_t rounds);

enum class Argon2Type { D, Id };

struct Argon2Params {
    Argon2Type type = Argon2Type::D;
    uint32_t version = 0x13; // 0x10 or 0x13
    uint32_t iterations = 1;
    uint32_t memoryKiB = 8;
    uint32_t lanes = 1;
    const uint8_t* salt = nullptr;
    size_t saltSize = 0;
    const uint8_t* secret = nullptr; // optional
    size_t secretSize = 0;
    const uint8_t* ad = nullptr; // optional associated data
    size_t adSize = 0;
};

// Argon2 (RFC 9106) with a 32-byte tag, lanes computed in parallel. Parameters
// must already be checked by the caller; false when the computation fails
// (out of memory included). Runs on libargon2, which was the faster of the two
// on the parameters KeePass 2 writers choose; the libgcrypt path is kept so
// tests and benchmarks can compare them (libgcrypt knows version 0x13 only).
[[nodiscard]] bool argon2(const Argon2Params& p, const void* password, size_t passwordSize, Key32& out);
[[nodiscard]] bool argon2Gcrypt(const Argon2Params& p, const void* password, size_t passwordSize, Key32& out);

// Known-answer tests of the derivations, run by cryptoReady() before the first
// file is read: AES-256 (FIPS-197 C.3) as one round of the transformation, the
// AES instructions against libgcrypt, Argon2d and Argon2id (RFC 9106 5.1 and
// 5.3) on both implementations.
[[nodiscard]] bool keyDerivationSelfTest();

} // namespace kdb
