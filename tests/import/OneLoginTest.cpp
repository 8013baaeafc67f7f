// One login per run (ServerSettings::oneLogin) against the project's own
// server: every account goes through one session; a session the server ends
// half-way is logged in again once and the refused request sent again, a
// request that got no answer never is, and accounts the run does not send
// cost no login at all.

#include "EngineTestSupport.h"
#include "QtPrinters.h"
#include "RecordingFrontEnd.h"
#include "ScopedEnv.h"
#include "TestServer.h"
#include "TextHelpers.h"

#include "import/ImportEngine.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

using importer::Outcome;
using keepass::AccountList;
using keepass::KeePass2VltEntry;
using testsupport::q;

namespace {

class OneLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<testsupport::TestServer>();
        ASSERT_TRUE(m_server->start()) << m_server->error();
        enginetest::useTestServer(m_settings, *m_server);
        m_settings.oneLogin = true;
    }

    [[nodiscard]] int requests(const char* pathPart) const {
        return testsupport::CountRequests(m_server->get("__test/requests?bodies=0").body,
                                          QString::fromLatin1(pathPart));
    }

    // How many stored records carry the name.
    [[nodiscard]] int storedNamed(const QString& name) const {
        int count = 0;
        for (const auto& record : testsupport::parseArray(m_server->get("__test/records?data=0").body)) {
            const QJsonObject fields = record.toObject().value(QStringLiteral("fields")).toObject();
            count += fields.value(QStringLiteral("name")).toString() == name ? 1 : 0;
        }
        return count;
    }

    static AccountList accountsNamed(int count, bool withFiles, enginetest::Buffers& buffers) {
        AccountList accounts;
        for (int i = 1; i <= count; ++i) {
            accounts.push_back(std::make_unique<KeePass2VltEntry>(QStringLiteral("Account %1").arg(i)));
            accounts.back()->setPassword(QStringLiteral("pw%1").arg(i));
            if (withFiles) {
                enginetest::addFile(*accounts.back(), buffers, QStringLiteral("file%1.bin").arg(i),
                                    "bytes " + std::to_string(i));
            }
        }
        return accounts;
    }

    std::unique_ptr<testsupport::TestServer> m_server;
    importer::ServerSettings m_settings;
};

struct RefusalCase {
    const char* name;
    const char* faults;
    bool withFiles;
    int logins;         // the resolution's, the run's and every login again
    int recordRequests; // requests whose path holds "records/" (file records and their uploads both do)
    const char* failed; // the one account not stored, else null
    const char* messagePart;
    bool inDoubt;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class RefusalTest : public OneLoginTest, public ::testing::WithParamInterface<RefusalCase> {};

// Six accounts, one run: the refused request is sent again once after a new
// login, every other request once; an account is sent again only when its
// refusal was answered.
TEST_P(RefusalTest, SessionEndedHalfWayIsLoggedInAgainOnce) {
    const RefusalCase& c = GetParam();
    ASSERT_TRUE(m_server->setFaults(c.faults));
    enginetest::Buffers buffers;
    AccountList accounts = accountsNamed(6, c.withFiles, buffers);

    RecordingFrontEnd frontEnd;
    const importer::ImportResult result =
        importer::ImportAccounts(m_settings, QStringLiteral("Work"), accounts, frontEnd);
    EXPECT_EQ(result.outcome, Outcome::Completed);
    EXPECT_TRUE(frontEnd.cleanedUp());
    EXPECT_EQ(requests("api/login"), c.logins);
    EXPECT_EQ(requests("records/"), c.recordRequests);

    const QString failed = c.failed ? QString::fromLatin1(c.failed) : QString();
    const QList<importer::ReportFailure>& reported = c.inDoubt ? result.inDoubtRecords : result.failures;
    EXPECT_EQ(reported.size(), c.failed ? 1 : 0);
    EXPECT_EQ(result.stored, c.failed ? 5 : 6);
    if (!reported.isEmpty()) {
        EXPECT_EQ(reported[0].label, failed);
        EXPECT_TRUE(reported[0].message.contains(QString::fromLatin1(c.messagePart)))
            << reported[0].message.toStdString();
    }
    for (const auto& account : accounts) {
        const bool isFailed = account->Title() == failed;
        EXPECT_EQ(account->Selected(), isFailed) << account->Title().toStdString();
        // A dropped request may have arrived, but no second one followed it.
        EXPECT_EQ(storedNamed(account->Title()), isFailed ? 0 : 1) << account->Title().toStdString();
    }
    if (c.withFiles) {
        for (const auto& record : testsupport::parseArray(m_server->get("__test/records?data=0").body)) {
            EXPECT_FALSE(record.toObject().value(QStringLiteral("upload")).isNull());
        }
    }
}

const RefusalCase refusalCases[] = {
    {"Refused", R"([{"nth":3,"pathContains":"records/","action":"endSession"}])", false, 3, 7, nullptr, "", false},
    {"RedirectedToTheLoginPage", R"([{"nth":3,"pathContains":"records/","action":"endSessionRedirect"}])", false, 3, 7,
     nullptr, "", false},
    // The file record stays; only its content goes again, into the same record.
    {"UploadRefused", R"([{"nth":2,"pathContains":"upload/file","action":"endSession"}])", true, 3, 13, nullptr, "",
     false},
    // Account 2's second refusal in a row is its failure; account 3 finds the
    // session ended again and logs in once more.
    {"RefusedTwiceInARow", R"([{"nth":2,"pathContains":"records/","times":2,"action":"endSession"}])", false, 4, 8,
     "Account 2", "Access denied", false},
    // The login again is refused: account 2 fails without a second request,
    // and account 3 logs in afresh.
    {"LoginAgainRefused",
     R"([{"nth":2,"pathContains":"records/","action":"endSession"},{"nth":3,"pathContains":"api/login","status":500}])",
     false, 4, 6, "Account 2", "Not logged in: HTTP/1.1 500", false},
    // Refusals that do not mean "not logged in" fail the account at once.
    {"NotFoundIsNoLostLogin",
     R"([{"nth":2,"pathContains":"records/","status":404,"contentType":"application/json",)"
     R"("body":"{\"msg\":[{\"severity\":\"ERROR\",\"subject\":\"\",\"message\":\"m:access.denied\"}]}"}])",
     false, 2, 6, "Account 2", "Access denied", false},
    {"WrongAccessKeyIsNoLostLogin",
     R"([{"nth":2,"pathContains":"records/","status":403,"contentType":"application/json",)"
     R"("body":"{\"msg\":[{\"severity\":\"ERROR\",\"message\":\"m:AccessCodeValidator.invalid.password\"}]}"}])",
     false, 2, 6, "Account 2", "Invalid access code", false},
    // Account 3's request goes out and no answer comes: in doubt, never sent again.
    {"NoAnswerIsNotSentAgain",
     R"([{"nth":2,"pathContains":"records/","action":"endSession"},{"nth":4,"pathContains":"records/","action":"drop"}])",
     false, 3, 7, "Account 3", "", true},
};

