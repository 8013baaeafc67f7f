#pragma once

// The master key of a KeePass 2 database: key files read by KeePass 2's rules
// (XML key files 1.0 and 2.0 before the raw forms) and the composite keys to
// try. Passwords are hashed as the UTF-8 bytes given; no other encoding.

#include "Database.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kdb::kdbx {

// A key file as KeePass 2 reads it. SetMasterKey fills it beside the 1.x key
// (the file is read once per rule set) so OpenDatabase can use whichever the
// file's format asks for.
struct KeyFileKey {
    bool present = false;
    // KPL_SUCCESS, or KPL_KDBX_KEYFILE_HASH for an XML 2.0 key file whose key
    // does not match its Hash attribute: a KeePass 2 database refuses it, a
    // 1.x database hashes the file whole as it always did.
    int status = KPL_SUCCESS;
    Key32 key{};

    void clear();
    KeyFileKey() = default;
    KeyFileKey(const KeyFileKey&) = delete;
    KeyFileKey& operator=(const KeyFileKey&) = delete;
    ~KeyFileKey() { clear(); }
};

// Files above this size are never parsed as XML; they are hashed whole (they
// cannot be 32 bytes or 64 hex digits either).
constexpr size_t kMaxXmlKeyFileSize = size_t{1} << 20;

// The key from a key file's bytes: XML 1.0 (strict base64 of 32 bytes), XML 2.0
// (64 hex digits, checked against Hash), exactly 32 bytes, exactly 64 hex
// digits, else SHA-256 of the whole file. An XML file whose key data does not
// decode this strictly counts as any other file.
void keyFileKeyFromBytes(const uint8_t* data, size_t size, KeyFileKey& out);

// Reads `path` by those rules. `wholeFileHash` is SHA-256 of the whole file,
// which the 1.x rules already computed for any file that is not 32 bytes or 64
// hex digits; it stands for files too large to be XML key files.
[[nodiscard]] int readKeyFile(const char* path, const Key32& wholeFileHash, KeyFileKey& out);

// The composite keys to try, in order: SHA-256 over SHA-256 of the password's
// UTF-8 bytes (when one is given) and the key file's key (when one is given).
// With a key file and no password (or an empty one), the key file alone comes
// first, then the key file with SHA-256 of the empty text.
struct CompositeKeys {
    std::vector<Key32> keys;
    CompositeKeys() = default;
    CompositeKeys(const CompositeKeys&) = delete;
    CompositeKeys& operator=(const CompositeKeys&) = delete;
    ~CompositeKeys();
};
void compositeKeys(const MasterKey& master, const KeyFileKey& keyFile, CompositeKeys& out);

} // namespace kdb::kdbx
