/*
 * Turns the encrypted body of a KeePass 2 database into plaintext. payloadKeys derives a cipher
 * key and an HMAC base from the header's master seed and the derived key, and every later step
 * takes that PayloadKeys. headerHmacMatches and streamStartMatches test the key without changing
 * the body. unpackHmacBlocks authenticates and joins HMAC-framed blocks, decryptPayload decrypts
 * with ChaCha20 or CBC and checks padding, and unpackHashedBlocks joins SHA-256-checked blocks
 * after the 32 stream start bytes. All three work in place, so each result is a prefix of the
 * buffer given.
 */
#include "KdbxPayload.h"

#include <KeePassLibC.h>

#include <cstring>

namespace kdb::kdbx {
namespace {

// An HMAC block is a 32-byte MAC, a 4-byte little-endian size and the data; a hashed block is a
// 4-byte index, a 32-byte SHA-256, a 4-byte size and the data.
constexpr size_t kHmacBlockHeader = 32 + 4;       // HMAC, size
constexpr size_t kHashedBlockHeader = 4 + 32 + 4; // index, hash, size

// SHA-512 of the 8-byte little-endian index followed by hmacBase; the header uses index
// UINT64_MAX.
Key64 blockKey(uint64_t index, const PayloadKeys& keys) {
    uint8_t le[8];
    putLe64(le, index);
    return sha512(le, 8, keys.hmacBase.data(), keys.hmacBase.size());
}

// Any cipher other than Twofish is treated as AES here; ChaCha20 is handled before this is called.
BodyCipher bodyCipher(OuterCipher c) {
    return c == OuterCipher::Twofish ? BodyCipher::Twofish : BodyCipher::Aes;
}

// ORs all byte differences, so the loop covers all n bytes wherever the first mismatch lies.
bool sameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) {
        diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    }
    return diff == 0;
}

} // namespace

PayloadKeys::~PayloadKeys() {
    wipe(cipherKey.data(), cipherKey.size());
    wipe(hmacBase.data(), hmacBase.size());
}

// cipherKey is SHA-256(masterSeed || derived), hmacBase SHA-512(masterSeed || derived || 0x01);
// the 33-byte buffer is wiped afterwards.
void payloadKeys(const Header& h, const Key32& derived, PayloadKeys& out) {
    out.cipherKey = sha256(h.masterSeed.data(), h.masterSeed.size(), derived.data(), derived.size());
    uint8_t tail[33];
    std::memcpy(tail, derived.data(), 32);
    tail[32] = 0x01;
    out.hmacBase = sha512(h.masterSeed.data(), h.masterSeed.size(), tail, sizeof tail);
    wipe(tail, sizeof tail);
}

// The MAC covers the first h.size bytes; the stored one is read after the 32 bytes that follow the
// header, so file must hold h.size + 64 bytes.
bool headerHmacMatches(const uint8_t* file, const Header& h, const PayloadKeys& keys) {
    Key64 k = blockKey(UINT64_MAX, keys);
    const Key32 mac = hmacSha256(k.data(), k.size(), {{file, h.size}});
    wipe(k.data(), k.size());
    return sameBytes(mac.data(), file + h.size + 32, 32);
}

// Decrypts a copy of the first 32 bytes; CBC needs only the IV and earlier ciphertext, so two
// blocks decrypt alone, and the buffer is not changed.
bool streamStartMatches(const uint8_t* cipherText, size_t size, const Header& h, const PayloadKeys& keys) {
    if (size < 32) {
        return false;
    }
    uint8_t first[32];
    std::memcpy(first, cipherText, 32);
    bool ok = false;
    if (h.cipher == OuterCipher::ChaCha20) {
        StreamCipher c;
        ok = c.open(StreamAlgo::ChaCha20, keys.cipherKey.data(), h.iv.data(), 12) && c.apply(first, 32);
    } else {
        Block16 iv{};
        std::memcpy(iv.data(), h.iv.data(), 16);
        ok = cbcDecrypt(bodyCipher(h.cipher), keys.cipherKey, iv, first, 32);
    }
    ok = ok && sameBytes(first, h.streamStartBytes.data(), 32);
    wipe(first, sizeof first);
    return ok;
}

// Walks the size fields only, without MACs, to confirm a zero-size block is reached inside data;
// pos never passes size, so size - pos cannot wrap.
int checkHmacBlockChain(const uint8_t* data, size_t size) {
    size_t pos = 0;
    while (true) {
        if (size - pos < kHmacBlockHeader) {
            return KPL_KDBX_TRUNCATED;
        }
        const uint32_t blockSize = le32(data + pos + 32);
        if (blockSize > INT32_MAX) {
            return KPL_KDBX_BLOCK_HASH;
        }
        if (blockSize > size - pos - kHmacBlockHeader) {
            return KPL_KDBX_TRUNCATED;
        }
        if (blockSize == 0) {
            return KPL_SUCCESS;
        }
        pos += kHmacBlockHeader + blockSize;
    }
}

