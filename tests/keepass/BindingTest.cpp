// The library binding and the reader's own rules, against stand-in modules.
// The binding stays loaded for the rest of a process once a load succeeds, so
// this executable starts unloaded and its first test walks the failed loads
// before the one that succeeds (ctest runs every test in its own process).
#include "FakeKeePassLib.h"
#include "KeePassTestSupport.h"

#include "keepass/KeeDb.h"
#include "keepass/KeePassLib.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <tuple>

using namespace keepass;
using namespace keepass::test;

namespace {

const QString fakeFull = QStringLiteral(KEEPASS_FAKE_FULL);
const QString fakePartial = QStringLiteral(KEEPASS_FAKE_PARTIAL);
const QString fakeNone = QStringLiteral(KEEPASS_FAKE_NONE);
const QString fakeKdbx = QStringLiteral(KEEPASS_FAKE_KDBX);
const QString fakeKdbxPartial = QStringLiteral(KEEPASS_FAKE_KDBX_PARTIAL);

QString invalidMessage(const QString& path) {
    return QStringLiteral("File \"%1\" is not valid KeePassLibC32.so or KeePassLib.so").arg(path);
}

// True when the module is the one loaded in this process.
bool isLoaded(const QString& module) {
    void* handle = dlopen(QFile::encodeName(module).constData(), RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle); // drops only the reference taken here
    return handle != nullptr;
}

// The fake module's script, reached through the handle the binding holds.
fakekp::State& fake(const QString& module = fakeFull) {
    void* handle = dlopen(QFile::encodeName(module).constData(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr);
    auto fn = reinterpret_cast<FakeStateFn>(dlsym(handle, "FakeKeePass_State"));
    dlclose(handle); // drops only the reference taken here
    return *fn();
}

void loadFake(const QString& module = fakeFull) {
    const auto bound = LoadKeePassLib(module);
    ASSERT_TRUE(bound.ok()) << bound.error().text.toStdString();
    ASSERT_TRUE(KeePassLibLoaded());
    const int initCalls = fake(module).initManagerCalls;
    fake(module) = fakekp::State{};
    fake(module).initManagerCalls = initCalls;
}

// The accounts of a load that must succeed; none (and a failure) when it does not.
AccountList loadAccounts(const QString& module, const QString& password, const QString& path,
                         const QString& keyFile = {}) {
    LoadResult loaded = LoadKeePassDb(module, password, path, keyFile);
    if (!loaded.ok()) {
        ADD_FAILURE() << loaded.error().text.toStdString();
        return {};
    }
    return std::move(loaded.value().accounts);
}

} // namespace

TEST(Binding, FailedLoadsReportAndLeaveItUnloadedUntilOneSucceeds) {
    ASSERT_FALSE(KeePassLibLoaded()) << "run this test first in its process";

    // The reader gives the library's error and no accounts when the library fails.
    {
        const LoadResult loaded =
            LoadKeePassDb(QStringLiteral("/no/such/KeePassLibC32.so"), QStringLiteral("pw"), QStringLiteral("x.kdb"));
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().kind, LoadError::Kind::LibraryMissing);
        EXPECT_EQ(loaded.error().status, 0);
        EXPECT_EQ(loaded.error().text, QStringLiteral("Cannot load /no/such/KeePassLibC32.so"));
    }

