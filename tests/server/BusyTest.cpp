// A server that asks to wait (429, 503): how long the client waits, how the
// run's bound ends the waiting, and every kind of request sent again against
// the project's own test server.

#include "server/BusyWaits.h"
#include "server/Vlt.h"

#include "TestServer.h"
#include "TextHelpers.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using namespace vlt;
using std::chrono::milliseconds;
using testsupport::q;

namespace {

// A fixed clock lets date forms of Retry-After resolve to exact waits: a date five seconds after
// this 10:00:00 UTC gives 5000 ms, and a date before it gives 0.
const QDateTime now = QDateTime(QDate(2026, 12, 17), QTime(10, 0, 0), Qt::UTC);

// BusyWait uses a plain non-negative count of seconds as is, a date as its distance from now, and
// anything else as the first wait doubled once per busy answer in a row, then clips the result to
// the cap. For example, "" with 5 in a row gives 1000 × 2^5 = 32000 ms, while 6 would give 64000
// and is clipped to 60000. A count too large for any clock, or a date an hour ahead, also ends at
// the cap rather than wrapping.
TEST(BusyWait, RetryAfterOrDoublingWithinTheCap) {
    BusyLimits limits; // 1 s doubled, at most 60 s
    struct Case {
        const char* retryAfter;
        int inARow;
        long long expectedMs;
    } cases[] = {
        {"1", 0, 1000},
        {"0", 3, 0},
        {" 7 ", 0, 7000},
        {"120", 0, 60000},               // over the cap
        {"99999999999999999", 0, 60000}, // more digits than any clock
        {"Thu, 17 Dec 2026 10:00:05 GMT", 0, 5000},
        {"Thursday, 17-Dec-26 10:00:05 GMT", 0, 5000}, // a two-digit year is this century's
        {"Monday, 17-Dec-96 10:00:05 GMT", 0, 0},      // or the last one's, long past
        {"Thu Dec 17 10:00:30 2026", 0, 30000},
        {"Thu, 17 Dec 2026 09:59:00 GMT", 5, 0}, // a date past: no wait
        {"Thu, 17 Dec 2026 11:00:00 GMT", 0, 60000},
        // Neither seconds nor a date: the client's own doubling.
        {"", 0, 1000},
        {"", 1, 2000},
        {"", 2, 4000},
        {"", 5, 32000},
        {"", 6, 60000},
        {"", 40, 60000},
        {"soon", 1, 2000},
        {"-5", 0, 1000},
        {"1.5", 0, 1000},
    };
    for (const Case& c : cases) {
        // The header text and the count in a row name the failing row, since the table shares one
        // EXPECT.
        SCOPED_TRACE(std::string(c.retryAfter) + " / " + std::to_string(c.inARow));
        EXPECT_EQ(BusyWait(QByteArray(c.retryAfter), c.inARow, now, limits).count(), c.expectedMs);
    }
}

// nextWait charges each wait against maxTotalMs and returns nothing once the next one would pass
// it; count() holds only the waits handed out, so the refused fourth one leaves it at 3.
TEST(BusyWait, TheRunsBoundEndsTheWaiting) {
    BusyLimits limits;
    limits.maxTotalMs = 3000;
    BusyWaits waits(limits);
    // Waits of nothing count a second each, so "0" forever cannot hold the run.
    for (int i = 0; i < 3; ++i) {
        const std::optional<milliseconds> wait = waits.nextWait("0", i, now);
        ASSERT_TRUE(wait) << i;
        // With no cancel flag and no stop flag set, a zero wait runs to its end and reports true.
        EXPECT_TRUE(waits.wait(*wait, nullptr));
    }
    EXPECT_FALSE(waits.nextWait("0", 3, now));
    EXPECT_EQ(waits.count(), 3);

    // A wait that would pass the bound is not begun.
    BusyWaits other(limits);
    // With a bound of 3000 ms, a first wait of 4 s is over the bound and is refused, while 3 s
    // fits exactly, so a wait that reaches the bound exactly is still allowed.
    EXPECT_FALSE(other.nextWait("4", 0, now));
    EXPECT_TRUE(other.nextWait("3", 0, now));
}

TEST(BusyWait, EitherFlagEndsAWaitAtOnce) {
    // The test runs twice, once raising the cancel flag handed to wait and once raising the
    // stopFlag member; either must make wait return false.
    for (const bool byStopFlag : {false, true}) {
        SCOPED_TRACE(byStopFlag);
        BusyWaits waits;
        std::atomic<bool> cancel{false}, stop{false};
        waits.stopFlag = &stop;
        std::atomic<int> told{-1};
        // onWait is called from within wait with the wait in whole seconds, so the raiser thread
        // spins until it has been called and raises its flag only after the wait is under way; one
        // hour gives 3600.
        waits.onWait = [&](int seconds) { told.store(seconds); };
        std::thread raiser([&] {
            while (told.load() < 0) {
                std::this_thread::yield();
            }
            (byStopFlag ? stop : cancel).store(true);
        });
        // Far longer than the test may take: only the flag ends it.
        EXPECT_FALSE(waits.wait(std::chrono::hours(1), &cancel));
        // The thread is joined before told is read, so its store has finished when the checks run.
        raiser.join();
        EXPECT_EQ(told, 3600);
        // waited() reports the time actually spent, which must stay far below the hour that was
        // asked for.
        EXPECT_LT(waits.waited(), std::chrono::hours(1));
    }
}

// Every request the client makes, against a server that answers it busy first.
class BusyLive : public ::testing::Test {
protected:
    // One test server serves the whole suite; whether it started is kept in started, and each test
    // reports a failure to start in SetUp together with the server's error text.
    static void SetUpTestSuite() {
        server = std::make_unique<testsupport::TestServer>();
        started = server->start();
    }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override {
        // Each test starts from a server whose reset succeeded, and every table row resets it
        // again before setting its own faults.
        ASSERT_TRUE(started) << server->error();
        ASSERT_TRUE(server->reset());
    }

