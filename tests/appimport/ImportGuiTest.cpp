// Whole runs through the main window: the picker and the Import button against
// vlt-testserver (HTTP and HTTPS), with a database written by kdbwriter and
// loaded through the real KeePass library. Message boxes are answered by a
// script; the modal picker, notice and report are driven by a timer.

#include "FakePlatform.h"
#include "KdbWriter.h"
#include "NoTls.h"
#include "QtPrinters.h"
#include "RecordShapes.h"
#include "ReportStyle.h"
#include "SampleDatabases.h"
#include "ScriptedPrompt.h"
#include "TestServer.h"
#include "TextHelpers.h"
#include "app/MainWin.h"
#include "app/grid/AccountGrid.h"
#include "app/import/ExportingStatus.h"
#include "app/import/ImportController.h"
#include "app/import/NoBoxWin.h"
#include "app/import/ReportWin.h"
#include "app/import/SafeBoxList.h"
#include "server/Vlt.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace {

using prompt::Button;
using prompt::Kind;

using Box = testsupport::ScriptedPrompt::Box;
using testsupport::FakePlatform;
using testsupport::parseArray;
using testsupport::ScriptedPrompt;

// Acts on whichever modal window of the import is showing, from the event
// loop that shows it; remembers the order in which they appeared.
class ModalDriver {
public:
    ModalDriver() {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }
    // A later action for the same dialog replaces the earlier one.
    void watch(QDialog* dialog, std::function<void(QDialog*)> action) {
        for (auto& watched : m_watched) {
            if (watched.first == dialog) {
                watched.second = std::move(action);
                return;
            }
        }
        m_watched.emplace_back(dialog, std::move(action));
    }
    std::vector<QString> shown;

private:
    void poll() {
        for (auto& [dialog, action] : m_watched) {
            if (dialog->isVisible() && dialog->isModal()) {
                shown.push_back(dialog->objectName());
                action(dialog);
            }
        }
    }
    QTimer m_timer;
    std::vector<std::pair<QDialog*, std::function<void(QDialog*)>>> m_watched;
};

std::string allBytes(int repeat) {
    std::string data;
    for (int r = 0; r < repeat; ++r) {
        for (int b = 0; b < 256; ++b) {
            data.push_back(static_cast<char>(b));
        }
    }
    return data;
}

// The sample database: plain accounts, non-ASCII text in every field, two
// equal titles, an attachment with every byte value and a Backup group.
kdbwriter::Database sampleDatabase() {
    kdbwriter::Database db;
    db.groups = {{1, "General"}, {2, "Backup"}, {3, "Privé ✓"}};
    const auto entry = [](uint32_t group, const char* title, const char* url, const char* user, const char* password,
                          const char* notes) {
        kdbwriter::Entry e;
        e.groupId = group;
        e.title = title;
        e.url = url;
        e.username = user;
        e.password = password;
        e.notes = notes;
        return e;
    };
    kdbwriter::Entry files = entry(1, "Files", "", "", "", "");
    files.attachmentName = "doc.bin";
    files.attachmentData = allBytes(3);
    db.entries = {
        entry(1, "Mail", "https://mail.example/", "joe", "p@ss/\"word\\", "line1\nline2"),
        entry(3, "Zürich Ελλάδα ✓", "https://例え.jp/パス", "jürgen", "pässwörd€", "Grüße\r\n😀 tab\there"),
        entry(1, "Bank", "", "first", "1", ""),
        entry(1, "Bank", "", "second", "2", ""),
        files,
        entry(2, "Old mail", "https://old.example/", "joe", "old", ""),
        entry(1, "Left out", "", "nobody", "x", ""),
    };
    return db;
}

constexpr int kLeftOut = 6; // unticked by the user before the run

class GuiImport : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // The journals of stored entries stay with the test, never in the user's home.
        qputenv("XDG_STATE_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("state"))));
        if (GetParam()) {
            m_ca = std::make_unique<testsupport::TestCa>();
            ASSERT_TRUE(m_ca->valid()) << m_ca->error();
            testsupport::useTls(m_options, *m_ca);
            m_client.extraCaFile = QString::fromStdString(m_ca->caFile());
        }
    }

    // Starts the server and builds the main window, which makes the four import windows, as the program does.
    void start(const std::string& config = testsupport::defaultConfig()) {
        m_options.configJson = config;
        m_server = std::make_unique<testsupport::TestServer>(m_options);
        ASSERT_TRUE(m_server->start()) << m_server->error();
        m_platform = std::make_unique<FakePlatform>(m_dir.filePath(QStringLiteral("KeePassToVLT")));
        m_win = std::make_unique<MainWin>(m_prompt, m_platform.get());
        m_win->setClientSettings(m_client);
        m_picker = m_win->importController().safeBoxList();
        m_notice = m_win->importController().noBoxWin();
        m_status = m_win->importController().exportingStatus();
        m_report = m_win->importController().reportWin();
        m_win->show();
        m_win->form().edtVltUrl->setText(QString::fromStdString(m_server->baseUrl()));
        m_win->form().edtVltDomain->setText(QString::fromUtf8(testsupport::kDomain));
        m_win->form().edtVltUsername->setText(QString::fromUtf8(testsupport::kUser));
        m_win->form().edtVltPswd->setText(QString::fromUtf8(testsupport::kPassword));
        m_win->form().edtVltAccessKey->setText(QString::fromUtf8(testsupport::kAccessKey));
        // A dialog that a test does not expect must not hang it.
        m_driver.watch(m_picker, [](QDialog* dialog) { dialog->reject(); });
        m_driver.watch(m_notice, [](QDialog* dialog) { dialog->reject(); });
        // The report is read and closed as soon as it shows; its last line,
        // every entry accounted for, is kept apart.
        m_driver.watch(m_report, [this](QDialog* dialog) {
            readReport();
            dialog->accept();
        });
    }

    void load(const kdbwriter::Database& db = sampleDatabase()) {
        const QString path = m_dir.filePath(QStringLiteral("sample.kdb"));
        ASSERT_TRUE(kdbwriter::writeFile(path.toStdString(), db, {"master", kdbwriter::Cipher::Aes, 10, {}}));
        m_win->form().edtKeePassLib->setText(QStringLiteral(KEEPASSLIBC32_PATH));
        m_win->form().edtKeePassDbFilename->setText(path);
        m_win->form().edtKeePassPassword->setText(QStringLiteral("master"));
        m_win->btnLoadClick();
        ASSERT_EQ(m_win->accounts().size(), db.entries.size());
    }

    // An Import confirmed with Yes; further answers follow.
    void runImport(std::deque<Button> moreAnswers = {}) {
        m_prompt.answers = std::move(moreAnswers);
        m_prompt.answers.push_front(Button::Yes);
        m_win->btnImportClick();
    }

    void readReport() {
        QStringList lines = styledLines(*m_report->memReport->document());
        QString accounted;
        if (lines.size() >= 3 && lines.at(lines.size() - 3).isEmpty() &&
            lines.at(lines.size() - 2).contains(QStringLiteral(" accounted for: "))) {
            accounted = lines.at(lines.size() - 2);
            lines.remove(lines.size() - 3, 2);
        }
        m_accounted.push_back(accounted);
        m_reports.push_back(lines);
    }

    QJsonArray records() const { return parseArray(m_server->records()); }
    // An emptied server holds nothing the journals say was stored there.
    [[nodiscard]] bool forgetStoredEntries() const {
        return QDir(m_dir.filePath(QStringLiteral("state"))).removeRecursively();
    }
    int requestsTo(const QString& part) const { return testsupport::CountRequests(m_server->requests(), part); }
    QStringList markers() const {
        QStringList list;
        for (int i = 0; i < static_cast<int>(m_win->accounts().size()); ++i) {
            list << m_win->form().gridAccounts->accountModel().cellText(0, i + 1);
        }
        return list;
    }

    // A file beside the settings file (the test's folder).
    [[nodiscard]] QString testFile(const QString& name) const { return m_dir.filePath(name); }

    ScriptedPrompt m_prompt;
    ModalDriver m_driver;
    std::unique_ptr<MainWin> m_win;
    SafeBoxList* m_picker = nullptr;
    NoBoxWin* m_notice = nullptr;
    ExportingStatus* m_status = nullptr;
    ReportWin* m_report = nullptr;
    std::vector<QStringList> m_reports;
    std::vector<QString> m_accounted; // the last line of each report
    std::unique_ptr<testsupport::TestServer> m_server;

