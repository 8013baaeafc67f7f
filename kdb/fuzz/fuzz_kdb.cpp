// libFuzzer target over the KDB 1.x reader. The first byte picks the path:
//   0: the record parser on plain body bytes (first 8 bytes: group and entry counts);
//   1: a whole file through header checks, key and decryption (rounds forced to 1,
//      password "fuzz", so a seed written that way opens and mutations reach everything);
//   2: plain body bytes sealed into a valid file on the fly, then opened the whole
//      way, so mutations of the records get past the content hash.

#include "Crypto.h"
#include "Database.h"
#include "KdbKey.h"
#include "KdbRecords.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

uint32_t u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

kdb::MasterKey fuzzKey() {
    kdb::MasterKey k;
    k.set = true;
    k.hasPassword = true;
    k.password = "fuzz";
    return k;
}

// Touches every text and attachment byte the way a caller would.
size_t walk(const kdb::Database& db) {
    size_t sum = 0;
    for (const kdb::Group& g : db.groups) {
        sum += std::strlen(g.record.pszGroupName);
    }
    for (const kdb::Entry* e : db.visibleEntries) {
        sum += std::strlen(e->title) + std::strlen(e->url) + std::strlen(e->username) + std::strlen(e->password) +
               std::strlen(e->notes) + std::strlen(e->binaryDesc);
        for (uint32_t i = 0; i < e->binaryLength; ++i) {
            sum += e->binaryData[i];
        }
        sum += db.groupById(e->groupId) != nullptr ? 1 : 0;
    }
    return sum;
}

std::unique_ptr<uint8_t[]> seal(const uint8_t* body, size_t size, uint32_t groups, uint32_t entries, size_t& total) {
    const size_t pad = 16 - size % 16;
    total = kdb::kHeaderSize + size + pad;
    std::unique_ptr<uint8_t[]> file(new uint8_t[total]());
    uint8_t* h = file.get();
    put32(h, kdb::kSignature1);
    put32(h + 4, kdb::kSignature2);
    put32(h + 8, 0x3);
    put32(h + 12, 0x00030002);
    put32(h + 48, groups);
    put32(h + 52, entries);
    const kdb::Key32 contentHash = kdb::sha256(body, size);
    std::memcpy(h + 56, contentHash.data(), 32);
    put32(h + 120, 1);
    kdb::Header header;
    if (kdb::parseHeader(h, kdb::kHeaderSize, header) != KPL_SUCCESS) {
        return nullptr;
    }
    kdb::KeyParts parts;
    parts.hasPassword = true;
    parts.password = "fuzz";
    parts.passwordSize = 4;
    kdb::Key32 finalKey{};
    if (!kdb::deriveBodyKey(header, parts, finalKey)) {
        return nullptr;
    }
    uint8_t* b = h + kdb::kHeaderSize;
    if (size != 0) {
        std::memcpy(b, body, size);
    }
    std::memset(b + size, static_cast<int>(pad), pad);
    kdb::Block16 iv{};
    std::memcpy(iv.data(), h + 32, 16);
    if (!kdb::cbcEncrypt(kdb::BodyCipher::Aes, finalKey, iv, b, size + pad)) {
        return nullptr;
    }
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || !kdb::cryptoReady()) {
        return 0;
    }
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    volatile size_t sink = 0;
    if (mode == 0 || mode == 2) {
        if (size < 8) {
            return 0;
        }
        const uint32_t groups = u32(data);
        const uint32_t entries = u32(data + 4);
        if (mode == 0) {
            kdb::Database db;
            if (kdb::parseBody(data + 8, size - 8, groups, entries, nullptr, db) == KPL_SUCCESS) {
                sink = walk(db);
            }
            return 0;
        }
        size_t total = 0;
        auto file = seal(data + 8, size - 8, groups, entries, total);
        if (!file) {
            return 0;
        }
        kdb::Database db;
        if (kdb::openDatabaseBuffer(kdb::FileBuffer(std::move(file), total), fuzzKey(), db) == KPL_SUCCESS) {
            sink = walk(db);
        }
        return 0;
    }
    std::unique_ptr<uint8_t[]> file(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) {
        std::memcpy(file.get(), data, size);
    }
    if (size >= kdb::kHeaderSize) {
        put32(file.get() + 120, 1); // any rounds count is legal; keep each run short
    }
    kdb::Database db;
    if (kdb::openDatabaseBuffer(kdb::FileBuffer(std::move(file), size), fuzzKey(), db) == KPL_SUCCESS) {
        sink = walk(db);
    }
    (void)sink;
    return 0;
}
