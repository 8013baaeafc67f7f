// The mapping of KeePass 2 texts onto the 1.x entry points, on plain data:
// field references (levels, cycles, case, unknown targets) and the extra
// lines that custom fields, TOTP fields, the expiry and entry tags add to the
// notes.

#include "KdbxMapping.h"
#include "Crypto.h"

#include <KeePassLibC.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using kdb::kdbx::CustomField;
using kdb::kdbx::EntryTexts;
using kdb::kdbx::SecretString;

namespace {

std::string s(const SecretString& v) {
    return std::string(v.data(), v.size());
}

SecretString sec(const std::string& v) {
    return SecretString(v.data(), v.size());
}

// Entry number n has the UUID 0n 00 .. 00 (n < 256) ...
EntryTexts entry(int n, const std::string& title = "", const std::string& user = "", const std::string& password = "",
                 const std::string& url = "", const std::string& notes = "") {
    EntryTexts e;
    e.uuid[0] = static_cast<uint8_t>(n);
    e.uuid[15] = 0xA5;
    e.hasUuid = true;
    e.title = sec(title);
    e.username = sec(user);
    e.password = sec(password);
    e.url = sec(url);
    e.notes = sec(notes);
    return e;
}

// ... which a reference writes as 32 hex digits.
std::string hex(int n, bool upper = true) {
    char b[40];
    std::snprintf(b, sizeof b, upper ? "%02X0000000000000000000000000000A5" : "%02x0000000000000000000000000000a5", n);
    return b;
}

std::string ref(char field, int n) {
    return std::string("{REF:") + field + "@I:" + hex(n) + "}";
}

struct RefCase {
    const char* name;
    std::vector<EntryTexts> (*entries)();
    std::string wantPassword; // of entry 0
};

std::vector<EntryTexts> one(EntryTexts a, EntryTexts b) {
    std::vector<EntryTexts> v;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    return v;
}

// Entry i's password refers to entry i+1's, `links` times; the last holds "end".
std::vector<EntryTexts> chain(int links) {
    std::vector<EntryTexts> v;
    for (int i = 0; i < links; ++i) {
        v.push_back(entry(i, "", "", ref('P', i + 1)));
    }
    v.push_back(entry(links, "", "", "end"));
    return v;
}

TEST(KdbxReferences, ResolveByTheContractsRules) {
    const RefCase cases[] = {
        {"whole field", [] { return one(entry(0, "", "", ref('P', 1)), entry(1, "", "", "secret")); }, "secret"},
        {"prefix and suffix", [] { return one(entry(0, "", "", "a" + ref('U', 1) + "b"), entry(1, "", "user", "")); },
         "auserb"},
        {"each letter",
         [] {
             return one(entry(0, "", "", ref('T', 1) + ref('U', 1) + ref('P', 1) + ref('A', 1) + ref('N', 1)),
                        entry(1, "t", "u", "p", "a", "n"));
         },
         "tupan"},
        {"any case",
         [] {
             return one(entry(0, "", "", "{ref:p@i:" + hex(1, false) + "}{Ref:u@I:" + hex(1) + "}"),
                        entry(1, "", "U", "P"));
         },
         "PU"},
        {"the same reference twice", [] { return one(entry(0, "", "", ref('U', 1) + ref('U', 1)), entry(1, "", "u")); },
         "uu"},
        {"unknown UUID stays", [] { return one(entry(0, "", "", ref('P', 9)), entry(1, "", "", "x")); }, ref('P', 9)},
        {"unknown field letter stays",
         [] { return one(entry(0, "", "", "{REF:X@I:" + hex(1) + "}"), entry(1, "", "", "x")); },
         "{REF:X@I:" + hex(1) + "}"},
        {"search other than by UUID stays",
         [] { return one(entry(0, "", "", "{REF:P@T:" + hex(1) + "}"), entry(1, "", "", "x")); },
         "{REF:P@T:" + hex(1) + "}"},
        {"31 hex digits stay",
         [] { return one(entry(0, "", "", "{REF:P@I:" + hex(1).substr(1) + "}"), entry(1, "", "", "x")); },
         "{REF:P@I:" + hex(1).substr(1) + "}"},
        {"other placeholders stay",
         [] { return one(entry(0, "", "", "{USERNAME}{" + ref('P', 1)), entry(1, "", "", "x")); }, "{USERNAME}{x"},
        {"N is the notes as stored",
         [] {
             EntryTexts target = entry(1, "", "", "", "", "stored");
             target.custom.push_back({sec("field"), sec("value")});
             target.tags = sec("t");
             return one(entry(0, "", "", ref('N', 1)), std::move(target));
         },
         "stored"},
        {"another field of the same entry is no cycle", [] { return one(entry(0, "", "me", ref('U', 0)), entry(1)); },
         "me"},
        {"a field referring to itself stays", [] { return one(entry(0, "", "", "x" + ref('P', 0)), entry(1)); },
         "x" + ref('P', 0)},
        {"a cycle stays as written where it closes",
         [] { return one(entry(0, "", "", "a" + ref('P', 1)), entry(1, "", "", "b" + ref('P', 0))); },
         "ab" + ref('P', 0)},
        {"a cycle through another field",
         [] { return one(entry(0, "", ref('P', 1), ref('U', 0)), entry(1, "", "", ref('U', 0))); }, ref('U', 0)},
        {"ten levels resolve", [] { return chain(10); }, "end"},
        {"the eleventh level stays as written", [] { return chain(11); }, ref('P', 11)},
    };
    for (const RefCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EntryTexts> entries = c.entries();
        ASSERT_EQ(kdb::kdbx::mapEntries(entries), KPL_SUCCESS);
        EXPECT_EQ(s(entries[0].password), c.wantPassword);
    }
}

// An entry without a UUID of its own has none to be referred to by: a
// reference to zeros finds nothing and stays as written.
TEST(KdbxReferences, AnEntryWithoutAUuidIsNoTarget) {
    std::vector<EntryTexts> v;
    v.push_back(entry(0, "T0"));
    v[0].uuid = {};
    v[0].hasUuid = false;
    const std::string zeros = "{REF:T@I:00000000000000000000000000000000}";
    v.push_back(entry(1, zeros));
    ASSERT_EQ(kdb::kdbx::mapEntries(v), KPL_SUCCESS);
    EXPECT_EQ(s(v[1].title), zeros);
}

TEST(KdbxReferences, EveryFieldResolvesFromTheStoredTexts) {
    // Entry 1 refers to entry 0, which refers to entry 2: entry 1 must get
    // entry 2's text even though entry 0 was mapped first.
    std::vector<EntryTexts> v;
    v.push_back(entry(0, ref('T', 2), ref('U', 2), ref('P', 2), ref('A', 2), ref('N', 2)));
    v.push_back(entry(1, ref('T', 0), ref('U', 0), ref('P', 0), ref('A', 0), ref('N', 0)));
    v.push_back(entry(2, "T2", "U2", "P2", "A2", "N2"));
    v[1].custom.push_back({sec("c"), sec("<" + ref('P', 0) + ">")});
    ASSERT_EQ(kdb::kdbx::mapEntries(v), KPL_SUCCESS);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(s(v[i].title), "T2");
        EXPECT_EQ(s(v[i].username), "U2");
        EXPECT_EQ(s(v[i].password), "P2");
        EXPECT_EQ(s(v[i].url), "A2");
    }
    EXPECT_EQ(s(v[0].notes), "N2");
    // Custom fields are resolved before they are folded into the notes.
    EXPECT_EQ(s(v[1].notes), "N2\n\nc: <P2>");
}