private:
    QTemporaryDir m_dir;
    vlt::ClientSettings m_client; // given to the window before it runs anything
    std::unique_ptr<testsupport::TestCa> m_ca;
    testsupport::ServerOptions m_options;
    std::unique_ptr<FakePlatform> m_platform;
};

QStringList summary(int stored, int failed, const QString& target = QStringLiteral("Work"), int inDoubt = 0) {
    QStringList lines{QStringLiteral("Imported to <b>") + target + QStringLiteral("</b>"), QString(),
                      QStringLiteral("<b>OK:\t\t%1</b>").arg(stored), QStringLiteral("<b>Errors:\t%1</b>").arg(failed)};
    if (inDoubt > 0) {
        lines << QStringLiteral("<b>In doubt:\t%1</b>").arg(inDoubt);
    }
    return lines << QString() << QStringLiteral("<u>Details:</u>") << QString();
}

// The window's last lines of a run stopped with accounts left.
QStringList brokenWithNotSent(int notSent) {
    return {QString(), QStringLiteral("<b>**** Broken by user ****</b>"), QString(),
            QStringLiteral("<b>%1 accounts not sent; import again to send them</b>").arg(notSent)};
}

} // namespace

TEST_P(GuiImport, StoresEveryTickedAccountOnceAndExactly) {
    start();
    load();
    m_win->accounts()[kLeftOut]->setSelected(false);
    m_win->form().gridAccounts->accountModel().accountChanged(kLeftOut);
    m_win->form().edtSafeBox->setText(QStringLiteral("Work"));

    // While the run goes on, nothing on the main window can start a second
    // run or load another database.
    bool checkedWhileRunning = false;
    m_prompt.onAsk = [&](const Box& box) {
        if (box.kind != Kind::Information || checkedWhileRunning) {
            return;
        }
        checkedWhileRunning = true;
        EXPECT_FALSE(m_win->form().btnImport->isEnabled());
        EXPECT_FALSE(m_win->form().btnLoad->isEnabled());
        EXPECT_FALSE(m_win->form().sbtnSafeboxes->isEnabled());
        const std::size_t asked = m_prompt.boxes.size();
        m_win->btnImportClick();
        m_win->sbtnSafeboxesClick();
        EXPECT_EQ(m_prompt.boxes.size(), asked);
    };
    runImport();
    ASSERT_TRUE(checkedWhileRunning);
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_EQ(m_prompt.boxes[0].text, QStringLiteral("Import accounts to \"Work\" safebox?"));
    EXPECT_EQ(m_prompt.boxes[0].buttons, prompt::Buttons(Button::Yes) | Button::No);

    ASSERT_EQ(m_reports.size(), 1u);
    EXPECT_EQ(m_reports[0], summary(5, 0) << QString());
    EXPECT_FALSE(m_status->isVisible());

    // Five records: four accounts and one file, every text as loaded.
    const QJsonArray stored = records();
    ASSERT_EQ(stored.size(), 5);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const keepass::KeePass2VltEntry& account = *m_win->accounts()[static_cast<std::size_t>(i)];
        const QJsonObject record = stored[i].toObject();
        const QJsonObject fields = record.value(QStringLiteral("fields")).toObject();
        EXPECT_EQ(record.value(QStringLiteral("safeboxId")).toInt(), testsupport::kWorkId);
        EXPECT_EQ(fields.value(QStringLiteral("name")).toString(), account.Title());
        EXPECT_EQ(fields.value(QStringLiteral("note")).toString(), account.Notes());
        EXPECT_EQ(fields.value(QStringLiteral("tags")).toString(), account.Tags());
        if (account.DataFilesCount() == 0) {
            EXPECT_EQ(record.value(QStringLiteral("kind")).toString(), QStringLiteral("account"));
            EXPECT_EQ(fields.value(QStringLiteral("serverAddress")).toString(), account.URL());
            EXPECT_EQ(fields.value(QStringLiteral("loginName")).toString(), account.UserName());
            EXPECT_EQ(fields.value(QStringLiteral("password")).toString(), account.Password());
        } else {
            EXPECT_EQ(record.value(QStringLiteral("kind")).toString(), QStringLiteral("file"));
            EXPECT_EQ(fields.value(QStringLiteral("file")).toString(), QStringLiteral("doc.bin"));
            const QJsonObject upload = record.value(QStringLiteral("upload")).toObject();
            EXPECT_EQ(QByteArray::fromBase64(upload.value(QStringLiteral("dataBase64")).toString().toLatin1()),
                      QByteArray::fromStdString(allBytes(3)));
        }
    }
    // The loaded texts are the database's own, so the server holds them too.
    const QJsonObject zurich = stored[1].toObject().value(QStringLiteral("fields")).toObject();
    EXPECT_EQ(zurich.value(QStringLiteral("name")).toString(), QStringLiteral("Zürich Ελλάδα ✓"));
    EXPECT_EQ(zurich.value(QStringLiteral("password")).toString(), QStringLiteral("pässwörd€"));
    EXPECT_EQ(zurich.value(QStringLiteral("note")).toString(), QStringLiteral("Grüße\r\n😀 tab\there"));
    EXPECT_EQ(zurich.value(QStringLiteral("tags")).toString(), QStringLiteral("Privé ✓"));
    EXPECT_NE(stored[2].toObject().value(QStringLiteral("fields")).toObject().value(QStringLiteral("name")),
              stored[3].toObject().value(QStringLiteral("fields")).toObject().value(QStringLiteral("name")));

    // Stored accounts end unticked in the list and the grid; the Backup entry
    // and the one the user unticked were never sent and keep their state.
    const QString off = grid::SelectionMark(false);
    EXPECT_EQ(markers(), QStringList({off, off, off, off, off, off, off}));
    for (std::size_t i = 0; i < m_win->accounts().size(); ++i) {
        EXPECT_FALSE(m_win->accounts()[i]->Selected()) << i;
    }

    // Import follows its rule after the run: nothing is ticked now.
    EXPECT_FALSE(m_win->form().btnImport->isEnabled());
}

// KeePass 2 databases written by other programs, loaded through the window with
// their key (a password and a key file; a password alone), go to the server
// exactly as their expected account lists say: every text, one file record per
// attachment with its bytes, and nothing from the recycle bin.
// No room beside the target field for a routes button: the settings file
// names a routes file, the field says so and the picker is off. Import sends
// each group to its route's safebox and nothing that no route takes; a route
// whose group the database lacks is shown, naming its line, and nothing is sent.
TEST_P(GuiImport, RoutesFromTheSettingsFileSendEachGroupToItsSafebox) {
    const QString routes = testFile(QStringLiteral("team.routes"));
    const auto writeText = [](const QString& path, const char* text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    };
    writeText(routes, "# the team\nGeneral = Ops\n");
    writeText(testFile(QStringLiteral("KeePassToVLT.ini")),
              ("[Vaultora]\nRoutes file=" + routes.toStdString() + "\n").c_str());
    std::vector<testsupport::BoxSpec> boxes = testsupport::defaultBoxes();
    boxes.push_back(testsupport::BoxSpec{20, "Ops", "SAFEBOX", "", {}});
    start(testsupport::makeConfig(testsupport::defaultUsers(), boxes));
    m_win->FormActivate(); // reads the settings file, as the program's first showing does
    load();
    EXPECT_EQ(m_win->form().edtSafeBox->text(), QStringLiteral("Routes from ") + routes);
    EXPECT_FALSE(m_win->form().sbtnSafeboxes->isEnabled());
    ASSERT_TRUE(m_win->form().btnImport->isEnabled());

    runImport();
    ASSERT_FALSE(m_prompt.boxes.empty());
    EXPECT_EQ(m_prompt.boxes.front().text,
              QStringLiteral("Import 5 accounts: Ops (5)?\n1 accounts have no route and are not sent."));
    const QJsonArray stored = records();
    EXPECT_EQ(stored.size(), 5);
    for (const QJsonValue record : stored) {
        EXPECT_EQ(record.toObject().value(QStringLiteral("safeboxId")).toInt(), 20);
    }
    ASSERT_EQ(m_reports.size(), 1U);
    EXPECT_TRUE(m_reports.front().join(QLatin1Char('\n')).contains(QStringLiteral("no route")))
        << m_reports.front().join(QLatin1Char('\n')).toStdString();

    writeText(routes, "General = Ops\n\nFinance = Ops\n");
    m_prompt.boxes.clear();
    m_win->btnImportClick();
    ASSERT_EQ(m_prompt.boxes.size(), 1U);
    EXPECT_EQ(m_prompt.boxes.front().text, QStringLiteral("team.routes:3: the database has no group \"Finance\""));
    EXPECT_EQ(records().size(), 5);
}

