// The import engine against the project's own server over loopback: what
// arrives, what stays ticked, what the report says, and how every run leaves
// the front end, whatever happened in the middle.

#include "EngineTestSupport.h"
#include "NoTls.h"
#include "QtPrinters.h"
#include "RecordingFrontEnd.h"
#include "TestServer.h"
#include "TextHelpers.h"

#include "KdbWriter.h"
#include "import/ImportEngine.h"
#include "keepass/KeeDb.h"
#include "server/Vlt.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

using importer::Outcome;
using keepass::AccountList;
using keepass::KeePass2VltEntry;
using prompt::Button;
using testsupport::parseArray;
using testsupport::q;

using enginetest::addFile;
using enginetest::Buffers;

namespace {

// Field values of every stored record whose "name" field is the given one.
QList<QJsonObject> recordsNamed(const QJsonArray& records, const QString& name) {
    // Returns whole record objects, not only their fields, so callers can also read kind,
    // safeboxId and upload. The name is compared exactly, case by case. A record without fields or
    // name reads as an empty string, so it can only match an empty name. Every hit is kept, which
    // lets callers assert a count of exactly one.
    QList<QJsonObject> out;
    for (const auto& value : records) {
        const QJsonObject record = value.toObject();
        if (record.value(QStringLiteral("fields")).toObject().value(QStringLiteral("name")).toString() == name) {
            out.append(record);
        }
    }
    return out;
}

int countRequests(const testsupport::TestServer& server, const QString& pathPart) {
    // Fetches the server's request log, without bodies, on every call, so the count reflects the
    // moment of the call; the polling loop in StopTest relies on that. Callers pass a part of a
    // path such as "api/login" or "/records/".
    return testsupport::CountRequests(server.get("__test/requests?bodies=0").body, pathPart);
}

KeePass2VltEntry& addAccount(AccountList& accounts, const QString& title) {
    // Each entry lives in its own heap block owned by the list, so the reference returned below
    // stays valid while later accounts are pushed and the vector reallocates.
    accounts.push_back(std::make_unique<KeePass2VltEntry>(title));
    KeePass2VltEntry& account = *accounts.back();
    // Login and password follow from the title: "Mail" gets "Mail-user" and "Mail-pw". The
    // expected sec-note of file records in the end-to-end test is built from these two values.
    account.setUserName(title + QStringLiteral("-user"));
    account.setPassword(title + QStringLiteral("-pw"));
    return account;
}

// Shared fixture for the engine tests. startServer must run first, because storedRecords, run and
// countRequests all reach m_server, and m_settings points at the server only once it has started.
class ImportEngineTest : public ::testing::Test {
protected:
    void startServer(bool https = false, testsupport::ServerOptions options = {}) {
        // For HTTPS the test CA must exist before the server: useTls sets up the options from it
        // before they are moved into the server below, and the client is given the CA's file.
        if (https) {
            m_ca = std::make_unique<testsupport::TestCa>();
            ASSERT_TRUE(m_ca->valid()) << m_ca->error();
            testsupport::useTls(options, *m_ca);
            m_settings.client.extraCaFile = q(m_ca->caFile());
        }
        // The options are moved here, so anything added to them after this line would not reach
        // the server.
        m_server = std::make_unique<testsupport::TestServer>(std::move(options));
        ASSERT_TRUE(m_server->start()) << m_server->error();
        // Runs after start, so the settings take the base URL of the running server together with
        // its one user, domain, password and access key.
        enginetest::useTestServer(m_settings, *m_server);
    }

    // The test endpoint answers with every record the server holds, as a JSON array; after a reset
    // it is empty.
    QJsonArray storedRecords() const { return parseArray(m_server->get("__test/records").body); }

    importer::ImportResult run(AccountList& accounts, RecordingFrontEnd& frontEnd,
                               const QString& safebox = QStringLiteral("Work")) {
        return importer::ImportAccounts(m_settings, safebox, accounts, frontEnd);
    }

