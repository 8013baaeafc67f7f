#pragma once

// A small KeePass 1.x (.kdb) writer for tests and demos. It writes what KeePass's
// own library reads: AES or Twofish body, SHA-256 content hash, any number of
// key-transformation rounds, password and/or key file. Not a product feature:
// it exists so tests can make databases with exactly the content they need.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kdbwriter {

enum class Cipher { Aes, Twofish };

struct Group {
    uint32_t id = 0;
    std::string name; // UTF-8 bytes, written as given
    uint16_t level = 0;
    uint32_t image = 1;
};

struct Entry {
    uint32_t groupId = 0;
    std::string title, url, username, password, notes; // bytes, written as given (plus a NUL)
    std::string attachmentName;
    std::string attachmentData; // raw bytes; empty = no data field
    uint32_t image = 0;
    std::array<uint8_t, 16> uuid{}; // all zero = generate one
    // Extra raw fields appended before the end marker (type, data) for odd-file tests.
    std::vector<std::pair<uint16_t, std::string>> extraFields;
    // Last, so that the positional initialisers above keep their meaning.
    bool zeroUuid = false; // write 16 zero bytes instead
    bool omitUuid = false; // write no UUID field at all
};

// A time as a 1.x record stores it (local time, 5 packed bytes). Every entry
// is written to expire "never" (2999-12-28 23:59:59); another expiry goes in
// extraFields as a second field 0x000C, which readers take over the first.
[[nodiscard]] std::string packTime(int year, int month, int day, int hour, int minute, int second);

struct Database {
    std::vector<Group> groups;
    std::vector<Entry> entries;
};

struct Options {
    std::string password; // bytes hashed as given; empty with keyFilePath = key file only
    Cipher cipher = Cipher::Aes;
    uint32_t rounds = 10;
    std::string keyFilePath; // optional: 32 raw bytes, 64 hex digits, or any file (hashed)
};

// A meta-stream entry as KeePass writes them (hidden by readers).
[[nodiscard]] Entry metaStream(uint32_t groupId, const std::string& name, const std::string& data);

// The whole file's bytes. Returns an empty string if the key file cannot be read.
[[nodiscard]] std::string write(const Database& db, const Options& options);
[[nodiscard]] bool writeFile(const std::string& path, const Database& db, const Options& options);

// Lower-level pieces for tests that build hostile files: the plain body (records),
// and the encryption of a given body with a full header.
struct RawHeaderOverrides {
    uint32_t signature2 = 0xB54BFB65;
    uint32_t flags = 0; // 0 = derived from the cipher
    uint32_t version = 0x00030002;
    int64_t groupCount = -1; // -1 = from the database
    int64_t entryCount = -1;
};
[[nodiscard]] std::string encodeBody(const Database& db);
[[nodiscard]] std::string encryptBody(const std::string& body, uint32_t groupCount, uint32_t entryCount,
                                      const Options& options, const RawHeaderOverrides& overrides = {});

} // namespace kdbwriter
