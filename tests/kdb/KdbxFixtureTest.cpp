// Every shared KeePass 2 sample database opens through the C entry points
// with the accounts recorded for it, and every must-refuse file is refused
// with its own status.

#include "KdbTestUtil.h"
#include "SampleDatabases.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <ostream>
#include <vector>

using kdbtest::Manager;
using kdbtest::str;
using testsupport::expectedAccountsPath;
using testsupport::Format;
using testsupport::kdbxSamplesThatOpen;
using testsupport::Sample;
using testsupport::samples;
using testsupport::samplesRefused;
using testsupport::SampleTestName;

namespace {

// Every sample, key file and fixtures.json path in this file is built relative to this directory,
// which comes from a preprocessor definition.
const std::string kFixtures = KDBX_FIXTURES_DIR;

// As the front end calls SetMasterKey: a password alone, a key file alone
// (null password), or both.
int openFixture(Manager& m, const Sample& f) {
    const std::string path = kFixtures + "/" + f.file;
    // An empty keyFile marks a password-only sample; keyFile is dereferenced, so it must never be
    // null.
    if (*f.keyFile == '\0') {
        return m.open(path, f.password);
    }
    // f.password may be null here, which makes openWithKeyFile use the key file alone.
    return m.openWithKeyFile(path, f.password, kFixtures + "/" + f.keyFile);
}

std::string utf8(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString().toUtf8().toStdString();
}

// "Backup" compared case-insensitively on A to Z only.
bool isBackup(const std::string& name) {
    static const char kBackup[] = "backup";
    // Any name that is not exactly six bytes fails before the loop, including longer spellings
    // that hold non-ASCII bytes.
    if (name.size() != 6) {
        return false;
    }
    for (size_t i = 0; i < 6; ++i) {
        char c = name[i];
        // Only ASCII capitals are folded; every other byte is compared as it is, so "BACKUP" and
        // "bAcKuP" match but a name with any non-ASCII byte does not.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != kBackup[i]) {
            return false;
        }
    }
    return true;
}

class KdbxFixtureLoad : public ::testing::TestWithParam<Sample> {};

