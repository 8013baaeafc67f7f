#include "AppTestSupport.h"
#include "KdbWriter.h"
#include "LayoutChecks.h"
#include "app/DatabaseOpener.h"
#include "app/GuiPrompt.h"
#include "app/Startup.h"
#include "app/grid/AccountGrid.h"
#include "app/import/ExportingStatus.h"
#include "app/import/ImportController.h"
#include "app/import/NoBoxWin.h"
#include "app/import/ReportWin.h"
#include "app/import/SafeBoxList.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

using prompt::Button;
using prompt::Kind;

namespace {

struct MainWinTest : ::testing::Test, WindowFixture {
    void fillServerFields() {
        win->form().edtVltUrl->setText(QStringLiteral("https://vlt.example/"));
        win->form().edtVltUsername->setText(QStringLiteral("u"));
        win->form().edtVltPswd->setText(QStringLiteral("p"));
        win->form().edtVltAccessKey->setText(QStringLiteral("k"));
        win->form().edtSafeBox->setText(QStringLiteral("Box"));
    }
    void addAccounts(int count) {
        keepass::AccountList list;
        for (int i = 0; i < count; ++i)
            list.push_back(std::make_unique<keepass::KeePass2VltEntry>(QStringLiteral("A%1").arg(i)));
        win->setAccounts(std::move(list));
    }
};

// The form as the user reads it, at whatever size: every control inside its
// panel and the window, none over another; each caption on its edit's row and
// left of it, the browse buttons right of theirs; the edits of a panel in one
// column, the rows in the form's order; Load, Import and Close in one row at
// the bottom, right-aligned with the panel above; the grid filling its box.
void expectFormLayout(const MainWin& win) {
    const MainWinForm& f = win.form();
    for (const QWidget* container :
         {static_cast<const QWidget*>(&win), static_cast<const QWidget*>(f.panKeePass),
          static_cast<const QWidget*>(f.panVaultora), static_cast<const QWidget*>(f.boxSafeBox)})
        EXPECT_TRUE(layout::childrenInsideAndApart(*container));

    // The panels top to bottom, the divider across the whole window between them.
    EXPECT_TRUE(layout::above(*f.panKeePass, *f.shpDivLine));
    EXPECT_TRUE(layout::above(*f.shpDivLine, *f.panVaultora));
    EXPECT_EQ(f.shpDivLine->x(), 0);
    EXPECT_EQ(f.shpDivLine->width(), win.width());

    struct Row {
        QLabel* label;
        QLineEdit* edit;
        QToolButton* browse; // nullptr: none
    };
    const std::vector<Row> keePassRows = {
        {f.lblKeePassLib, f.edtKeePassLib, f.sbtnKeePassLib},
        {f.lblKeePassDbFilename, f.edtKeePassDbFilename, f.sbtnOpenKeyPassDb},
        {f.lblKeePassPassword, f.edtKeePassPassword, nullptr},
        {f.lblKeePassKeyFile, f.edtKeePassKeyFile, f.sbtnOpenKeyFile},
    };
    const std::vector<Row> serverRows = {
        {f.lblVltUrl, f.edtVltUrl, nullptr},
        {f.lblVltDomain, f.edtVltDomain, nullptr},
        {f.lblVltUsername, f.edtVltUsername, nullptr},
        {f.lblVltPswd, f.edtVltPswd, nullptr},
        {f.lblVltAccessKey, f.edtVltAccessKey, nullptr},
        {f.lblSafeBox, f.edtSafeBox, f.sbtnSafeboxes},
    };
    for (const std::vector<Row>* rows : {&keePassRows, &serverRows}) {
        const Row& first = rows->front();
        const QToolButton* firstBrowse = nullptr;
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const Row& row = (*rows)[i];
            SCOPED_TRACE(row.edit->objectName().toStdString());
            EXPECT_EQ(row.label->buddy(), row.edit);
            EXPECT_TRUE(layout::onRowOf(*row.label, *row.edit));
            EXPECT_TRUE(layout::leftOf(*row.label, *row.edit));
            EXPECT_EQ(row.edit->x(), first.edit->x());
            EXPECT_EQ(row.edit->width(), first.edit->width());
            if (i > 0) {
                EXPECT_TRUE(layout::above(*(*rows)[i - 1].edit, *row.edit));
            }
            if (row.browse != nullptr) {
                EXPECT_TRUE(layout::onRowOf(*row.browse, *row.edit));
                EXPECT_TRUE(layout::leftOf(*row.edit, *row.browse));
                // The browse buttons of a panel stand in one column.
                if (firstBrowse == nullptr)
                    firstBrowse = row.browse;
                EXPECT_EQ(row.browse->geometry().left(), firstBrowse->geometry().left());
                EXPECT_EQ(row.browse->width(), firstBrowse->width());
            }
        }
    }
    // The preview above the server rows, its grid filling the box's content
    // area, clear of the title, with an even border left, right and below.
    EXPECT_TRUE(layout::above(*f.boxSafeBox, *f.lblVltUrl));
    EXPECT_TRUE(layout::above(*f.boxSafeBox, *f.edtVltUrl));
    const QRect grid = f.gridAccounts->geometry();
    const QRect box = f.boxSafeBox->rect();
    EXPECT_TRUE(grid.contains(f.boxSafeBox->contentsRect()))
        << layout::describe(grid) << " leaves part of " << layout::describe(f.boxSafeBox->contentsRect()) << " empty";
    QStyleOptionGroupBox option;
    option.initFrom(f.boxSafeBox);
    option.text = f.boxSafeBox->title();
    option.textAlignment = f.boxSafeBox->alignment();
    option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
    const QRect title =
        f.boxSafeBox->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, f.boxSafeBox);
    EXPECT_GT(grid.top(), title.bottom()) << "the grid covers the title " << layout::describe(title);
    EXPECT_EQ(box.right() - grid.right(), grid.left());
    EXPECT_EQ(box.bottom() - grid.bottom(), grid.left());

    // The buttons: one row under everything else, in the form's order, the
    // last one's right edge under the KeePass panel's.
    const QPushButton* const buttons[] = {f.btnLoad, f.btnImport, f.btnClose};
    for (std::size_t i = 0; i < std::size(buttons); ++i) {
        SCOPED_TRACE(buttons[i]->objectName().toStdString());
        EXPECT_TRUE(layout::above(*f.panVaultora, *buttons[i]));
        EXPECT_EQ(buttons[i]->y(), f.btnLoad->y());
        EXPECT_EQ(buttons[i]->size(), f.btnLoad->size());
        EXPECT_TRUE(layout::textFits(*buttons[i], buttons[i]->text()));
        if (i > 0) {
            EXPECT_TRUE(layout::leftOf(*buttons[i - 1], *buttons[i]));
        }
    }
    EXPECT_EQ(layout::inWindow(*f.btnClose).right(), layout::inWindow(*f.panKeePass).right());
}

} // namespace

