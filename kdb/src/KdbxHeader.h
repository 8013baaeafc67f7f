#pragma once

// The outer header of a KeePass 2 (.kdbx) file and its key derivation: the
// fields of versions 2.x and 3.x (16-bit field sizes, AES-KDF fields) and of 4.x
// (32-bit sizes, the KDF parameters as a variant dictionary), each checked as
// it is read; then the derivation itself, with its parameters checked (and
// Argon2's memory weighed against the machine) before anything is allocated.

#include "Crypto.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kdb::kdbx {

constexpr uint32_t kSignature1 = 0x9AA2D903;
constexpr uint32_t kSignature2 = 0xB54BFB67;
// The signature of KeePass 2's pre-release format, never read.
constexpr uint32_t kSignature2PreRelease = 0xB54BFB66;

// True when the first bytes carry a KeePass 2 signature (release or
// pre-release); these files go to this reader, whatever their name.
[[nodiscard]] bool hasKdbxSignature(const uint8_t* data, size_t size);

enum class OuterCipher { Aes256, Twofish, ChaCha20 };
enum class KdfKind { AesKdf, Argon2d, Argon2id };
enum class InnerStream { Salsa20, ChaCha20 };

struct KdfParams {
    KdfKind kind = KdfKind::AesKdf;
    // AES-KDF
    uint64_t rounds = 0;
    Key32 seed{};
    // Argon2
    std::vector<uint8_t> salt;
    std::vector<uint8_t> secret;
    std::vector<uint8_t> ad;
    uint64_t memoryBytes = 0;
    uint64_t iterations = 0;
    uint32_t lanes = 0;
    uint32_t version = 0;
};

struct Header {
    uint16_t major = 0;
    uint16_t minor = 0;
    OuterCipher cipher = OuterCipher::Aes256;
    bool gzip = false;
    std::array<uint8_t, 32> masterSeed{};
    std::array<uint8_t, 16> iv{};
    size_t ivSize = 0;
    KdfParams kdf;
    // 2.x and 3.x only (4.x keeps them in the inner header).
    std::vector<uint8_t> protectedStreamKey;
    Key32 streamStartBytes{};
    InnerStream innerStream = InnerStream::Salsa20;
    // Bytes from the signature through the end-of-header field: what the
    // header hash and HMAC cover.
    size_t size = 0;

    Header() = default;
    Header(const Header&) = delete;
    Header& operator=(const Header&) = delete;
    ~Header();
};

// Parses the header at the start of `data`. KPL_SUCCESS, or: KPL_KDBX_TRUNCATED
// (ends inside the header), KPL_UNSUPPORTED_KDBX (major version not 2 to 4),
// KPL_KDBX_BAD_HEADER (a field missing, of the wrong size, or malformed),
// KPL_UNSUPPORTED_CIPHER, KPL_KDBX_UNKNOWN_KDF, KPL_KDBX_UNKNOWN_COMPRESSION,
// KPL_KDBX_UNKNOWN_INNER_STREAM (2.x/3.x; ARC4 included). In 4.x the header
// hash that follows the header is checked before the fields are interpreted
// (KPL_KDBX_HEADER_HASH), so a damaged field is reported as damage.
[[nodiscard]] int parseHeader(const uint8_t* data, size_t size, Header& out);

// Limits on the key derivation: the work that a legitimate file asks for,
// with room to spare, and no more; beyond them a file is refused
// (KPL_KDBX_KDF_PARAMETERS) rather than left to run for hours.
constexpr uint64_t kMaxAesKdfRounds = 0xFFFFFFFFu;            // as for KDB files
constexpr uint64_t kMaxArgon2Work = uint64_t{1} << 36;        // memory x passes, bytes
constexpr uint64_t kMinArgon2SaltSize = 8;                    // RFC 9106
constexpr uint64_t kMaxArgon2Lanes = (uint64_t{1} << 24) - 1; // RFC 9106
constexpr uint64_t kMaxArgon2MemoryKiB = 0xFFFFFFFFu;

// Checks the parameters: KPL_SUCCESS, KPL_KDBX_KDF_PARAMETERS, or
// KPL_KDBX_KDF_MEMORY when Argon2 wants more memory than `availableBytes`.
[[nodiscard]] int checkKdfParams(const KdfParams& p, uint64_t availableBytes);
// What this process can still be given: available physical memory, no more
// than half of all physical memory (halfPhysicalMemory), and no more than its
// address-space limit.
[[nodiscard]] uint64_t availableMemory();
// Half of the machine's physical memory: a key derivation that asks for more
// would push everything else out of memory for minutes, even when that much
// happens to be free.
[[nodiscard]] uint64_t halfPhysicalMemory();

// The derived key for one composite key (parameters already checked).
[[nodiscard]] int deriveKey(const KdfParams& p, const Key32& composite, Key32& out);

} // namespace kdb::kdbx
