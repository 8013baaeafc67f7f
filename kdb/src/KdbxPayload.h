#pragma once

// The payload of a KeePass 2 file between the header and the XML: the keys
// derived from the master key, the block streams (HMAC blocks in 4.x, hashed
// blocks inside the cipher text in 2.x and 3.x) and decryption. The plain
// payload is then read through the gzip layer (KdbxGzip.h), included here for
// whoever reads it.
//
// Everything works in place on the file's bytes: blocks are verified and their
// data moved together, then decrypted where they lie, so the plain payload is
// one contiguous range of the file buffer.

#include "Crypto.h"
#include "KdbxGzip.h"
#include "KdbxHeader.h"
#include "KdbxUtil.h"

#include <cstddef>
#include <cstdint>

namespace kdb::kdbx {

struct PayloadKeys {
    Key32 cipherKey{}; // SHA-256(master seed || derived key)
    Key64 hmacBase{};  // SHA-512(master seed || derived key || 0x01), 4.x
    ~PayloadKeys();
};
void payloadKeys(const Header& h, const Key32& derived, PayloadKeys& out);

// 4.x: the HMAC that follows the header hash, keyed for block index 2^64-1.
// False means a wrong key (or a damaged header that still matched its hash).
[[nodiscard]] bool headerHmacMatches(const uint8_t* file, const Header& h, const PayloadKeys& keys);

// 2.x/3.x: decrypts the first 32 bytes of the cipher text on the side and
// compares them with the header's stream start bytes. False: a wrong key.
[[nodiscard]] bool streamStartMatches(const uint8_t* cipherText, size_t size, const Header& h, const PayloadKeys& keys);

// 4.x: whether the chain of HMAC blocks reaches its final (empty) block within
// [data, data + size): KPL_KDBX_TRUNCATED when it does not. Needs no key, so a
// cut file is reported before the key derivation runs.
[[nodiscard]] int checkHmacBlockChain(const uint8_t* data, size_t size);

// 4.x: verifies each HMAC block of [data, data + size) and moves the blocks'
// data together at `data`; `outSize` is the cipher text's length. Statuses:
// KPL_KDBX_TRUNCATED (no final block), KPL_KDBX_BLOCK_HASH.
[[nodiscard]] int unpackHmacBlocks(uint8_t* data, size_t size, const PayloadKeys& keys, size_t& outSize);

// Decrypts in place and removes the CBC padding. KPL_SUCCESS, KPL_KDBX_TRUNCATED
// (CBC text not whole blocks), or KPL_INVALID_FILESTRUCTURE (bad padding).
// 2.x/3.x files call it with `lenientPadding`: a bad padding is then left for
// the hashed blocks to judge (a file cut at a block boundary decrypts to
// correct bytes with no padding at all).
[[nodiscard]] int decryptPayload(const Header& h, const PayloadKeys& keys, uint8_t* data, size_t size,
                                 bool lenientPadding, size_t& plainSize, bool& paddingOk);

// 2.x/3.x: after the 32 stream start bytes, verifies each hashed block and
// moves their data together at `data`; `endPos` is where the final block ends.
// KPL_KDBX_TRUNCATED, KPL_KDBX_BLOCK_HASH.
[[nodiscard]] int unpackHashedBlocks(uint8_t* data, size_t size, size_t& outSize, size_t& endPos);

} // namespace kdb::kdbx
