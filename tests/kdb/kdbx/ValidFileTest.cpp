// KeePass 2 files that must open, written by the test writer in every
// combination of format, outer cipher, key derivation, compression and inner
// stream the contract accepts (Argon2d, Argon2id, ChaCha20 and Twofish among
// them, which few other programs write), and with every kind of master key;
// each shows the same accounts through the C entry points.

#include "KdbxTestUtil.h"

#include <KeePassLibC.h>

#include <gtest/gtest.h>

#include <cstring>

using kdbtest::Manager;
using kdbtest::str;
using kdbtest::TempDir;
using namespace kdbxtest;

namespace {

// Looks the entry's group up by the group ID the entry carries, on the same manager, and returns
// that group's name.
std::string groupOf(Manager& m, PPwEntry e) {
    return str(PG_GetName(GetGroupById(m.get(), PE_GetGroupID(e))));
}

// A null data pointer gives an empty string. Otherwise the reported length bounds the copy, so
// zero bytes inside the data are kept. blob's bytes, i*7+3 masked to a byte, run through every
// value from 0 to 255, so a copy that stopped at a zero byte would fail the comparison.
std::string attachment(PPwEntry e, uint32_t i) {
    const uint8_t* data = PE_GetBinaryDataN(e, i);
    const uint32_t n = PE_GetBinaryDataLengthN(e, i);
    return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), n);
}

// What small() must look like once opened.
void expectSmall(Manager& m, const std::string& label) {
    // Every failure reported inside this function is tagged with the label, so a failing
    // combination of format and options is named.
    SCOPED_TRACE(label);
    // Every written version, from 2.0 through 4.1, must report the same format code, 2.
    EXPECT_EQ(GetDatabaseFormat(m.get()), 2u);
    const kw::Uuid root = kw::uuidOf(1);
    // The assertion comes before memcmp so that a null UUID ends the check rather than being
    // dereferenced.
    ASSERT_NE(GetRootGroupUuid(m.get()), nullptr);
    EXPECT_EQ(std::memcmp(GetRootGroupUuid(m.get()), root.data(), 16), 0);
    // Four entries in the order small() adds them: Top at the root, One and Two in G, Gone in the
    // recycle bin. One's history version does not count as an entry.
    ASSERT_EQ(GetNumberOfEntries(m.get()), 4u);
    PPwEntry top = GetEntry(m.get(), 0);
    PPwEntry one = GetEntry(m.get(), 1);
    PPwEntry two = GetEntry(m.get(), 2);
    PPwEntry gone = GetEntry(m.get(), 3);

    EXPECT_EQ(str(PE_GetTitle(top)), "Top");
    EXPECT_EQ(str(PE_GetPasswordPtr(top)), "p0");
    EXPECT_EQ(groupOf(m, top), "Root");

    EXPECT_EQ(str(PE_GetTitle(one)), "One");
    EXPECT_EQ(str(PE_GetUserName(one)), "alice");
    EXPECT_EQ(str(PE_GetPasswordPtr(one)), "s3cret");
    EXPECT_EQ(str(PE_GetURL(one)), "https://one.example");
    // Under the default mapping, the custom fields (the protected PIN among them) follow the
    // original notes after a blank line, as "Name: value" lines in the order they were set, with
    // the tags last.
    EXPECT_EQ(str(PE_GetNotes(one)), "first\nsecond\n\nCustom: x & <y>\nPIN: 1234\nTags: a;b");
    EXPECT_EQ(groupOf(m, one), "G");
    const kw::Uuid want = kw::uuidOf(101);
    ASSERT_NE(PE_GetUuid(one), nullptr);
    EXPECT_EQ(std::memcmp(PE_GetUuid(one), want.data(), 16), 0);
    ASSERT_EQ(PE_GetBinaryCount(one), 2u);
    EXPECT_EQ(str(PE_GetBinaryDescN(one, 0)), "a.txt");
    EXPECT_EQ(attachment(one, 0), "hello");
    EXPECT_EQ(str(PE_GetBinaryDescN(one, 1)), "b.bin");
    // EXPECT_TRUE is used rather than EXPECT_EQ so that a failure does not print two 3000-byte
    // strings.
    EXPECT_TRUE(attachment(one, 1) == blob(3000));
    // The single-attachment accessors report the first attachment: "a.txt", whose data "hello" is
    // 5 bytes long.
    EXPECT_EQ(str(PE_GetBinaryDesc(one)), "a.txt");
    EXPECT_EQ(PE_GetBinaryDataLength(one), 5u);

    // References resolved.
    EXPECT_EQ(str(PE_GetUserName(two)), "alice");
    // Two's user name and password are field references to One, so reading Two gives One's values.
    EXPECT_EQ(str(PE_GetPasswordPtr(two)), "s3cret");
    EXPECT_EQ(PE_GetBinaryCount(two), 0u);

    EXPECT_EQ(str(PE_GetTitle(gone)), "Gone");
    EXPECT_EQ(groupOf(m, gone), "Recycle Bin");
    // Only Gone lies in the group that db.recycleBin names, so only Gone is flagged.
    EXPECT_NE(PE_IsInRecycleBin(gone), 0);
    EXPECT_EQ(PE_IsInRecycleBin(one), 0);
    EXPECT_EQ(PE_IsInRecycleBin(top), 0);
}