TEST_F(MainWinTest, ControlsCarryTheirTextsPlacesAndStates) {
    EXPECT_EQ(win->objectName(), QStringLiteral("MainWin"));
    // The release as users know it: the build's version, major and minor.
    EXPECT_EQ(win->windowTitle(), QStringLiteral("KeePass to Vaultora Importer ") +
                                      QStringLiteral(KEEPASSTOVLT_VERSION).section(u'.', 0, 1));
    // The design's 802 x 636 and 700 x 500, grown by the key file row.
    EXPECT_EQ(win->size(), QSize(802, 663));
    EXPECT_EQ(win->minimumSize(), QSize(700, 527));

    struct Text {
        QWidget* widget;
        const char* caption; // nullptr: none
        const char* hint;
    } texts[] = {
        {win->form().lblKeePassLib, "&KeePassLibC32.so:", nullptr},
        {win->form().edtKeePassLib, nullptr, "Enter path to KeePassLib(C32).so library module"},
        {win->form().sbtnKeePassLib, nullptr, "Open KeePassLib(C32).so"},
        {win->form().lblKeePassDbFilename, "KeePass &db file:", nullptr},
        {win->form().edtKeePassDbFilename, nullptr, "Enter KeePass database filename to import"},
        {win->form().sbtnOpenKeyPassDb, nullptr, "Open KeePass database"},
        {win->form().lblKeePassPassword, "&Master password: ", nullptr},
        {win->form().edtKeePassPassword, nullptr, "Enter KeePass master password"},
        {win->form().lblKeePassKeyFile, "Ke&y file:", nullptr},
        {win->form().edtKeePassKeyFile, nullptr, "Enter KeePass key file (optional)"},
        {win->form().sbtnOpenKeyFile, nullptr, "Open KeePass key file"},
        {win->form().gridAccounts, nullptr, "Press Space for selecting/unselecting item"},
        {win->form().lblVltUrl, "VLT &URL:", nullptr},
        {win->form().edtVltUrl, nullptr, "Enter URL of Vaultora"},
        {win->form().lblVltDomain, "VLT d&omain:", nullptr},
        {win->form().edtVltDomain, nullptr, "Enter Vaultora domain"},
        {win->form().lblVltUsername, "VLT user&name:", nullptr},
        {win->form().edtVltUsername, nullptr, "Enter Vaultora username"},
        {win->form().lblVltPswd, "VLT &password:", nullptr},
        {win->form().edtVltPswd, nullptr, "Enter Vaultora password"},
        {win->form().lblVltAccessKey, "VLT &access key:", nullptr},
        {win->form().edtVltAccessKey, nullptr, "Enter Vaultora access key"},
        {win->form().lblSafeBox, "&Target SafeBox:", nullptr},
        {win->form().edtSafeBox, nullptr, "Enter name of safebox"},
        {win->form().sbtnSafeboxes, nullptr, "Select safebox from list"},
        // Off at first, they say what they need (DisabledButtonsSayWhatIsMissing).
        {win->form().btnLoad, "&Load", nullptr},
        {win->form().btnImport, "&Import", nullptr},
        {win->form().btnClose, "&Close", "Close application"},
    };
    for (const Text& t : texts) {
        SCOPED_TRACE(t.widget->objectName().toStdString());
        if (t.caption) {
            if (auto* label = qobject_cast<QLabel*>(t.widget)) {
                EXPECT_EQ(label->text(), QString::fromUtf8(t.caption));
            }
            if (auto* button = qobject_cast<QPushButton*>(t.widget)) {
                EXPECT_EQ(button->text(), QString::fromUtf8(t.caption));
            }
        }
        if (t.hint) {
            EXPECT_EQ(t.widget->toolTip(), QString::fromUtf8(t.hint));
        }
    }
    EXPECT_EQ(win->form().boxSafeBox->title(), QStringLiteral(" Safebox pre&view "));
    // No label is cut by the edit beside it (the labels of the main window,
    // not those of the import windows it parents).
    for (QLabel* label : win->findChildren<QLabel*>()) {
        if (label->window() != win.get())
            continue;
        EXPECT_LE(label->sizeHint().width(), label->width()) << label->objectName().toStdString();
        EXPECT_LE(label->sizeHint().height(), label->height()) << label->objectName().toStdString();
    }
    EXPECT_EQ(win->toolTip(), QStringLiteral("Imports accounts to Vaultora"));
    EXPECT_EQ(win->form().lblKeePassDbFilename->buddy(), win->form().edtKeePassDbFilename);
    EXPECT_EQ(win->form().lblKeePassKeyFile->buddy(), win->form().edtKeePassKeyFile);
    EXPECT_EQ(win->form().edtKeePassKeyFile->echoMode(), QLineEdit::Normal);

    for (QLineEdit* secret : {win->form().edtKeePassPassword, win->form().edtVltPswd, win->form().edtVltAccessKey})
        EXPECT_EQ(secret->echoMode(), QLineEdit::Password) << secret->objectName().toStdString();
    EXPECT_EQ(win->form().edtVltUrl->echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(win->form().edtSafeBox->isReadOnly());
    EXPECT_FALSE(win->form().btnLoad->isEnabled());
    EXPECT_FALSE(win->form().btnImport->isEnabled());
    EXPECT_FALSE(win->form().sbtnSafeboxes->isEnabled());

    expectFormLayout(*win);

    // Tab order as on the form, with each browse button after its edit and
    // the safebox button after the target field.
    const QList<QWidget*> order = {
        win->form().edtKeePassLib,     win->form().sbtnKeePassLib,     win->form().edtKeePassDbFilename,
        win->form().sbtnOpenKeyPassDb, win->form().edtKeePassPassword, win->form().edtKeePassKeyFile,
        win->form().sbtnOpenKeyFile,   win->form().gridAccounts,       win->form().edtVltUrl,
        win->form().edtVltDomain,      win->form().edtVltUsername,     win->form().edtVltPswd,
        win->form().edtVltAccessKey,   win->form().edtSafeBox,         win->form().sbtnSafeboxes,
        win->form().btnLoad,           win->form().btnImport,          win->form().btnClose};
    for (int i = 0; i + 1 < order.size(); ++i) {
        QWidget* next = order[i]->nextInFocusChain();
        while (next->focusPolicy() == Qt::NoFocus || !(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        EXPECT_EQ(next, order[i + 1]) << order[i]->objectName().toStdString();
    }
}

// Extra room goes to the preview box and the edits, less room comes from
// them: the KeePass rows stay at the top, the server rows and the buttons at
// the bottom, each edit and the grid change by exactly what the window does.
TEST_F(MainWinTest, ExtraRoomGoesToThePreviewBox) {
    const Qt::Edges stays;
    const Qt::Edges widens = Qt::RightEdge;
    const Qt::Edges followsRight = Qt::Edges(Qt::LeftEdge) | Qt::RightEdge;
    const Qt::Edges grows = Qt::Edges(Qt::RightEdge) | Qt::BottomEdge;
    const Qt::Edges followsBottom = Qt::Edges(Qt::TopEdge) | Qt::BottomEdge;
    const Qt::Edges widensAtTheBottom = Qt::Edges(Qt::TopEdge) | Qt::RightEdge | Qt::BottomEdge;
    const Qt::Edges followsCorner = Qt::Edges(Qt::LeftEdge) | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge;
    const MainWinForm& f = win->form();
    const std::vector<layout::Anchored> anchors = {
        {f.panKeePass, widens},
        {f.lblKeePassLib, stays},
        {f.edtKeePassLib, widens},
        {f.sbtnKeePassLib, followsRight},
        {f.lblKeePassDbFilename, stays},
        {f.edtKeePassDbFilename, widens},
        {f.sbtnOpenKeyPassDb, followsRight},
        {f.lblKeePassPassword, stays},
        {f.edtKeePassPassword, widens},
        {f.lblKeePassKeyFile, stays},
        {f.edtKeePassKeyFile, widens},
        {f.sbtnOpenKeyFile, followsRight},
        {f.shpDivLine, widens},
        {f.panVaultora, grows},
        {f.boxSafeBox, grows},
        {f.gridAccounts, grows},
        {f.lblVltUrl, followsBottom},
        {f.edtVltUrl, widensAtTheBottom},
        {f.lblVltDomain, followsBottom},
        {f.edtVltDomain, widensAtTheBottom},
        {f.lblVltUsername, followsBottom},
        {f.edtVltUsername, widensAtTheBottom},
        {f.lblVltPswd, followsBottom},
        {f.edtVltPswd, widensAtTheBottom},
        {f.lblVltAccessKey, followsBottom},
        {f.edtVltAccessKey, widensAtTheBottom},
        {f.lblSafeBox, followsBottom},
        {f.edtSafeBox, widensAtTheBottom},
        {f.sbtnSafeboxes, followsCorner},
        {f.btnLoad, followsCorner},
        {f.btnImport, followsCorner},
        {f.btnClose, followsCorner},
    };
    win->show();
    const struct {
        const char* what;
        QSize size;
    } cases[] = {
        {"200 wider and higher", win->size() + QSize(200, 200)},
        {"back to the design's size", win->size()},
        {"down to the smallest size", win->minimumSize()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        layout::expectResizeFollows(*win, anchors, c.size);
        expectFormLayout(*win);
    }
}

// Load needs an existing database file, a password or an existing key file,
// and a library path (whose file is not looked at), tested in that order.
TEST_F(MainWinTest, LoadEnabling) {
    const QString db = path(QStringLiteral("db.kdbx"));
    writeFile(db, "x");
    const QString key = path(QStringLiteral("db.key"));
    writeFile(key, "k");
    QDir(dir.path()).mkpath(QStringLiteral("folder.kdb"));
    QDir(dir.path()).mkpath(QStringLiteral("folder.key"));
    const QString xml = path(QStringLiteral("Export.XML"));
    writeFile(xml, "<KeePassFile/>");
    struct Case {
        QString db, password, keyFile, lib;
        bool enabled;
    } cases[] = {
        {db, QStringLiteral("pw"), QString(), QStringLiteral("/no/such/KeePassLibC32.so"), true},
        {db, QStringLiteral(" "), QString(), QStringLiteral("x"), true},
        {path(QStringLiteral("missing.kdb")), QStringLiteral("pw"), QString(), QStringLiteral("x"), false},
        {path(QStringLiteral("folder.kdb")), QStringLiteral("pw"), QString(), QStringLiteral("x"), false},
        {QString(), QStringLiteral("pw"), QString(), QStringLiteral("x"), false},
        {db, QString(), QString(), QStringLiteral("x"), false},
        {db, QStringLiteral("pw"), QString(), QString(), false},
        // A key file stands in for the password when it exists.
        {db, QString(), key, QStringLiteral("x"), true},
        {db, QStringLiteral("pw"), key, QStringLiteral("x"), true},
        {db, QString(), path(QStringLiteral("missing.key")), QStringLiteral("x"), false},
        {db, QString(), path(QStringLiteral("folder.key")), QStringLiteral("x"), false},
        // Beside a password, the library judges the key file.
        {db, QStringLiteral("pw"), path(QStringLiteral("missing.key")), QStringLiteral("x"), true},
        {path(QStringLiteral("missing.kdb")), QString(), key, QStringLiteral("x"), false},
        {db, QString(), key, QString(), false},
        // An XML export needs neither password nor key file.
        {xml, QString(), QString(), QStringLiteral("x"), true},
        {path(QStringLiteral("missing.xml")), QString(), QString(), QStringLiteral("x"), false},
        {xml, QString(), QString(), QString(), false},
    };
    for (const Case& c : cases) {
        win->form().edtKeePassDbFilename->setText(c.db);
        win->form().edtKeePassPassword->setText(c.password);
        win->form().edtKeePassKeyFile->setText(c.keyFile);
        win->form().edtKeePassLib->setText(c.lib);
        EXPECT_EQ(win->form().btnLoad->isEnabled(), c.enabled)
            << c.db.toStdString() << " / " << c.password.toStdString() << " / " << c.keyFile.toStdString();
    }
    win->form().edtKeePassKeyFile->clear();
    // Emptying the password disables Load at once.
    win->form().edtKeePassPassword->setText(QStringLiteral("pw"));
    win->form().edtKeePassDbFilename->setText(db);
    win->form().edtKeePassLib->setText(QStringLiteral("x"));
    ASSERT_TRUE(win->form().btnLoad->isEnabled());
    win->form().edtKeePassPassword->clear();
    EXPECT_FALSE(win->form().btnLoad->isEnabled());
}

// A KeePass 2 database whose key is a key file alone loads with the password
// field left empty; the accounts come from the library's reading of it.
TEST_F(MainWinTest, LoadsAKeePass2DatabaseWithAKeyFileInPlaceOfThePassword) {
    win->form().edtKeePassLib->setText(QStringLiteral(KEEPASSLIBC32_PATH));
    win->form().edtKeePassDbFilename->setText(QStringLiteral(KDBX_FIXTURES_DIR "/kdbxweb/NoPassWithKeyFile.kdbx"));
    EXPECT_FALSE(win->form().btnLoad->isEnabled());
    win->form().edtKeePassKeyFile->setText(QStringLiteral(KDBX_FIXTURES_DIR "/kdbxweb/NoPassWithKeyFile.key"));
    ASSERT_TRUE(win->form().btnLoad->isEnabled());
    QTest::mouseClick(win->form().btnLoad, Qt::LeftButton);
    EXPECT_TRUE(prompt.boxes.empty()) << prompt.texts().join(u'\n').toStdString();
    ASSERT_EQ(win->accounts().size(), 2u);
    for (const auto& account : win->accounts())
        EXPECT_EQ(account->Uuid().size(), 16);

    // A wrong key file is the library's to refuse; the list is emptied.
    win->form().edtKeePassKeyFile->setText(QStringLiteral(KDBX_FIXTURES_DIR "/kdbxweb/Key32.key"));
    QTest::mouseClick(win->form().btnLoad, Qt::LeftButton);
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_TRUE(prompt.boxes[0].text.startsWith(QStringLiteral("Error opening database (#")))
        << prompt.boxes[0].text.toStdString();
    EXPECT_TRUE(win->accounts().empty());
}

// A KeePass 2 XML export loads with the file alone, and the window warns
// once that it holds every password in clear and lacks some attachments.
TEST_F(MainWinTest, LoadsAnXmlExportWithTheFileAloneAndWarnsOnce) {
    const QString xml = path(QStringLiteral("export.xml"));
    writeFile(xml, "<KeePassFile><Root><Group><Name>Root</Name><Entry>"
                   "<String><Key>Title</Key><Value>Mail</Value></String>"
                   "<Binary><Key>a.pdf</Key><Value Ref=\"0\"/></Binary></Entry></Group></Root></KeePassFile>");
    win->form().edtKeePassLib->setText(QStringLiteral(KEEPASSLIBC32_PATH));
    win->form().edtKeePassDbFilename->setText(xml);
    ASSERT_TRUE(win->form().btnLoad->isEnabled());
    QTest::mouseClick(win->form().btnLoad, Qt::LeftButton);
    ASSERT_EQ(win->accounts().size(), 1u);
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_EQ(prompt.boxes[0].kind, prompt::Kind::Information);
    EXPECT_EQ(prompt.boxes[0].text,
              QStringLiteral("This file holds every password in clear. Delete it (and empty the trash) when the "
                             "import is done.\n1 attachments are not in this export; they stay in the database"));
}

// Import needs accounts, one of them ticked, and every server field but the
// domain; the safebox button needs address, user name and password only.
TEST_F(MainWinTest, ImportAndSafeboxEnabling) {
    struct Case {
        const char* name;
        int accounts;
        bool untickAll;
        QLineEdit* MainWinForm::*cleared; // nullptr: all filled
        bool import, safebox;
    } cases[] = {
        {"all filled", 2, false, nullptr, true, true},
        {"no domain needed", 2, false, &MainWinForm::edtVltDomain, true, true},
        {"blank counts", 2, false, nullptr, true, true},
        {"no accounts", 0, false, nullptr, false, true},
        {"nothing ticked", 2, true, nullptr, false, true},
        {"no url", 2, false, &MainWinForm::edtVltUrl, false, false},
        {"no user", 2, false, &MainWinForm::edtVltUsername, false, false},
        {"no password", 2, false, &MainWinForm::edtVltPswd, false, false},
        {"no access key", 2, false, &MainWinForm::edtVltAccessKey, false, true},
        {"no safebox", 2, false, &MainWinForm::edtSafeBox, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addAccounts(c.accounts);
        fillServerFields();
        if (std::string(c.name) == "blank counts")
            win->form().edtVltPswd->setText(QStringLiteral(" "));
        if (c.untickAll)
            win->gridAccountsFixedCellClick(0, 0); // header shows ticked: unticks all
        if (c.cleared)
            (win->form().*c.cleared)->clear();
        EXPECT_EQ(win->form().btnImport->isEnabled(), c.import);
        EXPECT_EQ(win->form().sbtnSafeboxes->isEnabled(), c.safebox);
    }

    // Unticking every row one by one disables Import; ticking one enables it.
    addAccounts(2);
    fillServerFields();
    win->gridAccountsFixedCellClick(0, 1);
    EXPECT_TRUE(win->form().btnImport->isEnabled());
    win->gridAccountsFixedCellClick(0, 2);
    EXPECT_FALSE(win->form().btnImport->isEnabled());
    win->gridAccountsFixedCellClick(0, 2);
    EXPECT_TRUE(win->form().btnImport->isEnabled());

    // While a run goes on nothing can start another, load or change ticks.
    win->setRunning(true);
    EXPECT_FALSE(win->form().btnImport->isEnabled());
    EXPECT_FALSE(win->form().btnLoad->isEnabled());
    EXPECT_FALSE(win->form().sbtnSafeboxes->isEnabled());
    win->gridAccountsFixedCellClick(0, 0);
    EXPECT_TRUE(win->accounts()[1]->Selected());
    win->setRunning(false);
    EXPECT_TRUE(win->form().btnImport->isEnabled());
}

// Every control can be reached with Tab, the browse and safebox buttons
// included, and pressed with Space; Enter in the master password presses Load
// when Load is enabled.
TEST_F(MainWinTest, KeyboardReachesEveryControl) {
    win->show();
    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win.get()));
    addAccounts(1);
    fillServerFields();
    win->form().edtKeePassLib->setText(QStringLiteral(KEEPASSLIBC32_PATH));
    win->form().edtKeePassDbFilename->setText(fixture("keepassxc/basic.kdb"));
    win->form().edtKeePassPassword->setText(QStringLiteral("masterpw"));
    ASSERT_TRUE(win->form().btnLoad->isEnabled() && win->form().btnImport->isEnabled() &&
                win->form().sbtnSafeboxes->isEnabled());

    win->form().edtKeePassLib->setFocus(Qt::MouseFocusReason);
    QStringList walked{win->form().edtKeePassLib->objectName()};
    for (int i = 0; i < 18; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        walked << QApplication::focusWidget()->objectName();
    }
    const char* const expected[] = {
        "edtKeePassLib",      "sbtnKeePassLib",    "edtKeePassDbFilename", "sbtnOpenKeyPassDb",
        "edtKeePassPassword", "edtKeePassKeyFile", "sbtnOpenKeyFile",      "gridAccounts",
        "edtVltUrl",          "edtVltDomain",      "edtVltUsername",       "edtVltPswd",
        "edtVltAccessKey",    "edtSafeBox",        "sbtnSafeboxes",        "btnLoad",
        "btnImport",          "btnClose",          "edtKeePassLib"};
    QStringList want;
    for (const char* name : expected)
        want << QString::fromLatin1(name);
    EXPECT_EQ(walked, want);

    // Space on a browse button opens its dialog; a click on one leaves the
    // focus in the edit beside it.
    win->form().sbtnOpenKeyPassDb->setFocus(Qt::TabFocusReason);
    QTest::keyClick(win->form().sbtnOpenKeyPassDb, Qt::Key_Space);
    EXPECT_EQ(platform.dialogFolders.size(), 1);
    win->form().edtKeePassDbFilename->setFocus(Qt::MouseFocusReason);
    QTest::mouseClick(win->form().sbtnOpenKeyPassDb, Qt::LeftButton);
    EXPECT_EQ(platform.dialogFolders.size(), 2);
    EXPECT_EQ(QApplication::focusWidget(), win->form().edtKeePassDbFilename);

    // Enter in the master password: nothing while Load is off, a Load when on.
    win->form().edtKeePassPassword->setFocus(Qt::MouseFocusReason);
    win->form().edtKeePassDbFilename->setText(path(QStringLiteral("missing.kdb")));
    ASSERT_FALSE(win->form().btnLoad->isEnabled());
    QTest::keyClick(win->form().edtKeePassPassword, Qt::Key_Return);
    EXPECT_EQ(win->accounts().size(), 1u);
    EXPECT_TRUE(prompt.boxes.empty());
    win->form().edtKeePassDbFilename->setText(fixture("keepassxc/basic.kdb"));
    QTest::keyClick(win->form().edtKeePassPassword, Qt::Key_Return);
    EXPECT_EQ(win->accounts().size(), 5u);
    EXPECT_TRUE(prompt.boxes.empty()) << prompt.texts().join(u'|').toStdString();
    EXPECT_EQ(QApplication::focusWidget(), win->form().gridAccounts);
    // Keypad Enter too; a wrong password leaves the user in the field.
    win->form().edtKeePassPassword->setText(QStringLiteral("wrong"));
    win->form().edtKeePassPassword->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(win->form().edtKeePassPassword, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(prompt.boxes.size(), 1u);
    EXPECT_TRUE(win->accounts().empty());
    EXPECT_EQ(QApplication::focusWidget(), win->form().edtKeePassPassword);
    // The wrong password is selected, so typing replaces it.
    EXPECT_EQ(win->form().edtKeePassPassword->selectionLength(), 5);
    QTest::keyClicks(win->form().edtKeePassPassword, QStringLiteral("masterpw"));
    EXPECT_EQ(win->form().edtKeePassPassword->text(), QStringLiteral("masterpw"));

    // Enter in the database and the key file fields loads too.
    for (QLineEdit* field : {win->form().edtKeePassDbFilename, win->form().edtKeePassKeyFile}) {
        SCOPED_TRACE(field->objectName().toStdString());
        win->setAccounts({});
        field->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(win->accounts().size(), 5u);
    }
    EXPECT_EQ(prompt.boxes.size(), 1u);
}

// Alt and a caption's underlined letter take the keyboard to the control
// the caption names; the buttons keep theirs.
TEST_F(MainWinTest, AltAndACaptionsLetterGoToItsControl) {
    win->show();
    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win.get()));
    addAccounts(1);
    const std::pair<Qt::Key, QWidget*> keys[] = {
        {Qt::Key_K, win->form().edtKeePassLib},      {Qt::Key_D, win->form().edtKeePassDbFilename},
        {Qt::Key_M, win->form().edtKeePassPassword}, {Qt::Key_Y, win->form().edtKeePassKeyFile},
        {Qt::Key_V, win->form().gridAccounts},       {Qt::Key_U, win->form().edtVltUrl},
        {Qt::Key_O, win->form().edtVltDomain},       {Qt::Key_N, win->form().edtVltUsername},
        {Qt::Key_P, win->form().edtVltPswd},         {Qt::Key_A, win->form().edtVltAccessKey},
        {Qt::Key_T, win->form().edtSafeBox},
    };
    win->form().btnClose->setFocus(Qt::OtherFocusReason);
    for (const auto& [key, target] : keys) {
        SCOPED_TRACE(target->objectName().toStdString());
        QTest::keyClick(QApplication::focusWidget(), key, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), target);
    }
    EXPECT_TRUE(prompt.boxes.empty());
}

// A Load or Import button that is off says what it still needs, one line
// each; on, it shows its own hint again.
TEST_F(MainWinTest, DisabledButtonsSayWhatIsMissing) {
    const QString db = path(QStringLiteral("db.kdb"));
    writeFile(db, "x");
    const MainWinForm& f = win->form();
    EXPECT_EQ(f.btnLoad->toolTip(), QStringLiteral("Choose the KeePass database file\n"
                                                   "Type the master password or choose a key file\n"
                                                   "Choose the KeePass library"));
    struct LoadCase {
        QString db, password, keyFile;
        const char* tip;
    } loadCases[] = {
        {path(QStringLiteral("gone.kdb")), QStringLiteral("pw"), QString(), "The database file does not exist"},
        {db, QString(), QString(), "Type the master password or choose a key file"},
        {db, QString(), path(QStringLiteral("gone.key")),
         "The key file does not exist; type the master password or choose another"},
        {db, QStringLiteral("pw"), QString(), "Load KeePass database"},
    };
    f.edtKeePassLib->setText(QStringLiteral("/lib/KeePassLibC32.so"));
    for (const LoadCase& c : loadCases) {
        f.edtKeePassDbFilename->setText(c.db);
        f.edtKeePassPassword->setText(c.password);
        f.edtKeePassKeyFile->setText(c.keyFile);
        EXPECT_EQ(f.btnLoad->toolTip(), QString::fromUtf8(c.tip));
        EXPECT_EQ(f.btnLoad->isEnabled(), c.tip == std::string("Load KeePass database"));
    }

    EXPECT_EQ(f.btnImport->toolTip(),
              QStringLiteral("Load a database\nType the VLT URL\nType the VLT username\nType the VLT password\n"
                             "Type the VLT access key\nPick a target safebox with the button beside it"));
    addAccounts(2);
    fillServerFields();
    EXPECT_EQ(f.btnImport->toolTip(), QStringLiteral("Save tree to Vaultora"));
    win->gridAccountsFixedCellClick(0, 0);
    f.edtSafeBox->clear();
    EXPECT_EQ(f.btnImport->toolTip(),
              QStringLiteral("Tick at least one account\nPick a target safebox with the button beside it"));
    // Off only while a run goes on: its own hint.
    win->gridAccountsFixedCellClick(0, 0);
    fillServerFields();
    win->setRunning(true);
    EXPECT_FALSE(f.btnImport->isEnabled());
    EXPECT_EQ(f.btnImport->toolTip(), QStringLiteral("Save tree to Vaultora"));
    EXPECT_EQ(f.btnLoad->toolTip(), QStringLiteral("Load KeePass database"));
    win->setRunning(false);
}

// Until a key file folder is known (a choice in the dialog, the settings
// file), the key file dialog opens where the database is.
TEST_F(MainWinTest, KeyFileDialogStartsAtTheDatabase) {
    win->show();
    win->FormActivate();
    QDir(dir.path()).mkpath(QStringLiteral("data"));
    QDir(dir.path()).mkpath(QStringLiteral("keys"));
    const QString db = path(QStringLiteral("data/db.kdbx"));
    writeFile(db, "x");
    win->form().edtKeePassDbFilename->setText(db);
    win->sbtnOpenKeyFileClick(); // cancelled
    platform.chosen = path(QStringLiteral("keys/db.key"));
    writeFile(platform.chosen, "k");
    win->sbtnOpenKeyFileClick();
    win->sbtnOpenKeyFileClick();
    EXPECT_EQ(platform.dialogFolders,
              (QStringList{path(QStringLiteral("data")), path(QStringLiteral("data")), path(QStringLiteral("keys"))}));

    // A folder from the settings file wins over the database's.
    writeFile(iniPath(), "[KeePass]\nKey file path=" + path(QStringLiteral("keys")).toUtf8() + "\n");
    ScriptedPrompt secondPrompt;
    MainWin second(secondPrompt, &platform);
    second.show();
    second.FormActivate();
    second.form().edtKeePassDbFilename->setText(db);
    platform.dialogFolders.clear();
    platform.chosen.clear();
    second.sbtnOpenKeyFileClick();
    EXPECT_EQ(platform.dialogFolders, QStringList{path(QStringLiteral("keys"))});
}

TEST_F(MainWinTest, FirstActivationWithoutSettingsFile) {
    platform.foundLib = QStringLiteral("/opt/keepass/KeePassLibC32.so");
    win->show();
    win->FormActivate();
    EXPECT_EQ(win->form().edtVltDomain->text(), QStringLiteral("System"));
    EXPECT_TRUE(win->form().edtVltUrl->text().isEmpty());
    EXPECT_TRUE(win->form().edtVltUsername->text().isEmpty());
    EXPECT_EQ(win->form().edtKeePassLib->text(), platform.foundLib);
    EXPECT_EQ(win->dllDialogFolder(), QStringLiteral("/opt/keepass"));
    EXPECT_EQ(win->dbDialogFolder(), path(QStringLiteral("bin")));
    EXPECT_EQ(win->focusWidget(), win->form().edtKeePassDbFilename);
    EXPECT_TRUE(prompt.boxes.empty());

    // Later activations read nothing and move no focus.
    writeFile(iniPath(), "[Vaultora]\nUsername=late\n");
    win->form().edtVltUrl->setFocus();
    win->FormActivate();
    EXPECT_TRUE(win->form().edtVltUsername->text().isEmpty());
    EXPECT_EQ(win->focusWidget(), win->form().edtVltUrl);
    EXPECT_EQ(platform.libSearches, 1);
}

TEST_F(MainWinTest, FirstActivationWithNothingFoundMovesNoFocus) {
    win->show();
    win->form().edtVltUrl->setFocus();
    win->FormActivate();
    EXPECT_TRUE(win->form().edtKeePassLib->text().isEmpty());
    EXPECT_EQ(win->dllDialogFolder(), QStringLiteral("/"));
    EXPECT_EQ(win->focusWidget(), win->form().edtVltUrl);

    // The dialogs open where the Parts say, with their filters; the key file's
    // starts where the database's does.
    win->sbtnKeePassLibClick();
    win->sbtnOpenKeyPassDbClick();
    win->sbtnOpenKeyFileClick();
    EXPECT_EQ(platform.dialogFolders,
              (QStringList{QStringLiteral("/"), path(QStringLiteral("bin")), path(QStringLiteral("bin"))}));
    EXPECT_EQ(platform.dialogFilters,
              (QStringList{QStringLiteral("Library files (*.so)"),
                           QStringLiteral("KeePass databases (*.kdb *.kdbx);;KeePass 2 XML export (*.xml);;KDB "
                                          "files (*.kdb);;KDBX files (*.kdbx);;All files (*)"),
                           QStringLiteral("Key files (*.key *.keyx);;All files (*)")}));
}

TEST_F(MainWinTest, FirstActivationWithSettingsFile) {
    writeFile(iniPath(), "[KeePass]\nLibrary=/libs/KeePassLibC32.so\nDatabase path=/data/dbs\n"
                         "Key file path=/media/stick\n"
                         "[Vaultora]\nLogin URL=https://v.example/\nDomain=\nUsername=bob\n");
    platform.foundLib = QStringLiteral("/elsewhere/KeePassLibC32.so");
    win->show();
    win->FormActivate();
    EXPECT_EQ(win->form().edtKeePassLib->text(), QStringLiteral("/libs/KeePassLibC32.so"));
    EXPECT_EQ(win->dllDialogFolder(), QStringLiteral("/libs"));
    EXPECT_EQ(win->dbDialogFolder(), QStringLiteral("/data/dbs"));
    EXPECT_EQ(win->keyDialogFolder(), QStringLiteral("/media/stick"));
    EXPECT_TRUE(win->form().edtKeePassKeyFile->text().isEmpty()); // only the folder is kept
    EXPECT_EQ(win->form().edtVltUrl->text(), QStringLiteral("https://v.example/"));
    EXPECT_TRUE(win->form().edtVltDomain->text().isEmpty()); // present but empty: no default
    EXPECT_EQ(win->form().edtVltUsername->text(), QStringLiteral("bob"));
    EXPECT_EQ(platform.libSearches, 0);
    EXPECT_EQ(win->focusWidget(), win->form().edtKeePassDbFilename);
    // The change handlers ran: two of the three fields the safebox button needs.
    EXPECT_FALSE(win->form().sbtnSafeboxes->isEnabled());
    win->form().edtVltPswd->setText(QStringLiteral("p"));
    EXPECT_TRUE(win->form().sbtnSafeboxes->isEnabled());
}

TEST_F(MainWinTest, BrowseRejectsMissingFilesAndMovesTheFolder) {
    platform.chosen = path(QStringLiteral("gone.kdb"));
    win->sbtnOpenKeyPassDbClick();
    EXPECT_EQ(prompt.texts(), QStringList{QStringLiteral("File does not exist.")});
    EXPECT_EQ(prompt.boxes.back().kind, Kind::Error);
    EXPECT_TRUE(win->form().edtKeePassDbFilename->text().isEmpty());

    QDir(dir.path()).mkpath(QStringLiteral("data"));
    platform.chosen = path(QStringLiteral("data/real.kdb"));
    writeFile(platform.chosen, "x");
    win->sbtnOpenKeyPassDbClick();
    EXPECT_EQ(win->form().edtKeePassDbFilename->text(), platform.chosen);
    EXPECT_EQ(win->dbDialogFolder(), path(QStringLiteral("data")));

    platform.chosen.clear(); // cancelled: nothing happens
    win->sbtnKeePassLibClick();
    EXPECT_TRUE(win->form().edtKeePassLib->text().isEmpty());
    EXPECT_EQ(prompt.boxes.size(), 1u);

    // The key file's button follows the same rule with its own folder.
    platform.chosen = path(QStringLiteral("gone.key"));
    win->sbtnOpenKeyFileClick();
    EXPECT_EQ(prompt.texts().back(), QStringLiteral("File does not exist."));
    EXPECT_TRUE(win->form().edtKeePassKeyFile->text().isEmpty());
    QDir(dir.path()).mkpath(QStringLiteral("keys"));
    platform.chosen = path(QStringLiteral("keys/db.key"));
    writeFile(platform.chosen, "k");
    win->sbtnOpenKeyFileClick();
    EXPECT_EQ(win->form().edtKeePassKeyFile->text(), platform.chosen);
    EXPECT_EQ(win->keyDialogFolder(), path(QStringLiteral("keys")));
    EXPECT_EQ(win->dbDialogFolder(), path(QStringLiteral("data")));
}

TEST_F(MainWinTest, SettingsRoundTrip) {
    writeFile(iniPath(), "; kept\n[KeePass]\nDatabase path=/earlier\n[Vaultora]\nUsername=old\n[Mine]\na=b\n");
    win->show();
    win->FormActivate();
    win->form().edtKeePassLib->setText(QStringLiteral("/libs/KeePassLibC32.so"));
    win->form().edtVltUrl->setText(QStringLiteral("https://v.example/"));
    win->form().edtVltDomain->setText(QStringLiteral("Corp"));
    win->form().edtVltUsername->clear(); // emptied: the old name stays in the file
    // Secrets and per-run values never reach the file.
    win->form().edtKeePassPassword->setText(QStringLiteral("master-secret"));
    win->form().edtKeePassDbFilename->setText(QStringLiteral("/data/db-name.kdb"));
    win->form().edtVltPswd->setText(QStringLiteral("server-secret"));
    win->form().edtVltAccessKey->setText(QStringLiteral("access-secret"));
    win->form().edtSafeBox->setText(QStringLiteral("TargetBox"));
    QDir(dir.path()).mkpath(QStringLiteral("data"));
    platform.chosen = path(QStringLiteral("data/a.kdb"));
    writeFile(platform.chosen, "x");
    win->sbtnOpenKeyPassDbClick();
    QDir(dir.path()).mkpath(QStringLiteral("keys"));
    platform.chosen = path(QStringLiteral("keys/key-name.key"));
    writeFile(platform.chosen, "k");
    win->sbtnOpenKeyFileClick();

    prompt.answers = {Button::Ok};
    win->btnCloseClick();
    EXPECT_FALSE(win->isVisible());
    const QByteArray ini = readFile(iniPath());
    EXPECT_EQ(ini, "; kept\n[KeePass]\nDatabase path=" + path(QStringLiteral("data")).toUtf8() +
                       "\nLibrary=/libs/KeePassLibC32.so\nKey file path=" + path(QStringLiteral("keys")).toUtf8() +
                       "\n[Vaultora]\nUsername=old\nLogin URL=https://v.example/\n"
                       "Domain=Corp\n[Mine]\na=b\n");
    for (const char* secret : {"secret", "db-name", "TargetBox", "key-name"})
        EXPECT_FALSE(ini.contains(secret)) << secret;

    // A second window reads back what the first wrote.
    ScriptedPrompt prompt2;
    MainWin second(prompt2, &platform);
    second.show();
    second.FormActivate();
    EXPECT_EQ(second.form().edtKeePassLib->text(), QStringLiteral("/libs/KeePassLibC32.so"));
    EXPECT_EQ(second.dbDialogFolder(), path(QStringLiteral("data")));
    EXPECT_EQ(second.keyDialogFolder(), path(QStringLiteral("keys")));
    EXPECT_EQ(second.form().edtVltUrl->text(), QStringLiteral("https://v.example/"));
    EXPECT_EQ(second.form().edtVltDomain->text(), QStringLiteral("Corp"));
    EXPECT_EQ(second.form().edtVltUsername->text(), QStringLiteral("old"));
}

// A database folder that leads the executable's path is not written (its own
// folder, one above it, a sibling whose name is a prefix), compared without case.
TEST_F(MainWinTest, DatabaseFolderComparison) {
    const QString bin = path(QStringLiteral("bin"));
    const QString above = dir.path();
    const QString sibling = path(QStringLiteral("bi")); // "…/bi" leads "…/bin/KeePassToVLT"
    const QString other = path(QStringLiteral("data"));
    struct Case {
        QString folder;
        bool written;
    } cases[] = {{bin, false}, {above, false}, {sibling, false}, {bin.toUpper(), false}, {other, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        QFile::remove(iniPath());
        writeFile(iniPath(), "[KeePass]\nDatabase path=/earlier\n");
        QDir().mkpath(c.folder);
        platform.chosen = c.folder + QStringLiteral("/x.kdb");
        writeFile(platform.chosen, "x");
        ScriptedPrompt p;
        MainWin w(p, &platform);
        w.sbtnOpenKeyPassDbClick();
        p.answers = {Button::Ok};
        w.btnCloseClick();
        const QByteArray expected = c.written ? "Database path=" + c.folder.toUtf8() : QByteArray("=/earlier");
        EXPECT_TRUE(readFile(iniPath()).contains(expected)) << readFile(iniPath()).toStdString();
    }
}

TEST_F(MainWinTest, CloseAsksAndWritesOnlyOnOk) {
    win->show();
    win->form().edtVltUrl->setText(QStringLiteral("https://v.example/"));

    prompt.answers = {Button::Cancel};
    win->btnCloseClick();
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_EQ(prompt.boxes[0].kind, Kind::Confirmation);
    EXPECT_EQ(prompt.boxes[0].text, QStringLiteral("Exit application?"));
    EXPECT_EQ(prompt.boxes[0].buttons, prompt::Buttons(Button::Ok) | Button::Cancel);
    EXPECT_TRUE(win->isVisible());
    EXPECT_FALSE(QFile::exists(iniPath()));

    // Esc presses Close (from an edit too).
    prompt.answers = {Button::None};
    QTest::keyClick(win->form().edtVltUrl, Qt::Key_Escape);
    ASSERT_EQ(prompt.boxes.size(), 2u);
    EXPECT_TRUE(win->isVisible());

    // The title bar's close asks nothing and writes nothing.
    win->close();
    EXPECT_FALSE(win->isVisible());
    EXPECT_EQ(prompt.boxes.size(), 2u);
    EXPECT_FALSE(QFile::exists(iniPath()));
}

TEST_F(MainWinTest, UnwritableSettingsKeepTheWindowOpen) {
    QDir(dir.path()).mkpath(QStringLiteral("bin/KeePassToVLT.ini")); // a folder where the file belongs
    win->show();
    win->form().edtVltUrl->setText(QStringLiteral("https://v.example/"));
    prompt.answers = {Button::Ok};
    win->btnCloseClick();
    ASSERT_EQ(prompt.boxes.size(), 2u);
    EXPECT_EQ(prompt.boxes[1].text, QStringLiteral("Unable to write to ") + iniPath());
    EXPECT_EQ(prompt.boxes[1].kind, Kind::Error);
    EXPECT_TRUE(win->isVisible());

    // A value with a line break is refused, not written into the file.
    QDir(iniPath()).removeRecursively();
    win->form().edtVltUrl->setText(QStringLiteral("https://a/\n[KeePass]\nLibrary=/evil.so"));
    prompt.answers = {Button::Ok};
    win->btnCloseClick();
    EXPECT_EQ(prompt.boxes.back().text, QStringLiteral("Unable to write to ") + iniPath());
    EXPECT_FALSE(readFile(iniPath()).contains("evil"));
}

// "One login per run=1" in [Vaultora] makes the window's imports log in once
// per run; any other value, or none, keeps a login per account.
TEST_F(MainWinTest, OneLoginPerRunComesFromTheSettingsFile) {
    const struct {
        const char* ini;
        bool oneLogin;
    } cases[] = {
        {"[Vaultora]\nOne login per run=1\n", true},
        {"[vaultora]\none LOGIN per run=1\n", true},
        {"[Vaultora]\nOne login per run=yes\n", false},
        {"[KeePass]\nOne login per run=1\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        writeFile(iniPath(), c.ini);
        win = std::make_unique<MainWin>(prompt, &platform);
        win->FormActivate();
        EXPECT_EQ(win->serverSettings().oneLogin, c.oneLogin);
    }
}

TEST_F(MainWinTest, TlsNoticeOffersTheBrowserWhenThereIsOne) {
    writeFile(iniPath(), "[Vaultora]\nSSL download page=https://tls.example/get\n");
    win->FormActivate();

    platform.browser = true;
    prompt.answers = {Button::Yes};
    win->showTlsNotice();
    EXPECT_EQ(prompt.boxes.back().text,
              QStringLiteral("Could not load 32-bit SSL library. See https://tls.example/get. Open the web?"));
    EXPECT_EQ(prompt.boxes.back().buttons, prompt::Buttons(Button::Yes) | Button::No);
    EXPECT_EQ(prompt.boxes.back().kind, Kind::Error);
    EXPECT_EQ(platform.opened, QStringList{QStringLiteral("https://tls.example/get")});

    prompt.answers = {Button::None}; // closed: no browser
    win->showTlsNotice();
    EXPECT_EQ(platform.opened.size(), 1);

    platform.browser = false;
    win->showTlsNotice();
    EXPECT_EQ(prompt.boxes.back().text,
              QStringLiteral("Could not load 32-bit SSL library. See https://tls.example/get."));
    EXPECT_EQ(prompt.boxes.back().buttons, prompt::Buttons(Button::Ok));
    EXPECT_EQ(platform.opened.size(), 1);
    // The address is only read: Close does not write it back or add it.
}

// A KeePass 1.x database whose key derivation takes seconds: enough rounds that
// no machine reads it before the short wait delay the tests set.
struct SlowLoadTest : MainWinTest {
    static constexpr uint32_t SlowRounds = 20'000'000;

    void SetUp() override {
        kdbwriter::Database db;
        db.groups.push_back({1, "General", 0, 1});
        kdbwriter::Entry entry;
        entry.groupId = 1;
        entry.title = "Slow entry";
        entry.password = "p";
        db.entries.push_back(entry);
        kdbwriter::Options options;
        options.password = "slowpw";
        options.rounds = SlowRounds;
        ASSERT_TRUE(kdbwriter::writeFile(slowDb.toStdString(), db, options));
        win->show();
        win->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(win.get()));
        win->form().edtKeePassLib->setText(QStringLiteral(KEEPASSLIBC32_PATH));
        // Any load that outlasts this shows the wait window.
        win->databaseOpener().setWaitDelay(std::chrono::milliseconds(50));
    }
    void startLoad(const QString& db, const QString& password) {
        win->form().edtKeePassDbFilename->setText(db);
        win->form().edtKeePassPassword->setText(password);
        win->form().edtKeePassPassword->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(win->form().edtKeePassPassword, Qt::Key_Return);
    }
    // Runs the event loop until the wait window has gone.
    [[nodiscard]] bool waitWindowGone() const {
        return QTest::qWaitFor([this] { return win->databaseOpener().waitWindow() == nullptr; }, 120'000);
    }
    [[nodiscard]] QStringList titles() const {
        QStringList list;
        for (const auto& account : win->accounts())
            list << account->Title();
        return list;
    }

    const QString slowDb = path(QStringLiteral("slow.kdb"));
};

// A load that ends within the delay is handed over before the click returns,
// without a wait window, as a load on the window's thread was.
TEST_F(MainWinTest, QuickLoadShowsNoWaitWindow) {
    win->form().edtKeePassLib->setText(QStringLiteral(KEEPASSLIBC32_PATH));
    win->form().edtKeePassDbFilename->setText(fixture("keepassxc/basic.kdb"));
    win->form().edtKeePassPassword->setText(QStringLiteral("masterpw"));
    win->databaseOpener().setWaitDelay(std::chrono::minutes(10));
    QTest::mouseClick(win->form().btnLoad, Qt::LeftButton);
    EXPECT_FALSE(win->accounts().empty());
    EXPECT_FALSE(win->databaseOpener().isOpening());
    EXPECT_TRUE(win->findChildren<QProgressDialog*>().isEmpty());
    EXPECT_TRUE(prompt.boxes.empty()) << prompt.texts().join(u'\n').toStdString();
}

// A slow load leaves the window's event loop running behind a window-modal
// wait; Cancel gives the window back at once with the grid empty, the
// abandoned result never shows, and the next Load (queued behind the
// abandoned one) fills the grid.
TEST_F(SlowLoadTest, CancelGivesTheWindowBackAndTheNextLoadWorks) {
    startLoad(slowDb, QStringLiteral("slowpw"));
    QProgressDialog* wait = win->databaseOpener().waitWindow();
    ASSERT_NE(wait, nullptr);
    EXPECT_TRUE(wait->isVisible());
    EXPECT_EQ(wait->windowModality(), Qt::WindowModal);
    EXPECT_EQ(wait->parentWidget(), win.get());
    EXPECT_EQ(wait->labelText(), QStringLiteral("Opening the database..."));
    EXPECT_TRUE(win->accounts().empty());

    bool timerFired = false;
    QTimer::singleShot(0, win.get(), [&] { timerFired = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return timerFired; }));
    ASSERT_EQ(win->databaseOpener().waitWindow(), wait) << "the load ended before the loop turned";

    const QList<QPushButton*> buttons = wait->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("Cancel"));
    QTest::mouseClick(buttons[0], Qt::LeftButton);
    EXPECT_EQ(win->databaseOpener().waitWindow(), nullptr);
    EXPECT_FALSE(win->databaseOpener().isOpening());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(win->accounts().empty());
    EXPECT_TRUE(win->form().btnLoad->isEnabled());
    EXPECT_FALSE(win->form().btnImport->isEnabled());
    QCoreApplication::processEvents();
    EXPECT_EQ(win->focusWidget(), win->form().edtKeePassPassword);
    EXPECT_EQ(QApplication::focusWidget(), win->form().edtKeePassPassword);
    EXPECT_TRUE(prompt.boxes.empty());

    // The abandoned load still holds the library; this one waits its turn.
    startLoad(fixture("keepassxc/basic.kdb"), QStringLiteral("masterpw"));
    ASSERT_TRUE(waitWindowGone());
    EXPECT_TRUE(prompt.boxes.empty()) << prompt.texts().join(u'\n').toStdString();
    EXPECT_FALSE(win->accounts().empty());
    EXPECT_FALSE(titles().contains(QStringLiteral("Slow entry")));
    EXPECT_EQ(QApplication::focusWidget(), win->form().gridAccounts);
}

// A slow load that is waited for ends as a quick one does, on the window's
// thread: the accounts in the grid, or the reader's error in its box with the
// user back in the password field.
TEST_F(SlowLoadTest, WaitedForLoadEndsAsAQuickOne) {
    startLoad(slowDb, QStringLiteral("wrong"));
    ASSERT_NE(win->databaseOpener().waitWindow(), nullptr);
    ASSERT_TRUE(waitWindowGone());
    ASSERT_EQ(prompt.boxes.size(), 1u);
    EXPECT_TRUE(prompt.boxes[0].text.startsWith(QStringLiteral("Error opening database (#")))
        << prompt.boxes[0].text.toStdString();
    EXPECT_TRUE(win->accounts().empty());
    EXPECT_EQ(QApplication::focusWidget(), win->form().edtKeePassPassword);

    prompt.boxes.clear();
    startLoad(slowDb, QStringLiteral("slowpw"));
    ASSERT_NE(win->databaseOpener().waitWindow(), nullptr);
    ASSERT_TRUE(waitWindowGone());
    EXPECT_TRUE(prompt.boxes.empty()) << prompt.texts().join(u'\n').toStdString();
    EXPECT_EQ(titles(), QStringList{QStringLiteral("Slow entry")});
    EXPECT_EQ(QApplication::focusWidget(), win->form().gridAccounts);
    EXPECT_FALSE(win->databaseOpener().isOpening());
}

// Esc on the wait window gives the load up as Cancel does. Closing the window
// while a load runs gives it up too: the window goes at once, and its
// destruction waits for the worker (the library stays mapped under it).
TEST_F(SlowLoadTest, EscAndClosingTheWindowGiveTheLoadUp) {
    startLoad(slowDb, QStringLiteral("slowpw"));
    ASSERT_NE(win->databaseOpener().waitWindow(), nullptr);
    QTest::keyClick(win->databaseOpener().waitWindow(), Qt::Key_Escape);
    EXPECT_EQ(win->databaseOpener().waitWindow(), nullptr);
    EXPECT_FALSE(win->databaseOpener().isOpening());
    EXPECT_TRUE(win->isVisible());

    // Queued behind the first, so it waits as well.
    startLoad(slowDb, QStringLiteral("slowpw"));
    ASSERT_NE(win->databaseOpener().waitWindow(), nullptr);
    EXPECT_TRUE(win->close());
    EXPECT_FALSE(win->isVisible());
    EXPECT_FALSE(win->databaseOpener().isOpening());
    EXPECT_EQ(win->databaseOpener().waitWindow(), nullptr);
    QTest::qWait(0);
    EXPECT_TRUE(win->accounts().empty());
    win.reset();
    EXPECT_TRUE(prompt.boxes.empty());
}

// The standard error box: the message, the application's title, one OK
// button; an answer comes back as the button pressed, a closed box as None.
TEST(GuiPromptTest, ShowsStandardBoxes) {
    struct Case {
        prompt::Kind kind;
        prompt::Buttons buttons;
        QMessageBox::StandardButton press; // NoButton: close with Esc
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons shown;
        Button answer;
    } cases[] = {
        {Kind::Error, Button::Ok, QMessageBox::Ok, QMessageBox::Critical, QMessageBox::Ok, Button::Ok},
        {Kind::Confirmation, prompt::Buttons(Button::Ok) | Button::Cancel, QMessageBox::Cancel, QMessageBox::Question,
         QMessageBox::Ok | QMessageBox::Cancel, Button::Cancel},
        {Kind::Information, prompt::Buttons(Button::Yes) | Button::No, QMessageBox::Yes, QMessageBox::Information,
         QMessageBox::Yes | QMessageBox::No, Button::Yes},
        {Kind::Error, prompt::Buttons(Button::Yes) | Button::No, QMessageBox::NoButton, QMessageBox::Critical,
         QMessageBox::Yes | QMessageBox::No, Button::None},
    };
    for (const Case& c : cases) {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons shown;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            shown = box->standardButtons();
            if (c.press == QMessageBox::NoButton)
                box->reject();
            else
                box->button(c.press)->click();
        });
        GuiPrompt gui;
        EXPECT_EQ(gui.ask(c.kind, QStringLiteral("Message"), c.buttons), c.answer);
        EXPECT_EQ(title, QStringLiteral("KeePass to Vaultora"));
        EXPECT_EQ(text, QStringLiteral("Message"));
        EXPECT_EQ(icon, c.icon);
        EXPECT_EQ(shown, c.shown);
    }
}