TEST(KdbxReferences, ExpansionBeyondTheLimitsIsRefused) {
    {
        // One text that grows past 64 MiB.
        std::vector<EntryTexts> v;
        std::string many;
        for (int i = 0; i < 2000; ++i) {
            many += ref('P', 1);
        }
        v.push_back(entry(0, "", "", many));
        v.push_back(entry(1, "", "", std::string(40000, 'x')));
        EXPECT_EQ(kdb::kdbx::mapEntries(v), KPL_KDBX_VALUE_TOO_LARGE);
    }
    {
        // References that multiply at every level but end in nothing: the
        // result is empty, the work is 100^10; refused instead of run.
        std::vector<EntryTexts> v;
        for (int i = 0; i < 10; ++i) {
            std::string hundred;
            for (int k = 0; k < 100; ++k) {
                hundred += ref('P', i + 1);
            }
            v.push_back(entry(i, "", "", hundred));
        }
        v.push_back(entry(10));
        EXPECT_EQ(kdb::kdbx::mapEntries(v), KPL_KDBX_VALUE_TOO_LARGE);
    }
}

struct NotesCase {
    const char* name;
    std::string notes;
    std::vector<std::pair<std::string, std::string>> custom;
    std::string tags;
    std::string want;
};

TEST(KdbxNotes, CustomFieldsAndTagsBecomeExtraLines) {
    const NotesCase cases[] = {
        {"nothing to add", "n", {}, "", "n"},
        {"nothing at all", "", {}, "", ""},
        {"one field, no notes", "", {{"k", "v"}}, "", "k: v"},
        {"notes then a blank line", "n", {{"k", "v"}}, "", "n\n\nk: v"},
        {"fields in stored order, then tags",
         "n",
         {{"b", "2"}, {"a", "1"}, {"B", "3"}},
         "x;y",
         "n\n\nb: 2\na: 1\nB: 3\nTags: x;y"},
        {"tags only", "", {}, "t1, t2", "Tags: t1, t2"},
        {"line breaks in values kept", "l1\nl2", {{"m", "a\nb\r\nc"}}, "", "l1\nl2\n\nm: a\nb\r\nc"},
        {"empty value", "", {{"empty", ""}}, "", "empty: "},
        {"notes ending in a line feed", "n\n", {{"k", "v"}}, "", "n\n\n\nk: v"},
    };
    for (const NotesCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EntryTexts> v;
        v.push_back(entry(0, "", "", "", "", c.notes));
        for (const auto& [k, val] : c.custom) {
            v[0].custom.push_back({sec(k), sec(val)});
        }
        v[0].tags = sec(c.tags);
        ASSERT_EQ(kdb::kdbx::mapEntries(v), KPL_SUCCESS);
        EXPECT_EQ(s(v[0].notes), c.want);
    }
}