// Gives a label text for the trace. Any cipher that is neither AES nor ChaCha20 is labelled
// Twofish.
const char* cipherName(kw::Cipher c) {
    return c == kw::Cipher::Aes256 ? "AES" : c == kw::Cipher::ChaCha20 ? "ChaCha20" : "Twofish";
}

const char* kdfName(kw::Kdf k) {
    return k == kw::Kdf::AesKdf ? "AES-KDF" : k == kw::Kdf::Argon2d ? "Argon2d" : "Argon2id";
}

// Each case writes small() with one set of options, reopens it and checks it against expectSmall.
TEST(ValidKdbx, EveryAcceptedCombinationOpensWithTheSameAccounts) {
    struct Version {
        uint16_t major, minor;
    };
    TempDir dir;
    const kw::Database db = small();
    for (const Version v : {Version{2, 0}, Version{3, 0}, Version{3, 1}, Version{4, 0}, Version{4, 1}}) {
        for (const kw::Cipher cipher : {kw::Cipher::Aes256, kw::Cipher::ChaCha20, kw::Cipher::Twofish}) {
            for (const kw::Kdf kdf : {kw::Kdf::AesKdf, kw::Kdf::Argon2d, kw::Kdf::Argon2id}) {
                // Versions before 4 are written only with AES-KDF. That leaves 3 versions × 3
                // ciphers × 2 compressions × 2 inner streams = 36 files, plus 2 × 3 × 3 × 2 × 2 =
                // 72 files for 4.x, 108 files in all.
                if (v.major < 4 && kdf != kw::Kdf::AesKdf) {
                    continue;
                }
                for (const kw::Compression compression : {kw::Compression::None, kw::Compression::Gzip}) {
                    for (const kw::InnerStream inner : {kw::InnerStream::Salsa20, kw::InnerStream::ChaCha20}) {
                        kw::Options o = fast(v.major, v.minor);
                        o.cipher = cipher;
                        o.kdf = kdf;
                        // The Argon2 cost is kept small so that the 4.x cases stay quick. These
                        // values have no effect when the key derivation is AES-KDF.
                        o.argonMemory = 64 * 1024;
                        o.argonLanes = 2;
                        o.argonIterations = 2;
                        o.compression = compression;
                        o.innerStream = inner;
                        // The 3000-byte attachment alone is larger than this block size.
                        o.blockSize = 1000; // several blocks
                        const std::string label = std::to_string(v.major) + "." + std::to_string(v.minor) + " " +
                                                  cipherName(cipher) + " " + kdfName(kdf) +
                                                  (compression == kw::Compression::Gzip ? " gzip" : "") +
                                                  (inner == kw::InnerStream::Salsa20 ? " Salsa20" : " ChaCha20");
                        // A new manager for each file, so nothing carries over from the previous
                        // case.
                        Manager m;
                        // Every case overwrites the same v.kdbx file.
                        ASSERT_EQ(m.open(dir.write("v.kdbx", kw::write(db, o)), "pw"), KPL_SUCCESS) << label;
                        expectSmall(m, label);
                    }
                }
            }
        }
    }
}