// Esc on a Yes/No box presses No, so a question where No sends something
// must offer Cancel: Esc then answers Cancel (the skip question of a second
// import relies on it).
TEST(GuiPromptTest, EscAnswersCancelWhereCancelIsOffered) {
    const struct {
        prompt::Buttons buttons;
        Button answer;
    } cases[] = {
        {Button::Yes | Button::No | Button::Cancel, Button::Cancel},
        {prompt::Buttons(Button::Yes) | Button::No, Button::No},
    };
    for (const auto& c : cases) {
        QTimer::singleShot(0, [] {
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            QTest::keyClick(box, Qt::Key_Escape);
        });
        GuiPrompt gui;
        EXPECT_EQ(gui.ask(Kind::Confirmation, QStringLiteral("Skip them?"), c.buttons), c.answer);
    }
}

// After a message box the keyboard is back in the control the user was in,
// also when the action behind the box disabled that control for a while (a
// disabled control would hand the focus on as Tab does, and the library path
// would take it with its whole text selected). Real boxes, closed with Esc;
// the offscreen platform, like some window managers, activates no window
// when a box goes away.
TEST(GuiPromptTest, FocusReturnsWhereTheUserWasAfterEveryBox) {
    QTemporaryDir dir;
    FakePlatform platform(dir.path() + QStringLiteral("/KeePassToVLT"));
    AppWindows windows(&platform);
    MainWin& w = windows.mainWin;
    windows.start();
    QCoreApplication::processEvents();
    w.form().edtKeePassLib->setText(QStringLiteral(KEEPASSLIBC32_PATH));
    w.form().edtKeePassDbFilename->setText(fixture("keepassxc/basic.kdb"));
    w.form().edtKeePassPassword->setText(QStringLiteral("wrong"));
    w.form().edtVltUrl->setText(QStringLiteral("http://127.0.0.1:1/")); // nothing listens: a connection error
    w.form().edtVltUsername->setText(QStringLiteral("u"));
    w.form().edtVltPswd->setText(QStringLiteral("p"));
    w.form().edtVltAccessKey->setText(QStringLiteral("k"));
    w.form().edtSafeBox->setText(QStringLiteral("Box"));
    keepass::AccountList one;
    one.push_back(std::make_unique<keepass::KeePass2VltEntry>(QStringLiteral("A")));
    w.setAccounts(std::move(one));
    platform.chosen = dir.path() + QStringLiteral("/gone.kdb");

    QStringList shown;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown << box->text();
            QTest::keyClick(box, Qt::Key_Escape);
        }
    });
    closer.start(10);

    struct Case {
        const char* what;
        QWidget* focus;
        QAbstractButton* action;
        const char* box;
    } cases[] = {
        {"Import, connection error", w.form().btnImport, w.form().btnImport, "Connection error: "},
        {"safebox list, connection error", w.form().btnClose, w.form().sbtnSafeboxes, "Connection error: "},
        {"safebox list from the URL field", w.form().edtVltUrl, w.form().sbtnSafeboxes, "Connection error: "},
        {"safebox list from its own button", w.form().sbtnSafeboxes, w.form().sbtnSafeboxes, "Connection error: "},
        {"Load, wrong password", w.form().edtKeePassPassword, w.form().btnLoad, "Error opening database (#"},
        {"browse, missing file", w.form().edtKeePassDbFilename, w.form().sbtnOpenKeyPassDb, "File does not exist."},
        {"Close, not confirmed", w.form().btnClose, w.form().btnClose, "Exit application?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        w.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
        c.focus->setFocus(Qt::MouseFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), c.focus);
        shown.clear();
        c.action->click();
        QCoreApplication::processEvents();
        ASSERT_EQ(shown.size(), 1) << shown.join(u'|').toStdString();
        EXPECT_TRUE(shown[0].startsWith(QString::fromUtf8(c.box))) << shown[0].toStdString();
        // The window's own focus (what a window manager's activation brings
        // back) and the application's (which keys go to now).
        EXPECT_EQ(w.focusWidget(), c.focus) << (w.focusWidget() ? w.focusWidget()->objectName().toStdString() : "");
        EXPECT_EQ(QApplication::focusWidget(), c.focus);
        EXPECT_FALSE(w.form().edtKeePassLib->hasSelectedText());
        // After a wrong master password its text is selected: typing replaces it.
        EXPECT_EQ(w.form().edtKeePassPassword->hasSelectedText(), c.focus == w.form().edtKeePassPassword);
        EXPECT_TRUE(w.isVisible());
    }
}

