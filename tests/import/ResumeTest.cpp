// Resuming an import: the journal of stored entries against the project's own
// server. A run broken off is finished by a second run that sends only the
// rest, of the same database under any file name; a journal that cannot be
// used never stops a run. Every test keeps its journals in a folder of its own
// (XDG_STATE_HOME), never in the user's home.

#include "EngineTestSupport.h"
#include "QtPrinters.h"
#include "RecordingFrontEnd.h"
#include "ScopedEnv.h"
#include "TestServer.h"
#include "TextHelpers.h"

#include "KdbWriter.h"
#include "KdbxWriter.h"
#include "import/ImportEngine.h"
#include "import/Journal.h"
#include "keepass/DbIdentity.h"
#include "keepass/KeeDb.h"
#include "server/Vlt.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using importer::Outcome;
using importer::SkipStored;
using keepass::AccountList;
using keepass::KeePass2VltEntry;
using prompt::Button;
using testsupport::q;
using testsupport::ScopedEnv;

namespace {

// A journal step that must succeed; its reason when it does not.
testing::AssertionResult done(const importer::JournalResult& result) {
    if (result) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << result.error().toStdString();
}

QByteArray uuidOf(int n) {
    QByteArray uuid(16, '\0');
    uuid[0] = static_cast<char>(0xA0);
    uuid[15] = static_cast<char>(n);
    return uuid;
}

int modeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

QStringList fileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class ResumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_state.emplace("XDG_STATE_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("state"))));
        m_server = std::make_unique<testsupport::TestServer>();
        ASSERT_TRUE(m_server->start()) << m_server->error();
        enginetest::useTestServer(m_settings, *m_server);
    }

    // The journal of the "Work" safebox for the test's server and user.
    [[nodiscard]] QString journalPath() const {
        return importer::JournalPath(importer::JournalFolder(), m_settings.url, m_settings.userName,
                                     testsupport::kWorkId);
    }

    // A database of `count` plain entries, written at name.
    QString writeDatabase(const QString& name, int count) {
        kdbwriter::Database db;
        db.groups = {{1, "General", 0, 1}};
        for (int i = 1; i <= count; ++i) {
            kdbwriter::Entry entry;
            entry.groupId = 1;
            entry.title = "Entry " + std::to_string(i);
            entry.username = "user" + std::to_string(i);
            entry.password = "secret-" + std::to_string(i);
            db.entries.push_back(entry);
        }
        const QString path = m_dir.filePath(name);
        EXPECT_TRUE(kdbwriter::writeFile(path.toStdString(), db, {"master", kdbwriter::Cipher::Aes, 10, ""}));
        return path;
    }

    // Loads through the real library, as the window and kdb2vlt do.
    AccountList load(const QString& path, QByteArray& databaseId) {
        keepass::LoadResult loaded =
            keepass::LoadKeePassDb(QStringLiteral(KEEPASSLIBC32_PATH), QStringLiteral("master"), path);
        if (!loaded.ok()) {
            ADD_FAILURE() << loaded.error().text.toStdString();
            return {};
        }
        databaseId = loaded.value().databaseId;
        m_rootUuids.insert(databaseId, loaded.value().rootUuid);
        return std::move(loaded.value().accounts);
    }

    // With the root group UUID of the database loaded under that identity,
    // as the front ends give it.
    importer::ImportResult run(AccountList& accounts, RecordingFrontEnd& frontEnd, const QByteArray& databaseId,
                               SkipStored skip) {
        return importer::ImportAccounts(m_settings, QStringLiteral("Work"), accounts, frontEnd, {},
                                        importer::ResumeSettings{databaseId, skip, m_rootUuids.value(databaseId)});
    }

    [[nodiscard]] QStringList recordNames() const {
        QStringList names;
        for (const auto& value : QJsonDocument::fromJson(QByteArray::fromStdString(m_server->records())).array()) {
            names.append(
                value.toObject().value(QStringLiteral("fields")).toObject().value(QStringLiteral("name")).toString());
        }
        names.sort();
        return names;
    }

    QTemporaryDir m_dir;
    std::optional<ScopedEnv> m_state;
    std::unique_ptr<testsupport::TestServer> m_server;
    importer::ServerSettings m_settings;
    QHash<QByteArray, QByteArray> m_rootUuids;
};

// ---------------------------------------------------------------------------
// A run broken off after three of six accounts, then a second run of a
// renamed copy of the file, as each front end makes it.

struct SecondRunCase {
    const char* name;
    SkipStored skip;
    Button skipAnswer; // to the question, when asked
    bool asked;
    int skipped;
    int stored;
    int failed; // the stored ones sent again are refused as not unique
};

void PrintTo(const SecondRunCase& c, std::ostream* out) {
    *out << c.name;
}

class SecondRunTest : public ResumeTest, public ::testing::WithParamInterface<SecondRunCase> {};