TEST_P(KdbxFixtureLoad, EntriesMatchTheRecordedAccounts) {
    const Sample& f = GetParam();
    QFile json(expectedAccountsPath(f));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly)) << json.fileName().toStdString();
    const QJsonArray expected = QJsonDocument::fromJson(json.readAll()).array();

    Manager m;
    ASSERT_EQ(openFixture(m, f), KPL_SUCCESS);
    EXPECT_EQ(GetDatabaseFormat(m.get()), 2u);
    // The counts must agree before the loop indexes the JSON array by the entry index.
    ASSERT_EQ(GetNumberOfEntries(m.get()), static_cast<uint32_t>(expected.size()));

    for (uint32_t i = 0; i < GetNumberOfEntries(m.get()); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const QJsonObject want = expected.at(static_cast<qsizetype>(i)).toObject();
        PPwEntry e = GetEntry(m.get(), i);
        ASSERT_NE(e, nullptr);
        // The password is unlocked before PE_GetPasswordPtr is read below; a failing unlock ends
        // the whole test through ASSERT.
        ASSERT_EQ(UnlockEntryPassword(m.get(), e), KPL_SUCCESS);

        // The recorded titles went through the reader, which numbers repeated
        // titles and names untitled entries after the file: the library hands
        // out the stored title, which the recorded one starts with.
        const std::string title = str(PE_GetTitle(e));
        const std::string wantTitle = utf8(want, "title");
        // This is a prefix check: a recorded title that extends the stored one passes, and an
        // empty stored title matches any recorded title. A stored title longer than the recorded
        // one fails, because substr then yields the whole recorded title.
        EXPECT_EQ(wantTitle.substr(0, title.size()), title) << wantTitle;

        EXPECT_EQ(str(PE_GetURL(e)), utf8(want, "url"));
        EXPECT_EQ(str(PE_GetUserName(e)), utf8(want, "username"));
        EXPECT_EQ(str(PE_GetPasswordPtr(e)), utf8(want, "password"));
        EXPECT_EQ(str(PE_GetNotes(e)), utf8(want, "notes"));

        // The group as the binding reads it: the name pointer of the record.
        const auto* group = static_cast<const KplGroupRecord*>(GetGroupById(m.get(), PE_GetGroupID(e)));
        ASSERT_NE(group, nullptr);
        const std::string tags = str(group->pszGroupName);
        EXPECT_EQ(tags, utf8(want, "tags"));
        // The accessor must return the same name as the raw record field the binding reads.
        EXPECT_EQ(str(PG_GetName(GetGroupById(m.get(), PE_GetGroupID(e)))), tags);
        // An entry counts as selected unless it is in the recycle bin or its group is named
        // "backup" in any ASCII case; the recorded flag must agree.
        const bool selected = PE_IsInRecycleBin(e) == 0 && !isBackup(tags);
        EXPECT_EQ(selected, want.value(QStringLiteral("selected")).toBool());

        // Attachments of 0 bytes or without a name get no record.
        const QJsonArray wantFiles = want.value(QStringLiteral("attachments")).toArray();
        // next advances only for attachments that get a record, so a skipped one does not shift
        // the match with the recorded list.
        qsizetype next = 0;
        for (uint32_t k = 0; k < PE_GetBinaryCount(e); ++k) {
            const uint32_t length = PE_GetBinaryDataLengthN(e, k);
            const std::string desc = str(PE_GetBinaryDescN(e, k));
            if (length == 0 || desc.empty()) {
                continue;
            }
            ASSERT_LT(next, wantFiles.size());
            const QJsonObject file = wantFiles.at(next++).toObject();
            EXPECT_EQ(desc, utf8(file, "name"));
            EXPECT_EQ(length, static_cast<uint32_t>(file.value(QStringLiteral("size")).toInteger()));
            const QByteArray bytes(reinterpret_cast<const char*>(PE_GetBinaryDataN(e, k)),
                                   static_cast<qsizetype>(length));
            EXPECT_EQ(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString(),
                      utf8(file, "sha256"));
            // This runs only when index 0 itself has a record; if the first attachment was
            // skipped, the 1.x accessors go unchecked for this entry.
            if (k == 0) {
                // The first one is also what a 1.x front end sees.
                EXPECT_EQ(str(PE_GetBinaryDesc(e)), desc);
                EXPECT_EQ(PE_GetBinaryDataLength(e), length);
                EXPECT_EQ(PE_GetBinaryData(e), PE_GetBinaryDataN(e, 0));
            }
        }
        // Every recorded attachment must have been matched, with none left over.
        EXPECT_EQ(next, wantFiles.size());
        // The index one past the last yields a null description and a zero length.
        EXPECT_EQ(PE_GetBinaryDescN(e, PE_GetBinaryCount(e)), nullptr);
        EXPECT_EQ(PE_GetBinaryDataLengthN(e, PE_GetBinaryCount(e)), 0u);
    }
}

TEST_P(KdbxFixtureLoad, WrongKeyIsRefused) {
    Sample f = GetParam();
    // Samples opened by a password alone or by a password plus key file get a wrong password.
    // Samples opened by a key file alone, where the password is null, get a different key file
    // instead.
    if (*f.keyFile == '\0' || f.password != nullptr) {
        f.password = "not the password";
    } else {
        // A key file of another database.
        f.keyFile = std::string(f.keyFile) == "keepassxc/FileKeyBinary.key" ? "keepassxc/FileKeyHex.key"
                                                                            : "keepassxc/FileKeyBinary.key";
    }
    Manager m;
    EXPECT_EQ(openFixture(m, f), KPL_INVALID_KEY);
    // A refused key must leave no entries and a format of 0, the same as a manager that never
    // opened anything.
    EXPECT_EQ(GetNumberOfEntries(m.get()), 0u);
    EXPECT_EQ(GetDatabaseFormat(m.get()), 0u);
}

// Each sample that opens runs both tests above, named by SampleTestName.
INSTANTIATE_TEST_SUITE_P(SharedKdbxFixtures, KdbxFixtureLoad, ::testing::ValuesIn(kdbxSamplesThatOpen()),
                         SampleTestName());

// Each must-refuse file with the library's status for it.
class KdbxFixtureRefusal : public ::testing::TestWithParam<Sample> {};

TEST_P(KdbxFixtureRefusal, IsRefusedWithItsStatus) {
    const Sample& f = GetParam();
    // refuse holds the status the library must return; any nonzero value marks a sample as
    // refused, as the facts test below relies on.
    const int want = f.refuse;
    Manager m;
    EXPECT_EQ(openFixture(m, f), want);
    EXPECT_EQ(GetNumberOfEntries(m.get()), 0u);
    EXPECT_EQ(GetNumberOfGroups(m.get()), 0u);
    // openWithKeyFile with "" takes its password branch, so the key becomes an empty password plus
    // the key file, yet the status must stay the same.
    if (*f.keyFile != '\0') {
        // The empty password beside the key file changes nothing.
        Manager withEmpty;
        const std::string path = kFixtures + "/" + f.file;
        EXPECT_EQ(withEmpty.openWithKeyFile(path, "", kFixtures + "/" + f.keyFile), want);
    }
}