TEST_P(GuiImport, KeePass2DatabaseIsStoredExactly) {
    const testsupport::Sample cases[] = {
        testsupport::sample("kdbxweb/demo.kdbx"),        // custom fields, recycle bin, key file
        testsupport::sample("keepassxc/Format200.kdbx"), // two attachments on one entry
    };
    start();
    m_win->form().edtSafeBox->setText(QStringLiteral("Work"));
    for (const testsupport::Sample& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(m_server->reset());
        m_reports.clear();
        const QJsonArray expected =
            testsupport::ExpectedAccounts(testsupport::sampleFolder(c.format), QString::fromUtf8(c.file));
        ASSERT_FALSE(expected.isEmpty());

        m_win->form().edtKeePassLib->setText(QStringLiteral(KEEPASSLIBC32_PATH));
        m_win->form().edtKeePassDbFilename->setText(testsupport::samplePath(c));
        m_win->form().edtKeePassPassword->setText(testsupport::samplePassword(c));
        m_win->form().edtKeePassKeyFile->setText(testsupport::sampleKeyFile(c));
        ASSERT_TRUE(m_win->form().btnLoad->isEnabled());
        m_win->form().btnLoad->click();
        ASSERT_TRUE(m_prompt.boxes.empty()) << m_prompt.boxes.front().text.toStdString();
        ASSERT_EQ(m_win->accounts().size(), static_cast<std::size_t>(expected.size()));
        runImport();
        ASSERT_EQ(m_reports.size(), 1u);
        m_prompt.boxes.clear();

        // The records the expected accounts make, in order; the report counts records: one per attachment.
        const QJsonArray want = testsupport::ExpectedRecords(expected);
        EXPECT_EQ(m_reports[0], summary(static_cast<int>(want.size()), 0) << QString());
        const QJsonArray got = testsupport::StoredRecords(records());
        EXPECT_EQ(QJsonDocument(got).toJson().toStdString(), QJsonDocument(want).toJson().toStdString());
    }
}

// "Save receipt..." writes the receipt of the run the report shows, where
// the user chose, and says so when it cannot.
TEST_P(GuiImport, ReportSavesTheReceiptOfItsRun) {
    start();
    load();
    m_win->form().edtSafeBox->setText(QStringLiteral("Work"));
    ASSERT_TRUE(m_server->setFaults(R"([{"nth":2,"pathContains":"records/account","status":500,"body":"err,quota"}])"));
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const QString path = out.filePath(QStringLiteral("receipt.json"));
    std::deque<QString> chosen{out.filePath(QStringLiteral("no/such/folder.json")), path};
    QStringList suggested;
    m_win->importController().chooseReceiptFile = [&](QWidget*, const QString& suggestion) {
        suggested.append(suggestion);
        const QString next = chosen.front();
        chosen.pop_front();
        return next;
    };
    bool offered = false;
    m_driver.watch(m_report, [&](QDialog* dialog) {
        readReport();
        offered = m_report->btnSaveReceipt->isVisible() &&
                  m_report->btnSaveReceipt->text() == QStringLiteral("Save receipt...");
        m_report->btnSaveReceipt->click(); // a folder that does not exist
        m_report->btnSaveReceipt->click();
        dialog->accept();
    });
    runImport();
    ASSERT_EQ(m_reports.size(), 1u);
    EXPECT_TRUE(offered);
    EXPECT_TRUE(m_report->btnSaveReceipt->isHidden());
    EXPECT_EQ(m_accounted[0],
              QStringLiteral("<b>All 7 entries accounted for: 5 stored, 1 failed, 1 not sent (see the receipt).</b>"));
    ASSERT_EQ(suggested.size(), 2);
    EXPECT_TRUE(suggested[0].endsWith(QStringLiteral("/sample receipt.json"))) << suggested[0].toStdString();
    ASSERT_EQ(m_prompt.boxes.size(), 2u); // the confirmation, then the error
    EXPECT_TRUE(m_prompt.boxes[1].text.startsWith(QStringLiteral("Cannot write the receipt to ")))
        << m_prompt.boxes[1].text.toStdString();

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_FALSE(bytes.contains("p@ss")) << "a password went into the receipt";
    const QJsonObject receipt = QJsonDocument::fromJson(bytes).object();
    EXPECT_EQ(receipt.value(QStringLiteral("database")).toObject().value(QStringLiteral("file")).toString(),
              QStringLiteral("sample.kdb"));
    EXPECT_EQ(receipt.value(QStringLiteral("server")).toObject().value(QStringLiteral("user")).toString(),
              QString::fromUtf8(testsupport::kUser));
    QStringList outcomes;
    QSet<QString> ids;
    for (const QJsonValue entry : receipt.value(QStringLiteral("entries")).toArray()) {
        outcomes.append(entry.toObject().value(QStringLiteral("outcome")).toString());
        for (const QJsonValue record : entry.toObject().value(QStringLiteral("records")).toArray()) {
            ids.insert(record.toObject().value(QStringLiteral("id")).toString());
        }
    }
    EXPECT_EQ(outcomes, (QStringList{QStringLiteral("stored"), QStringLiteral("failed"), QStringLiteral("stored"),
                                     QStringLiteral("stored"), QStringLiteral("stored"), QStringLiteral("unticked"),
                                     QStringLiteral("stored")}));
    QSet<QString> held;
    for (const QJsonValue record : records()) {
        held.insert(QString::number(record.toObject().value(QStringLiteral("id")).toInteger()));
    }
    EXPECT_EQ(ids, held);
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, GuiImport, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("Https") : std::string("Http");
                         });

// The remaining runs need no TLS: they exercise the GUI's branches.
class GuiRun : public GuiImport {};
INSTANTIATE_TEST_SUITE_P(Http, GuiRun, ::testing::Values(false));

