/*
 * Wraps libgcrypt in non-throwing functions and small handle-owning classes. The free functions
 * hash, MAC or CBC-encrypt whole buffers in one call. Sha256Stream and StreamCipher keep a
 * libgcrypt handle, stored as void*, from open() until close() or destruction. cryptoReady() must
 * succeed before anything else is used: it initialises the library once and runs known-answer
 * tests of these primitives and of the key derivations. Failures come back as false, 0 or an
 * all-zero digest rather than exceptions, and one-shot cipher handles sit in CipherHandle so that
 * early returns close them.
 */
#include "Crypto.h"

#include "CryptoInternal.h"
#include "KeyDerivation.h"

#include <gcrypt.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace kdb {
namespace {

using detail::CipherHandle;
using detail::hexEquals;
using detail::openCipher;

bool initGcrypt() {
    // The library may share the process with another libgcrypt user; only the
    // first one initialises it.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        // The version check must run before the library is otherwise used; it returns null when
        // the linked libgcrypt is older than the headers this was built with.
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
            return false;
        }
        // Key material lives in ordinary memory that we wipe ourselves; secure
        // memory would need privileges and only prints warnings without them.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
}

// Declared here because selfTest() calls it before its definition below.
bool selfTestKdbx();

// SHA-256("abc"), then what the other files need: a broken backend must fail
// before any file is read, not as a mysterious "wrong key".
bool selfTest() {
    const uint8_t abcHash[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                 0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    const Key32 h = sha256("abc", 3);
    // The && chain stops at the first failing test, so the later tests run only on a backend that
    // passed the earlier ones.
    return std::memcmp(h.data(), abcHash, 32) == 0 && selfTestKdbx() && keyDerivationSelfTest();
}

// What KeePass 2 files add: SHA-512 ("abc", FIPS 180-2), HMAC-SHA-256 (RFC 4231
// case 2; with SHA-1 and SHA-512 too, RFC 2202 and RFC 4231, for TOTP secrets), ChaCha20 (RFC 8439 A.1 #1) and Salsa20
// keystreams of the zero key and nonce, Twofish-256 of the zero block under the zero key.
bool selfTestKdbx() {
    const Key64 abc = sha512("abc", 3);
    if (!hexEquals(abc.data(), "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                               "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f")) {
        return false;
    }
    const char* msg = "what do ya want for nothing?";
    const Key32 mac = hmacSha256("Jefe", 4, {{msg, std::strlen(msg)}});
    if (!hexEquals(mac.data(), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")) {
        return false;
    }
    Key64 otpMac{};
    // The return values confirm each MAC length (20 for SHA-1, 64 for SHA-512). hexEquals compares
    // only as many bytes as the hex spells, so the SHA-1 check ignores the zeroed tail of otpMac.
    if (hmac(HmacAlgo::Sha1, "Jefe", 4, msg, std::strlen(msg), otpMac) != 20 ||
        !hexEquals(otpMac.data(), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79") ||
        hmac(HmacAlgo::Sha512, "Jefe", 4, msg, std::strlen(msg), otpMac) != 64 ||
        !hexEquals(otpMac.data(), "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
                                  "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737")) {
        return false;
    }
    // The zero array serves both as the key and as the nonce; open() reads only the first 12 or 8
    // bytes of it as the nonce.
    const uint8_t zeroKey[32] = {};
    struct StreamCase {
        StreamAlgo algo;
        size_t nonceSize;
        const char* keystream;
    };
    const StreamCase streams[] = {
        {StreamAlgo::ChaCha20, 12, "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"},
        {StreamAlgo::Salsa20, 8, "9a97f65b9b4c721b960a672145fca8d4e32e67f9111ea979ce9c4826806aeee6"},
    };
    for (const StreamCase& c : streams) {
        // The buffer starts at zero, so XORing in the keystream leaves the keystream itself, ready
        // to compare.
        uint8_t buf[32] = {};
        StreamCipher sc;
        // Two uneven calls: the keystream must carry over between them.
        if (!sc.open(c.algo, zeroKey, zeroKey, c.nonceSize) || !sc.apply(buf, 5) || !sc.apply(buf + 5, 27) ||
            !hexEquals(buf, c.keystream)) {
            return false;
        }
    }
    Key32 tfKey{};
    Block16 tfIv{};
    uint8_t tf[16] = {};
    // With a zero IV, CBC over a single block equals one plain Twofish block encryption.
    if (!cbcEncrypt(BodyCipher::Twofish, tfKey, tfIv, tf, 16) || !hexEquals(tf, "57ff739d4dc92c1bd7fc01700cc8216f")) {
        return false;
    }
    return true;
}

} // namespace

bool cryptoReady() {
    static std::once_flag once;
    static bool ready = false;
    // The result is computed once per process and cached, so a failed initialisation or self-test
    // is never retried.
    std::call_once(once, [] { ready = initGcrypt() && selfTest(); });
    return ready;
}

Key32 sha256(const void* data, size_t size) {
    Key32 out{};
    gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data, size);
    return out;
}

Key32 sha256(const void* a, size_t aSize, const void* b, size_t bSize) {
    Key32 out{};
    gcry_buffer_t iov[2] = {};
    iov[0].data = const_cast<void*>(a);
    iov[0].len = aSize;
    iov[1].data = const_cast<void*>(b);
    iov[1].len = bSize;
    // On a libgcrypt error the digest is zeroed rather than left half-written.
    if (gcry_md_hash_buffers(GCRY_MD_SHA256, 0, out.data(), iov, 2) != 0) {
        out.fill(0);
    }
    return out;
}

Sha256Stream::~Sha256Stream() {
    close();
}

void Sha256Stream::close() {
    if (m_handle != nullptr) {
        gcry_md_close(static_cast<gcry_md_hd_t>(m_handle));
        m_handle = nullptr;
    }
}

bool Sha256Stream::open() {
    // Reopening discards any earlier context along with its partial hash.
    close();
    gcry_md_hd_t md = nullptr;
    if (gcry_md_open(&md, GCRY_MD_SHA256, 0) != 0) {
        return false;
    }
    m_handle = md;
    return true;
}

void Sha256Stream::write(const void* data, size_t size) {
    if (m_handle != nullptr) {
        // Writes before open() or after finish() are silently dropped.
        gcry_md_write(static_cast<gcry_md_hd_t>(m_handle), data, size);
    }
}

bool Sha256Stream::finish(Key32& out) {
    if (m_handle == nullptr) {
        return false;
    }
    std::memcpy(out.data(), gcry_md_read(static_cast<gcry_md_hd_t>(m_handle), GCRY_MD_SHA256), out.size());
    // Closing here means a second finish() returns false instead of the same hash again.
    close();
    return true;
}

Key64 sha512(const void* a, size_t aSize, const void* b, size_t bSize) {
    Key64 out{};
    gcry_buffer_t iov[2] = {};
    iov[0].data = const_cast<void*>(a);
    iov[0].len = aSize;
    iov[1].data = const_cast<void*>(b);
    iov[1].len = bSize;
    // When b is null only the first buffer is hashed and bSize is ignored.
    if (gcry_md_hash_buffers(GCRY_MD_SHA512, 0, out.data(), iov, b != nullptr ? 2 : 1) != 0) {
        out.fill(0);
    }
    return out;
}

Key32 hmacSha256(const void* key, size_t keySize, std::initializer_list<ByteSpan> pieces) {
    Key32 out{};
    // With the HMAC flag the first buffer is the key.
    gcry_buffer_t iov[8] = {};
    // Slot 0 holds the key, so at most seven pieces fit; with more, the result is all zeros.
    if (pieces.size() + 1 > std::size(iov)) {
        return out;
    }
    iov[0].data = const_cast<void*>(key);
    iov[0].len = keySize;
    int n = 1;
    for (const ByteSpan& piece : pieces) {
        iov[n].data = const_cast<void*>(piece.data);
        iov[n].len = piece.size;
        ++n;
    }
    if (gcry_md_hash_buffers(GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC, out.data(), iov, n) != 0) {
        out.fill(0);
    }
    return out;
}

size_t hmac(HmacAlgo algo, const void* key, size_t keySize, const void* data, size_t size, Key64& out) {
    // Any algo value other than Sha256 or Sha512 falls back to SHA-1 with a 20-byte MAC.
    int md = GCRY_MD_SHA1;
    size_t macSize = 20;
    if (algo == HmacAlgo::Sha256) {
        md = GCRY_MD_SHA256;
        macSize = 32;
    } else if (algo == HmacAlgo::Sha512) {
        md = GCRY_MD_SHA512;
        macSize = 64;
    }
    // Zeroed first so the bytes beyond macSize are always zero, whichever MAC length is used.
    out.fill(0);
    gcry_buffer_t iov[2] = {};
    iov[0].data = const_cast<void*>(key);
    iov[0].len = keySize;
    iov[1].data = const_cast<void*>(data);
    iov[1].len = size;
    if (gcry_md_hash_buffers(md, GCRY_MD_FLAG_HMAC, out.data(), iov, 2) != 0) {
        out.fill(0);
        return 0;
    }
    return macSize;
}

StreamCipher::~StreamCipher() {
    close();
}

void StreamCipher::close() {
    if (m_handle != nullptr) {
        gcry_cipher_close(static_cast<gcry_cipher_hd_t>(m_handle));
        m_handle = nullptr;
    }
}

bool StreamCipher::open(StreamAlgo algo, const uint8_t* key32, const uint8_t* nonce, size_t nonceSize) {
    close();
    const bool chacha = algo == StreamAlgo::ChaCha20;
    // ChaCha20 needs a 12-byte nonce and Salsa20 an 8-byte one; any other size is refused before a
    // handle is opened.
    if (nonceSize != (chacha ? 12u : 8u)) {
        return false;
    }
    CipherHandle h =
        openCipher(chacha ? GCRY_CIPHER_CHACHA20 : GCRY_CIPHER_SALSA20, GCRY_CIPHER_MODE_STREAM, key32, 32);
    if (!h || gcry_cipher_setiv(h.get(), nonce, nonceSize) != 0) {
        return false;
    }
    // Ownership moves to m_handle only after both the key and nonce are set; on the failure paths
    // CipherHandle closes the half-set-up handle.
    m_handle = h.release();
    return true;
}

bool StreamCipher::apply(uint8_t* data, size_t size) {
    if (m_handle == nullptr) {
        return false;
    }
    // A stream cipher XORs, so this one call both encrypts and decrypts. A zero size succeeds
    // without touching libgcrypt.
    return size == 0 || gcry_cipher_encrypt(static_cast<gcry_cipher_hd_t>(m_handle), data, size, nullptr, 0) == 0;
}

namespace {
int gcryptAlgo(BodyCipher cipher) {
    // Every value other than Aes selects Twofish, both with 256-bit keys.
    return cipher == BodyCipher::Aes ? GCRY_CIPHER_AES256 : GCRY_CIPHER_TWOFISH;
}

bool cbc(bool decrypt, BodyCipher cipher, const Key32& key, const Block16& iv, uint8_t* data, size_t size) {
    if (size % 16 != 0) {
        return false;
    }
    // Empty input succeeds without opening a cipher.
    if (size == 0) {
        return true;
    }
    // A fresh handle per call means each call restarts from the IV, so one CBC stream cannot be
    // split across calls.
    CipherHandle h = openCipher(gcryptAlgo(cipher), GCRY_CIPHER_MODE_CBC, key.data(), key.size());
    if (!h || gcry_cipher_setiv(h.get(), iv.data(), iv.size()) != 0) {
        return false;
    }
    const gcry_error_t err = decrypt ? gcry_cipher_decrypt(h.get(), data, size, nullptr, 0)
                                     : gcry_cipher_encrypt(h.get(), data, size, nullptr, 0);
    return err == 0;
}
} // namespace

bool cbcDecrypt(BodyCipher cipher, const Key32& key, const Block16& iv, uint8_t* data, size_t size) {
    return cbc(true, cipher, key, iv, data, size);
}

bool cbcEncrypt(BodyCipher cipher, const Key32& key, const Block16& iv, uint8_t* data, size_t size) {
    return cbc(false, cipher, key, iv, data, size);
}

void wipe(void* data, size_t size) {
    // Null pointers and empty ranges are skipped, so wiping an empty container is harmless.
    if (data != nullptr && size != 0) {
        explicit_bzero(data, size);
    }
}

} // namespace kdb