// Rules 5a and 5c inside rule 5's list: the TOTP lines first, the fields they
// were made from left out, the other fields in stored order, then "Expires:",
// then "Tags:".
TEST(KdbxNotes, TotpLinesFirstExpiresBeforeTags) {
    ASSERT_TRUE(kdb::cryptoReady());           // the URIs are checked with Crypto's HMAC
    constexpr uint64_t kLeapDay = 63844848000; // 2024-02-29 23:59:59 UTC, as the reader keeps it
    const std::string seed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    const std::string uri = "otpauth://totp/T:u?secret=JBSWY3DPEHPK3PXP";
    const std::string canonical = "otpauth://totp/T:u?secret=" + seed + "&issuer=T&algorithm=SHA1&digits=6&period=30";
    const NotesCase cases[] = {
        {"a seed between two fields",
         "n",
         {{"a", "1"}, {"TOTP Seed", seed}, {"b", "2"}},
         "t",
         "n\n\nTOTP: " + canonical + "\na: 1\nb: 2\nTags: t"},
        {"two schemes that agree: one line",
         "",
         {{"TOTP Settings", "30;6"}, {"otp", canonical}, {"TOTP Seed", seed}},
         "",
         "TOTP: " + canonical},
        {"two that disagree: one line each, in scheme order",
         "",
         {{"TOTP Seed", seed}, {"otp", uri}},
         "",
         "TOTP: " + uri + "\nTOTP: " + canonical},
        {"unreadable: plain lines", "", {{"TOTP Seed", "not base32!"}, {"x", "y"}}, "", "TOTP Seed: not base32!\nx: y"},
        {"a field named like a scheme in another case is no scheme", "", {{"OTP", uri}}, "", "OTP: " + uri},
    };
    for (const NotesCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EntryTexts> v;
        v.push_back(entry(0, "T", "u", "", "", c.notes));
        for (const auto& [k, val] : c.custom) {
            v[0].custom.push_back({sec(k), sec(val)});
        }
        v[0].tags = sec(c.tags);
        ASSERT_EQ(kdb::kdbx::mapEntries(v), KPL_SUCCESS);
        EXPECT_EQ(s(v[0].notes), c.want);
    }
    {
        std::vector<EntryTexts> v;
        v.push_back(entry(0, "T", "u", "", "", "n"));
        v[0].custom.push_back({sec("otp"), sec(uri)});
        v[0].custom.push_back({sec("k"), sec("v")});
        v[0].tags = sec("t");
        v[0].expiry = kLeapDay;
        ASSERT_EQ(kdb::kdbx::mapEntries(v), KPL_SUCCESS);
        EXPECT_EQ(s(v[0].notes), "n\n\nTOTP: " + uri + "\nk: v\nExpires: 2024-02-29 23:59\nTags: t");
    }
}