TEST_P(SecondRunTest, SendsOnlyWhatTheBrokenRunDidNotStore) {
    const SecondRunCase& c = GetParam();
    const QString original = writeDatabase(QStringLiteral("Family.kdb"), 6);
    QByteArray databaseId;
    AccountList first = load(original, databaseId);
    ASSERT_EQ(first.size(), 6u);
    ASSERT_EQ(databaseId.size(), 32);

    // The abort after the third account stands for a kill: the journal must
    // already hold every account stored before it, line by line.
    RecordingFrontEnd broken;
    broken.abortAnswers = {Button::Yes};
    int accountsDone = 0;
    QList<int> linesAtPump;
    broken.onPump = [&](RecordingFrontEnd& fe) {
        linesAtPump.append(static_cast<int>(fileLines(journalPath()).size()));
        if (++accountsDone == 3) {
            fe.aborted = true;
        }
    };
    const importer::ImportResult firstResult = run(first, broken, databaseId, c.skip);
    ASSERT_EQ(firstResult.outcome, Outcome::Aborted);
    ASSERT_EQ(firstResult.stored, 3);
    EXPECT_EQ(linesAtPump, (QList<int>{1, 2, 3}));
    EXPECT_EQ(firstResult.skipped, 0);
    // No question while the journal holds nothing of this database.
    EXPECT_EQ(broken.boxes.texts().first(), QStringLiteral("Import accounts to \"Work\" safebox?"));

    // Owner-only, and nothing but hex: no title, name or password (a 1.x
    // database has no root group UUID: zeros).
    EXPECT_EQ(modeOf(importer::JournalFolder()), 0700);
    EXPECT_EQ(modeOf(journalPath()), 0600);
    const QStringList lines = fileLines(journalPath());
    ASSERT_EQ(lines.size(), 3);
    for (const QString& line : lines) {
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^0{32} [0-9a-f]{32} [0-9a-f]{64}$")).match(line).hasMatch())
            << line.toStdString();
    }

    // Another file name, the same database; its accounts all ticked again.
    const QString copy = m_dir.filePath(QStringLiteral("Family (copy).kdb"));
    ASSERT_TRUE(QFile::copy(original, copy));
    QByteArray copyId;
    AccountList second = load(copy, copyId);
    ASSERT_EQ(copyId, databaseId);

    RecordingFrontEnd again;
    again.skipAnswer = c.skipAnswer;
    const importer::ImportResult result = run(second, again, copyId, c.skip);
    EXPECT_EQ(result.outcome, Outcome::Completed);
    EXPECT_EQ(result.skipped, c.skipped);
    EXPECT_EQ(result.stored, c.stored);
    EXPECT_EQ(result.failed, c.failed);
    EXPECT_EQ(again.reportStored, c.stored);
    EXPECT_EQ(again.reportFailed, c.failed);
    EXPECT_TRUE(again.reportNotice.isEmpty());
    const QString question =
        QStringLiteral("3 accounts of this database were already stored in \"Work\" by an earlier import. Skip them?");
    QStringList expectedBoxes{QStringLiteral("Import accounts to \"Work\" safebox?")};
    if (c.asked) {
        expectedBoxes.prepend(question);
        EXPECT_EQ(again.boxes.boxes.front().kind, prompt::Kind::Confirmation);
        EXPECT_EQ(again.boxes.boxes.front().buttons, Button::Yes | Button::No | Button::Cancel);
    }
    EXPECT_EQ(again.boxes.texts(), expectedBoxes);
    // Skipped accounts are unticked in the model and shown so; every account
    // is on the server exactly once.
    for (std::size_t i = 0; i < second.size(); ++i) {
        EXPECT_EQ(second[i]->Selected(), c.failed > 0 && i < 3) << i;
    }
    EXPECT_EQ(again.storedRows.size(), c.skipped + c.stored);
    EXPECT_EQ(recordNames(),
              (QStringList{QStringLiteral("Entry 1"), QStringLiteral("Entry 2"), QStringLiteral("Entry 3"),
                           QStringLiteral("Entry 4"), QStringLiteral("Entry 5"), QStringLiteral("Entry 6")}));
    EXPECT_EQ(fileLines(journalPath()).size(), 6);
    EXPECT_TRUE(again.cleanedUp());
}

const SecondRunCase secondRunCases[] = {
    {"CommandLineSkipsWithoutAsking", SkipStored::Always, Button::None, false, 3, 3, 0},
    {"WindowAnsweredYesSkips", SkipStored::Ask, Button::Yes, true, 3, 3, 0},
    {"WindowAnsweredNoSendsAll", SkipStored::Ask, Button::No, true, 0, 3, 3},
    {"NoResumeSendsAll", SkipStored::Never, Button::None, false, 0, 3, 3},
};