// Abort while the first account's login is out: the question comes at once,
// while the login goes on. Only Yes stops it (the account is then reported
// and the rest not sent); any other answer lets the run go on as if Abort had
// never been pressed.
TEST_P(GuiRun, AbortAnswers) {
    struct Case {
        const char* what;
        Button answer;
        // Mail's login (the second): it never answers, or answers late, so
        // the click always finds it out, however busy the machine.
        const char* fault;
        int stored;
        bool broken;
    };
    const Case cases[] = {
        {"No goes on", Button::No, R"([{"nth":2,"pathContains":"login","action":"delay","ms":1500}])", 5, false},
        {"Cancel goes on", Button::Cancel, R"([{"nth":2,"pathContains":"login","action":"delay","ms":1500}])", 5,
         false},
        {"closing the box goes on", Button::None, R"([{"nth":2,"pathContains":"login","action":"delay","ms":1500}])", 5,
         false},
        {"Yes stops the login at once", Button::Yes, R"([{"nth":2,"pathContains":"login","action":"hang"}])", 0, true},
    };
    start();
    load();
    m_win->accounts()[kLeftOut]->setSelected(false);
    m_win->form().edtSafeBox->setText(QStringLiteral("Work"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_server->reset());
        ASSERT_TRUE(forgetStoredEntries());
        ASSERT_TRUE(m_server->setFaults(c.fault));
        for (int i = 0; i < 5; ++i) {
            m_win->accounts()[static_cast<std::size_t>(i)]->setSelected(true);
        }
        m_prompt.boxes.clear();
        m_reports.clear();
        QTimer clickWhileOut;
        clickWhileOut.setInterval(10);
        QObject::connect(&clickWhileOut, &QTimer::timeout, [&] {
            if (requestsTo(QStringLiteral("login")) >= 2) {
                clickWhileOut.stop();
                m_status->btnAbort->click();
            }
        });
        int recordsWhenAsked = -1;
        m_prompt.onAsk = [&](const Box& box) {
            if (box.kind == Kind::Information) {
                clickWhileOut.start();
            } else {
                recordsWhenAsked = requestsTo(QStringLiteral("/records/"));
            }
        };
        runImport({c.answer});
        ASSERT_EQ(m_prompt.boxes.size(), 2u);
        EXPECT_EQ(m_prompt.boxes[1].kind, Kind::Confirmation);
        EXPECT_EQ(m_prompt.boxes[1].text, QStringLiteral("Do you want to abort the import?"));
        EXPECT_EQ(m_prompt.boxes[1].buttons, prompt::Buttons(Button::Yes) | Button::No | Button::Cancel);
        if (c.broken) {
            // Asked before the hung login gave up.
            EXPECT_EQ(recordsWhenAsked, 0);
        }
        EXPECT_EQ(records().size(), c.stored);
        ASSERT_EQ(m_reports.size(), 1u);
        QStringList expected = summary(c.stored, c.broken ? 1 : 0);
        if (c.broken) {
            expected << QStringLiteral("Mail:\t\t\t<i>Stopped by the user</i>") << brokenWithNotSent(4);
        }
        EXPECT_EQ(m_reports[0], expected << QString());
        EXPECT_EQ(m_win->accounts()[0]->Selected(), c.broken);
        // The next run starts without an abort request.
        EXPECT_FALSE(m_status->aborted());
        EXPECT_EQ(m_status->stOK->text(), QStringLiteral("0"));
    }
}

// The report names the safebox the run resolved, as the confirmation does,
// not the text typed into the target field.
TEST_P(GuiRun, ReportNamesTheResolvedSafebox) {
    start();
    load();
    m_win->accounts()[kLeftOut]->setSelected(false);
    m_win->form().edtSafeBox->setText(QStringLiteral("work"));
    runImport();
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_EQ(m_prompt.boxes[0].text, QStringLiteral("Import accounts to \"Work\" safebox?"));
    ASSERT_EQ(m_reports.size(), 1u);
    EXPECT_EQ(m_reports[0], summary(5, 0) << QString());
}

TEST_P(GuiRun, FailedRecordsAreReportedAndStayTicked) {
    // The first account record and the first upload are refused.
    start(
        testsupport::defaultConfig(R"([{"nth":1,"pathContains":"records/account","status":500,"body":"err, Disk full"},
                                         {"nth":1,"pathContains":"upload/file","status":400,"body":"err,bad upload"}])"));
    load();
    m_win->form().edtSafeBox->setText(QStringLiteral("Work"));
    m_win->accounts()[kLeftOut]->setSelected(false);
    runImport();
    ASSERT_EQ(m_reports.size(), 1u);
    const QString diskFull = vlt::TranslateServerMessage(QStringLiteral(" Disk full"), QString(), QString(), -1);
    // The upload failed after its file record was created: the line says so.
    const QString badUpload =
        vlt::TranslateServerMessage(QStringLiteral("bad upload"), QString(), QStringLiteral("doc.bin"), -1) +
        importer::CreatedWithoutContentNote();
    EXPECT_EQ(m_reports[0], summary(3, 2)
                                << QStringLiteral("Mail:\t\t\t<i>") + diskFull + QStringLiteral("</i>")
                                << QStringLiteral("<i>Files:\t\t\t") + badUpload + QStringLiteral("</i>") << QString());
    EXPECT_TRUE(m_win->accounts()[0]->Selected());
    EXPECT_TRUE(m_win->accounts()[4]->Selected());
    EXPECT_FALSE(m_win->accounts()[1]->Selected());
    EXPECT_EQ(markers().at(0), grid::SelectionMark(true));
}

TEST_P(GuiRun, WindowsKeepPaintingDuringASlowRequest) {
    // One account record takes a while to be answered.
    start(testsupport::defaultConfig(R"([{"nth":1,"pathContains":"records/account","action":"delay","ms":800}])"));
    load();
    m_win->form().edtSafeBox->setText(QStringLiteral("Work"));
    int ticksWhileRunning = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ticksWhileRunning += m_win->isRunning() ? 1 : 0; });
    ticker.start(20);
    runImport();
    ASSERT_EQ(m_reports.size(), 1u);
    // The run pumps once per ticked account; far more turns of the event loop
    // mean that it kept turning while the request was out.
    EXPECT_GE(ticksWhileRunning, 15);
}

TEST_P(GuiRun, RunsThatEndBeforeTheLoopShowNoReport) {
    struct Case {
        const char* what;
        QString password;
        QString target;
        bool tlsMissing;
        const char* box; // prefix of the only box shown
    };
    const Case cases[] = {
        {"unknown safebox", QStringLiteral("pw"), QStringLiteral("Nope"), false, "Cannot find \"Nope\" safebox?"},
        {"empty target", QStringLiteral("pw"), QString(), false, "Cannot find \"\" safebox?"},
        {"wrong password", QStringLiteral("wrong"), QStringLiteral("Work"), false, "Connection error: "},
        {"no TLS", QStringLiteral("pw"), QStringLiteral("Work"), true, "Could not load"},
    };
    start();
    load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_server->reset());
        m_win->setClientSettings(vlt::ClientSettings{});
        std::optional<testsupport::NoTls> noTls;
        if (c.tlsMissing) {
            noTls.emplace();
        }
        m_win->form().edtVltPswd->setText(c.password);
        m_win->form().edtSafeBox->setText(c.target);
        m_prompt.boxes.clear();
        runImport();
        ASSERT_EQ(m_prompt.boxes.size(), 1u);
        EXPECT_EQ(m_prompt.boxes[0].kind, Kind::Error);
        EXPECT_TRUE(m_prompt.boxes[0].text.startsWith(QString::fromUtf8(c.box)))
            << m_prompt.boxes[0].text.toStdString();
        EXPECT_TRUE(m_reports.empty());
        EXPECT_TRUE(m_report->memReport->document()->isEmpty());
        EXPECT_EQ(records().size(), 0);
        EXPECT_FALSE(m_status->isVisible());
        EXPECT_FALSE(m_win->isRunning());
    }
    // The empty target is refused before any listing.
    EXPECT_EQ(requestsTo(QStringLiteral("safe/boxes")), 0);
}

