// Every shared sample database opens through the C entry points with the
// content recorded for it, and the shared object exports the full interface.

#include "KdbTestUtil.h"
#include "SampleDatabases.h"

#include "Crypto.h"
#include "KeyDerivation.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <ostream>

using kdbtest::Manager;
using kdbtest::str;
using testsupport::expectedAccountsPath;
using testsupport::kdbSamples;
using testsupport::Sample;
using testsupport::SampleTestName;

namespace {

// Opens every sample KDB database from kdbSamples through the C entry points and compares each
// entry with the accounts recorded for it in JSON. It also checks that a wrong password or key
// file is refused, leaving no entries. Further tests pin facts of two particular fixtures, require
// the AES-NI and libgcrypt key transforms to agree, and load the built shared object with dlopen
// to check its exported names and open one database through them alone. All fixture paths are
// relative to KDB_FIXTURES_DIR, and openFixture picks password or key-file opening for each
// sample.
const std::string kFixtures = KDB_FIXTURES_DIR;

// Keeps only the stem, so keepassxc/basic.kdb gives basic, as used in the reader's generated
// titles.
std::string baseName(const std::string& file) {
    return std::filesystem::path(file).stem().string();
}

// A password alone, a key file alone (null password), or both.
int openFixture(Manager& m, const Sample& f) {
    const std::string path = kFixtures + "/" + f.file;
    // Fixture and key file names are both resolved under KDB_FIXTURES_DIR. A non-empty keyFile
    // selects the key-file open, which receives the password whether it is null or not.
    return *f.keyFile ? m.openWithKeyFile(path, f.password, kFixtures + "/" + f.keyFile) : m.open(path, f.password);
}

class FixtureLoad : public ::testing::TestWithParam<Sample> {};

TEST_P(FixtureLoad, EntriesMatchTheRecordedAccounts) {
    const Sample& f = GetParam();
    QFile json(expectedAccountsPath(f));
    ASSERT_TRUE(json.open(QIODevice::ReadOnly)) << json.fileName().toStdString();
    const QJsonArray expected = QJsonDocument::fromJson(json.readAll()).array();

    Manager m;
    ASSERT_EQ(openFixture(m, f), KPL_SUCCESS);
    EXPECT_EQ(GetNumberOfGroups(m.get()), f.groups);
    // Asserted so that the loop below never indexes past the recorded array, where entry i is
    // compared with element i.
    ASSERT_EQ(GetNumberOfEntries(m.get()), static_cast<uint32_t>(expected.size()));

    for (uint32_t i = 0; i < GetNumberOfEntries(m.get()); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const QJsonObject want = expected.at(static_cast<qsizetype>(i)).toObject();
        PPwEntry e = GetEntry(m.get(), i);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(UnlockEntryPassword(m.get(), e), KPL_SUCCESS);

        // The recorded titles went through the reader's renaming: an empty title
        // becomes "<file> - Rec <n>", a repeated one gets "(n)" appended.
        const std::string title = str(PE_GetTitle(e));
        const std::string wantTitle = want.value(QStringLiteral("title")).toString().toStdString();
        if (title.empty()) {
            // The generated number is 1-based: the third entry (i = 2) of basic.kdb is expected as
            // "basic - Rec 3".
            EXPECT_EQ(wantTitle, baseName(f.file) + " - Rec " + std::to_string(i + 1));
        } else {
            // The recorded title must start with the stored one and then either end or go on with
            // "(", so a stored Login matches a recorded "Login(2)".
            EXPECT_EQ(wantTitle.substr(0, title.size()), title);
            EXPECT_TRUE(wantTitle.size() == title.size() || wantTitle[title.size()] == '(') << wantTitle;
        }
        EXPECT_EQ(str(PE_GetURL(e)), want.value(QStringLiteral("url")).toString().toStdString());
        EXPECT_EQ(str(PE_GetUserName(e)), want.value(QStringLiteral("username")).toString().toStdString());
        EXPECT_EQ(str(PE_GetPasswordPtr(e)), want.value(QStringLiteral("password")).toString().toStdString());
        EXPECT_EQ(str(PE_GetNotes(e)), want.value(QStringLiteral("notes")).toString().toStdString());

        // Read the group the way the binding does: the name pointer of the record.
        const auto* group = static_cast<const KplGroupRecord*>(GetGroupById(m.get(), PE_GetGroupID(e)));
        // A missing group yields an empty name, which must match an empty recorded tags value.
        const std::string tags = group != nullptr ? str(group->pszGroupName) : std::string();
        EXPECT_EQ(tags, want.value(QStringLiteral("tags")).toString().toStdString());

        const QJsonArray wantFiles = want.value(QStringLiteral("attachments")).toArray();
        const uint32_t length = PE_GetBinaryDataLength(e);
        const std::string desc = str(PE_GetBinaryDesc(e));
        // An attachment counts only if it has at least one byte and a description; otherwise no
        // attachment may be recorded.
        if (length >= 1 && !desc.empty()) {
            ASSERT_EQ(wantFiles.size(), 1);
            const QJsonObject file = wantFiles.at(0).toObject();
            EXPECT_EQ(desc, file.value(QStringLiteral("name")).toString().toStdString());
            EXPECT_EQ(length, static_cast<uint32_t>(file.value(QStringLiteral("size")).toInteger()));
            const QByteArray bytes(reinterpret_cast<const char*>(PE_GetBinaryData(e)), static_cast<qsizetype>(length));
            // Content is compared by the SHA-256 hex of the bytes, so the JSON holds only the
            // name, size and hash.
            EXPECT_EQ(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString(),
                      file.value(QStringLiteral("sha256")).toString().toStdString());
        } else {
            EXPECT_TRUE(wantFiles.isEmpty());
        }
    }
}

TEST_P(FixtureLoad, WrongKeyIsRefused) {
    Sample f = GetParam();
    // Ten million rounds cost about a second per attempt; the files at 600,000
    // rounds stand for it.
    if (std::string(f.file).find("highrounds") != std::string::npos) {
        GTEST_SKIP();
    }
    // A null password marks a key-file-only sample. Its key file is swapped instead: the binary
    // one for the hex one, and any other for the binary one.
    if (f.password != nullptr) {
        f.password = "not the password";
    } else {
        const std::string binaryKey = "keepassxc/FileKeyBinary.key";
        f.keyFile = f.keyFile == binaryKey ? "keepassxc/FileKeyHex.key" : "keepassxc/FileKeyBinary.key";
    }
    Manager m;
    EXPECT_EQ(openFixture(m, f), KPL_INVALID_KEY);
    // A refused open must leave no entries behind.
    EXPECT_EQ(GetNumberOfEntries(m.get()), 0u);
}

INSTANTIATE_TEST_SUITE_P(SharedFixtures, FixtureLoad, ::testing::ValuesIn(kdbSamples()), SampleTestName());

TEST(FixtureFacts, KeePassXCBasicKeepsFileOrderAndHidesItsStreams) {
    Manager m;
    ASSERT_EQ(m.open(kFixtures + "/keepassxc/basic.kdb", "masterpw"), KPL_SUCCESS);
    // 7 records of which 2 are meta-streams; the rest in file order across groups.
    const char* titles[] = {"Test entry", "Custom Icon", "", "Auto-Type Test 1", "Auto-Type Test 2"};
    // The two meta-stream records are not counted, leaving 5 of the 7.
    ASSERT_EQ(GetNumberOfEntries(m.get()), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(str(PE_GetTitle(GetEntry(m.get(), i))), titles[i]);
    }
    // An index past the last entry returns null.
    EXPECT_EQ(GetEntry(m.get(), 5), nullptr);
}

TEST(FixtureFacts, KeePassXWrittenAttachmentWithoutDescriptionIsKept) {
    Manager m;
    ASSERT_EQ(m.open(kFixtures + "/keepasskit/KDB1_KeePassX_test.kdb", "test"), KPL_SUCCESS);
    PPwEntry whooo = GetEntry(m.get(), 1);
    EXPECT_EQ(str(PE_GetTitle(whooo)), "Whooo");
    // The attachment of one zero byte is kept even though its description is empty.
    ASSERT_EQ(PE_GetBinaryDataLength(whooo), 1u);
    EXPECT_EQ(PE_GetBinaryData(whooo)[0], 0);
    EXPECT_EQ(str(PE_GetBinaryDesc(whooo)), "");
}

TEST(KeyTransform, CpuInstructionsAgreeWithLibgcrypt) {
    ASSERT_TRUE(kdb::cryptoReady());
    if (!kdb::hasAesInstructions()) {
        GTEST_SKIP() << "no AES instructions on this CPU";
    }
    kdb::Key32 seed{};
    kdb::Key32 start{};
    for (size_t i = 0; i < 32; ++i) {
        seed[i] = static_cast<uint8_t>(i * 7 + 1);
        start[i] = static_cast<uint8_t>(255 - i);
    }
    // Zero, one and two rounds check the edges, while 1000 and the odd 6001 give longer runs. Both
    // implementations start each time from the same key.
    for (uint64_t rounds : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{1000}, uint64_t{6001}}) {
        kdb::Key32 a = start;
        kdb::Key32 b = start;
        kdb::transformKeyAesNi(a, seed, rounds);
        ASSERT_TRUE(kdb::transformKeyGcrypt(b, seed, rounds));
        EXPECT_EQ(a, b) << rounds << " rounds";
    }
}

