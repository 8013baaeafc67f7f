// Every shared KeePass 2 sample database opens through the C entry points
// with the accounts recorded for it, and every must-refuse file is refused
// with its own status.

#include "KdbTestUtil.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <ostream>
#include <vector>

using kdbtest::Manager;
using kdbtest::str;

namespace {

const std::string kFixtures = KDBX_FIXTURES_DIR;

struct KdbxFixture {
    std::string file;     // relative to the fixture folder
    std::string password; // UTF-8
    bool passwordGiven = true;
    std::string keyFile; // empty: none
    bool refuse = false;
    std::string reason;
};

void PrintTo(const KdbxFixture& f, std::ostream* os) {
    *os << f.file;
}

std::vector<KdbxFixture> loadFixtures() {
    std::vector<KdbxFixture> out;
    QFile list(QString::fromStdString(kFixtures + "/fixtures.json"));
    if (!list.open(QIODevice::ReadOnly)) {
        return out;
    }
    const QJsonArray all = QJsonDocument::fromJson(list.readAll()).array();
    for (const QJsonValue& v : all) {
        const QJsonObject o = v.toObject();
        KdbxFixture f;
        f.file = o.value(QStringLiteral("file")).toString().toStdString();
        f.password = o.value(QStringLiteral("password")).toString().toUtf8().toStdString();
        f.passwordGiven = o.value(QStringLiteral("password_given")).toBool(true);
        f.keyFile = o.value(QStringLiteral("key_file")).toString().toStdString();
        f.refuse = o.value(QStringLiteral("refuse")).toBool(false);
        f.reason = o.value(QStringLiteral("reason")).toString().toStdString();
        out.push_back(f);
    }
    return out;
}

std::vector<KdbxFixture> fixtures(bool refused) {
    std::vector<KdbxFixture> out;
    for (const KdbxFixture& f : loadFixtures()) {
        if (f.refuse == refused) {
            out.push_back(f);
        }
    }
    return out;
}

std::string testName(const ::testing::TestParamInfo<KdbxFixture>& p) {
    std::string n = p.param.file;
    for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return n;
}

// As the front end calls SetMasterKey: a password alone, a key file alone
// (null password), or both.
int openFixture(Manager& m, const KdbxFixture& f) {
    const std::string path = kFixtures + "/" + f.file;
    if (f.keyFile.empty()) {
        return m.open(path, f.password.c_str());
    }
    return m.openWithKeyFile(path, f.passwordGiven ? f.password.c_str() : nullptr, kFixtures + "/" + f.keyFile);
}

std::string utf8(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString().toUtf8().toStdString();
}

// "Backup" compared case-insensitively on A to Z only.
bool isBackup(const std::string& name) {
    static const char kBackup[] = "backup";
    if (name.size() != 6) {
        return false;
    }
    for (size_t i = 0; i < 6; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != kBackup[i]) {
            return false;
        }
    }
    return true;
}

class KdbxFixtureLoad : public ::testing::TestWithParam<KdbxFixture> {};