    QTemporaryDir cwd;
    ASSERT_TRUE(cwd.isValid());
    ASSERT_TRUE(QFile::copy(fakeNone, cwd.filePath(QStringLiteral("KeePassLibC32.so"))));
    const QString savedCwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(cwd.path()));

    constexpr auto missing = LoadError::Kind::LibraryMissing;
    constexpr auto invalid = LoadError::Kind::LibraryInvalid;
    struct Case {
        const char* name;
        QString path;
        LoadError::Kind kind;
        QString message;
    };
    const Case failures[] = {
        {"missing, as typed", QStringLiteral("missing/../KeePassLib.so"), missing,
         QStringLiteral("Cannot load missing/../KeePassLib.so")},
        // An empty path would make dlopen hand back the program itself.
        {"empty", QString(), missing, QStringLiteral("Cannot load ")},
        // A bare name present in the current directory loads from there.
        {"bare name in the current directory", QStringLiteral("KeePassLibC32.so"), invalid,
         invalidMessage(QStringLiteral("KeePassLibC32.so"))},
        // A bare name is a file in the current folder, never one dlopen finds
        // in the system's library folders (the C library is always there).
        {"bare name not in the current directory", QStringLiteral("libc.so.6"), missing,
         QStringLiteral("Cannot load libc.so.6")},
        {"no entry points", fakeNone, invalid, invalidMessage(fakeNone)},
        {"one entry point missing", fakePartial, invalid, invalidMessage(fakePartial)},
        {"not a module", QStringLiteral(__FILE__), missing, QStringLiteral("Cannot load ") + QStringLiteral(__FILE__)},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        const auto bound = LoadKeePassLib(c.path);
        ASSERT_FALSE(bound.ok());
        const LoadError& failed = bound.error();
        EXPECT_EQ(failed.kind, c.kind);
        EXPECT_TRUE(failed.libraryFailed());
        EXPECT_EQ(failed.status, 0);
        EXPECT_EQ(failed.text, c.message);
        EXPECT_FALSE(KeePassLibLoaded());
        EXPECT_EQ(keePassApi().InitManager, nullptr);
    }
    ASSERT_TRUE(QDir::setCurrent(savedCwd));

    EXPECT_TRUE(LoadKeePassLib(fakeFull).ok());
    ASSERT_TRUE(KeePassLibLoaded());
    ASSERT_NE(keePassApi().PE_GetBinaryDataLength, nullptr);
    EXPECT_STREQ(keePassApi().GetKeePassVersionString(), "fake");

    // Once loaded, other paths change nothing and show nothing.
    for (const QString& other : {QStringLiteral(KEEPASSLIBC32_PATH), QStringLiteral("/no/such.so"), fakeNone}) {
        EXPECT_TRUE(LoadKeePassLib(other).ok());
        EXPECT_TRUE(KeePassLibLoaded());
        EXPECT_STREQ(keePassApi().GetKeePassVersionString(), "fake");
    }
}

TEST(ReaderRules, NullEntriesStillCountForGeneratedTitles) {
    loadFake();
    fakekp::State& s = fake();
    s.entries.resize(3);
    s.entries[0].null = true;
    s.entries[1].null = true;
    s.entries[2].title = "";
    const AccountList accounts = loadAccounts(fakeFull, QString(), QStringLiteral("C:\\data\\Family.kdb"));
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]->Title(), QStringLiteral("Family - Rec 3"));
    EXPECT_EQ(s.unlockCalls, 1);
}

TEST(ReaderRules, GroupsAttachmentsAndNullTexts) {
    loadFake();
    fakekp::State& s = fake();
    static const uint8_t bytes[] = {0xde, 0xad};
    s.groups = {{7, "backup"}, {8, "Mail"}};
    const auto entry = [](const char* title, uint32_t group, const char* desc, uint32_t length) {
        fakekp::Entry e;
        e.title = title;
        e.groupId = group;
        e.binaryDesc = desc;
        e.binaryLength = length;
        e.binaryData = bytes;
        return e;
    };
    s.entries = {entry("big", 7, "huge.iso", 0xFFFFFFFFu), entry("no group", 99, "", 2),
                 entry("zero length", 8, "a.txt", 0), entry("notes null", 8, "", 0)};
    const AccountList accounts = loadAccounts(fakeFull, QStringLiteral("pw"), QStringLiteral("db.kdb"));
    ASSERT_EQ(accounts.size(), 4u);

    const KeePass2VltEntry& big = *accounts[0];
    EXPECT_FALSE(big.Selected());
    EXPECT_EQ(big.Tags(), QStringLiteral("backup"));
    ASSERT_EQ(big.DataFilesCount(), 1);
    EXPECT_EQ(big.DataFiles(0).Size(), 4294967295LL); // widened without sign
    EXPECT_EQ(big.DataFiles(0).Ptr(), bytes);         // pointed at, never copied
    EXPECT_EQ(big.DataFiles(0).Name(), QStringLiteral("huge.iso"));

    EXPECT_TRUE(accounts[1]->Selected());
    EXPECT_TRUE(accounts[1]->Tags().isEmpty());
    EXPECT_EQ(accounts[1]->DataFilesCount(), 0);
    EXPECT_EQ(accounts[2]->DataFilesCount(), 0);
    EXPECT_TRUE(accounts[3]->Notes().isEmpty());
}