    // Static inline members let the static suite hooks and each test share the one server without
    // an out-of-class definition.
    static inline std::unique_ptr<testsupport::TestServer> server;
    static inline bool started = false;
};

// Each row makes the server answer busy on one path, then runs the client through that step and
// compares the result, the waits taken, the onWait calls and the requests on that path. For
// example, "account 429 without Retry-After, twice" waits twice and succeeds on the third request.
TEST_F(BusyLive, EveryKindOfRequestIsSentAgainAfterTheWait) {
    enum class Step { Login, Listing, Account, File };
    struct Case {
        const char* what;
        Step step;
        const char* faults;
        const char* path; // the requests sent again
        bool ok;
        int waits;
        int requests;
        // The error code is checked only for rows that fail; the others keep 0.
        int code = 0; // of a failure
    } cases[] = {
        {"login 429 in seconds", Step::Login,
         R"([{"pathContains":"login","status":429,"headers":{"Retry-After":"0"}}])", "login", true, 1, 2},
        {"listing 503 with a past date", Step::Listing,
         R"([{"pathContains":"safe/boxes","status":503,"headers":{"Retry-After":"Wed, 21 Oct 2015 07:28:00 GMT"}}])",
         "safe/boxes", true, 1, 3},
        {"account 429 without Retry-After, twice", Step::Account,
         R"([{"pathContains":"records/account","status":429,"times":2}])", "records/account", true, 2, 3},
        {"file record 503", Step::File,
         R"([{"pathContains":"records/file","status":503,"headers":{"Retry-After":"0"}}])", "records/file", true, 1, 2},
        {"upload 429 twice", Step::File,
         R"([{"pathContains":"upload","status":429,"times":2,"headers":{"Retry-After":"0"}}])", "upload", true, 2, 3},
        // The bound is 2 s and each wait counts one: two waits, then the server's answer stands.
        {"account busy forever", Step::Account,
         R"([{"pathContains":"records/account","status":429,"times":1000,"headers":{"Retry-After":"0"},)"
         R"("body":"err,slow down"}])",
         "records/account", false, 2, 3, 429},
        // Other refusals are not waited out.
        {"account 500", Step::Account, R"([{"pathContains":"records/account","status":500,"body":"err,no"}])",
         "records/account", false, 0, 1, 500},
    };
    const std::string bytes = "file bytes";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(server->reset());
        ASSERT_TRUE(server->setFaults(c.faults));
        BusyLimits limits;
        // A 1 ms first wait keeps the doubling fallback short for rows without Retry-After, so the
        // test does not sleep for seconds.
        limits.firstWaitMs = 1;
        limits.maxTotalMs = 2000;
        BusyWaits waits(limits);
        int told = 0;
        // told counts onWait calls so the test can check that the callback fires once for each
        // wait counted by waits.
        waits.onWait = [&](int) { ++told; };
        ClientSettings settings;
        // The session gets its waits only through ClientSettings; without them, a busy answer is
        // not waited out.
        settings.waits = &waits;
        Vlt session(q(server->baseUrl()), q(testsupport::kDomain), q(testsupport::kUser), q(testsupport::kPassword),
                    settings);
        session.setAccessKey(q(testsupport::kAccessKey));
        bool ok = session.Connect();
        if (c.step == Step::Login) {
            EXPECT_TRUE(ok);
        }
        // This ASSERT returns from the whole test body, so a failed connection ends every
        // remaining row, not only this one.
        ASSERT_TRUE(ok) << session.ErrorMsg().toStdString();
        AccountRecord account;
        account.title = QStringLiteral("Busy");
        // The attachment points into bytes, which is declared before the loop and outlives each
        // row's export; its size comes from the same string.
        account.attachments = {{QStringLiteral("f.txt"), static_cast<qint64>(bytes.size()),
                                reinterpret_cast<const uint8_t*>(bytes.data())}};
        if (c.step == Step::Listing) {
            SafeboxList list;
            (void)session.GetSafeboxList(list);
            // The listing's own return value is ignored here; success is read from ErrorCode, and
            // the list must still hold five entries after the wait.
            ok = session.ErrorCode() == ErrorNone;
            EXPECT_EQ(list.size(), 5);
        } else if (c.step == Step::Account) {
            ok = session.ExportAccount(testsupport::kPersonalId, account, false);
        } else if (c.step == Step::File) {
            // Index 0 selects the account's only attachment.
            ok = session.ExportFile(testsupport::kPersonalId, account, 0);
        }
        EXPECT_EQ(ok, c.ok) << session.ErrorMsg().toStdString();
        EXPECT_EQ(waits.count(), c.waits);
        EXPECT_EQ(told, c.waits);
        EXPECT_EQ(testsupport::CountRequests(server->requests(), QString::fromLatin1(c.path)), c.requests);
        if (!c.ok) {
            // A failing row must end with the server's own status as the error, and neither as a
            // cancellation nor with a record left in doubt.
            EXPECT_EQ(session.ErrorCode(), c.code);
            EXPECT_FALSE(session.Cancelled());
            EXPECT_FALSE(session.RecordInDoubt());
        }
        // After a busy upload is sent again, the server must hold one record whose received size
        // and SHA-256 match the source bytes.
        if (c.step == Step::File && c.ok) {
            // The content sent again arrived whole.
            const QJsonArray records = testsupport::parseArray(server->records());
            ASSERT_EQ(records.size(), 1);
            const QJsonObject upload = records.at(0).toObject().value(QStringLiteral("upload")).toObject();
            EXPECT_EQ(upload.value(QStringLiteral("size")).toInt(), static_cast<int>(bytes.size()));
            EXPECT_EQ(
                upload.value(QStringLiteral("sha256")).toString(),
                QString::fromLatin1(
                    QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex()));
        }
    }
}