    // Set only for HTTPS runs; it must outlive the server and the run, which read its CA file.
    std::unique_ptr<testsupport::TestCa> m_ca;
    std::unique_ptr<testsupport::TestServer> m_server;
    // Filled by useTestServer. Tests change single fields, such as password, url or accessKey,
    // after startServer and before the run.
    importer::ServerSettings m_settings;
};

// ---------------------------------------------------------------------------
// Everything ticked arrives as sent; nothing else does; a second run is empty.

class EndToEndTest : public ImportEngineTest, public ::testing::WithParamInterface<bool> {};

// GetParam() is false for plain HTTP and true for HTTPS, so the same checks run on both
// transports.
TEST_P(EndToEndTest, TickedAccountsArriveIntactAndASecondRunSendsNothing) {
    startServer(GetParam());
    Buffers buffers;
    AccountList accounts;

    // Non-ASCII and JSON-hostile text in every field the upload reads.
    KeePass2VltEntry& plain = addAccount(accounts, QStringLiteral("Bank Ž \"quoted\" \u20ac"));
    // The URL mixes query separators with a non-ASCII letter; the record must hold it unchanged,
    // as compared after the run.
    plain.setURL(QStringLiteral("https://bank.example/login?a=1&b=\u00fc"));
    plain.setUserName(QStringLiteral("J\u00fcrgen\\x"));
    // The password holds a slash, a tab, a CJK character and a character outside the first plane,
    // which takes a surrogate pair in UTF-16.
    plain.setPassword(QStringLiteral("p\u00e4ss/\t\u65e5\U0001F511"));
    plain.setNotes(QStringLiteral("line 1\r\nline 2 \u0141\u00f3d\u017a"));
    plain.setTags(QStringLiteral("Fin\u00e4nz"));
    plain.setDescription(QStringLiteral("d\u00e9scription"));

    KeePass2VltEntry& withFiles = addAccount(accounts, QStringLiteral("Scans \u00e9"));
    withFiles.setURL(QStringLiteral("ftp://scan"));
    withFiles.setNotes(QStringLiteral("n\u00f6te"));
    // 70000 bytes, each the low byte of i*31+7: i=0 gives 7, i=1 gives 38. Since 31 is odd, each
    // run of 256 positions holds every byte value once, zero included. An upload that stopped at a
    // NUL or decoded the content as text would not match.
    std::string binary(70000, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) {
        binary[i] = static_cast<char>(i * 31 + 7);
    }
    addFile(withFiles, buffers, QStringLiteral("p\u00e4ss.bin"), binary);
    // The length 12 takes the literal's eleven characters plus its closing NUL, so the content has
    // a NUL in the middle and another at the end, next to a CRLF.
    addFile(withFiles, buffers, QStringLiteral("second.txt"), std::string("two\r\n\0bytes", 12));

    KeePass2VltEntry& backup = addAccount(accounts, QStringLiteral("Old backup"));
    // Unticked before the run, so no record of it may reach the server; the check after the upload
    // looks for its title.
    backup.setTags(QStringLiteral("Backup"));
    backup.setSelected(false);
    addAccount(accounts, QStringLiteral("Mail"));

    RecordingFrontEnd frontEnd;
    const importer::ImportResult result = run(accounts, frontEnd);

    EXPECT_EQ(result.outcome, Outcome::Completed);
    // Stored counts records, not accounts. Bank gives 1, the two files of Scans give 2 and Mail
    // gives 1, making 4; the unticked backup adds none.
    EXPECT_EQ(result.stored, 4);
    EXPECT_EQ(result.failed, 0);
    EXPECT_TRUE(frontEnd.reportShown);
    EXPECT_EQ(frontEnd.reportStored, 4);
    // The progress window must already be hidden when the report comes up.
    EXPECT_FALSE(frontEnd.progressVisibleAtReport);
    EXPECT_TRUE(frontEnd.failures.isEmpty());
    EXPECT_TRUE(frontEnd.cleanedUp());
    // The confirmation naming the target is the only box; no error box and no abort question was
    // shown.
    EXPECT_EQ(frontEnd.boxes.texts(), QStringList{QStringLiteral("Import accounts to \"Work\" safebox?")});
    // One accountStored per stored record, with the model already unticked.
    EXPECT_EQ(frontEnd.storedRows, (QList<int>{0, 1, 1, 3}));
    // Every account ends unticked. The backup at index 2 was already unticked before the run, so
    // its check only shows that nothing ticked it again.
    EXPECT_FALSE(accounts[0]->Selected());
    EXPECT_FALSE(accounts[1]->Selected());
    EXPECT_FALSE(accounts[2]->Selected());
    EXPECT_FALSE(accounts[3]->Selected());
    // A status text must have named the attachment second.txt, with a "File: " prefix.
    EXPECT_TRUE(frontEnd.statusTexts.contains(QStringLiteral("File: second.txt")));

    const QJsonArray records = storedRecords();
    ASSERT_EQ(records.size(), 4);
    for (const auto& value : records) {
        // Each record carries the id of the safebox it went to; all four must be in Work.
        EXPECT_EQ(value.toObject().value(QStringLiteral("safeboxId")).toInt(), testsupport::kWorkId);
    }

    // The account record is named after the title. Exactly one must exist, so a record stored
    // twice would show here.
    const QList<QJsonObject> bank = recordsNamed(records, plain.Title());
    ASSERT_EQ(bank.size(), 1);
    const QJsonObject fields = bank[0].value(QStringLiteral("fields")).toObject();
    // Plain accounts arrive as records of kind "account"; each field below must equal what the
    // entry held, character for character through JSON.
    EXPECT_EQ(bank[0].value(QStringLiteral("kind")).toString(), QStringLiteral("account"));
    EXPECT_EQ(fields.value(QStringLiteral("serverAddress")).toString(), plain.URL());
    EXPECT_EQ(fields.value(QStringLiteral("loginName")).toString(), plain.UserName());
    EXPECT_EQ(fields.value(QStringLiteral("password")).toString(), plain.Password());
    // passwordRe must carry the same password again.
    EXPECT_EQ(fields.value(QStringLiteral("passwordRe")).toString(), plain.Password());
    EXPECT_EQ(fields.value(QStringLiteral("note")).toString(), plain.Notes());
    EXPECT_EQ(fields.value(QStringLiteral("tags")).toString(), plain.Tags());
    EXPECT_EQ(fields.value(QStringLiteral("description")).toString(), plain.Description());

    // One expected file record per attachment. The first takes the account title, the second the
    // title plus " - file_2". A null bytes pointer means the short content built just below; a
    // pointer avoids copying the 70000-byte buffer.
    const struct {
        QString recordName;
        QString fileName;
        const std::string* bytes;
    } files[] = {
        {withFiles.Title(), QStringLiteral("p\u00e4ss.bin"), &binary},
        {withFiles.Title() + QStringLiteral(" - file_2"), QStringLiteral("second.txt"), nullptr},
    };
    // Built the same way as the second attachment: twelve bytes including both NULs, so the
    // comparison sees every byte.
    const std::string second("two\r\n\0bytes", 12);
    for (const auto& file : files) {
        SCOPED_TRACE(file.recordName.toStdString());
        const QList<QJsonObject> found = recordsNamed(records, file.recordName);
        ASSERT_EQ(found.size(), 1);
        const QJsonObject fileFields = found[0].value(QStringLiteral("fields")).toObject();
        // The record names its attachment in the file field, exactly as it was added, umlaut
        // included.
        EXPECT_EQ(fileFields.value(QStringLiteral("file")).toString(), file.fileName);
        EXPECT_EQ(fileFields.value(QStringLiteral("note")).toString(), withFiles.Notes());
        // Each file record repeats the account's note and gets a sec-note of address, login and
        // password, each line ending in CRLF. Login and password here are the values addAccount
        // gave the entry.
        EXPECT_EQ(
            fileFields.value(QStringLiteral("sec-note")).toString(),
            QStringLiteral("Address = ftp://scan\r\nLogin = Scans \u00e9-user\r\nPassword = Scans \u00e9-pw\r\n"));
        // The server keeps the uploaded content as Base64 under upload; decoding it must give the
        // attachment's exact bytes.
        const QJsonObject upload = found[0].value(QStringLiteral("upload")).toObject();
        const std::string& expected = file.bytes ? *file.bytes : second;
        EXPECT_EQ(QByteArray::fromBase64(upload.value(QStringLiteral("dataBase64")).toString().toLatin1()),
                  QByteArray::fromStdString(expected));
    }
    // No record bears the backup's title, so the unticked account was never sent.
    EXPECT_TRUE(recordsNamed(records, backup.Title()).isEmpty());

    // Every account logs in on its own session, ticked or not, after the first one.
    EXPECT_EQ(countRequests(*m_server, QStringLiteral("api/login")), 1 + 4);

    // reset empties the server's records and its request log, so what follows counts only the
    // second run.
    ASSERT_TRUE(m_server->reset());
    RecordingFrontEnd again;
    // All accounts are now unticked. The second run still completes, reports nothing stored or
    // failed, stores nothing, and logs in the same five times.
    const importer::ImportResult second_run = run(accounts, again);
    EXPECT_EQ(second_run.outcome, Outcome::Completed);
    EXPECT_EQ(again.reportStored, 0);
    EXPECT_EQ(again.reportFailed, 0);
    EXPECT_EQ(storedRecords().size(), 0);
    EXPECT_EQ(countRequests(*m_server, QStringLiteral("api/login")), 1 + 4);
}

// The name generator turns the bool into Http or Https in the listed test names.
INSTANTIATE_TEST_SUITE_P(Transport, EndToEndTest, ::testing::Values(false, true),
                         [](const auto& testCase) { return testCase.param ? "Https" : "Http"; });

// The same through a real database: the reader's unique titles and Backup rule
// meet the engine, and the bytes come from the KeePass library's memory.
TEST_F(ImportEngineTest, DatabaseLoadedThroughTheLibraryArrivesIntact) {
    startServer();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    kdbwriter::Database db;
    // Two groups. The entries below refer to them by their first value, and the last entry sits in
    // group 2, which is named Backup.
    db.groups = {{1, "Internet", 0, 1}, {2, "Backup", 0, 1}};
    // 5000 bytes with a NUL at index 17. A copy that treated the attachment as a C string would
    // end after 17 bytes and fail the hash check.
    std::string blob(5000, 'x');
    blob[17] = '\0';
    // Two entries share the title Twin; the reader has to tell them apart for the per-title checks
    // below to find each one once.
    db.entries = {
        {1, "Twin", "http://a", "u1", "pw1", "first", "", "", 0, {}, {}},
        {1, "Twin", "http://b", "u2", "pw2", "second", "", "", 0, {}, {}},
        {1, "Doc", "", "", "", "", "doc.bin", blob, 0, {}, {}},
        {2, "Saved", "", "", "old", "", "", "", 0, {}, {}},
    };
    const std::string path = dir.filePath(QStringLiteral("sample.kdb")).toStdString();
    // The same password and options as clitest::writeKdb. The file is read back through the
    // KeePass library, not through kdbwriter.
    ASSERT_TRUE(kdbwriter::writeFile(path, db, kdbwriter::Options{"master", kdbwriter::Cipher::Aes, 10, ""}));

    // KEEPASSLIBC32_PATH comes from the build and names the library the reader loads; its error
    // text is printed if loading fails.
    keepass::LoadResult loaded =
        keepass::LoadKeePassDb(QStringLiteral(KEEPASSLIBC32_PATH), QStringLiteral("master"), q(path));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text.toStdString();
    AccountList& accounts = loaded.value().accounts;
    // One account per entry, in file order, so index 3 is Saved from the Backup group.
    ASSERT_EQ(accounts.size(), 4u);
    // The reader leaves the Backup group's entry unticked, and the engine must then skip it.
    ASSERT_FALSE(accounts[3]->Selected());

    RecordingFrontEnd frontEnd;
    const importer::ImportResult result = run(accounts, frontEnd);
    // Three stored: both Twins and Doc; Saved is unticked.
    EXPECT_EQ(result.stored, 3);
    EXPECT_EQ(result.failed, 0);

    const QJsonArray records = storedRecords();
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(recordsNamed(records, accounts[0]->Title()).size(), 1);
    EXPECT_EQ(recordsNamed(records, accounts[1]->Title()).size(), 1);
    // Each Twin was found once under its own title, which works only because their loaded titles
    // differ.
    EXPECT_NE(accounts[0]->Title(), accounts[1]->Title());
    const QList<QJsonObject> doc = recordsNamed(records, QStringLiteral("Doc"));
    ASSERT_EQ(doc.size(), 1);
    const QJsonObject upload = doc[0].value(QStringLiteral("upload")).toObject();
    // The server reports a SHA-256 of the content as hex. It must equal a local hash of the 5000
    // bytes, so the bytes taken from the library's memory arrived whole.
    EXPECT_EQ(upload.value(QStringLiteral("sha256")).toString().toLatin1(),
              QCryptographicHash::hash(QByteArray::fromStdString(blob), QCryptographicHash::Sha256).toHex());
    EXPECT_TRUE(recordsNamed(records, accounts[3]->Title()).isEmpty());
}

// ---------------------------------------------------------------------------
// Faults in the middle of a run: never lost, never counted stored when not.

// Each account is either on the server and unticked, or still ticked and in
// the report; the counts match what the server holds.
void expectAccountedFor(const AccountList& accounts, const QJsonArray& records, const RecordingFrontEnd& frontEnd,
                        const importer::ImportResult& result) {
    // Counts this account's records on the server. Each ticked account must have none and each
    // unticked one exactly one, and the sum must equal result.stored.
    int onServer = 0;
    for (const auto& account : accounts) {
        SCOPED_TRACE(account->Title().toStdString());
        const int copies = static_cast<int>(recordsNamed(records, account->Title()).size());
        // More than one copy would mean the same account arrived twice.
        EXPECT_LE(copies, 1);
        onServer += copies;
        bool reported = false;
        // Failures and in-doubt records are joined into one list. A match needs the label to equal
        // the account title, so a failure labelled with a file name does not count as reporting
        // the account.
        for (const auto& failure : frontEnd.failures + result.inDoubtRecords) {
            reported = reported || failure.label == account->Title();
        }
        // Still ticked means the run did not store it: nothing on the server, and it must appear
        // in the report. Unticked means stored once and not reported.
        if (account->Selected()) {
            EXPECT_EQ(copies, 0);
            EXPECT_TRUE(reported);
        } else {
            EXPECT_EQ(copies, 1);
            EXPECT_FALSE(reported);
        }
    }
    // The result, the front end's report counts and the server must all agree. failed counts only
    // the failures list, not records in doubt.
    EXPECT_EQ(result.stored, onServer);
    EXPECT_EQ(result.failed, frontEnd.failures.size());
    EXPECT_EQ(frontEnd.reportStored, result.stored);
    EXPECT_EQ(frontEnd.reportFailed, result.failed);
}

// One set of injected answers per case, given to setFaults as JSON, plus what the report must say
// about the account it hits.
struct FaultCase {
    const char* name;
    const char* faults;
    const char* messagePart; // in the report line of the failed account
    bool inDoubt = false;    // that account is reported in doubt, not failed
};

// Names the case in test listings instead of its bytes.
void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

// Each FaultCase runs the same two-run test below.
class FaultTest : public ImportEngineTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, EveryAccountEndsStoredOrReportedAndASecondRunStoresTheRest) {
    startServer();
    ASSERT_TRUE(m_server->setFaults(GetParam().faults));
    AccountList accounts;
    // Six accounts give the rules room to hit one in the middle and leave later ones to succeed.
    for (int i = 1; i <= 6; ++i) {
        addAccount(accounts, QStringLiteral("Account %1").arg(i));
    }

