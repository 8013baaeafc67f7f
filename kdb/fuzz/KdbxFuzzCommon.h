#pragma once

// What the KeePass 2 fuzz targets and their seed generator agree on: the master
// password, the fixed inner stream keys (so the protected values of a seed
// decrypt to text and mutations of them reach the base64 and XOR paths), and the
// meaning of the mode byte that starts each input.

#include <cstdint>
#include <string>

namespace kdbxfuzz {

inline const char* const kPassword = "fuzz";

// 3.x inner stream key (Salsa20 or ChaCha20), and the 4.x ChaCha20 key.
inline std::string streamKey32() {
    return std::string(32, '\x5A');
}
inline std::string streamKey64() {
    return std::string(64, '\xA5');
}

// Mode byte of fuzz_kdbx_xml: 4.x form (inner header, then the XML) or 3.x
// (the XML alone, inner stream from the bit below); gzip payload.
constexpr uint8_t kXmlV4 = 0x01;
constexpr uint8_t kXmlChaCha = 0x02;
constexpr uint8_t kXmlGzip = 0x04;

// Mode byte of fuzz_kdbx_blocks: block size (bits 0-1), gzip, 3.x form, outer
// cipher (bits 4-5).
constexpr size_t kBlockSizes[4] = {7, 64, 1024, 1 << 20};
constexpr uint8_t kBlocksGzip = 0x04;
constexpr uint8_t kBlocksV3 = 0x08;
inline int blocksCipher(uint8_t mode) {
    return (mode >> 4) % 3;
}

} // namespace kdbxfuzz
