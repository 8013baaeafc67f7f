/*
 * Reads the outer header of a KeePass 2 file into a Header, then checks and runs the key
 * derivation it describes. parseHeader walks the type-length fields into a table indexed by field
 * id and, for 4.x, verifies the header's SHA-256. Only after that does it interpret the cipher,
 * compression, seed, IV and key-derivation settings. For 4.x those settings come from a variant
 * dictionary, read by parseVariantDictionary and looked up through findItem and the
 * readU32/readU64/readBytes helpers; for 2.x and 3.x they come from fixed AES-KDF fields.
 * deriveKey expects KdfParams that have already passed checkKdfParams, which is given
 * availableMemory's figure, because its narrowing casts rely on those bounds. Field and
 * VariantItem only point into the caller's buffer, so that buffer must outlive their use.
 */
#include "KdbxHeader.h"

#include "KdbxUtil.h"
#include "KeyDerivation.h"

#include <KeePassLibC.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace kdb::kdbx {
namespace {

using Uuid = std::array<uint8_t, 16>;

// Cipher identifiers, compared whole (16 bytes) by sameUuid against the header's cipher field.
constexpr Uuid kCipherAes = {0x31, 0xc1, 0xf2, 0xe6, 0xbf, 0x71, 0x43, 0x50,
                             0xbe, 0x58, 0x05, 0x21, 0x6a, 0xfc, 0x5a, 0xff};
constexpr Uuid kCipherTwofish = {0xad, 0x68, 0xf2, 0x9f, 0x57, 0x6f, 0x4b, 0xb9,
                                 0xa3, 0x6a, 0xd4, 0x7a, 0xf9, 0x65, 0x34, 0x6c};
constexpr Uuid kCipherChaCha20 = {0xd6, 0x03, 0x8a, 0x2b, 0x8b, 0x6f, 0x4c, 0xb5,
                                  0xa5, 0x24, 0x33, 0x9a, 0x31, 0xdb, 0xb5, 0x9a};
// AES-KDF has two identifiers: the one KeePass uses in KDBX 4 and the one some
// writers took for the KDBX 3.1 transformation; both mean the same derivation.
constexpr Uuid kKdfAes = {0xc9, 0xd9, 0xf3, 0x9a, 0x62, 0x8a, 0x44, 0x60,
                          0xbf, 0x74, 0x0d, 0x08, 0xc1, 0x8a, 0x4f, 0xea};
constexpr Uuid kKdfAesKdbx3 = {0x7c, 0x02, 0xbb, 0x82, 0x79, 0xa7, 0x4a, 0xc0,
                               0x92, 0x7d, 0x11, 0x4a, 0x00, 0x64, 0x82, 0x38};
constexpr Uuid kKdfArgon2d = {0xef, 0x63, 0x6d, 0xdf, 0x8c, 0x29, 0x44, 0x4b,
                              0x91, 0xf7, 0xa9, 0xa4, 0x03, 0xe3, 0x0a, 0x0c};
constexpr Uuid kKdfArgon2id = {0x9e, 0x29, 0x8b, 0x19, 0x56, 0xdb, 0x47, 0x73,
                               0xb2, 0x3d, 0xfc, 0x3e, 0xc6, 0xf0, 0xa1, 0xe6};

// kFieldCount sizes the table in parseHeader, so ids 1 and 12 still land in it although unnamed
// here, while any id of 13 or more is read past and dropped.
enum FieldId : uint8_t {
    kEnd = 0,
    kCipherId = 2,
    kCompression = 3,
    kMasterSeed = 4,
    kTransformSeed = 5,
    kTransformRounds = 6,
    kEncryptionIv = 7,
    kProtectedStreamKey = 8,
    kStreamStartBytes = 9,
    kInnerRandomStreamId = 10,
    kKdfParameters = 11,
    kFieldCount = 13,
};

// A view into the header bytes; present tells a zero-length field from a missing one, and a
// repeated id overwrites the earlier view.
struct Field {
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool present = false;
};

// Any size other than 16 gives false before memcmp, so a short field is never read past its end.
bool sameUuid(const Field& f, const Uuid& u) {
    return f.size == 16 && std::memcmp(f.data, u.data(), 16) == 0;
}

// The variant dictionary of KDBX 4 (KDF parameters): typed key/value items.
enum VariantType : uint8_t {
    kUInt32 = 0x04,
    kUInt64 = 0x05,
    kByteArray = 0x42,
};

struct VariantItem {
    uint8_t type = 0;
    std::string_view key;
    const uint8_t* value = nullptr;
    size_t size = 0;
};

// Each item is a type byte, a 4-byte key length, the key, a 4-byte value length and the value; a
// zero type byte ends the list and any bytes after it are ignored. On failure, items keeps
// whatever was parsed before the error.
int parseVariantDictionary(const uint8_t* p, size_t size, std::vector<VariantItem>& items) {
    const uint8_t* end = p + size;
    if (size < 2) {
        return KPL_KDBX_BAD_HEADER;
    }
    // Only the major byte of the version is binding.
    if ((le16(p) & 0xFF00) > 0x0100) {
        // Any version up to 0x01FF passes; 0x0200 and above are refused.
        return KPL_KDBX_BAD_HEADER;
    }
    p += 2;
    while (true) {
        if (p == end) {
            return KPL_KDBX_BAD_HEADER; // no end marker
        }
        const uint8_t type = *p++;
        if (type == 0) {
            return KPL_SUCCESS;
        }
        VariantItem item;
        item.type = type;
        if (end - p < 4) {
            return KPL_KDBX_BAD_HEADER;
        }
        const uint32_t keySize = le32(p);
        p += 4;
        // Comparing against what remains, as size_t, keeps a huge length from moving p past end.
        if (keySize > static_cast<size_t>(end - p)) {
            return KPL_KDBX_BAD_HEADER;
        }
        item.key = std::string_view(reinterpret_cast<const char*>(p), keySize);
        p += keySize;
        if (end - p < 4) {
            return KPL_KDBX_BAD_HEADER;
        }
        const uint32_t valueSize = le32(p);
        p += 4;
        if (valueSize > static_cast<size_t>(end - p)) {
            return KPL_KDBX_BAD_HEADER;
        }
        item.value = p;
        item.size = valueSize;
        p += valueSize;
        items.push_back(item);
    }
}

const VariantItem* findItem(const std::vector<VariantItem>& items, std::string_view key) {
    // The last one wins, as in KeePass's dictionary.
    const VariantItem* found = nullptr;
    for (const VariantItem& it : items) {
        if (it.key == key) {
            found = &it;
        }
    }
    return found;
}

bool readU64(const std::vector<VariantItem>& items, std::string_view key, uint64_t& out) {
    const VariantItem* it = findItem(items, key);
    // Type and size must both match, so a 4-byte value under a UInt64 key is refused rather than
    // misread.
    if (it == nullptr || it->type != kUInt64 || it->size != 8) {
        return false;
    }
    out = le64(it->value);
    return true;
}

bool readU32(const std::vector<VariantItem>& items, std::string_view key, uint32_t& out) {
    const VariantItem* it = findItem(items, key);
    if (it == nullptr || it->type != kUInt32 || it->size != 4) {
        return false;
    }
    out = le32(it->value);
    return true;
}

// Missing optional byte arrays are empty; a present one of another type is an error.
bool readBytes(const std::vector<VariantItem>& items, std::string_view key, std::vector<uint8_t>& out, bool required) {
    const VariantItem* it = findItem(items, key);
    if (it == nullptr) {
        return !required;
    }
    if (it->type != kByteArray) {
        return false;
    }
    // out is only written when the item exists, so a missing optional array leaves the caller's
    // vector unchanged.
    out.assign(it->value, it->value + it->size);
    return true;
}

int parseKdfParameters(const Field& f, KdfParams& kdf) {
    std::vector<VariantItem> items;
    if (const int st = parseVariantDictionary(f.data, f.size, items); st != KPL_SUCCESS) {
        return st;
    }
    const VariantItem* uuid = findItem(items, "$UUID");
    if (uuid == nullptr || uuid->type != kByteArray || uuid->size != 16) {
        return KPL_KDBX_BAD_HEADER;
    }
    // Wrapped as a Field so that sameUuid can compare it with the known KDF identifiers.
    const Field id{uuid->value, uuid->size, true};
    if (sameUuid(id, kKdfAes) || sameUuid(id, kKdfAesKdbx3)) {
        kdf.kind = KdfKind::AesKdf;
        std::vector<uint8_t> seed;
        // R must be a UInt64, and S must be exactly 32 bytes so that it fills kdf.seed.
        if (!readU64(items, "R", kdf.rounds) || !readBytes(items, "S", seed, true) || seed.size() != 32) {
            return KPL_KDBX_BAD_HEADER;
        }
        std::memcpy(kdf.seed.data(), seed.data(), 32);
        return KPL_SUCCESS;
    }
    if (sameUuid(id, kKdfArgon2d) || sameUuid(id, kKdfArgon2id)) {
        kdf.kind = sameUuid(id, kKdfArgon2d) ? KdfKind::Argon2d : KdfKind::Argon2id;
        if (!readBytes(items, "S", kdf.salt, true) || !readU32(items, "P", kdf.lanes) ||
            !readU64(items, "M", kdf.memoryBytes) || !readU64(items, "I", kdf.iterations) ||
            !readU32(items, "V", kdf.version) || !readBytes(items, "K", kdf.secret, false) ||
            !readBytes(items, "A", kdf.ad, false)) {
            return KPL_KDBX_BAD_HEADER;
        }
        return KPL_SUCCESS;
    }
    // Reached with a well-formed dictionary whose $UUID matches none of the four known KDFs.
    return KPL_KDBX_UNKNOWN_KDF;
}

} // namespace