// While a run goes on the server fields take no typing (the run opens its
// sessions from them); afterwards Import follows its rule and the focus is
// back where it was, or on the next control when that one is off now.
TEST_P(GuiRun, ServerFieldsAreReadOnlyDuringARunAndFocusReturnsAfterIt) {
    start(testsupport::defaultConfig(
        R"([{"nth":1,"pathContains":"records/account","status":500,"body":"err, Disk full"}])"));
    load();
    m_win->form().edtSafeBox->setText(QStringLiteral("Work"));
    m_win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_win.get()));
    QLineEdit* const fields[] = {m_win->form().edtVltUrl, m_win->form().edtVltDomain, m_win->form().edtVltUsername,
                                 m_win->form().edtVltPswd, m_win->form().edtVltAccessKey};
    QStringList before;
    for (QLineEdit* field : fields) {
        before << field->text();
    }
    struct Case {
        const char* what;
        QWidget* focus;
        QWidget* focusAfter;
        bool importAfter;
    };
    // The first run's first account is refused and stays ticked; the second
    // run stores it, which leaves nothing ticked.
    const Case cases[] = {
        {"from Import, something left to send", m_win->form().btnImport, m_win->form().btnImport, true},
        {"from Import, nothing left", m_win->form().btnImport, m_win->form().btnClose, false},
        {"from the password field", m_win->form().edtVltPswd, m_win->form().edtVltPswd, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!m_win->form().btnImport->isEnabled()) {
            m_win->gridAccountsFixedCellClick(0, 6); // the Backup entry, never sent yet
        }
        ASSERT_TRUE(m_win->form().btnImport->isEnabled());
        c.focus->setFocus(Qt::MouseFocusReason);
        m_prompt.onAsk = [&](const Box& box) {
            if (box.kind != Kind::Information) {
                return;
            }
            for (QLineEdit* field : fields) {
                EXPECT_TRUE(field->isReadOnly()) << field->objectName().toStdString();
                QTest::keyClick(field, Qt::Key_End);
                QTest::keyClick(field, Qt::Key_Backspace);
                QTest::keyClicks(field, QStringLiteral("typed"));
            }
        };
        runImport();
        ASSERT_EQ(m_reports.size(), 1u);
        m_reports.clear();
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(fields[i]->text(), before[i]) << fields[i]->objectName().toStdString();
            EXPECT_FALSE(fields[i]->isReadOnly());
        }
        EXPECT_EQ(m_win->form().btnImport->isEnabled(), c.importAfter);
        EXPECT_EQ(m_win->focusWidget(), c.focusAfter)
            << (m_win->focusWidget() ? m_win->focusWidget()->objectName().toStdString() : "");
        EXPECT_FALSE(m_win->form().edtKeePassLib->hasSelectedText());
    }
}

// Esc in the progress window, or Enter on its Abort, keyed in while the run
// goes on: the abort question comes as after a click, over a progress window
// that is still shown, and Yes breaks the run off.
TEST_P(GuiRun, KeysInTheProgressWindowAskForTheAbort) {
    const Qt::Key keys[] = {Qt::Key_Escape, Qt::Key_Return};
    start();
    load();
    m_win->form().edtSafeBox->setText(QStringLiteral("Work"));
    for (const Qt::Key key : keys) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(m_server->reset());
        ASSERT_TRUE(forgetStoredEntries());
        for (int i = 0; i < 5; ++i) {
            m_win->accounts()[static_cast<std::size_t>(i)]->setSelected(true);
        }
        m_prompt.boxes.clear();
        m_reports.clear();
        bool shownWhenAsked = false;
        m_prompt.onAsk = [&](const Box& box) {
            if (box.kind == Kind::Information) {
                // The key goes where the platform sends it: to the window,
                // which hands it to its focused control.
                QTimer::singleShot(0, m_status, [this, key] { QTest::keyClick(m_status->windowHandle(), key); });
            } else if (box.kind == Kind::Confirmation) {
                shownWhenAsked = m_status->isVisible();
            }
        };
        runImport({Button::Yes});
        ASSERT_EQ(m_prompt.boxes.size(), 2u);
        EXPECT_EQ(m_prompt.boxes[1].text, QStringLiteral("Do you want to abort the import?"));
        EXPECT_TRUE(shownWhenAsked);
        EXPECT_LT(records().size(), 5);
        ASSERT_EQ(m_reports.size(), 1u);
        EXPECT_TRUE(m_reports[0].contains(QStringLiteral("<b>**** Broken by user ****</b>")));
    }
}