TEST(SettingsPath, ExtensionOfTheExecutableIsReplaced) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/tool/KeePassToVLT", "/opt/tool/KeePassToVLT.ini"},
        {"/opt/tool/KeePassToVLT.exe", "/opt/tool/KeePassToVLT.ini"},
        {"/opt/my.tools/KeePassToVLT", "/opt/my.tools/KeePassToVLT.ini"},
        {"/KeePassToVLT.bin", "/KeePassToVLT.ini"},
    };
    for (const auto& [exe, ini] : cases) {
        ScriptedPrompt prompt;
        FakePlatform platform(QString::fromUtf8(exe));
        MainWin win(prompt, &platform);
        EXPECT_EQ(win.settingsPath(), QString::fromUtf8(ini));
    }
}

TEST(Startup, FiveWindowsOnlyTheMainOneShown) {
    QTemporaryDir dir;
    FakePlatform platform(dir.path() + QStringLiteral("/KeePassToVLT"));
    AppWindows windows(&platform);
    const ImportController& import = windows.mainWin.importController();
    const QList<QWidget*> importWindows{import.safeBoxList(), import.noBoxWin(), import.exportingStatus(),
                                        import.reportWin()};
    for (QWidget* w : importWindows) {
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->parentWidget(), &windows.mainWin) << w->metaObject()->className();
    }
    windows.start();
    QCoreApplication::processEvents(); // the first activation runs once the loop turns
    EXPECT_TRUE(windows.mainWin.isVisible());
    for (QWidget* w : importWindows)
        EXPECT_FALSE(w->isVisible()) << w->metaObject()->className();
    EXPECT_TRUE(windows.mainWin.firstPassDone());
    ASSERT_GE(import.noBoxWin()->lbSafeBoxes->count(), 2);
    EXPECT_EQ(import.noBoxWin()->lbSafeBoxes->item(1)->text(), QStringLiteral("   No safebox available"));
}