TEST_P(KdbxFixtureLoad, EntriesMatchTheRecordedAccounts) {
    const KdbxFixture& f = GetParam();
    std::string name = f.file.substr(0, f.file.size() - 5); // without ".kdbx"
    name.replace(name.find('/'), 1, "--");
    const std::string jsonPath = kFixtures + "/expected/" + name + ".accounts.json";
    QFile json(QString::fromStdString(jsonPath));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly)) << jsonPath;
    const QJsonArray expected = QJsonDocument::fromJson(json.readAll()).array();

    Manager m;
    ASSERT_EQ(openFixture(m, f), KPL_SUCCESS);
    EXPECT_EQ(GetDatabaseFormat(m.get()), 2u);
    ASSERT_EQ(GetNumberOfEntries(m.get()), static_cast<uint32_t>(expected.size()));

    for (uint32_t i = 0; i < GetNumberOfEntries(m.get()); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const QJsonObject want = expected.at(static_cast<qsizetype>(i)).toObject();
        PPwEntry e = GetEntry(m.get(), i);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(UnlockEntryPassword(m.get(), e), KPL_SUCCESS);

        // The recorded titles went through the reader, which numbers repeated
        // titles and names untitled entries after the file: the library hands
        // out the stored title, which the recorded one starts with.
        const std::string title = str(PE_GetTitle(e));
        const std::string wantTitle = utf8(want, "title");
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
        EXPECT_EQ(str(PG_GetName(GetGroupById(m.get(), PE_GetGroupID(e)))), tags);
        const bool selected = PE_IsInRecycleBin(e) == 0 && !isBackup(tags);
        EXPECT_EQ(selected, want.value(QStringLiteral("selected")).toBool());

        // Attachments of 0 bytes or without a name get no record.
        const QJsonArray wantFiles = want.value(QStringLiteral("attachments")).toArray();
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
            if (k == 0) {
                // The first one is also what a 1.x front end sees.
                EXPECT_EQ(str(PE_GetBinaryDesc(e)), desc);
                EXPECT_EQ(PE_GetBinaryDataLength(e), length);
                EXPECT_EQ(PE_GetBinaryData(e), PE_GetBinaryDataN(e, 0));
            }
        }
        EXPECT_EQ(next, wantFiles.size());
        EXPECT_EQ(PE_GetBinaryDescN(e, PE_GetBinaryCount(e)), nullptr);
        EXPECT_EQ(PE_GetBinaryDataLengthN(e, PE_GetBinaryCount(e)), 0u);
    }
}

TEST_P(KdbxFixtureLoad, WrongKeyIsRefused) {
    KdbxFixture f = GetParam();
    if (f.keyFile.empty() || f.passwordGiven) {
        f.password = "not the password";
    } else {
        // A key file of another database.
        f.keyFile =
            f.keyFile == "keepassxc/FileKeyBinary.key" ? "keepassxc/FileKeyHex.key" : "keepassxc/FileKeyBinary.key";
    }
    Manager m;
    EXPECT_EQ(openFixture(m, f), KPL_INVALID_KEY);
    EXPECT_EQ(GetNumberOfEntries(m.get()), 0u);
    EXPECT_EQ(GetDatabaseFormat(m.get()), 0u);
}

INSTANTIATE_TEST_SUITE_P(SharedKdbxFixtures, KdbxFixtureLoad, ::testing::ValuesIn(fixtures(false)), testName);

// Each must-refuse file with the status its reason calls for.
class KdbxFixtureRefusal : public ::testing::TestWithParam<KdbxFixture> {};

TEST_P(KdbxFixtureRefusal, IsRefusedWithItsStatus) {
    const KdbxFixture& f = GetParam();
    const std::pair<const char*, int> statuses[] = {
        {"keepassxc/FileKeyXmlV2HashFail.kdbx", KPL_KDBX_KEYFILE_HASH},
        {"keepassxc/FileKeyXmlV2BrokenHex.kdbx", KPL_INVALID_KEY},
        {"keepassxc/BrokenHeaderHash.kdbx", KPL_KDBX_HEADER_HASH},
        {"keepass-rs/broken_kdbx_version.kdbx", KPL_UNSUPPORTED_KDBX},
        {"keepass-rs/broken_random_data.kdbx", KPL_INVALID_FILESIGNATURE},
        {"kdbxweb/YubiKey4.kdbx", KPL_INVALID_KEY},
    };
    int want = 0;
    for (const auto& [file, status] : statuses) {
        if (f.file == file) {
            want = status;
        }
    }
    ASSERT_NE(want, 0) << "no status listed for " << f.file << " (" << f.reason << ")";
    Manager m;
    EXPECT_EQ(openFixture(m, f), want) << f.reason;
    EXPECT_EQ(GetNumberOfEntries(m.get()), 0u);
    EXPECT_EQ(GetNumberOfGroups(m.get()), 0u);
    if (!f.keyFile.empty()) {
        // The empty password beside the key file changes nothing.
        Manager withEmpty;
        const std::string path = kFixtures + "/" + f.file;
        EXPECT_EQ(withEmpty.openWithKeyFile(path, "", kFixtures + "/" + f.keyFile), want);
    }
}

