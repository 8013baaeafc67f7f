#pragma once

// Thin, non-throwing wrapper over libgcrypt (and libargon2) for what KeePass
// files need: SHA-256 and SHA-512, HMAC-SHA-256, the AES-256 key
// transformation, the CBC body ciphers, the Salsa20 and ChaCha20 stream
// ciphers, and Argon2.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace kdb {

using Key32 = std::array<uint8_t, 32>;
using Key64 = std::array<uint8_t, 64>;
using Block16 = std::array<uint8_t, 16>;

enum class BodyCipher { Aes, Twofish };

// Initialises libgcrypt once (thread-safe) and runs a known-answer test of the
// primitives; false means the crypto backend is unusable and nothing can be opened.
[[nodiscard]] bool cryptoReady();

[[nodiscard]] Key32 sha256(const void* data, size_t size);
// SHA-256 of two pieces, one after the other.
[[nodiscard]] Key32 sha256(const void* a, size_t aSize, const void* b, size_t bSize);

// SHA-256 of data that arrives piece by piece (a key file read in chunks).
class Sha256Stream {
public:
    Sha256Stream() = default;
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    // False when libgcrypt cannot give a hash context.
    [[nodiscard]] bool open();
    void write(const void* data, size_t size);
    // The hash of everything written since open(); closes the stream. False when it is not open.
    [[nodiscard]] bool finish(Key32& out);

private:
    void close();
    void* m_handle = nullptr; // gcry_md_hd_t
};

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

[[nodiscard]] Key64 sha512(const void* a, size_t aSize, const void* b = nullptr, size_t bSize = 0);

struct ByteSpan {
    const void* data;
    size_t size;
};
// HMAC-SHA-256 of the pieces, one after the other.
[[nodiscard]] Key32 hmacSha256(const void* key, size_t keySize, std::initializer_list<ByteSpan> pieces);

// Salsa20 (32-byte key, 8-byte nonce) and ChaCha20 as RFC 8439 has it (32-byte
// key, 12-byte nonce, block counter from 0). The keystream is XORed in place and
// continues across calls, whatever their sizes.
enum class StreamAlgo { Salsa20, ChaCha20 };

class StreamCipher {
public:
    StreamCipher() = default;
    ~StreamCipher();
    StreamCipher(const StreamCipher&) = delete;
    StreamCipher& operator=(const StreamCipher&) = delete;

    [[nodiscard]] bool open(StreamAlgo algo, const uint8_t* key32, const uint8_t* nonce, size_t nonceSize);
    [[nodiscard]] bool apply(uint8_t* data, size_t size);
    [[nodiscard]] bool isOpen() const { return m_handle != nullptr; }
    void close();

private:
    void* m_handle = nullptr; // gcry_cipher_hd_t
};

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

// Overwrites memory that held key material or plain text, in a way the
// optimiser cannot drop.
void wipe(void* data, size_t size);

} // namespace kdb