// A library may look a group up by scanning all of them (KeePass's own does):
// asked once per entry, a database with a group per entry loads in quadratic
// time. The reader asks once per group id and load.
TEST(ReaderRules, EachGroupIsLookedUpOncePerLoad) {
    loadFake();
    fakekp::State& s = fake();
    s.groups = {{7, "Mail"}, {8, "Backup"}};
    const uint32_t ids[] = {7, 8, 7, 99, 7, 99, 8};
    for (const uint32_t id : ids) {
        fakekp::Entry e;
        e.title = "t";
        e.groupId = id;
        s.entries.push_back(e);
    }
    for (int load = 1; load <= 2; ++load) {
        SCOPED_TRACE(load);
        const AccountList accounts = loadAccounts(fakeFull, QStringLiteral("pw"), QStringLiteral("db.kdb"));
        ASSERT_EQ(accounts.size(), std::size(ids));
        for (size_t i = 0; i < accounts.size(); ++i) {
            const QString tags = ids[i] == 7   ? QStringLiteral("Mail")
                                 : ids[i] == 8 ? QStringLiteral("Backup")
                                               : QString();
            EXPECT_EQ(accounts[i]->Tags(), tags) << i;
            // A library without PE_GetGroupPath: the group's name stands for its path.
            EXPECT_EQ(accounts[i]->GroupPath(), tags) << i;
            EXPECT_EQ(accounts[i]->Selected(), ids[i] != 8) << i;
        }
        EXPECT_EQ(s.groupByIdCalls, 3 * load); // 7, 8 and the missing 99; again for the next load
    }
}

// A window may give a load up while it waits behind another one; once its
// turn comes it must not open its database over the one shown since.
TEST(ReaderRules, ALoadGivenUpNeverReachesTheLibrary) {
    loadFake();
    fakekp::State& s = fake();
    s.entries.resize(2);
    std::atomic<bool> abandoned{true};
    const LoadResult given = LoadKeePassDb(fakeFull, QStringLiteral("pw"), QStringLiteral("db.kdb"), {}, &abandoned);
    ASSERT_TRUE(given.ok());
    EXPECT_TRUE(given.value().accounts.empty());
    EXPECT_EQ(s.setMasterKeyCalls, 0);
    EXPECT_TRUE(s.path.empty());

    abandoned = false;
    const LoadResult wanted = LoadKeePassDb(fakeFull, QStringLiteral("pw"), QStringLiteral("db.kdb"), {}, &abandoned);
    ASSERT_TRUE(wanted.ok());
    EXPECT_EQ(wanted.value().accounts.size(), 2u);
    EXPECT_EQ(s.path, "db.kdb");
}

