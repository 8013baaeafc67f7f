// Resuming after the database was saved again. KeePass draws new seeds at
// every save, so the file's bytes say nothing about which entries an earlier
// run stored; the journal knows an entry by what a save keeps (its UUID, and a
// KeePass 2 database's root group UUID). A run after a save sends only what is
// not stored yet, and an entry changed since it was stored is listed and not
// sent again. The saves are made by KeePassXC (keepassxc-cli) and by the 1.x
// test writer.

#include "EngineTestSupport.h"
#include "QtPrinters.h"
#include "RecordingFrontEnd.h"
#include "ScopedEnv.h"
#include "TestServer.h"
#include "TextHelpers.h"

#include "KdbWriter.h"
#include "KdbxWriter.h"
#include "import/EntryContent.h"
#include "import/ImportEngine.h"
#include "import/Journal.h"
#include "keepass/KeeDb.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using importer::EntryOutcome;
using importer::Outcome;
using importer::SkipStored;
using keepass::AccountList;
using testsupport::ScopedEnv;

namespace {

QString keepassxcCli() {
    return QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli"));
}

// Runs keepassxc-cli with the master password on its standard input; its
// error output when it fails.
testing::AssertionResult keepassxc(const QStringList& args) {
    QProcess process;
    process.start(keepassxcCli(), args);
    process.write("master\n");
    process.closeWriteChannel();
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return testing::AssertionFailure() << "keepassxc-cli did not finish";
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return testing::AssertionFailure() << process.readAllStandardError().toStdString();
    }
    return testing::AssertionSuccess();
}

QStringList fileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

std::array<uint8_t, 16> kdbUuid(int n) {
    return {0xC0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n)};
}

QByteArray rawUuid(int n) {
    const std::array<uint8_t, 16> uuid = kdbUuid(n);
    return QByteArray(reinterpret_cast<const char*>(uuid.data()), 16);
}

struct Loaded {
    AccountList accounts;
    QByteArray databaseId;
    QByteArray rootUuid;
};

// How a database is written first and then saved again by a KeePass program:
// "Entry 2" changed, "Entry 4" added, the rest as it was.
struct SaveCase {
    const char* name;
    bool keepass2;
};

void PrintTo(const SaveCase& c, std::ostream* out) {
    *out << c.name;
}

class ResaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_state.emplace("XDG_STATE_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("state"))));
        m_server = std::make_unique<testsupport::TestServer>();
        ASSERT_TRUE(m_server->start()) << m_server->error();
        enginetest::useTestServer(m_settings, *m_server);
    }

    [[nodiscard]] QString journalPath() const {
        return importer::JournalPath(importer::JournalFolder(), m_settings.url, m_settings.userName,
                                     testsupport::kWorkId);
    }

    // "Entry 1" to "Entry 3" (with an attachment on "Entry 3"), plus "Entry
    // 4" when asked, "Entry 2" with its password changed when asked; the
    // entries keep their UUIDs, as KeePass 1.x keeps them at a save.
    QString writeKdb(const QString& name, bool changed, bool added) {
        kdbwriter::Database db;
        db.groups = {{1, "General", 0, 1}};
        for (int n = 1; n <= (added ? 4 : 3); ++n) {
            kdbwriter::Entry entry;
            entry.groupId = 1;
            entry.uuid = kdbUuid(n);
            entry.title = "Entry " + std::to_string(n);
            entry.username = "user" + std::to_string(n);
            entry.password = n == 2 && changed ? "changed" : "secret-" + std::to_string(n);
            if (n == 3) {
                entry.attachmentName = "three.txt";
                entry.attachmentData = "attached to three";
            }
            db.entries.push_back(entry);
        }
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(kdbwriter::writeFile(path.toStdString(), db, {"master", kdbwriter::Cipher::Aes, 10, ""}));
        return path;
    }

    QString writeKdbx(const QString& name) {
        kdbxwriter::Database db;
        for (int n = 1; n <= 3; ++n) {
            kdbxwriter::Entry entry = kdbxwriter::entry("Entry " + std::to_string(n), "user" + std::to_string(n),
                                                        "secret-" + std::to_string(n));
            entry.uuid = kdbxwriter::uuidOf(static_cast<uint32_t>(n));
            if (n == 1) {
                entry.set("PIN", "1234", true);
                entry.tags = "home";
            }
            if (n == 3) {
                entry.attachments.emplace_back("three.txt", "attached to three");
            }
            db.root.entries.push_back(entry);
        }
        kdbxwriter::Options options;
        options.password = "master";
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(kdbxwriter::writeFile(path.toStdString(), db, options));
        return path;
    }

    Loaded load(const QString& path) {
        keepass::LoadResult loaded =
            keepass::LoadKeePassDb(QStringLiteral(KEEPASSLIBC32_PATH), QStringLiteral("master"), path);
        if (!loaded.ok()) {
            ADD_FAILURE() << loaded.error().text.toStdString();
            return {};
        }
        return Loaded{std::move(loaded.value().accounts), loaded.value().databaseId, loaded.value().rootUuid};
    }

    importer::ImportResult run(Loaded& db, RecordingFrontEnd& frontEnd, SkipStored skip) {
        return importer::ImportAccounts(m_settings, QStringLiteral("Work"), db.accounts, frontEnd, {},
                                        importer::ResumeSettings{db.databaseId, skip, db.rootUuid});
    }

    // The accounts a run sent, in order (its status texts without the files').
    static QStringList sentTitles(const RecordingFrontEnd& frontEnd) {
        QStringList sent;
        for (const QString& text : frontEnd.statusTexts) {
            if (!text.startsWith(QStringLiteral("File: ")) && !sent.contains(text)) {
                sent.append(text);
            }
        }
        return sent;
    }

    QTemporaryDir m_dir;
    std::optional<ScopedEnv> m_state;
    std::unique_ptr<testsupport::TestServer> m_server;
    importer::ServerSettings m_settings;
};

