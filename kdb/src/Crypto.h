#pragma once

// Thin, non-throwing wrapper over libgcrypt for what a KDB 1.x file needs:
// SHA-256, the AES-256 key transformation and the CBC body ciphers.

#include <array>
#include <cstddef>
#include <cstdint>

namespace kdb {

using Key32 = std::array<uint8_t, 32>;
using Block16 = std::array<uint8_t, 16>;

enum class BodyCipher { Aes, Twofish };

// Initialises libgcrypt once (thread-safe) and runs a known-answer test of the
// primitives; false means the crypto backend is unusable and nothing can be opened.
[[nodiscard]] bool cryptoReady();

[[nodiscard]] Key32 sha256(const void* data, size_t size);
// SHA-256 of two pieces, one after the other.
[[nodiscard]] Key32 sha256(const void* a, size_t aSize, const void* b, size_t bSize);

// The KDB key transformation: `rounds` times AES-256-ECB of both 16-byte halves
// of `key` with `seed` as the AES key, in place. Uses the CPU's AES instructions
// when present, libgcrypt otherwise. False only if libgcrypt fails.
[[nodiscard]] bool transformKey(Key32& key, const Key32& seed, uint64_t rounds);
// The two implementations, exposed so tests can check that they agree.
[[nodiscard]] bool transformKeyGcrypt(Key32& key, const Key32& seed, uint64_t rounds);
[[nodiscard]] bool hasAesInstructions();
void transformKeyAesNi(Key32& key, const Key32& seed, uint64_t rounds);

// CBC without padding, in place; size must be a multiple of 16.
[[nodiscard]] bool cbcDecrypt(BodyCipher cipher, const Key32& key, const Block16& iv, uint8_t* data, size_t size);
[[nodiscard]] bool cbcEncrypt(BodyCipher cipher, const Key32& key, const Block16& iv, uint8_t* data, size_t size);

// Overwrites memory that held key material or plain text, in a way the
// optimiser cannot drop.
void wipe(void* data, size_t size);

} // namespace kdb