// Wipes the secret byte buffers before their vectors release the memory.
Header::~Header() {
    wipe(protectedStreamKey.data(), protectedStreamKey.size());
    wipe(kdf.secret.data(), kdf.secret.size());
}

// The pre-release signature is accepted here as well, so such files still reach parseHeader, which
// refuses them with KPL_UNSUPPORTED_KDBX.
bool hasKdbxSignature(const uint8_t* data, size_t size) {
    if (size < 8 || le32(data) != kSignature1) {
        return false;
    }
    const uint32_t sig2 = le32(data + 4);
    return sig2 == kSignature2 || sig2 == kSignature2PreRelease;
}

int parseHeader(const uint8_t* data, size_t size, Header& out) {
    // Twelve bytes hold the two 32-bit signatures followed by the 16-bit minor and major versions.
    if (size < 12) {
        return KPL_KDBX_TRUNCATED;
    }
    if (le32(data + 4) == kSignature2PreRelease) {
        return KPL_UNSUPPORTED_KDBX;
    }
    out.minor = le16(data + 8);
    out.major = le16(data + 10);
    // The minor version is stored but never checked.
    if (out.major < 2 || out.major > 4) {
        return KPL_UNSUPPORTED_KDBX;
    }
    const bool v4 = out.major >= 4;
    const size_t sizeBytes = v4 ? 4 : 2;

    // Walk the fields first: a truncated header is reported as such, whatever
    // its fields say.
    Field fields[kFieldCount];
    size_t pos = 12;
    while (true) {
        // pos never exceeds size here, so the subtraction cannot wrap. For example, a 3.x field at
        // pos 12 has its id at 12, its 16-bit size at 13 and 14, and its data from 15.
        if (size - pos < 1 + sizeBytes) {
            return KPL_KDBX_TRUNCATED;
        }
        const uint8_t id = data[pos];
        const size_t fieldSize = v4 ? le32(data + pos + 1) : le16(data + pos + 1);
        pos += 1 + sizeBytes;
        if (fieldSize > size - pos) {
            return KPL_KDBX_TRUNCATED;
        }
        if (id < kFieldCount) {
            fields[id] = {data + pos, fieldSize, true}; // a repeated field: the last one counts
        }
        pos += fieldSize;
        if (id == kEnd) {
            break;
        }
    }
    // Counts the end field's own data as part of the header.
    out.size = pos;
    if (v4) {
        // SHA-256 of the header, then its HMAC (checked with the key).
        if (size - pos < 64) {
            return KPL_KDBX_TRUNCATED;
        }
        // The 32 bytes right after the header must equal the SHA-256 of everything before them;
        // the HMAC occupies the following 32.
        const Key32 hash = sha256(data, pos);
        if (std::memcmp(hash.data(), data + pos, 32) != 0) {
            return KPL_KDBX_HEADER_HASH;
        }
    }

    const Field& cipher = fields[kCipherId];
    if (!cipher.present || cipher.size != 16) {
        return KPL_KDBX_BAD_HEADER;
    }
    if (sameUuid(cipher, kCipherAes)) {
        out.cipher = OuterCipher::Aes256;
    } else if (sameUuid(cipher, kCipherTwofish)) {
        out.cipher = OuterCipher::Twofish;
    } else if (sameUuid(cipher, kCipherChaCha20)) {
        out.cipher = OuterCipher::ChaCha20;
    } else {
        return KPL_UNSUPPORTED_CIPHER;
    }
    const Field& compression = fields[kCompression];
    if (!compression.present || compression.size != 4) {
        return KPL_KDBX_BAD_HEADER;
    }
    const uint32_t compressionId = le32(compression.data);
    if (compressionId > 1) {
        return KPL_KDBX_UNKNOWN_COMPRESSION;
    }
    out.gzip = compressionId == 1;
    const Field& seed = fields[kMasterSeed];
    if (!seed.present || seed.size != 32) {
        return KPL_KDBX_BAD_HEADER;
    }
    std::memcpy(out.masterSeed.data(), seed.data, 32);
    const Field& iv = fields[kEncryptionIv];
    // ChaCha20 takes a 12-byte nonce; AES and Twofish take a 16-byte IV.
    const size_t ivSize = out.cipher == OuterCipher::ChaCha20 ? 12 : 16;
    if (!iv.present || iv.size != ivSize) {
        return KPL_KDBX_BAD_HEADER;
    }
    std::memcpy(out.iv.data(), iv.data, ivSize);
    out.ivSize = ivSize;

    if (v4) {
        const Field& kdf = fields[kKdfParameters];
        if (!kdf.present) {
            return KPL_KDBX_BAD_HEADER;
        }
        // 4.x stops here; its inner stream ID and key are read from the inner header, not from
        // these fields.
        return parseKdfParameters(kdf, out.kdf);
    }

    const Field& transformSeed = fields[kTransformSeed];
    const Field& rounds = fields[kTransformRounds];
    const Field& streamKey = fields[kProtectedStreamKey];
    const Field& startBytes = fields[kStreamStartBytes];
    const Field& innerId = fields[kInnerRandomStreamId];
    // The protected stream key may be of any nonzero length; every other field must have its exact
    // size.
    if (!transformSeed.present || transformSeed.size != 32 || !rounds.present || rounds.size != 8 ||
        !streamKey.present || streamKey.size == 0 || !startBytes.present || startBytes.size != 32 || !innerId.present ||
        innerId.size != 4) {
        return KPL_KDBX_BAD_HEADER;
    }
    out.kdf.kind = KdfKind::AesKdf;
    std::memcpy(out.kdf.seed.data(), transformSeed.data, 32);
    out.kdf.rounds = le64(rounds.data);
    out.protectedStreamKey.assign(streamKey.data, streamKey.data + streamKey.size);
    std::memcpy(out.streamStartBytes.data(), startBytes.data, 32);
    switch (le32(innerId.data)) {
    case 2:
        out.innerStream = InnerStream::Salsa20;
        break;
    case 3:
        out.innerStream = InnerStream::ChaCha20;
        break;
    default: // 1 is ARC4, refused; 0 (none) leaves protected values bare
        return KPL_KDBX_UNKNOWN_INNER_STREAM;
    }
    return KPL_SUCCESS;
}

