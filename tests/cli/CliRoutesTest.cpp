// kdb2vlt import with --route and --routes: a routes file with comments,
// blank lines and escaped "/" and "=" sends each group to its safebox; a
// route kdb2vlt cannot use (a group the database lacks, a safebox that fits
// twice, a line without "=") ends the run with exit 2 before anything is
// sent, naming the line.

#include "Kdb2vltRun.h"
#include "TestKdb.h"
#include "TestServer.h"
#include "TextHelpers.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using testsupport::BoxSpec;

// These are the safebox ids the routes point at; the tests compare the ids the server stored
// against them.
constexpr int kOpsId = 20;
constexpr int kInfraId = 21;

// SetUp runs again for every test, so each test gets a new temporary directory, a new Team.kdb and
// a new server with nothing stored.
class CliRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // Ops, Ops/Servers, "a=b", "TCP/IP" (one name: "TCP\/IP" in a path), HR.
        kdbwriter::Database db;
        // Servers has 1 as its third value, which places it under Ops, the "Ops/Servers" that the
        // routes name.
        db.groups = {{1, "Ops", 0, 1}, {2, "Servers", 1, 1}, {3, "a=b", 0, 1}, {4, "TCP/IP", 0, 1}, {5, "HR", 0, 1}};
        const char* const titles[] = {"Ops wiki", "web1", "eq", "Switch", "Payroll"};
        // Entry n lives in group n and has password "pn", so a stored password shows where it came
        // from: p2 is web1 in Ops/Servers and p5 is Payroll in HR.
        for (uint32_t n = 1; n <= 5; ++n) {
            kdbwriter::Entry entry;
            entry.groupId = n;
            // Only the last byte changes, which keeps the five uuids distinct.
            entry.uuid = {0xC0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n)};
            entry.title = titles[n - 1];
            entry.password = "p" + std::to_string(n);
            db.entries.push_back(entry);
        }
        m_db = m_dir.filePath(QStringLiteral("Team.kdb"));
        ASSERT_TRUE(clitest::writeKdb(m_db, db));

        std::vector<BoxSpec> boxes = testsupport::defaultBoxes();
        boxes.push_back(BoxSpec{kOpsId, "Ops", "SAFEBOX", "", {}});
        boxes.push_back(BoxSpec{kInfraId, "Infra", "SAFEBOX", "", {}});
        // "Lab" and "LAB" differ only in letter case, so a route to "lab" fits both; this is the
        // ambiguous case in the last test.
        boxes.push_back(BoxSpec{30, "Lab", "SAFEBOX", "", {}});
        boxes.push_back(BoxSpec{31, "LAB", "SAFEBOX", "", {}});
        testsupport::ServerOptions options;
        options.configJson = testsupport::makeConfig(testsupport::defaultUsers(), boxes);
        m_server = std::make_unique<testsupport::TestServer>(options);
        ASSERT_TRUE(m_server->start()) << m_server->error();
    }

    // Every call writes to the same team.routes, replacing the last one, which is why the expected
    // errors all begin "team.routes:".
    QString writeRoutes(const char* text) {
        const QString path = m_dir.filePath(QStringLiteral("team.routes"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        return path;
    }

    clitest::Kdb2vltResult import(const QStringList& extra) {
        QMap<QString, QString> env = clitest::allSecrets(QString::fromLatin1(clitest::kMasterPassword));
        // Points the XDG state directory into this test's temporary directory, so nothing kdb2vlt
        // keeps there is carried from one run to the next.
        env.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
        const QStringList args =
            QStringList{QStringLiteral("import"), m_db} + clitest::loginArgs(*m_server) +
            QStringList{QStringLiteral("--library"), QStringLiteral(KEEPASSLIBC32_PATH), QStringLiteral("--yes")} +
            extra;
        return clitest::runKdb2vlt({.args = args, .env = env});
    }

    // Each stored account's password and its safebox.
    [[nodiscard]] QMultiMap<QString, int> stored() const {
        QMultiMap<QString, int> where;
        // The server's test endpoint lists every record it holds; each record supplies its
        // fields.password and its safeboxId.
        for (const auto& record : testsupport::parseArray(m_server->get("__test/records?data=0").body)) {
            const QJsonObject object = record.toObject();
            where.insert(object.value(QStringLiteral("fields")).toObject().value(QStringLiteral("password")).toString(),
                         object.value(QStringLiteral("safeboxId")).toInt());
        }
        return where;
    }

    QTemporaryDir m_dir;
    QString m_db;
    std::unique_ptr<testsupport::TestServer> m_server;
};

// The file covers each rule of the format: a comment line, a blank line, a comment after leading
// spaces, spaces around "=" or none, "TCP\/IP" read as one group name, and "a\=b" read as the
// group "a=b".
const char* const kTeamRoutes = "# team routes\n"
                                "\n"
                                "Ops = Ops\n"
                                "   # the servers apart\n"
                                "Ops/Servers = Infra\n"
                                "TCP\\/IP=Infra\n"
                                "a\\=b = Ops\n";

// The routes give p1 to Ops. Ops/Servers has its own route, so p2 goes to Infra and does not
// follow Ops. p3 ("a=b") goes to Ops and p4 ("TCP/IP") to Infra. HR has no route, so p5 falls back
// to Work.
TEST_F(CliRoutes, ARoutesFileSendsEachGroupToItsSafeboxAndTheRestToTheFallback) {
    const QString report = m_dir.filePath(QStringLiteral("report.json"));
    const clitest::Kdb2vltResult run =
        import({QStringLiteral("--routes"), writeRoutes(kTeamRoutes), QStringLiteral("--safebox"),
                QStringLiteral("Work"), QStringLiteral("--report"), report});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QMultiMap<QString, int> expected{{QStringLiteral("p1"), kOpsId},
                                           {QStringLiteral("p2"), kInfraId},
                                           {QStringLiteral("p3"), kOpsId},
                                           {QStringLiteral("p4"), kInfraId},
                                           {QStringLiteral("p5"), testsupport::kWorkId}};
    EXPECT_EQ(stored(), expected);

    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray targets =
        QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("targets")).toArray();
    // There are three targets, Ops, Infra and Work; Infra is expected second, with web1 and Switch
    // stored in it.
    ASSERT_EQ(targets.size(), 3);
    EXPECT_EQ(targets[1].toObject().value(QStringLiteral("safebox")).toString(), QStringLiteral("Infra"));
    EXPECT_EQ(targets[1].toObject().value(QStringLiteral("stored")).toInt(), 2);
    EXPECT_TRUE(run.out.contains(QStringLiteral("Infra:\t2 accounts: 2 stored, 0 failed"))) << run.out.toStdString();
}