class SavedAgainTest : public ResaveTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SavedAgainTest, SendsOnlyWhatIsNotStoredAndListsWhatChanged) {
    const SaveCase& c = GetParam();
    if (c.keepass2 && keepassxcCli().isEmpty()) {
        GTEST_SKIP() << "keepassxc-cli is not installed (scripts/install-deps.sh installs it)";
    }
    const QString path =
        c.keepass2 ? writeKdbx(QStringLiteral("Family.kdbx")) : writeKdb(QStringLiteral("Family.kdb"), false, false);
    Loaded first = load(path);
    ASSERT_EQ(first.accounts.size(), 3u);
    EXPECT_EQ(first.rootUuid.size(), c.keepass2 ? 16 : 0);
    RecordingFrontEnd stored;
    const importer::ImportResult firstResult = run(first, stored, SkipStored::Always);
    ASSERT_EQ(firstResult.outcome, Outcome::Completed);
    ASSERT_EQ(firstResult.stored, 3);
    // The database's part of each line, then the entry's and what was sent; no text of the database.
    const QString database =
        c.keepass2 ? QString::fromLatin1(first.rootUuid.toHex()) : QStringLiteral("00000000000000000000000000000000");
    for (const QString& line : fileLines(journalPath())) {
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("^%1 [0-9a-f]{32} [0-9a-f]{64}$").arg(database)).match(line).hasMatch())
            << line.toStdString();
    }

    // Saved again by a KeePass program: "Entry 2" changed, "Entry 4" added.
    if (c.keepass2) {
        ASSERT_TRUE(keepassxc({QStringLiteral("edit"), QStringLiteral("-q"), QStringLiteral("-u"),
                               QStringLiteral("someone else"), path, QStringLiteral("Entry 2")}));
        ASSERT_TRUE(keepassxc({QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-u"),
                               QStringLiteral("user4"), path, QStringLiteral("Entry 4")}));
    } else {
        (void)writeKdb(QStringLiteral("Family.kdb"), true, true);
    }
    // And copied: a copy is the same database.
    const QString copy =
        m_dir.filePath(c.keepass2 ? QStringLiteral("Family copy.kdbx") : QStringLiteral("Family copy.kdb"));
    ASSERT_TRUE(QFile::copy(path, copy));
    Loaded second = load(copy);
    ASSERT_EQ(second.accounts.size(), 4u);
    EXPECT_NE(second.databaseId, first.databaseId);
    EXPECT_EQ(second.rootUuid, first.rootUuid);

    RecordingFrontEnd again;
    const importer::ImportResult result = run(second, again, SkipStored::Always);
    EXPECT_EQ(result.outcome, Outcome::Completed);
    EXPECT_EQ(sentTitles(again), QStringList{QStringLiteral("Entry 4")});
    EXPECT_EQ(result.stored, 1);
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(result.skipped, 3);
    EXPECT_EQ(result.changed, QStringList{QStringLiteral("Entry 2")});
    EXPECT_TRUE(again.reportLines.contains(QStringLiteral("Skipped:\t3 (stored by an earlier import)")))
        << again.reportLines.join(u'\n').toStdString();
    EXPECT_EQ(again.reportLines.filter(QStringLiteral("Changed in the database")),
              QStringList{QStringLiteral("Changed in the database since it was stored: Entry 2")});
    // The receipt counts it skipped, and says why.
    ASSERT_EQ(result.entries.size(), 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(result.entries[i].outcome, EntryOutcome::Skipped) << i;
        EXPECT_EQ(result.entries[i].why,
                  i == 1 ? QStringLiteral("changed since it was stored") : importer::SkippedWhy())
            << i;
    }
    EXPECT_EQ(result.entries[3].outcome, EntryOutcome::Stored);
    EXPECT_EQ(importer::TotalsOf(result.entries).skipped, 3);

    // The dry run plans the same.
    Loaded planned = load(copy);
    RecordingFrontEnd planFrontEnd;
    const importer::ImportPlan plan =
        importer::PlanImport(m_settings, QStringLiteral("Work"), planned.accounts, planFrontEnd, {},
                             importer::ResumeSettings{planned.databaseId, SkipStored::Always, planned.rootUuid});
    ASSERT_EQ(plan.accounts.size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(plan.accounts[i].fate, importer::AccountFate::Skipped) << i;
        EXPECT_EQ(plan.accounts[i].changed, i == 1) << i;
    }
    EXPECT_EQ(importer::PlannedEntry(*planned.accounts[1], importer::AccountFate::Skipped, true).why,
              QStringLiteral("changed since it was stored"));
}