TEST_P(GuiRun, PickerChoosesFromTheServersTree) {
    start();
    QSignalSpy changes(m_win->form().edtSafeBox, &QLineEdit::textChanged);
    QStringList listed;
    std::function<void(SafeBoxList*)> choose;
    m_driver.watch(m_picker, [&](QDialog*) {
        listed.clear();
        for (int i = 0; i < m_picker->lbSafeBoxes->count(); ++i) {
            listed << m_picker->lbSafeBoxes->item(i)->text();
        }
        EXPECT_EQ(m_picker->lbSafeBoxes->currentRow(), 0);
        choose(m_picker);
    });
    const auto doubleClick = [](const QString& name) {
        return [name](SafeBoxList* dialog) {
            QListWidgetItem* item = dialog->lbSafeBoxes->findItems(name, Qt::MatchExactly).value(0);
            ASSERT_NE(item, nullptr);
            const QPoint at = dialog->lbSafeBoxes->visualItemRect(item).center();
            QTest::mouseClick(dialog->lbSafeBoxes->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(dialog->lbSafeBoxes->viewport(), Qt::LeftButton, {}, at);
        };
    };

    // OK with item 0 untouched takes the first listed safebox.
    choose = [](SafeBoxList* dialog) { QTest::keyClick(dialog->lbSafeBoxes, Qt::Key_Return); };
    m_win->sbtnSafeboxesClick();
    EXPECT_TRUE(listed.contains(QStringLiteral("Team/Projects")));
    EXPECT_TRUE(listed.contains(QString::fromUtf8("Shared ● bob")));
    EXPECT_FALSE(listed.contains(QStringLiteral("Team"))); // a container is no safebox
    ASSERT_FALSE(listed.isEmpty());
    EXPECT_EQ(m_win->form().edtSafeBox->text(), listed.first());
    EXPECT_EQ(m_win->focusWidget(), m_win->form().edtSafeBox);
    EXPECT_EQ(changes.count(), 1);

    // A double-click takes the item under the pointer.
    choose = doubleClick(QStringLiteral("Team/Projects"));
    m_win->sbtnSafeboxesClick();
    EXPECT_EQ(m_win->form().edtSafeBox->text(), QStringLiteral("Team/Projects"));
    EXPECT_EQ(changes.count(), 2);

    // Cancel keeps the earlier choice; so does choosing it again, without
    // running the field's change handler.
    choose = [](SafeBoxList* dialog) { QTest::keyClick(dialog->lbSafeBoxes, Qt::Key_Escape); };
    m_win->sbtnSafeboxesClick();
    choose = doubleClick(QStringLiteral("Team/Projects"));
    m_win->sbtnSafeboxesClick();
    EXPECT_EQ(m_win->form().edtSafeBox->text(), QStringLiteral("Team/Projects"));
    EXPECT_EQ(changes.count(), 2);

    // The picker logs in without the access key.
    for (const QJsonValue request : parseArray(m_server->requests())) {
        for (const QJsonValue header : request.toObject().value(QStringLiteral("headers")).toArray()) {
            EXPECT_NE(header.toArray().at(0).toString().toLower(), QStringLiteral("vlt-access-code"));
        }
    }
    EXPECT_EQ(m_driver.shown, std::vector<QString>(4, QStringLiteral("SafeBoxList")));
    EXPECT_TRUE(m_prompt.boxes.empty());
}

// Two safeboxes listed under one name: the one picked is the one imported
// to, a name typed (or a pick forgotten) is refused as ambiguous, a picked
// entry no longer listed under its name is not found, and a name with an
// invisible character is shown escaped in the picker, the field and the
// question.
TEST_P(GuiRun, ThePickedSafeboxIsTheOneImportedTo) {
    using testsupport::BoxSpec;
    const auto config = [](int secondWorkId) {
        return testsupport::makeConfig(testsupport::defaultUsers(), {BoxSpec{2, "Work", "SAFEBOX", "", {}},
                                                                     BoxSpec{secondWorkId, "Work", "SAFEBOX", "", {}},
                                                                     BoxSpec{50, "Private\u200b", "SAFEBOX", "", {}}});
    };
    start(config(7));
    load();
    int row = 0;
    QStringList listed;
    m_driver.watch(m_picker, [&](QDialog*) {
        listed.clear();
        for (int i = 0; i < m_picker->lbSafeBoxes->count(); ++i) {
            listed << m_picker->lbSafeBoxes->item(i)->text();
        }
        m_picker->lbSafeBoxes->setCurrentRow(row);
        QTest::keyClick(m_picker->lbSafeBoxes, Qt::Key_Return);
    });
    // Every account ticked again, on an empty server.
    const auto importAll = [&] {
        ASSERT_TRUE(m_server->reset());
        ASSERT_TRUE(forgetStoredEntries());
        for (const auto& account : m_win->accounts()) {
            account->setSelected(true);
        }
        m_prompt.boxes.clear();
        m_reports.clear();
        runImport();
    };
    const auto storedIn = [&] {
        QSet<int> ids;
        for (const QJsonValue record : records()) {
            ids.insert(record.toObject().value(QStringLiteral("safeboxId")).toInt());
        }
        return ids;
    };

    for (const auto& [pickRow, id] : {std::pair{0, 2}, std::pair{1, 7}}) {
        SCOPED_TRACE(id);
        row = pickRow;
        m_win->sbtnSafeboxesClick();
        EXPECT_EQ(m_win->form().edtSafeBox->text(), QStringLiteral("Work"));
        importAll();
        ASSERT_FALSE(m_prompt.boxes.empty());
        EXPECT_EQ(m_prompt.boxes[0].text, QStringLiteral("Import accounts to \"Work\" safebox?"));
        EXPECT_EQ(storedIn(), QSet<int>{id});
        EXPECT_EQ(m_reports.size(), 1u);
    }
    EXPECT_EQ(listed, (QStringList{QStringLiteral("Work"), QStringLiteral("Work"), QStringLiteral("Private\\u200B")}));

    // Another user name forgets the pick, even when the same one is typed again.
    m_win->form().edtVltUsername->setText(QStringLiteral("someone"));
    m_win->form().edtVltUsername->setText(QString::fromUtf8(testsupport::kUser));
    importAll();
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_EQ(m_prompt.boxes[0].kind, Kind::Error);
    EXPECT_EQ(m_prompt.boxes[0].text,
              QStringLiteral("\"Work\" fits more than one safebox; none is taken:\n\"Work\" (id 2)\n\"Work\" (id 7)"));
    EXPECT_TRUE(records().isEmpty());
    EXPECT_TRUE(m_reports.empty());

    // The name shows its invisible character; the server gets the name as listed.
    row = 2;
    m_win->sbtnSafeboxesClick();
    EXPECT_EQ(m_win->form().edtSafeBox->text(), QStringLiteral("Private\\u200B"));
    importAll();
    ASSERT_FALSE(m_prompt.boxes.empty());
    EXPECT_EQ(m_prompt.boxes[0].text, QStringLiteral("Import accounts to \"Private\\u200B\" safebox?"));
    EXPECT_EQ(storedIn(), QSet<int>{50});
    ASSERT_EQ(m_reports.size(), 1u);
    EXPECT_EQ(m_reports[0].value(0), QStringLiteral("Imported to <b>Private\\u200B</b>"));

    // The entry picked is no longer listed under its name: not found, nothing sent.
    row = 1;
    m_win->sbtnSafeboxesClick();
    m_server->options().configJson = config(8);
    ASSERT_TRUE(m_server->restart()) << m_server->error();
    importAll();
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_EQ(m_prompt.boxes[0].text, QStringLiteral("Cannot find \"Work\" safebox?"));
    EXPECT_TRUE(records().isEmpty());
}

TEST_P(GuiRun, PickerFailuresAndTheNoSafeboxNotice) {
    start(testsupport::makeConfig(testsupport::defaultUsers(), {}));
    m_driver.watch(m_picker, [](QDialog* dialog) { dialog->reject(); });
    m_driver.watch(m_notice, [](QDialog* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });
    m_win->form().edtSafeBox->setText(QStringLiteral("Earlier"));

    m_win->sbtnSafeboxesClick();
    EXPECT_EQ(m_driver.shown, std::vector<QString>{QStringLiteral("NoBoxWin")});
    EXPECT_TRUE(m_prompt.boxes.empty());

    m_win->form().edtVltPswd->setText(QStringLiteral("wrong"));
    m_win->sbtnSafeboxesClick();
    {
        const testsupport::NoTls noTls;
        m_win->form().edtVltPswd->setText(QStringLiteral("pw"));
        m_win->sbtnSafeboxesClick();
    }

    ASSERT_EQ(m_prompt.boxes.size(), 2u);
    EXPECT_TRUE(m_prompt.boxes[0].text.startsWith(QStringLiteral("Connection error: ")));
    EXPECT_GT(m_prompt.boxes[0].text.size(), QStringLiteral("Connection error: ").size());
    EXPECT_TRUE(m_prompt.boxes[1].text.startsWith(QStringLiteral("Could not load")));
    EXPECT_EQ(m_driver.shown.size(), 1u); // no dialog after a failed login
    EXPECT_EQ(m_win->form().edtSafeBox->text(), QStringLiteral("Earlier"));
}

// However the waiting loop is left, the helper thread is joined first: an
// error raised by an event handler while a request is out must neither end
// the program (a joinable thread destroyed) nor leave the request running.
TEST_P(GuiRun, BlockingCallIsJoinedWhenTheWaitingLoopIsLeftByAnError) {
    start();
    ImportController& frontEnd = m_win->importController();
    std::atomic<bool> callEnded{false};
    QTimer::singleShot(20, [] { throw std::runtime_error("event handler failed"); });
    EXPECT_THROW(frontEnd.runBlocking([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        callEnded = true;
    }),
                 std::runtime_error);
    EXPECT_TRUE(callEnded.load());
}

// Abort during a record's transfer asks at once, while the transfer goes on.
// Yes stops it: the record went out, so the account is in doubt (still
// ticked, reported so) and the rest is not sent. No lets it finish: the
// account is stored, unticked and counted. Any other input meanwhile is
// dropped, so the server fields cannot change under the run.
TEST_P(GuiRun, AbortDuringATransferAsksFirstAndOnlyYesStopsIt) {
    struct Case {
        const char* what;
        Button answer;
        const char* fault; // Mail's record: never answered, or answered late
        int stored;
        bool broken;
    };
    const Case cases[] = {
        {"Yes stops the transfer", Button::Yes, R"([{"nth":1,"pathContains":"records/account","action":"hang"}])", 0,
         true},
        {"No lets it finish", Button::No, R"([{"nth":1,"pathContains":"records/account","action":"delay","ms":1500}])",
         5, false},
    };
    start();
    load();
    m_win->accounts()[kLeftOut]->setSelected(false);
    m_win->form().edtSafeBox->setText(QStringLiteral("Work"));
    const QString url = m_win->form().edtVltUrl->text();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_server->reset());
        ASSERT_TRUE(forgetStoredEntries());
        ASSERT_TRUE(m_server->setFaults(c.fault));
        for (int i = 0; i < 5; ++i) {
            m_win->accounts()[static_cast<std::size_t>(i)]->setSelected(true);
        }
        m_prompt.boxes.clear();
        m_reports.clear();
        // Once the first record is out, the user types into a server field
        // and clicks Abort.
        QTimer watcher;
        watcher.setInterval(20);
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            if (requestsTo(QStringLiteral("records/account")) < 1) {
                return;
            }
            watcher.stop();
            QTest::keyClicks(m_win->form().edtVltUrl, QStringLiteral("x"));
            QTest::mouseClick(m_status->btnAbort, Qt::LeftButton);
        });
        m_prompt.onAsk = [&](const Box& box) {
            if (box.kind == Kind::Information) {
                watcher.start();
            }
        };
        runImport({c.answer});

        ASSERT_EQ(m_prompt.boxes.size(), 2u);
        EXPECT_EQ(m_prompt.boxes[1].text, QStringLiteral("Do you want to abort the import?"));
        EXPECT_EQ(m_win->form().edtVltUrl->text(), url);
        EXPECT_EQ(m_win->accounts()[0]->Selected(), c.broken);
        EXPECT_EQ(markers().at(0), grid::SelectionMark(c.broken));
        ASSERT_EQ(m_reports.size(), 1u);
        QStringList expected = summary(c.stored, 0, QStringLiteral("Work"), c.broken ? 1 : 0);
        if (c.broken) {
            expected << QStringLiteral("Mail:\t\t\t<i>may have been stored: look in the safebox (Stopped by the "
                                       "user)</i>")
                     << brokenWithNotSent(4);
        }
        EXPECT_EQ(m_reports[0], expected << QString());
        // The hung record never reached the store; the late one did, once.
        EXPECT_EQ(records().size(), c.stored);
    }
}