    RecordingFrontEnd frontEnd;
    const importer::ImportResult result = run(accounts, frontEnd);
    EXPECT_EQ(result.outcome, Outcome::Completed);
    // Every case must leave at least one account not stored, whether failed or in doubt.
    EXPECT_GE(result.failed + result.inDoubt, 1);
    EXPECT_TRUE(frontEnd.cleanedUp());
    expectAccountedFor(accounts, storedRecords(), frontEnd, result);
    // A dropped connection leaves the record in doubt rather than failed.
    const QList<importer::ReportFailure> reported = GetParam().inDoubt ? result.inDoubtRecords : frontEnd.failures;
    // The other count must stay zero: the dropped connection yields no failure here, and the HTTP
    // errors yield no record in doubt.
    EXPECT_EQ(GetParam().inDoubt ? result.failed : result.inDoubt, 0);
    ASSERT_FALSE(reported.isEmpty());
    // Only the first reported entry is checked. Its message must contain the case's part, and the
    // full message is printed when it does not.
    EXPECT_TRUE(reported[0].message.contains(QString::fromUtf8(GetParam().messagePart)))
        << reported[0].message.toStdString();

    // An empty rule list lets every request through. The second run must therefore store exactly
    // the accounts the first left ticked, failed and in doubt alike, ending with six records and
    // no duplicates.
    ASSERT_TRUE(m_server->setFaults("[]"));
    RecordingFrontEnd again;
    const importer::ImportResult rest = run(accounts, again);
    EXPECT_EQ(rest.stored, result.failed + result.inDoubt);
    EXPECT_EQ(rest.failed, 0);
    const QJsonArray records = storedRecords();
    EXPECT_EQ(records.size(), 6);
    for (const auto& account : accounts) {
        EXPECT_FALSE(account->Selected());
        EXPECT_EQ(recordsNamed(records, account->Title()).size(), 1) << account->Title().toStdString();
    }
}

// The report keeps what follows the comma of an error body: "err, disk full" gives "Error: "
// followed by " disk full", hence the two spaces. The JSON case expects the msg entry about name
// turned into "Missing field Name".
const FaultCase faultCases[] = {
    {"ErrBodyOnThirdRecord", R"([{"nth":3,"pathContains":"/records/","status":500,"body":"err, disk full"}])",
     "Error:  disk full"},
    {"JsonMsgError",
     R"([{"nth":2,"pathContains":"/records/","status":400,"contentType":"application/json",)"
     R"("body":"{\"msg\":[{\"severity\":\"error\",\"subject\":\"name\",\"message\":\"m:account.name\"}]}"}])",
     "Missing field Name"},
    {"DroppedConnection", R"([{"nth":2,"pathContains":"/records/","action":"drop","times":2}])", "Error: ", true},
    // The second login is the first account's own; its upload then fails without a request.
    {"OneLoginRefused", R"([{"nth":3,"pathContains":"api/login","status":403}])", "Error: Not logged in: HTTP/1.1 403"},
};

// Test names come from the case's name field rather than its index.
INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(faultCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// statePath gives the server a file for its state, so records stored before the stop are still
// there after the restart; the final six records depend on that.
TEST_F(ImportEngineTest, ServerStoppedAndStartedAgainMidRun) {
    QTemporaryDir stateDir;
    ASSERT_TRUE(stateDir.isValid());
    testsupport::ServerOptions options;
    options.statePath = stateDir.filePath(QStringLiteral("state.json")).toStdString();
    startServer(false, options);
    AccountList accounts;
    for (int i = 1; i <= 6; ++i) {
        addAccount(accounts, QStringLiteral("Account %1").arg(i));
    }

    RecordingFrontEnd frontEnd;
    // Read as one onPump call per account, so counting the calls tells which account has just
    // finished.
    int accountsDone = 0;
    // Starts true, so the assert after the run fails only when a restart was tried and failed.
    bool restarted = true;
    frontEnd.onPump = [&](RecordingFrontEnd&) {
        ++accountsDone;
        if (accountsDone == 2) {
            // Stopped after the second account. Accounts 3 and 4 then find no server, and the
            // restart after the fourth lets 5 and 6 through: 4 stored, 2 failed.
            m_server->stop();
        } else if (accountsDone == 4) {
            restarted = m_server->restart();
        }
    };
    const importer::ImportResult result = run(accounts, frontEnd);
    // Checked after the run, since the callback cannot stop the test; the server's error explains
    // a failed restart.
    ASSERT_TRUE(restarted) << m_server->error();
    EXPECT_EQ(result.outcome, Outcome::Completed);
    EXPECT_EQ(result.stored, 4);
    EXPECT_EQ(result.failed, 2);
    expectAccountedFor(accounts, storedRecords(), frontEnd, result);

    RecordingFrontEnd again;
    const importer::ImportResult rest = run(accounts, again);
    // The second run sends only the two failed accounts, which gives six records in all.
    EXPECT_EQ(rest.stored, 2);
    EXPECT_EQ(storedRecords().size(), 6);
}

// ---------------------------------------------------------------------------
// Attachments: each file record counts on its own; one stored file unticks.

TEST_F(ImportEngineTest, FileRecordFailuresAreLabelledAndCountedOneByOne) {
    // Four file records go out in the order a.bin, b.bin, c.bin, only.pdf. The rule for the second
    // one hits b.bin, and the rule for the fourth hits only.pdf.
    startServer();
    // The second file record of the run is refused, then the fourth with a
    // duplicate key whose message names the attachment.
    ASSERT_TRUE(m_server->setFaults(
        R"([{"nth":2,"pathContains":"records/file","status":500,"body":"err,no space"},)"
        R"({"nth":4,"pathContains":"records/file","status":409,"contentType":"application/json",)"
        R"("body":"{\"msg\":[{\"severity\":\"ERROR\",\"subject\":\"file\",\"message\":\"m:file.duplicate\"}]}"}])"));
    Buffers buffers;
    AccountList accounts;
    KeePass2VltEntry& three = addAccount(accounts, QStringLiteral("Three files"));
    addFile(three, buffers, QStringLiteral("a.bin"), "A");
    addFile(three, buffers, QStringLiteral("b.bin"), "BB");
    addFile(three, buffers, QStringLiteral("c.bin"), "CCC");
    KeePass2VltEntry& single = addAccount(accounts, QStringLiteral("One file"));
    addFile(single, buffers, QStringLiteral("only.pdf"), "PDF");

    RecordingFrontEnd frontEnd;
    const importer::ImportResult result = run(accounts, frontEnd);
    // Two of the four file records arrive, a.bin and c.bin, and each refused one counts as one
    // failure.
    EXPECT_EQ(result.stored, 2);
    EXPECT_EQ(result.failed, 2);
    ASSERT_EQ(frontEnd.failures.size(), 2);
    // A later attachment's failure carries the file name as its label. The failure of an account's
    // first attachment, as with One file, carries the account title, and its message names the
    // file instead.
    EXPECT_EQ(frontEnd.failures[0].label, QStringLiteral("b.bin"));
    EXPECT_EQ(frontEnd.failures[0].message, QStringLiteral("Error: no space"));
    EXPECT_EQ(frontEnd.failures[1].label, QStringLiteral("One file"));
    // The duplicate message from the JSON body becomes this text, preceded by the quoted
    // attachment name.
    EXPECT_EQ(frontEnd.failures[1].message, QStringLiteral("\"only.pdf\": File or account name is not unique"));
    // One stored file is enough to untick Three files. One file stored nothing and stays ticked
    // for the next run.
    EXPECT_FALSE(three.Selected());
    EXPECT_TRUE(single.Selected());
    EXPECT_EQ(storedRecords().size(), 2);
}

// ---------------------------------------------------------------------------
// Abort: asked after an account; Yes ends the run, anything else goes on.

struct AbortCase {
    const char* name;
    QList<int> clickAfter;      // Abort clicked during these accounts (1-based)
    std::deque<Button> answers; // to "Do you want to abort the import?"
    // Records expected on the server after the run. With one record per account, this is also how
    // many leading accounts end unticked.
    int expectedStored;
    bool expectedAborted;
    // How many times the abort question may be shown.
    int expectedQuestions;
};

// Ticked accounts the stopped run never tried; the report ends saying how many.
int notSentAfterAbort(const AbortCase& c) {
    // Every case has five accounts. Yes after the second leaves 5 - 2 = 3 not sent, Yes at the
    // last leaves 0, and a run that went on also leaves 0.
    return c.expectedAborted ? 5 - c.expectedStored : 0;
}

// Names the case in test listings instead of its bytes.
void PrintTo(const AbortCase& c, std::ostream* out) {
    *out << c.name;
}

class AbortTest : public ImportEngineTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(AbortTest, AbortQuestionAfterTheAccount) {
    startServer();
    const AbortCase& c = GetParam();
    AccountList accounts;
    for (int i = 1; i <= 5; ++i) {
        addAccount(accounts, QStringLiteral("Account %1").arg(i));
    }
    RecordingFrontEnd frontEnd;
    // Answers are used in order, one per question; NoGoesOn supplies two because it is asked
    // twice.
    frontEnd.abortAnswers = c.answers;
    int accountsDone = 0;
    frontEnd.onPump = [&](RecordingFrontEnd& fe) {
        // Pre-increment makes the count 1-based, matching clickAfter. Setting aborted is how this
        // front end records a click on Abort.
        if (c.clickAfter.contains(++accountsDone)) {
            fe.aborted = true;
        }
    };
    const importer::ImportResult result = run(accounts, frontEnd);

    EXPECT_EQ(result.stored, c.expectedStored);
    EXPECT_EQ(result.outcome, c.expectedAborted ? Outcome::Aborted : Outcome::Completed);
    EXPECT_EQ(frontEnd.reportAborted, c.expectedAborted);
    // The closing line appears only when accounts were left unsent. YesAtTheLastAccount ends
    // aborted with an empty closing line.
    EXPECT_EQ(result.notSent, notSentAfterAbort(c));
    const QString closing = notSentAfterAbort(c) > 0 ? importer::NotSentText(notSentAfterAbort(c)) : QString();
    EXPECT_EQ(frontEnd.reportClosingLine, closing);
    if (!closing.isEmpty()) {
        // Takes four lines starting six from the end, which leaves the report's last two lines out
        // of the comparison.
        EXPECT_EQ(frontEnd.reportLines.mid(frontEnd.reportLines.size() - 6, 4),
                  (QStringList{QString(), QStringLiteral("**** Broken by user ****"), QString(), closing}));
    }
    // The question text is counted among all boxes shown, so other boxes, such as the
    // confirmation, do not disturb the count.
    EXPECT_EQ(frontEnd.boxes.texts().count(QStringLiteral("Do you want to abort the import?")), c.expectedQuestions);
    for (const auto& box : frontEnd.boxes.boxes) {
        // Each abort question must be a confirmation offering Yes, No and Cancel.
        if (box.text == importer::AbortQuestionText()) {
            EXPECT_EQ(box.kind, prompt::Kind::Confirmation);
            EXPECT_EQ(box.buttons, Button::Yes | Button::No | Button::Cancel);
        }
    }
    EXPECT_EQ(storedRecords().size(), c.expectedStored);
    // Accounts are stored in order, so the first expectedStored end unticked and the rest stay
    // ticked. After Yes at the second account, indices 0 and 1 are unticked and 2 to 4 are ticked.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(accounts[i]->Selected(), i >= c.expectedStored);
    }
    EXPECT_TRUE(frontEnd.cleanedUp());
}