INSTANTIATE_TEST_SUITE_P(OneLogin, RefusalTest, ::testing::ValuesIn(refusalCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Accounts that are not ticked, or that the journal holds, make no request:
// no login of their own, and none for the run when nothing is left to send.
TEST_F(OneLoginTest, UntickedAndSkippedAccountsMakeNoRequest) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const testsupport::ScopedEnv state("XDG_STATE_HOME", QFile::encodeName(dir.filePath(QStringLiteral("state"))));
    enginetest::Buffers buffers;
    AccountList accounts = accountsNamed(4, false, buffers);
    for (int i = 0; i < 4; ++i) {
        QByteArray uuid(16, '\x5A');
        uuid[15] = static_cast<char>(i + 1);
        accounts[i]->setUuid(uuid);
    }
    importer::ResumeSettings resume;
    resume.databaseId = QByteArray(32, '\x07');
    resume.skip = importer::SkipStored::Always;
    const auto run = [&] {
        RecordingFrontEnd frontEnd;
        const importer::ImportResult result =
            importer::ImportAccounts(m_settings, QStringLiteral("Work"), accounts, frontEnd, {}, resume);
        EXPECT_TRUE(frontEnd.reportShown);
        return result;
    };
    const auto tick = [&](const std::vector<bool>& ticks) {
        int i = 0;
        for (const bool ticked : ticks) {
            accounts[i++]->setSelected(ticked);
        }
    };

    tick({true, false, false, false});
    EXPECT_EQ(run().stored, 1);
    EXPECT_EQ(requests("api/login"), 2);

    // Account 1 is skipped, account 3 unticked: one login for the run, two records.
    ASSERT_TRUE(m_server->reset());
    tick({true, true, false, true});
    importer::ImportResult result = run();
    EXPECT_EQ(result.skipped, 1);
    EXPECT_EQ(result.stored, 2);
    EXPECT_EQ(requests("api/login"), 2);
    EXPECT_EQ(requests("records/"), 2);

    // Everything ticked is skipped, or nothing is ticked: the resolution's login alone.
    for (const std::vector<bool>& ticks : {std::vector<bool>{true, true, false, true}, {false, false, false, false}}) {
        ASSERT_TRUE(m_server->reset());
        tick(ticks);
        result = run();
        EXPECT_EQ(result.outcome, Outcome::Completed);
        EXPECT_EQ(result.stored + result.failed, 0);
        EXPECT_EQ(requests("api/login"), 1);
        EXPECT_EQ(requests("records/"), 0);
    }
}

} // namespace
