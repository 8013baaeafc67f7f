// A run against a server that asks it to wait, and the pace a run shows: the
// texts of the progress window's title and kdb2vlt's line as a table, and
// what a run counts and tells while the server is busy.

#include "EngineTestSupport.h"
#include "QtPrinters.h"
#include "RecordingFrontEnd.h"
#include "TestServer.h"
#include "TextHelpers.h"

#include "import/ImportEngine.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using importer::Outcome;
using importer::RunPace;
using keepass::AccountList;
using keepass::KeePass2VltEntry;
using testsupport::q;

namespace {

TEST(ProgressText, RateAndTimeLeft) {
    struct Case {
        RunPace pace;
        const char* title;
        const char* line; // kdb2vlt's, with the status text "Mail"
    } cases[] = {
        {{0, 100, 0}, "Importing", "[........................] 0/100 accounts, ok 0, failed 0  Mail"},
        // Nine accounts say too little about the pace.
        {{9, 100, 1000}, "Importing", "[##......................] 9/100 accounts, ok 0, failed 0  Mail"},
        {{10, 100, 1000},
         "Importing - 10 accounts/s, about 9 s left",
         "[##......................] 10/100 accounts, ok 0, failed 0, 10 accounts/s, about 9 s left  Mail"},
        {{42, 7602, 1000},
         "Importing - 42 accounts/s, about 3 min left",
         "[........................] 42/7602 accounts, ok 0, failed 0, 42 accounts/s, about 3 min left  Mail"},
        {{12, 100, 5000},
         "Importing - 2.4 accounts/s, about 37 s left",
         "[##......................] 12/100 accounts, ok 0, failed 0, 2.4 accounts/s, about 37 s left  Mail"},
        {{10, 10000, 60000},
         "Importing - 10 accounts/min, about 16 h 39 min left",
         "[........................] 10/10000 accounts, ok 0, failed 0, 10 accounts/min, about 16 h 39 min left  "
         "Mail"},
        // All done: no time left to tell.
        {{50, 50, 2000},
         "Importing - 25 accounts/s",
         "[########################] 50/50 accounts, ok 0, failed 0, 25 accounts/s  Mail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(importer::ProgressTitle(c.pace), QString::fromUtf8(c.title));
        EXPECT_EQ(importer::ProgressLine(c.pace, 0, 0, QStringLiteral("Mail")), QString::fromUtf8(c.line));
    }
    EXPECT_EQ(importer::TimeLeftText(0), QStringLiteral("about 0 s left"));
    EXPECT_EQ(importer::TimeLeftText(89), QStringLiteral("about 1 min left"));
    EXPECT_EQ(importer::TimeLeftText(3600), QStringLiteral("about 1 h 0 min left"));
    EXPECT_EQ(importer::ServerBusyText(5), QStringLiteral("Server busy, waiting 5 s"));
    EXPECT_EQ(importer::RateText(0.001), QStringLiteral("1 accounts/min"));
    EXPECT_DOUBLE_EQ(importer::AccountsPerSecond(10, 0), 0.0);
}

class BusyServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<testsupport::TestServer>();
        ASSERT_TRUE(m_server->start()) << m_server->error();
        enginetest::useTestServer(m_settings, *m_server);
        m_settings.client.busy.firstWaitMs = 1;
        m_settings.client.busy.maxTotalMs = 3000;
    }

    AccountList accounts(int count) const {
        AccountList list;
        for (int i = 1; i <= count; ++i) {
            list.push_back(std::make_unique<KeePass2VltEntry>(QStringLiteral("Account %1").arg(i)));
        }
        return list;
    }

    int requests(const char* path) const {
        return testsupport::CountRequests(m_server->requests(), QString::fromLatin1(path));
    }

    std::unique_ptr<testsupport::TestServer> m_server;
    importer::ServerSettings m_settings;
};

TEST_F(BusyServerTest, WaitsAreCountedToldAndEndWithinTheRunsBound) {
    struct Case {
        const char* what;
        const char* faults;
        int stored;
        int failed;
        QList<int> told; // seconds of each wait, as the front end heard them
    } cases[] = {
        {"login and record busy once each",
         R"([{"pathContains":"login","status":503,"headers":{"Retry-After":"0"}},)"
         R"({"nth":2,"pathContains":"records","status":429,"headers":{"Retry-After":"0"}}])",
         3,
         0,
         {0, 0}},
        // Each wait counts a second against the bound of 3 s: three waits, then
        // every request gets the server's answer.
        {"busy forever",
         R"([{"pathContains":"records","status":429,"times":100,"body":"err,too many"}])",
         0,
         3,
         {1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_server->reset());
        ASSERT_TRUE(m_server->setFaults(c.faults));
        AccountList list = accounts(3);
        RecordingFrontEnd frontEnd;
        const importer::ImportResult result =
            importer::ImportAccounts(m_settings, QStringLiteral("Work"), list, frontEnd);
        EXPECT_EQ(result.outcome, Outcome::Completed);
        EXPECT_EQ(result.stored, c.stored);
        EXPECT_EQ(result.failed, c.failed);
        EXPECT_EQ(result.busyWaits, c.told.size());
        EXPECT_EQ(frontEnd.busyWaits, c.told);
        for (const importer::ReportFailure& failure : frontEnd.failures) {
            EXPECT_EQ(failure.message, QStringLiteral("Error: too many"));
        }
        // The receipt counts them too.
        const QJsonObject receipt =
            QJsonDocument::fromJson(importer::ReceiptJson(importer::ReceiptOf(result, m_settings, QString(), false)))
                .object();
        EXPECT_EQ(receipt.value(QStringLiteral("server_busy")).toObject().value(QStringLiteral("waits")).toInt(),
                  c.told.size());
        // Every ticked account's pace was shown, counted against the three.
        ASSERT_EQ(frontEnd.paces.size(), 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(frontEnd.paces.at(i).done, i + 1);
            EXPECT_EQ(frontEnd.paces.at(i).total, 3);
        }
        EXPECT_TRUE(frontEnd.cleanedUp());
    }
}

// Stopping during a wait: the account waited for is not sent again, is not
// in doubt, and the run ends after it.
TEST_F(BusyServerTest, AbortDuringAWaitEndsItAtOnce) {
    ASSERT_TRUE(
        m_server->setFaults(R"([{"nth":2,"pathContains":"records","status":503,"headers":{"Retry-After":"3600"}}])"));
    m_settings.client.busy.maxTotalMs = 10 * 60 * 1000;
    AccountList list = accounts(3);
    RecordingFrontEnd frontEnd;
    frontEnd.abortAnswers = {prompt::Button::Yes};
    frontEnd.onBusy = [](RecordingFrontEnd& fe) { fe.clickAbortDuringTransfer(); };
    const importer::ImportResult result = importer::ImportAccounts(m_settings, QStringLiteral("Work"), list, frontEnd);
    EXPECT_EQ(result.outcome, Outcome::Aborted);
    EXPECT_EQ(result.stored, 1);
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(result.inDoubt, 0);
    EXPECT_EQ(result.notSent, 1);
    // An hour asked, a minute at most waited, and even that cut short.
    EXPECT_EQ(frontEnd.busyWaits, QList<int>{60});
    EXPECT_EQ(result.busyWaits, 1);
    EXPECT_LT(result.busyWaitedMs, 60 * 1000);
    EXPECT_EQ(requests("records"), 2);
    ASSERT_EQ(frontEnd.failures.size(), 1);
    EXPECT_TRUE(frontEnd.failures.at(0).message.startsWith(QStringLiteral("Stopped by the user")));
}

} // namespace