// A server that asks to wait: the progress window says so on its account
// line, and Abort (Yes) ends the wait at once. The record waited for was
// refused by the server, so it is not in doubt and is not sent again.
TEST_P(GuiRun, AbortEndsAWaitForABusyServer) {
    start();
    load();
    m_win->accounts()[kLeftOut]->setSelected(false);
    m_win->form().edtSafeBox->setText(QStringLiteral("Work"));
    // An hour asked: a minute at most is waited, which the test must not sit out.
    ASSERT_TRUE(m_server->setFaults(
        R"([{"nth":1,"pathContains":"records/account","status":503,"headers":{"Retry-After":"3600"}}])"));
    QString shown;
    QTimer watcher;
    watcher.setInterval(20);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (!m_status->stAccount->text().startsWith(QStringLiteral("Server busy"))) {
            return;
        }
        watcher.stop();
        shown = m_status->stAccount->text();
        QTest::mouseClick(m_status->btnAbort, Qt::LeftButton);
    });
    m_prompt.onAsk = [&](const Box& box) {
        if (box.kind == Kind::Information) {
            watcher.start();
        }
    };
    runImport({Button::Yes});

    EXPECT_EQ(shown, QStringLiteral("Server busy, waiting 60 s"));
    ASSERT_EQ(m_prompt.boxes.size(), 2u);
    EXPECT_EQ(m_prompt.boxes[1].text, QStringLiteral("Do you want to abort the import?"));
    EXPECT_EQ(requestsTo(QStringLiteral("records/account")), 1);
    EXPECT_TRUE(records().isEmpty());
    EXPECT_TRUE(m_win->accounts()[0]->Selected());
    ASSERT_EQ(m_reports.size(), 1u);
    EXPECT_EQ(m_reports[0].mid(0, 4), summary(0, 1).mid(0, 4));
    EXPECT_TRUE(m_reports[0].join(QLatin1Char('\n')).contains(QStringLiteral("Stopped by the user")));
}

// The progress window's title gives the pace the run reports, and a new run
// starts without the last one's.
TEST_P(GuiRun, ProgressTitleGivesThePace) {
    start();
    ImportController& frontEnd = m_win->importController();
    frontEnd.showProgress();
    EXPECT_EQ(m_status->windowTitle(), QStringLiteral("Importing"));
    frontEnd.showPace(importer::RunPace{42, 7602, 1000});
    EXPECT_EQ(m_status->windowTitle(), QStringLiteral("Importing - 42 accounts/s, about 3 min left"));
    frontEnd.hideProgress();
    frontEnd.showProgress();
    EXPECT_EQ(m_status->windowTitle(), QStringLiteral("Importing"));
    frontEnd.hideProgress();
}

// A second run of the same database asks, before its confirmation, whether
// to skip what the first one stored: Yes unticks those rows at once, No sends
// every ticked account again, Cancel (which Esc presses) imports nothing. The
// first run, with nothing journaled, does not ask.
TEST_P(GuiRun, SecondRunAsksBeforeSkippingWhatAnEarlierRunStored) {
    const struct {
        const char* what;
        Button answer;
        bool sent;
        int failed; // the stored ones sent again are refused as not unique
    } cases[] = {
        {"Yes skips them", Button::Yes, true, 0},
        {"No sends them again", Button::No, true, 4},
        {"Cancel imports nothing", Button::Cancel, false, 0},
        {"A box closed otherwise imports nothing", Button::None, false, 0},
    };
    start();
    m_win->form().edtSafeBox->setText(QStringLiteral("Work"));
    const QString confirmation = QStringLiteral("Import accounts to \"Work\" safebox?");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(m_server->reset());
        ASSERT_TRUE(forgetStoredEntries());
        // The second account ("Zürich ...") fails; the other four ticked ones are stored.
        ASSERT_TRUE(
            m_server->setFaults(R"([{"nth":2,"pathContains":"records/account","status":500,"body":"err,busy"}])"));
        load();
        m_win->accounts()[kLeftOut]->setSelected(false);
        m_prompt.boxes.clear();
        m_reports.clear();
        runImport();
        ASSERT_EQ(records().size(), 4);
        ASSERT_EQ(m_prompt.boxes.size(), 1u);
        EXPECT_EQ(m_prompt.boxes[0].text, confirmation);

        // The same file loaded again: the ticks are the database's own again.
        ASSERT_TRUE(m_server->setFaults("[]"));
        m_win->btnLoadClick();
        ASSERT_EQ(m_win->accounts().size(), sampleDatabase().entries.size());
        m_win->accounts()[kLeftOut]->setSelected(false);
        m_win->form().gridAccounts->accountModel().accountChanged(kLeftOut);
        const QStringList before = markers();
        const QString off = before.at(kLeftOut);
        QStringList atConfirmation;
        m_prompt.onAsk = [&](const Box& box) {
            if (box.text == confirmation) {
                atConfirmation = markers();
            }
        };
        m_prompt.boxes.clear();
        m_reports.clear();
        m_prompt.answers = {c.answer, Button::Yes};
        m_win->btnImportClick();
        m_prompt.onAsk = nullptr;

        ASSERT_EQ(m_prompt.boxes.size(), c.sent ? 2u : 1u);
        EXPECT_EQ(m_prompt.boxes[0].kind, Kind::Confirmation);
        EXPECT_EQ(m_prompt.boxes[0].text, QStringLiteral("4 accounts of this database were already stored in "
                                                         "\"Work\" by an earlier import. Skip them?"));
        EXPECT_EQ(m_prompt.boxes[0].buttons, Button::Yes | Button::No | Button::Cancel);
        if (!c.sent) {
            EXPECT_EQ(records().size(), 4);
            EXPECT_TRUE(m_reports.empty());
            EXPECT_EQ(markers(), before);
            continue;
        }
        EXPECT_EQ(m_prompt.boxes[1].text, confirmation);
        QStringList expected = before;
        if (c.answer == Button::Yes) {
            for (const int row : {0, 2, 3, 4}) {
                expected[row] = off;
            }
        }
        EXPECT_EQ(atConfirmation, expected);
        EXPECT_EQ(records().size(), 5);
        ASSERT_EQ(m_reports.size(), 1u);
        // The skipped accounts are counted under the others, as kdb2vlt counts them.
        QStringList head = summary(1, c.failed);
        if (c.answer == Button::Yes) {
            head.insert(4, QStringLiteral("<b>Skipped:\t4 (stored by an earlier import)</b>"));
        }
        EXPECT_EQ(m_reports[0].mid(0, head.size()), head);
        EXPECT_FALSE(m_win->accounts()[1]->Selected());
    }

    // Everything ticked stored already: no confirmation, a notice, and the
    // report with what was skipped.
    m_prompt.boxes.clear();
    m_reports.clear();
    m_win->btnLoadClick();
    // The last case stored all ticked accounts but the second.
    for (const int i : {1, kLeftOut}) {
        m_win->accounts()[static_cast<std::size_t>(i)]->setSelected(false);
    }
    m_prompt.answers = {Button::Yes};
    m_win->btnImportClick();
    ASSERT_EQ(m_prompt.boxes.size(), 2u);
    EXPECT_EQ(m_prompt.boxes[1].kind, Kind::Information);
    EXPECT_EQ(m_prompt.boxes[1].text, QStringLiteral("Nothing left to import"));
    EXPECT_EQ(m_prompt.boxes[1].buttons, prompt::Buttons(Button::Ok));
    EXPECT_EQ(records().size(), 4);
    ASSERT_EQ(m_reports.size(), 1u);
    QStringList head = summary(0, 0);
    head.insert(4, QStringLiteral("<b>Skipped:\t4 (stored by an earlier import)</b>"));
    EXPECT_EQ(m_reports[0].mid(0, head.size()), head);
    EXPECT_FALSE(m_win->form().btnImport->isEnabled());
}