INSTANTIATE_TEST_SUITE_P(Modes, SecondRunTest, ::testing::ValuesIn(secondRunCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Cancel (what Esc presses) or a box closed otherwise: no confirmation,
// nothing sent, nothing unticked, no report. Skipping everything ticked
// leaves nothing to confirm: a notice, then the report of a run that sent
// nothing, in both front ends.
TEST_F(ResumeTest, SkipQuestionCancelsOrFindsNothingLeft) {
    const QString path = writeDatabase(QStringLiteral("Family.kdb"), 2);
    QByteArray databaseId;
    AccountList first = load(path, databaseId);
    RecordingFrontEnd stored;
    ASSERT_EQ(run(first, stored, databaseId, SkipStored::Always).stored, 2);
    const QString question =
        QStringLiteral("2 accounts of this database were already stored in \"Work\" by an earlier import. Skip them?");

    for (const Button answer : {Button::Cancel, Button::None}) {
        SCOPED_TRACE(static_cast<int>(answer));
        AccountList again = load(path, databaseId);
        RecordingFrontEnd frontEnd;
        frontEnd.skipAnswer = answer;
        const importer::ImportResult result = run(again, frontEnd, databaseId, SkipStored::Ask);
        EXPECT_EQ(result.outcome, Outcome::NotConfirmed);
        EXPECT_EQ(frontEnd.boxes.texts(), QStringList{question});
        EXPECT_EQ(frontEnd.progressShown, 0);
        EXPECT_FALSE(frontEnd.reportShown);
        EXPECT_TRUE(frontEnd.storedRows.isEmpty());
        EXPECT_TRUE(again[0]->Selected() && again[1]->Selected());
        EXPECT_TRUE(frontEnd.cleanedUp());
    }

    const struct {
        const char* name;
        SkipStored skip;
        QStringList boxes;
    } nothingLeft[] = {
        {"Window", SkipStored::Ask, {question, QStringLiteral("Nothing left to import")}},
        {"CommandLine", SkipStored::Always, {QStringLiteral("Nothing left to import")}},
    };
    for (const auto& c : nothingLeft) {
        SCOPED_TRACE(c.name);
        AccountList again = load(path, databaseId);
        RecordingFrontEnd frontEnd;
        const importer::ImportResult result = run(again, frontEnd, databaseId, c.skip);
        EXPECT_EQ(result.outcome, Outcome::Completed);
        EXPECT_EQ(frontEnd.boxes.texts(), c.boxes);
        EXPECT_EQ(frontEnd.boxes.boxes.back().kind, prompt::Kind::Information);
        EXPECT_EQ(frontEnd.progressShown, 0);
        EXPECT_TRUE(frontEnd.reportShown);
        EXPECT_EQ(result.skipped, 2);
        EXPECT_EQ(result.stored + result.failed, 0);
        EXPECT_TRUE(frontEnd.reportLines.contains(QStringLiteral("Skipped:\t2 (stored by an earlier import)")))
            << frontEnd.reportLines.join(u'\n').toStdString();
        EXPECT_TRUE(frontEnd.cleanedUp());
    }
    EXPECT_EQ(recordNames(), (QStringList{QStringLiteral("Entry 1"), QStringLiteral("Entry 2")}));
}

// A file saved again is the same database (the entries keep their UUIDs);
// another safebox, another user or another server has a journal of its own.
TEST_F(ResumeTest, JournalHoldsOneDatabaseForOneTarget) {
    const QString path = writeDatabase(QStringLiteral("a.kdb"), 2);
    QByteArray databaseId;
    AccountList accounts = load(path, databaseId);
    RecordingFrontEnd first;
    ASSERT_EQ(run(accounts, first, databaseId, SkipStored::Always).stored, 2);

    const auto secondRun = [&](const QString& safebox, const QByteArray& id) {
        QByteArray unused;
        AccountList again = load(path, unused);
        RecordingFrontEnd frontEnd;
        return importer::ImportAccounts(m_settings, safebox, again, frontEnd, {},
                                        importer::ResumeSettings{id, SkipStored::Always});
    };
    EXPECT_EQ(secondRun(QStringLiteral("Work"), databaseId).skipped, 2);
    EXPECT_EQ(secondRun(QStringLiteral("Personal"), databaseId).skipped, 0);
    QByteArray savedAgain = databaseId;
    savedAgain[0] = static_cast<char>(savedAgain[0] ^ 1);
    EXPECT_EQ(secondRun(QStringLiteral("Work"), savedAgain).skipped, 2);

    // Every spelling of the server's address is the same journal; the user
    // name and the safebox are part of its name, the path holds only hex.
    const QString folder = importer::JournalFolder();
    const QString work =
        importer::JournalPath(folder, QStringLiteral("https://Vault.Example.com:443/pv/"), QStringLiteral("Alice"), 2);
    EXPECT_EQ(work, importer::JournalPath(folder, QStringLiteral("vault.example.com/pv"), QStringLiteral("alice"), 2));
    EXPECT_EQ(work, importer::JournalPath(folder, QStringLiteral("HTTPS://vault.example.com/pv//?x=1"),
                                          QStringLiteral("alice"), 2));
    for (const QString& other :
         {importer::JournalPath(folder, QStringLiteral("https://vault.example.com:8443/pv"), QStringLiteral("alice"),
                                2),
          importer::JournalPath(folder, QStringLiteral("http://vault.example.com/pv"), QStringLiteral("alice"), 2),
          importer::JournalPath(folder, QStringLiteral("https://vault.example.com/"), QStringLiteral("alice"), 2),
          importer::JournalPath(folder, QStringLiteral("https://vault.example.com/pv"), QStringLiteral("bob"), 2),
          importer::JournalPath(folder, QStringLiteral("https://vault.example.com/pv"), QStringLiteral("alice"), 3)}) {
        EXPECT_NE(other, work) << other.toStdString();
    }
    EXPECT_TRUE(QRegularExpression(QStringLiteral("/[0-9a-f]{64}\\.journal$")).match(work).hasMatch())
        << work.toStdString();
    EXPECT_TRUE(work.startsWith(m_dir.filePath(QStringLiteral("state/keepasstovlt/"))));
}

// ---------------------------------------------------------------------------
// Attachments: an account is journaled only once every file record of it is
// stored; one created without its content is sent again by the next run.

TEST_F(ResumeTest, AccountWithAFailedFileRecordIsNotJournaled) {
    // The second content upload of the run fails after its record was created.
    ASSERT_TRUE(
        m_server->setFaults(R"([{"nth":2,"pathContains":"upload/file","status":500,"body":"err,scan failed"}])"));
    std::deque<std::string> bytes;
    const auto build = [&] {
        AccountList accounts;
        const auto add = [&](const QString& title, int n, int files) {
            accounts.push_back(std::make_unique<KeePass2VltEntry>(title));
            accounts.back()->setUuid(uuidOf(n));
            for (int j = 0; j < files; ++j) {
                const std::string& kept = bytes.emplace_back(std::string(100 + j, 'x'));
                accounts.back()->AddDataFile(std::make_unique<keepass::DataFileEntry>(
                    title + QStringLiteral("-%1.bin").arg(j), static_cast<qint64>(kept.size()),
                    reinterpret_cast<const uint8_t*>(kept.data())));
            }
        };
        add(QStringLiteral("Two files"), 1, 2);
        add(QStringLiteral("One file"), 2, 1);
        add(QStringLiteral("Plain"), 3, 0);
        return accounts;
    };
    const QByteArray databaseId(32, '\x5a');

    AccountList accounts = build();
    RecordingFrontEnd frontEnd;
    const importer::ImportResult result = run(accounts, frontEnd, databaseId, SkipStored::Always);
    EXPECT_EQ(result.stored, 3);
    EXPECT_EQ(result.failed, 1);
    ASSERT_EQ(frontEnd.failures.size(), 1);
    EXPECT_TRUE(frontEnd.failures[0].message.endsWith(importer::CreatedWithoutContentNote()));
    // Unticked, as one stored file record unticks its account, yet not journaled.
    EXPECT_FALSE(accounts[0]->Selected());
    const QString id = QStringLiteral("00000000000000000000000000000000 ");
    const QStringList lines = fileLines(journalPath());
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(id + QString::fromLatin1(uuidOf(2).toHex()))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(id + QString::fromLatin1(uuidOf(3).toHex()))) << lines[1].toStdString();

    ASSERT_TRUE(m_server->setFaults("[]"));
    AccountList again = build();
    RecordingFrontEnd second;
    const importer::ImportResult rest = run(again, second, databaseId, SkipStored::Always);
    EXPECT_EQ(rest.skipped, 2);
    // Only the account with the failed file was sent again.
    QStringList sent;
    for (const QString& text : second.statusTexts) {
        if (!text.startsWith(QStringLiteral("File: ")) && !sent.contains(text)) {
            sent.append(text);
        }
    }
    EXPECT_EQ(sent, QStringList{QStringLiteral("Two files")});
}

// ---------------------------------------------------------------------------
// Entries without a UUID of their own: a UUID that is missing, does not
// decode, is all zero or belongs to another entry of the database too cannot
// name one entry in the journal. Such entries are always sent, never
// journaled, and the report says that a later run cannot resume them.

// A KeePass 2 file of the entries "Entry 1" to "Entry 5", whose UUID elements
// are then replaced: uuidText(n) gives the text of entry n's element, empty
// for none, nullopt to keep the UUID the writer gave.
QString writeKdbxWithUuids(const QString& path, const std::function<std::optional<std::string>(int)>& uuidText) {
    kdbxwriter::Database db;
    for (int n = 1; n <= 5; ++n) {
        kdbxwriter::Entry entry;
        entry.uuid = kdbxwriter::uuidOf(static_cast<uint32_t>(n));
        entry.set("Title", "Entry " + std::to_string(n));
        entry.set("UserName", "user" + std::to_string(n));
        entry.set("Password", "secret-" + std::to_string(n));
        db.root.entries.push_back(entry);
    }
    kdbxwriter::Options options;
    options.password = "master";
    kdbxwriter::Layout layout;
    if (kdbxwriter::write(db, options, &layout).empty()) {
        ADD_FAILURE() << "the KeePass 2 writer failed";
        return path;
    }
    std::string xml = layout.xml;
    for (int n = 1; n <= 5; ++n) {
        const std::optional<std::string> text = uuidText(n);
        if (!text) {
            continue;
        }
        const kdbxwriter::Uuid uuid = kdbxwriter::uuidOf(static_cast<uint32_t>(n));
        const std::string element =
            "<UUID>" + kdbxwriter::base64(std::string(reinterpret_cast<const char*>(uuid.data()), uuid.size())) +
            "</UUID>";
        const std::size_t at = xml.find(element);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no UUID element for entry " << n;
            return path;
        }
        xml.replace(at, element.size(), text->empty() ? std::string() : "<UUID>" + *text + "</UUID>");
    }
    options.xml = xml;
    EXPECT_TRUE(kdbxwriter::writeFile(path.toStdString(), db, options));
    return path;
}