// With only Ops routed, web1 in Ops/Servers goes along with Ops, shown with its group as a tag.
// Payroll, "a=b" and "TCP/IP" have no route.
TEST_F(CliRoutes, WithoutAFallbackTheUnroutedAreListedAndNotSent) {
    const clitest::Kdb2vltResult dry =
        import({QStringLiteral("--route"), QStringLiteral("Ops=Ops"), QStringLiteral("--dry-run")});
    ASSERT_EQ(dry.exitCode, 0) << dry.err.toStdString();
    EXPECT_TRUE(dry.out.contains(QStringLiteral("  web1\ttags: Servers\t-> \"Ops\""))) << dry.out.toStdString();
    EXPECT_TRUE(dry.out.contains(QStringLiteral("  Payroll\tno route"))) << dry.out.toStdString();
    EXPECT_TRUE(stored().isEmpty());

    const QString receiptPath = m_dir.filePath(QStringLiteral("receipt.json"));
    const clitest::Kdb2vltResult run =
        import({QStringLiteral("--route"), QStringLiteral("Ops=Ops"), QStringLiteral("--receipt"), receiptPath});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // Each entry names its own target; one no route took names none.
    QFile receipt(receiptPath);
    ASSERT_TRUE(receipt.open(QIODevice::ReadOnly));
    // Maps each title to "name outcome why", or to "null" when the entry has no target. web1 has
    // an empty "why", which leaves the trailing space in "Ops stored ".
    QMap<QString, QString> targets;
    for (const QJsonValue entry :
         QJsonDocument::fromJson(receipt.readAll()).object().value(QStringLiteral("entries")).toArray()) {
        const QJsonObject object = entry.toObject();
        const QJsonValue target = object.value(QStringLiteral("target"));
        targets.insert(object.value(QStringLiteral("title")).toString(),
                       target.isNull() ? QStringLiteral("null")
                                       : target.toObject().value(QStringLiteral("name")).toString() + QLatin1Char(' ') +
                                             object.value(QStringLiteral("outcome")).toString() + QLatin1Char(' ') +
                                             object.value(QStringLiteral("why")).toString());
    }
    EXPECT_EQ(targets.value(QStringLiteral("web1")), QStringLiteral("Ops stored "));
    EXPECT_EQ(targets.value(QStringLiteral("Payroll")), QStringLiteral("null"));
    // Only p1 and p2, from Ops and its subgroup, were sent; p3, p4 and p5 were not.
    EXPECT_EQ(stored(), (QMultiMap<QString, int>{{QStringLiteral("p1"), kOpsId}, {QStringLiteral("p2"), kOpsId}}));
    EXPECT_TRUE(run.out.contains(QStringLiteral("Payroll:\t\tno route"))) << run.out.toStdString();
}

// The line numbers count blank and comment lines: "Finance" is reported at 4 after the blank line
// and "# finance". Group names must match in letter case, so "ops" does not find Ops.
TEST_F(CliRoutes, AWrongRouteEndsTheRunBeforeAnythingIsSentNamingItsLine) {
    const struct {
        const char* name;
        const char* file;
        const char* error;
    } cases[] = {
        {"missing group", "Ops = Ops\n\n# finance\nFinance = Ops\n",
         "team.routes:4: the database has no group \"Finance\""},
        {"group in another letter case", "ops = Ops\n", "team.routes:1: the database has no group \"ops\""},
        {"ambiguous safebox", "# lab\nOps = lab\n", "team.routes:2: the safebox of this route cannot be resolved"},
        {"safebox not found", "HR = Nowhere\n", "team.routes:1: the safebox of this route cannot be resolved"},
        {"no equals", "Ops = Ops\nHR Ops\n", "team.routes:2: no \"=\""},
        {"routed twice", "Ops = Ops\nOps = Infra\n", "team.routes:2: the group \"Ops\" is routed twice"},
    };
    // SetUp runs only once for the whole loop, so stored() staying empty shows that none of the
    // six runs sent anything.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const clitest::Kdb2vltResult run = import(
            {QStringLiteral("--routes"), writeRoutes(c.file), QStringLiteral("--safebox"), QStringLiteral("Work")});
        EXPECT_EQ(run.exitCode, 2) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.error))) << run.err.toStdString();
        EXPECT_TRUE(stored().isEmpty());
    }
}

} // namespace
