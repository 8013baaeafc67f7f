#pragma once

// The floor both load benchmarks measure against: what any reader must do at
// least, i.e. derive the key, decrypt, check the content hash.

#include "BenchCommon.h"

#include "Crypto.h"
#include "Database.h"

#include <KeePassLibC.h>

#include <string>

namespace bench {

inline bool decryptAndHash(const std::string& path, const std::string& password) {
    std::string file = readFile(path);
    kdb::Header h;
    if (kdb::parseHeader(reinterpret_cast<const uint8_t*>(file.data()), file.size(), h) != KPL_SUCCESS) {
        return false;
    }
    kdb::Key32 k = kdb::sha256(password.data(), password.size());
    if (!kdb::transformKey(k, h.transformSeed, h.rounds)) {
        return false;
    }
    const kdb::Key32 t = kdb::sha256(k.data(), 32);
    const kdb::Key32 key = kdb::sha256(h.masterSeed.data(), 16, t.data(), 32);
    auto* body = reinterpret_cast<uint8_t*>(file.data()) + kdb::kHeaderSize;
    const size_t size = file.size() - kdb::kHeaderSize;
    if (!kdb::cbcDecrypt(h.cipher, key, h.iv, body, size)) {
        return false;
    }
    const size_t pad = body[size - 1];
    return kdb::sha256(body, size - pad) == h.contentHash;
}

} // namespace bench
