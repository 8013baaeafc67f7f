// Behaviour of the reader on databases made for the case: texts, meta-streams,
// orphaned entries, attachments, keys, and every kind of broken file.

#include "KdbTestUtil.h"
#include "KdbWriter.h"

#include "Database.h"
#include "FileReading.h"
#include "KdbKey.h"
#include "Text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

using kdbtest::Manager;
using kdbtest::str;
using kdbtest::TempDir;

namespace {

// Builds an entry in the given group. The default password "pw" matches fast()'s default, so most
// tests open their files with "pw".
kdbwriter::Entry entry(uint32_t group, std::string title, std::string password = "pw") {
    kdbwriter::Entry e;
    e.groupId = group;
    e.title = std::move(title);
    e.password = std::move(password);
    return e;
}

// One key-transformation round keeps writing cheap; this matters for loops that write thousands of
// files.
kdbwriter::Options fast(std::string password = "pw") {
    kdbwriter::Options o;
    o.password = std::move(password);
    o.rounds = 1;
    return o;
}

// Returns the titles in reader order, joined by commas. Hidden records do not appear, so the
// string shows exactly which entries survived.
std::string titles(Manager& m) {
    std::string out;
    for (uint32_t i = 0; i < GetNumberOfEntries(m.get()); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        out += str(PE_GetTitle(GetEntry(m.get(), i)));
    }
    return out;
}

// ---------------------------------------------------------------- texts

struct TextCase {
    const char* name;
    std::string field; // raw bytes as stored
    std::string want;  // UTF-8 handed out
};

TEST(FieldText, DecodesEveryWriterFormIntoProperUtf8) {
    const TextCase cases[] = {
        {"ascii", std::string("plain\0", 6), "plain"},
        {"size zero", "", ""},
        {"NUL ends the text", std::string("abc\0def\0", 8), "abc"},
        {"no terminating NUL", "abc", "abc"},
        {"two and three bytes", "\xC3\xA4\xE2\x82\xAC", "\xC3\xA4\xE2\x82\xAC"},
        // U+1F600 as KeePass writes it: two 3-byte surrogate halves.
        {"CESU-8 pair", "x\xED\xA0\xBD\xED\xB8\x80y", "x\xF0\x9F\x98\x80y"},
        {"standard 4 bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"lone high surrogate", "\xED\xA0\xBDz", "\xEF\xBF\xBDz"},
        {"lone low surrogate", "\xED\xB8\x80", "\xEF\xBF\xBD"},
        {"high surrogate at the end", "a\xED\xA0\xBD", "a\xEF\xBF\xBD"},
        {"invalid byte",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"Latin-1 byte", "caf\xE9", "caf\xEF\xBF\xBD"},
        {"truncated sequence", "ab\xE2\x82", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // The cases fix the decoding rules. Text stops at the first NUL. A surrogate pair written as
    // two 3-byte halves is joined into one 4-byte sequence. Every byte that cannot start or
    // continue a valid sequence becomes its own U+FFFD. For example, the truncated "\xE2\x82"
    // gives two replacements and the 4-byte value beyond U+10FFFF gives four.
    for (const TextCase& c : cases) {
        EXPECT_EQ(kdb::decodeFieldText(reinterpret_cast<const uint8_t*>(c.field.data()), c.field.size()), c.want)
            << c.name;
    }
}

TEST(FieldText, ReachesCallersThroughTheEntryPoints) {
    TempDir dir;
    kdbwriter::Database db;
    // The group name, title and username go through the same decoding as the direct test above.
    db.groups = {{1, "Gr\xC3\xBC\xC3\x9F"
                     "e \xED\xA0\xBC\xED\xBC\x8D"}}; // "Grüße 🌍" in CESU-8
    auto e = entry(1, "Emoji \xED\xA0\xBD\xED\xB8\x80");
    e.username = "user\xF0\x9F\x8E\x89";
    // The embedded NUL must cut the notes to "visible".
    e.notes = std::string("visible\0hidden", 14);
    db.entries.push_back(e);
    // Both body ciphers, so the test writer's Twofish output is checked too.
    for (auto cipher : {kdbwriter::Cipher::Aes, kdbwriter::Cipher::Twofish}) {
        kdbwriter::Options o = fast();
        o.cipher = cipher;
        Manager m;
        // Each cipher writes a fresh file over t.kdb, and a new manager opens it.
        ASSERT_EQ(m.open(dir.write("t.kdb", kdbwriter::write(db, o)), "pw"), KPL_SUCCESS);
        PPwEntry got = GetEntry(m.get(), 0);
        EXPECT_EQ(str(PE_GetTitle(got)), "Emoji \xF0\x9F\x98\x80");
        EXPECT_EQ(str(PE_GetUserName(got)), "user\xF0\x9F\x8E\x89");
        EXPECT_EQ(str(PE_GetNotes(got)), "visible");
        EXPECT_EQ(str(PG_GetName(GetGroupById(m.get(), 1))), "Gr\xC3\xBC\xC3\x9F"
                                                             "e \xF0\x9F\x8C\x8D");
    }
}

// ---------------------------------------------------------------- passwords

std::vector<std::string> candidates(const std::string& typed) {
    // Copies each SecretBytes candidate into a std::string so that whole lists compare with
    // EXPECT_EQ.
    std::vector<std::string> out;
    for (const kdb::SecretBytes& bytes : kdb::passwordCandidates(typed)) {
        out.emplace_back(bytes.begin(), bytes.end());
    }
    return out;
}

TEST(MasterPassword, CandidatesAreDistinctAndInKeePassOrder) {
    using V = std::vector<std::string>;
    // ASCII: all three encodings give the same bytes, so one transformation.
    EXPECT_EQ(candidates("secret"), V{"secret"});
    // é: CP-1252 and Latin-1 agree (one try), then the UTF-8 bytes.
    EXPECT_EQ(candidates("\xC3\xA9"), (V{"\xE9", "\xC3\xA9"}));
    // €: CP-1252 0x80; Latin-1 lacks it.
    EXPECT_EQ(candidates("\xE2\x82\xAC"), (V{"\x80", "\xE2\x82\xAC"}));
    // U+0080: Latin-1 has it, CP-1252 does not.
    EXPECT_EQ(candidates("\xC2\x80"), (V{"\x80", "\xC2\x80"}));
    // Outside both code pages: UTF-8 only.
    EXPECT_EQ(candidates("\xE6\x97\xA5"), V{"\xE6\x97\xA5"});
    // Not UTF-8 at all: the bytes as given.
    EXPECT_EQ(candidates("\xE9t\xE9"), V{"\xE9t\xE9"});
}

TEST(MasterPassword, OpensWhateverEncodingTheWriterHashed) {
    TempDir dir;
    kdbwriter::Database db;
    db.groups = {{1, "G"}};
    db.entries.push_back(entry(1, "x"));
    const std::string typed = "p\xC3\xA4\xE2\x82\xAC"; // "pä€" as the user types it
    struct Case {
        const char* name;
        std::string writerBytes;
        int want;
    } cases[] = {
        {"cp1252", "p\xE4\x80", KPL_SUCCESS},
        {"utf8", typed, KPL_SUCCESS},
        {"other", "p\xE4", KPL_INVALID_KEY}, // Latin-1 cannot hold €, so this is not tried
    };
    // Each file hashes writerBytes and is opened with the typed text. Success means one of the
    // typed text's candidate encodings equals the writer's bytes.
    for (const Case& c : cases) {
        Manager m;
        EXPECT_EQ(
            m.open(dir.write(std::string(c.name) + ".kdb", kdbwriter::write(db, fast(c.writerBytes))), typed.c_str()),
            c.want)
            << c.name;
    }
}

// A wrong encoding whose key happens to give valid padding (about one file in
// 256) decrypts the body before the content hash refuses it; the next encoding
// must still find the cipher text intact.
TEST(MasterPassword, AWrongTryWithPlausiblePaddingDoesNotSpoilTheNext) {
    kdbwriter::Database db;
    db.groups = {{1, "G"}};
    db.entries.push_back(entry(1, "x"));
    const std::string typed = "\xC3\xA9"; // tried as 0xE9 first, then as these UTF-8 bytes
    const std::string wrong = "\xE9";
    TempDir dir;
    // Files are written one after another until one, decrypted under the wrong encoding, ends in
    // plausible padding. At about one file in 256, 20000 attempts leave a failure here very
    // unlikely.
    for (int attempt = 0; attempt < 20000; ++attempt) {
        const std::string file = kdbwriter::write(db, fast(typed));
        const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
        kdb::Header h;
        ASSERT_EQ(kdb::parseHeader(bytes, file.size(), h), KPL_SUCCESS);
        kdb::KeyParts parts;
        parts.hasPassword = true;
        // These key parts reproduce the first candidate tried for the typed text, the single byte
        // 0xE9.
        parts.password = wrong.data();
        parts.passwordSize = wrong.size();
        kdb::Key32 key{};
        ASSERT_TRUE(kdb::deriveBodyKey(h, parts, key));
        // The body is decrypted in a copy; the file bytes written below stay as the writer made
        // them.
        std::string body = file.substr(kdb::kHeaderSize);
        ASSERT_TRUE(kdb::cbcDecrypt(h.cipher, key, h.iv, reinterpret_cast<uint8_t*>(body.data()), body.size()));
        const auto n = static_cast<uint8_t>(body.back());
        // Skips the file unless the last byte n is between 1 and 16 and the last n bytes all equal
        // n. For example, a body ending in 03 03 03 passes.
        if (n < 1 || n > 16 || body.find_first_not_of(static_cast<char>(n), body.size() - n) != std::string::npos) {
            continue;
        }
        Manager m;
        // The first try gets past the padding and fails only on the content hash. The second try
        // must then decrypt the original cipher text, not the first try's output.
        EXPECT_EQ(m.open(dir.write("p.kdb", file), typed.c_str()), KPL_SUCCESS) << "after " << attempt << " files";
        EXPECT_EQ(titles(m), "x");
        return;
    }
    FAIL() << "no file with plausible padding under the wrong key";
}

// ---------------------------------------------------------------- records

TEST(MetaStreams, HiddenOnlyWhenEveryConditionHolds) {
    TempDir dir;
    kdbwriter::Database db;
    db.groups = {{1, "G"}};
    db.entries.push_back(kdbwriter::metaStream(1, "Simple UI State", "x")); // first: hidden
    db.entries.push_back(entry(1, "A"));
    db.entries.push_back(kdbwriter::metaStream(1, "", "x")); // empty notes: KeePass still hides it
    auto noData = kdbwriter::metaStream(1, "Empty", "");
    db.entries.push_back(noData);
    auto icon = kdbwriter::metaStream(1, "Icon", "x");
    icon.image = 1;
    db.entries.push_back(icon);
    auto lower = kdbwriter::metaStream(1, "Lower", "x");
    lower.title = "meta-info";
    db.entries.push_back(lower);
    auto user = kdbwriter::metaStream(1, "User", "x");
    user.username = "system";
    db.entries.push_back(user);
    auto url = kdbwriter::metaStream(1, "Url", "x");
    url.url = "$ ";
    db.entries.push_back(url);
    auto desc = kdbwriter::metaStream(1, "Desc", "x");
    desc.attachmentName = "bin-stream2";
    db.entries.push_back(desc);
    auto other = kdbwriter::metaStream(99, "Other group", "x"); // group id is not looked at
    db.entries.push_back(other);
    db.entries.push_back(entry(1, "B"));

    Manager m;
    ASSERT_EQ(m.open(dir.write("m.kdb", kdbwriter::write(db, fast())), "pw"), KPL_SUCCESS);
    // Only the first record and the ones in group 99 are hidden, because they meet every
    // condition. The record with empty notes is also hidden. Each record that differs in one field
    // stays visible: empty data, a non-zero icon, lower-case title, a username, a URL, or an
    // attachment name.
    EXPECT_EQ(titles(m), "A,Meta-Info,Meta-Info,meta-info,Meta-Info,Meta-Info,Meta-Info,B");
    EXPECT_EQ(str(PE_GetNotes(GetEntry(m.get(), 1))), "Empty");
    // The count by group excludes the hidden records and includes the six visible look-alikes,
    // giving A, B and six more.
    EXPECT_EQ(GetNumberOfItemsInGroupN(m.get(), 1), 8u);
}

// The process's time zone while it lives (POSIX TZ text), restored after.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        // Saves the old TZ before overwriting it. An empty optional records that TZ was unset, so
        // the destructor removes it instead of setting an empty value.
        if (const char* old = std::getenv("TZ")) {
            m_saved = old;
        }
        setenv("TZ", tz, 1);
        // tzset makes the C library's local-time functions pick up the new TZ at once, before the
        // next conversion.
        tzset();
    }
    ~TimeZone() {
        if (m_saved) {
            setenv("TZ", m_saved->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // Copying is deleted so that the saved TZ is restored exactly once.
    TimeZone(const TimeZone&) = delete;
    TimeZone& operator=(const TimeZone&) = delete;

private:
    std::optional<std::string> m_saved;
};

// What of a 1.x entry no account field holds: an icon other than the first,
// and an expiry, which KeePass stores as local time with 2999-12-28 23:59:59
// for "never". History, auto-type fields and passkeys are not in the format.
TEST(EntryFacts, IconAndExpiryOf1xEntries) {
    TempDir dir;
    kdbwriter::Database db;
    db.groups = {{1, "General"}};
    db.entries.push_back(entry(1, "never")); // the writer's default: KeePass's "never"
    auto icon = entry(1, "icon");
    icon.image = 7;
    db.entries.push_back(icon);
    auto expires = entry(1, "expires");
    // Field type 0x000C carries the expiry as the five packed bytes that packTime builds.
    expires.extraFields = {{0x000C, kdbwriter::packTime(2030, 6, 1, 12, 0, 0)}};
    db.entries.push_back(expires);
    auto nearlyNever = entry(1, "a second before never");
    nearlyNever.extraFields = {{0x000C, kdbwriter::packTime(2999, 12, 28, 23, 59, 58)}};
    db.entries.push_back(nearlyNever);
    auto zeros = entry(1, "zeros");
    zeros.extraFields = {{0x000C, std::string(5, '\0')}};
    db.entries.push_back(zeros);
    Manager m;
    ASSERT_EQ(m.open(dir.write("facts.kdb", kdbwriter::write(db, fast())), "pw"), KPL_SUCCESS);
    ASSERT_EQ(GetNumberOfEntries(m.get()), 5u);

    const int64_t noon = 1906545600; // 2030-06-01 12:00:00 UTC
    int64_t at = 0;
    {
        const TimeZone utc("UTC0");
        // A return of 1 means the entry expires, and the time is written to at.
        EXPECT_EQ(PE_GetExpiry(GetEntry(m.get(), 2), &at), 1);
        EXPECT_EQ(at, noon);
        EXPECT_EQ(PE_GetExpiry(GetEntry(m.get(), 3), &at), 1);
        // A time one second before the "never" value still counts as a real expiry.
        EXPECT_EQ(at, 32503420798);
        for (const uint32_t i : {0u, 1u, 4u}) {
            // The -1 sentinel checks that a return of 0 leaves at untouched. This covers the
            // writer's default, the icon-only entry and the all-zero time.
            at = -1;
            EXPECT_EQ(PE_GetExpiry(GetEntry(m.get(), i), &at), 0) << i;
            EXPECT_EQ(at, -1) << i;
        }
    }
    {
        // The same stored time two hours east of Greenwich is two hours earlier.
        const TimeZone east("EAST-2");
        EXPECT_EQ(PE_GetExpiry(GetEntry(m.get(), 2), &at), 1);
        EXPECT_EQ(at, noon - 2 * 3600);
    }

    // Only entry 1, written with image 7, reports its own icon; the others keep the writer's
    // default image.
    const int32_t wantIcon[] = {0, 1, 0, 0, 0};
    for (uint32_t i = 0; i < 5; ++i) {
        PPwEntry e = GetEntry(m.get(), i);
        EXPECT_EQ(PE_HasOwnIcon(e), wantIcon[i]) << i;
        EXPECT_EQ(PE_GetHistoryCount(e), 0u);
        EXPECT_EQ(PE_HasOwnAutoType(e), 0);
        EXPECT_EQ(PE_HasPasskey(e), 0);
    }

    // A KeePassX file: its first entry expires 2012-05-09 10:32, its second has an icon of its own.
    const TimeZone utc("UTC0");
    Manager x;
    ASSERT_EQ(x.open(std::string(KDB_FIXTURES_DIR) + "/keepassxc/basic.kdb", "masterpw"), KPL_SUCCESS);
    EXPECT_EQ(PE_GetExpiry(GetEntry(x.get(), 0), &at), 1);
    EXPECT_EQ(at, 1336559520);
    EXPECT_EQ(str(PE_GetTitle(GetEntry(x.get(), 1))), "Custom Icon");
    EXPECT_EQ(PE_HasOwnIcon(GetEntry(x.get(), 1)), 1);
}

TEST(Groups, OrphanedEntriesStayAndHaveNoGroup) {
    TempDir dir;
    kdbwriter::Database db;
    // The fourth value of each group is its image; the reader hands back 4 for group 9 below.
    db.groups = {{7, "Internet", 0, 1}, {9, "Backup", 0, 4}};
    db.entries.push_back(entry(7, "in group"));
    db.entries.push_back(entry(42, "missing group"));
    db.entries.push_back(entry(0, "group id 0"));
    // Ids 0 and 0xFFFFFFFF are used as group ids that no group has, just like 42.
    db.entries.push_back(entry(0xFFFFFFFF, "group id -1"));
    db.entries.push_back(entry(9, "backup"));
    Manager m;
    ASSERT_EQ(m.open(dir.write("o.kdb", kdbwriter::write(db, fast())), "pw"), KPL_SUCCESS);
    // Orphaned entries are neither dropped nor moved; they keep their file order.
    EXPECT_EQ(titles(m), "in group,missing group,group id 0,group id -1,backup");
    const uint32_t want[] = {7, 42, 0, 0xFFFFFFFF, 9};
    const bool hasGroup[] = {true, false, false, false, true};
    for (uint32_t i = 0; i < 5; ++i) {
        PPwEntry e = GetEntry(m.get(), i);
        EXPECT_EQ(PE_GetGroupID(e), want[i]);
        EXPECT_EQ(GetGroupById(m.get(), want[i]) != nullptr, hasGroup[i]) << i;
    }
    // The group record as the binding reads it: id, image, name pointer at 8.
    const auto* rec = static_cast<const KplGroupRecord*>(GetGroupById(m.get(), 9));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->uGroupId, 9u);
    EXPECT_EQ(rec->uImageId, 4u);
    // Two 32-bit fields, id and image, come before the name pointer.
    EXPECT_EQ(offsetof(KplGroupRecord, pszGroupName), 8u);
    EXPECT_EQ(str(rec->pszGroupName), "Backup");
}

// Lookup by id goes through an index of the open database's groups: every id
// is found whatever the order of the groups, the first of groups sharing an id
// wins (as a scan in file order gives), and the next database in the manager,
// even one with as many groups, answers with its own.
TEST(Groups, LookupByIdAnswersForTheOpenDatabase) {
    TempDir dir;
    kdbwriter::Database first;
    for (uint32_t i = 0; i < 300; ++i) {
        // 7919 shares no factor with 1000, so i * 7919 mod 1000 differs for every i below 1000.
        // For example, i = 1 gives 920 and i = 2 gives 839, all within 1 to 1000.
        const uint32_t id = (i * 7919u) % 1000u + 1u; // distinct, in no order
        first.groups.push_back({id, std::to_string(id) + " g"});
    }
    // This duplicate of groups[10]'s id comes last in the file. The loop below stops before it,
    // and lookup must still return groups[10].
    first.groups.push_back({first.groups[10].id, "same id, later"});
    first.entries.push_back(entry(first.groups[0].id, "e"));
    // Shifting every id by 5000 puts all of the second database's ids above the first's largest
    // id, 1000, so no id is shared.
    kdbwriter::Database second = first;
    for (kdbwriter::Group& g : second.groups) {
        g.id += 5000;
    }
    second.entries[0].groupId += 5000;

    Manager m;
    ASSERT_EQ(m.open(dir.write("first.kdb", kdbwriter::write(first, fast())), "pw"), KPL_SUCCESS);
    for (size_t i = 0; i + 1 < first.groups.size(); ++i) {
        PPwGroup g = GetGroupById(m.get(), first.groups[i].id);
        ASSERT_NE(g, nullptr) << i;
        EXPECT_EQ(str(PG_GetName(g)), first.groups[i].name);
        // The lookup must return the very same handle as GetGroup by index, not a copy.
        EXPECT_EQ(g, GetGroup(m.get(), static_cast<uint32_t>(i)));
    }
    // 1001 lies just above the largest id the formula can give.
    EXPECT_EQ(GetGroupById(m.get(), 1001), nullptr);

    ASSERT_EQ(m.open(dir.write("second.kdb", kdbwriter::write(second, fast())), "pw"), KPL_SUCCESS);
    // After the second open, the first database's ids must no longer be found.
    EXPECT_EQ(GetGroupById(m.get(), first.groups[0].id), nullptr);
    PPwGroup g = GetGroupById(m.get(), second.groups[10].id);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(str(PG_GetName(g)), second.groups[10].name);
    EXPECT_EQ(GetNumberOfItemsInGroupN(m.get(), second.groups[0].id), 1u);
}

TEST(Attachments, PointIntoTheOpenDatabaseUntilTheNextOpen) {
    TempDir dir;
    kdbwriter::Database db;
    db.groups = {{1, "G"}};
    auto withData = entry(1, "data");
    withData.attachmentName = "blob.bin";
    for (int i = 0; i < 5000; ++i) {
        // i * 31 wraps within a char, giving a pattern that a misplaced or shifted copy would
        // break.
        withData.attachmentData.push_back(static_cast<char>(i * 31));
    }
    db.entries.push_back(withData);
    auto descOnly = entry(1, "desc only");
    descOnly.attachmentName = "empty.txt";
    db.entries.push_back(descOnly);
    auto dataOnly = entry(1, "data only");
    // A single NUL byte of data and no name.
    dataOnly.attachmentData = std::string("\0", 1);
    db.entries.push_back(dataOnly);
    const std::string path = dir.write("a.kdb", kdbwriter::write(db, fast()));

    Manager m;
    ASSERT_EQ(m.open(path, "pw"), KPL_SUCCESS);
    PPwEntry e = GetEntry(m.get(), 0);
    // The pointers are taken now and checked at the end to prove they stay valid while the manager
    // keeps this database open.
    const uint8_t* bytes = PE_GetBinaryData(e);
    const char* title = PE_GetTitle(e);
    ASSERT_EQ(PE_GetBinaryDataLength(e), 5000u);
    EXPECT_EQ(str(PE_GetBinaryDesc(e)), "blob.bin");

    // An attachment with a name but no data gives a null pointer and a length of 0.
    EXPECT_EQ(PE_GetBinaryData(GetEntry(m.get(), 1)), nullptr);
    EXPECT_EQ(PE_GetBinaryDataLength(GetEntry(m.get(), 1)), 0u);
    EXPECT_EQ(str(PE_GetBinaryDesc(GetEntry(m.get(), 1))), "empty.txt");
    EXPECT_EQ(PE_GetBinaryDataLength(GetEntry(m.get(), 2)), 1u);
    EXPECT_EQ(str(PE_GetBinaryDesc(GetEntry(m.get(), 2))), "");

    // Work in another manager (and a failed open there) leaves this one alone.
    {
        Manager other;
        ASSERT_EQ(other.open(path, "pw"), KPL_SUCCESS);
        EXPECT_EQ(other.open(path, "wrong"), KPL_INVALID_KEY);
    }
    EXPECT_EQ(std::memcmp(bytes, withData.attachmentData.data(), 5000), 0);
    EXPECT_STREQ(title, "data");
}

// Files of a huge page or more are read into memory aligned to huge pages
// (so the kernel can back them with 2 MiB pages); every size, the ones that end
// just before, on and after a boundary included, comes back byte for byte.
TEST(FileRead, EverySizeComesBackWholeAndLargeOnesOnHugePages) {
    TempDir dir;
    // 2 MiB is the huge-page size named above.
    constexpr size_t kHuge = size_t{2} << 20;
    for (const size_t size : {size_t{0}, size_t{1}, kHuge - 1, kHuge, kHuge + 1, 5 * kHuge + 4321}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // Adding i / 4096 makes each 4 KiB page differ, so swapped or repeated pages would
            // fail the comparison.
            bytes[i] = static_cast<char>(i * 131 + i / 4096);
        }
        const std::string path = dir.write(std::to_string(size) + ".bin", bytes);
        kdb::FileBuffer file;
        ASSERT_EQ(kdb::readWholeFile(path.c_str(), file), KPL_SUCCESS);
        ASSERT_EQ(file.size(), size);
        // Even an empty file yields a buffer that tests true after a successful read.
        ASSERT_TRUE(file);
        EXPECT_EQ(std::memcmp(file.data(), bytes.data(), size), 0);
        if (size >= kHuge) {
            // Alignment is checked only from one huge page up; smaller files have no such rule.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(file.data()) % kHuge, 0u);
        }
        // A moved-from buffer tests false, and the moved-to buffer keeps the size.
        kdb::FileBuffer moved = std::move(file);
        EXPECT_FALSE(file);
        EXPECT_EQ(moved.size(), size);
    }
}

// An attachment larger than a huge page, ending inside the buffer's last one,
// is handed out whole from the file buffer.
TEST(Attachments, LargerThanAHugePageComeOutWhole) {
    TempDir dir;
    kdbwriter::Database db;
    db.groups = {{1, "G"}};
    auto big = entry(1, "big");
    big.attachmentName = "big.bin";
    // 5 MiB plus 777 bytes spans two full huge pages and ends partway into a third. The entry
    // "after" checks that parsing continues past it.
    big.attachmentData.resize((size_t{5} << 20) + 777);
    for (size_t i = 0; i < big.attachmentData.size(); ++i) {
        big.attachmentData[i] = static_cast<char>(i * 7 + i / 65536);
    }
    db.entries.push_back(big);
    db.entries.push_back(entry(1, "after"));
    const std::string path = dir.write("big.kdb", kdbwriter::write(db, fast()));

    Manager m;
    ASSERT_EQ(m.open(path, "pw"), KPL_SUCCESS);
    PPwEntry e = GetEntry(m.get(), 0);
    ASSERT_EQ(PE_GetBinaryDataLength(e), big.attachmentData.size());
    EXPECT_EQ(std::memcmp(PE_GetBinaryData(e), big.attachmentData.data(), big.attachmentData.size()), 0);
    EXPECT_EQ(titles(m), "big,after");
}

TEST(OtherEntryPoints, BehaveSensiblyOnAnOpenDatabaseAndOnNothing) {
    TempDir dir;
    kdbwriter::Database db;
    db.groups = {{3, "One"}, {5, "Two", 1}};
    db.entries = {entry(3, "a"), entry(5, "b"), entry(3, "c")};
    // "b" was modified last (2021 against the writer's 2020).
    db.entries[1].extraFields.push_back({0x000A, std::string("\x1f\x94\x42\x00\x00", 5)});
    db.entries.push_back(kdbwriter::metaStream(3, "Hidden", "x"));
    Manager m;
    ASSERT_EQ(m.open(dir.write("x.kdb", kdbwriter::write(db, fast())), "pw"), KPL_SUCCESS);

    // Group "One" holds a, c and the hidden record; the count of 2 shows hidden records are not
    // counted.
    EXPECT_EQ(GetNumberOfItemsInGroup(m.get(), "One"), 2u);
    EXPECT_EQ(GetNumberOfItemsInGroup(m.get(), "Two"), 1u);
    EXPECT_EQ(GetNumberOfItemsInGroup(m.get(), "Three"), 0u);
    EXPECT_EQ(GetNumberOfItemsInGroupN(m.get(), 5), 1u);
    EXPECT_EQ(GetGroupIdByIndex(m.get(), 1), 5u);
    // An index past the last group gives 0xFFFFFFFF for the id and null for the handle.
    EXPECT_EQ(GetGroupIdByIndex(m.get(), 2), 0xFFFFFFFFu);
    EXPECT_EQ(str(PG_GetName(GetGroup(m.get(), 0))), "One");
    EXPECT_EQ(GetGroup(m.get(), 2), nullptr);
    EXPECT_EQ(str(PE_GetTitle(GetLastEditedEntry(m.get()))), "b");
    // Creating and saving are refused, and the save must not leave a file behind.
    EXPECT_EQ(NewDatabase(m.get()), KPL_NOT_SUPPORTED);
    EXPECT_EQ(SaveDatabase(m.get(), dir.file("out.kdb").c_str()), KPL_NOT_SUPPORTED);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.kdb")));
    EXPECT_NE(str(GetKeePassVersionString()), "");

    // Null handles are errors, never crashes.
    EXPECT_EQ(InitManager(nullptr, 0), KPL_INVALID_PARAM);
    EXPECT_EQ(DeleteManager(nullptr), KPL_INVALID_PARAM);
    EXPECT_EQ(SetMasterKey(nullptr, "pw", 0, nullptr, nullptr, 0), KPL_INVALID_PARAM);
    EXPECT_EQ(OpenDatabase(nullptr, "x", nullptr), KPL_INVALID_PARAM);
    EXPECT_EQ(GetNumberOfEntries(nullptr), 0u);
    EXPECT_EQ(GetEntry(nullptr, 0), nullptr);
    EXPECT_EQ(GetLastEditedEntry(nullptr), nullptr);
    // A valid manager with a null entry is still refused, not dereferenced.
    EXPECT_EQ(UnlockEntryPassword(m.get(), nullptr), KPL_INVALID_PARAM);
    EXPECT_EQ(PE_GetTitle(nullptr), nullptr);
    EXPECT_EQ(PE_GetBinaryData(nullptr), nullptr);
    EXPECT_EQ(PE_GetBinaryDataLength(nullptr), 0u);
    EXPECT_EQ(PG_GetName(nullptr), nullptr);
    EXPECT_EQ(GetGroupById(nullptr, 1), nullptr);

    // A manager with nothing open hands out nothing.
    Manager empty;
    // A manager that never opened anything answers with zero counts and null handles.
    EXPECT_EQ(GetNumberOfEntries(empty.get()), 0u);
    EXPECT_EQ(GetLastEditedEntry(empty.get()), nullptr);
    EXPECT_EQ(GetNumberOfGroups(empty.get()), 0u);
}

// ---------------------------------------------------------------- keys

TEST(MasterKeyArguments, MeanWhatTheHeaderSays) {
    TempDir dir;
    // The key files cover 32 raw bytes, 64 hex digits, 64 characters with one that is not hex, and
    // arbitrary text. Each must open what the writer made with it.
    const std::string raw32 = dir.write("raw.key", std::string(32, '\x5A'));
    const std::string hex64 = dir.write("hex.key", std::string(64, 'a'));
    const std::string notHex = dir.write("nothex.key", std::string(63, 'a') + "g");
    const std::string other = dir.write("other.key", "<xml>any file at all</xml>\n");
    kdbwriter::Database db;
    db.groups = {{1, "G"}};
    db.entries.push_back(entry(1, "x"));

    for (const std::string& keyFile : {raw32, hex64, notHex, other}) {
        SCOPED_TRACE(keyFile);
        // An empty password means the file is sealed by the key file alone.
        kdbwriter::Options kfOnly = fast("");
        kfOnly.keyFilePath = keyFile;
        kdbwriter::Options both = fast("pw");
        both.keyFilePath = keyFile;
        const std::string a = dir.write("kf.kdb", kdbwriter::write(db, kfOnly));
        {
            Manager m;
            EXPECT_EQ(m.openWithKeyFile(a, nullptr, keyFile), KPL_SUCCESS);
        }
        {
            Manager m; // key file in the second argument with an empty password: key file only
            EXPECT_EQ(m.openWithKeyFile(a, "", keyFile), KPL_SUCCESS);
        }
        const std::string b = dir.write("both.kdb", kdbwriter::write(db, both));
        {
            Manager m;
            EXPECT_EQ(m.openWithKeyFile(b, "pw", keyFile), KPL_SUCCESS);
        }
        {
            Manager m;
            // A file sealed with both needs both: the key file alone or the password alone is a
            // wrong key.
            EXPECT_EQ(m.openWithKeyFile(b, nullptr, keyFile), KPL_INVALID_KEY);
            EXPECT_EQ(m.open(b, "pw"), KPL_INVALID_KEY);
        }
    }

    Manager m;
    const std::string plain = dir.write("p.kdb", kdbwriter::write(db, fast()));
    // No password and no key file is an argument error, not a key to try.
    EXPECT_EQ(SetMasterKey(m.get(), nullptr, 0, nullptr, nullptr, 0), KPL_INVALID_PARAM);
    // An empty password is kept (a KeePass 2 database may have it as its key);
    // KeePass 1.x has none, so a 1.x file refuses it as a wrong key.
    EXPECT_EQ(SetMasterKey(m.get(), "", 0, nullptr, nullptr, 0), KPL_SUCCESS);
    EXPECT_EQ(OpenDatabase(m.get(), plain.c_str(), nullptr), KPL_INVALID_KEY);
    // With the second argument 1 and no third argument, the first argument is read as a key-file
    // path, so a null first argument is refused. With a third argument, the first is the password
    // and the third the key file; in both forms a missing file reports a key-file read error.
    EXPECT_EQ(SetMasterKey(m.get(), nullptr, 1, nullptr, nullptr, 0), KPL_INVALID_PARAM);
    EXPECT_EQ(SetMasterKey(m.get(), dir.file("absent.key").c_str(), 1, nullptr, nullptr, 0), KPL_NOFILEACCESS_READ_KEY);
    EXPECT_EQ(SetMasterKey(m.get(), "pw", 1, dir.file("absent.key").c_str(), nullptr, 0), KPL_NOFILEACCESS_READ_KEY);
    // A failed SetMasterKey leaves no key behind.
    EXPECT_EQ(OpenDatabase(m.get(), plain.c_str(), nullptr), KPL_INVALID_PARAM);
}

// ---------------------------------------------------------------- bad input

std::string withU32(std::string bytes, size_t offset, uint32_t v) {
    // Writes v little-endian at offset into a copy; callers use it to overwrite header words.
    for (int i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return bytes;
}

std::string flipped(std::string bytes, size_t offset) {
    // Flips the lowest bit of one byte in a copy.
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    return bytes;
}

// A raw field for hand-made bodies.
std::string fld(uint16_t type, const std::string& data) {
    // The layout is a 2-byte type and a 4-byte length, both little-endian, then the data. For
    // example, fld(2, "G\0") is 02 00 02 00 00 00 'G' 00.
    std::string out;
    out.push_back(static_cast<char>(type & 0xFF));
    out.push_back(static_cast<char>(type >> 8));
    const auto n = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    return out + data;
}

// An empty field of type 0xFFFF ends a record. kGroup is a minimal group: id 1 in field 1 and the
// name "G" in field 2.
const std::string kEnd = fld(0xFFFF, "");
const std::string kGroup = fld(1, std::string("\x01\0\0\0", 4)) + fld(2, std::string("G\0", 2)) + kEnd;

std::string sealed(const std::string& body, uint32_t groups, uint32_t entries, kdbwriter::RawHeaderOverrides o = {}) {
    // Encrypts a hand-made body under a header that states the given group and entry counts. The
    // overrides replace chosen header words so each case can break one thing.
    return kdbwriter::encryptBody(body, groups, entries, fast(), o);
}

// KeePass 1.24+ extra data in the first group: header hash sub-field.
std::string extraDataGroup(const std::string& hash) {
    // Field 0 of the first group nests its own fields: field 1 carries the hash, field 2
    // thirty-two 'r' bytes, then an end marker. Group id 1 and the group's end follow.
    return fld(0, fld(1, hash) + fld(2, std::string(32, 'r')) + kEnd) + fld(1, std::string("\x01\0\0\0", 4)) + kEnd;
}

TEST(BadInput, EveryDamageHasItsOwnStatusAndOpensNothing) {
    TempDir dir;
    kdbwriter::Database db;
    db.groups = {{1, "G"}};
    db.entries.push_back(entry(1, "x"));
    const std::string good = kdbwriter::write(db, fast());
    const size_t size = good.size();

    kdbwriter::RawHeaderOverrides kdbx;
    // A second signature that the reader must recognise as the newer format and refuse as such.
    kdbx.signature2 = 0xB54BFB67;
    kdbwriter::RawHeaderOverrides tooManyGroups;
    tooManyGroups.groupCount = 0xFFFFFFFF;
    kdbwriter::RawHeaderOverrides oneMoreEntry;
    oneMoreEntry.entryCount = 2;

    // The header hash of the file that carries it is not known before it is
    // written, so a zero hash stands for "does not match".
    struct Case {
        const char* name;
        std::string bytes;
        int want;
    } cases[] = {
        {"empty file", "", KPL_INVALID_FILEHEADER},
        {"shorter than the header", good.substr(0, 123), KPL_INVALID_FILEHEADER},
        {"first signature", flipped(good, 0), KPL_INVALID_FILESIGNATURE},
        {"second signature", flipped(good, 4), KPL_INVALID_FILESIGNATURE},
        {"KDBX 2.x", withU32(good, 4, 0xB54BFB66), KPL_UNSUPPORTED_KDBX},
        {"KDBX sealed", sealed(kGroup, 1, 0, kdbx), KPL_UNSUPPORTED_KDBX},
        {"version 4", withU32(good, 12, 0x00040000), KPL_UNSUPPORTED_VERSION},
        {"pre-1.0 version", withU32(good, 12, 0x00020002), KPL_UNSUPPORTED_VERSION},
        {"no cipher flag", withU32(good, 8, 0x1), KPL_UNSUPPORTED_CIPHER},
        {"ARC4 only", withU32(good, 8, 0x5), KPL_UNSUPPORTED_CIPHER},
        {"header only", good.substr(0, 124), KPL_INVALID_KEY},
        {"cut inside a block", good.substr(0, size - 5), KPL_INVALID_FILESIZE},
        {"last block missing", good.substr(0, size - 16), KPL_INVALID_KEY},
        {"bit flip in last block", flipped(good, size - 1), KPL_INVALID_KEY},
        {"bit flip in first block", flipped(good, 130), KPL_INVALID_KEY},
        {"bit flip in master seed", flipped(good, 20), KPL_INVALID_KEY},
        {"bit flip in IV", flipped(good, 40), KPL_INVALID_KEY},
        {"bit flip in content hash", flipped(good, 60), KPL_INVALID_KEY},
        {"bit flip in transform seed", flipped(good, 100), KPL_INVALID_KEY},
        {"rounds changed", withU32(good, 120, 2), KPL_INVALID_KEY},
        {"group count changed", withU32(good, 48, 2), KPL_INVALID_FILESTRUCTURE},
        {"counts promise 4 billion groups", sealed(kGroup, 1, 0, tooManyGroups), KPL_INVALID_FILESTRUCTURE},
        {"one entry more than the body holds",
         kdbwriter::encryptBody(kdbwriter::encodeBody(db), 1, 1, fast(), oneMoreEntry), KPL_INVALID_FILESTRUCTURE},
        {"group without end marker", sealed(fld(1, std::string(4, '\1')), 1, 0), KPL_INVALID_FILESTRUCTURE},
        {"entry without end marker", sealed(kGroup + fld(4, std::string("t\0", 2)), 1, 1), KPL_INVALID_FILESTRUCTURE},
        {"field length beyond the body", sealed(kGroup + fld(4, "t").substr(0, 6) + "t", 1, 1),
         KPL_INVALID_FILESTRUCTURE},
        {"field length 4 GiB", sealed(std::string("\x02\x00\xff\xff\xff\xff", 6) + kEnd, 1, 0),
         KPL_INVALID_FILESTRUCTURE},
        {"half a field header", sealed(kGroup + "\x04", 1, 1), KPL_INVALID_FILESTRUCTURE},
        {"short group id", sealed(fld(1, "\1\0") + kEnd, 1, 0), KPL_INVALID_FILESTRUCTURE},
        {"short entry uuid", sealed(kGroup + fld(1, "0123456789") + kEnd, 1, 1), KPL_INVALID_FILESTRUCTURE},
        {"short time", sealed(kGroup + fld(9, "1234") + kEnd, 1, 1), KPL_INVALID_FILESTRUCTURE},
        {"header hash mismatch", sealed(extraDataGroup(std::string(32, '\0')), 1, 0), KPL_INVALID_FILESTRUCTURE},
        {"extra data without end", sealed(fld(0, fld(2, "r")) + kEnd, 1, 0), KPL_INVALID_FILESTRUCTURE},
        // Accepted oddities.
        {"empty header hash is skipped", sealed(extraDataGroup(""), 1, 0), KPL_SUCCESS},
        {"unknown field types are skipped", sealed(fld(0x77, "zz") + kGroup, 1, 0), KPL_SUCCESS},
        {"bytes after the last entry", sealed(kGroup + "trailing", 1, 0), KPL_SUCCESS},
        {"version 0x000300FF", withU32(sealed(kGroup, 1, 0), 12, 0x000300FF), KPL_SUCCESS},
        {"nothing at all", sealed("", 0, 0), KPL_SUCCESS},
    };
    // Every case rewrites the same path with a fresh manager. A refused file must leave no groups
    // and no entries.
    for (const Case& c : cases) {
        Manager m;
        const std::string path = dir.write("bad.kdb", c.bytes);
        EXPECT_EQ(m.open(path, "pw"), c.want) << c.name;
        if (c.want != KPL_SUCCESS) {
            EXPECT_EQ(GetNumberOfEntries(m.get()), 0u) << c.name;
            EXPECT_EQ(GetNumberOfGroups(m.get()), 0u) << c.name;
        }
    }
}

TEST(BadInput, KeePassHeaderHashCatchesAChangedHeader) {
    // Written by KeePass 1.24+: the first group carries a hash of the header.
    // The version is neither in the key nor in the content hash, so only that
    // hash can notice that it was changed.
    std::ifstream in(std::string(KDB_FIXTURES_DIR) + "/keepasskit/KeePass1_native_test.kdb",
                     std::ios::binary | std::ios::ate);
    // std::ios::ate opens the stream at its end, so tellg gives the size. max clamps a failed -1
    // to 0, and the assertion below catches a missing fixture.
    std::string original(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(original.data(), static_cast<std::streamsize>(original.size()));
    ASSERT_GT(original.size(), 124u);
    TempDir dir;
    Manager m;
    EXPECT_EQ(m.open(dir.write("same.kdb", original), "test"), KPL_SUCCESS);
    // Only the version word changes; the key and content hash still fit, so only the hash stored
    // in the first group can refuse it.
    EXPECT_EQ(m.open(dir.write("changed.kdb", withU32(original, 12, 0x00030003)), "test"), KPL_INVALID_FILESTRUCTURE);
}

TEST(BadInput, EveryTruncationFailsCleanly) {
    TempDir dir;
    kdbwriter::Database db;
    db.groups = {{1, "G"}};
    auto e = entry(1, "x");
    e.attachmentName = "a";
    e.attachmentData = std::string(100, 'z');
    db.entries.push_back(e);
    const std::string good = kdbwriter::write(db, fast());
    // Every prefix, from the empty file up to one byte short, must fail without crashing.
    for (size_t n = 0; n < good.size(); ++n) {
        Manager m;
        const int st = m.open(dir.write("cut.kdb", good.substr(0, n)), "pw");
        EXPECT_NE(st, KPL_SUCCESS) << n;
    }
}

TEST(BadInput, FileAccessAndArguments) {
    TempDir dir;
    Manager m;
    ASSERT_EQ(SetMasterKey(m.get(), "pw", 0, nullptr, nullptr, 0), KPL_SUCCESS);
    EXPECT_EQ(OpenDatabase(m.get(), nullptr, nullptr), KPL_INVALID_PARAM);
    // A null or empty path is an argument error; dir.file("") names the directory itself.
    EXPECT_EQ(OpenDatabase(m.get(), "", nullptr), KPL_INVALID_PARAM);
    EXPECT_EQ(OpenDatabase(m.get(), dir.file("absent.kdb").c_str(), nullptr), KPL_NOFILEACCESS_READ);
    EXPECT_EQ(OpenDatabase(m.get(), dir.file("").c_str(), nullptr), KPL_NOFILEACCESS_READ); // a directory
    // A FIFO without a writer would block a plain open() for ever.
    const std::string fifo = dir.file("fifo");
    // With no writer attached, only an open that does not block can return here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(OpenDatabase(m.get(), fifo.c_str(), nullptr), KPL_NOFILEACCESS_READ);
    // A FIFO given as the key file is refused in the same way.
    EXPECT_EQ(SetMasterKey(m.get(), "pw", 1, fifo.c_str(), nullptr, 0), KPL_NOFILEACCESS_READ_KEY);
    // A manager with no master key set refuses even a valid file as an argument error.
    Manager noKey;
    kdbwriter::Database db;
    db.groups = {{1, "G"}};
    EXPECT_EQ(OpenDatabase(noKey.get(), dir.write("k.kdb", kdbwriter::write(db, fast())).c_str(), nullptr),
              KPL_INVALID_PARAM);
}

TEST(BadInput, AFailedOpenClosesThePreviousDatabase) {
    TempDir dir;
    kdbwriter::Database db;
    db.groups = {{1, "G"}};
    db.entries.push_back(entry(1, "x"));
    const std::string path = dir.write("ok.kdb", kdbwriter::write(db, fast()));
    Manager m;
    ASSERT_EQ(m.open(path, "pw"), KPL_SUCCESS);
    ASSERT_EQ(GetNumberOfEntries(m.get()), 1u);
    // The failed open must also drop the database that was open before, leaving no entries.
    EXPECT_EQ(m.open(path, "wrong"), KPL_INVALID_KEY);
    EXPECT_EQ(GetNumberOfEntries(m.get()), 0u);
    EXPECT_EQ(GetEntry(m.get(), 0), nullptr);
}

} // namespace