TEST(ValidKdbx, EveryKindOfMasterKeyOpens) {
    TempDir dir;
    std::string key32;
    // 32 raw bytes, 0xC0 through 0xDF.
    for (int i = 0; i < 32; ++i) {
        key32.push_back(static_cast<char>(0xC0 + i));
    }
    struct KeyCase {
        const char* name;
        std::string keyFile;
    } keyFiles[] = {
        {"32 bytes", key32},
        {"64 hex digits", "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF"},
        {"XML 1.0", kw::xmlKeyFile(key32, "1.0")},
        {"XML 2.0", kw::xmlKeyFile(key32, "2.0")},
        {"any other file", "hashed whole\n"},
    };
    // Each key file is tried with versions 3.1 and 4.1.
    for (const uint16_t major : {3, 4}) {
        for (const KeyCase& k : keyFiles) {
            const std::string label = std::to_string(major) + ".x " + k.name;
            const std::string keyPath = dir.write("k.key", k.keyFile);
            kw::Options both = fast(major, 1);
            // The password holds a two-byte UTF-8 character, so it only matches if both sides
            // treat its bytes the same way.
            both.password = "p\xC3\xA4ss";
            both.keyFile = k.keyFile;
            // A copy of the options that keeps the key file and drops the password.
            kw::Options alone = both;
            alone.hasPassword = false;
            const std::string bothPath = dir.write("both.kdbx", kw::write(small(), both));
            const std::string alonePath = dir.write("alone.kdbx", kw::write(small(), alone));
            {
                Manager m;
                // A file keyed with both must open when both are given.
                ASSERT_EQ(m.openWithKeyFile(bothPath, "p\xC3\xA4ss", keyPath), KPL_SUCCESS) << label;
                expectSmall(m, label);
            }
            {
                Manager m;
                // Either part on its own must give KPL_INVALID_KEY rather than some other error,
                // because both parts go into the key.
                EXPECT_EQ(m.openWithKeyFile(bothPath, nullptr, keyPath), KPL_INVALID_KEY) << label;
                EXPECT_EQ(m.open(bothPath, "p\xC3\xA4ss"), KPL_INVALID_KEY) << label;
            }
            {
                Manager m;
                // A file keyed only with a key file opens with a null password.
                ASSERT_EQ(m.openWithKeyFile(alonePath, nullptr, keyPath), KPL_SUCCESS) << label;
                expectSmall(m, label + " alone");
            }
        }
    }
}

TEST(ValidKdbx, ANewOpenReplacesTheDatabaseAndAFailedOneLeavesNothing) {
    TempDir dir;
    const std::string good = dir.write("g.kdbx", kw::write(small(), fast()));
    // A different password and a different version, so this file cannot open with "pw".
    kw::Options other = fast(3, 1);
    other.password = "other";
    const std::string wrong = dir.write("w.kdbx", kw::write(small(), other));
    Manager m;
    ASSERT_EQ(m.open(good, "pw"), KPL_SUCCESS);
    ASSERT_EQ(GetNumberOfEntries(m.get()), 4u);
    // The failed open on a manager that already holds a database also clears it: no entries, no
    // format, no root UUID.
    EXPECT_EQ(m.open(wrong, "pw"), KPL_INVALID_KEY);
    EXPECT_EQ(GetNumberOfEntries(m.get()), 0u);
    EXPECT_EQ(GetEntry(m.get(), 0), nullptr);
    EXPECT_EQ(GetDatabaseFormat(m.get()), 0u);
    EXPECT_EQ(GetRootGroupUuid(m.get()), nullptr);
    // The same manager still opens a good file after a failed open.
    ASSERT_EQ(m.open(good, "pw"), KPL_SUCCESS);
    expectSmall(m, "again");
}

