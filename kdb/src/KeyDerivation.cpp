/*
 * Computes the two password-hardening derivations: the repeated AES-256-ECB key transformation,
 * and Argon2d/Argon2id. Each has two back ends: libargon2 or libgcrypt for Argon2, and the CPU's
 * AES instructions or libgcrypt for the transformation. transformKey picks the AES-instruction
 * path whenever the runtime CPU check passes. For libgcrypt's Argon2, GcryptJobs collects the jobs
 * libgcrypt dispatches and runs each batch on threads when libgcrypt asks to wait.
 * keyDerivationSelfTest checks each back end against fixed known answers and against its
 * counterpart.
 */
#include "KeyDerivation.h"

#include "CryptoInternal.h"

#include <argon2.h>
#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// KDB_HAVE_AESNI only means the intrinsics compile on this target; whether the running CPU has
// them is decided at run time by hasAesInstructions.
#define KDB_HAVE_AESNI 1
#endif

namespace kdb {

namespace {

// Never more threads than lanes or cores; hardware_concurrency may report 0 when unknown, hence
// the floor of 1. For example, 4 lanes on a 2-core machine give 2 threads.
uint32_t argon2Threads(uint32_t lanes) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min<uint32_t>(lanes, cores);
}

} // namespace

// Fills libargon2's context straight from the params and writes the tag into out, whose size sets
// the tag length; any status other than ARGON2_OK gives false.
bool argon2(const Argon2Params& p, const void* password, size_t passwordSize, Key32& out) {
    argon2_context c{};
    c.out = out.data();
    c.outlen = static_cast<uint32_t>(out.size());
    // argon2_context declares its input pointers non-const, hence the casts on the caller's const
    // buffers.
    c.pwd = static_cast<uint8_t*>(const_cast<void*>(password));
    c.pwdlen = static_cast<uint32_t>(passwordSize);
    c.salt = const_cast<uint8_t*>(p.salt);
    c.saltlen = static_cast<uint32_t>(p.saltSize);
    c.secret = const_cast<uint8_t*>(p.secret);
    c.secretlen = static_cast<uint32_t>(p.secretSize);
    c.ad = const_cast<uint8_t*>(p.ad);
    c.adlen = static_cast<uint32_t>(p.adSize);
    c.t_cost = p.iterations;
    c.m_cost = p.memoryKiB;
    c.lanes = p.lanes;
    c.threads = argon2Threads(p.lanes);
    c.version = p.version;
    // libargon2 wipes its memory blocks before freeing them (the default flags).
    c.flags = ARGON2_DEFAULT_FLAGS;
    // Any type other than D runs as Argon2id.
    return argon2_ctx(&c, p.type == Argon2Type::D ? Argon2_d : Argon2_id) == ARGON2_OK;
}

namespace {

// libgcrypt hands out one job per lane and segment; they run on threads of
// their own, at most one per core, and are joined at each sync point.
struct GcryptJobs {
    // Jobs queued by dispatch since the last waitAll, each a libgcrypt function with its argument.
    std::vector<std::pair<gcry_kdf_job_fn_t, void*>> pending;
    // Upper bound on worker threads per batch, set before gcry_kdf_compute starts dispatching.
    uint32_t threads = 1;

    // Only queues the job; nothing runs until libgcrypt calls waitAll, so every job dispatched
    // between two sync points runs in the same batch. Returning 0 reports success.
    static int dispatch(void* ctx, gcry_kdf_job_fn_t fn, void* priv) {
        static_cast<GcryptJobs*>(ctx)->pending.emplace_back(fn, priv);
        return 0;
    }
    // Splits the queue into contiguous runs of perThread jobs, one thread per run, and joins them
    // all before returning. For example, 8 jobs on 3 threads give perThread 3 and runs [0,3),
    // [3,6) and [6,8). With no jobs, no thread starts.
    static int waitAll(void* ctx) {
        auto* self = static_cast<GcryptJobs*>(ctx);
        std::vector<std::thread> workers;
        const size_t n = self->pending.size();
        const size_t perThread = (n + self->threads - 1) / self->threads;
        // Starting a std::thread can throw; the catch joins the threads already running, because
        // destroying a joinable std::thread terminates the program, then reports -1 to libgcrypt.
        try {
            for (size_t start = 0; start < n; start += perThread) {
                workers.emplace_back([self, start, end = std::min(n, start + perThread)] {
                    for (size_t i = start; i < end; ++i) {
                        self->pending[i].first(self->pending[i].second);
                    }
                });
            }
        } catch (...) {
            for (std::thread& t : workers) {
                t.join();
            }
            return -1;
        }
        for (std::thread& t : workers) {
            t.join();
        }
        // Cleared only after every job has finished, so the next batch starts empty.
        self->pending.clear();
        return 0;
    }
};

} // namespace

