/*
 * Parses a decrypted KDB 1.x body into a Database. FieldReader walks type/length/value fields
 * bounded by the body's end, and readGroup and readEntry each consume one record up to its End
 * field. parseBody calls them for the header's group count, then its entry count. Texts go through
 * Database::fieldText, attachment data stays as pointers into the body, and times are kept in a
 * packed, sortable form that unpackTime turns back into fields. After all records are read,
 * meta-streams are left out of visibleEntries and group paths are derived from the levels.
 */
#include "KdbRecords.h"

#include "Database.h"
#include "LittleEndian.h"

#include <cstring>

namespace kdb {
namespace {

// Smallest record: just the end marker (2-byte type, 4-byte size).
constexpr size_t kFieldHeaderSize = 6;

// Sizes KeePass requires at least for its fixed-size fields.
constexpr uint32_t kU16Size = 2;
constexpr uint32_t kU32Size = 4;
constexpr uint32_t kTimeSize = 5;
constexpr uint32_t kUuidSize = 16;
constexpr uint32_t kHashSize = 32;

// One type/length/value field of a record, bounded by the data that is left.
struct Field {
    uint16_t type = 0;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

class FieldReader {
public:
    FieldReader(const uint8_t* p, const uint8_t* end) : m_p(p), m_end(end) {}
    // False when the field header or its data runs past the end.
    [[nodiscard]] bool next(Field& f) {
        // The 6-byte type and size come first. The size is then compared with what is left, so a
        // field never reaches past m_end.
        if (static_cast<size_t>(m_end - m_p) < kFieldHeaderSize) {
            return false;
        }
        f.type = le16(m_p);
        f.size = le32(m_p + 2);
        m_p += kFieldHeaderSize;
        if (f.size > static_cast<size_t>(m_end - m_p)) {
            return false;
        }
        f.data = m_p;
        m_p += f.size;
        return true;
    }

private:
    const uint8_t* m_p;
    const uint8_t* m_end;
};

// KeePass 1.24+ extra data in the first group: a header hash that must match
// when it is 32 bytes long (an empty one, as some writers store, is skipped).
int checkExtraData(const Field& f, const uint8_t* header) {
    // Reads sub-fields until the End marker. Running out of bytes before it is a structure error,
    // and any sub-field other than a 32-byte header hash is skipped.
    FieldReader r(f.data, f.data + f.size);
    Field sub;
    while (true) {
        if (!r.next(sub)) {
            return KPL_INVALID_FILESTRUCTURE;
        }
        const auto type = static_cast<ExtraDataField>(sub.type);
        if (type == ExtraDataField::End) {
            return KPL_SUCCESS;
        }
        // The hash covers bytes 0 to 55 and 88 to 123, 92 bytes in all, and leaves out the 32-byte
        // content hash at offset 56. It is checked only when parseBody was given the header.
        if (type == ExtraDataField::HeaderHash && sub.size == kHashSize && header != nullptr) {
            // Every header byte but the content hash.
            const Key32 h = sha256(header, HeaderOffset::ContentHash, header + HeaderOffset::TransformSeed,
                                   kHeaderSize - HeaderOffset::TransformSeed);
            if (std::memcmp(h.data(), sub.data, kHashSize) != 0) {
                return KPL_INVALID_FILESTRUCTURE;
            }
        }
    }
}

uint64_t packedTime(const uint8_t* p) {
    // The 5-byte packing puts the year first, so the bytes read big-endian sort
    // by time. +1 keeps 0 for "no time".
    uint64_t v = 0;
    // The five bytes are read big-endian into the low 40 bits, so the largest value is 2^40 - 1
    // and the +1 cannot wrap.
    for (uint32_t i = 0; i < kTimeSize; ++i) {
        v = (v << 8) | p[i];
    }
    return v + 1;
}

PackedTime unpackBytes(const uint8_t* b) {
    PackedTime t;
    // The 40 bits hold a 12-bit year, a 4-bit month, a 5-bit day, a 5-bit hour, a 6-bit minute and
    // a 6-bit second, 38 bits in all; the top two bits of b[0] are ignored.
    t.year = ((b[0] & 0x3Fu) << 6) | (b[1] >> 2);
    t.month = ((b[1] & 0x3u) << 2) | (b[2] >> 6);
    t.day = (b[2] >> 1) & 0x1Fu;
    t.hour = ((b[2] & 0x1u) << 4) | (b[3] >> 4);
    t.minute = ((b[3] & 0xFu) << 2) | (b[4] >> 6);
    t.second = b[4] & 0x3Fu;
    return t;
}

// The expiry as Entry keeps it: 0 for KeePass's "never" and for a time that
// is no date at all (some writers store zeros).
uint64_t expiryTime(const uint8_t* p) {
    const PackedTime t = unpackTime(p);
    const bool never =
        t.year == 2999 && t.month == 12 && t.day == 28 && t.hour == 23 && t.minute == 59 && t.second == 59;
    return never || !t.valid() ? 0 : packedTime(p);
}

int readGroup(FieldReader& r, bool first, const uint8_t* header, Database& db, Group& g) {
    Field f;
    while (true) {
        if (!r.next(f)) {
            return KPL_INVALID_FILESTRUCTURE;
        }
        switch (static_cast<GroupField>(f.type)) {
        case GroupField::ExtraData:
            // Only the first group's extra data is checked; in later groups the field is skipped
            // like an unknown one.
            if (first) {
                if (const int st = checkExtraData(f, header); st != KPL_SUCCESS) {
                    return st;
                }
            }
            break;
        case GroupField::Id:
            // A fixed-size field may be longer than the size KeePass requires, and then only its
            // leading bytes are read; a shorter one fails the whole parse.
            if (f.size < kU32Size) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            g.record.uGroupId = le32(f.data);
            break;
        case GroupField::Name:
            // The text lives either in the body or in db.decodedTexts, so it stays valid as long
            // as db holds both.
            g.record.pszGroupName = const_cast<char*>(db.fieldText(f.data, f.size));
            break;
        case GroupField::Created:
        case GroupField::LastModified:
        case GroupField::LastAccessed:
        case GroupField::Expires:
            if (f.size < kTimeSize) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            break;
        case GroupField::Image:
            if (f.size < kU32Size) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            g.record.uImageId = le32(f.data);
            break;
        case GroupField::Level:
            if (f.size < kU16Size) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            g.level = le16(f.data);
            break;
        case GroupField::Flags:
            if (f.size < kU32Size) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            g.flags = le32(f.data);
            break;
        case GroupField::End:
            return KPL_SUCCESS;
        default:
            break; // unknown fields are skipped, as KeePass does
        }
    }
}

int readEntry(FieldReader& r, Database& db, Entry& e) {
    Field f;
    while (true) {
        if (!r.next(f)) {
            return KPL_INVALID_FILESTRUCTURE;
        }
        switch (static_cast<EntryField>(f.type)) {
        case EntryField::Uuid:
            if (f.size < kUuidSize) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            std::memcpy(e.uuid.data(), f.data, kUuidSize);
            e.hasUuid = true;
            break;
        case EntryField::GroupId:
            if (f.size < kU32Size) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            e.groupId = le32(f.data);
            break;
        case EntryField::Image:
            if (f.size < kU32Size) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            e.image = le32(f.data);
            break;
        case EntryField::Title:
            e.title = db.fieldText(f.data, f.size);
            break;
        case EntryField::Url:
            e.url = db.fieldText(f.data, f.size);
            break;
        case EntryField::UserName:
            e.username = db.fieldText(f.data, f.size);
            break;
        case EntryField::Password:
            e.password = db.fieldText(f.data, f.size);
            break;
        case EntryField::Notes:
            e.notes = db.fieldText(f.data, f.size);
            break;
        case EntryField::Created:
        case EntryField::LastModified:
        case EntryField::LastAccessed:
        case EntryField::Expires:
            // All four times must have 5 bytes, but only the last modification and the expiry are
            // kept.
            if (f.size < kTimeSize) {
                return KPL_INVALID_FILESTRUCTURE;
            }
            if (static_cast<EntryField>(f.type) == EntryField::LastModified) {
                e.lastModified = packedTime(f.data);
            } else if (static_cast<EntryField>(f.type) == EntryField::Expires) {
                e.expiry = expiryTime(f.data);
            }
            break;
        case EntryField::AttachmentName:
            e.binaryDesc = db.fieldText(f.data, f.size);
            break;
        case EntryField::AttachmentData:
            // KeePass keeps the data only when there is some.
            e.binaryData = f.size != 0 ? f.data : nullptr;
            e.binaryLength = f.size;
            break;
        case EntryField::End:
            return KPL_SUCCESS;
        default:
            break;
        }
    }
}

bool isMetaStream(const Entry& e) {
    // An entry is a meta-stream only when all six marks hold: non-empty data, icon 0, the
    // description bin-stream, the title Meta-Info, the user name SYSTEM and the URL $.
    return e.binaryLength > 0 && e.image == 0 && std::strcmp(e.binaryDesc, "bin-stream") == 0 &&
           std::strcmp(e.title, "Meta-Info") == 0 && std::strcmp(e.username, "SYSTEM") == 0 &&
           std::strcmp(e.url, "$") == 0;
}

} // namespace

PackedTime unpackTime(const uint8_t* p) {
    return unpackBytes(p);
}

PackedTime unpackTime(uint64_t packedPlusOne) {
    // Reverses packedTime: it subtracts the 1 and writes the low 40 bits back as five big-endian
    // bytes for unpackBytes.
    const uint64_t v = packedPlusOne - 1;
    uint8_t b[kTimeSize];
    for (uint32_t i = 0; i < kTimeSize; ++i) {
        b[i] = static_cast<uint8_t>(v >> (8 * (kTimeSize - 1 - i)));
    }
    return unpackBytes(b);
}

int parseBody(const uint8_t* body, size_t size, uint32_t groupCount, uint32_t entryCount, const uint8_t* header,
              Database& db) {
    // Everything from an earlier parse is dropped first, the group index included, so that
    // groupById rebuilds the index for the new groups.
    db.groups.clear();
    db.dropGroupIndex();
    db.entries.clear();
    db.visibleEntries.clear();
    db.decodedTexts.clear();
    // Every record needs at least its end marker, so the counts cannot promise
    // more records than the body can hold; this also bounds the reservations.
    if ((uint64_t{groupCount} + entryCount) * kFieldHeaderSize > size) {
        return KPL_INVALID_FILESTRUCTURE;
    }
    db.groups.reserve(groupCount);
    db.entries.reserve(entryCount);
    FieldReader r(body, body + size);
    for (uint32_t i = 0; i < groupCount; ++i) {
        Group& g = db.groups.emplace_back();
        g.record.pszGroupName = const_cast<char*>("");
        // On failure the records read so far stay in db, and the caller gets only the status.
        if (const int st = readGroup(r, i == 0, header, db, g); st != KPL_SUCCESS) {
            return st;
        }
    }
    for (uint32_t i = 0; i < entryCount; ++i) {
        Entry& e = db.entries.emplace_back();
        if (const int st = readEntry(r, db, e); st != KPL_SUCCESS) {
            return st;
        }
        e.metaStream = isMetaStream(e);
        // A nonzero expiry here is always a packed local time, hence kLocalExpiry. A nonzero image
        // is a standard icon other than the first.
        if (e.expiry != 0) {
            e.facts |= kLocalExpiry;
        }
        if (e.image != 0) {
            e.facts |= kOwnIcon;
        }
    }
    // The pointers are taken only after every entry is in place, so no later growth of `entries`
    // can move what they point at.
    for (Entry& e : db.entries) {
        if (!e.metaStream) {
            db.visibleEntries.push_back(&e);
        }
    }
    // This runs last, once every group has been read, because a group's parent is found among the
    // groups before it in file order.
    db.setGroupPaths(parentsFromLevels(db.groups));
    return KPL_SUCCESS;
}

} // namespace kdb