const SaveCase saveCases[] = {
    {"KeePassXCSavedAKeePass2File", true},
    {"TheWriterSavedA1xFile", false},
};

INSTANTIATE_TEST_SUITE_P(Saves, SavedAgainTest, ::testing::ValuesIn(saveCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Sent again anyway (No to the window's question, --no-resume), a changed
// entry's new line tells what the server holds now: a later run skips it
// without calling it changed.
TEST_F(ResaveTest, AChangedEntrySentAgainIsNoLongerChanged) {
    const QString path = writeKdb(QStringLiteral("a.kdb"), false, false);
    Loaded first = load(path);
    RecordingFrontEnd stored;
    ASSERT_EQ(run(first, stored, SkipStored::Always).stored, 3);
    (void)writeKdb(QStringLiteral("a.kdb"), true, false);

    // The server holds the record under its name: the new content goes to a fresh server.
    ASSERT_TRUE(m_server->reset());
    Loaded second = load(path);
    RecordingFrontEnd sendAll;
    sendAll.skipAnswer = prompt::Button::No;
    const importer::ImportResult result = run(second, sendAll, SkipStored::Ask);
    EXPECT_EQ(result.stored, 3);
    EXPECT_EQ(result.skipped, 0);
    EXPECT_TRUE(result.changed.isEmpty());

    Loaded third = load(path);
    RecordingFrontEnd last;
    const importer::ImportResult after = run(third, last, SkipStored::Always);
    EXPECT_EQ(after.skipped, 3);
    EXPECT_TRUE(after.changed.isEmpty());
    // One line more: only the changed entry was written again.
    EXPECT_EQ(fileLines(journalPath()).size(), 4);
}

// An entry left in doubt by a stopped run and changed before the next one:
// the server holds what the stopped run sent, so when the next run finds it
// there, the journal keeps that, and a later run calls the entry changed.
TEST_F(ResaveTest, AnEntryFoundFromAStoppedRunKeepsWhatThatRunSent) {
    ASSERT_TRUE(m_server->setFaults(R"([{"nth":2,"pathContains":"records/account","action":"delay","ms":20000}])"));
    const QString path = writeKdb(QStringLiteral("doubt.kdb"), false, false);
    Loaded first = load(path);
    RecordingFrontEnd stopped;
    stopped.abortAnswers = {prompt::Button::No};
    bool clicked = false;
    stopped.duringCall = [&](RecordingFrontEnd& fe, const std::atomic<bool>& done) {
        while (!done.load() && !clicked) {
            if (testsupport::CountRequests(m_server->requests(), QStringLiteral("records/account")) >= 2) {
                clicked = true;
                fe.clickAbortDuringTransfer();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    const importer::ImportResult firstResult = run(first, stopped, SkipStored::Always);
    ASSERT_TRUE(clicked);
    ASSERT_EQ(firstResult.inDoubt, 1);

    ASSERT_TRUE(m_server->setFaults("[]"));
    (void)writeKdb(QStringLiteral("doubt.kdb"), true, false);
    Loaded second = load(path);
    RecordingFrontEnd again;
    const importer::ImportResult result = run(second, again, SkipStored::Always);
    EXPECT_EQ(result.foundStored, QStringList{QStringLiteral("Entry 2")});
    EXPECT_EQ(result.skipped, 2);
    EXPECT_TRUE(result.changed.isEmpty());

    Loaded third = load(path);
    RecordingFrontEnd last;
    const importer::ImportResult after = run(third, last, SkipStored::Always);
    EXPECT_EQ(after.skipped, 3);
    EXPECT_EQ(after.changed, QStringList{QStringLiteral("Entry 2")});
}

// Journals of earlier versions name the database by the file's bytes and
// keep no content: their entries are skipped as before, and never called
// changed; what this version stores goes on new lines beside them.
TEST_F(ResaveTest, LinesOfEarlierVersionsStillSkipTheirEntries) {
    const QString path = writeKdb(QStringLiteral("old.kdb"), false, false);
    Loaded first = load(path);
    ASSERT_EQ(first.databaseId.size(), 32);
    ASSERT_TRUE(QDir().mkpath(importer::JournalFolder()));
    {
        QFile file(journalPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(first.databaseId.toHex() + ' ' + rawUuid(1).toHex() + '\n');
        file.write(first.databaseId.toHex() + ' ' + rawUuid(2).toHex() + '\n');
        // Another file's line names nothing here.
        file.write(QByteArray(32, '\x07').toHex() + ' ' + rawUuid(3).toHex() + '\n');
        file.close();
        ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    RecordingFrontEnd frontEnd;
    const importer::ImportResult result = run(first, frontEnd, SkipStored::Always);
    EXPECT_EQ(result.skipped, 2);
    EXPECT_TRUE(result.changed.isEmpty());
    EXPECT_EQ(sentTitles(frontEnd), QStringList{QStringLiteral("Entry 3")});
    const QStringList lines = fileLines(journalPath());
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("00000000000000000000000000000000 ") +
                                    QString::fromLatin1(rawUuid(3).toHex())));

    Loaded again = load(path);
    RecordingFrontEnd second;
    EXPECT_EQ(run(again, second, SkipStored::Always).skipped, 3);
}

// The journal file on its own: lines of one database only, the last line of
// an entry tells what was sent, an earlier version's line knows nothing of it.
TEST_F(ResaveTest, JournalKeepsWhatWasSentByTheLastLine) {
    const QString path = m_dir.filePath(QStringLiteral("state/keepasstovlt/target.journal"));
    const QByteArray fileId(32, '\x01');
    const QByteArray root = rawUuid(9);
    const QByteArray sentA(32, '\xA1');
    const QByteArray sentB(32, '\xB2');
    {
        importer::Journal journal(path, fileId, root);
        ASSERT_TRUE(journal.load());
        ASSERT_TRUE(journal.record(rawUuid(1), sentA));
        ASSERT_TRUE(journal.record(rawUuid(1), sentB));
        ASSERT_TRUE(journal.recordInDoubt(rawUuid(2), sentA));
        ASSERT_TRUE(journal.record(rawUuid(3), sentA));
        EXPECT_EQ(journal.sentContent(rawUuid(1)), sentB);
        EXPECT_FALSE(journal.record(rawUuid(4), QByteArray()));
    }
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(fileId.toHex() + ' ' + rawUuid(3).toHex() + '\n');
    }
    EXPECT_EQ(fileLines(path)[2],
              QString::fromLatin1(root.toHex() + ' ' + rawUuid(2).toHex() + ' ' + sentA.toHex() + " in-doubt"));
    const struct {
        const char* name;
        QByteArray fileId;
        QByteArray root;
        QList<int> stored;
    } readers[] = {
        {"SameDatabase", fileId, root, {1, 3}},
        {"SameDatabaseSavedAgain", QByteArray(32, '\x02'), root, {1, 3}},
        {"AnotherDatabase", fileId, rawUuid(8), {3}},
        {"A1xDatabase", QByteArray(), QByteArray(), {}},
    };
    for (const auto& r : readers) {
        SCOPED_TRACE(r.name);
        importer::Journal reread(path, r.fileId, r.root);
        ASSERT_TRUE(reread.load());
        EXPECT_EQ(reread.size(), r.stored.size());
        for (const int n : r.stored) {
            EXPECT_TRUE(reread.contains(rawUuid(n))) << n;
        }
    }
    importer::Journal reread(path, fileId, root);
    ASSERT_TRUE(reread.load());
    EXPECT_EQ(reread.sentContent(rawUuid(1)), sentB);
    // An earlier version's line, last: what was sent is unknown again.
    EXPECT_TRUE(reread.contains(rawUuid(3)));
    EXPECT_TRUE(reread.sentContent(rawUuid(3)).isEmpty());
    EXPECT_TRUE(reread.inDoubt(rawUuid(2)));
    EXPECT_EQ(reread.inDoubtContent(rawUuid(2)), sentA);
}

// What counts as a change: every text sent, the group, each attachment's
// name and bytes; not the title made unique for the upload, nor the tick.
TEST(EntryContent, ChangesWithWhatIsSentOfTheEntry) {
    enginetest::Buffers buffers;
    struct Entry {
        QString title = QStringLiteral("Mail(2)"); // as made unique for the upload
        QString fileName = QStringLiteral("a.txt");
        std::string bytes = "bytes";
        std::function<void(keepass::KeePass2VltEntry&)> change = [](keepass::KeePass2VltEntry&) {};
    };
    const auto hashOf = [&](const Entry& e) {
        keepass::KeePass2VltEntry account(e.title);
        account.setEntryTitle(QStringLiteral("Mail"));
        account.setUserName(QStringLiteral("joe"));
        account.setURL(QStringLiteral("https://mail.example/"));
        account.setPassword(QStringLiteral("secret"));
        account.setNotes(QStringLiteral("line\nPIN: 1234"));
        account.setGroupName(QStringLiteral("Mail"));
        account.setGroupPath(QStringLiteral("Home/Mail"));
        enginetest::addFile(account, buffers, e.fileName, e.bytes);
        e.change(account);
        return importer::EntryContentHash(account, importer::ReceiptEntryOf(account).attachments);
    };
    const QByteArray base = hashOf({});
    EXPECT_EQ(base.size(), 32);
    using Account = keepass::KeePass2VltEntry;
    const struct {
        const char* name;
        Entry entry;
        bool changed;
    } cases[] = {
        {"TitleMadeUniqueOtherwise", {.title = QStringLiteral("Mail(3)")}, false},
        {"Unticked", {.change = [](Account& a) { a.setSelected(false); }}, false},
        {"TagsFromThePath", {.change = [](Account& a) { a.setTags(QStringLiteral("Home/Mail")); }}, false},
        {"Title", {.change = [](Account& a) { a.setEntryTitle(QStringLiteral("Mail ")); }}, true},
        {"UserName", {.change = [](Account& a) { a.setUserName(QStringLiteral("jo")); }}, true},
        {"Url", {.change = [](Account& a) { a.setURL(QStringLiteral("https://mail.example")); }}, true},
        {"Password", {.change = [](Account& a) { a.setPassword(QStringLiteral("secret2")); }}, true},
        {"NotesWithTheCustomFields",
         {.change = [](Account& a) { a.setNotes(QStringLiteral("line\nPIN: 1235")); }},
         true},
        {"Group", {.change = [](Account& a) { a.setGroupPath(QStringLiteral("Work/Mail")); }}, true},
        {"TextsMovedBetweenFields",
         {.change =
              [](Account& a) {
                  a.setUserName(QStringLiteral("joesecret"));
                  a.setPassword(QString());
              }},
         true},
        {"AttachmentBytes", {.bytes = "bytez"}, true},
        {"AttachmentName", {.fileName = QStringLiteral("b.txt")}, true},
        {"AnotherAttachment",
         {.change = [&](Account& a) { enginetest::addFile(a, buffers, QStringLiteral("b.txt"), "more"); }},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hashOf(c.entry) != base, c.changed);
    }
}

} // namespace