bool argon2Gcrypt(const Argon2Params& p, const void* password, size_t passwordSize, Key32& out) {
    // libgcrypt's Argon2 only implements version 0x13, so other versions fail here rather than
    // give a different tag.
    if (p.version != 0x13) {
        return false;
    }
    // The four values go in libgcrypt's order: tag length, iterations, memory in KiB, lanes.
    const unsigned long param[4] = {static_cast<unsigned long>(out.size()), p.iterations, p.memoryKiB, p.lanes};
    gcry_kdf_hd_t h = nullptr;
    if (gcry_kdf_open(&h, GCRY_KDF_ARGON2, p.type == Argon2Type::D ? GCRY_KDF_ARGON2D : GCRY_KDF_ARGON2ID, param, 4,
                      password, passwordSize, p.salt, p.saltSize, p.secret, p.secretSize, p.ad, p.adSize) != 0) {
        return false;
    }
    GcryptJobs jobs;
    jobs.threads = argon2Threads(p.lanes);
    // ops points at jobs on this frame, which outlives both compute and final.
    const gcry_kdf_thread_ops_t ops{&jobs, &GcryptJobs::dispatch, &GcryptJobs::waitAll};
    // final runs only if compute succeeded; close runs on every path once open has succeeded.
    const bool ok = gcry_kdf_compute(h, &ops) == 0 && gcry_kdf_final(h, out.size(), out.data()) == 0;
    gcry_kdf_close(h);
    return ok;
}

// Each round encrypts the full 32 bytes in ECB mode, so the two 16-byte halves are enciphered
// independently under seed. A failure returns false with key partly transformed; zero rounds leave
// key unchanged.
bool transformKeyGcrypt(Key32& key, const Key32& seed, uint64_t rounds) {
    detail::CipherHandle h = detail::openCipher(GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_ECB, seed.data(), seed.size());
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
    // The static keeps the answer, so the CPU is queried once; its initialisation is thread-safe
    // under C++11.
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return has;
}

namespace {

// Key-schedule step for the even-index round keys: assist holds keygenassist of the previous key,
// and shuffle 0xff spreads its rotated, substituted top word xor the round constant across all
// four lanes.
__attribute__((target("aes,sse2"))) inline __m128i expandStep1(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xff);
    // The three shift-and-xor steps turn the words w0..w3 into running XORs w0, w0^w1, w0^w1^w2,
    // w0^w1^w2^w3, as the schedule needs before the assist word is added.
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

__attribute__((target("aes,sse2"))) inline __m128i expandStep2(__m128i key, __m128i other) {
    // For odd-index keys AES-256 substitutes the last word without rotation or round constant:
    // keygenassist with 0, then shuffle 0xaa picks that word.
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
    // 15 round keys for AES-256's 14 rounds; the first two are the seed's halves.
    __m128i rk[15];
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seed.data()));
    rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seed.data() + 16));
    // The round constant doubles on each even step, 0x01 through 0x40, as the AES-256 schedule
    // defines.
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

    // _mm_loadu_si128 requires no 16-byte alignment of the key's bytes.
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
    for (uint64_t i = 0; i < rounds; ++i) {
        // One AES-256 block encryption per half: the initial key xor, 13 full rounds, then the
        // final round without MixColumns. a and b share round keys but not data.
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
// Stub for targets without the intrinsics; transformKey never reaches it, since hasAesInstructions
// is false here.
void transformKeyAesNi(Key32&, const Key32&, uint64_t) {}

#endif

bool transformKey(Key32& key, const Key32& seed, uint64_t rounds) {
    // The AES-instruction path cannot fail, so false comes only from libgcrypt.
    if (hasAesInstructions()) {
        transformKeyAesNi(key, seed, rounds);
        return true;
    }
    return transformKeyGcrypt(key, seed, rounds);
}

// Returns false at the first mismatch of any check.
bool keyDerivationSelfTest() {
    const uint8_t key[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                             16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    const uint8_t plain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const uint8_t expected[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                                  0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
    // The same plaintext fills both halves, so one round must turn each half into the same
    // expected block.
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
        // Three rounds instead of one, so the comparison also covers feeding each round's output
        // into the next.
        transformKeyAesNi(a, seed, 3);
        if (!transformKeyGcrypt(b, seed, 3) || a != b) {
            return false;
        }
    }
    uint8_t pw[32];
    uint8_t salt[16];
    uint8_t secret[8];
    uint8_t ad[12];
    std::memset(pw, 1, sizeof pw);
    std::memset(salt, 2, sizeof salt);
    std::memset(secret, 3, sizeof secret);
    std::memset(ad, 4, sizeof ad);
    // Small costs keep the test quick; version stays at the struct's default 0x13, the only one
    // argon2Gcrypt accepts.
    Argon2Params p;
    p.iterations = 3;
    p.memoryKiB = 32;
    p.lanes = 4;
    p.salt = salt;
    p.saltSize = sizeof salt;
    p.secret = secret;
    p.secretSize = sizeof secret;
    p.ad = ad;
    p.adSize = sizeof ad;
    const std::pair<Argon2Type, const char*> tags[] = {
        {Argon2Type::D, "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb"},
        {Argon2Type::Id, "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"},
    };
    for (const auto& [type, tag] : tags) {
        p.type = type;
        Key32 a{};
        Key32 b{};
        // libargon2 is checked against the fixed tag, and libgcrypt only against libargon2's
        // result, which has just matched it.
        if (!argon2(p, pw, sizeof pw, a) || !detail::hexEquals(a.data(), tag) || !argon2Gcrypt(p, pw, sizeof pw, b) ||
            a != b) {
            return false;
        }
    }
    return true;
}

} // namespace kdb