TEST_F(ResumeTest, EntriesWithoutAUuidOfTheirOwnAreSentAgain) {
    const std::string zeros = "AAAAAAAAAAAAAAAAAAAAAA==";
    const auto kdbSharingAUuid = [&](const QString& path) {
        kdbwriter::Database db;
        db.groups = {{1, "General", 0, 1}};
        for (int n = 1; n <= 5; ++n) {
            kdbwriter::Entry entry;
            entry.groupId = 1;
            entry.title = "Entry " + std::to_string(n);
            entry.password = "secret-" + std::to_string(n);
            // Entries 2 and 4 carry one UUID; the writer makes up the others.
            if (n == 2 || n == 4) {
                entry.uuid = {0xB0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x24};
            }
            db.entries.push_back(entry);
        }
        EXPECT_TRUE(kdbwriter::writeFile(path.toStdString(), db, {"master", kdbwriter::Cipher::Aes, 10, ""}));
        return path;
    };
    const struct {
        const char* name;
        std::function<QString(const QString&)> write;
        // Of the second run, after a first that stored entries 1 and 2.
        int skipped;
        int stored;
        int failed; // entries sent again, refused as not unique
        int notResumable;
    } cases[] = {
        {"KdbTwoEntriesShareAUuid", kdbSharingAUuid, 1, 3, 1, 2},
        {"KdbxAllUuidsZero", [&](const QString& path) { return writeKdbxWithUuids(path, [&](int) { return zeros; }); },
         0, 3, 2, 5},
        {"KdbxFirstUuidZero",
         [&](const QString& path) {
             return writeKdbxWithUuids(path, [&](int n) { return n == 1 ? std::optional(zeros) : std::nullopt; });
         },
         1, 3, 1, 1},
        {"KdbxUuidsMissing",
         [&](const QString& path) {
             return writeKdbxWithUuids(
                 path, [](int n) { return n == 1 || n == 3 ? std::optional(std::string()) : std::nullopt; });
         },
         1, 3, 1, 2},
        {"KdbxUuidsThatDoNotDecode",
         [&](const QString& path) {
             return writeKdbxWithUuids(path, [](int n) {
                 return n == 1   ? std::optional<std::string>("not*base64")
                        : n == 5 ? std::optional<std::string>("AAEC")
                                 : std::nullopt;
             });
         },
         1, 3, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_server->reset());
        const QString path = c.write(m_dir.filePath(QString::fromLatin1(c.name)));
        QByteArray databaseId;
        AccountList first = load(path, databaseId);
        ASSERT_EQ(first.size(), 5u);

        // Broken off after two entries stored.
        RecordingFrontEnd broken;
        broken.abortAnswers = {Button::Yes};
        int accountsDone = 0;
        broken.onPump = [&](RecordingFrontEnd& fe) {
            if (++accountsDone == 2) {
                fe.aborted = true;
            }
        };
        const importer::ImportResult firstResult = run(first, broken, databaseId, SkipStored::Always);
        ASSERT_EQ(firstResult.stored, 2);
        EXPECT_EQ(firstResult.notResumable, c.notResumable);

        QByteArray sameId;
        AccountList second = load(path, sameId);
        RecordingFrontEnd again;
        const importer::ImportResult result = run(second, again, sameId, SkipStored::Always);
        EXPECT_EQ(result.outcome, Outcome::Completed);
        EXPECT_EQ(result.skipped, c.skipped);
        EXPECT_EQ(result.stored, c.stored);
        EXPECT_EQ(result.failed, c.failed);
        EXPECT_EQ(result.notResumable, c.notResumable);
        // Every entry is on the server, once.
        EXPECT_EQ(recordNames(),
                  (QStringList{QStringLiteral("Entry 1"), QStringLiteral("Entry 2"), QStringLiteral("Entry 3"),
                               QStringLiteral("Entry 4"), QStringLiteral("Entry 5")}));
        // The report says it once, after the failures; no notice.
        EXPECT_EQ(again.reportLines.count(importer::NotResumableText(c.notResumable)), 1)
            << again.reportLines.join(u'\n').toStdString();
        EXPECT_TRUE(again.reportNotice.isEmpty());
        // Only the entries with a UUID of their own are journaled.
        const QByteArray root = m_rootUuids.value(databaseId);
        const QString database = root.isEmpty() ? QStringLiteral("0{32}") : QString::fromLatin1(root.toHex());
        EXPECT_EQ(fileLines(journalPath())
                      .filter(QRegularExpression(QStringLiteral("^%1 [0-9a-f]{32} ").arg(database)))
                      .size(),
                  5 - c.notResumable);
    }
}

// ---------------------------------------------------------------------------
// No UUIDs (a library without the entry point) or no identity: no journal.

TEST_F(ResumeTest, WithoutUuidsOrIdentityNoJournalIsKept) {
    const struct {
        const char* name;
        bool uuids;
        QByteArray databaseId;
    } cases[] = {
        {"NoUuids", false, QByteArray(32, '\x11')},
        {"NoIdentity", true, QByteArray()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_server->reset());
        for (int round = 0; round < 2; ++round) {
            AccountList accounts;
            for (int i = 1; i <= 2; ++i) {
                accounts.push_back(std::make_unique<KeePass2VltEntry>(
                    QStringLiteral("%1 %2").arg(QString::fromLatin1(c.name), QString::number(i))));
                if (c.uuids) {
                    accounts.back()->setUuid(uuidOf(i));
                }
            }
            RecordingFrontEnd frontEnd;
            const importer::ImportResult result = run(accounts, frontEnd, c.databaseId, SkipStored::Ask);
            EXPECT_EQ(result.skipped, 0);
            EXPECT_EQ(result.stored, round == 0 ? 2 : 0);
            EXPECT_EQ(result.failed, round == 0 ? 0 : 2);
            EXPECT_EQ(frontEnd.boxes.texts(), QStringList{QStringLiteral("Import accounts to \"Work\" safebox?")});
            EXPECT_TRUE(frontEnd.reportNotice.isEmpty());
        }
    }
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath(QStringLiteral("state"))));
}