TEST(KdbxNotes, TotpFactsForTheReceipt) {
    ASSERT_TRUE(kdb::cryptoReady()); // the URIs are checked with Crypto's HMAC
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> custom;
        bool conflict;
        bool unreadable;
    } cases[] = {
        {"none", {{"k", "v"}}, false, false},
        {"one readable", {{"TOTP Seed", "JBSWY3DPEHPK3PXP"}}, false, false},
        {"two that disagree", {{"TOTP Seed", "JBSWY3DPEHPK3PXP"}, {"otp", "key=GEZDGNBV"}}, true, false},
        {"one unreadable", {{"TOTP Seed", "JBSWY3DPEHPK3PXP"}, {"TimeOtp-Secret-Base32", "!!"}}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EntryTexts> v;
        v.push_back(entry(0, "T"));
        for (const auto& [k, val] : c.custom) {
            v[0].custom.push_back({sec(k), sec(val)});
        }
        ASSERT_EQ(kdb::kdbx::mapEntries(v), KPL_SUCCESS);
        EXPECT_EQ(v[0].totpConflict, c.conflict);
        EXPECT_EQ(v[0].totpUnreadable, c.unreadable);
    }
}

// Rule 5c's date in UTC, minutes cut (not rounded), across leap days and the
// ends of the years KeePass writes.
TEST(KdbxNotes, ExpiresLineIsTheUtcMinute) {
    const std::pair<uint64_t, const char*> cases[] = {
        {63844848000, "2024-02-29 23:59"}, {1, "0001-01-01 00:00"},           {315537897600, "9999-12-31 23:59"},
        {63087465631, "2000-03-01 00:00"}, {59931664441, "1900-02-28 12:34"},
    };
    for (const auto& [stored, want] : cases) {
        std::vector<EntryTexts> v;
        v.push_back(entry(0));
        v[0].expiry = stored;
        ASSERT_EQ(kdb::kdbx::mapEntries(v), KPL_SUCCESS);
        EXPECT_EQ(s(v[0].notes), std::string("Expires: ") + want);
    }
}

// Seconds since 0001-01-01 (plus 1, as the reader gives them) of a UTC day.
uint64_t day(int y, unsigned m, unsigned d, unsigned hour = 0) {
    y -= m <= 2 ? 1 : 0;
    const int era = y / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = int64_t{era} * 146097 + doe - 306;
    return static_cast<uint64_t>(days) * 86400 + hour * 3600 + 1;
}

struct Field {
    std::string key;
    std::string value;
    bool isProtected = false;
};

struct ExtrasCase {
    const char* name;
    uint32_t choices;
    std::string password;
    std::vector<Field> custom;
    std::vector<std::pair<uint64_t, std::string>> history; // stored order (oldest first)
    std::string want;                                      // the notes ("n" before them)
    std::vector<std::string> protectedNames;
};

const std::vector<Field> kPasskey = {
    {"KPEX_PASSKEY_CREDENTIAL_ID", "Y3JlZA"},
    {"KPEX_PASSKEY_GENERATED_USER_ID", "dXNlcg"},
    {"KPEX_PASSKEY_PRIVATE_KEY_PEM", "-----BEGIN PRIVATE KEY-----\nMIG\n-----END PRIVATE KEY-----", true},
    {"KPEX_PASSKEY_RELYING_PARTY", "webauthn.io"},
    {"KPEX_PASSKEY_USERNAME", "alice"},
    {"KPEX_PASSKEY_USER_HANDLE", "aGFuZGxl"},
};