// Button::None is the answer of a box closed without a button; like No and Cancel, it lets the run
// go on.
const AbortCase abortCases[] = {
    {"YesStopsAfterTheCurrentAccount", {2}, {Button::Yes}, 2, true, 1},
    {"NoGoesOnAndAsksAgainLater", {2, 4}, {Button::No, Button::No}, 5, false, 2},
    {"CancelGoesOn", {2}, {Button::Cancel}, 5, false, 1},
    {"ClosedBoxGoesOn", {3}, {Button::None}, 5, false, 1},
    {"YesAtTheLastAccountStillMarksTheReport", {5}, {Button::Yes}, 5, true, 1},
};

INSTANTIATE_TEST_SUITE_P(Answers, AbortTest, ::testing::ValuesIn(abortCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---------------------------------------------------------------------------
// Abort while a request hangs: that transfer stops at once, the account stays
// ticked and is reported (in doubt when its record had gone out), then the
// abort question comes as usual.

struct StopCase {
    const char* name;
    const char* faults;   // the request that hangs
    const char* hungPath; // its path part
    int hungCount;        // requests with that path once it is out
    Button answer;
    int expectedStored;
    QList<QString> stoppedLabels; // report lines "Stopped by the user", in order
    QList<bool> ticked;           // per account after the run
    int uploads;                  // content uploads the server saw
    // Stopped after the record went out: in doubt, not failed.
    QList<QString> inDoubtLabels = {};
};

// Names the case in test listings instead of its bytes.
void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class StopTest : public ImportEngineTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, AbortStopsTheHungTransferAndAsksAfterTheAccount) {
    startServer();
    const StopCase& c = GetParam();
    ASSERT_TRUE(m_server->setFaults(c.faults));
    Buffers buffers;
    AccountList accounts;
    // Four accounts: First and Second plain, Files with two attachments, and Last plain. A hung
    // request lands on one of them, and the rest shows what the run does afterwards.
    addAccount(accounts, QStringLiteral("First"));
    addAccount(accounts, QStringLiteral("Second"));
    KeePass2VltEntry& files = addAccount(accounts, QStringLiteral("Files"));
    addFile(files, buffers, QStringLiteral("a.bin"), "A");
    addFile(files, buffers, QStringLiteral("b.bin"), "B");
    addAccount(accounts, QStringLiteral("Last"));

    RecordingFrontEnd frontEnd;
    frontEnd.abortAnswers = {c.answer};
    bool clicked = false;
    // Called while a request is in progress, with done turning true when that request returns. The
    // loop polls the request log every 10 ms until the hung request shows up, then clicks Abort
    // once; clicked makes every later call return at once.
    frontEnd.duringCall = [&](RecordingFrontEnd& fe, const std::atomic<bool>& done) {
        while (!done.load() && !clicked) {
            if (countRequests(*m_server, QString::fromLatin1(c.hungPath)) >= c.hungCount) {
                clicked = true;
                fe.clickAbortDuringTransfer();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    const importer::ImportResult result = run(accounts, frontEnd);

    // Without this the hang was never reached, and the remaining checks would say nothing about a
    // stopped transfer.
    ASSERT_TRUE(clicked);
    EXPECT_EQ(frontEnd.boxes.texts().count(importer::AbortQuestionText()), 1);
    const bool yes = c.answer == Button::Yes;
    EXPECT_EQ(result.outcome, yes ? Outcome::Aborted : Outcome::Completed);
    EXPECT_EQ(frontEnd.reportAborted, yes);
    EXPECT_EQ(result.stored, c.expectedStored);
    // Only failures count as failed; records stopped after they went out are in doubt instead.
    // Every failure message must start with the stopped text.
    EXPECT_EQ(result.failed, c.stoppedLabels.size());
    QList<QString> labels;
    for (const auto& failure : frontEnd.failures) {
        labels.append(failure.label);
        EXPECT_TRUE(failure.message.startsWith(QStringLiteral("Stopped by the user"))) << failure.message.toStdString();
    }
    EXPECT_EQ(labels, c.stoppedLabels);
    EXPECT_EQ(result.inDoubt, c.inDoubtLabels.size());
    QList<QString> inDoubt;
    for (const auto& record : result.inDoubtRecords) {
        inDoubt.append(record.label);
        // In-doubt messages also start with the stopped text, which the report later shows in
        // parentheses after its own words.
        EXPECT_TRUE(record.message.startsWith(importer::StoppedByUserText())) << record.message.toStdString();
    }
    EXPECT_EQ(inDoubt, c.inDoubtLabels);
    // The index is printed on a mismatch, since the ticked list is compared account by account.
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        EXPECT_EQ(accounts[i]->Selected(), c.ticked.at(static_cast<qsizetype>(i))) << i;
    }
    // Counts content uploads that reached the server: 0 where no attachment got that far, 2 where
    // both files of Files went through.
    EXPECT_EQ(countRequests(*m_server, QStringLiteral("upload/file")), c.uploads);
    EXPECT_TRUE(frontEnd.cleanedUp());
}

// HungRecordThenYes: Second's record hangs, and Yes leaves First as the only stored record, Second
// in doubt, and Files and Last never tried. HungRecordThenNo goes on and stores First, two file
// records and Last, for 4.
const StopCase stopCases[] = {
    {"HungRecordThenYes",
     R"([{"nth":2,"pathContains":"records/account","action":"hang"}])",
     "records/account",
     2,
     Button::Yes,
     1,
     {},
     {false, true, true, true},
     0,
     {QStringLiteral("Second")}},
    {"HungRecordThenNo",
     R"([{"nth":2,"pathContains":"records/account","action":"hang"}])",
     "records/account",
     2,
     Button::No,
     4,
     {},
     {false, true, false, false},
     2,
     {QStringLiteral("Second")}},
    // The first login is the resolution's; the third is the second account's own.
    {"HungLoginThenYes",
     R"([{"nth":3,"pathContains":"api/login","action":"hang"}])",
     "api/login",
     3,
     Button::Yes,
     1,
     {QStringLiteral("Second")},
     {false, true, true, true},
     0},
    // A file record stopped once out is in doubt (its content never went);
    // the account's other attachment is not sent.
    {"HungFileRecordIsInDoubt",
     R"([{"nth":1,"pathContains":"records/file","action":"hang"}])",
     "records/file",
     1,
     Button::No,
     3,
     {QStringLiteral("b.bin")},
     {false, false, true, false},
     0,
     {QStringLiteral("Files")}},
    // The rest of the account's attachments are not sent; the run goes on after it.
    {"HungUploadSkipsTheAccountsOtherFiles",
     R"([{"nth":1,"pathContains":"upload/file","action":"hang"}])",
     "upload/file",
     1,
     Button::No,
     3,
     {QStringLiteral("Files"), QStringLiteral("b.bin")},
     {false, false, true, false},
     1},
};

// HungFileRecordIsInDoubt stores First, Second and Last; a.bin's record is in doubt under the
// account title, and b.bin fails unsent. With the hung upload, a.bin's failure is labelled Files
// and b.bin's carries its own name.
INSTANTIATE_TEST_SUITE_P(Cases, StopTest, ::testing::ValuesIn(stopCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---------------------------------------------------------------------------
// A server that stops answering ends the run after three accounts in a row
// without any HTTP answer; answers of any status restart the count.

struct SilenceCase {
    const char* name;
    const char* faults;
    Outcome outcome;
    int stored;
    int failed;
    int notSent;
    // Dropped after the record went out: the server may hold it.
    int inDoubt = 0;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const SilenceCase& c, std::ostream* out) {
    *out << c.name;
}

class SilenceTest : public ImportEngineTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceTest, ThreeUnansweredAccountsInARowEndTheRun) {
    startServer();
    const SilenceCase& c = GetParam();
    ASSERT_TRUE(m_server->setFaults(c.faults));
    AccountList accounts;
    // Eight accounts leave enough after three silent ones to be counted as not sent.
    for (int i = 1; i <= 8; ++i) {
        addAccount(accounts, QStringLiteral("Account %1").arg(i));
    }
    RecordingFrontEnd frontEnd;
    const importer::ImportResult result = run(accounts, frontEnd);

    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.stored, c.stored);
    EXPECT_EQ(result.failed, c.failed);
    EXPECT_EQ(result.notSent, c.notSent);
    EXPECT_EQ(result.inDoubt, c.inDoubt);
    // Running out of answers is never shown as a user's abort.
    EXPECT_FALSE(frontEnd.reportAborted);
    // Only a stopped run closes with the server-stopped line, which names how many accounts were
    // left.
    EXPECT_EQ(frontEnd.reportClosingLine,
              c.outcome == Outcome::ServerStopped ? importer::ServerStoppedText(c.notSent) : QString());
    // Every account tried is stored or reported; the rest stay ticked, unreported.
    int ticked = 0;
    for (const auto& account : accounts) {
        ticked += account->Selected() ? 1 : 0;
    }
    // Stored accounts are unticked, so the ticked ones must be exactly the failed, the in-doubt
    // and the not-sent ones.
    EXPECT_EQ(ticked, c.failed + c.inDoubt + c.notSent);
    EXPECT_EQ(frontEnd.failures.size(), c.failed);
    EXPECT_EQ(storedRecords().size(), c.stored);
    EXPECT_TRUE(frontEnd.cleanedUp());
}

// ThreeDropsInARow: account 1 is stored, accounts 2 to 4 lose their answers and are in doubt, and
// 4 are not sent, so 1 + 3 + 4 = 8. With answered accounts between two pairs of drops the count
// never reaches three. HTTP 500 on every record is an answer each time: 8 failed, run completed.
const SilenceCase silenceCases[] = {
    {"ThreeDropsInARow", R"([{"nth":2,"pathContains":"/records/","action":"drop","times":3}])", Outcome::ServerStopped,
     1, 0, 4, 3},
    {"TwoDropsThenAnAnswerTwice",
     R"([{"nth":2,"pathContains":"/records/","action":"drop","times":2},)"
     R"({"nth":5,"pathContains":"/records/","action":"drop","times":2}])",
     Outcome::Completed, 4, 0, 0, 4},
    {"HttpErrorsNeverCount", R"([{"pathContains":"/records/","status":500,"body":"err,busy","times":8}])",
     Outcome::Completed, 0, 8, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, SilenceTest, ::testing::ValuesIn(silenceCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(ImportEngineTest, ServerThatGoesAwayEndsTheRunAfterThreeAccounts) {
    startServer();
    AccountList accounts;
    for (int i = 1; i <= 8; ++i) {
        addAccount(accounts, QStringLiteral("Account %1").arg(i));
    }
    accounts[5]->setSelected(false); // unticked ones are not counted as not sent
    RecordingFrontEnd frontEnd;
    int accountsDone = 0;
    // Stopped after the second account. Accounts 3, 4 and 5 fail without an answer, which ends the
    // run. Index 5 is unticked, so only indices 6 and 7 count as not sent.
    frontEnd.onPump = [&](RecordingFrontEnd&) {
        if (++accountsDone == 2) {
            m_server->stop();
        }
    };
    const importer::ImportResult result = run(accounts, frontEnd);
    EXPECT_EQ(result.outcome, Outcome::ServerStopped);
    EXPECT_EQ(result.stored, 2);
    EXPECT_EQ(result.failed, 3);
    EXPECT_EQ(result.notSent, 2);
    EXPECT_EQ(frontEnd.failures.size(), 3);
    EXPECT_EQ(frontEnd.reportClosingLine,
              QStringLiteral("**** The server stopped answering; accounts not sent: 2 ****"));
    // The report ends with it, set off by an empty line after the three failures.
    EXPECT_EQ(frontEnd.reportLines.mid(7 + 3, 2), (QStringList{QString(), frontEnd.reportClosingLine}));
    for (int i = 2; i < 8; ++i) {
        // Indices 2 to 7 stay ticked except 5, which was unticked before the run.
        EXPECT_EQ(accounts[static_cast<std::size_t>(i)]->Selected(), i != 5) << i;
    }
}

// A file record whose content did not arrive stays on the server, empty; the
// report says so, since every later attempt fails on its name.
TEST_F(ImportEngineTest, RecordCreatedWithoutItsContentIsNamedInTheReport) {
    startServer();
    // The first content upload fails, so the file record exists without content. It stays on the
    // server, and the account stays ticked.
    ASSERT_TRUE(
        m_server->setFaults(R"([{"nth":1,"pathContains":"upload/file","status":500,"body":"err,scan failed"}])"));
    Buffers buffers;
    AccountList accounts;
    KeePass2VltEntry& doc = addAccount(accounts, QStringLiteral("Doc"));
    addFile(doc, buffers, QStringLiteral("doc.pdf"), "PDF");
    RecordingFrontEnd frontEnd;
    const importer::ImportResult result = run(accounts, frontEnd);
    EXPECT_EQ(result.failed, 1);
    ASSERT_EQ(frontEnd.failures.size(), 1);
    // The failure message adds the note about the empty record after the error text taken from the
    // body.
    EXPECT_EQ(frontEnd.failures[0].message,
              QStringLiteral("Error: scan failed (the record was created without its content and must be removed on "
                             "the server before importing it again)"));
    EXPECT_EQ(storedRecords().size(), 1);
    EXPECT_TRUE(doc.Selected());

    // A record refused as a whole leaves nothing behind and says nothing of it.
    ASSERT_TRUE(m_server->reset());
    // This time the record itself is refused, so nothing stays behind and the message is the bare
    // error text, without the note.
    ASSERT_TRUE(m_server->setFaults(R"([{"nth":1,"pathContains":"records/file","status":500,"body":"err,full"}])"));
    RecordingFrontEnd refused;
    (void)run(accounts, refused);
    ASSERT_EQ(refused.failures.size(), 1);
    EXPECT_EQ(refused.failures[0].message, QStringLiteral("Error: full"));
}

// ---------------------------------------------------------------------------
// Runs that never start: the box they show, no upload, no report, clean state.

struct StartCase {
    const char* name;
    QString safebox;
    // A null password keeps the test server's right one; any other value replaces it.
    QString password;
    bool tlsUnavailable;
    // The answer given to the confirmation box, if the run gets that far.
    Button confirm;
    Outcome outcome;
    QStringList boxes; // texts asked, in order ("" = none)
    bool listingRequested;
    const char* faults = "[]";
    const char* accessKey = nullptr; // null: the right one
};

// Names the case in test listings instead of its bytes.
void PrintTo(const StartCase& c, std::ostream* out) {
    *out << c.name;
}

class StartTest : public ImportEngineTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTest, RunEndsBeforeTheLoop) {
    startServer();
    const StartCase& c = GetParam();
    ASSERT_TRUE(m_server->setFaults(c.faults));
    if (!c.password.isNull()) {
        m_settings.password = c.password;
    }
    if (c.accessKey != nullptr) {
        m_settings.accessKey = QString::fromLatin1(c.accessKey);
    }
    // Held in an optional, so TLS is made unavailable only for cases that ask for it, and stays so
    // until the test ends.
    std::optional<testsupport::NoTls> noTls;
    if (c.tlsUnavailable) {
        noTls.emplace();
    }
    AccountList accounts;
    addAccount(accounts, QStringLiteral("Mail"));
    RecordingFrontEnd frontEnd;
    frontEnd.confirmAnswer = c.confirm;

    const importer::ImportResult result = run(accounts, frontEnd, c.safebox);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(frontEnd.boxes.texts(), c.boxes);
    // Exactly one TLS notice when TLS was made unavailable, and none otherwise.
    EXPECT_EQ(frontEnd.tlsNotices, c.tlsUnavailable ? 1 : 0);
    // EmptyTarget, WrongPassword and the TLS case never request the listing; every other case
    // does.
    EXPECT_EQ(countRequests(*m_server, QStringLiteral("safe/boxes")) > 0, c.listingRequested);
    // No run in this table sends a record, shows a report or opens progress, and the only account
    // stays ticked.
    EXPECT_EQ(countRequests(*m_server, QStringLiteral("/records/")), 0);
    EXPECT_FALSE(frontEnd.reportShown);
    EXPECT_EQ(frontEnd.progressShown, 0);
    EXPECT_TRUE(accounts[0]->Selected());
    EXPECT_TRUE(frontEnd.cleanedUp());
}

// A SafeboxNotFound box quotes the name as typed and, when there is one, adds the listing's error
// on its own line. ConfirmationAnsweredNo finds "shared" inside the listed entry's longer name and
// quotes that name in full.
const StartCase startCases[] = {
    {"EmptyTargetMakesNoListingRequest",
     QString(),
     QString(),
     false,
     Button::Yes,
     Outcome::SafeboxNotFound,
     {QStringLiteral("Cannot find \"\" safebox?")},
     false},
    {"UnknownTarget",
     QStringLiteral("Nowhere"),
     QString(),
     false,
     Button::Yes,
     Outcome::SafeboxNotFound,
     {QStringLiteral("Cannot find \"Nowhere\" safebox?")},
     true},
    // A failed top-level listing leaves nothing to search; the box says why
    // the safebox was not found on a line of its own.
    {"ListingRefused",
     QStringLiteral("Work"),
     QString(),
     false,
     Button::Yes,
     Outcome::SafeboxNotFound,
     {QStringLiteral("Cannot find \"Work\" safebox?\nListing error (500): HTTP/1.1 500 Internal Server Error")},
     true,
     R"([{"pathContains":"safe/boxes","status":500,"times":5}])"},
    // The server refuses a listing with a wrong access key; the safebox may well exist.
    {"WrongAccessKey",
     QStringLiteral("Work"),
     QString(),
     false,
     Button::Yes,
     Outcome::SafeboxNotFound,
     {QStringLiteral("Cannot find \"Work\" safebox?\nThe server refused the access key")},
     true,
     "[]",
     "not-the-key"},
    // A name holding substitution markers takes neither the failure nor the code.
    {"MarkersInTheNameStayAsTyped",
     QStringLiteral("%2 %1"),
     QString(),
     false,
     Button::Yes,
     Outcome::SafeboxNotFound,
     {QStringLiteral("Cannot find \"%2 %1\" safebox?\nThe server refused the access key")},
     true,
     "[]",
     "not-the-key"},
    // Another refusal of the listing reads as the server words it.
    {"ListingDeniedOtherwise",
     QStringLiteral("Work"),
     QString(),
     false,
     Button::Yes,
     Outcome::SafeboxNotFound,
     {QStringLiteral("Cannot find \"Work\" safebox?\nListing error (403): Access denied")},
     true,
     R"([{"pathContains":"safe/boxes","status":403,"times":5,)"
     R"("body":"{\"msg\":[{\"severity\":\"ERROR\",\"subject\":\"\",\"message\":\"m:access.denied\"}]}"}])"},
    {"WrongPassword",
     QStringLiteral("Work"),
     QStringLiteral("wrong"),
     false,
     Button::Yes,
     Outcome::ConnectionFailed,
     {QStringLiteral("Connection error: Cannot authenticate username or password\n"
                     "Check the user name, the domain and the password.")},
     false},
    {"TlsUnavailableShowsTheNoticeOnly",
     QStringLiteral("Work"),
     QString(),
     true,
     Button::Yes,
     Outcome::ConnectionFailed,
     {},
     false},
    // The confirmation names the entry as listed, here found by containment.
    {"ConfirmationAnsweredNo",
     QStringLiteral("shared"),
     QString(),
     false,
     Button::No,
     Outcome::NotConfirmed,
     {QStringLiteral("Import accounts to \"Shared \u25cf bob\" safebox?")},
     true},
    {"ConfirmationClosed",
     QStringLiteral("Work"),
     QString(),
     false,
     Button::None,
     Outcome::NotConfirmed,
     {QStringLiteral("Import accounts to \"Work\" safebox?")},
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartTest, ::testing::ValuesIn(startCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// An error that escapes the front end mid-run still leaves no progress, no
// wait cursor and no counts behind, and no report is shown.
TEST_F(ImportEngineTest, ErrorRaisedDuringTheLoopCleansUp) {
    startServer();
    AccountList accounts;
    addAccount(accounts, QStringLiteral("One"));
    addAccount(accounts, QStringLiteral("Two"));
    RecordingFrontEnd frontEnd;
    // onStored receives the index of the stored account. Throwing at index 1 means both accounts
    // were stored before the exception left the run.
    frontEnd.onStored = [](int index) {
        if (index == 1) {
            throw std::runtime_error("view gone");
        }
    };
    // The exception must come out of ImportAccounts unchanged, and the front end must still be
    // cleaned up, with no report shown.
    EXPECT_THROW((void)run(accounts, frontEnd), std::runtime_error);
    EXPECT_TRUE(frontEnd.cleanedUp());
    EXPECT_FALSE(frontEnd.reportShown);

    RecordingFrontEnd again;
    const importer::ImportResult result = run(accounts, again);
    EXPECT_EQ(result.outcome, Outcome::Completed);
    EXPECT_EQ(again.reportStored, 0); // both were stored (and unticked) by the first run
}

// ---------------------------------------------------------------------------
// Safebox choice and the picker's listing.

// The resolution rules as one table: which step decides, that only A to Z
// are compared without regard to case, and that two matches at the deciding
// step take nothing.
TEST(ChooseSafeboxTest, StepsInOrderAndTwoMatchesAtOneStepAreAmbiguous) {
    using importer::SafeboxMatch;
    // Default rules; the cases using them show that they take a name that is only contained and
    // take no ids.
    const importer::TargetRules window;
    // noGuess refuses containment and accepts a number as an id.
    importer::TargetRules noGuess;
    noGuess.acceptContainment = false;
    noGuess.acceptId = true;
    // Rules carrying an id chosen in the picker; the match must then be that id under the very
    // name given.
    const auto picked = [](int id) {
        importer::TargetRules rules;
        rules.pickedId = id;
        return rules;
    };
    // sharedTree pairs a plain Personal with a longer path that contains it, so the case shows
    // which step decides.
    const importer::SafeboxEntries sharedTree{{QStringLiteral("Personal"), 1},
                                              {QStringLiteral("Team/Personal (shared with sales) \u25cf bob"), 21}};
    // Two safeboxes with the same name and different ids, 2 and 7.
    const importer::SafeboxEntries twoWork{{QStringLiteral("Work"), 2}, {QStringLiteral("Work"), 7}};
    // expected is the index taken, or -1. match names the step that decided, even when two matched
    // there and none was taken. ambiguous lists those matching indices.
    const struct {
        const char* what;
        importer::SafeboxEntries list;
        QString name;
        importer::TargetRules rules;
        int expected;
        SafeboxMatch match;
        QList<int> ambiguous = {};
    } cases[] = {
        {"rooted entry is exact",
         {{QStringLiteral("/Work"), 1}, {QStringLiteral("Team/Work"), 2}},
         QStringLiteral("Work"),
         window,
         0,
         SafeboxMatch::Exact},
        {"exact beats containment",
         {{QStringLiteral("Work"), 1}, {QStringLiteral("Homework"), 2}},
         QStringLiteral("Work"),
         window,
         0,
         SafeboxMatch::Exact},
        {"exact beats another case",
         {{QStringLiteral("WORK"), 1}, {QStringLiteral("Work"), 2}},
         QStringLiteral("Work"),
         window,
         1,
         SafeboxMatch::Exact},
        // Another case still names that safebox, ahead of longer names that contain it.
        {"any case",
         {{QStringLiteral("Work"), 1}, {QStringLiteral("Homework"), 2}},
         QStringLiteral("work"),
         window,
         0,
         SafeboxMatch::CaseInsensitive},
        {"any case, rooted",
         {{QStringLiteral("/Work"), 1}, {QStringLiteral("Homework"), 2}},
         QStringLiteral("WORK"),
         window,
         0,
         SafeboxMatch::CaseInsensitive},
        {"any case beats a longer name", sharedTree, QStringLiteral("personal"), window, 0,
         SafeboxMatch::CaseInsensitive},
        {"any case under --yes", sharedTree, QStringLiteral("personal"), noGuess, 0, SafeboxMatch::CaseInsensitive},
        {"other letters keep their case",
         {{QStringLiteral("Z\u00fcrich"), 1}},
         QStringLiteral("z\u00fcrich"),
         window,
         0,
         SafeboxMatch::CaseInsensitive},
        {"other letters keep their case, not equal",
         {{QStringLiteral("Z\u00dcRICH"), 1}},
         QStringLiteral("z\u00fcrich"),
         window,
         -1,
         SafeboxMatch::None},
        // Look-alikes: the long s, the dotless i and the sharp s are no Latin letters.
        {"long s is no s",
         {{QStringLiteral("Personal"), 1}, {QStringLiteral("Per\u017fonal"), 2}},
         QStringLiteral("personal"),
         window,
         0,
         SafeboxMatch::CaseInsensitive},
        {"long s alone",
         {{QStringLiteral("Per\u017fonal"), 2}},
         QStringLiteral("personal"),
         window,
         -1,
         SafeboxMatch::None},
        {"dotless i", {{QStringLiteral("F\u0131nance"), 3}}, QStringLiteral("FINANCE"), window, -1, SafeboxMatch::None},
        {"sharp s", {{QStringLiteral("Stra\u00dfe"), 4}}, QStringLiteral("STRASSE"), window, -1, SafeboxMatch::None},
        // Two at the deciding step: none is taken, both are named.
        {"two equal names", twoWork, QStringLiteral("Work"), window, -1, SafeboxMatch::Exact, {0, 1}},
        {"two equal names under --yes", twoWork, QStringLiteral("Work"), noGuess, -1, SafeboxMatch::Exact, {0, 1}},
        {"a container path and a name with a slash",
         {{QStringLiteral("Personal"), 1},
          {QStringLiteral("Team/Projects"), 11},
          {QStringLiteral("Team/Projects"), 40}},
         QStringLiteral("Team/Projects"),
         window,
         -1,
         SafeboxMatch::Exact,
         {1, 2}},
        {"rooted and plain",
         {{QStringLiteral("/Work"), 1}, {QStringLiteral("Work"), 2}},
         QStringLiteral("Work"),
         window,
         -1,
         SafeboxMatch::Exact,
         {0, 1}},
        {"two in any case",
         {{QStringLiteral("Work"), 1}, {QStringLiteral("WORK"), 2}, {QStringLiteral("Homework"), 3}},
         QStringLiteral("work"),
         window,
         -1,
         SafeboxMatch::CaseInsensitive,
         {0, 1}},
        {"two containing",
         {{QStringLiteral("Work"), 1}, {QStringLiteral("Homework"), 2}},
         QStringLiteral("ork"),
         window,
         -1,
         SafeboxMatch::Containment,
         {0, 1}},
        {"two with one id",
         {{QStringLiteral("A"), 5}, {QStringLiteral("B"), 5}},
         QStringLiteral("5"),
         noGuess,
         -1,
         SafeboxMatch::Id,
         {0, 1}},
        // Only contained: the window takes it, a run without confirmation does not.
        {"only contained", {sharedTree.at(1)}, QStringLiteral("personal"), window, 0, SafeboxMatch::Containment},
        {"only contained under --yes", {sharedTree.at(1)}, QStringLiteral("personal"), noGuess, -1, SafeboxMatch::None},
        {"containment with a look-alike",
         {{QStringLiteral("My Per\u017fonal box"), 1}},
         QStringLiteral("personal"),
         window,
         -1,
         SafeboxMatch::None},
        // The last part of a path, in any case, also without a confirmation.
        {"last part",
         {{QStringLiteral("Projects/Apollo"), 4}, {QStringLiteral("Apollo 2"), 5}},
         QStringLiteral("Apollo"),
         window,
         0,
         SafeboxMatch::LastPart},
        {"last part in another case",
         {{QStringLiteral("Projects/Apollo"), 4}, {QStringLiteral("Apollo 2"), 5}},
         QStringLiteral("aPOLLO"),
         noGuess,
         0,
         SafeboxMatch::LastPart},
        {"two last parts",
         {{QStringLiteral("A/Apollo"), 1}, {QStringLiteral("B/apollo"), 2}},
         QStringLiteral("Apollo"),
         noGuess,
         -1,
         SafeboxMatch::LastPart,
         {0, 1}},
        {"part of a last part",
         {{QStringLiteral("Projects/Apollo"), 4}},
         QStringLiteral("pollo"),
         window,
         0,
         SafeboxMatch::Containment},
        {"part of a last part under --yes",
         {{QStringLiteral("Projects/Apollo"), 4}},
         QStringLiteral("pollo"),
         noGuess,
         -1,
         SafeboxMatch::None},
        {"an owner is no path",
         {{QStringLiteral("Shared \u25cf bob"), 12}},
         QStringLiteral("Shared"),
         noGuess,
         -1,
         SafeboxMatch::None},
        {"a whole name beats a last part",
         {{QStringLiteral("Team/Projects"), 11}, {QStringLiteral("Projects"), 1}},
         QStringLiteral("Projects"),
         window,
         1,
         SafeboxMatch::Exact},
        // An id only where ids are accepted, never over an equal name, and before a last part.
        {"id", sharedTree, QStringLiteral("21"), noGuess, 1, SafeboxMatch::Id},
        {"no ids in the window", sharedTree, QStringLiteral("21"), window, -1, SafeboxMatch::None},
        {"a name beats an id",
         {{QStringLiteral("7"), 1}, {QStringLiteral("Seven"), 7}},
         QStringLiteral("7"),
         noGuess,
         0,
         SafeboxMatch::Exact},
        {"an id beats a last part",
         {{QStringLiteral("Years/2024"), 1}, {QStringLiteral("Other"), 2024}},
         QStringLiteral("2024"),
         noGuess,
         1,
         SafeboxMatch::Id},
        {"a last part where ids are not taken",
         {{QStringLiteral("Years/2024"), 1}, {QStringLiteral("Other"), 2024}},
         QStringLiteral("2024"),
         window,
         0,
         SafeboxMatch::LastPart},
        {"digits inside a name are no id",
         {{QStringLiteral("Box 12"), 3}},
         QStringLiteral("12"),
         noGuess,
         -1,
         SafeboxMatch::None},
        {"a sign is no id", {{QStringLiteral("Box 12"), 3}}, QStringLiteral("+3"), noGuess, -1, SafeboxMatch::None},
        // The picker's entry: that id under that very name, or nothing at all.
        {"picked first", twoWork, QStringLiteral("Work"), picked(2), 0, SafeboxMatch::Exact},
        {"picked second", twoWork, QStringLiteral("Work"), picked(7), 1, SafeboxMatch::Exact},
        {"picked and gone", twoWork, QStringLiteral("Work"), picked(9), -1, SafeboxMatch::None},
        {"picked id under another name",
         {{QStringLiteral("Work"), 2}, {QStringLiteral("Homework"), 9}},
         QStringLiteral("Work"),
         picked(9),
         -1,
         SafeboxMatch::None},
        {"empty name", {{QStringLiteral("Work"), 1}}, QString(), window, -1, SafeboxMatch::None},
        {"unknown name", {{QStringLiteral("Work"), 1}}, QStringLiteral("Play"), window, -1, SafeboxMatch::None},
        {"empty listing", {}, QStringLiteral("Work"), window, -1, SafeboxMatch::None},
    };
    // The order the table shows: the exact name (a leading slash ignored), then the same name with
    // only A to Z folded, then an id where ids are accepted, then the last part of a path in any
    // case, then containment where accepted. Two hits at the first step with any hit mean no
    // choice.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A picked id, when set, is checked against the given name instead of running the steps:
        // picked(9) under "Work" fails even though id 9 exists as Homework.
        const importer::SafeboxChoice choice = importer::ChooseSafebox(c.list, c.name, c.rules);
        EXPECT_EQ(choice.index, c.expected);
        EXPECT_EQ(choice.match, c.match);
        EXPECT_EQ(choice.ambiguous, c.ambiguous);
    }
}

// What hides a difference between two names is shown as an escape; every
// other character as it is.
TEST(ChooseSafeboxTest, DisplayNamesShowInvisibleAndDirectionCharacters) {
    const struct {
        QString name;
        QString shown;
    } cases[] = {
        {QStringLiteral("Personal"), QStringLiteral("Personal")},
        {QStringLiteral("Z\u00fcrich \u25cf bob \U0001F600 a\\u200Bb"),
         QStringLiteral("Z\u00fcrich \u25cf bob \U0001F600 a\\u200Bb")},
        {QStringLiteral("Personal\u200b"), QStringLiteral("Personal\\u200B")},
        {QStringLiteral("\u202eevil\u202c"), QStringLiteral("\\u202Eevil\\u202C")},
        {QStringLiteral("a\u200c\u200d\u200e\u200fb"), QStringLiteral("a\\u200C\\u200D\\u200E\\u200Fb")},
        {QStringLiteral("\u2066x\u2069\u2060"), QStringLiteral("\\u2066x\\u2069\\u2060")},
        {QStringLiteral("\ufeffBOM\u061c\u180e\u00ad"), QStringLiteral("\\uFEFFBOM\\u061C\\u180E\\u00AD")},
        {QStringLiteral("Hangul\u3164filler\u034f"), QStringLiteral("Hangul\\u3164filler\\u034F")},
        // A tag character outside the first plane, and a lone half of a pair.
        {QStringLiteral("tag\U000E0041"), QStringLiteral("tag\\uDB40\\uDC41")},
        {QStringLiteral("half") + QChar(0xD800), QStringLiteral("half\\uD800")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(importer::DisplaySafeboxName(c.name), c.shown);
    }
}

// A run that asks for no confirmation gets no guessed target: nothing is
// shown or sent, and the front end learns which names contained the text.
TEST_F(ImportEngineTest, RulesWithoutContainmentRefuseANameOnlyContained) {
    startServer();
    AccountList accounts;
    addAccount(accounts, QStringLiteral("Mail"));
    // Only containment is refused; the other rules keep their defaults.
    importer::TargetRules rules;
    rules.acceptContainment = false;
    RecordingFrontEnd frontEnd;
    const importer::ImportResult result =
        importer::ImportAccounts(m_settings, QStringLiteral("shared"), accounts, frontEnd, rules);
    // "shared" is only contained in one listed name. The run stops with SafeboxNotExact and hands
    // that entry back as a candidate with its name and id, showing no box and sending nothing.
    EXPECT_EQ(result.outcome, Outcome::SafeboxNotExact);
    ASSERT_EQ(result.candidates.size(), 1);
    EXPECT_EQ(result.candidates[0].name, QStringLiteral("Shared \u25cf bob"));
    EXPECT_EQ(result.candidates[0].id, testsupport::kSharedId);
    EXPECT_TRUE(frontEnd.boxes.boxes.empty());
    EXPECT_EQ(countRequests(*m_server, QStringLiteral("/records/")), 0);
    EXPECT_TRUE(accounts[0]->Selected());
    EXPECT_TRUE(frontEnd.cleanedUp());

    // The same text in another case of a whole name is no guess.
    RecordingFrontEnd exact;
    // "wORK" differs from Work only in the case of A to Z letters, which is no guess; the result
    // names the safebox as listed.
    const importer::ImportResult work =
        importer::ImportAccounts(m_settings, QStringLiteral("wORK"), accounts, exact, rules);
    EXPECT_EQ(work.outcome, Outcome::Completed);
    EXPECT_EQ(work.safeboxName, QStringLiteral("Work"));
    EXPECT_EQ(work.safeboxId, testsupport::kWorkId);
}

// Against a server that lists look-alike and equal names: two that fit are
// named in the error box and nothing is sent; the picker's id takes its own
// entry; a name is shown with its invisible characters escaped.
TEST_F(ImportEngineTest, AmbiguousNamesAreRefusedAndAPickedIdIsKept) {
    using testsupport::BoxSpec;
    testsupport::ServerOptions options;
    // The listing holds two Work safeboxes (ids 2 and 7), a container Team holding Projects (id
    // 11, listed as Team/Projects), a safebox whose own name is Team/Projects (id 40), and Private
    // followed by a zero-width space (id 50).
    options.configJson =
        testsupport::makeConfig(testsupport::defaultUsers(),
                                {BoxSpec{2, "Work", "SAFEBOX", "", {}}, BoxSpec{7, "Work", "SAFEBOX", "", {}},
                                 BoxSpec{10, "Team", "CONTAINER", "", {BoxSpec{11, "Projects", "SAFEBOX", "", {}}}},
                                 BoxSpec{40, "Team/Projects", "SAFEBOX", "", {}},
                                 BoxSpec{50, QStringLiteral("Private\u200b").toStdString(), "SAFEBOX", "", {}}});
    startServer(false, options);
    const struct {
        const char* what;
        QString safebox;
        std::optional<int> pickedId;
        Outcome outcome;
        QStringList boxes;
        int storedIn; // 0: nothing sent
    } cases[] = {
        {"two equal names",
         QStringLiteral("Work"),
         std::nullopt,
         Outcome::SafeboxAmbiguous,
         {QStringLiteral("\"Work\" fits more than one safebox; none is taken:\n\"Work\" (id 2)\n\"Work\" (id 7)")},
         0},
        {"a safebox in a container and a name with a slash",
         QStringLiteral("Team/Projects"),
         std::nullopt,
         Outcome::SafeboxAmbiguous,
         {QStringLiteral("\"Team/Projects\" fits more than one safebox; none is taken:\n\"Team/Projects\" (id "
                         "11)\n\"Team/Projects\" (id 40)")},
         0},
        {"two last parts",
         QStringLiteral("projects"),
         std::nullopt,
         Outcome::SafeboxAmbiguous,
         {QStringLiteral("\"projects\" fits more than one safebox; none is taken:\n\"Team/Projects\" (id "
                         "11)\n\"Team/Projects\" (id 40)")},
         0},
        {"picked second",
         QStringLiteral("Work"),
         7,
         Outcome::Completed,
         {QStringLiteral("Import accounts to \"Work\" safebox?")},
         7},
        {"picked first",
         QStringLiteral("Work"),
         2,
         Outcome::Completed,
         {QStringLiteral("Import accounts to \"Work\" safebox?")},
         2},
        {"picked and gone",
         QStringLiteral("Work"),
         3,
         Outcome::SafeboxNotFound,
         {QStringLiteral("Cannot find \"Work\" safebox?")},
         0},
        {"an invisible character is shown",
         QStringLiteral("Private"),
         std::nullopt,
         Outcome::Completed,
         {QStringLiteral("Import accounts to \"Private\\u200B\" safebox?")},
         50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty server and a fresh account, so records from an earlier
        // case cannot be counted.
        ASSERT_TRUE(m_server->reset());
        AccountList accounts;
        addAccount(accounts, QStringLiteral("Mail"));
        RecordingFrontEnd frontEnd;
        importer::TargetRules rules;
        // nullopt runs the usual steps; an id makes the picker rule decide.
        rules.pickedId = c.pickedId;
        const importer::ImportResult result =
            importer::ImportAccounts(m_settings, c.safebox, accounts, frontEnd, rules);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(frontEnd.boxes.texts(), c.boxes);
        const QJsonArray records = storedRecords();
        // Where nothing may be sent, no report is shown either, and the case ends here.
        if (c.storedIn == 0) {
            EXPECT_TRUE(records.isEmpty());
            EXPECT_FALSE(frontEnd.reportShown);
            continue;
        }
        // In the invisible-character case, "Private" is contained in the listed name with its
        // trailing zero-width space, and the record goes to id 50.
        ASSERT_EQ(records.size(), 1);
        // The one record must be in the chosen safebox, and the result must report the same id.
        EXPECT_EQ(records[0].toObject().value(QStringLiteral("safeboxId")).toInt(), c.storedIn);
        EXPECT_EQ(result.safeboxId, c.storedIn);
    }
}

TEST_F(ImportEngineTest, PickerListsTheTreeWithoutAnAccessKey) {
    startServer();
    // A marker value. The picker listing must work without an access key, and the request log
    // below must not contain it.
    m_settings.accessKey = QStringLiteral("must-not-be-sent");
    RecordingFrontEnd frontEnd;
    const importer::PickerListing listing = importer::ListSafeboxesForPicker(m_settings, frontEnd);
    ASSERT_TRUE(listing.connected);
    QStringList names;
    for (const auto& box : listing.boxes) {
        names.append(box.name);
    }
    EXPECT_TRUE(names.contains(QStringLiteral("Team/Projects")));
    EXPECT_TRUE(names.contains(QStringLiteral("Shared \u25cf bob")));
    // The container Team is left out; its safebox appears under its path instead.
    EXPECT_FALSE(names.contains(QStringLiteral("Team")));
    EXPECT_FALSE(frontEnd.busy);
    EXPECT_TRUE(frontEnd.boxes.boxes.empty());
    // The log is read without bodies; the marker must not appear in what it holds.
    const std::string requests = m_server->get("__test/requests?bodies=0").body;
    EXPECT_EQ(requests.find("must-not-be-sent"), std::string::npos);

    // A wrong password gives no connection, an empty listing and the same connection error box a
    // run gets; the busy state is cleared either way.
    m_settings.password = QStringLiteral("wrong");
    RecordingFrontEnd refused;
    const importer::PickerListing none = importer::ListSafeboxesForPicker(m_settings, refused);
    EXPECT_FALSE(none.connected);
    EXPECT_TRUE(none.boxes.isEmpty());
    EXPECT_EQ(refused.boxes.texts(),
              QStringList{QStringLiteral("Connection error: Cannot authenticate username or password\n"
                                         "Check the user name, the domain and the password.")});
    EXPECT_FALSE(refused.busy);
}

// Addresses a person can correct: an https:// one that reaches a plain HTTP
// server is told so under the TLS library's words; a scheme other than http
// and https is refused before any request (without it, "https://" would go
// in front and "ftp" be looked up as a host).
TEST_F(ImportEngineTest, AddressesThatCannotWorkSayWhy) {
    startServer();
    const QString plain = m_settings.url;
    ASSERT_TRUE(plain.startsWith(QStringLiteral("http://")));
    const struct {
        QString url;
        QString text;
        bool sent;
    } cases[] = {
        {QStringLiteral("https://") + plain.mid(7), QString(), true},
        {QStringLiteral("ftp://") + plain.mid(7),
         QStringLiteral("Connection error: The server address must start with https:// or http://, not ftp://"), false},
        {QStringLiteral("FTP://") + plain.mid(7),
         QStringLiteral("Connection error: The server address must start with https:// or http://, not FTP://"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        ASSERT_TRUE(m_server->reset());
        m_settings.url = c.url;
        RecordingFrontEnd frontEnd;
        const importer::PickerListing listing = importer::ListSafeboxesForPicker(m_settings, frontEnd);
        EXPECT_FALSE(listing.connected);
        ASSERT_EQ(frontEnd.boxes.boxes.size(), 1u);
        const QString text = frontEnd.boxes.boxes[0].text;
        if (c.text.isEmpty()) {
            EXPECT_TRUE(text.startsWith(QStringLiteral("Connection error: "))) << text.toStdString();
            EXPECT_TRUE(text.endsWith(QStringLiteral("\nThe server does not speak HTTPS at this address; if it "
                                                     "serves plain HTTP, the address starts with http://.")))
                << text.toStdString();
        } else {
            // Other schemes are refused with the scheme quoted as typed, upper case kept.
            EXPECT_EQ(text, c.text);
        }
        // The TLS greeting may reach the server, but no login does.
        EXPECT_EQ(countRequests(*m_server, QStringLiteral("login")), 0);
        EXPECT_TRUE(frontEnd.cleanedUp());
    }
}

TEST_F(ImportEngineTest, PickerWithNoSafeboxGetsAnEmptyListing) {
    testsupport::ServerOptions options;
    // A configuration with the default users and no safeboxes.
    options.configJson = testsupport::makeConfig(testsupport::defaultUsers(), {});
    startServer(false, options);
    RecordingFrontEnd frontEnd;
    const importer::PickerListing listing = importer::ListSafeboxesForPicker(m_settings, frontEnd);
    // An empty listing still counts as connected and shows no box.
    EXPECT_TRUE(listing.connected);
    EXPECT_TRUE(listing.boxes.isEmpty());
    EXPECT_TRUE(frontEnd.boxes.boxes.empty());
}

// ---------------------------------------------------------------------------
// The report as text.

TEST(ReportTextTest, FailureLineTabsFollowTheLabelLength) {
    const struct {
        int length;
        int tabs;
    } cases[] = {{0, 3}, {5, 3}, {6, 2}, {12, 2}, {13, 1}, {40, 1}};
    for (const auto& c : cases) {
        const QString label(c.length, QLatin1Char('x'));
        EXPECT_EQ(importer::ReportFailureLine(label, QStringLiteral("msg")),
                  label + QLatin1Char(':') + QString(c.tabs, QLatin1Char('\t')) + QStringLiteral("msg"))
            << c.length;
    }
    // An empty message still gets the colon and the tabs.
    EXPECT_EQ(importer::ReportFailureLine(QStringLiteral("Mail"), QString()), QStringLiteral("Mail:\t\t\t"));
}

TEST(ReportTextTest, SummaryDetailsFailuresAndBrokenLine) {
    // Seven summary lines: target, blank, OK, Errors, blank, Details, blank. OK is followed by two
    // tabs and Errors by one.
    const QStringList summary{
        QStringLiteral("Imported to Work"),
        QString(),
        QStringLiteral("OK:\t\t3"),
        QStringLiteral("Errors:\t1"),
        QString(),
        QStringLiteral("Details:"),
        QString(),
    };
    const QList<importer::ReportFailure> failures{{QStringLiteral("Mail"), QStringLiteral("Error: x")}};
    // Details follow the summary, one failure line each, built as ReportFailureLine builds it.
    EXPECT_EQ(importer::ReportLines({.target = QStringLiteral("Work"), .stored = 3, .failed = 1, .failures = failures}),
              summary + QStringList(QStringLiteral("Mail:\t\t\tError: x")));
    // An aborted report with no failures: after the details heading come a blank line and the
    // broken line, with no failure lines.
    const QStringList broken = summary + QStringList{QString(), QStringLiteral("**** Broken by user ****")};
    EXPECT_EQ(importer::ReportLines({.target = QStringLiteral("Work"), .stored = 3, .failed = 1, .aborted = true}),
              broken);
}

// Records in doubt are neither stored nor failed: a count of their own under
// the others and a details line each, after the failures; records found
// stored follow them. A stopped run with accounts left ends saying how many.
TEST(ReportTextTest, RecordsInDoubtFoundStoredAndNotSentLines) {
    // A label such as "Shop %1" must stay as written, so the report cannot pass labels through a
    // substitution.
    const importer::Report report{.target = QStringLiteral("Work"),
                                  .stored = 2,
                                  .failed = 1,
                                  .aborted = true,
                                  .failures = {{QStringLiteral("Mail"), QStringLiteral("Error: x")}},
                                  .closingLine = importer::NotSentText(227),
                                  .inDoubt = {{QStringLiteral("Bank"), QStringLiteral("Stopped by the user")}},
                                  .foundStored = {QStringLiteral("Shop %1")}};
    // Order after the details heading: failures, then records in doubt with their message in
    // parentheses, then records found stored, then a blank line and the broken line, then a blank
    // line and the closing line.
    EXPECT_EQ(importer::ReportLines(report),
              (QStringList{
                  QStringLiteral("Imported to Work"),
                  QString(),
                  QStringLiteral("OK:\t\t2"),
                  QStringLiteral("Errors:\t1"),
                  QStringLiteral("In doubt:\t1"),
                  QString(),
                  QStringLiteral("Details:"),
                  QString(),
                  QStringLiteral("Mail:\t\t\tError: x"),
                  QStringLiteral("Bank:\t\t\tmay have been stored: look in the safebox (Stopped by the user)"),
                  QStringLiteral("Shop %1: already in the safebox from an earlier run that was stopped; counted as "
                                 "stored"),
                  QString(),
                  QStringLiteral("**** Broken by user ****"),
                  QString(),
                  QStringLiteral("227 accounts not sent; run the same command again to send them"),
              }));
    // Summary lines count up to the blank after Details: the seven of a plain report plus the In
    // doubt line make 8.
    EXPECT_EQ(importer::ReportSummaryLines(report), 8);
}

} // namespace