TEST(ReaderRules, KeyArgumentsStatusesAndOneManager) {
    loadFake();
    fakekp::State& s = fake();

    struct Case {
        const char* name;
        QString password, path, keyFile;
        bool passwordNull;
        std::string password8;
        int32_t diskDrive;
        std::string secondKey;
        bool pathNull;
    };
    const Case cases[] = {
        {"empty password goes as null", QString(), QStringLiteral("a.kdb"), QString(), true, "", 0, "", false},
        {"password in the locale's codeset", QString::fromUtf8("p\xc3\xa4ss"), QStringLiteral("a.kdb"), QString(),
         false, "p\xc3\xa4ss", 0, "", false},
        {"key file", QStringLiteral("pw"), QStringLiteral("a.kdb"), QStringLiteral("/k/file.key"), false, "pw", 1,
         "/k/file.key", false},
        {"key file only", QString(), QStringLiteral("a.kdb"), QStringLiteral("k.key"), true, "", 1, "k.key", false},
        {"empty path goes as null", QStringLiteral("pw"), QString(), QString(), false, "pw", 0, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(LoadKeePassDb(fakeFull, c.password, c.path, c.keyFile).ok());
        EXPECT_EQ(s.passwordWasNull, c.passwordNull);
        EXPECT_EQ(s.password, c.password8);
        EXPECT_EQ(s.diskDrive, c.diskDrive);
        EXPECT_EQ(s.secondKey, c.secondKey);
        EXPECT_EQ(s.pathWasNull, c.pathNull);
    }
    EXPECT_EQ(s.initManagerCalls, 1);

    s.entries.resize(1);
    s.setMasterKeyStatus = 4;
    const LoadResult refusedKey = LoadKeePassDb(fakeFull, QStringLiteral("pw"), QStringLiteral("a.kdb"));
    ASSERT_FALSE(refusedKey.ok());
    EXPECT_EQ(refusedKey.error().kind, LoadError::Kind::Key);
    EXPECT_FALSE(refusedKey.error().libraryFailed());
    EXPECT_EQ(refusedKey.error().text, QStringLiteral("Error setting password (#4)\n"
                                                      "Wrong master password or key file, or the file is damaged."));
    EXPECT_EQ(refusedKey.error().status, 4);
    s.setMasterKeyStatus = 1;
    s.openDatabaseStatus = -7;
    const LoadResult notOpened = LoadKeePassDb(fakeFull, QStringLiteral("pw"), QStringLiteral("a.kdb"));
    ASSERT_FALSE(notOpened.ok());
    EXPECT_EQ(notOpened.error().kind, LoadError::Kind::Open);
    EXPECT_EQ(notOpened.error().status, -7);
    // A status the library's header does not list still gets its second line.
    EXPECT_EQ(notOpened.error().text, QStringLiteral("Error opening database (#-7)\n"
                                                     "The KeePass library gave a status this program does not know."));
    EXPECT_EQ(s.initManagerCalls, 1);
}

// The optional entry points of a KeePass 2 library: several attachments per
// entry, the entry's UUID and the recycle bin. A library without them (or with
// the attachment functions incomplete) is read as before.
struct OptionalCase {
    const char* name;
    const QString* module;
    bool list;    // all four attachment functions exported
    bool uuid;    // PE_GetUuid exported
    bool recycle; // PE_IsInRecycleBin exported
};

void PrintTo(const OptionalCase& c, std::ostream* os) {
    *os << c.name;
}

class OptionalEntryPoints : public ::testing::TestWithParam<OptionalCase> {};

TEST_P(OptionalEntryPoints, AttachmentsUuidAndRecycleBin) {
    const OptionalCase& c = GetParam();
    if (KeePassLibLoaded() && !isLoaded(*c.module))
        GTEST_SKIP() << "another library is bound in this process; run this test on its own";
    loadFake(*c.module);
    const KeePassApi& api = keePassApi();
    EXPECT_EQ(api.hasAttachmentList(), c.list);
    EXPECT_EQ(api.PE_GetBinaryDescN != nullptr, c.list);
    EXPECT_EQ(api.PE_GetUuid != nullptr, c.uuid);
    EXPECT_EQ(api.GetDatabaseFormat != nullptr, c.uuid);

    static const uint8_t one[] = {1, 2, 3};
    static const uint8_t two[] = {4, 5, 6, 7, 8};
    fakekp::State& s = fake(*c.module);
    s.groups = {{1, "Mail"}, {2, "Backup"}};
    fakekp::Entry deleted;
    deleted.title = "deleted";
    deleted.groupId = 1;
    deleted.inRecycleBin = true;
    deleted.binaryDesc = "first.txt"; // what a 1.x front end sees
    deleted.binaryLength = 3;
    deleted.binaryData = one;
    // Empty-name and 0-byte attachments get no record, as in 1.x.
    deleted.binaries = {{"first.txt", 3, one}, {"", 5, two}, {"zero.bin", 0, two}, {"second.bin", 5, two}};
    for (uint8_t i = 0; i < 16; ++i)
        deleted.uuid[i] = static_cast<uint8_t>(0xa0 + i);
    fakekp::Entry backup;
    backup.title = "backup";
    backup.groupId = 2;
    backup.uuidNull = true;
    fakekp::Entry both = deleted;
    both.title = "deleted backup";
    both.groupId = 2;
    s.entries = {deleted, backup, both};

    AccountList accounts = loadAccounts(*c.module, QString(), QStringLiteral("db.kdbx"));
    ASSERT_EQ(accounts.size(), 3u);

    const KeePass2VltEntry& a = *accounts[0];
    std::vector<std::tuple<QString, qint64, const uint8_t*>> files;
    for (int i = 0; i < a.DataFilesCount(); ++i)
        files.emplace_back(a.DataFiles(i).Name(), a.DataFiles(i).Size(), a.DataFiles(i).Ptr());
    using File = std::tuple<QString, qint64, const uint8_t*>;
    const std::vector<File> expectedFiles =
        c.list ? std::vector<File>{{QStringLiteral("first.txt"), 3, one}, {QStringLiteral("second.bin"), 5, two}}
               : std::vector<File>{{QStringLiteral("first.txt"), 3, one}};
    EXPECT_EQ(files, expectedFiles);
    EXPECT_EQ(a.Uuid(), c.uuid ? QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf") : QByteArray());
    EXPECT_EQ(a.Selected(), !c.recycle);
    EXPECT_EQ(a.Tags(), QStringLiteral("Mail"));
    // None of these libraries tells what an account cannot hold: nothing is named.
    EXPECT_EQ(a.Facts(), EntryFacts{});

    // Without a key file, a library that reads KeePass 2 files gets an empty
    // password as the empty text, KeePass's own library as no password.
    EXPECT_EQ(s.passwordWasNull, !c.uuid);
    EXPECT_EQ(s.password, "");
    accounts = loadAccounts(*c.module, QString(), QStringLiteral("db.kdbx"), QStringLiteral("k.key"));
    EXPECT_TRUE(s.passwordWasNull); // beside a key file: the key file alone, as ever
    EXPECT_EQ(s.secondKey, "k.key");
    accounts = loadAccounts(*c.module, QStringLiteral("pw"), QStringLiteral("db.kdbx"));
    ASSERT_EQ(accounts.size(), 3u);

    EXPECT_TRUE(accounts[1]->Uuid().isEmpty()); // the library has none for it
    EXPECT_FALSE(accounts[1]->Selected());      // the Backup rule still holds
    EXPECT_FALSE(accounts[2]->Selected());
}

INSTANTIATE_TEST_SUITE_P(Libraries, OptionalEntryPoints,
                         ::testing::Values(OptionalCase{"none", &fakeFull, false, false, false},
                                           OptionalCase{"all", &fakeKdbx, true, true, true},
                                           OptionalCase{"attachments_incomplete", &fakeKdbxPartial, false, true, true}),
                         [](const ::testing::TestParamInfo<OptionalCase>& param) {
                             return std::string(param.param.name);
                         });
