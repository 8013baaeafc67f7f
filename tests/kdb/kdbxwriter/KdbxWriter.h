#pragma once

// A small KeePass 2 (.kdbx) writer for tests, benchmarks and demos. It writes KDBX
// 2.x, 3.x and 4.x files from an in-memory model (groups, entries with standard,
// custom and protected fields, tags, history, attachments, a recycle bin, field
// references) with every outer cipher, key derivation, compression and inner
// stream the format knows, and a password and/or a key file. Not a product
// feature: it exists so tests can make the databases other programs will not
// write, hostile and damaged ones included, and it shares no code with the
// library it tests.
//
// The hooks at the end of Options reach every layer of the file (header fields,
// key-derivation parameters, inner header, XML text, the compressed payload), and
// Layout tells where each block ended up, so a test can damage exactly one thing.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kdbxwriter {

using Uuid = std::array<uint8_t, 16>;

// A deterministic, non-zero UUID for tests that need to name a group or entry.
[[nodiscard]] Uuid uuidOf(uint32_t n);
// "{REF:X@I:hex}" pointing at field X (T, U, P, A, N) of the entry with this UUID.
[[nodiscard]] std::string ref(char field, const Uuid& target);

struct Field {
    std::string key;
    std::string value; // UTF-8, written as given (XML-escaped; a CR stays a raw CR)
    bool protect = false;
};

struct Attachment {
    Attachment() = default;
    Attachment(std::string n, std::string d) : name(std::move(n)), data(std::move(d)) {}
    std::string name;
    std::string data;
    bool protect = false; // the pool item's protected flag (4.x) or Protected attribute (3.x pool)
    // Written as the Ref attribute instead of the pool index (a dangling reference, say).
    std::optional<std::string> rawRef;
};

struct Entry {
    Uuid uuid{}; // all zero = a random one
    // Written as the UUID element's text instead (a malformed UUID, say);
    // omitUuid leaves the element out.
    std::optional<std::string> rawUuid;
    bool omitUuid = false;
    std::vector<Field> fields;
    std::string tags; // the entry's Tags element, as stored; empty = none
    std::vector<Attachment> attachments;
    std::vector<Entry> history;
    uint32_t icon = 0;
    Uuid customIcon{}; // non-zero: written as CustomIconUUID
    // Seconds since 0001-01-01 UTC: Times/Expires True with this ExpiryTime.
    std::optional<uint64_t> expires;
    // AutoType: its DefaultSequence (empty: none of its own) and its
    // Association elements (window, keystroke sequence).
    std::string autoTypeSequence;
    std::vector<std::pair<std::string, std::string>> autoTypeWindows;

    // Sets (or replaces) a string field, keeping the order of first setting.
    Entry& set(const std::string& key, const std::string& value, bool protect = false);
    [[nodiscard]] std::string get(const std::string& key) const;
};

// Title, user name, password (protected, as KeePass writes it), URL and notes.
[[nodiscard]] Entry entry(const std::string& title, const std::string& username = {}, const std::string& password = {},
                          const std::string& url = {}, const std::string& notes = {});

struct Group {
    Group() = default;
    explicit Group(std::string n, const Uuid& u = {}) : uuid(u), name(std::move(n)) {}
    Uuid uuid{}; // all zero = a random one
    std::string name;
    std::string notes;
    std::vector<Entry> entries;
    std::vector<Group> groups;
    uint32_t icon = 48;
};

struct Database {
    Group root{"Root"};
    std::string name;               // Meta/DatabaseName
    std::optional<Uuid> recycleBin; // Meta/RecycleBinUUID (enabled when set)
    std::string generator = "kdbxwriter";
};

enum class Cipher { Aes256, ChaCha20, Twofish };
enum class Kdf { AesKdf, Argon2d, Argon2id };
enum class Compression { None = 0, Gzip = 1 };
// Ids as stored in the header.
enum class InnerStream : uint32_t { None = 0, Arc4 = 1, Salsa20 = 2, ChaCha20 = 3 };

// A header field (outer header, or inner header of 4.x) as it is written.
struct HeaderField {
    uint8_t id = 0;
    std::string data;
};

// A VariantDictionary item (4.x key-derivation and public custom data).
struct VariantItem {
    uint8_t type = 0; // 0x04 UInt32, 0x05 UInt64, 0x08 Bool, 0x0C Int32, 0x0D Int64, 0x18 String, 0x42 ByteArray
    std::string key;
    std::string value; // the raw little-endian bytes
};