// The root group's UUID names the database whatever the seeds of a save; a
// root group without a UUID of its own (missing, all zeros, not 16 bytes)
// names nothing. The groups below keep theirs, so the recycle bin is found.
TEST(ValidKdbx, TheRootGroupUuidNamesTheDatabaseAcrossSaves) {
    TempDir dir;
    const std::string one = kw::write(small(), fast());
    const std::string two = kw::write(small(), fast());
    // Two saves of the same database differ because the writer draws new seeds, so a matching root
    // UUID comes from the content.
    ASSERT_NE(one, two); // new seeds
    Manager m;
    for (const std::string& bytes : {one, two}) {
        ASSERT_EQ(m.open(dir.write("saved.kdbx", bytes), "pw"), KPL_SUCCESS);
        expectSmall(m, "saved");
    }
    // A null manager gives no root UUID.
    EXPECT_EQ(GetRootGroupUuid(nullptr), nullptr);

    // Replaced in the document of a database without attachments: one entry
    // at the root, one in the recycle bin.
    kw::Database db;
    db.root = kw::Group("Root", kw::uuidOf(1));
    db.root.entries.push_back(kw::entry("Top", "u0", "p0"));
    kw::Group bin("Recycle Bin", kw::uuidOf(3));
    bin.entries.push_back(kw::entry("Gone", "x", "y"));
    db.root.groups.push_back(bin);
    db.recycleBin = bin.uuid;
    // The layout receives the XML document that the writer encrypted, so it can be edited and
    // written again.
    kw::Layout layout;
    ASSERT_FALSE(kw::write(db, fast(), &layout).empty());
    const kw::Uuid root = kw::uuidOf(1);
    // The exact element for the root's UUID. uuidOf(1) belongs only to the root, so find gives the
    // root's element.
    const std::string element =
        "<UUID>" + kw::base64(std::string(reinterpret_cast<const char*>(root.data()), root.size())) + "</UUID>";
    const size_t at = layout.xml.find(element);
    ASSERT_NE(at, std::string::npos);
    // The replacements cover, in turn, the cases the comment above lists: the element removed, all
    // zeros, not 16 bytes, and text that is not base64.
    for (const std::string& replacement : {std::string(), std::string("<UUID>AAAAAAAAAAAAAAAAAAAAAA==</UUID>"),
                                           std::string("<UUID>AAEC</UUID>"), std::string("<UUID>not*base64</UUID>")}) {
        SCOPED_TRACE(replacement);
        std::string xml = layout.xml;
        xml.replace(at, element.size(), replacement);
        kw::Options options = fast();
        // options.xml makes the writer encrypt this edited document in place of the one it builds
        // from db.
        options.xml = xml;
        ASSERT_EQ(m.open(dir.write("odd.kdbx", kw::write(db, options)), "pw"), KPL_SUCCESS);
        EXPECT_EQ(GetRootGroupUuid(m.get()), nullptr);
        ASSERT_EQ(GetNumberOfEntries(m.get()), 2u);
        // Entry 1 is Gone. The recycle bin is still found through its own group UUID even though
        // the root has none.
        EXPECT_NE(PE_IsInRecycleBin(GetEntry(m.get(), 1)), 0);
    }
}

