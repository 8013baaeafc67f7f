// libFuzzer target over the KeePass 2 header and its key-derivation parameters.
// The input is a file's first bytes. In 4.x the header's SHA-256 follows the
// end field and is checked before any field is read; the target writes the
// right hash there, so mutations reach the field parser and the variant
// dictionary instead of stopping at the hash. A header that parses has its
// key-derivation parameters checked and, when the work is small, the key
// derived with them.

#include "KdbxHeader.h"
#include "LittleEndian.h"

#include <KeePassLibC.h>

#include <cstring>
#include <vector>

namespace {

using kdb::le32;

void repairHeaderHash(std::vector<uint8_t>& b) {
    if (b.size() < 12 || le32(b.data()) != kdb::kdbx::kSignature1 || (b[10] | (b[11] << 8)) < 4) {
        return;
    }
    size_t p = 12;
    while (p + 5 <= b.size()) {
        const uint8_t id = b[p];
        const uint64_t end = p + 5 + uint64_t{le32(&b[p + 1])};
        if (end > b.size()) {
            return;
        }
        p = static_cast<size_t>(end);
        if (id == 0) {
            if (b.size() < p + 32) {
                b.resize(p + 32);
            }
            const kdb::Key32 h = kdb::sha256(b.data(), p);
            std::memcpy(&b[p], h.data(), 32);
            return;
        }
    }
}

bool cheap(const kdb::kdbx::KdfParams& k) {
    if (k.kind == kdb::kdbx::KdfKind::AesKdf) {
        return k.rounds <= 1000;
    }
    return k.memoryBytes <= (uint64_t{1} << 20) && k.iterations <= 4 && k.lanes <= 4;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!kdb::cryptoReady()) {
        return 0;
    }
    std::vector<uint8_t> buffer(data, data + size);
    repairHeaderHash(buffer);
    kdb::kdbx::Header header;
    if (kdb::kdbx::parseHeader(buffer.data(), buffer.size(), header) != KPL_SUCCESS) {
        return 0;
    }
    if (kdb::kdbx::checkKdfParams(header.kdf, uint64_t{256} << 20) != KPL_SUCCESS || !cheap(header.kdf)) {
        return 0;
    }
    const kdb::Key32 composite = kdb::sha256("fuzz", 4);
    kdb::Key32 derived{};
    (void)kdb::kdbx::deriveKey(header.kdf, composite, derived);
    return 0;
}