namespace header {
inline constexpr uint8_t kEnd = 0, kComment = 1, kCipherId = 2, kCompression = 3, kMasterSeed = 4, kTransformSeed = 5,
                         kTransformRounds = 6, kEncryptionIv = 7, kProtectedStreamKey = 8, kStreamStartBytes = 9,
                         kInnerRandomStreamId = 10, kKdfParameters = 11, kPublicCustomData = 12;
inline constexpr uint8_t kInnerEnd = 0, kInnerStreamId = 1, kInnerStreamKey = 2, kInnerBinary = 3;
} // namespace header

[[nodiscard]] std::string u32le(uint32_t v);
[[nodiscard]] std::string u64le(uint64_t v);
[[nodiscard]] std::string uuidBytes(Cipher c);
[[nodiscard]] std::string uuidBytes(Kdf k);

struct Options {
    // Format: 2 (KDBX 2.x: attachments inside the entry), 3 (hashed blocks, Meta/Binaries)
    // or 4 (HMAC blocks, inner header). The version written is major.minor unless
    // rawVersion says otherwise.
    uint16_t major = 4;
    uint16_t minor = 0;
    std::optional<uint32_t> rawVersion;
    std::optional<uint32_t> rawSignature2; // default 0xB54BFB67

    Cipher cipher = Cipher::Aes256;
    Kdf kdf = Kdf::AesKdf; // Argon2 needs major 4
    uint64_t aesRounds = 1;
    uint64_t argonMemory = 1024 * 1024; // bytes, as stored
    uint64_t argonIterations = 1;
    uint32_t argonLanes = 1;
    Compression compression = Compression::Gzip;
    std::optional<InnerStream> innerStream;    // default: Salsa20 for 2.x/3.x, ChaCha20 for 4.x
    std::optional<std::string> innerStreamKey; // default: random (32 bytes, 64 for ChaCha20 in 4.x)

    // Master key: SHA-256 of the password's bytes (when hasPassword), then the key
    // file's key (when keyFile is set: 32 bytes, 64 hex digits, XML 1.0/2.0, or the
    // file hashed whole).
    std::string password;
    bool hasPassword = true;
    std::optional<std::string> keyFile; // the key file's bytes

    size_t blockSize = 1024 * 1024; // hashed (3.x) or HMAC (4.x) block payload size
    bool headerHash = true;         // 3.x: Meta/HeaderHash

    // Hooks for hostile and damaged files, applied in this order while writing.
    std::function<void(std::vector<VariantItem>&)> editKdfParameters; // after the KDF ran with the values above
    std::function<void(std::vector<HeaderField>&)> editHeader;        // the outer header, end field included
    std::function<void(std::vector<HeaderField>&)> editInnerHeader;   // 4.x, end field included
    std::optional<std::string> xml;                                   // replaces the generated XML text
    std::optional<std::string> payload; // replaces compress(inner header + XML): the bytes that are encrypted
};

// Where things ended up in the written file.
struct Layout {
    size_t headerSize = 0;                 // outer header, end field included
    size_t headerHashOffset = 0;           // 4.x: SHA-256 of the header, then its HMAC
    std::vector<size_t> blockOffsets;      // each hashed/HMAC block, final empty block included
    std::string innerHeader;               // 4.x: the inner header written before the XML
    std::string xml;                       // the XML text written (protected values as stored)
    std::array<uint8_t, 32> transformed{}; // the key after the KDF
};

// The whole file. Empty when a primitive fails (libgcrypt, zlib) or Argon2 is
// asked of a 2.x/3.x file.
[[nodiscard]] std::string write(const Database& db, const Options& options, Layout* layout = nullptr);
[[nodiscard]] bool writeFile(const std::string& path, const Database& db, const Options& options);

// Pieces useful on their own.
[[nodiscard]] std::string gzip(const std::string& data);
// A gzip stream whose inflated bytes are `size` zeros, built without holding them:
// one compressed run of zeros repeated (a few MiB of output per GiB of zeros).
[[nodiscard]] std::string gzipZeros(uint64_t size);
// The same for prefix, then `count` times the byte `fill`, then suffix.
[[nodiscard]] std::string gzipFill(const std::string& prefix, char fill, uint64_t count, const std::string& suffix);
[[nodiscard]] std::string base64(const std::string& data);
// An XML key file: version "1.0" (base64 Data) or "2.0" (hex Data with its Hash).
[[nodiscard]] std::string xmlKeyFile(const std::string& key32, const std::string& version);
// Composite key that opens files written with these options (what the reader must compute).
[[nodiscard]] std::string compositeKey(const Options& options);
// The whole file at `path`, or nothing when it cannot be read.
[[nodiscard]] std::optional<std::string> readFile(const std::string& path);

} // namespace kdbxwriter
