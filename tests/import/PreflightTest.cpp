// What the ticked accounts cannot take along is found before the first
// request: the attachments over the limit, without bytes or without a name,
// in a list built from the account list, and the run's question over it.

#include "EngineTestSupport.h"
#include "QtPrinters.h"
#include "RecordingFrontEnd.h"
#include "ScopedEnv.h"
#include "TestServer.h"
#include "TextHelpers.h"

#include "KdbWriter.h"
#include "import/ImportEngine.h"
#include "import/Journal.h"
#include "keepass/KeeDb.h"
#include "server/Vlt.h"

#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace importer {
// Failures name the problem rather than its bytes.
void PrintTo(const PreflightProblem& problem, std::ostream* os) {
    *os << problem.index << " " << problem.title.toStdString() << ": " << problem.reason.toStdString();
}
} // namespace importer

using importer::Outcome;
using importer::PreflightProblem;
using keepass::AccountList;
using keepass::KeePass2VltEntry;
using prompt::Button;
using testsupport::q;
using testsupport::ScopedEnv;

using enginetest::addFile;
using enginetest::Buffers;

namespace {

KeePass2VltEntry& addAccount(AccountList& accounts, const QString& title) {
    accounts.push_back(std::make_unique<KeePass2VltEntry>(title));
    return *accounts.back();
}

// An attachment whose bytes the library did not give: past the limit it keeps
// only their hash, below it something went wrong there.
void addFileWithoutBytes(KeePass2VltEntry& account, const QString& name, qint64 size) {
    account.AddDataFile(std::make_unique<keepass::DataFileEntry>(name, size, nullptr));
}

QString tooLarge(const QString& name, qint64 size) {
    return QStringLiteral("attachment \"%1\" (%2 bytes): File size exceeded limit (15000000)")
        .arg(name, QString::number(size));
}

// Every kind of problem once, a sound account and an unticked one between.
struct Mixed {
    Buffers buffers;
    AccountList accounts;
    Mixed() {
        addFile(addAccount(accounts, QStringLiteral("Sound")), buffers, QStringLiteral("ok.txt"), "fine");
        addFileWithoutBytes(addAccount(accounts, QStringLiteral("Big")), QStringLiteral("big.iso"), 15000001);
        KeePass2VltEntry& unticked = addAccount(accounts, QStringLiteral("Unticked"));
        addFileWithoutBytes(unticked, QStringLiteral("huge.iso"), 20000000);
        unticked.setSelected(false);
        addFileWithoutBytes(addAccount(accounts, QStringLiteral("Lost")), QStringLiteral("gone.bin"), 10);
        KeePass2VltEntry& odd = addAccount(accounts, QStringLiteral("Odd"));
        addFile(odd, buffers, QStringLiteral("kept.txt"), "kept");
        odd.AddLeftOutAttachment({QStringLiteral("empty.txt"), 0});
        odd.AddLeftOutAttachment({QString(), 5});
    }
    [[nodiscard]] static QList<PreflightProblem> expected() {
        return {
            {1, QStringLiteral("Big"), tooLarge(QStringLiteral("big.iso"), 15000001)},
            {3, QStringLiteral("Lost"),
             QStringLiteral("attachment \"gone.bin\" cannot be read from the KeePass library and is left out")},
            {4, QStringLiteral("Odd"), QStringLiteral("attachment \"empty.txt\" is empty (0 bytes) and is left out")},
            {4, QStringLiteral("Odd"), QStringLiteral("an attachment of 5 bytes has no name and is left out")},
        };
    }
};

TEST(PreflightProblems, EachKindOnceOnlyForTickedAccounts) {
    Mixed mixed;
    const QList<PreflightProblem> found = importer::FindPreflightProblems(mixed.accounts);
    EXPECT_EQ(found, Mixed::expected());
    EXPECT_EQ(importer::PreflightEntryCount(found), 3);
    // An account the plan leaves out (stored by an earlier run) is not named.
    EXPECT_EQ(importer::FindPreflightProblems(mixed.accounts, {1, 3, 4}), QList<PreflightProblem>());
}

// Exactly the limit is accepted, one byte more is not.
TEST(PreflightProblems, TheLimitItselfIsNoProblem) {
    Buffers buffers;
    AccountList accounts;
    addFile(addAccount(accounts, QStringLiteral("Exact")), buffers, QStringLiteral("exact.bin"),
            std::string(static_cast<std::size_t>(vlt::MaxAttachmentSize), 'e'));
    EXPECT_TRUE(importer::FindPreflightProblems(accounts).isEmpty());
    addFileWithoutBytes(addAccount(accounts, QStringLiteral("One more")), QStringLiteral("more.bin"),
                        vlt::MaxAttachmentSize + 1);
    const QList<PreflightProblem> found = importer::FindPreflightProblems(accounts);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].title, QStringLiteral("One more"));
}

