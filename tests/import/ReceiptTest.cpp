// The receipt of a run, read back from the file it was written to: a real
// KeePass file loaded through the real library, imported into the project's
// own server under one fault each. Whatever went wrong, every entry is there
// exactly once, the totals add up, the record ids are the ones the server
// holds and the attachment hashes are of the bytes it stored.

#include "EngineTestSupport.h"
#include "QtPrinters.h"
#include "RecordingFrontEnd.h"
#include "ScopedEnv.h"
#include "TestServer.h"
#include "TextHelpers.h"

#include "KdbWriter.h"
#include "KdbxWriter.h"
#include "import/ImportEngine.h"
#include "keepass/KeeDb.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

using keepass::AccountList;
using prompt::Button;
using testsupport::parseArray;
using testsupport::q;

namespace {

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject readReceipt(const QString& path) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(fileBytes(path), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    return document.object();
}

QByteArray sha256Hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex();
}

// The database of every case, in database order. The "Backup" entry starts
// unticked; "Scans" gets a second attachment after the load (a KeePass 1.x
// entry holds one), so that one of its records can fail alone.
const std::string scanBytes = std::string("%PDF scan\0\x01\x02", 12) + std::string(5000, 'x');
const std::string pageBytes = "page two";
const std::string notesBytes = "wiki notes";
constexpr int entryCount = 8;

enum Entry { Mail, Scans, Bank, Old, Wiki, Shop, Forum, Mail2 };

struct ReceiptCase {
    const char* name;
    const char* faults = "[]";
    // Before the run: on the server's first accounts, a run stopped after
    // "Scans", whose accounts the journal then holds.
    bool earlierRun = false;
    // Abort clicked once this account is stored (its index), Yes to the question.
    int abortAfter = -1;
    // Abort clicked while a request with this path hangs (stop at once), Yes.
    const char* stopDuring = nullptr;
    // The run before anything is sent: the safebox asked for (the name
    // whole only, with exactName), the password, the answers to the
    // question about entries that cannot go whole (an attachment over the
    // limit added to "Wiki", with oversized) and to the confirmation.
    const char* safebox = "Work";
    bool exactName = false;
    bool wrongPassword = false;
    bool oversized = false;
    Button problemsAnswer = Button::Yes;
    Button confirmAnswer = Button::Yes;
    importer::Outcome outcome = importer::Outcome::Completed;
    std::array<const char*, entryCount> outcomes{};
    // Why of the entries not reached (when any).
    QString notReachedWhy = QString();
};

void PrintTo(const ReceiptCase& c, std::ostream* out) {
    *out << c.name;
}

class ReceiptRunTest : public ::testing::TestWithParam<ReceiptCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_state.emplace("XDG_STATE_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("state"))));
        m_server = std::make_unique<testsupport::TestServer>();
        ASSERT_TRUE(m_server->start()) << m_server->error();
        enginetest::useTestServer(m_settings, *m_server);
        m_path = writeDatabase();
    }

    QString writeDatabase() {
        kdbwriter::Database db;
        db.groups = {{1, "General", 0, 1}, {2, "Backup", 0, 1}};
        const auto entry = [&db](uint32_t group, const char* title, std::string attachmentName = {},
                                 std::string attachment = {}) {
            kdbwriter::Entry e;
            e.groupId = group;
            e.title = title;
            e.username = std::string(title) + "-user";
            e.password = std::string("secret-") + title;
            e.attachmentName = std::move(attachmentName);
            e.attachmentData = std::move(attachment);
            db.entries.push_back(e);
        };
        entry(1, "Mail");
        entry(1, "Scans", "scan.pdf", scanBytes);
        entry(1, "Bank");
        entry(2, "Old");
        entry(1, "Wiki", "notes.txt", notesBytes);
        entry(1, "Shop");
        entry(1, "Forum");
        entry(1, "Mail"); // sent under a title made unique
        const QString path = m_dir.filePath(QStringLiteral("Team.kdb"));
        EXPECT_TRUE(kdbwriter::writeFile(path.toStdString(), db, {"master", kdbwriter::Cipher::Aes, 10, ""}));
        return path;
    }

    AccountList load(QByteArray& databaseId) {
        keepass::LoadResult loaded =
            keepass::LoadKeePassDb(QStringLiteral(KEEPASSLIBC32_PATH), QStringLiteral("master"), m_path);
        if (!loaded.ok()) {
            ADD_FAILURE() << loaded.error().text.toStdString();
            return {};
        }
        databaseId = loaded.value().databaseId;
        AccountList accounts = std::move(loaded.value().accounts);
        if (accounts.size() == static_cast<std::size_t>(entryCount)) {
            accounts[Scans]->AddDataFile(std::make_unique<keepass::DataFileEntry>(
                QStringLiteral("page2.pdf"), static_cast<qint64>(pageBytes.size()),
                reinterpret_cast<const uint8_t*>(pageBytes.data())));
        }
        return accounts;
    }

    QTemporaryDir m_dir;
    std::optional<testsupport::ScopedEnv> m_state;
    std::unique_ptr<testsupport::TestServer> m_server;
    importer::ServerSettings m_settings;
    QString m_path;
};

