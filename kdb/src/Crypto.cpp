#include "Crypto.h"

#include <gcrypt.h>

#include <cstring>
#include <memory>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KDB_HAVE_AESNI 1
#endif

namespace kdb {
namespace {

struct CipherCloser {
    void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
using CipherHandle = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherCloser>;

CipherHandle openCipher(int algo, int mode, const void* key, size_t keySize) {
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, algo, mode, 0) != 0) {
        return {};
    }
    CipherHandle handle(h);
    if (gcry_cipher_setkey(h, key, keySize) != 0) {
        return {};
    }
    return handle;
}

bool initGcrypt() {
    // The library may share the process with another libgcrypt user; only the
    // first one initialises it.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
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

// FIPS-197 appendix C.3 (AES-256) and SHA-256("abc"): a broken backend must
// fail before any file is read, not as a mysterious "wrong key".
bool selfTest() {
    const uint8_t key[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                             16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const uint8_t expected[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                                  0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
    Key32 k{};
    std::memcpy(k.data(), plain, 16);
    std::memcpy(k.data() + 16, plain, 16);
    Key32 seed{};
    std::memcpy(seed.data(), key, 32);
    Key32 viaGcrypt = k;
    if (!transformKeyGcrypt(viaGcrypt, seed, 1) || std::memcmp(viaGcrypt.data(), expected, 16) != 0 ||
        std::memcmp(viaGcrypt.data() + 16, expected, 16) != 0) {
        return false;
    }
    if (hasAesInstructions()) {
        Key32 a = k;
        Key32 b = k;
        transformKeyAesNi(a, seed, 3);
        if (!transformKeyGcrypt(b, seed, 3) || a != b) {
            return false;
        }
    }
    const uint8_t abcHash[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                 0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    const Key32 h = sha256("abc", 3);
    return std::memcmp(h.data(), abcHash, 32) == 0;
}

} // namespace

bool cryptoReady() {
    static std::once_flag once;
    static bool ready = false;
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
    if (gcry_md_hash_buffers(GCRY_MD_SHA256, 0, out.data(), iov, 2) != 0) {
        out.fill(0);
    }
    return out;
}

bool transformKeyGcrypt(Key32& key, const Key32& seed, uint64_t rounds) {
    CipherHandle h = openCipher(GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_ECB, seed.data(), seed.size());
    if (!h) {
        return false;
    }
    // Both halves in one call per round: each round depends on the previous one,
    // so this is as much batching as the transformation allows.
    for (uint64_t i = 0; i < rounds; ++i) {
        if (gcry_cipher_encrypt(h.get(), key.data(), key.size(), nullptr, 0) != 0) {
            return false;
        }
    }
    return true;
}

#if KDB_HAVE_AESNI

bool hasAesInstructions() {
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return has;
}

namespace {

__attribute__((target("aes,sse2"))) inline __m128i expandStep1(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xff);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

__attribute__((target("aes,sse2"))) inline __m128i expandStep2(__m128i key, __m128i other) {
    __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(other, 0x00), 0xaa);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

} // namespace

// The AES-256 encryption schedule and rounds with the CPU's AES instructions:
// the standard cipher, executed by the processor, with both halves interleaved
// so the two independent dependency chains overlap in the pipeline.
__attribute__((target("aes,sse2"))) void transformKeyAesNi(Key32& key, const Key32& seed, uint64_t rounds) {
    __m128i rk[15];
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seed.data()));
    rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seed.data() + 16));
    rk[2] = expandStep1(rk[0], _mm_aeskeygenassist_si128(rk[1], 0x01));
    rk[3] = expandStep2(rk[1], rk[2]);
    rk[4] = expandStep1(rk[2], _mm_aeskeygenassist_si128(rk[3], 0x02));
    rk[5] = expandStep2(rk[3], rk[4]);
    rk[6] = expandStep1(rk[4], _mm_aeskeygenassist_si128(rk[5], 0x04));
    rk[7] = expandStep2(rk[5], rk[6]);
    rk[8] = expandStep1(rk[6], _mm_aeskeygenassist_si128(rk[7], 0x08));
    rk[9] = expandStep2(rk[7], rk[8]);
    rk[10] = expandStep1(rk[8], _mm_aeskeygenassist_si128(rk[9], 0x10));
    rk[11] = expandStep2(rk[9], rk[10]);
    rk[12] = expandStep1(rk[10], _mm_aeskeygenassist_si128(rk[11], 0x20));
    rk[13] = expandStep2(rk[11], rk[12]);
    rk[14] = expandStep1(rk[12], _mm_aeskeygenassist_si128(rk[13], 0x40));

    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
    for (uint64_t i = 0; i < rounds; ++i) {
        a = _mm_xor_si128(a, rk[0]);
        b = _mm_xor_si128(b, rk[0]);
        for (int r = 1; r < 14; ++r) {
            a = _mm_aesenc_si128(a, rk[r]);
            b = _mm_aesenc_si128(b, rk[r]);
        }
        a = _mm_aesenclast_si128(a, rk[14]);
        b = _mm_aesenclast_si128(b, rk[14]);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(key.data()), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(key.data() + 16), b);
    // The round keys are derived from the transform seed, which is public, so
    // they need no wiping.
}

#else

bool hasAesInstructions() {
    return false;
}
void transformKeyAesNi(Key32&, const Key32&, uint64_t) {}

#endif

bool transformKey(Key32& key, const Key32& seed, uint64_t rounds) {
    if (hasAesInstructions()) {
        transformKeyAesNi(key, seed, rounds);
        return true;
    }
    return transformKeyGcrypt(key, seed, rounds);
}

namespace {
int gcryptAlgo(BodyCipher cipher) {
    return cipher == BodyCipher::Aes ? GCRY_CIPHER_AES256 : GCRY_CIPHER_TWOFISH;
}

bool cbc(bool decrypt, BodyCipher cipher, const Key32& key, const Block16& iv, uint8_t* data, size_t size) {
    if (size % 16 != 0) {
        return false;
    }
    if (size == 0) {
        return true;
    }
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
    if (data != nullptr && size != 0) {
        explicit_bzero(data, size);
    }
}

} // namespace kdb