// For AES-KDF only the round count is limited; availableBytes plays no part.
int checkKdfParams(const KdfParams& p, uint64_t availableBytes) {
    if (p.kind == KdfKind::AesKdf) {
        return p.rounds <= kMaxAesKdfRounds ? KPL_SUCCESS : KPL_KDBX_KDF_PARAMETERS;
    }
    // Rounds down, so a memoryBytes of 1025 counts as 1 KiB, both here and in deriveKey.
    const uint64_t memoryKiB = p.memoryBytes / 1024;
    if (p.salt.size() < kMinArgon2SaltSize || p.salt.size() > 0xFFFFFFFFu || p.secret.size() > 0xFFFFFFFFu ||
        p.ad.size() > 0xFFFFFFFFu || p.lanes < 1 || p.lanes > kMaxArgon2Lanes ||
        (p.version != 0x10 && p.version != 0x13) || p.iterations < 1 || p.iterations > 0xFFFFFFFFu ||
        memoryKiB < 8 * uint64_t{p.lanes} || memoryKiB > kMaxArgon2MemoryKiB) {
        return KPL_KDBX_KDF_PARAMETERS;
    }
    // memory x passes, compared without overflow
    if (p.iterations > kMaxArgon2Work / (memoryKiB * 1024)) {
        return KPL_KDBX_KDF_PARAMETERS;
    }
    // The memory test runs last, so malformed parameters report KPL_KDBX_KDF_PARAMETERS even when
    // memory is also short.
    if (memoryKiB * 1024 > availableBytes) {
        return KPL_KDBX_KDF_MEMORY;
    }
    return KPL_SUCCESS;
}

