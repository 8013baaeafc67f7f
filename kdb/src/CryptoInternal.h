#pragma once

// Shared by the library's two crypto files (Crypto.cpp, KeyDerivation.cpp),
// the only ones that see libgcrypt: its cipher handle, and the comparison the
// known-answer tests use.

#include <gcrypt.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <type_traits>

namespace kdb::detail {

struct CipherCloser {
    void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
using CipherHandle = std::unique_ptr<std::remove_pointer_t<gcry_cipher_hd_t>, CipherCloser>;

inline CipherHandle openCipher(int algo, int mode, const void* key, size_t keySize) {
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

// Whether `data` starts with the bytes that `hex` spells.
inline bool hexEquals(const uint8_t* data, const char* hex) {
    for (size_t i = 0; hex[2 * i] != 0; ++i) {
        unsigned v = 0;
        if (std::sscanf(hex + 2 * i, "%2x", &v) != 1 || data[i] != v) {
            return false;
        }
    }
    return true;
}

} // namespace kdb::detail
