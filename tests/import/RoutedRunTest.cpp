// A team's database into its team safeboxes in one run: each group goes where
// its longest matching route says, the rest to the fallback safebox or
// nowhere, and the journal of each safebox resumes on its own. The database
// is written by KeePassXC (keepassxc-cli import), so its group paths are
// those of a real file: a group name holding "/", and two groups whose names
// differ only in letter case.

#include "EngineTestSupport.h"
#include "QtPrinters.h"
#include "RecordingFrontEnd.h"
#include "ScopedEnv.h"
#include "TestServer.h"
#include "TextHelpers.h"

#include "import/ImportEngine.h"
#include "import/Journal.h"
#include "keepass/KeeDb.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using importer::EntryOutcome;
using importer::Outcome;
using importer::Route;
using importer::Routes;
using testsupport::BoxSpec;

namespace {

// Imports one KeePass database into three routed safeboxes on a local test server and checks where
// every entry lands, what the run reports and how the per-safebox journals resume. SetUp turns the
// XML fixture into a real database with keepassxc-cli and starts a fresh server whose address and
// user fill m_settings. Each test then calls load, which reopens the file, and run, which answers
// the one confirmation with Yes and imports through teamRoutes. stored and journalLines read back
// the server's records and each safebox's journal. Passwords p1 to p11 identify the entries, so
// expectedTargets, the routes and the fixture must change together.
constexpr int kOpsId = 20;
constexpr int kInfraId = 21;
constexpr int kFinanceId = 22;

// Groups (the root "Team" names no path): Ops, Ops/Servers, Ops/Network,
// ops, Finance/Banks, Finance/Tax, "TCP/IP" (one name), HR, Misc. "Login"
// is the title of two entries in two groups.
const char* const kTeamXml = R"(<?xml version="1.0" encoding="utf-8" standalone="yes"?>
<KeePassFile><Meta><Generator>test</Generator></Meta><Root><Group><UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID><Name>Team</Name>
<Group><UUID>AAAAAAAAAAAAAAAAAAAAAg==</UUID><Name>Ops</Name>
 <Entry><UUID>EAAAAAAAAAAAAAAAAAAAAQ==</UUID><String><Key>Title</Key><Value>Ops wiki</Value></String><String><Key>Password</Key><Value>p1</Value></String></Entry>
 <Group><UUID>AAAAAAAAAAAAAAAAAAAAAw==</UUID><Name>Servers</Name>
  <Entry><UUID>EAAAAAAAAAAAAAAAAAAAAg==</UUID><String><Key>Title</Key><Value>web1</Value></String><String><Key>Password</Key><Value>p2</Value></String></Entry>
  <Entry><UUID>EAAAAAAAAAAAAAAAAAAAAw==</UUID><String><Key>Title</Key><Value>Login</Value></String><String><Key>Password</Key><Value>p3</Value></String></Entry>
 </Group>
 <Group><UUID>AAAAAAAAAAAAAAAAAAAABA==</UUID><Name>Network</Name>
  <Entry><UUID>EAAAAAAAAAAAAAAAAAAABA==</UUID><String><Key>Title</Key><Value>router</Value></String><String><Key>Password</Key><Value>p4</Value></String></Entry>
 </Group>
</Group>
<Group><UUID>AAAAAAAAAAAAAAAAAAAABQ==</UUID><Name>ops</Name>
 <Entry><UUID>EAAAAAAAAAAAAAAAAAAABQ==</UUID><String><Key>Title</Key><Value>lower ops</Value></String><String><Key>Password</Key><Value>p5</Value></String></Entry>
</Group>
<Group><UUID>AAAAAAAAAAAAAAAAAAAABg==</UUID><Name>Finance</Name>
 <Group><UUID>AAAAAAAAAAAAAAAAAAAABw==</UUID><Name>Banks</Name>
  <Entry><UUID>EAAAAAAAAAAAAAAAAAAABg==</UUID><String><Key>Title</Key><Value>Bank A</Value></String><String><Key>Password</Key><Value>p6</Value></String></Entry>
  <Entry><UUID>EAAAAAAAAAAAAAAAAAAABw==</UUID><String><Key>Title</Key><Value>Login</Value></String><String><Key>Password</Key><Value>p7</Value></String></Entry>
 </Group>
 <Group><UUID>AAAAAAAAAAAAAAAAAAAACA==</UUID><Name>Tax</Name>
  <Entry><UUID>EAAAAAAAAAAAAAAAAAAACA==</UUID><String><Key>Title</Key><Value>Tax office</Value></String><String><Key>Password</Key><Value>p8</Value></String></Entry>
 </Group>
</Group>
<Group><UUID>AAAAAAAAAAAAAAAAAAAACQ==</UUID><Name>TCP/IP</Name>
 <Entry><UUID>EAAAAAAAAAAAAAAAAAAACQ==</UUID><String><Key>Title</Key><Value>Switch</Value></String><String><Key>Password</Key><Value>p9</Value></String></Entry>
</Group>
<Group><UUID>AAAAAAAAAAAAAAAAAAAACg==</UUID><Name>HR</Name>
 <Entry><UUID>EAAAAAAAAAAAAAAAAAAACg==</UUID><String><Key>Title</Key><Value>Payroll</Value></String><String><Key>Password</Key><Value>p10</Value></String></Entry>
</Group>
<Group><UUID>AAAAAAAAAAAAAAAAAAAACw==</UUID><Name>Misc</Name>
 <Entry><UUID>EAAAAAAAAAAAAAAAAAAACw==</UUID><String><Key>Title</Key><Value>Coffee</Value></String><String><Key>Password</Key><Value>p11</Value></String></Entry>
</Group>
</Group></Root></KeePassFile>
)";