// ---------------------------------------------------------------------------
// The plan of a run (the dry run): every account's fate by the run's own skip
// rule, nothing sent, no tick changed; the run then does what it planned.

TEST_F(ResumeTest, PlanGivesEveryAccountTheFateTheRunGivesIt) {
    using importer::AccountFate;
    using importer::PlannedAccount;
    const QByteArray databaseId(32, '\x33');
    // The journal holds entries 1 and 2; entry 2 is not ticked, entry 3 is
    // not journaled, entry 4 has no UUID of its own, and a slot is empty.
    const auto plantJournal = [&] {
        ASSERT_TRUE(QDir().mkpath(importer::JournalFolder()));
        QFile file(journalPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        for (int i = 1; i <= 2; ++i) {
            file.write(databaseId.toHex() + ' ' + uuidOf(i).toHex() + '\n');
        }
        file.close();
        ASSERT_EQ(::chmod(QFile::encodeName(importer::JournalFolder()).constData(), 0700), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(journalPath()).constData(), 0600), 0);
    };
    const auto makeAccounts = [] {
        AccountList accounts;
        for (int i = 1; i <= 4; ++i) {
            accounts.push_back(std::make_unique<KeePass2VltEntry>(QStringLiteral("Plan %1").arg(i)));
            if (i != 4) {
                accounts.back()->setUuid(uuidOf(i));
            }
        }
        accounts[1]->setSelected(false);
        accounts.push_back(nullptr);
        return accounts;
    };
    const struct {
        const char* name;
        SkipStored skip;
        AccountFate first; // the ticked account the journal holds
    } cases[] = {
        {"Always", SkipStored::Always, AccountFate::Skipped},
        {"AskedAndAnsweredYes", SkipStored::Ask, AccountFate::Skipped},
        {"Never", SkipStored::Never, AccountFate::Send},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_server->reset());
        plantJournal();
        AccountList accounts = makeAccounts();
        const importer::ResumeSettings resume{databaseId, c.skip};

        RecordingFrontEnd planner;
        const importer::ImportPlan plan =
            importer::PlanImport(m_settings, QStringLiteral("Work"), accounts, planner, {}, resume);
        EXPECT_EQ(plan.target.outcome, Outcome::Completed);
        EXPECT_EQ(plan.target.safeboxName, QStringLiteral("Work"));
        EXPECT_EQ(plan.target.safeboxId, testsupport::kWorkId);
        EXPECT_EQ(plan.accounts, (QList<PlannedAccount>{{0, c.first},
                                                        {1, AccountFate::Unticked},
                                                        {2, AccountFate::Send},
                                                        {3, AccountFate::Send},
                                                        {4, AccountFate::Unticked}}));
        EXPECT_EQ(plan.target.notResumable, 1);
        EXPECT_TRUE(plan.target.journalProblem.isEmpty()) << plan.target.journalProblem.toStdString();
        // Nothing asked, sent or unticked; the cursor is back.
        EXPECT_TRUE(planner.boxes.texts().isEmpty());
        EXPECT_EQ(planner.progressShown, 0);
        EXPECT_TRUE(planner.storedRows.isEmpty());
        EXPECT_FALSE(planner.busy);
        EXPECT_TRUE(recordNames().isEmpty());
        EXPECT_TRUE(accounts[0]->Selected());
        EXPECT_FALSE(accounts[1]->Selected());

        RecordingFrontEnd frontEnd;
        const importer::ImportResult result =
            importer::ImportAccounts(m_settings, QStringLiteral("Work"), accounts, frontEnd, {}, resume);
        EXPECT_EQ(result.outcome, Outcome::Completed);
        EXPECT_EQ(result.skipped, plan.count(AccountFate::Skipped));
        EXPECT_EQ(result.stored, plan.count(AccountFate::Send));
        EXPECT_EQ(result.notResumable, plan.target.notResumable);
        QStringList planned;
        for (const PlannedAccount& account : plan.accounts) {
            if (account.fate == AccountFate::Send) {
                planned.append(accounts[static_cast<std::size_t>(account.index)]->Title());
            }
        }
        EXPECT_EQ(recordNames(), planned);
    }
}