INSTANTIATE_TEST_SUITE_P(SharedKdbxFixtures, KdbxFixtureRefusal, ::testing::ValuesIn(fixtures(true)), testName);

TEST(KdbxFixtureFacts, FixtureListIsComplete) {
    EXPECT_EQ(fixtures(false).size(), 32u);
    EXPECT_EQ(fixtures(true).size(), 6u);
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
    EXPECT_EQ(GetGroupIdByIndex(m.get(), groups), 0xFFFFFFFFu);
    // Every entry's group exists and counts it.
    uint32_t counted = 0;
    for (uint32_t i = 0; i < groups; ++i) {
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
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(uuid), 16), want);
    EXPECT_EQ(PE_GetUuid(nullptr), nullptr);
    // The entry edited last is one of the database's.
    EXPECT_NE(GetLastEditedEntry(m.get()), nullptr);
}

TEST(KdbxFixtureFacts, OpeningAnotherDatabaseReplacesTheFirst) {
    Manager m;
    ASSERT_EQ(m.open(kFixtures + "/kdbxweb/demo.kdbx", "x"), KPL_INVALID_KEY);
    ASSERT_EQ(m.openWithKeyFile(kFixtures + "/kdbxweb/demo.kdbx", "demo", kFixtures + "/kdbxweb/demo.key"),
              KPL_SUCCESS);
    EXPECT_EQ(GetNumberOfEntries(m.get()), 4u);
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

TEST(KdbxFixtureFacts, OptionalEntryPointsSeeA1xEntryAsOneAttachmentAtMost) {
    Manager m;
    ASSERT_EQ(m.open(std::string(KDB_FIXTURES_DIR) + "/keepass-qt/test-attachment.kdb", "AttachPass123"), KPL_SUCCESS);
    EXPECT_EQ(GetDatabaseFormat(m.get()), 1u);
    uint32_t withAttachment = 0;
    for (uint32_t i = 0; i < GetNumberOfEntries(m.get()); ++i) {
        PPwEntry e = GetEntry(m.get(), i);
        EXPECT_NE(PE_GetUuid(e), nullptr);
        EXPECT_EQ(PE_IsInRecycleBin(e), 0);
        const uint32_t count = PE_GetBinaryCount(e);
        ASSERT_LE(count, 1u);
        EXPECT_EQ(count, PE_GetBinaryDataLength(e) != 0 || !str(PE_GetBinaryDesc(e)).empty() ? 1u : 0u);
        if (count == 1) {
            ++withAttachment;
            EXPECT_EQ(str(PE_GetBinaryDescN(e, 0)), str(PE_GetBinaryDesc(e)));
            EXPECT_EQ(PE_GetBinaryDataN(e, 0), PE_GetBinaryData(e));
            EXPECT_EQ(PE_GetBinaryDataLengthN(e, 0), PE_GetBinaryDataLength(e));
        }
        EXPECT_EQ(PE_GetBinaryDescN(e, count), nullptr);
        EXPECT_EQ(PE_GetBinaryDataN(e, count), nullptr);
        EXPECT_EQ(PE_GetBinaryDataLengthN(e, count), 0u);
    }
    EXPECT_EQ(withAttachment, 1u);
    EXPECT_EQ(PE_GetBinaryCount(nullptr), 0u);
    EXPECT_EQ(PE_IsInRecycleBin(nullptr), 0);
    EXPECT_EQ(GetDatabaseFormat(nullptr), 0u);
}

} // namespace