TEST(SharedObject, ExportsTheFullInterfaceAndOpensADatabase) {
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here. RTLD_LOCAL
    // keeps the library's symbols out of the global scope.
    void* lib = dlopen(KEEPASSLIBC32_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const char* names[] = {
        "GetKeePassVersionString", "InitManager", "DeleteManager", "SetMasterKey", "GetNumberOfEntries",
        "GetNumberOfGroups", "GetNumberOfItemsInGroup", "GetNumberOfItemsInGroupN", "NewDatabase", "OpenDatabase",
        "SaveDatabase", "GetEntry", "GetLastEditedEntry", "UnlockEntryPassword", "PE_GetGroupID", "PE_GetURL",
        "PE_GetTitle", "PE_GetUserName", "PE_GetPasswordPtr", "PE_GetNotes", "GetGroup", "GetGroupById", "PG_GetName",
        "GetGroupIdByIndex", "PE_GetBinaryDesc", "PE_GetBinaryData", "PE_GetBinaryDataLength",
        // optional entry points, looked up by name
        "GetDatabaseFormat", "GetRootGroupUuid", "PE_GetUuid", "PE_GetBinaryCount", "PE_GetBinaryDescN",
        "PE_GetBinaryDataN", "PE_GetBinaryDataLengthN", "PE_IsInRecycleBin", "PE_GetBinarySha256N", "PE_GetGroupPath",
        // what of an entry no account field holds
        "PE_GetHistoryCount", "PE_HasOwnIcon", "PE_GetExpiry", "PE_HasOwnAutoType", "PE_HasPasskey", "PE_GetNotesFacts",

        // the run's mapping choices, and what of them an entry shows
        "SetMappingOptions", "GetProtectedFieldCount", "GetProtectedFieldName"};
    for (const char* n : names) {
        EXPECT_NE(dlsym(lib, n), nullptr) << n;
    }
    // Internals stay hidden: a caller can bind to nothing but the interface.
    EXPECT_EQ(dlsym(lib, "_ZN3kdb11cryptoReadyEv"), nullptr);

    using InitFn = int32_t (*)(void**, int32_t);
    using KeyFn = int32_t (*)(void*, const char*, int32_t, const char*, const void*, int32_t);
    using OpenFn = int32_t (*)(void*, const char*, void*);
    using CountFn = uint32_t (*)(void*);
    using DelFn = int32_t (*)(void*);
    void* m = nullptr;
    // InitManager returns the new handle through its first argument; every later call in this test
    // goes only through a pointer from dlsym.
    ASSERT_EQ(reinterpret_cast<InitFn>(dlsym(lib, "InitManager"))(&m, 0), KPL_SUCCESS);
    EXPECT_EQ(reinterpret_cast<KeyFn>(dlsym(lib, "SetMasterKey"))(m, "12345", 0, nullptr, nullptr, 0), KPL_SUCCESS);
    const std::string path = kFixtures + "/keepassdroid/test1.kdb";
    EXPECT_EQ(reinterpret_cast<OpenFn>(dlsym(lib, "OpenDatabase"))(m, path.c_str(), nullptr), KPL_SUCCESS);
    // The sample opened with the password 12345 holds 4 entries.
    EXPECT_EQ(reinterpret_cast<CountFn>(dlsym(lib, "GetNumberOfEntries"))(m), 4u);
    // The manager is deleted before dlclose, since its code lives in the library being unloaded.
    EXPECT_EQ(reinterpret_cast<DelFn>(dlsym(lib, "DeleteManager"))(m), KPL_SUCCESS);
    dlclose(lib);
}

} // namespace