int unpackHmacBlocks(uint8_t* data, size_t size, const PayloadKeys& keys, size_t& outSize) {
    size_t pos = 0;
    size_t out = 0;
    // Each MAC covers the block's index, size field and data, so reordered, dropped or resized
    // blocks fail; the zero-size block is checked too.
    for (uint64_t index = 0;; ++index) {
        if (size - pos < kHmacBlockHeader) {
            return KPL_KDBX_TRUNCATED;
        }
        uint8_t* block = data + pos;
        const uint32_t blockSize = le32(block + 32);
        if (blockSize > INT32_MAX) {
            return KPL_KDBX_BLOCK_HASH; // a negative size in KeePass's terms
        }
        if (blockSize > size - pos - kHmacBlockHeader) {
            return KPL_KDBX_TRUNCATED;
        }
        uint8_t le[8];
        putLe64(le, index);
        Key64 k = blockKey(index, keys);
        const Key32 mac =
            hmacSha256(k.data(), k.size(), {{le, 8}, {block + 32, 4}, {block + kHmacBlockHeader, blockSize}});
        wipe(k.data(), k.size());
        if (!sameBytes(mac.data(), block, 32)) {
            return KPL_KDBX_BLOCK_HASH;
        }
        if (blockSize == 0) {
            outSize = out;
            return KPL_SUCCESS;
        }
        // out never passes pos, and memmove allows overlap. Example: blocks of 100 and 0 bytes
        // move bytes 36..135 to 0..99 and give outSize 100.
        std::memmove(data + out, block + kHmacBlockHeader, blockSize);
        out += blockSize;
        pos += kHmacBlockHeader + blockSize;
    }
}

int decryptPayload(const Header& h, const PayloadKeys& keys, uint8_t* data, size_t size, bool lenientPadding,
                   size_t& plainSize, bool& paddingOk) {
    paddingOk = true;
    if (h.cipher == OuterCipher::ChaCha20) {
        StreamCipher c;
        if (!c.open(StreamAlgo::ChaCha20, keys.cipherKey.data(), h.iv.data(), 12) || !c.apply(data, size)) {
            return KPL_CRYPT_ERROR;
        }
        plainSize = size;
        return KPL_SUCCESS;
    }
    // Whole 16-byte blocks, at least one, which also keeps size - pad from wrapping below.
    if (size == 0 || size % 16 != 0) {
        return KPL_KDBX_TRUNCATED;
    }
    Block16 iv{};
    std::memcpy(iv.data(), h.iv.data(), 16);
    if (!cbcDecrypt(bodyCipher(h.cipher), keys.cipherKey, iv, data, size)) {
        return KPL_CRYPT_ERROR;
    }
    // The last byte n, from 1 to 16, must appear n times: ...04 04 04 04 gives size - 4. With
    // lenientPadding a bad pad keeps every byte, and paddingOk reports it.
    const uint8_t pad = data[size - 1];
    paddingOk = pad >= 1 && pad <= 16;
    for (size_t i = size - pad; paddingOk && i < size; ++i) {
        paddingOk = data[i] == pad;
    }
    if (!paddingOk && !lenientPadding) {
        return KPL_INVALID_FILESTRUCTURE;
    }
    plainSize = paddingOk ? size - pad : size;
    return KPL_SUCCESS;
}

int unpackHashedBlocks(uint8_t* data, size_t size, size_t& outSize, size_t& endPos) {
    size_t pos = 32; // the stream start bytes, already compared
    size_t out = 0;
    if (size < pos) {
        return KPL_KDBX_TRUNCATED;
    }
    for (uint32_t index = 0;; ++index) {
        if (size - pos < kHashedBlockHeader) {
            return KPL_KDBX_TRUNCATED;
        }
        const uint8_t* block = data + pos;
        const uint32_t blockSize = le32(block + 36);
        // Indices must run 0, 1, 2 and so on, and sizes must fit a signed 32-bit value.
        if (le32(block) != index || blockSize > INT32_MAX) {
            return KPL_KDBX_BLOCK_HASH;
        }
        if (blockSize == 0) {
            // The final block carries an all-zero hash.
            static const uint8_t zero[32] = {};
            if (!sameBytes(block + 4, zero, 32)) {
                return KPL_KDBX_BLOCK_HASH;
            }
            outSize = out;
            // endPos is just past the final header; bytes after it are not read.
            endPos = pos + kHashedBlockHeader;
            return KPL_SUCCESS;
        }
        if (blockSize > size - pos - kHashedBlockHeader) {
            return KPL_KDBX_TRUNCATED;
        }
        const Key32 hash = sha256(block + kHashedBlockHeader, blockSize);
        if (!sameBytes(hash.data(), block + 4, 32)) {
            return KPL_KDBX_BLOCK_HASH;
        }
        std::memmove(data + out, block + kHashedBlockHeader, blockSize);
        out += blockSize;
        pos += kHashedBlockHeader + blockSize;
    }
}

} // namespace kdb::kdbx
