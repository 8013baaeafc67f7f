#pragma once

// The records of a decrypted KDB 1.x body: a run of group records, then a run of
// entry records, each a sequence of type/length/value fields ending in an end
// marker. Reports a KPL_* status and never throws on bad input.

#include <cstddef>
#include <cstdint>

namespace kdb {

class Database;

// Field types of a group record.
enum class GroupField : uint16_t {
    // Ignored by KeePass, except in the first group, where 1.24+ keeps its extra data.
    ExtraData = 0x0000,
    Id = 0x0001,
    Name = 0x0002,
    Created = 0x0003,
    LastModified = 0x0004,
    LastAccessed = 0x0005,
    Expires = 0x0006,
    Image = 0x0007,
    Level = 0x0008,
    Flags = 0x0009,
    End = 0xFFFF,
};

// Field types of an entry record.
enum class EntryField : uint16_t {
    Uuid = 0x0001,
    GroupId = 0x0002,
    Image = 0x0003,
    Title = 0x0004,
    Url = 0x0005,
    UserName = 0x0006,
    Password = 0x0007,
    Notes = 0x0008,
    Created = 0x0009,
    LastModified = 0x000A,
    LastAccessed = 0x000B,
    Expires = 0x000C,
    AttachmentName = 0x000D,
    AttachmentData = 0x000E,
    End = 0xFFFF,
};

// Field types inside the extra data of the first group (KeePass 1.24+).
enum class ExtraDataField : uint16_t {
    HeaderHash = 0x0001, // SHA-256 of the header without its content hash
    RandomData = 0x0002,
    End = 0xFFFF,
};

// A 1.x time's fields (KeePass writes local time, with no zone).
struct PackedTime {
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    // A date and time of day that exist (some writers store zeros).
    [[nodiscard]] bool valid() const {
        return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 &&
               second < 60;
    }
};

// From the 5 bytes of a time field.
[[nodiscard]] PackedTime unpackTime(const uint8_t* p);
// From the 64-bit form Entry keeps (the 5 bytes read big-endian, plus 1).
[[nodiscard]] PackedTime unpackTime(uint64_t packedPlusOne);

// Parses decrypted, unpadded body bytes into `db` (groups, entries, meta-stream
// marks, pointers of the group records). `header` is the file's first 124 bytes
// for the tamper check of KeePass 1.24+, or null to skip it. The body must stay
// alive as long as `db` is used: attachments point into it.
[[nodiscard]] int parseBody(const uint8_t* body, size_t size, uint32_t groupCount, uint32_t entryCount,
                            const uint8_t* header, Database& db);

} // namespace kdb
