#pragma once

// The practical floor of the AES key transformation (KDB) and of AES-KDF
// (KDBX): 14 AES rounds per block with the CPU's instructions, two independent
// blocks in flight. Round keys need not be a real schedule for timing.

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BENCH_HAVE_AESNI 1

namespace bench {

__attribute__((target("aes,sse2"), noinline)) inline void aesReferenceLoop(uint8_t* block32, const uint8_t* keys,
                                                                           uint64_t n) {
    __m128i rk[15];
    for (int i = 0; i < 15; ++i) {
        rk[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + 16 * (i % 2)));
    }
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block32));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block32 + 16));
    for (uint64_t i = 0; i < n; ++i) {
        a = _mm_xor_si128(a, rk[0]);
        b = _mm_xor_si128(b, rk[0]);
        for (int r = 1; r < 14; ++r) {
            a = _mm_aesenc_si128(a, rk[r]);
            b = _mm_aesenc_si128(b, rk[r]);
        }
        a = _mm_aesenclast_si128(a, rk[14]);
        b = _mm_aesenclast_si128(b, rk[14]);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block32), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block32 + 16), b);
}

} // namespace bench
#endif