INSTANTIATE_TEST_SUITE_P(SharedKdbxFixtures, KdbxFixtureRefusal, ::testing::ValuesIn(samplesRefused()),
                         SampleTestName());

// The sample table says of each KeePass 2 file what the folder's own list (fixtures.json) says:
// its key, and whether it must be refused.
TEST(KdbxFixtureFacts, SampleTableAgreesWithTheFoldersList) {
    QFile list(QString::fromStdString(kFixtures + "/fixtures.json"));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly));
    const QJsonArray all = QJsonDocument::fromJson(list.readAll()).array();
    std::vector<Sample> table;
    // Only KeePass 2 rows are kept, so the table can be compared one-to-one with fixtures.json.
    for (const Sample& s : samples()) {
        if (s.format == Format::Kdbx) {
            table.push_back(s);
        }
    }
    ASSERT_EQ(table.size(), static_cast<size_t>(all.size()));
    size_t opening = 0;
    for (const QJsonValue& v : all) {
        const QJsonObject o = v.toObject();
        const std::string file = utf8(o, "file");
        SCOPED_TRACE(file);
        const auto row = std::find_if(table.begin(), table.end(), [&](const Sample& s) { return file == s.file; });
        ASSERT_NE(row, table.end());
        // A row without password_given counts as giving one, so only rows that set it to false
        // expect a null password in the table.
        const bool passwordGiven = o.value(QStringLiteral("password_given")).toBool(true);
        EXPECT_EQ(row->password != nullptr, passwordGiven);
        if (passwordGiven) {
            EXPECT_EQ(std::string(row->password), utf8(o, "password"));
        }
        EXPECT_EQ(std::string(row->keyFile), utf8(o, "key_file"));
        // A row without refuse counts as one that opens.
        EXPECT_EQ(row->refuse != 0, o.value(QStringLiteral("refuse")).toBool(false));
        opening += row->refuse == 0 ? 1 : 0;
    }
    // With the earlier size check, this fixes the list at 38 KeePass 2 files: 32 that open and 6
    // that are refused.
    EXPECT_EQ(opening, 32u);
    EXPECT_EQ(all.size() - static_cast<qsizetype>(opening), 6);
}

TEST(KdbxFixtureFacts, GroupsAreTheTreeInDocumentOrder) {
    Manager m;
    ASSERT_EQ(m.open(kFixtures + "/keepassxc/RecycleBinWithData.kdbx", "123"), KPL_SUCCESS);
    const uint32_t groups = GetNumberOfGroups(m.get());
    ASSERT_GT(groups, 1u);
    for (uint32_t i = 0; i < groups; ++i) {
        // Synthesised ids: 1..n, the root first; GetGroupById finds each.
        EXPECT_EQ(GetGroupIdByIndex(m.get(), i), i + 1);
        EXPECT_EQ(GetGroupById(m.get(), i + 1), GetGroup(m.get(), i));
    }
    // The index one past the last group gives 0xFFFFFFFF, not 0.
    EXPECT_EQ(GetGroupIdByIndex(m.get(), groups), 0xFFFFFFFFu);
    // Every entry's group exists and counts it.
    uint32_t counted = 0;
    for (uint32_t i = 0; i < groups; ++i) {
        // Groups are looked up by id (index + 1); the per-group counts must add up to the entry
        // total.
        counted += GetNumberOfItemsInGroupN(m.get(), i + 1);
    }
    EXPECT_EQ(counted, GetNumberOfEntries(m.get()));
    // Six entries sit in the recycle bin or a group below it.
    uint32_t recycled = 0;
    for (uint32_t i = 0; i < GetNumberOfEntries(m.get()); ++i) {
        recycled += PE_IsInRecycleBin(GetEntry(m.get(), i)) != 0 ? 1 : 0;
    }
    EXPECT_EQ(recycled, 6u);
}