// Returns 0 when every source fails, and then every Argon2 file is refused with
// KPL_KDBX_KDF_MEMORY.
uint64_t availableMemory() {
    uint64_t avail = 0;
    // In glibc the "e" mode flag opens the file close-on-exec.
    if (FILE* f = std::fopen("/proc/meminfo", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            unsigned long long kib = 0;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
                avail = static_cast<uint64_t>(kib) * 1024;
                break;
            }
        }
        std::fclose(f);
    }
    // The sysconf count is used only when MemAvailable was missing or zero.
    if (avail == 0) {
        const long pages = sysconf(_SC_AVPHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0) {
            avail = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
        }
    }
    // A result of 0 from halfPhysicalMemory means unknown, and then no cap is applied.
    if (const uint64_t half = halfPhysicalMemory(); half != 0) {
        avail = std::min(avail, half);
    }
    struct rlimit lim {};
    // The address-space limit caps the result only when it is finite.
    if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        avail = std::min<uint64_t>(avail, lim.rlim_cur);
    }
    return avail;
}

uint64_t halfPhysicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // 0 signals that the machine's memory size could not be read.
    if (pages <= 0 || pageSize <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 2;
}

int deriveKey(const KdfParams& p, const Key32& composite, Key32& out) {
    if (p.kind == KdfKind::AesKdf) {
        // Transforms a copy of composite, so the caller's key is never changed; the copy is wiped
        // on both the failure and the success path.
        Key32 k = composite;
        if (!transformKey(k, p.seed, p.rounds)) {
            wipe(k.data(), k.size());
            return KPL_CRYPT_ERROR;
        }
        out = sha256(k.data(), k.size());
        wipe(k.data(), k.size());
        return KPL_SUCCESS;
    }
    Argon2Params a;
    a.type = p.kind == KdfKind::Argon2d ? Argon2Type::D : Argon2Type::Id;
    a.version = p.version;
    // These narrowing casts lose nothing once checkKdfParams has held iterations and memoryKiB to
    // 32 bits.
    a.iterations = static_cast<uint32_t>(p.iterations);
    a.memoryKiB = static_cast<uint32_t>(p.memoryBytes / 1024);
    a.lanes = p.lanes;
    a.salt = p.salt.data();
    a.saltSize = p.salt.size();
    // Empty secret and associated data are passed as null pointers with a size of zero.
    a.secret = p.secret.empty() ? nullptr : p.secret.data();
    a.secretSize = p.secret.size();
    a.ad = p.ad.empty() ? nullptr : p.ad.data();
    a.adSize = p.ad.size();
    // The check above leaves only allocation failures.
    return argon2(a, composite.data(), composite.size(), out) ? KPL_SUCCESS : KPL_NO_MEMORY;
}

} // namespace kdb::kdbx