// The routes of every case: "Ops/Servers" is longer than "Ops" and wins for
// its entries; "ops" and "Ops" are two groups, and only "Ops" is routed.
Routes teamRoutes() {
    // Targets are named three ways: "Ops" by name, "infra" and "Infra" by names that differ only
    // in letter case yet must both reach safebox 21, and Finance by its id as text. The escaped
    // "TCP\/IP" names the single group whose name holds a slash. The third field is the origin
    // that failedRoute reports.
    return Routes{
        Route{QStringLiteral("Ops"), QStringLiteral("Ops"), QStringLiteral("r:1")},
        Route{QStringLiteral("Ops/Servers"), QStringLiteral("infra"), QStringLiteral("r:2")},
        Route{QStringLiteral("Finance"), QString::number(kFinanceId), QStringLiteral("r:3")},
        Route{QStringLiteral("TCP\\/IP"), QStringLiteral("Infra"), QStringLiteral("r:4")},
    };
}

// As kdb2vlt resolves: a route may name its safebox by id.
importer::TargetRules byIdToo() {
    importer::TargetRules rules;
    // The Finance route needs this, since its target is the number 22 rather than a name.
    rules.acceptId = true;
    return rules;
}

// Where each password (one per entry) must land by the routes; fallback for
// the groups no route takes (0: not sent).
QMap<QString, int> expectedTargets(int fallback) {
    // Worked through the routes: web1 (p2) and Login (p3) sit in Ops/Servers, which outranks Ops,
    // so both go to Infra. router (p4) in Ops/Network matches only Ops. lower ops (p5), Payroll
    // (p10) and Coffee (p11) sit in ops, HR and Misc, which no route names.
    QMap<QString, int> where{
        {QStringLiteral("p1"), kOpsId},     {QStringLiteral("p2"), kInfraId},   {QStringLiteral("p3"), kInfraId},
        {QStringLiteral("p4"), kOpsId},     {QStringLiteral("p6"), kFinanceId}, {QStringLiteral("p7"), kFinanceId},
        {QStringLiteral("p8"), kFinanceId}, {QStringLiteral("p9"), kInfraId},
    };
    // With no fallback these three are left out of the map, so the tests' size check also proves
    // that none of them reached the server.
    if (fallback != 0) {
        for (const char* password : {"p5", "p10", "p11"}) {
            where.insert(QString::fromLatin1(password), fallback);
        }
    }
    return where;
}

class RoutedRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QString cli = QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli"));
        // Without the tool no database can be built, so the whole fixture is skipped rather than
        // failed.
        if (cli.isEmpty()) {
            GTEST_SKIP() << "keepassxc-cli is not installed (scripts/install-deps.sh installs it)";
        }
        ASSERT_TRUE(m_dir.isValid());
        // The state folder under the temporary directory holds the journals; the first test
        // deletes it between its two passes so that each pass starts without them.
        m_state.emplace("XDG_STATE_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("state"))));
        QFile xml(m_dir.filePath(QStringLiteral("Team.xml")));
        ASSERT_TRUE(xml.open(QIODevice::WriteOnly));
        xml.write(kTeamXml);
        xml.close();
        m_database = m_dir.filePath(QStringLiteral("Team.kdbx"));
        QProcess process;
        process.start(cli, {QStringLiteral("import"), QStringLiteral("-q"), QStringLiteral("-p"), QStringLiteral("-t"),
                            QStringLiteral("100"), xml.fileName(), m_database});
        // The master password is given twice, for the password and its repeat. Closing the write
        // channel lets the tool see the end of input instead of waiting for more.
        process.write("master\nmaster\n");
        process.closeWriteChannel();
        ASSERT_TRUE(process.waitForFinished(120000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();

        // The three routed safeboxes are added beside the default ones; the Work safebox used as
        // fallback is one of the defaults.
        std::vector<BoxSpec> boxes = testsupport::defaultBoxes();
        boxes.push_back(BoxSpec{kOpsId, "Ops", "SAFEBOX", "", {}});
        boxes.push_back(BoxSpec{kInfraId, "Infra", "SAFEBOX", "", {}});
        boxes.push_back(BoxSpec{kFinanceId, "Finance", "SAFEBOX", "", {}});
        testsupport::ServerOptions options;
        options.configJson = testsupport::makeConfig(testsupport::defaultUsers(), boxes);
        m_server = std::make_unique<testsupport::TestServer>(options);
        ASSERT_TRUE(m_server->start()) << m_server->error();
        // Fills m_settings, whose url and userName also locate the journal files that journalLines
        // reads.
        enginetest::useTestServer(m_settings, *m_server);
    }

    // Opens the converted file afresh on each call. A failure is recorded without stopping the
    // test and yields an empty database, so the later checks fail on missing accounts.
    keepass::LoadedDatabase load() {
        keepass::LoadResult loaded =
            keepass::LoadKeePassDb(QStringLiteral(KEEPASSLIBC32_PATH), QStringLiteral("master"), m_database);
        EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? std::string() : loaded.error().text.toStdString());
        return loaded.ok() ? std::move(loaded.value()) : keepass::LoadedDatabase{};
    }

    // Queues a single Yes for the one confirmation question, then imports with resuming keyed by
    // the database id and root UUID. A second run over the same file therefore skips what the
    // journals already hold.
    importer::ImportResult run(keepass::LoadedDatabase& db, const QString& fallback, RecordingFrontEnd& frontEnd) {
        frontEnd.boxes.answers.push_back(prompt::Button::Yes);
        return importer::ImportAccounts(
            m_settings, fallback, db.accounts, frontEnd, byIdToo(),
            importer::ResumeSettings{db.databaseId, importer::SkipStored::Always, db.rootUuid}, teamRoutes());
    }

    // Every stored account record: its password and safebox, and the names
    // (titles) of all, which must be unique over every safebox.
    struct Stored {
        // A multimap, so a password stored twice yields two safebox ids and fails the tests'
        // comparison with a one-element list.
        QMultiMap<QString, int> where;
        // Kept to check uniqueness: the two entries titled Login land in different safeboxes, yet
        // they must still be stored under different names.
        QStringList names;
    };
    [[nodiscard]] Stored stored() const {
        Stored all;
        // Reads the records of all safeboxes through the test server's own endpoint.
        for (const auto& record : testsupport::parseArray(m_server->get("__test/records?data=0").body)) {
            const QJsonObject object = record.toObject();
            const QJsonObject fields = object.value(QStringLiteral("fields")).toObject();
            all.where.insert(fields.value(QStringLiteral("password")).toString(),
                             object.value(QStringLiteral("safeboxId")).toInt());
            all.names.append(fields.value(QStringLiteral("name")).toString());
        }
        return all;
    }

    [[nodiscard]] QStringList journalLines(int safeboxId) const {
        QFile file(importer::JournalPath(importer::JournalFolder(), m_settings.url, m_settings.userName, safeboxId));
        // A missing journal file counts as no lines, as for a safebox that nothing was sent to.
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        // Empty parts are skipped so that a trailing newline adds no line; each remaining line is
        // one journaled record.
        return QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir m_dir;
    std::optional<testsupport::ScopedEnv> m_state;
    QString m_database;
    std::unique_ptr<testsupport::TestServer> m_server;
    importer::ServerSettings m_settings;
};

TEST_F(RoutedRunTest, EachEntryLandsWhereItsLongestRouteSaysOnceAndNowhereElse) {
    // The same database is imported twice: once without a fallback, then with Work catching the
    // three unrouted entries.
    for (const int fallback : {0, testsupport::kWorkId}) {
        SCOPED_TRACE(fallback);
        ASSERT_EQ(m_server->post("__test/reset", "").status, 200);
        (void)QDir(m_dir.filePath(QStringLiteral("state"))).removeRecursively();
        keepass::LoadedDatabase db = load();
        RecordingFrontEnd frontEnd;
        const importer::ImportResult result = run(db, fallback == 0 ? QString() : QStringLiteral("Work"), frontEnd);
        ASSERT_EQ(result.outcome, Outcome::Completed)
            << result.failedRoute.toStdString() << frontEnd.boxes.texts().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(result.failed, 0);

        const Stored all = stored();
        const QMap<QString, int> expected = expectedTargets(fallback);
        EXPECT_EQ(all.where.size(), expected.size()); // none twice, none left out
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            EXPECT_EQ(all.where.values(it.key()), QList<int>{it.value()}) << it.key().toStdString();
        }
        // Equal names collapse in the set, so a set smaller than the list means that some name was
        // stored twice.
        EXPECT_EQ(QSet<QString>(all.names.cbegin(), all.names.cend()).size(), all.names.size())
            << all.names.join(QStringLiteral(", ")).toStdString();

        // One question names every target with its count.
        ASSERT_FALSE(frontEnd.boxes.boxes.empty());
        const QString question = frontEnd.boxes.boxes.front().text;
        if (fallback == 0) {
            // 8 routed accounts: Ops 2 (Ops wiki, router), Infra 3 (web1, Login, Switch), Finance
            // 3 (Bank A, Login, Tax office). The other 3 go nowhere.
            EXPECT_EQ(question, QStringLiteral("Import 8 accounts: Ops (2), Infra (3), Finance (3)?\n"
                                               "3 accounts have no route and are not sent."));
            // Expected in the database's entry order.
            EXPECT_EQ(result.noRoute,
                      (QStringList{QStringLiteral("lower ops"), QStringLiteral("Payroll"), QStringLiteral("Coffee")}));
            int noRoute = 0;
            for (const importer::ReceiptEntry& entry : result.entries) {
                // Entries without a route still appear in the receipt, marked Skipped with target
                // 0.
                if (entry.why == QStringLiteral("no route")) {
                    ++noRoute;
                    EXPECT_EQ(entry.outcome, EntryOutcome::Skipped);
                    EXPECT_EQ(entry.targetId, 0);
                }
            }
            EXPECT_EQ(noRoute, 3);
            // The report line is the title, two tabs and the reason.
            EXPECT_TRUE(frontEnd.reportLines.contains(QStringLiteral("Payroll:\t\tno route")))
                << frontEnd.reportLines.join(QLatin1Char('\n')).toStdString();
        } else {
            // The same 8 plus the 3 unrouted accounts sent to Work, 11 in all, with no line about
            // unsent accounts.
            EXPECT_EQ(question, QStringLiteral("Import 11 accounts: Ops (2), Infra (3), Finance (3), Work (3)?"));
            EXPECT_TRUE(result.noRoute.isEmpty());
        }
        // The receipt names each entry's own target, the report counts per target.
        QMap<int, int> perTarget;
        for (const importer::ReceiptEntry& entry : result.entries) {
            if (entry.outcome == EntryOutcome::Stored) {
                ++perTarget[entry.targetId];
            }
        }
        QMap<int, int> expectedPerTarget;
        // Counts how many passwords each safebox should receive. Without a fallback this gives
        // {20: 2, 21: 3, 22: 3}, which is compared with the Stored entries of the receipt.
        for (const int id : expected) {
            ++expectedPerTarget[id];
        }
        EXPECT_EQ(perTarget, expectedPerTarget);
        ASSERT_GE(result.targets.size(), 3);
        // The second target is Infra with id 21 and counts 3, 3, 0: the "infra" and "Infra" routes
        // resolve to this one safebox and are counted once.
        EXPECT_EQ(result.targets.at(1), (importer::TargetCount{QStringLiteral("Infra"), kInfraId, 3, 3, 0}));
    }
}