TEST(KdbxFixtureFacts, EntryUuidIsTheStoredOne) {
    Manager m;
    ASSERT_EQ(m.openWithKeyFile(kFixtures + "/pykeepass/test3.kdbx", "password", kFixtures + "/pykeepass/test3.key"),
              KPL_SUCCESS);
    // root_entry's <UUID> in the file's XML.
    const QByteArray want = QByteArray::fromBase64("65CRTl3Tj3iWad0fs5eR3A==");
    const uint8_t* uuid = PE_GetUuid(GetEntry(m.get(), 0));
    ASSERT_NE(uuid, nullptr);
    // Exactly 16 bytes are read from the returned pointer and compared with the decoded value.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(uuid), 16), want);
    EXPECT_EQ(PE_GetUuid(nullptr), nullptr);
    // The entry edited last is one of the database's.
    EXPECT_NE(GetLastEditedEntry(m.get()), nullptr);
}

TEST(KdbxFixtureFacts, OpeningAnotherDatabaseReplacesTheFirst) {
    Manager m;
    // A failed open followed by a successful one on the same manager shows that the failure leaves
    // it reusable.
    ASSERT_EQ(m.open(kFixtures + "/kdbxweb/demo.kdbx", "x"), KPL_INVALID_KEY);
    ASSERT_EQ(m.openWithKeyFile(kFixtures + "/kdbxweb/demo.kdbx", "demo", kFixtures + "/kdbxweb/demo.key"),
              KPL_SUCCESS);
    EXPECT_EQ(GetNumberOfEntries(m.get()), 4u);
    // The second successful open replaces the first: the entry count goes from 4 to 1.
    ASSERT_EQ(m.open(kFixtures + "/keepassxc/Format300.kdbx", "a"), KPL_SUCCESS);
    EXPECT_EQ(GetNumberOfEntries(m.get()), 1u);
    EXPECT_EQ(GetDatabaseFormat(m.get()), 2u);
    // A failed open leaves nothing behind.
    ASSERT_EQ(m.open(kFixtures + "/keepassxc/Format300.kdbx", "b"), KPL_INVALID_KEY);
    EXPECT_EQ(GetNumberOfEntries(m.get()), 0u);
    EXPECT_EQ(GetNumberOfGroups(m.get()), 0u);
    EXPECT_EQ(GetDatabaseFormat(m.get()), 0u);
    EXPECT_EQ(GetLastEditedEntry(m.get()), nullptr);
}

// What of an entry no account field holds, in real files: History counts,
// icons and auto-type as `keepassxc-cli export -f xml` shows them, expiry times
// as stored.
TEST(KdbxFixtureFacts, WhatNoAccountFieldHoldsOfRealFiles) {
    struct Want {
        const char* title;
        uint32_t history;
        int32_t icon;
        int64_t expiry; // seconds since 1970 UTC; -1: none
        int32_t autoType;
    };
    struct FileCase {
        const char* file;
        const char* password;
        const char* keyFile;
        std::vector<Want> entries;
    };
    const FileCase cases[] = {
        // A custom icon, a standard one, an expiry, window associations and a sequence of its own.
        {"kdbxweb/demo.kdbx",
         "demo",
         "kdbxweb/demo.key",
         {{"Sample Entry", 1, 1, -1, 1},
          {"Sample Entry #2", 0, 0, -1, 1},
          {"my entry", 1, 1, 1440882000, 1}, // 2015-08-29T21:00:00Z
          {"deleted entry", 0, 0, -1, 0}}},
        // KDBX 4: the expiry as base64 seconds.
        {"keepass-rs/test_db_kdbx4_with_password_aes.kdbx", "demopass", "", {{"ASDF", 3, 0, 1618073598, 0}}},
        {"pykeepass/test4.kdbx",
         "password",
         "pykeepass/test4.key",
         {{"root_entry", 2, 0, -1, 0},
          {"foobar_entry", 9, 0, -1, 1},
          {"testing_new", 0, 0, -1, 0},
          {"quote test -> \" <-", 0, 0, -1, 0},
          {"foobar_entry - Clone", 0, 0, -1, 0},
          {"foobar_entry - Clone of clone", 1, 0, -1, 0},
          {"foobar_entry - Clone with prefix and suffix", 1, 0, -1, 0},
          {"", 0, 0, -1, 0},
          {"none_date", 0, 0, -1, 0},
          {"group_entry", 0, 1, -1, 0},
          {"foobar_entry", 2, 0, -1, 1},
          {"subentry", 4, 0, -1, 0},
          {"subentry2", 0, 0, -1, 0},
          {"foobar_entry", 0, 0, -1, 0},
          {"\xd0\xa2\xd0\xb5\xd1\x81\xd1\x82", 0, 0, -1, 0}}},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.file);
        Manager m;
        const std::string path = kFixtures + "/" + c.file;
        // The key is chosen the same way openFixture does it: an empty keyFile means a password
        // alone.
        ASSERT_EQ(*c.keyFile == '\0' ? m.open(path, c.password)
                                     : m.openWithKeyFile(path, c.password, kFixtures + "/" + c.keyFile),
                  KPL_SUCCESS);
        ASSERT_EQ(GetNumberOfEntries(m.get()), c.entries.size());
        for (uint32_t i = 0; i < c.entries.size(); ++i) {
            const Want& w = c.entries[i];
            PPwEntry e = GetEntry(m.get(), i);
            EXPECT_EQ(str(PE_GetTitle(e)), w.title);
            EXPECT_EQ(PE_GetHistoryCount(e), w.history) << w.title;
            EXPECT_EQ(PE_HasOwnIcon(e), w.icon) << w.title;
            // The value is preset to -1, so for an entry without expiry it must still be -1 after
            // the call.
            int64_t expiry = -1;
            // The return is 1 when the entry has an expiry time and 0 otherwise.
            EXPECT_EQ(PE_GetExpiry(e, &expiry), w.expiry >= 0 ? 1 : 0) << w.title;
            EXPECT_EQ(expiry, w.expiry) << w.title;
            EXPECT_EQ(PE_HasOwnAutoType(e), w.autoType) << w.title;
            EXPECT_EQ(PE_HasPasskey(e), 0) << w.title; // no sample holds a passkey
        }
    }
    // A null entry gives 0 from each of these accessors.
    EXPECT_EQ(PE_GetHistoryCount(nullptr), 0u);
    EXPECT_EQ(PE_HasOwnIcon(nullptr), 0);
    EXPECT_EQ(PE_GetExpiry(nullptr, nullptr), 0);
    EXPECT_EQ(PE_HasOwnAutoType(nullptr), 0);
    EXPECT_EQ(PE_HasPasskey(nullptr), 0);
}