// The plan reads the journal exactly as the run does: one it cannot read is
// the run's notice under --no-resume too (the run would record into it), and
// is never read when no account has a UUID of its own. A target not found
// plans nothing.
TEST_F(ResumeTest, PlanReadsTheJournalAsTheRunDoes) {
    using importer::AccountFate;
    const QByteArray databaseId(32, '\x44');
    ASSERT_TRUE(QDir().mkpath(importer::JournalFolder()));
    ASSERT_EQ(::chmod(QFile::encodeName(importer::JournalFolder()).constData(), 0770), 0);
    const struct {
        const char* name;
        SkipStored skip;
        bool ownUuids;
        bool notice;
    } cases[] = {
        {"Always", SkipStored::Always, true, true},
        {"Never", SkipStored::Never, true, true},
        {"NoOwnUuids", SkipStored::Always, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(m_server->reset());
        AccountList accounts;
        for (int i = 1; i <= 2; ++i) {
            accounts.push_back(std::make_unique<KeePass2VltEntry>(QStringLiteral("Read %1").arg(i)));
            accounts.back()->setUuid(c.ownUuids ? uuidOf(i) : uuidOf(9));
        }
        const importer::ResumeSettings resume{databaseId, c.skip};
        RecordingFrontEnd planner;
        const importer::ImportPlan plan =
            importer::PlanImport(m_settings, QStringLiteral("Work"), accounts, planner, {}, resume);
        EXPECT_EQ(plan.count(AccountFate::Send), 2);
        EXPECT_EQ(plan.target.journalProblem.isEmpty(), !c.notice) << plan.target.journalProblem.toStdString();
        RecordingFrontEnd frontEnd;
        const importer::ImportResult result =
            importer::ImportAccounts(m_settings, QStringLiteral("Work"), accounts, frontEnd, {}, resume);
        EXPECT_EQ(result.stored, 2);
        EXPECT_EQ(result.journalProblem, plan.target.journalProblem);
    }

    RecordingFrontEnd planner;
    AccountList accounts;
    accounts.push_back(std::make_unique<KeePass2VltEntry>("Nowhere"));
    const importer::ImportPlan plan = importer::PlanImport(m_settings, QStringLiteral("Nowhere"), accounts, planner);
    EXPECT_EQ(plan.target.outcome, Outcome::SafeboxNotFound);
    EXPECT_TRUE(plan.accounts.isEmpty());
    EXPECT_EQ(planner.boxes.texts(), QStringList{importer::CannotFindText(QStringLiteral("Nowhere"))});
    EXPECT_FALSE(planner.busy);
}

// ---------------------------------------------------------------------------
// A journal that cannot be read or written: the run goes on and stores
// everything; the report says so once.

TEST_F(ResumeTest, UnusableJournalNeverStopsARun) {
    const QString stateFile = m_dir.filePath(QStringLiteral("state-is-a-file"));
    {
        QFile file(stateFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QByteArray databaseId(32, '\x22');
    // A journal that holds every account of the run, as one planted to make
    // a run leave them all out would. Each case has a state folder of its own.
    const auto useStateHome = [&](const char* name) {
        qputenv("XDG_STATE_HOME", QFile::encodeName(m_dir.filePath(QString::fromLatin1(name))));
    };
    const auto writeJournal = [&](const QString& path) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        for (int i = 1; i <= 3; ++i) {
            file.write(databaseId.toHex() + ' ' + uuidOf(i).toHex() + '\n');
        }
    };
    const auto plant = [&](const char* name, mode_t folderMode, mode_t fileMode) {
        useStateHome(name);
        ASSERT_TRUE(QDir().mkpath(importer::JournalFolder()));
        writeJournal(journalPath());
        ASSERT_EQ(::chmod(QFile::encodeName(importer::JournalFolder()).constData(), folderMode), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(journalPath()).constData(), fileMode), 0);
    };
    constexpr uid_t otherUser = 65534;
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        std::function<void()> arrange;
        bool reading;       // the read fails (else the first write)
        const char* reason; // in the notice; empty: any
        bool needsRoot = false;
    } cases[] = {
        // The journal's folder cannot be made: a file stands in its way.
        {"FolderBlockedByAFile", [&] { qputenv("XDG_STATE_HOME", QFile::encodeName(stateFile)); }, false, ""},
        // The journal's own name is taken by a folder.
        {"JournalIsAFolder",
         [&] {
             useStateHome("state");
             ASSERT_TRUE(QDir().mkpath(journalPath()));
         },
         true, "not a file"},
        // Planted where others may write, or by another user, or reached
        // through a symbolic link: not trusted, so nothing is skipped.
        {"FolderWritableByGroup", [&] { plant("group-folder", 0770, 0600); }, true, "others may write to its folder"},
        {"FolderWritableByOthers", [&] { plant("others-folder", 0757, 0600); }, true, "others may write to its folder"},
        {"FileWritableByGroup", [&] { plant("group-file", 0700, 0620); }, true, "others may write to it"},
        {"FileWritableByOthers", [&] { plant("others-file", 0700, 0666); }, true, "others may write to it"},
        {"FileOfAnotherUser",
         [&] {
             plant("other-user-file", 0755, 0644);
             ASSERT_EQ(::chown(QFile::encodeName(journalPath()).constData(), otherUser, otherUser), 0);
         },
         true, "it belongs to another user", true},
        {"FolderOfAnotherUser",
         [&] {
             plant("other-user-folder", 0755, 0600);
             ASSERT_EQ(::chown(QFile::encodeName(importer::JournalFolder()).constData(), otherUser, otherUser), 0);
         },
         true, "its folder belongs to another user", true},
        {"FileIsASymbolicLink",
         [&] {
             useStateHome("linked-file");
             ASSERT_TRUE(QDir().mkpath(importer::JournalFolder()));
             const QString real = m_dir.filePath(QStringLiteral("real.journal"));
             writeJournal(real);
             ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0600), 0);
             ASSERT_TRUE(QFile::link(real, journalPath()));
         },
         true, "it is a symbolic link"},
        {"FolderIsASymbolicLink",
         [&] {
             const QString real = m_dir.filePath(QStringLiteral("real-state/keepasstovlt"));
             ASSERT_TRUE(QDir().mkpath(real));
             ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0700), 0);
             useStateHome("real-state");
             writeJournal(journalPath());
             ASSERT_EQ(::chmod(QFile::encodeName(journalPath()).constData(), 0600), 0);
             useStateHome("linked-folder");
             ASSERT_TRUE(QDir().mkpath(m_dir.filePath(QStringLiteral("linked-folder"))));
             ASSERT_TRUE(QFile::link(real, importer::JournalFolder()));
         },
         true, "its folder is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            std::fprintf(stderr, "note: %s needs root to give a file to another user; left out\n", c.name);
            continue;
        }
        ASSERT_TRUE(m_server->reset());
        c.arrange();
        const QByteArray plantedBefore = fileBytes(journalPath());
        AccountList accounts;
        for (int i = 1; i <= 3; ++i) {
            accounts.push_back(std::make_unique<KeePass2VltEntry>(
                QStringLiteral("%1 %2").arg(QString::fromLatin1(c.name), QString::number(i))));
            accounts.back()->setUuid(uuidOf(i));
        }
        RecordingFrontEnd frontEnd;
        const importer::ImportResult result = run(accounts, frontEnd, databaseId, SkipStored::Always);
        EXPECT_EQ(result.outcome, Outcome::Completed);
        EXPECT_EQ(result.skipped, 0);
        EXPECT_EQ(result.stored, 3);
        EXPECT_EQ(result.failed, 0);
        EXPECT_EQ(recordNames().size(), 3);
        // The report the user sees carries it once.
        ASSERT_FALSE(result.journalProblem.isEmpty());
        EXPECT_EQ(frontEnd.reportNotice, result.journalProblem);
        EXPECT_EQ(frontEnd.reportLines.count(result.journalProblem), 1);
        const QString start = c.reading ? importer::JournalReadErrorText(journalPath(), QStringLiteral("@"))
                                        : importer::JournalWriteErrorText(journalPath(), QStringLiteral("@"));
        EXPECT_TRUE(result.journalProblem.startsWith(start.left(start.indexOf(QLatin1Char('@')))))
            << result.journalProblem.toStdString();
        EXPECT_TRUE(*c.reason == '\0' ||
                    result.journalProblem.contains(QStringLiteral("(%1)").arg(QString::fromLatin1(c.reason))))
            << result.journalProblem.toStdString();
        EXPECT_TRUE(frontEnd.reportShown);
        EXPECT_TRUE(frontEnd.failures.isEmpty());
        // Nothing is added to a journal that is not trusted.
        EXPECT_EQ(fileBytes(journalPath()), plantedBefore);
    }
}

// ---------------------------------------------------------------------------
// A record stopped after it went out is in doubt: reported so, journaled so,
// and the next run counts it stored when the server refuses it as not unique,
// or stores it when the server never got it.

