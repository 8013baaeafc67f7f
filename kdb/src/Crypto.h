#pragma once

// Thin, non-throwing wrapper over libgcrypt for what KeePass files need:
// SHA-256 and SHA-512, HMAC-SHA-256 (and HMAC-SHA-1/-512 for TOTP), the CBC body ciphers, the Salsa20 and
// ChaCha20 stream ciphers. The key derivations (the AES key transformation,
// Argon2) are in KeyDerivation.h.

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
// primitives, the key derivations' included; false means the crypto backend is
// unusable and nothing can be opened.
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

// HMAC of one message with SHA-1, SHA-256 or SHA-512 (what one-time-password
// secrets use). Writes the MAC's 20, 32 or 64 bytes to the front of `out` and
// returns their number; 0 when libgcrypt refuses.
enum class HmacAlgo { Sha1, Sha256, Sha512 };
[[nodiscard]] size_t hmac(HmacAlgo algo, const void* key, size_t keySize, const void* data, size_t size, Key64& out);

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

// Overwrites memory that held key material or plain text, in a way the
// optimiser cannot drop.
void wipe(void* data, size_t size);

} // namespace kdb