TEST(PreflightProblems, ListShowsTwentyLinesAndCountsTheRest) {
    QList<PreflightProblem> problems;
    for (int i = 0; i < 23; ++i) {
        // Two problems per entry for the first ones: entries, not lines, are counted.
        problems.append({i / 2, QStringLiteral("T%1").arg(i / 2), QStringLiteral("why %1").arg(i)});
    }
    const QStringList lines = importer::PreflightListLines(problems);
    ASSERT_EQ(lines.size(), 1 + 20 + 1);
    EXPECT_EQ(lines.first(), QStringLiteral("12 of the ticked entries cannot be moved whole:"));
    EXPECT_EQ(lines.at(1), QStringLiteral("  T0: why 0"));
    EXPECT_EQ(lines.at(20), QStringLiteral("  T9: why 19"));
    EXPECT_EQ(lines.last(), QStringLiteral("  and 3 more"));
    EXPECT_EQ(importer::PreflightListLines(problems.mid(0, 20)).size(), 21);
    // A "%1" in a title stays as it is.
    EXPECT_EQ(importer::PreflightListLines({{0, QStringLiteral("50%1 off"), QStringLiteral("r")}}).at(1),
              QStringLiteral("  50%1 off: r"));
    EXPECT_EQ(importer::PreflightBoxText(problems.mid(0, 1)),
              QStringLiteral("1 of the ticked entries cannot be moved whole:\n  T0: why 0\nSend the rest of them "
                             "anyway?"));
}

class PreflightRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.start()) << m_server.error();
        enginetest::useTestServer(m_settings, m_server);
    }

    [[nodiscard]] int recordRequests() const {
        return testsupport::CountRequests(m_server.get("__test/requests?bodies=0").body, QStringLiteral("/records/"));
    }

    testsupport::TestServer m_server;
    importer::ServerSettings m_settings;
};

// No: the box, with the list, came before the confirmation and nothing went.
TEST_F(PreflightRunTest, NoSendsNothingAndAsksNoConfirmation) {
    Mixed mixed;
    RecordingFrontEnd frontEnd;
    frontEnd.problemsAnswer = Button::No;
    const importer::ImportResult result =
        importer::ImportAccounts(m_settings, QStringLiteral("Work"), mixed.accounts, frontEnd);
    EXPECT_EQ(result.outcome, Outcome::ProblemsRefused);
    EXPECT_EQ(result.problems, Mixed::expected());
    EXPECT_EQ(frontEnd.boxes.texts(), QStringList{importer::PreflightBoxText(Mixed::expected())});
    EXPECT_TRUE(frontEnd.boxes.texts().first().startsWith(
        QStringLiteral("3 of the ticked entries cannot be moved whole:\n  Big: ")));
    EXPECT_EQ(recordRequests(), 0);
    EXPECT_FALSE(frontEnd.reportShown);
    EXPECT_TRUE(mixed.accounts[0]->Selected());
    EXPECT_TRUE(frontEnd.cleanedUp());
}