struct InDoubtCase {
    const char* name;
    const char* fault; // on the second account record: the server stores it and waits, or never stores it
    bool serverHeldIt;
};

void PrintTo(const InDoubtCase& c, std::ostream* out) {
    *out << c.name;
}

class InDoubtTest : public ResumeTest, public ::testing::WithParamInterface<InDoubtCase> {};

TEST_P(InDoubtTest, NextRunFindsOrSendsTheRecordInDoubt) {
    const InDoubtCase& c = GetParam();
    ASSERT_TRUE(m_server->setFaults(c.fault));
    const QString path = writeDatabase(QStringLiteral("doubt.kdb"), 3);
    QByteArray databaseId;
    AccountList first = load(path, databaseId);
    ASSERT_EQ(first.size(), 3u);

    // Stopped at once once the second record is out; the run goes on.
    RecordingFrontEnd stopped;
    stopped.abortAnswers = {Button::No};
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
    const importer::ImportResult firstResult = run(first, stopped, databaseId, SkipStored::Always);
    ASSERT_TRUE(clicked);
    EXPECT_EQ(firstResult.outcome, Outcome::Completed);
    EXPECT_EQ(firstResult.stored, 2);
    EXPECT_EQ(firstResult.failed, 0);
    EXPECT_EQ(firstResult.inDoubt, 1);
    EXPECT_TRUE(stopped.failures.isEmpty());
    ASSERT_EQ(firstResult.inDoubtRecords.size(), 1);
    EXPECT_EQ(firstResult.inDoubtRecords[0].label, QStringLiteral("Entry 2"));
    EXPECT_TRUE(stopped.reportLines.contains(QStringLiteral("In doubt:\t1")));
    EXPECT_TRUE(stopped.reportLines.contains(
        QStringLiteral("Entry 2:\t\tmay have been stored: look in the safebox (Stopped by the user)")))
        << stopped.reportLines.join(u'\n').toStdString();
    EXPECT_TRUE(first[1]->Selected());
    const QStringList lines = fileLines(journalPath());
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral("^0{32} %1 [0-9a-f]{64} in-doubt$").arg(QString::fromLatin1(first[1]->Uuid().toHex())))
            .match(lines[1])
            .hasMatch())
        << lines[1].toStdString();

    // The next run sends it again: refused as not unique, it is the one the
    // server stored; else it is stored now.
    ASSERT_TRUE(m_server->setFaults("[]"));
    QByteArray sameId;
    AccountList second = load(path, sameId);
    RecordingFrontEnd again;
    const importer::ImportResult result = run(second, again, sameId, SkipStored::Always);
    EXPECT_EQ(result.outcome, Outcome::Completed);
    EXPECT_EQ(result.skipped, 2);
    EXPECT_EQ(result.stored, 1);
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(result.inDoubt, 0);
    const QStringList found = c.serverHeldIt ? QStringList{QStringLiteral("Entry 2")} : QStringList();
    EXPECT_EQ(result.foundStored, found);
    EXPECT_EQ(again.reportLines.contains(QStringLiteral(
                  "Entry 2: already in the safebox from an earlier run that was stopped; counted as stored")),
              c.serverHeldIt)
        << again.reportLines.join(u'\n').toStdString();
    EXPECT_FALSE(second[1]->Selected());
    EXPECT_EQ(recordNames(),
              (QStringList{QStringLiteral("Entry 1"), QStringLiteral("Entry 2"), QStringLiteral("Entry 3")}));

    // Journaled stored: a third run skips all three.
    QByteArray thirdId;
    AccountList third = load(path, thirdId);
    RecordingFrontEnd last;
    EXPECT_EQ(run(third, last, thirdId, SkipStored::Always).skipped, 3);
}