TEST_F(RoutedRunTest, TheJournalOfEachTargetResumesAfterAFaultHalfWay) {
    // The fifth record request fails: "router", the fourth account sent.
    ASSERT_EQ(m_server
                  ->post("__test/faults",
                         R"([{"nth": 4, "pathContains": "records", "times": 1, "status": 500, "body": "boom"}])")
                  .status,
              200);
    keepass::LoadedDatabase first = load();
    RecordingFrontEnd firstEnd;
    const importer::ImportResult broken = run(first, QStringLiteral("Work"), firstEnd);
    // One failed account does not end the run: the outcome stays Completed and the failure is
    // counted.
    ASSERT_EQ(broken.outcome, Outcome::Completed);
    ASSERT_EQ(broken.failed, 1);
    // Everything but router was journaled: Ops holds only Ops wiki, and the other three safeboxes
    // hold all of their accounts, 1 + 3 + 3 + 3 = 10.
    EXPECT_EQ(journalLines(kOpsId).size(), 1);
    EXPECT_EQ(journalLines(kInfraId).size(), 3);
    EXPECT_EQ(journalLines(kFinanceId).size(), 3);
    EXPECT_EQ(journalLines(testsupport::kWorkId).size(), 3);

    // An empty fault list lets every request through again.
    ASSERT_EQ(m_server->post("__test/faults", "[]").status, 200);
    keepass::LoadedDatabase second = load();
    RecordingFrontEnd secondEnd;
    // The fresh load reads the same database id and root UUID, so the journals written above
    // apply.
    const importer::ImportResult resumed = run(second, QStringLiteral("Work"), secondEnd);
    ASSERT_EQ(resumed.outcome, Outcome::Completed);
    EXPECT_EQ(resumed.stored, 1);
    // The 10 journaled accounts are skipped and only router is sent; it becomes the second line of
    // the Ops journal.
    EXPECT_EQ(resumed.skipped, 10);
    EXPECT_EQ(journalLines(kOpsId).size(), 2);

    const Stored all = stored();
    const QMap<QString, int> expected = expectedTargets(testsupport::kWorkId);
    // Across both runs, each password is stored exactly once, in the safebox its route names.
    EXPECT_EQ(all.where.size(), expected.size());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        EXPECT_EQ(all.where.values(it.key()), QList<int>{it.value()}) << it.key().toStdString();
    }
}

TEST_F(RoutedRunTest, ATargetThatCannotBeResolvedSendsNothingAndNamesItsRoute) {
    keepass::LoadedDatabase db = load();
    RecordingFrontEnd frontEnd;
    Routes routes = teamRoutes();
    // The extra route names a safebox that does not exist on the server.
    routes.append(Route{QStringLiteral("HR"), QStringLiteral("Nowhere"), QStringLiteral("r:5")});
    // No fallback and default resume settings, so the unresolvable target is the only thing that
    // can stop the run.
    const importer::ImportResult result =
        importer::ImportAccounts(m_settings, QString(), db.accounts, frontEnd, byIdToo(), {}, routes);
    // Targets are resolved before any account is sent. Even the valid routes therefore store
    // nothing, and the origin r:5 of the failing route is reported.
    EXPECT_EQ(result.outcome, Outcome::SafeboxNotFound);
    EXPECT_EQ(result.failedRoute, QStringLiteral("r:5"));
    EXPECT_TRUE(stored().where.isEmpty());
}

} // namespace