// Yes: the sound parts go, and an account goes without what cannot go: Big
// and Lost as account records alone; their attachments fail in the report
// with the upload's own words and no request for them.
TEST_F(PreflightRunTest, YesSendsTheRestAndReportsTheOversizedAttachment) {
    Mixed mixed;
    RecordingFrontEnd frontEnd;
    const importer::ImportResult result =
        importer::ImportAccounts(m_settings, QStringLiteral("Work"), mixed.accounts, frontEnd);
    EXPECT_EQ(result.outcome, Outcome::Completed);
    EXPECT_EQ(frontEnd.boxes.texts(), (QStringList{importer::PreflightBoxText(Mixed::expected()),
                                                   importer::ConfirmText(QStringLiteral("Work"))}));
    EXPECT_EQ(result.stored, 4); // Sound, Big, Lost and Odd's kept.txt
    ASSERT_EQ(frontEnd.failures.size(), 2);
    EXPECT_EQ(frontEnd.failures[0].label, QStringLiteral("Big"));
    EXPECT_EQ(frontEnd.failures[0].message, QStringLiteral("Error: File size exceeded limit (15000000)"));
    EXPECT_EQ(frontEnd.failures[1].label, QStringLiteral("Lost"));
    EXPECT_EQ(frontEnd.failures[1].message, QStringLiteral("Error: The attachment \"gone.bin\" has no data"));
    EXPECT_EQ(testsupport::parseArray(m_server.get("__test/records?data=0").body).size(), 4);
}

// What the server holds of one account, by record name: its kind, the
// account's texts as sent (a file record's secure note; an account record's
// address, login and password), and the file it carries.
struct Held {
    QString kind;
    QString texts;
    QString file;
    QString sha256;
    friend bool operator==(const Held&, const Held&) = default;
};

void PrintTo(const Held& held, std::ostream* os) {
    *os << held.kind.toStdString() << " [" << held.texts.toStdString() << "] " << held.file.toStdString() << " "
        << held.sha256.toStdString();
}