// The run's mapping choices reach the reader and the mapping through the
// manager, in every format: old passwords are kept only when asked for
// (protected ones among other protected values, so the inner stream stays in
// step), and the protected fields are named per entry.
TEST(ValidKdbx, TheRunsChoicesShapeTheNotes) {
    kw::Database db;
    db.root = kw::Group("Root", kw::uuidOf(1));
    // Its password is empty, and the private key is the only protected field.
    auto passkey = kw::entry("Site", "alice", "", "https://example.com", "n");
    passkey.set("KPEX_PASSKEY_PRIVATE_KEY_PEM", "PEM", true)
        .set("KPEX_PASSKEY_RELYING_PARTY", "example.com")
        .set("KPEX_PASSKEY_USERNAME", "alice");
    auto fields = kw::entry("Fields", "bob", "pw", "", "");
    fields.set("PIN", "1234", true).set("Plain", "x");
    auto versions = kw::entry("Versions", "carol", "now", "", "v");
    auto older = kw::entry("Versions", "carol", "older");
    older.set("Secret", "hidden", true); // a protected value of a version, between the passwords
    // Three versions, oldest first. Only two "Previous password" lines are expected, none for the
    // version whose password equals the current "now".
    versions.history = {older, kw::entry("Versions", "carol", "newer"), kw::entry("Versions", "carol", "now")};
    auto after = kw::entry("After", "dave", "after-pw");
    after.set("Token", "t0k", true);
    db.root.entries = {passkey, fields, versions, after};

    // With the default flags the passkey is not carried, and a line telling the user so is added
    // to the notes.
    const std::string passkeyLine =
        "n\n\nPasskey: example.com (alice) - not carried: register a new passkey with this site";
    struct Case {
        const char* name;
        uint32_t flags;
        std::string site, fields, versions;
        std::vector<std::vector<std::string>> names; // per entry
    };
    // Only the passkey entry's protected names differ between the two cases. Its private key is
    // named only when passkeys are carried. With KPL_MAP_LEAVE_PROTECTED_FIELDS, the PIN and Token
    // values stay out of the notes.
    const Case cases[] = {
        {"default", 0, passkeyLine, "PIN: 1234\nPlain: x", "v", {{}, {"PIN"}, {}, {"Token"}}},
        {"every choice",
         KPL_MAP_CARRY_PASSKEYS | KPL_MAP_HISTORY_PASSWORDS | KPL_MAP_LEAVE_PROTECTED_FIELDS,
         "n\n\nKPEX_PASSKEY_RELYING_PARTY: example.com\nKPEX_PASSKEY_USERNAME: alice",
         "Plain: x",
         // The writer gives every version the same time: the later stored is the newer.
         "v\n\nPrevious password (2020-01-02): newer\nPrevious password (2020-01-02): older",
         {{"KPEX_PASSKEY_PRIVATE_KEY_PEM"}, {"PIN"}, {}, {"Token"}}},
    };
    TempDir dir;
    // Formats 2.0, 3.1 and 4.0 place protected values differently in the inner stream, so the
    // mapping is checked in each.
    for (const auto& [major, minor] : {std::pair<uint16_t, uint16_t>{2, 0}, {3, 1}, {4, 0}}) {
        const std::string path = dir.write("c.kdbx", kw::write(db, fast(major, minor)));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(major));
            Manager m;
            // The flags are set before open, because they shape the mapping that happens during
            // open.
            ASSERT_EQ(SetMappingOptions(m.get(), c.flags), KPL_SUCCESS);
            ASSERT_EQ(m.open(path, "pw"), KPL_SUCCESS);
            ASSERT_EQ(GetNumberOfEntries(m.get()), 4u);
            EXPECT_EQ(str(PE_GetNotes(GetEntry(m.get(), 0))), c.site);
            EXPECT_EQ(str(PE_GetNotes(GetEntry(m.get(), 1))), c.fields);
            EXPECT_EQ(str(PE_GetNotes(GetEntry(m.get(), 2))), c.versions);
            // Token reaches the notes only under the default flags, and the password that follows
            // it in the inner stream still reads correctly.
            EXPECT_EQ(str(PE_GetNotes(GetEntry(m.get(), 3))), c.flags == 0 ? "Token: t0k" : "");
            EXPECT_EQ(str(PE_GetPasswordPtr(GetEntry(m.get(), 3))), "after-pw");
            // The flags never change the history count.
            EXPECT_EQ(PE_GetHistoryCount(GetEntry(m.get(), 2)), 3u);
            for (uint32_t i = 0; i < 4; ++i) {
                PPwEntry e = GetEntry(m.get(), i);
                std::vector<std::string> names;
                for (uint32_t n = 0; n < GetProtectedFieldCount(m.get(), e); ++n) {
                    names.push_back(str(GetProtectedFieldName(m.get(), e, n)));
                }
                EXPECT_EQ(names, c.names[i]) << i;
                // An index equal to the count is one past the end and gives null.
                EXPECT_EQ(GetProtectedFieldName(m.get(), e, GetProtectedFieldCount(m.get(), e)), nullptr);
            }
            // An entry of another manager, or no entry, names nothing.
            Manager other;
            ASSERT_EQ(other.open(path, "pw"), KPL_SUCCESS);
            // A manager names protected fields only for its own entries, even an entry at the same
            // index of the same file.
            EXPECT_EQ(GetProtectedFieldCount(m.get(), GetEntry(other.get(), 1)), 0u);
            EXPECT_EQ(GetProtectedFieldCount(m.get(), nullptr), 0u);
            EXPECT_EQ(GetProtectedFieldCount(nullptr, GetEntry(m.get(), 1)), 0u);
            EXPECT_EQ(GetProtectedFieldName(m.get(), GetEntry(other.get(), 1), 0), nullptr);
            // A pointer 8 bytes into a real entry is not taken for an entry.
            EXPECT_EQ(
                GetProtectedFieldCount(m.get(), static_cast<PPwEntry>(static_cast<char*>(GetEntry(m.get(), 1)) + 8)),
                0u);
        }
    }
    // A bit the library does not know is refused and changes nothing.
    Manager m;
    EXPECT_EQ(SetMappingOptions(m.get(), KPL_MAP_HISTORY_PASSWORDS), KPL_SUCCESS);
    // 8 is a bit the library does not know. The open that follows still shows previous passwords,
    // set by the call above, so the refused call left the flags unchanged.
    EXPECT_EQ(SetMappingOptions(m.get(), 8), KPL_INVALID_PARAM);
    EXPECT_EQ(SetMappingOptions(nullptr, 0), KPL_INVALID_PARAM);
    // fast() with no arguments writes version 4.0.
    const std::string path = dir.write("d.kdbx", kw::write(db, fast()));
    ASSERT_EQ(m.open(path, "pw"), KPL_SUCCESS);
    EXPECT_EQ(str(PE_GetNotes(GetEntry(m.get(), 2))),
              "v\n\nPrevious password (2020-01-02): newer\nPrevious password (2020-01-02): older");
}

} // namespace
