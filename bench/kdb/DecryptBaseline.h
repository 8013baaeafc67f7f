#pragma once

// The floor both load benchmarks measure against: what any reader must do at
// least, i.e. derive the key (the library's own derivation), decrypt, check the
// content hash.

#include "BenchCommon.h"

#include "Crypto.h"
#include "Database.h"
#include "KdbKey.h"

#include <KeePassLibC.h>

#include <string>

namespace bench {

inline bool decryptAndHash(const std::string& path, const std::string& password) {
    std::string file = readFile(path);
    kdb::Header h;
    if (kdb::parseHeader(reinterpret_cast<const uint8_t*>(file.data()), file.size(), h) != KPL_SUCCESS) {
        return false;
    }
    kdb::KeyParts parts;
    parts.hasPassword = true;
    parts.password = password.data();
    parts.passwordSize = password.size();
    kdb::Key32 key{};
    if (!kdb::deriveBodyKey(h, parts, key)) {
        return false;
    }
    auto* body = reinterpret_cast<uint8_t*>(file.data()) + kdb::kHeaderSize;
    const size_t size = file.size() - kdb::kHeaderSize;
    if (!kdb::cbcDecrypt(h.cipher, key, h.iv, body, size)) {
        return false;
    }
    const size_t pad = body[size - 1];
    return kdb::sha256(body, size - pad) == h.contentHash;
}

} // namespace bench