// The database saved again (new seeds) with one entry changed and one added:
// the window skips what the first run stored, sends the new entry, and its
// report lists the changed one, which it does not send again.
TEST_P(GuiRun, AnEntryChangedSinceItWasStoredIsListedNotSent) {
    start();
    m_win->form().edtSafeBox->setText(QStringLiteral("Work"));
    kdbwriter::Database db = sampleDatabase();
    // KeePass keeps an entry's UUID when it saves the file again.
    for (std::size_t i = 0; i < db.entries.size(); ++i) {
        db.entries[i].uuid = {0xE0, 0x5A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)};
    }
    load(db);
    runImport();
    ASSERT_EQ(m_reports.size(), 1u);
    const qsizetype firstRecords = records().size();
    ASSERT_EQ(firstRecords, 6);

    db.entries[0].password = "changed";
    kdbwriter::Entry added = db.entries[2];
    added.title = "New";
    added.uuid[15] = 0x7F;
    db.entries.push_back(added);
    load(db);
    m_prompt.boxes.clear();
    m_reports.clear();
    m_prompt.answers = {Button::Yes, Button::Yes};
    m_win->btnImportClick();
    ASSERT_EQ(m_prompt.boxes.size(), 2u);
    EXPECT_EQ(m_prompt.boxes[0].text, QStringLiteral("6 accounts of this database were already stored in "
                                                     "\"Work\" by an earlier import. Skip them?"));
    EXPECT_EQ(records().size(), firstRecords + 1);
    ASSERT_EQ(m_reports.size(), 1u);
    QStringList head = summary(1, 0);
    head.insert(4, QStringLiteral("<b>Skipped:\t6 (stored by an earlier import)</b>"));
    EXPECT_EQ(m_reports[0].mid(0, head.size()), head);
    EXPECT_EQ(m_reports[0].filter(QStringLiteral("Changed in the database")),
              QStringList{QStringLiteral("Changed in the database since it was stored: Mail")})
        << m_reports[0].join(u'\n').toStdString();
}

// A journal that cannot be written ends the report with one line; the run
// stores everything.
TEST_P(GuiRun, UnwritableJournalEndsTheReportWithOneLine) {
    start();
    load();
    m_win->accounts()[kLeftOut]->setSelected(false);
    m_win->form().edtSafeBox->setText(QStringLiteral("Work"));
    const QString blocker = QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"));
    {
        QFile file(blocker);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    runImport();
    EXPECT_EQ(records().size(), 5);
    ASSERT_EQ(m_reports.size(), 1u);
    const QStringList& lines = m_reports[0];
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.mid(0, 7), summary(5, 0));
    EXPECT_EQ(lines.filter(QStringLiteral("The journal of stored accounts")).size(), 1)
        << lines.join(u'\n').toStdString();
    const QString noticeLine = lines.at(lines.size() - 2);
    EXPECT_TRUE(noticeLine.startsWith(QStringLiteral("<b>The journal of stored accounts ")))
        << noticeLine.toStdString();
    EXPECT_TRUE(noticeLine.contains(QStringLiteral("cannot be written"))) << noticeLine.toStdString();
}

// A server that stops answering ends the run; the report's last line says so
// and how many accounts were not sent.
TEST_P(GuiRun, ServerThatStopsAnsweringEndsTheReport) {
    start(testsupport::defaultConfig(R"([{"nth":1,"pathContains":"/records/","action":"drop","times":3}])"));
    load();
    m_win->accounts()[kLeftOut]->setSelected(false);
    m_win->form().edtSafeBox->setText(QStringLiteral("Work"));
    runImport();
    ASSERT_EQ(m_reports.size(), 1u);
    const QStringList& lines = m_reports[0];
    // The dropped records went out: the server may hold them.
    ASSERT_EQ(lines.size(), 8 + 3 + 3);
    EXPECT_EQ(lines.mid(0, 8), summary(0, 0, QStringLiteral("Work"), 3));
    EXPECT_EQ(
        lines.mid(11),
        (QStringList{QString(), QStringLiteral("<b>**** The server stopped answering; accounts not sent: 2 ****</b>"),
                     QString()}));
    EXPECT_EQ(m_prompt.boxes.size(), 1u); // no abort question
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(m_win->accounts()[static_cast<std::size_t>(i)]->Selected()) << i;
    }
}

// Entries that cannot go whole are named in one box before the confirmation,
// and before any record is sent: No sends nothing, Yes sends the rest and the
// report still names the oversized attachment with the upload's own error.
TEST_P(GuiRun, EntriesThatCannotGoWholeAreNamedBeforeTheFirstRecord) {
    kdbwriter::Database db;
    db.groups = {{1, "General"}};
    const auto entry = [](const char* title, const char* name, std::string data) {
        kdbwriter::Entry e;
        e.groupId = 1;
        e.title = title;
        e.password = "pw";
        e.attachmentName = name;
        e.attachmentData = std::move(data);
        return e;
    };
    db.entries = {
        entry("Sound", "", ""),
        entry("Big", "big.iso", std::string(static_cast<std::size_t>(vlt::MaxAttachmentSize) + 1, 'b')),
        entry("Empty", "empty.txt", ""),
        entry("Unnamed", "", "12345"),
    };
    start();
    m_win->form().edtSafeBox->setText(QStringLiteral("Work"));
    const QString question =
        QStringLiteral("3 of the ticked entries cannot be moved whole:\n"
                       "  Big: attachment \"big.iso\" (15000001 bytes): File size exceeded limit (15000000)\n"
                       "  Empty: attachment \"empty.txt\" is empty (0 bytes) and is left out\n"
                       "  Unnamed: an attachment of 5 bytes has no name and is left out\n"
                       "Send the rest of them anyway?");
    const QString confirmation = QStringLiteral("Import accounts to \"Work\" safebox?");

    load(db);
    m_prompt.boxes.clear();
    m_prompt.answers = {Button::No};
    m_win->btnImportClick();
    ASSERT_EQ(m_prompt.boxes.size(), 1u);
    EXPECT_EQ(m_prompt.boxes[0].kind, Kind::Confirmation);
    EXPECT_EQ(m_prompt.boxes[0].text, question);
    EXPECT_EQ(m_prompt.boxes[0].buttons, Button::Yes | Button::No);
    EXPECT_EQ(requestsTo(QStringLiteral("/records/")), 0);
    EXPECT_TRUE(m_reports.empty());
    EXPECT_TRUE(m_win->accounts()[0]->Selected());

    m_prompt.boxes.clear();
    m_prompt.answers = {Button::Yes, Button::Yes};
    m_win->btnImportClick();
    ASSERT_EQ(m_prompt.boxes.size(), 2u);
    EXPECT_EQ(m_prompt.boxes[0].text, question);
    EXPECT_EQ(m_prompt.boxes[1].text, confirmation);
    // Every account goes without what cannot go: Big as an account record
    // alone, its attachment failed.
    const QJsonArray stored = records();
    ASSERT_EQ(stored.size(), 4);
    EXPECT_EQ(stored.at(1).toObject().value(QStringLiteral("kind")).toString(), QStringLiteral("account"));
    EXPECT_EQ(
        stored.at(1).toObject().value(QStringLiteral("fields")).toObject().value(QStringLiteral("name")).toString(),
        QStringLiteral("Big"));
    ASSERT_EQ(m_reports.size(), 1u);
    EXPECT_EQ(m_reports[0].mid(0, summary(4, 1).size()), summary(4, 1));
    EXPECT_TRUE(m_reports[0].join(QLatin1Char('\n')).contains(QStringLiteral("File size exceeded limit (15000000)")))
        << m_reports[0].join(QLatin1Char('\n')).toStdString();
    // Stored as far as it can be: a second Import does not send it again.
    EXPECT_FALSE(m_win->accounts()[1]->Selected());
}
