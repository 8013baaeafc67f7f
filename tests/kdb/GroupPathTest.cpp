// Every entry's group path through PE_GetGroupPath: KeePass 1.x trees from
// group levels (KeePass's repair included), KeePass 2 trees below the root,
// names holding "/" or "\", names that differ only in case; and databases
// that keepassxc-cli made, when it is installed.

#include "Database.h"
#include "KdbTestUtil.h"
#include "KdbWriter.h"
#include "KdbxWriter.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

using kdbtest::Manager;
using kdbtest::TempDir;

namespace {

namespace kw = kdbxwriter;

// (path, title) of every entry, in database order; a null path reads "<null>".
std::vector<std::pair<std::string, std::string>> pathsOf(Manager& m) {
    std::vector<std::pair<std::string, std::string>> out;
    const uint32_t n = GetNumberOfEntries(m.get());
    for (uint32_t i = 0; i < n; ++i) {
        PPwEntry e = GetEntry(m.get(), i);
        const char* path = PE_GetGroupPath(e);
        out.emplace_back(path != nullptr ? std::string(path) : std::string("<null>"), kdbtest::str(PE_GetTitle(e)));
    }
    return out;
}

using Paths = std::vector<std::pair<std::string, std::string>>;

TEST(GroupPath, Kdb1xTreeComesFromLevelsInFileOrder) {
    TempDir dir;
    kdbwriter::Database db;
    db.groups = {
        {1, "Ops", 1},     // the first group is a top group whatever its level
        {2, "Servers", 1}, // Ops/Servers
        {3, "a/b\\c", 2},  // a "/" and a "\" inside one name
        {4, "ops", 0},     // differs from "Ops" only in case
        {5, "Servers", 1}, // ops/Servers: the same name under another group
        {6, "Deep", 7},    // seven below ops/Servers's level: taken as one below
        {7, "Net", 1},     // back up: the nearest earlier group of a lower level is ops
        {8, "Backup", 0},  //
        {9, "Ops", 1},     // Backup/Ops: the same name as a top group, one level down
    };
    const std::vector<std::pair<uint32_t, std::string>> entries = {
        {3, "deepest"}, {1, "ops top"}, {2, "server"},  {4, "lower"},   {5, "lower server"}, {6, "deep"},
        {7, "net"},     {8, "backup"},  {9, "old ops"}, {42, "orphan"}, {2, "second server"}};
    for (const auto& [group, title] : entries) {
        kdbwriter::Entry e;
        e.groupId = group;
        e.title = title;
        db.entries.push_back(e);
    }
    // Meta-streams are no entries: they must not shift what the others get.
    db.entries.insert(db.entries.begin() + 1, kdbwriter::metaStream(1, "Simple UI State", "x"));
    kdbwriter::Options o;
    o.password = "pw";
    const std::string path = dir.file("tree.kdb");
    ASSERT_TRUE(kdbwriter::writeFile(path, db, o));

    Manager m;
    ASSERT_EQ(m.open(path, "pw"), KPL_SUCCESS);
    EXPECT_EQ(pathsOf(m), (Paths{{"Ops/Servers/a\\/b\\\\c", "deepest"},
                                 {"Ops", "ops top"},
                                 {"Ops/Servers", "server"},
                                 {"ops", "lower"},
                                 {"ops/Servers", "lower server"},
                                 {"ops/Servers/Deep", "deep"},
                                 {"ops/Net", "net"},
                                 {"Backup", "backup"},
                                 {"Backup/Ops", "old ops"},
                                 {"<null>", "orphan"},
                                 {"Ops/Servers", "second server"}}));
    // One text per group, shared by its entries.
    EXPECT_EQ(PE_GetGroupPath(GetEntry(m.get(), 2)), PE_GetGroupPath(GetEntry(m.get(), 10)));
    EXPECT_EQ(PE_GetGroupPath(nullptr), nullptr);

    // A new open replaces the paths; a failed one leaves no entry to ask.
    ASSERT_EQ(m.open(path, "wrong"), KPL_INVALID_KEY);
    EXPECT_EQ(GetNumberOfEntries(m.get()), 0u);
}

TEST(GroupPath, KeePass2PathsStartBelowTheRoot) {
    TempDir dir;
    kw::Database db;
    db.root = kw::Group("Root");
    db.root.entries.push_back(kw::entry("in root"));
    kw::Group ops("Ops");
    kw::Group servers("Servers");
    servers.entries.push_back(kw::entry("web"));
    ops.groups.push_back(servers);
    kw::Group lower("servers"); // differs from "Servers" only in case
    lower.entries.push_back(kw::entry("web lower"));
    ops.groups.push_back(lower);
    db.root.groups.push_back(ops);
    kw::Group slash("Finance/Banks"); // one group, not two
    kw::Group back("C:\\Keys\\");
    back.entries.push_back(kw::entry("key"));
    slash.groups.push_back(back);
    slash.entries.push_back(kw::entry("bank"));
    db.root.groups.push_back(slash);
    kw::Group unnamed("");
    kw::Group below("x");
    below.entries.push_back(kw::entry("under unnamed"));
    unnamed.groups.push_back(below);
    db.root.groups.push_back(unnamed);
    kw::Options o;
    o.password = "pw";
    const std::string path = dir.file("tree.kdbx");
    ASSERT_TRUE(kw::writeFile(path, db, o));

    Manager m;
    ASSERT_EQ(m.open(path, "pw"), KPL_SUCCESS);
    EXPECT_EQ(pathsOf(m), (Paths{{"", "in root"},
                                 {"Ops/Servers", "web"},
                                 {"Ops/servers", "web lower"},
                                 {"Finance\\/Banks", "bank"},
                                 {"Finance\\/Banks/C:\\\\Keys\\\\", "key"},
                                 {"/x", "under unnamed"}}));
}

// A file nesting long names deep would ask for the square of its size: the
// paths share one budget, and a group past it, with everything below it,
// has no path, while the groups beside it keep theirs.
TEST(GroupPath, PathsStopAtTheirBudget) {
    kdb::Database db;
    const std::string longName(100, 'n');
    std::vector<kdb::Group> groups(6);
    const char* names[] = {longName.c_str(), "b", "c", "d", "side", "e"};
    for (size_t i = 0; i < groups.size(); ++i) {
        groups[i].record.uGroupId = static_cast<uint32_t>(i + 1);
        groups[i].record.pszGroupName = const_cast<char*>(names[i]);
    }
    db.groups = groups;
    db.entries.resize(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        db.entries[i].groupId = static_cast<uint32_t>(i + 1);
    }
    // A chain of four below a root, then "side" and its child "e" beside it.
    // Paths: 100, 102, 104 bytes (306 in all), then "d" would need 106.
    db.setGroupPaths({-1, 0, 1, 2, -1, 4}, 306 + 4 + 6);
    EXPECT_EQ(std::string(db.entries[2].groupPath), longName + "/b/c");
    EXPECT_EQ(db.entries[3].groupPath, nullptr);
    EXPECT_STREQ(db.entries[4].groupPath, "side");
    EXPECT_STREQ(db.entries[5].groupPath, "side/e");

    // Past the budget, a group's children have no path either, however short.
    db.setGroupPaths({-1, 0, 1, 2, 3, -1}, 150);
    EXPECT_EQ(db.entries[1].groupPath, nullptr);
    EXPECT_EQ(db.entries[2].groupPath, nullptr);
    EXPECT_EQ(db.entries[4].groupPath, nullptr);
    EXPECT_STREQ(db.entries[5].groupPath, "e");
}

// keepassxc-cli, run with the password on its standard input.
QString keepassxcCli() {
    return QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli"));
}

bool runCli(const QStringList& args, const QByteArray& input) {
    QProcess p;
    p.start(keepassxcCli(), args);
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

TEST(GroupPath, DatabasesKeePassXcMade) {
    if (keepassxcCli().isEmpty()) {
        GTEST_SKIP() << "keepassxc-cli is not installed (scripts/install-deps.sh installs it)";
    }
    TempDir dir;
    const QString db = QString::fromStdString(dir.file("made.kdbx"));
    const QByteArray pw("pw\n");
    ASSERT_TRUE(runCli({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"), QStringLiteral("-t"),
                        QStringLiteral("100"), db},
                       "pw\npw\n"));
    for (const char* group : {"Ops", "Ops/Servers", "ops", "ops/Servers", "Lab"}) {
        ASSERT_TRUE(runCli({QStringLiteral("mkdir"), QStringLiteral("-q"), db, QString::fromUtf8(group)}, pw)) << group;
    }
    for (const char* entry : {"Ops/Servers/web", "ops/Servers/web", "Lab/printer", "loose"}) {
        ASSERT_TRUE(runCli({QStringLiteral("add"), QStringLiteral("-q"), db, QString::fromUtf8(entry)}, pw)) << entry;
    }
    Manager m;
    ASSERT_EQ(m.open(db.toStdString(), "pw"), KPL_SUCCESS);
    const Paths paths = pathsOf(m);
    EXPECT_EQ(std::set(paths.begin(), paths.end()),
              (std::set<std::pair<std::string, std::string>>{
                  {"Ops/Servers", "web"}, {"ops/Servers", "web"}, {"Lab", "printer"}, {"", "loose"}}));

    // keepassxc-cli takes "/" as its own separator, so names holding one come
    // through its import of an XML file.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<KeePassFile><Meta><Generator>t</Generator>"
        "</Meta><Root><Group><UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID><Name>Root</Name>"
        "<Group><UUID>AAAAAAAAAAAAAAAAAAAAAg==</UUID><Name>Finance/Banks</Name>"
        "<Group><UUID>AAAAAAAAAAAAAAAAAAAAAw==</UUID><Name>a\\b</Name>"
        "<Entry><UUID>AAAAAAAAAAAAAAAAAAAABA==</UUID><String><Key>Title</Key><Value>bank</Value></String></Entry>"
        "</Group></Group></Group></Root></KeePassFile>\n";
    const QString xmlPath = QString::fromStdString(dir.write("import.xml", xml));
    const QString imported = QString::fromStdString(dir.file("imported.kdbx"));
    ASSERT_TRUE(runCli({QStringLiteral("import"), QStringLiteral("-q"), QStringLiteral("-p"), QStringLiteral("-t"),
                        QStringLiteral("100"), xmlPath, imported},
                       "pw\npw\n"));
    ASSERT_EQ(m.open(imported.toStdString(), "pw"), KPL_SUCCESS);
    EXPECT_EQ(pathsOf(m), (Paths{{"Finance\\/Banks/a\\\\b", "bank"}}));
}

} // namespace