std::vector<Field> with(std::vector<Field> a, const std::vector<Field>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr uint32_t kCarry = KPL_MAP_CARRY_PASSKEYS;
constexpr uint32_t kHistory = KPL_MAP_HISTORY_PASSWORDS;
constexpr uint32_t kLeave = KPL_MAP_LEAVE_PROTECTED_FIELDS;

const char kPasskeyLine[] = "Passkey: webauthn.io (alice) - not carried: register a new passkey with this site";

TEST(KdbxNotes, PasskeysOldPasswordsAndProtectedFieldsFollowTheRunsChoices) {
    const std::string pem = "KPEX_PASSKEY_PRIVATE_KEY_PEM: -----BEGIN PRIVATE KEY-----\nMIG\n-----END PRIVATE KEY-----";
    const std::string passkeyLines = "KPEX_PASSKEY_CREDENTIAL_ID: Y3JlZA\nKPEX_PASSKEY_GENERATED_USER_ID: dXNlcg\n" +
                                     pem +
                                     "\nKPEX_PASSKEY_RELYING_PARTY: webauthn.io\nKPEX_PASSKEY_USERNAME: "
                                     "alice\nKPEX_PASSKEY_USER_HANDLE: aGFuZGxl";
    const ExtrasCase cases[] = {
        {"passkey: one line in place of its fields, before the other fields",
         0,
         "pw",
         with({{"Before", "1"}}, with(kPasskey, {{"After", "2"}})),
         {},
         std::string("n\n\n") + kPasskeyLine + "\nBefore: 1\nAfter: 2",
         {}},
        {"passkey without a user name",
         0,
         "pw",
         {{"KPEX_PASSKEY_RELYING_PARTY", "example.com"}, {"KPEX_PASSKEY_USERNAME", ""}},
         {},
         "n\n\nPasskey: example.com - not carried: register a new passkey with this site",
         {}},
        {"passkey fields without a relying party stay plain lines",
         0,
         "pw",
         {{"KPEX_PASSKEY_USERNAME", "alice"}},
         {},
         "n\n\nKPEX_PASSKEY_USERNAME: alice",
         {}},
        {"passkey carried: plain lines, its protected key among the protected fields",
         kCarry,
         "pw",
         kPasskey,
         {},
         "n\n\n" + passkeyLines,
         {"KPEX_PASSKEY_PRIVATE_KEY_PEM"}},
        {"passkey carried, protected fields left out",
         kCarry | kLeave,
         "pw",
         kPasskey,
         {},
         "n\n\nKPEX_PASSKEY_CREDENTIAL_ID: Y3JlZA\nKPEX_PASSKEY_GENERATED_USER_ID: "
         "dXNlcg\nKPEX_PASSKEY_RELYING_PARTY: webauthn.io\nKPEX_PASSKEY_USERNAME: alice\nKPEX_PASSKEY_USER_HANDLE: "
         "aGFuZGxl",
         {"KPEX_PASSKEY_PRIVATE_KEY_PEM"}},
        {"passkey not carried: its protected key is no protected field in the notes",
         kLeave,
         "pw",
         kPasskey,
         {},
         std::string("n\n\n") + kPasskeyLine,
         {}},
        {"protected fields carried and named",
         0,
         "pw",
         {{"PIN", "1234", true}, {"Plain", "x"}, {"Answer", "blue", true}},
         {},
         "n\n\nPIN: 1234\nPlain: x\nAnswer: blue",
         {"PIN", "Answer"}},
        {"protected fields left out and named",
         kLeave,
         "pw",
         {{"PIN", "1234", true}, {"Plain", "x"}, {"Answer", "blue", true}},
         {},
         "n\n\nPlain: x",
         {"PIN", "Answer"}},
        {"only protected fields, left out: the notes as stored", kLeave, "pw", {{"PIN", "1", true}}, {}, "n", {"PIN"}},
        {"history not asked for", 0, "pw", {}, {{day(2020, 1, 2), "old"}}, "n", {}},
        {"old passwords newest first, repeats, empty and the current one dropped",
         kHistory,
         "current",
         {},
         {{day(2019, 3, 1, 10), "first"},
          {day(2020, 2, 29, 23), "second"},
          {day(2020, 6, 1), ""},
          {day(2021, 1, 1), "first"},
          {day(2022, 12, 31, 23), "current"}},
         "n\n\nPrevious password (2021-01-01): first\nPrevious password (2020-02-29): second",
         {}},
        {"old passwords by time, not by stored order; the later stored wins a tie",
         kHistory,
         "pw",
         {},
         {{day(2024, 5, 5), "newest"}, {day(2001, 1, 1), "a"}, {day(2001, 1, 1), "b"}},
         "n\n\nPrevious password (2024-05-05): newest\nPrevious password (2001-01-01): b\nPrevious password "
         "(2001-01-01): a",
         {}},
        {"a line break in an old password is kept",
         kHistory,
         "pw",
         {},
         {{day(1999, 12, 31), "a\nb"}},
         "n\n\nPrevious password (1999-12-31): a\nb",
         {}},
        {"every extra line in order",
         kHistory,
         "pw",
         with(kPasskey, {{"Custom", "c"}}),
         {{day(2023, 7, 8), "older"}},
         std::string("n\n\n") + kPasskeyLine + "\nCustom: c\nPrevious password (2023-07-08): older\nTags: t",
         {}},
    };
    for (const ExtrasCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EntryTexts> v;
        v.push_back(entry(0, "", "", c.password, "", "n"));
        for (const Field& f : c.custom) {
            v[0].custom.push_back({sec(f.key), sec(f.value), f.isProtected});
        }
        for (const auto& [time, password] : c.history) {
            v[0].history.push_back({time, sec(password)});
        }
        if (c.want.find("Tags: t") != std::string::npos) {
            v[0].tags = sec("t");
        }
        ASSERT_EQ(kdb::kdbx::mapEntries(v, c.choices), KPL_SUCCESS);
        EXPECT_EQ(s(v[0].notes), c.want);
        std::vector<std::string> names;
        for (const SecretString& n : v[0].protectedNames) {
            names.push_back(s(n));
        }
        EXPECT_EQ(names, c.protectedNames);
    }
}

} // namespace