// An account goes without the attachment that cannot go, wherever that one
// stands: its first other attachment carries it, or the account record when
// none is left. The server holds its texts and the other attachments' bytes
// and nothing of the one left out; the report fails that one with the
// upload's words; the receipt calls the entry partly stored and names it;
// the journal holds the account, so a later run does not send it twice.
TEST_F(PreflightRunTest, AnAccountGoesWithoutTheAttachmentThatCannotGo) {
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    const ScopedEnv home("XDG_STATE_HOME", QFile::encodeName(state.path()));
    const QByteArray databaseId(32, 'd');
    const QByteArray uuid(16, 'u');
    const QString secNote = QStringLiteral("Address = http://mail\r\nLogin = me\r\nPassword = pw\r\n");
    const QString sha1 = QStringLiteral("9834876dcfb05cb167a5c24953eba58c4ac89b1adf57f28f2f9d09af107ee8f0"); // "aaa"
    const QString sha2 = QStringLiteral("3e744b9dc39389baf0c5a0660589b8402f3dbb49b89b3e75f2c9355852a3c677"); // "bbb"
    const QString big = QStringLiteral("attachment \"big.iso\" (15000001 bytes) left out: File size exceeded limit "
                                       "(15000000)");
    const QString tooLargeLine = QStringLiteral("Error: File size exceeded limit (15000000)");
    enum Kind { Sound, TooLarge, NoBytes };
    const struct {
        const char* what;
        QList<Kind> files; // a.txt, b.txt in this order among them
        QMap<QString, Held> held;
        QStringList failures; // label, tab, message
        QString why;
        QStringList attachmentOutcomes;
    } cases[] = {
        {"first oversized",
         {TooLarge, Sound, Sound},
         {{QStringLiteral("Mail"), {QStringLiteral("file"), secNote, QStringLiteral("a.txt"), sha1}},
          {QStringLiteral("Mail - file_2"), {QStringLiteral("file"), secNote, QStringLiteral("b.txt"), sha2}}},
         {QStringLiteral("Mail\t") + tooLargeLine},
         big,
         {QStringLiteral("failed"), QStringLiteral("stored"), QStringLiteral("stored")}},
        {"second oversized",
         {Sound, TooLarge, Sound},
         {{QStringLiteral("Mail"), {QStringLiteral("file"), secNote, QStringLiteral("a.txt"), sha1}},
          {QStringLiteral("Mail - file_2"), {QStringLiteral("file"), secNote, QStringLiteral("b.txt"), sha2}}},
         {QStringLiteral("big.iso\t") + tooLargeLine},
         big,
         {QStringLiteral("stored"), QStringLiteral("failed"), QStringLiteral("stored")}},
        {"only attachment oversized",
         {TooLarge},
         {{QStringLiteral("Mail"),
           {QStringLiteral("account"), QStringLiteral("http://mail me pw"), QString(), QString()}}},
         {QStringLiteral("Mail\t") + tooLargeLine},
         big,
         {QStringLiteral("failed")}},
        {"bytes not given",
         {Sound, NoBytes},
         {{QStringLiteral("Mail"), {QStringLiteral("file"), secNote, QStringLiteral("a.txt"), sha1}}},
         {QStringLiteral("gone.bin\tError: The attachment \"gone.bin\" has no data")},
         QStringLiteral("attachment \"gone.bin\" left out: the KeePass library does not give its bytes"),
         {QStringLiteral("stored"), QStringLiteral("failed")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_server.reset());
        const QString journalPath =
            importer::JournalPath(importer::JournalFolder(), m_settings.url, m_settings.userName, testsupport::kWorkId);
        QFile::remove(journalPath);
        Buffers buffers;
        AccountList accounts;
        KeePass2VltEntry& mail = addAccount(accounts, QStringLiteral("Mail"));
        mail.setUuid(uuid);
        mail.setURL(QStringLiteral("http://mail"));
        mail.setUserName(QStringLiteral("me"));
        mail.setPassword(QStringLiteral("pw"));
        std::string next = "aaa";
        for (const Kind kind : c.files) {
            if (kind == TooLarge) {
                addFileWithoutBytes(mail, QStringLiteral("big.iso"), 15000001);
            } else if (kind == NoBytes) {
                addFileWithoutBytes(mail, QStringLiteral("gone.bin"), 10);
            } else {
                addFile(mail, buffers, next == "aaa" ? QStringLiteral("a.txt") : QStringLiteral("b.txt"), next);
                next = "bbb";
            }
        }
        RecordingFrontEnd frontEnd;
        const importer::ImportResult result =
            importer::ImportAccounts(m_settings, QStringLiteral("Work"), accounts, frontEnd, {}, {databaseId});
        EXPECT_EQ(result.outcome, Outcome::Completed);

        QMap<QString, Held> held;
        QStringList ids;
        for (const QJsonValue value : testsupport::parseArray(m_server.get("__test/records?data=0").body)) {
            const QJsonObject record = value.toObject();
            const QJsonObject fields = record.value(QStringLiteral("fields")).toObject();
            const QJsonObject upload = record.value(QStringLiteral("upload")).toObject();
            const QString name = fields.value(QStringLiteral("name")).toString();
            EXPECT_FALSE(held.contains(name)) << name.toStdString();
            const QString kind = record.value(QStringLiteral("kind")).toString();
            const auto field = [&](const char* member) { return fields.value(QLatin1StringView(member)).toString(); };
            held.insert(name,
                        Held{kind,
                             kind == QStringLiteral("file")
                                 ? field("sec-note")
                                 : QStringList{field("serverAddress"), field("loginName"), field("password")}.join(
                                       QLatin1Char(' ')),
                             upload.value(QStringLiteral("filename")).toString(),
                             upload.value(QStringLiteral("sha256")).toString()});
            ids.append(QString::number(record.value(QStringLiteral("id")).toInteger()));
        }
        EXPECT_EQ(held, c.held);

        EXPECT_EQ(result.stored, c.held.size());
        EXPECT_EQ(result.failed, 1);
        QStringList failures;
        for (const importer::ReportFailure& failure : frontEnd.failures) {
            failures.append(failure.label + QLatin1Char('\t') + failure.message);
        }
        EXPECT_EQ(failures, c.failures);

        ASSERT_EQ(result.entries.size(), 1);
        const importer::ReceiptEntry& entry = result.entries.first();
        EXPECT_EQ(entry.outcome, importer::EntryOutcome::PartlyStored);
        EXPECT_EQ(entry.why, c.why);
        QStringList outcomes;
        QStringList recordIds;
        for (const importer::ReceiptAttachment& attachment : entry.attachments) {
            outcomes.append(importer::EntryOutcomeName(attachment.outcome));
            if (attachment.outcome != importer::EntryOutcome::Stored) {
                EXPECT_TRUE(attachment.record.isEmpty());
            }
        }
        for (const importer::ReceiptRecord& record : entry.records) {
            recordIds.append(record.id);
        }
        EXPECT_EQ(outcomes, c.attachmentOutcomes);
        EXPECT_EQ(recordIds, ids);

        // Stored as far as it can be: unticked, and in the journal.
        EXPECT_FALSE(mail.Selected());
        // Shown once per record stored, as ever.
        EXPECT_EQ(frontEnd.storedRows, QList<int>(c.held.size(), 0));
        importer::Journal journal(journalPath, databaseId);
        ASSERT_TRUE(journal.load());
        EXPECT_TRUE(journal.contains(uuid));
    }
}

// The dry run's receipt says the same of what the run would leave out.
TEST_F(PreflightRunTest, PlanNamesTheAttachmentsLeftOut) {
    Mixed mixed;
    RecordingFrontEnd frontEnd;
    const importer::ImportPlan plan =
        importer::PlanImport(m_settings, QStringLiteral("Work"), mixed.accounts, frontEnd);
    importer::ReceiptEntries entries;
    for (const importer::PlannedAccount& planned : plan.accounts) {
        entries.append(importer::PlannedEntry(*mixed.accounts[static_cast<std::size_t>(planned.index)], planned.fate));
    }
    ASSERT_EQ(entries.size(), 5);
    EXPECT_EQ(entries[0].why, QString());
    EXPECT_EQ(entries[0].attachments[0].outcome, importer::EntryOutcome::Planned);
    EXPECT_EQ(entries[1].outcome, importer::EntryOutcome::Planned);
    EXPECT_EQ(entries[1].why, QStringLiteral("attachment \"big.iso\" (15000001 bytes) left out: File size exceeded "
                                             "limit (15000000)"));
    EXPECT_EQ(entries[1].attachments[0].outcome, importer::EntryOutcome::Failed);
    // Not sent, so nothing said of it.
    EXPECT_EQ(entries[2].outcome, importer::EntryOutcome::Unticked);
    EXPECT_EQ(entries[2].attachments[0].outcome, importer::EntryOutcome::Unticked);
    EXPECT_EQ(entries[3].why,
              QStringLiteral("attachment \"gone.bin\" left out: the KeePass library does not give its bytes"));
    EXPECT_EQ(entries[4].why, QString());
}

// Nothing to say, no question: the run is as it always was.
TEST_F(PreflightRunTest, SoundAccountsAskNothingMore) {
    Buffers buffers;
    AccountList accounts;
    addFile(addAccount(accounts, QStringLiteral("Sound")), buffers, QStringLiteral("ok.txt"), "fine");
    RecordingFrontEnd frontEnd;
    const importer::ImportResult result =
        importer::ImportAccounts(m_settings, QStringLiteral("Work"), accounts, frontEnd);
    EXPECT_TRUE(result.problems.isEmpty());
    EXPECT_EQ(frontEnd.boxes.texts(), QStringList{importer::ConfirmText(QStringLiteral("Work"))});
    EXPECT_EQ(result.stored, 1);
}

// The dry run finds the same, and sends nothing.
TEST_F(PreflightRunTest, PlanFindsTheSameProblems) {
    Mixed mixed;
    RecordingFrontEnd frontEnd;
    const importer::ImportPlan plan =
        importer::PlanImport(m_settings, QStringLiteral("Work"), mixed.accounts, frontEnd);
    EXPECT_EQ(plan.target.outcome, Outcome::Completed);
    EXPECT_EQ(plan.problems, Mixed::expected());
    EXPECT_TRUE(frontEnd.boxes.texts().isEmpty());
    EXPECT_EQ(recordRequests(), 0);
}

// What an earlier run stored and this one skips is not named: the check
// comes after the skip question, and the plan leaves the skipped out too.
TEST_F(PreflightRunTest, AccountsSkippedAsStoredAreNotNamed) {
    QTemporaryDir state;
    ASSERT_TRUE(state.isValid());
    const ScopedEnv home("XDG_STATE_HOME", QFile::encodeName(state.path()));
    const QByteArray databaseId(32, 'd');
    const QByteArray storedUuid(16, 's');
    {
        importer::Journal journal(
            importer::JournalPath(importer::JournalFolder(), m_settings.url, m_settings.userName, testsupport::kWorkId),
            databaseId);
        ASSERT_TRUE(journal.load());
        ASSERT_TRUE(journal.record(storedUuid, QByteArray(32, 'h')));
    }
    const auto accountsOf = [&] {
        AccountList accounts;
        KeePass2VltEntry& stored = addAccount(accounts, QStringLiteral("Stored"));
        stored.setUuid(storedUuid);
        addFileWithoutBytes(stored, QStringLiteral("old.iso"), 15000001);
        KeePass2VltEntry& fresh = addAccount(accounts, QStringLiteral("Fresh"));
        fresh.setUuid(QByteArray(16, 'f'));
        addFileWithoutBytes(fresh, QStringLiteral("new.iso"), 15000001);
        return accounts;
    };
    const PreflightProblem freshProblem{1, QStringLiteral("Fresh"), tooLarge(QStringLiteral("new.iso"), 15000001)};
    const PreflightProblem storedProblem{0, QStringLiteral("Stored"), tooLarge(QStringLiteral("old.iso"), 15000001)};

    RecordingFrontEnd planner;
    const AccountList planned = accountsOf();
    const importer::ImportPlan plan = importer::PlanImport(m_settings, QStringLiteral("Work"), planned, planner, {},
                                                           {databaseId, importer::SkipStored::Always});
    EXPECT_EQ(plan.problems, QList<PreflightProblem>{freshProblem});

    const struct {
        const char* what;
        Button skip;
        QList<PreflightProblem> named;
    } cases[] = {
        {"skipped", Button::Yes, {freshProblem}},
        {"sent again", Button::No, {storedProblem, freshProblem}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AccountList accounts = accountsOf();
        RecordingFrontEnd frontEnd;
        frontEnd.skipAnswer = c.skip;
        frontEnd.problemsAnswer = Button::No;
        const importer::ImportResult result = importer::ImportAccounts(
            m_settings, QStringLiteral("Work"), accounts, frontEnd, {}, {databaseId, importer::SkipStored::Ask});
        EXPECT_EQ(result.outcome, Outcome::ProblemsRefused);
        EXPECT_EQ(frontEnd.problems, c.named);
        EXPECT_EQ(recordRequests(), 0);
    }
}

// The reader keeps what it passes over: a named attachment without bytes and
// bytes without a name, from a real KeePass 1.x file through the library; an
// entry without an attachment has neither.
TEST(PreflightReader, EmptyAndUnnamedAttachmentsOfARealDatabaseAreKept) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    kdbwriter::Database db;
    db.groups = {{1, "Internet", 0, 1}};
    db.entries = {
        {1, "Plain", "", "u", "p", "", "", "", 0, {}, {}},
        {1, "Empty", "", "", "", "", "empty.txt", "", 0, {}, {}},
        {1, "Unnamed", "", "", "", "", "", "12345", 0, {}, {}},
        {1, "Doc", "", "", "", "", "doc.bin", "abc", 0, {}, {}},
    };
    const std::string path = dir.filePath(QStringLiteral("odd.kdb")).toStdString();
    ASSERT_TRUE(kdbwriter::writeFile(path, db, kdbwriter::Options{"master", kdbwriter::Cipher::Aes, 10, ""}));
    keepass::LoadResult loaded =
        keepass::LoadKeePassDb(QStringLiteral(KEEPASSLIBC32_PATH), QStringLiteral("master"), q(path));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text.toStdString();
    const AccountList& accounts = loaded.value().accounts;
    ASSERT_EQ(accounts.size(), 4u);
    const QList<PreflightProblem> found = importer::FindPreflightProblems(accounts);
    EXPECT_EQ(
        found,
        (QList<PreflightProblem>{
            {1, QStringLiteral("Empty"), QStringLiteral("attachment \"empty.txt\" is empty (0 bytes) and is left out")},
            {2, QStringLiteral("Unnamed"), QStringLiteral("an attachment of 5 bytes has no name and is left out")},
        }));
    EXPECT_EQ(accounts[3]->DataFilesCount(), 1);
    EXPECT_EQ(accounts[1]->DataFilesCount(), 0);
}

} // namespace