const InDoubtCase inDoubtCases[] = {
    {"ServerHeldIt", R"([{"nth":2,"pathContains":"records/account","action":"delay","ms":20000}])", true},
    {"ServerNeverGotIt", R"([{"nth":2,"pathContains":"records/account","action":"hang"}])", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, InDoubtTest, ::testing::ValuesIn(inDoubtCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A "not unique" refusal means "stored" only for an entry the journal holds in
// doubt: for any other it stays a failure.
TEST_F(ResumeTest, NotUniqueIsAFailureForAnEntryNotInDoubt) {
    const QString path = writeDatabase(QStringLiteral("twice.kdb"), 2);
    QByteArray databaseId;
    AccountList accounts = load(path, databaseId);
    RecordingFrontEnd first;
    ASSERT_EQ(run(accounts, first, databaseId, SkipStored::Never).stored, 2);
    AccountList again = load(path, databaseId);
    RecordingFrontEnd second;
    const importer::ImportResult result = run(again, second, databaseId, SkipStored::Never);
    EXPECT_EQ(result.stored, 0);
    EXPECT_EQ(result.failed, 2);
    EXPECT_TRUE(result.foundStored.isEmpty());
}

// ---------------------------------------------------------------------------
// The journal file on its own.

TEST_F(ResumeTest, JournalPassesOverATornLineAndOtherDatabases) {
    const QString folder = m_dir.filePath(QStringLiteral("state/keepasstovlt"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    const QString path = folder + QStringLiteral("/target.journal");
    const QByteArray ours(32, '\x01');
    const QByteArray theirs(32, '\x02');
    const QByteArray sent(32, '\x5e');
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(ours.toHex() + ' ' + uuidOf(1).toHex() + '\n');
        file.write(theirs.toHex() + ' ' + uuidOf(2).toHex() + '\n');
        file.write("garbage\n");
        file.write(ours.toHex() + ' ' + uuidOf(3).toHex().left(10)); // killed mid-line
        file.close();
        ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    }
    {
        importer::Journal journal(path, ours);
        ASSERT_TRUE(done(journal.load()));
        EXPECT_EQ(journal.size(), 1);
        EXPECT_TRUE(journal.contains(uuidOf(1)));
        EXPECT_FALSE(journal.contains(uuidOf(2)));
        ASSERT_TRUE(done(journal.record(uuidOf(3), sent)));
        ASSERT_TRUE(done(journal.record(uuidOf(4), sent)));
    }
    // Folder and file closed to others by the first write.
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(path), 0600);
    importer::Journal reread(path, ours);
    ASSERT_TRUE(done(reread.load()));
    EXPECT_EQ(reread.size(), 3);
    EXPECT_TRUE(reread.contains(uuidOf(3)));
    EXPECT_TRUE(reread.contains(uuidOf(4)));
    EXPECT_EQ(fileLines(path).size(), 6);
}

// In-doubt lines carry a mark after the UUID; a later stored line settles the
// entry. A line of an unknown kind is passed over like a torn one.
TEST_F(ResumeTest, JournalKeepsEntriesInDoubtApart) {
    const QString path = m_dir.filePath(QStringLiteral("state/keepasstovlt/doubt.journal"));
    const QByteArray ours(32, '\x01');
    const QByteArray sent(32, '\x5e');
    const QByteArray none(16, '\0');
    {
        importer::Journal journal(path, ours);
        ASSERT_TRUE(done(journal.load()));
        ASSERT_TRUE(done(journal.record(uuidOf(1), sent)));
        ASSERT_TRUE(done(journal.recordInDoubt(uuidOf(2), sent)));
        ASSERT_TRUE(done(journal.recordInDoubt(uuidOf(3), sent)));
        ASSERT_TRUE(done(journal.record(uuidOf(3), sent)));
        EXPECT_TRUE(journal.inDoubt(uuidOf(2)));
        EXPECT_FALSE(journal.inDoubt(uuidOf(3)));
    }
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(none.toHex() + ' ' + uuidOf(4).toHex() + ' ' + sent.toHex() + " maybe\n");
        file.write(none.toHex() + ' ' + uuidOf(5).toHex() + ' ' + sent.toHex() + " in-doub\n");
    }
    EXPECT_EQ(fileLines(path)[1],
              QString::fromLatin1(none.toHex() + ' ' + uuidOf(2).toHex() + ' ' + sent.toHex() + " in-doubt"));
    importer::Journal reread(path, ours);
    ASSERT_TRUE(done(reread.load()));
    EXPECT_EQ(reread.size(), 2);
    EXPECT_TRUE(reread.contains(uuidOf(1)));
    EXPECT_FALSE(reread.contains(uuidOf(2)));
    EXPECT_TRUE(reread.inDoubt(uuidOf(2)));
    EXPECT_TRUE(reread.contains(uuidOf(3)));
    EXPECT_FALSE(reread.inDoubt(uuidOf(3)));
    for (const int unknown : {4, 5}) {
        EXPECT_FALSE(reread.contains(uuidOf(unknown)));
        EXPECT_FALSE(reread.inDoubt(uuidOf(unknown)));
    }
    EXPECT_FALSE(reread.inDoubt(uuidOf(1)));
}

TEST_F(ResumeTest, JournalFolderFollowsTheStateHome) {
    const ScopedEnv home("HOME", "/home/someone");
    const struct {
        QByteArray state; // empty: unset
        QString folder;
    } cases[] = {
        {"/var/tmp/st", QStringLiteral("/var/tmp/st/keepasstovlt")},
        {"/var/tmp/st/", QStringLiteral("/var/tmp/st/keepasstovlt")},
        {"", QStringLiteral("/home/someone/.local/state/keepasstovlt")},
        // A relative value is ignored.
        {"rel/state", QStringLiteral("/home/someone/.local/state/keepasstovlt")},
    };
    for (const auto& c : cases) {
        if (c.state.isEmpty()) {
            qunsetenv("XDG_STATE_HOME");
        } else {
            qputenv("XDG_STATE_HOME", c.state);
        }
        EXPECT_EQ(importer::JournalFolder(), c.folder) << c.state.toStdString();
    }
}

// The identity names one saved state of a file, under any name: a copy is the
// same, a file saved again (new seeds in its header) or one whose size alone
// differs is another; a file that cannot be read has none.
TEST_F(ResumeTest, DatabaseIdentityFollowsTheBytesNotTheName) {
    const QString path = writeDatabase(QStringLiteral("one.kdb"), 3);
    const QByteArray id = keepass::DatabaseIdentity(path);
    ASSERT_EQ(id.size(), 32);
    const QString copy = m_dir.filePath(QStringLiteral("renamed"));
    ASSERT_TRUE(QFile::copy(path, copy));
    EXPECT_EQ(keepass::DatabaseIdentity(copy), id);
    EXPECT_NE(keepass::DatabaseIdentity(writeDatabase(QStringLiteral("one.kdb"), 3)), id);

    // Past the first 4 KiB only the size tells two files apart.
    const QString big = m_dir.filePath(QStringLiteral("big"));
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(5000, 'k'));
    }
    const QByteArray bigId = keepass::DatabaseIdentity(big);
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(4500));
        file.write("x");
    }
    EXPECT_EQ(keepass::DatabaseIdentity(big), bigId);
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("k");
    }
    EXPECT_NE(keepass::DatabaseIdentity(big), bigId);
    EXPECT_TRUE(keepass::DatabaseIdentity(m_dir.filePath(QStringLiteral("missing.kdb"))).isEmpty());
}

TEST_F(ResumeTest, QuestionTextTakesTheNameAsItIs) {
    EXPECT_EQ(importer::SkipStoredQuestionText(12, QStringLiteral("50%2 off %1")),
              QStringLiteral("12 accounts of this database were already stored in \"50%2 off %1\" by an earlier "
                             "import. Skip them?"));
}

TEST_F(ResumeTest, ReportGivesTheSkippedCountAndTheNotice) {
    const QStringList lines = importer::ReportLines(
        {.target = QStringLiteral("Work"), .stored = 3, .skipped = 4, .notice = QStringLiteral("The journal ...")});
    EXPECT_EQ(
        lines,
        (QStringList{QStringLiteral("Imported to Work"), QString(), QStringLiteral("OK:\t\t3"),
                     QStringLiteral("Errors:\t0"), QStringLiteral("Skipped:\t4 (stored by an earlier import)"),
                     QString(), QStringLiteral("Details:"), QString(), QString(), QStringLiteral("The journal ...")}));

    // Accounts that a later run cannot resume: a line after the notice, and
    // before the closing line.
    const auto tail = [](const importer::Report& report) { return importer::ReportLines(report).mid(7); };
    EXPECT_EQ(tail({.target = QStringLiteral("Work"),
                    .stored = 1,
                    .notice = QStringLiteral("The journal ..."),
                    .notResumable = 1,
                    .closingLine = QStringLiteral("The end")}),
              (QStringList{QString(), QStringLiteral("The journal ..."), QString(),
                           QStringLiteral("1 account has no UUID of its own: a later import cannot tell whether it "
                                          "was stored, and sends it again."),
                           QString(), QStringLiteral("The end")}));
    EXPECT_EQ(tail({.target = QStringLiteral("Work"), .stored = 1, .notResumable = 4}),
              (QStringList{QString(), QStringLiteral("4 accounts have no UUID of their own: a later import cannot "
                                                     "tell whether they were stored, and sends them again.")}));
}

} // namespace
