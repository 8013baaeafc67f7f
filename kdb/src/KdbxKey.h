#pragma once

// The master key of a KeePass 2 database: key files read by KeePass 2's rules
// (XML key files 1.0 and 2.0 before the raw forms) and the composite keys to
// try. Passwords are hashed as the UTF-8 bytes given; no other encoding.

#include "Database.h"
#include "KdbxUtil.h"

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
    // What else the same file may stand for, tried after `key` in this order,
    // where KeePass 2 and KeePassXC read it differently: an XML 1.0 key whose
    // Data is not 32 bytes (KeePassXC: its first 32 bytes, zero-padded, in
    // `key`; KeePass 2: all of them, here), an XML key file with a DOCTYPE
    // (KeePassXC: its Data, in `key`; KeePass 2, which refuses the DOCTYPE:
    // the file by the other rules, here).
    std::vector<SecretByteVector> alternatives;

    void clear();
    KeyFileKey() = default;
    KeyFileKey(const KeyFileKey&) = delete;
    KeyFileKey& operator=(const KeyFileKey&) = delete;
    ~KeyFileKey() { clear(); }
};

// Files up to this size are read whole; larger ones go through the XML
// parser in pieces (KeePass 2 and KeePassXC read an XML key file of any size).
constexpr size_t kMaxXmlKeyFileSize = size_t{1} << 20;
// The key data itself (the text of Data) may not be larger than this.
constexpr size_t kMaxKeyDataText = size_t{1} << 20;

// The key from a key file's bytes: XML 1.0 (strict base64 of at least one
// byte), XML 2.0 (64 hex digits, checked against Hash), exactly 32 bytes,
// exactly 64 hex digits, else SHA-256 of the whole file. An XML file whose key
// data does not decode this strictly counts as any other file; a DOCTYPE line
// is allowed (never an entity declaration). See KeyFileKey::alternatives.
void keyFileKeyFromBytes(const uint8_t* data, size_t size, KeyFileKey& out);

// Reads `path` by those rules. `wholeFileHash` is SHA-256 of the whole file,
// which the 1.x rules already computed for any file that is not 32 bytes or 64
// hex digits; it stands for the whole-file hash of a large file.
[[nodiscard]] int readKeyFile(const char* path, const Key32& wholeFileHash, KeyFileKey& out);

// The composite keys to try, in order: SHA-256 over SHA-256 of the password's
// UTF-8 bytes (when one is given) and the key file's key (when one is given),
// each of the key file's keys in turn (`key`, then the alternatives). With a
// key file and no password (or an empty one), the key file alone comes first,
// then the key file with SHA-256 of the empty text.
struct CompositeKeys {
    std::vector<Key32> keys;
    CompositeKeys() = default;
    CompositeKeys(const CompositeKeys&) = delete;
    CompositeKeys& operator=(const CompositeKeys&) = delete;
    ~CompositeKeys();
};
void compositeKeys(const MasterKey& master, const KeyFileKey& keyFile, CompositeKeys& out);

} // namespace kdb::kdbx
