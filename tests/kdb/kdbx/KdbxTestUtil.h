#pragma once

// Helpers shared by the KeePass 2 file tests: a small database with something of
// every kind, writer options that keep the key derivation cheap, and byte edits.

#include "KdbTestUtil.h"
#include "KdbxWriter.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kdbxtest {

namespace kw = kdbxwriter;

// KDBX 4.0 (or the version given), AES-256, AES-KDF with one round, gzip,
// password "pw".
inline kw::Options fast(uint16_t major = 4, uint16_t minor = 0) {
    kw::Options o;
    o.major = major;
    o.minor = minor;
    o.password = "pw";
    o.aesRounds = 1;
    return o;
}

inline std::string blob(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
    }
    return s;
}

// Root "Root": "Top"; group "G": "One" (custom and protected fields, tags, two
// attachments, one of them protected, history), "Two" (references to One); the recycle bin: "Gone".
inline kw::Database small() {
    kw::Database db;
    db.root = kw::Group("Root", kw::uuidOf(1));
    auto top = kw::entry("Top", "u0", "p0");
    top.uuid = kw::uuidOf(100);
    db.root.entries.push_back(top);

    kw::Group g("G", kw::uuidOf(2));
    auto one = kw::entry("One", "alice", "s3cret", "https://one.example", "first\nsecond");
    one.uuid = kw::uuidOf(101);
    one.set("Custom", "x & <y>").set("PIN", "1234", true);
    one.tags = "a;b";
    one.attachments.emplace_back("a.txt", "hello");
    one.attachments.emplace_back("b.bin", blob(3000));
    // Protected: in 2.x and 3.x its bytes go through the inner stream, ahead of
    // (3.x pool in Meta) or among (2.x, inside the entry) the protected fields.
    one.attachments.back().protect = true;
    one.history.push_back(kw::entry("One old", "alice", "old"));
    g.entries.push_back(one);
    auto two = kw::entry("Two", kw::ref('U', one.uuid), kw::ref('P', one.uuid));
    two.uuid = kw::uuidOf(102);
    g.entries.push_back(two);
    db.root.groups.push_back(g);

    kw::Group bin("Recycle Bin", kw::uuidOf(3));
    auto gone = kw::entry("Gone", "x", "y");
    gone.uuid = kw::uuidOf(103);
    bin.entries.push_back(gone);
    db.root.groups.push_back(bin);
    db.recycleBin = bin.uuid;
    return db;
}

inline std::string flipped(std::string bytes, size_t offset, uint8_t mask = 0x01) {
    bytes[offset] = static_cast<char>(bytes[offset] ^ mask);
    return bytes;
}

inline std::string withU32(std::string bytes, size_t offset, uint32_t v) {
    bytes.replace(offset, 4, kw::u32le(v));
    return bytes;
}

inline void setField(std::vector<kw::HeaderField>& fields, uint8_t id, const std::string& data) {
    for (kw::HeaderField& f : fields) {
        if (f.id == id) {
            f.data = data;
            return;
        }
    }
    fields.insert(fields.end() - 1, kw::HeaderField{id, data}); // before the end field
}

inline void dropField(std::vector<kw::HeaderField>& fields, uint8_t id) {
    fields.erase(std::remove_if(fields.begin(), fields.end(), [id](const kw::HeaderField& f) { return f.id == id; }),
                 fields.end());
}

inline void setItem(std::vector<kw::VariantItem>& items, const std::string& key, uint8_t type,
                    const std::string& value) {
    for (kw::VariantItem& item : items) {
        if (item.key == key) {
            item.type = type;
            item.value = value;
            return;
        }
    }
    items.push_back({type, key, value});
}

inline void dropItem(std::vector<kw::VariantItem>& items, const std::string& key) {
    items.erase(std::remove_if(items.begin(), items.end(), [&key](const kw::VariantItem& i) { return i.key == key; }),
                items.end());
}

} // namespace kdbxtest