// With no ClientSettings waits, a 503 with Retry-After 0 ends the export at once: error 503 and a
// single records request.
TEST_F(BusyLive, WithoutTheRunsWaitsABusyAnswerStands) {
    ASSERT_TRUE(server->setFaults(R"([{"pathContains":"records","status":503,"headers":{"Retry-After":"0"}}])"));
    Vlt session(q(server->baseUrl()), q(testsupport::kDomain), q(testsupport::kUser), q(testsupport::kPassword));
    session.setAccessKey(q(testsupport::kAccessKey));
    ASSERT_TRUE(session.Connect());
    AccountRecord account;
    account.title = QStringLiteral("Once");
    EXPECT_FALSE(session.ExportAccount(testsupport::kPersonalId, account, false));
    EXPECT_EQ(session.ErrorCode(), 503);
    EXPECT_EQ(testsupport::CountRequests(server->requests(), QStringLiteral("records")), 1);
}

// onWait raises the session's cancel flag as the hour-long wait begins, so the wait ends at once.
// The export fails as cancelled, one wait is counted, the records request is not sent again, and
// the session does not mark the record as in doubt.
TEST_F(BusyLive, AStoppedWaitSendsNothingAgainAndLeavesNothingInDoubt) {
    ASSERT_TRUE(server->setFaults(R"([{"pathContains":"records","status":429,"headers":{"Retry-After":"3600"}}])"));
    BusyWaits waits;
    std::atomic<bool> cancel{false};
    waits.onWait = [&](int) { cancel.store(true); };
    ClientSettings settings;
    settings.waits = &waits;
    Vlt session(q(server->baseUrl()), q(testsupport::kDomain), q(testsupport::kUser), q(testsupport::kPassword),
                settings);
    session.setAccessKey(q(testsupport::kAccessKey));
    session.setCancelFlag(&cancel);
    ASSERT_TRUE(session.Connect());
    AccountRecord account;
    account.title = QStringLiteral("Stopped");
    EXPECT_FALSE(session.ExportAccount(testsupport::kPersonalId, account, false));
    EXPECT_TRUE(session.Cancelled());
    EXPECT_FALSE(session.RecordInDoubt());
    EXPECT_EQ(waits.count(), 1);
    EXPECT_EQ(testsupport::CountRequests(server->requests(), QStringLiteral("records")), 1);
}

} // namespace
