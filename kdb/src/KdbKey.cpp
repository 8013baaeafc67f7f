/*
 * Turns a KDB 1.x master key into the body cipher's key. readKeyFile and keyFileKeyFromBytes
 * reduce a key file to a 32-byte key-file key, and deriveBodyKey combines that key with the
 * password bytes, runs the header's transform and binds the result to the master seed. Each
 * intermediate key sits in a KeyBytes, so it is wiped when its scope ends, on the failure path
 * too.
 */
#include "KdbKey.h"

#include "Database.h"
#include "FileReading.h"
#include "KeyDerivation.h"

#include <KeePassLibC.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kdb {
namespace {

// Holds one intermediate key and wipes it in its destructor, so an early return cannot leave it in
// memory.
struct KeyBytes {
    Key32 k{};
    ~KeyBytes() { wipe(k.data(), k.size()); }
};

// Key files of exactly these sizes may hold the key itself (raw or as hex).
constexpr size_t kRawKeySize = 32;
constexpr size_t kHexKeySize = 64;

} // namespace

bool deriveBodyKey(const Header& h, const KeyParts& parts, Key32& out) {
    KeyBytes composite;
    // With both parts, the password is hashed first, then its hash and the key-file key are hashed
    // together as 64 bytes.
    if (parts.hasPassword && parts.keyFileKey != nullptr) {
        KeyBytes pwHash;
        pwHash.k = sha256(parts.password, parts.passwordSize);
        composite.k = sha256(pwHash.k.data(), 32, parts.keyFileKey->data(), 32);
    } else if (parts.hasPassword) {
        composite.k = sha256(parts.password, parts.passwordSize);
    } else if (parts.keyFileKey != nullptr) {
        composite.k = *parts.keyFileKey;
    }
    // The transform rewrites composite.k in place; on a backend failure the function returns
    // before `out` is touched.
    if (!transformKey(composite.k, h.transformSeed, h.rounds)) {
        return false;
    }
    KeyBytes transformed;
    transformed.k = sha256(composite.k.data(), 32);
    out = sha256(h.masterSeed.data(), h.masterSeed.size(), transformed.k.data(), 32);
    return true;
}

Key32 keyFileKeyFromBytes(const uint8_t* data, size_t size) {
    Key32 out{};
    if (size == kRawKeySize) {
        std::memcpy(out.data(), data, kRawKeySize);
        return out;
    }
    if (size == kHexKeySize) {
        bool allHex = true;
        // Decodes two digits per byte and stops at the first non-hex pair; the partly filled `out`
        // is then dropped for the SHA-256 fallback.
        for (size_t i = 0; i < 32 && allHex; ++i) {
            const int hi = hexDigit(data[2 * i]);
            const int lo = hexDigit(data[2 * i + 1]);
            allHex = hi >= 0 && lo >= 0;
            out[i] = static_cast<uint8_t>((hi << 4) | lo);
        }
        if (allHex) {
            return out;
        }
    }
    return sha256(data, size);
}

int readKeyFile(const char* path, Key32& out) {
    if (path == nullptr || *path == 0) {
        return KPL_INVALID_PARAM;
    }
    if (!cryptoReady()) {
        return KPL_CRYPT_ERROR;
    }
    Fd fd(path);
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return KPL_NOFILEACCESS_READ_KEY;
    }
    const auto size = static_cast<size_t>(st.st_size);
    // Only these two sizes can be a raw or hex key, so only they are read whole into a stack
    // buffer; a 64-byte file that is not all hex is still hashed by keyFileKeyFromBytes.
    if (size == kRawKeySize || size == kHexKeySize) {
        uint8_t small[kHexKeySize];
        if (!readAll(fd.get(), small, size)) {
            return KPL_NOFILEACCESS_READ_KEY;
        }
        out = keyFileKeyFromBytes(small, size);
        wipe(small, sizeof small);
        return KPL_SUCCESS;
    }
    // Any other file is hashed whole; stream it, it may be large.
    Sha256Stream hash;
    if (!hash.open()) {
        return KPL_CRYPT_ERROR;
    }
    uint8_t chunk[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return KPL_NOFILEACCESS_READ_KEY;
        }
        if (n == 0) {
            break;
        }
        hash.write(chunk, static_cast<size_t>(n));
    }
    if (!hash.finish(out)) {
        return KPL_CRYPT_ERROR;
    }
    wipe(chunk, sizeof chunk);
    return KPL_SUCCESS;
}

} // namespace kdb
