#include "KdbxInnerHeader.h"

#include <KeePassLibC.h>

#include <algorithm>

namespace kdb::kdbx {
namespace {

enum FieldType : uint8_t { kEnd = 0, kStreamId = 1, kStreamKey = 2, kBinary = 3 };

// No field but a binary is anywhere near this.
constexpr size_t kMaxField = size_t{1} << 20;

// A pool binary too large to upload, read in pieces through the hash: only its
// size and SHA-256 are kept.
int hashPoolBinary(PayloadStream& payload, BinaryData& b) {
    constexpr size_t kPiece = size_t{1} << 20;
    SecretBuffer piece;
    Sha256Stream hash;
    if (!piece.reserve(kPiece) || !hash.open()) {
        return KPL_NO_MEMORY;
    }
    for (size_t left = b.size; left != 0;) {
        const size_t n = std::min(kPiece, left);
        if (const int st = payload.read(piece.data(), n); st != KPL_SUCCESS) {
            return st;
        }
        piece.setSize(n);
        hash.write(piece.data(), n);
        piece.clear();
        left -= n;
    }
    b.data = nullptr;
    b.digestOnly = true;
    return hash.finish(b.digest) ? KPL_SUCCESS : KPL_CRYPT_ERROR;
}

// A pool binary of `size` bytes: one flag byte (protection in memory only),
// then the bytes.
int readBinary(PayloadStream& payload, uint32_t size, BinaryData& b, uint64_t& retained) {
    uint8_t flags = 0;
    if (size < 1) {
        return KPL_INVALID_FILESTRUCTURE;
    }
    if (const int st = payload.read(&flags, 1); st != KPL_SUCCESS) {
        return st;
    }
    b.size = size - 1;
    if (!payload.gzip()) {
        if (const int st = payload.borrow(b.size, b.data); st != KPL_SUCCESS) {
            return st;
        }
        // Too large to upload: its hash stands for it, and the file buffer
        // need not be kept for its sake.
        if (b.size > kMaxKeptAttachment) {
            const Key32 digest = sha256(b.data, b.size);
            b.digest = digest;
            b.digestOnly = true;
            b.data = nullptr;
        }
        return KPL_SUCCESS;
    }
    if (retained + b.size > kMaxRetained) {
        return KPL_KDBX_PAYLOAD_TOO_LARGE;
    }
    if (b.size > kMaxKeptAttachment) {
        if (const int st = hashPoolBinary(payload, b); st != KPL_SUCCESS) {
            return st;
        }
        retained += b.size;
        return KPL_SUCCESS;
    }
    // Allocated at the announced size but not zeroed: bytes that never arrive
    // cost no memory.
    if (!b.owned.reserve(b.size)) {
        return KPL_NO_MEMORY;
    }
    if (const int st = payload.read(b.owned.data(), b.size); st != KPL_SUCCESS) {
        return st;
    }
    b.owned.setSize(b.size);
    b.data = b.owned.data();
    retained += b.size;
    return KPL_SUCCESS;
}

} // namespace

int readInnerHeader(PayloadStream& payload, std::vector<BinaryData>& binaries, uint64_t& retained, InnerHeader& out) {
    bool haveId = false;
    while (true) {
        uint8_t head[5];
        if (const int st = payload.read(head, 5); st != KPL_SUCCESS) {
            return st;
        }
        const uint8_t type = head[0];
        const uint32_t size = le32(head + 1);
        if (size > payload.maxRemaining()) {
            return KPL_INVALID_FILESTRUCTURE; // more than the payload can still hold
        }
        if (type == kBinary) {
            if (const int st = readBinary(payload, size, binaries.emplace_back(), retained); st != KPL_SUCCESS) {
                return st;
            }
            continue;
        }
        if (size > kMaxField) {
            return KPL_INVALID_FILESTRUCTURE;
        }
        SecretByteVector value(size);
        if (const int st = payload.read(value.data(), size); st != KPL_SUCCESS) {
            return st;
        }
        if (type == kEnd) {
            break;
        }
        if (type == kStreamId) {
            if (size != 4) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            const uint32_t id = le32(value.data());
            if (id != 2 && id != 3) {
                return KPL_KDBX_UNKNOWN_INNER_STREAM; // ARC4 (1), none (0), or unknown
            }
            out.stream = id == 2 ? InnerStream::Salsa20 : InnerStream::ChaCha20;
            haveId = true;
        } else if (type == kStreamKey) {
            out.streamKey = std::move(value);
        }
        // Other field types are skipped, as KeePass does.
    }
    if (!haveId) {
        return KPL_KDBX_UNKNOWN_INNER_STREAM;
    }
    return out.streamKey.empty() ? KPL_INVALID_FILESTRUCTURE : KPL_SUCCESS;
}

} // namespace kdb::kdbx