TEST(KdbxFixtureFacts, OptionalEntryPointsSeeA1xEntryAsOneAttachmentAtMost) {
    Manager m;
    // This is a KeePass 1.x file, which GetDatabaseFormat reports as 1.
    ASSERT_EQ(m.open(std::string(KDB_FIXTURES_DIR) + "/keepass-qt/test-attachment.kdb", "AttachPass123"), KPL_SUCCESS);
    EXPECT_EQ(GetDatabaseFormat(m.get()), 1u);
    uint32_t withAttachment = 0;
    for (uint32_t i = 0; i < GetNumberOfEntries(m.get()); ++i) {
        PPwEntry e = GetEntry(m.get(), i);
        EXPECT_NE(PE_GetUuid(e), nullptr);
        EXPECT_EQ(PE_IsInRecycleBin(e), 0);
        const uint32_t count = PE_GetBinaryCount(e);
        ASSERT_LE(count, 1u);
        // The count is 1 exactly when the entry has attachment data or a description, so a 1.x
        // entry with neither has no attachment.
        EXPECT_EQ(count, PE_GetBinaryDataLength(e) != 0 || !str(PE_GetBinaryDesc(e)).empty() ? 1u : 0u);
        if (count == 1) {
            ++withAttachment;
            EXPECT_EQ(str(PE_GetBinaryDescN(e, 0)), str(PE_GetBinaryDesc(e)));
            EXPECT_EQ(PE_GetBinaryDataN(e, 0), PE_GetBinaryData(e));
            EXPECT_EQ(PE_GetBinaryDataLengthN(e, 0), PE_GetBinaryDataLength(e));
        }
        // Index count, past the last attachment, gives null pointers and a zero length for every
        // accessor.
        EXPECT_EQ(PE_GetBinaryDescN(e, count), nullptr);
        EXPECT_EQ(PE_GetBinaryDataN(e, count), nullptr);
        EXPECT_EQ(PE_GetBinaryDataLengthN(e, count), 0u);
    }
    // Exactly one entry in this sample holds an attachment.
    EXPECT_EQ(withAttachment, 1u);
    EXPECT_EQ(PE_GetBinaryCount(nullptr), 0u);
    EXPECT_EQ(PE_IsInRecycleBin(nullptr), 0);
    // Null arguments give 0 rather than failing, for the entry accessors and for the manager
    // alike.
    EXPECT_EQ(GetDatabaseFormat(nullptr), 0u);
}

} // namespace