TEST_P(ReceiptRunTest, EveryEntryOnceWithTheRecordsTheServerHolds) {
    const ReceiptCase& c = GetParam();
    QByteArray databaseId;
    if (c.earlierRun) {
        AccountList first = load(databaseId);
        RecordingFrontEnd broken;
        broken.abortAnswers = {Button::Yes};
        broken.onStored = [&broken](int index) { broken.aborted = index == Scans; };
        (void)importer::ImportAccounts(m_settings, QStringLiteral("Work"), first, broken, {},
                                       importer::ResumeSettings{databaseId, importer::SkipStored::Always});
        // Only this run's records are its receipt's.
        ASSERT_TRUE(m_server->reset());
    }
    AccountList accounts = load(databaseId);
    ASSERT_EQ(accounts.size(), static_cast<std::size_t>(entryCount));
    ASSERT_TRUE(m_server->setFaults(c.faults));
    if (c.oversized) {
        accounts[Wiki]->AddDataFile(
            std::make_unique<keepass::DataFileEntry>(QStringLiteral("big.iso"), 15000001, nullptr));
    }
    importer::ServerSettings settings = m_settings;
    if (c.wrongPassword) {
        settings.password = QStringLiteral("wrong");
    }
    importer::TargetRules rules;
    rules.acceptContainment = !c.exactName;
    // Nothing is sent when the run ends before its first request.
    const bool sends = c.outcome == importer::Outcome::Completed || c.outcome == importer::Outcome::Aborted ||
                       c.outcome == importer::Outcome::ServerStopped;

    RecordingFrontEnd frontEnd;
    frontEnd.abortAnswers = {Button::Yes};
    frontEnd.problemsAnswer = c.problemsAnswer;
    frontEnd.confirmAnswer = c.confirmAnswer;
    if (c.abortAfter >= 0) {
        frontEnd.onStored = [&frontEnd, &c](int index) {
            if (index == c.abortAfter) {
                frontEnd.aborted = true;
            }
        };
    }
    if (c.stopDuring != nullptr) {
        frontEnd.duringCall = [this, &c, clicked = std::make_shared<std::atomic<bool>>(false)](
                                  RecordingFrontEnd& fe, const std::atomic<bool>& done) {
            while (!done.load() && !clicked->load()) {
                if (testsupport::CountRequests(m_server->get("__test/requests?bodies=0").body,
                                               QString::fromLatin1(c.stopDuring)) >= 2) {
                    clicked->store(true);
                    fe.clickAbortDuringTransfer();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
    }
    const importer::ImportResult result =
        importer::ImportAccounts(settings, QString::fromLatin1(c.safebox), accounts, frontEnd, rules,
                                 importer::ResumeSettings{databaseId, importer::SkipStored::Always});
    ASSERT_EQ(result.outcome, c.outcome);
    if (!sends) {
        EXPECT_TRUE(parseArray(m_server->records()).isEmpty());
    }

    const QString path = m_dir.filePath(QStringLiteral("receipt.json"));
    ASSERT_EQ(importer::WriteReceipt(importer::ReceiptOf(result, m_settings, m_path, false), path), QString());
    const QByteArray bytes = fileBytes(path);
    EXPECT_FALSE(bytes.contains("secret-")) << "a password went into the receipt";
    EXPECT_FALSE(bytes.contains(testsupport::kAccessKey + std::string("\""))) << "the access key went in";
    const QJsonObject receipt = readReceipt(path);

    EXPECT_EQ(receipt.value(QStringLiteral("receipt")).toInt(), 1);
    EXPECT_FALSE(receipt.value(QStringLiteral("dry_run")).toBool(true));
    const QJsonObject database = receipt.value(QStringLiteral("database")).toObject();
    EXPECT_EQ(database.value(QStringLiteral("file")).toString(), QStringLiteral("Team.kdb"));
    EXPECT_EQ(database.value(QStringLiteral("format")).toString(), QStringLiteral("KeePass 1.x"));
    EXPECT_EQ(database.value(QStringLiteral("entries")).toInt(), entryCount);
    EXPECT_EQ(receipt.value(QStringLiteral("server")).toObject().value(QStringLiteral("user")).toString(),
              QStringLiteral("alice"));

    const bool resolved =
        sends || c.outcome == importer::Outcome::NotConfirmed || c.outcome == importer::Outcome::ProblemsRefused;

    // Every entry once, in database order, known by its UUID.
    const QJsonArray entries = receipt.value(QStringLiteral("entries")).toArray();
    ASSERT_EQ(entries.size(), entryCount);
    const char* const titles[] = {"Mail", "Scans", "Bank", "Old", "Wiki", "Shop", "Forum", "Mail"};
    EXPECT_NE(accounts[Mail2]->Title(), QStringLiteral("Mail"));
    QSet<QString> uuids;
    QStringList outcomes;
    for (int i = 0; i < entryCount; ++i) {
        const QJsonObject entry = entries.at(i).toObject();
        EXPECT_EQ(entry.value(QStringLiteral("uuid")).toString(),
                  QString::fromLatin1(accounts[static_cast<std::size_t>(i)]->Uuid().toHex()));
        EXPECT_EQ(entry.value(QStringLiteral("uuid")).toString().size(), 32);
        uuids.insert(entry.value(QStringLiteral("uuid")).toString());
        EXPECT_EQ(entry.value(QStringLiteral("title")).toString(), QString::fromLatin1(titles[i]));
        EXPECT_EQ(entry.value(QStringLiteral("sent_title")).toString(), accounts[static_cast<std::size_t>(i)]->Title());
        outcomes.append(entry.value(QStringLiteral("outcome")).toString());
        const QString why = entry.value(QStringLiteral("why")).toString();
        const QString outcome = outcomes.back();
        EXPECT_EQ(why.isEmpty(), outcome == QStringLiteral("stored")) << i << " " << why.toStdString();
        if (outcome == QStringLiteral("not_reached")) {
            EXPECT_EQ(why, c.notReachedWhy);
        }
        if (outcome == QStringLiteral("skipped")) {
            EXPECT_EQ(why, QStringLiteral("stored by an earlier import"));
        }
        if (outcome == QStringLiteral("unticked")) {
            EXPECT_EQ(why, QStringLiteral("Backup group"));
        }
        EXPECT_TRUE(entry.value(QStringLiteral("not_carried")).isArray());
        EXPECT_EQ(entry.value(QStringLiteral("target")).toObject().value(QStringLiteral("id")).toString(),
                  resolved ? QStringLiteral("2") : QString());
    }
    EXPECT_EQ(uuids.size(), entryCount);
    QStringList expected;
    for (const char* outcome : c.outcomes) {
        expected.append(QString::fromLatin1(outcome));
    }
    EXPECT_EQ(outcomes, expected);

    // The totals add up to the entries, outcome by outcome.
    const QJsonObject totals = receipt.value(QStringLiteral("totals")).toObject();
    int sum = 0;
    for (const char* name : {"stored", "partly_stored", "failed", "unticked", "skipped", "not_reached", "in_doubt"}) {
        const int count = totals.value(QLatin1StringView(name)).toInt(-1);
        EXPECT_EQ(count, static_cast<int>(outcomes.count(QLatin1StringView(name)))) << name;
        sum += count;
    }
    EXPECT_EQ(sum, entryCount);
    EXPECT_EQ(totals.value(QStringLiteral("entries")).toInt(), entryCount);

    // Each record the server holds is named once, by the entry it came from;
    // each file record's content is the bytes the receipt hashed.
    QHash<QString, QJsonObject> held;
    for (const QJsonValue value : parseArray(m_server->records())) {
        const QJsonObject record = value.toObject();
        held.insert(QString::number(record.value(QStringLiteral("id")).toInteger()), record);
    }
    QSet<QString> named;
    for (const QJsonValue value : entries) {
        const QJsonObject entry = value.toObject();
        const QString title = entry.value(QStringLiteral("title")).toString();
        for (const QJsonValue recordValue : entry.value(QStringLiteral("records")).toArray()) {
            const QString id = recordValue.toObject().value(QStringLiteral("id")).toString();
            ASSERT_TRUE(held.contains(id)) << id.toStdString();
            EXPECT_FALSE(named.contains(id)) << id.toStdString();
            named.insert(id);
            EXPECT_EQ(held.value(id).value(QStringLiteral("kind")).toString(),
                      recordValue.toObject().value(QStringLiteral("kind")).toString());
            EXPECT_TRUE(held.value(id)
                            .value(QStringLiteral("fields"))
                            .toObject()
                            .value(QStringLiteral("name"))
                            .toString()
                            .startsWith(title));
        }
        for (const QJsonValue attachmentValue : entry.value(QStringLiteral("attachments")).toArray()) {
            const QJsonObject attachment = attachmentValue.toObject();
            if (attachment.value(QStringLiteral("outcome")).toString() != QStringLiteral("stored")) {
                continue;
            }
            const QJsonObject upload = held.value(attachment.value(QStringLiteral("record")).toString())
                                           .value(QStringLiteral("upload"))
                                           .toObject();
            EXPECT_EQ(upload.value(QStringLiteral("sha256")).toString(),
                      attachment.value(QStringLiteral("sha256")).toString());
            EXPECT_EQ(upload.value(QStringLiteral("size")).toInteger(),
                      attachment.value(QStringLiteral("size")).toInteger());
        }
    }
    EXPECT_EQ(named.size(), held.size());

    // The hashes are of the bytes the database holds.
    const QJsonArray scans = entries.at(Scans).toObject().value(QStringLiteral("attachments")).toArray();
    ASSERT_EQ(scans.size(), 2);
    EXPECT_EQ(scans.at(0).toObject().value(QStringLiteral("sha256")).toString(),
              QString::fromLatin1(sha256Hex(scanBytes)));
    EXPECT_EQ(scans.at(1).toObject().value(QStringLiteral("sha256")).toString(),
              QString::fromLatin1(sha256Hex(pageBytes)));

    // The report ends with the entries accounted for (a run that sent
    // nothing shows none).
    if (!sends) {
        return;
    }
    const importer::ReceiptTotals counted = importer::TotalsOf(result.entries);
    EXPECT_EQ(frontEnd.reportLines.value(frontEnd.reportLines.size() - 1),
              importer::AccountedText({entryCount, counted.stored, counted.partlyStored, counted.failed,
                                       counted.inDoubt, counted.notSent()},
                                      false));
}

const ReceiptCase receiptCases[] = {
    {.name = "Clean", .outcomes = {"stored", "stored", "stored", "unticked", "stored", "stored", "stored", "stored"}},
    {.name = "RefusedRecord",
     .faults = R"([{"nth":2,"pathContains":"records/account","status":400,"body":"err,refused here"}])",
     .outcomes = {"stored", "stored", "failed", "unticked", "stored", "stored", "stored", "stored"}},
    // The second file record of "Scans" is created, its content refused: the
    // record stays on the server without it.
    {.name = "RefusedUpload",
     .faults = R"([{"nth":2,"pathContains":"upload/file","status":500,"body":"err,scan failed"}])",
     .outcomes = {"stored", "partly_stored", "stored", "unticked", "stored", "stored", "stored", "stored"}},
    {.name = "Abort",
     .abortAfter = Bank,
     .outcome = importer::Outcome::Aborted,
     .outcomes = {"stored", "stored", "stored", "unticked", "not_reached", "not_reached", "not_reached", "not_reached"},
     .notReachedWhy = QStringLiteral("aborted by the user")},
    // The account record of "Bank" goes out and hangs; the user stops it.
    {.name = "StoppedInFlight",
     .faults = R"([{"nth":2,"pathContains":"records/account","action":"hang"}])",
     .stopDuring = "records/account",
     .outcome = importer::Outcome::Aborted,
     .outcomes = {"stored", "stored", "in_doubt", "unticked", "not_reached", "not_reached", "not_reached",
                  "not_reached"},
     .notReachedWhy = QStringLiteral("aborted by the user")},
    // From the fifth login on (the first is the run's own) the server is gone:
    // "Old", "Wiki" and "Shop" get no answer, then the run stops.
    {.name = "ServerGone",
     .faults = R"([{"nth":5,"pathContains":"api/login","times":100,"action":"drop"}])",
     .outcome = importer::Outcome::ServerStopped,
     .outcomes = {"stored", "stored", "stored", "unticked", "failed", "failed", "not_reached", "not_reached"},
     .notReachedWhy = QStringLiteral("the server stopped answering")},
    {.name = "JournalSkip",
     .earlierRun = true,
     .outcomes = {"skipped", "skipped", "stored", "unticked", "stored", "stored", "stored", "stored"}},
    // Runs that end before the first request: every ticked entry is not
    // reached, and its why says what ended the run, not that the user aborted.
    {.name = "LoginRefused",
     .wrongPassword = true,
     .outcome = importer::Outcome::ConnectionFailed,
     .outcomes = {"not_reached", "not_reached", "not_reached", "unticked", "not_reached", "not_reached", "not_reached",
                  "not_reached"},
     .notReachedWhy = QStringLiteral("the login failed")},
    {.name = "NoSuchSafebox",
     .safebox = "Nowhere",
     .outcome = importer::Outcome::SafeboxNotFound,
     .outcomes = {"not_reached", "not_reached", "not_reached", "unticked", "not_reached", "not_reached", "not_reached",
                  "not_reached"},
     .notReachedWhy = QStringLiteral("the safebox was not found")},
    {.name = "OnlyPartOfAName",
     .safebox = "Wor",
     .exactName = true,
     .outcome = importer::Outcome::SafeboxNotExact,
     .outcomes = {"not_reached", "not_reached", "not_reached", "unticked", "not_reached", "not_reached", "not_reached",
                  "not_reached"},
     .notReachedWhy = QStringLiteral("no safebox has that whole name")},
    // "o" is part of several names and no name is "o".
    {.name = "SeveralSafeboxes",
     .safebox = "o",
     .outcome = importer::Outcome::SafeboxAmbiguous,
     .outcomes = {"not_reached", "not_reached", "not_reached", "unticked", "not_reached", "not_reached", "not_reached",
                  "not_reached"},
     .notReachedWhy = QStringLiteral("more than one safebox fits the name")},
    {.name = "ProblemsRefused",
     .oversized = true,
     .problemsAnswer = Button::No,
     .outcome = importer::Outcome::ProblemsRefused,
     .outcomes = {"not_reached", "not_reached", "not_reached", "unticked", "not_reached", "not_reached", "not_reached",
                  "not_reached"},
     .notReachedWhy = QStringLiteral("not sent: some ticked entries cannot be moved whole")},
    {.name = "NotConfirmed",
     .confirmAnswer = Button::No,
     .outcome = importer::Outcome::NotConfirmed,
     .outcomes = {"not_reached", "not_reached", "not_reached", "unticked", "not_reached", "not_reached", "not_reached",
                  "not_reached"},
     .notReachedWhy = QStringLiteral("the import was not confirmed")},
};

INSTANTIATE_TEST_SUITE_P(Faults, ReceiptRunTest, ::testing::ValuesIn(receiptCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A dry run's receipt is its plan: what would be sent is planned, and nothing
// reached the server.
TEST_F(ReceiptRunTest, DryRunReceiptIsThePlan) {
    QByteArray databaseId;
    AccountList accounts = load(databaseId);
    ASSERT_EQ(accounts.size(), static_cast<std::size_t>(entryCount));
    RecordingFrontEnd frontEnd;
    const importer::ImportPlan plan =
        importer::PlanImport(m_settings, QStringLiteral("Work"), accounts, frontEnd, {},
                             importer::ResumeSettings{databaseId, importer::SkipStored::Always});
    ASSERT_EQ(plan.target.outcome, importer::Outcome::Completed);
    const QString path = m_dir.filePath(QStringLiteral("plan.json"));
    ASSERT_EQ(importer::WriteReceipt(importer::ReceiptOfPlan(plan, accounts, m_settings, m_path), path), QString());
    const QJsonObject receipt = readReceipt(path);
    EXPECT_TRUE(receipt.value(QStringLiteral("dry_run")).toBool());
    const QJsonObject totals = receipt.value(QStringLiteral("totals")).toObject();
    EXPECT_EQ(totals.value(QStringLiteral("planned")).toInt(), entryCount - 1);
    EXPECT_EQ(totals.value(QStringLiteral("unticked")).toInt(), 1);
    EXPECT_FALSE(totals.contains(QStringLiteral("stored")));
    const QJsonArray entries = receipt.value(QStringLiteral("entries")).toArray();
    ASSERT_EQ(entries.size(), entryCount);
    EXPECT_EQ(entries.at(Scans).toObject().value(QStringLiteral("outcome")).toString(), QStringLiteral("planned"));
    EXPECT_EQ(entries.at(Scans)
                  .toObject()
                  .value(QStringLiteral("attachments"))
                  .toArray()
                  .at(0)
                  .toObject()
                  .value(QStringLiteral("outcome"))
                  .toString(),
              QStringLiteral("planned"));
    EXPECT_TRUE(parseArray(m_server->records()).isEmpty());
}

// What an account cannot hold, named per entry in the receipt of a KeePass 2
// file loaded through the real library: every kind the reader can tell, alone
// and all on one entry, in the receipt's order.
TEST_F(ReceiptRunTest, NamesWhatEachEntryCannotCarry) {
    kdbxwriter::Database db;
    const auto add = [&db](const char* title) -> kdbxwriter::Entry& {
        db.root.entries.push_back(kdbxwriter::entry(title, "user", "secret"));
        return db.root.entries.back();
    };
    (void)add("Plain");
    add("Versions").history = {kdbxwriter::entry("Versions", "user", "old"), kdbxwriter::entry("Versions", "u", "o")};
    add("Icon").icon = 5;
    add("Custom icon").customIcon = kdbxwriter::uuidOf(99);
    add("Expires").expires = 63713531045ULL;
    add("Sequence").autoTypeSequence = "{USERNAME}{ENTER}";
    add("Window").autoTypeWindows = {{"Login - Browser", "{PASSWORD}{ENTER}"}};
    add("Passkey").set("KPEX_PASSKEY_RELYING_PARTY", "example.com").set("KPEX_PASSKEY_USERNAME", "me");
    add("TOTP").set("TOTP Seed", "JBSWY3DPEHPK3PXP");
    add("TOTP conflict").set("TOTP Seed", "JBSWY3DPEHPK3PXP").set("otp", "key=GEZDGNBVGY3TQOJQ");
    add("TOTP unreadable").set("TOTP Seed", "not base32!");
    kdbxwriter::Entry& all = add("Everything");
    all.history = {kdbxwriter::entry("Everything", "user", "old")};
    all.icon = 3;
    all.expires = 63713531045ULL;
    all.autoTypeWindows = {{"Login", "{PASSWORD}"}};
    all.set("KPEX_PASSKEY_RELYING_PARTY", "example.org");
    all.set("otp", "otpauth://totp/x?secret=GEZDGNBV").set("TimeOtp-Secret-Base32", "JBSWY3DP");
    all.set("TOTP Seed", "JBSWY3DPEHPK3PXP").set("TOTP Settings", "30;11");
    all.attachments = {
        {"big.iso", std::string(15000001, '\0')}, {"empty.txt", ""}, {"", "no name"}, {"kept.txt", "kept"}};
    kdbxwriter::Options options;
    options.password = "master";
    const QString path = m_dir.filePath(QStringLiteral("Carried.kdbx"));
    ASSERT_TRUE(kdbxwriter::writeFile(path.toStdString(), db, options));

    keepass::LoadResult loaded =
        keepass::LoadKeePassDb(QStringLiteral(KEEPASSLIBC32_PATH), QStringLiteral("master"), path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text.toStdString();
    AccountList accounts = std::move(loaded.value().accounts);
    RecordingFrontEnd frontEnd;
    const importer::ImportPlan plan =
        importer::PlanImport(m_settings, QStringLiteral("Work"), accounts, frontEnd, {},
                             importer::ResumeSettings{loaded.value().databaseId, importer::SkipStored::Always});
    ASSERT_EQ(plan.target.outcome, importer::Outcome::Completed);
    const QString receiptPath = m_dir.filePath(QStringLiteral("carried.json"));
    ASSERT_EQ(importer::WriteReceipt(importer::ReceiptOfPlan(plan, accounts, m_settings, path), receiptPath),
              QString());

    const auto item = [](const char* what, const char* name = nullptr, qint64 size = -1, int count = -1) {
        QJsonObject o{{QStringLiteral("what"), QString::fromLatin1(what)}};
        if (name != nullptr) {
            o.insert(QStringLiteral("name"), QString::fromLatin1(name));
        }
        if (size >= 0) {
            o.insert(QStringLiteral("size"), size);
        }
        if (count >= 0) {
            o.insert(QStringLiteral("count"), count);
        }
        return o;
    };
    const std::pair<const char*, QJsonArray> want[] = {
        {"Plain", {}},
        {"Versions", {item("history", nullptr, -1, 2)}},
        {"Icon", {item("icon")}},
        {"Custom icon", {item("icon")}},
        // A KeePass 2 expiry goes in the notes.
        {"Expires", {}},
        {"Sequence", {item("auto-type")}},
        {"Window", {item("auto-type")}},
        {"Passkey", {item("passkey")}},
        {"TOTP", {}},
        {"TOTP conflict", {item("totp-conflict")}},
        {"TOTP unreadable", {item("totp-unreadable")}},
        {"Everything",
         {item("history", nullptr, -1, 1), item("icon"), item("auto-type"), item("passkey"), item("totp-conflict"),
          item("totp-unreadable"), item("attachment-too-large", "big.iso", 15000001),
          item("empty-attachment", "empty.txt"), item("unnamed-attachment")}},
    };
    const QJsonArray entries = readReceipt(receiptPath).value(QStringLiteral("entries")).toArray();
    ASSERT_EQ(entries.size(), static_cast<qsizetype>(std::size(want)));
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QJsonObject entry = entries.at(i).toObject();
        const auto& [title, notCarried] = want[i];
        EXPECT_EQ(entry.value(QStringLiteral("title")).toString(), QString::fromLatin1(title));
        EXPECT_EQ(entry.value(QStringLiteral("not_carried")).toArray(), notCarried) << title;
    }
}

// A 1.x entry has no line for its expiry: the receipt still names it.
TEST_F(ReceiptRunTest, NamesTheExpiryOfA1xEntry) {
    kdbwriter::Database db;
    db.groups = {{1, "General", 0, 1}};
    kdbwriter::Entry e;
    e.groupId = 1;
    e.title = "Expires";
    e.extraFields = {{0x000C, kdbwriter::packTime(2031, 5, 17, 8, 42, 0)}};
    db.entries.push_back(e);
    const QString path = m_dir.filePath(QStringLiteral("Expiry.kdb"));
    ASSERT_TRUE(kdbwriter::writeFile(path.toStdString(), db, {"master", kdbwriter::Cipher::Aes, 10, ""}));
    keepass::LoadResult loaded =
        keepass::LoadKeePassDb(QStringLiteral(KEEPASSLIBC32_PATH), QStringLiteral("master"), path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text.toStdString();
    ASSERT_EQ(loaded.value().accounts.size(), 1u);
    EXPECT_EQ(importer::NotCarriedOf(*loaded.value().accounts[0]),
              QList<importer::NotCarried>{{QStringLiteral("expiry")}});
}

// A KeePass 2 XML export: the receipt names its format, and each attachment
// whose bytes stayed in the database, on its entry.
TEST_F(ReceiptRunTest, XmlExportNamesItsFormatAndTheAttachmentsItLacks) {
    const QString path = m_dir.filePath(QStringLiteral("Export.xml"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KeePassFile><Root><Group><Name>G</Name>"
                   "<Entry><UUID>AAAAAAAAAAAAAAAAAAAAAg==</UUID><String><Key>Title</Key><Value>Scan</Value></String>"
                   "<Binary><Key>scan.pdf</Key><Value Ref=\"0\"/></Binary></Entry>"
                   "<Entry><UUID>AAAAAAAAAAAAAAAAAAAAAw==</UUID><String><Key>Title</Key><Value>Plain</Value></String>"
                   "</Entry></Group></Root></KeePassFile>\n");
    }
    keepass::LoadResult loaded = keepass::LoadKeePassDb(QStringLiteral(KEEPASSLIBC32_PATH), QString(), path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text.toStdString();
    AccountList accounts = std::move(loaded.value().accounts);
    RecordingFrontEnd frontEnd;
    const importer::ImportPlan plan =
        importer::PlanImport(m_settings, QStringLiteral("Work"), accounts, frontEnd, {},
                             importer::ResumeSettings{loaded.value().databaseId, importer::SkipStored::Always});
    ASSERT_EQ(plan.target.outcome, importer::Outcome::Completed);
    const QString receiptPath = m_dir.filePath(QStringLiteral("export.json"));
    ASSERT_EQ(importer::WriteReceipt(importer::ReceiptOfPlan(plan, accounts, m_settings, path), receiptPath),
              QString());
    const QJsonObject receipt = readReceipt(receiptPath);
    EXPECT_EQ(receipt.value(QStringLiteral("database")).toObject().value(QStringLiteral("format")).toString(),
              QStringLiteral("KeePass 2 XML export"));
    const QJsonArray entries = receipt.value(QStringLiteral("entries")).toArray();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries.at(0).toObject().value(QStringLiteral("not_carried")).toArray(),
              (QJsonArray{QJsonObject{{QStringLiteral("what"), QStringLiteral("attachment-not-in-export")},
                                      {QStringLiteral("name"), QStringLiteral("scan.pdf")}}}));
    EXPECT_EQ(entries.at(1).toObject().value(QStringLiteral("not_carried")).toArray(), QJsonArray());
    // Other XML is no format the receipt names.
    const QString other = m_dir.filePath(QStringLiteral("other.xml"));
    {
        QFile file(other);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("<html/>");
    }
    EXPECT_EQ(importer::DatabaseFormatName(other), QString());
}

// ---------------------------------------------------------------------------
// The writer on its own: odd texts survive, what an account cannot hold is
// named, and the file is replaced whole or not at all.

TEST(ReceiptWriter, OddTextsReadBackAndEmptyListsAreArrays) {
    importer::Receipt receipt;
    receipt.tool = importer::ReceiptToolName();
    importer::ReceiptEntry entry;
    entry.uuid = QByteArray(16, '\x7f');
    entry.title = QStringLiteral("a \"quoted\" \\ title\t\u0001 \u00e9 \u20ac \U0001F511");
    entry.sentTitle = QString(QChar(0xD800)) + QStringLiteral("x"); // a lone surrogate
    entry.group = QStringLiteral("Team/Mail");
    entry.outcome = importer::EntryOutcome::Failed;
    entry.why = QStringLiteral("line 1\nline 2");
    receipt.entries.append(entry);

    const QJsonDocument document = QJsonDocument::fromJson(importer::ReceiptJson(receipt));
    ASSERT_TRUE(document.isObject());
    const QJsonObject read = document.object().value(QStringLiteral("entries")).toArray().at(0).toObject();
    EXPECT_EQ(read.value(QStringLiteral("title")).toString(), entry.title);
    EXPECT_EQ(read.value(QStringLiteral("sent_title")).toString(), QStringLiteral("\uFFFDx"));
    EXPECT_EQ(read.value(QStringLiteral("why")).toString(), entry.why);
    EXPECT_EQ(read.value(QStringLiteral("uuid")).toString(), QStringLiteral("7f").repeated(16));
    EXPECT_EQ(read.value(QStringLiteral("outcome")).toString(), QStringLiteral("failed"));
    for (const char* list : {"records", "attachments", "not_carried", "protected_in_notes"}) {
        EXPECT_TRUE(read.value(QLatin1StringView(list)).isArray()) << list;
        EXPECT_TRUE(read.value(QLatin1StringView(list)).toArray().isEmpty()) << list;
    }
    EXPECT_TRUE(
        document.object().value(QStringLiteral("tool")).toString().startsWith(QStringLiteral("KeePassToVLT 2.")));
}

// A receipt many times the size of the pieces it is written in, one of its
// texts alone larger than a piece: the file holds what ReceiptJson makes and
// reads back whole.
TEST(ReceiptWriter, LargeReceiptReadsBackWhole) {
    importer::Receipt receipt;
    constexpr int count = 20000;
    for (int i = 0; i < count; ++i) {
        importer::ReceiptEntry entry;
        entry.uuid = QByteArray(16, static_cast<char>(i));
        entry.title = QStringLiteral("Entry \u00e9 %1").arg(i);
        entry.sentTitle = entry.title;
        entry.group = QStringLiteral("Team/Mail");
        entry.outcome = importer::EntryOutcome::Stored;
        entry.records.append(importer::ReceiptRecord{QStringLiteral("file"), QString::number(i)});
        entry.attachments.append(importer::ReceiptAttachment{QStringLiteral("a.bin"), i, QByteArray(64, 'f'),
                                                             importer::EntryOutcome::Stored, QString::number(i)});
        receipt.entries.append(entry);
    }
    // Every character escaped: six bytes each, over two megabytes.
    const QString huge(400000, QChar(0x01));
    receipt.entries[7].why = huge;

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("receipt.json"));
    ASSERT_EQ(importer::WriteReceipt(receipt, path), QString());
    const QByteArray bytes = fileBytes(path);
    EXPECT_GT(bytes.size(), 4 << 20);
    EXPECT_EQ(bytes, importer::ReceiptJson(receipt));
    const QJsonObject read = readReceipt(path);
    const QJsonArray entries = read.value(QStringLiteral("entries")).toArray();
    ASSERT_EQ(entries.size(), count);
    EXPECT_EQ(entries.at(7).toObject().value(QStringLiteral("why")).toString(), huge);
    EXPECT_EQ(entries.at(count - 1).toObject().value(QStringLiteral("title")).toString(),
              receipt.entries.at(count - 1).title);
    EXPECT_EQ(read.value(QStringLiteral("totals")).toObject().value(QStringLiteral("stored")).toInt(), count);
}

TEST(ReceiptWriter, ServerAddressKeepsNoCredentials) {
    const struct {
        const char* typed;
        const char* written;
    } cases[] = {
        {"vault.example.com", "https://vault.example.com/"},
        {"http://127.0.0.1:8080/vlt", "http://127.0.0.1:8080/vlt/"},
        {"https://alice:s3cret@vault.example.com/", "https://vault.example.com/"},
        {"https://vault.example.com/?token=abc#frag", "https://vault.example.com/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(importer::ReceiptServerAddress(QString::fromUtf8(c.typed)), QString::fromUtf8(c.written)) << c.typed;
    }
}

TEST(ReceiptWriter, NamesAttachmentsTheAccountCannotCarry) {
    const std::string small = "abc";
    keepass::KeePass2VltEntry account(QStringLiteral("Files"));
    account.AddDataFile(std::make_unique<keepass::DataFileEntry>(QStringLiteral("big.iso"), 15000001, nullptr));
    account.AddDataFile(std::make_unique<keepass::DataFileEntry>(QStringLiteral("limit.bin"), 15000000, nullptr));
    // What the readers leave out: an attachment without bytes, one without a name.
    account.AddLeftOutAttachment({QStringLiteral("empty.txt"), 0});
    account.AddLeftOutAttachment({QString(), static_cast<qint64>(small.size())});
    EXPECT_EQ(
        importer::NotCarriedOf(account),
        (QList<importer::NotCarried>{{QStringLiteral("attachment-too-large"), QStringLiteral("big.iso"), 15000001},
                                     {QStringLiteral("empty-attachment"), QStringLiteral("empty.txt")},
                                     {QStringLiteral("unnamed-attachment")}}));
}

TEST(ReceiptWriter, ReplacesTheFileWholeAndRefusesPathsItCannotWrite) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("receipt.json"));
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old receipt");
    }
    importer::Receipt receipt;
    receipt.entries.append(importer::ReceiptEntry{});
    ASSERT_EQ(importer::WriteReceipt(receipt, path), QString());
    EXPECT_EQ(fileBytes(path), importer::ReceiptJson(receipt));
    // Nothing but the receipt is left in the folder: the temporary file was renamed.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("receipt.json")});

    EXPECT_FALSE(importer::ReceiptPathProblem(dir.path()).isEmpty());
    EXPECT_FALSE(importer::ReceiptPathProblem(dir.filePath(QStringLiteral("missing/receipt.json"))).isEmpty());
    EXPECT_FALSE(importer::WriteReceipt(receipt, dir.filePath(QStringLiteral("missing/receipt.json"))).isEmpty());
    EXPECT_TRUE(importer::ReceiptPathProblem(dir.filePath(QStringLiteral("new.json"))).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("new.json"))));
}

TEST(ReceiptWriter, UntickedEntriesSayWhy) {
    keepass::KeePass2VltEntry account(QStringLiteral("Deleted"));
    EXPECT_EQ(importer::UntickedWhy(account), QStringLiteral("unticked by the user"));
    account.setTags(QStringLiteral("BACKUP"));
    EXPECT_EQ(importer::UntickedWhy(account), QStringLiteral("Backup group"));
    account.setInRecycleBin(true);
    EXPECT_EQ(importer::UntickedWhy(account), QStringLiteral("recycle bin"));
}

// The receipt names the group's path, and says "Backup group" for the
// entry's own group alone, whatever the tags became (--tags path).
TEST(ReceiptWriter, EntriesNameTheirGroupPath) {
    AccountList accounts;
    const auto add = [&accounts](const char* title, const char* name, const char* path, bool pathAsTags) {
        auto account = std::make_unique<keepass::KeePass2VltEntry>(QString::fromUtf8(title));
        account->setGroupName(QString::fromUtf8(name));
        account->setGroupPath(QString::fromUtf8(path));
        account->setTags(QString::fromUtf8(pathAsTags ? path : name));
        account->setSelected(false);
        accounts.push_back(std::move(account));
    };
    add("web", "Servers", "Ops/Servers", false);
    add("old", "Backup", "Ops/Backup", true);
    add("kept", "x", "Backup/x", true);
    add("slash", "a/b", "a\\/b", false);
    const importer::ReceiptEntries entries = importer::ReceiptEntriesOf(accounts);
    ASSERT_EQ(entries.size(), 4);
    EXPECT_EQ(entries[0].group, QStringLiteral("Ops/Servers"));
    EXPECT_EQ(entries[1].group, QStringLiteral("Ops/Backup"));
    EXPECT_EQ(entries[1].why, QStringLiteral("Backup group"));
    EXPECT_EQ(entries[2].why, QStringLiteral("unticked by the user"));
    EXPECT_EQ(entries[3].group, QStringLiteral("a\\/b"));
}

TEST(ReceiptWriter, ClosingLineNamesWhatHappened) {
    EXPECT_EQ(importer::AccountedText({412, 400, 1, 2, 0, 9}, true),
              QStringLiteral("All 412 entries accounted for: 400 stored, 1 partly stored, 2 failed, 9 not sent (see "
                             "the receipt)."));
    EXPECT_EQ(importer::AccountedText({3, 3, 0, 0, 0, 0}, false),
              QStringLiteral("All 3 entries accounted for: 3 stored."));
    EXPECT_EQ(importer::AccountedText({1, 0, 0, 0, 1, 0}, false),
              QStringLiteral("The 1 entry accounted for: 1 in doubt."));
}

} // namespace
