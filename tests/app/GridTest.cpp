#include "AppTestSupport.h"
#include "app/grid/AccountGrid.h"
#include "app/grid/AdjustGrid.h"
#include "keepass/KeePassLib.h"

#include "KdbWriter.h"
#include "KdbxWriter.h"

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using grid::AccountModel;

namespace {

struct GridTest : ::testing::Test, WindowFixture {
    AccountModel& model() { return win->form().gridAccounts->accountModel(); }
    QString cell(int col, int row) { return model().cellText(col, row); }
    QStringList markers() {
        QStringList list;
        for (int r = 1; r <= static_cast<int>(win->accounts().size()); ++r)
            list << cell(0, r);
        return list;
    }
    void load(const char* db, const QString& password, const QString& lib = QStringLiteral(KEEPASSLIBC32_PATH)) {
        win->form().edtKeePassLib->setText(lib);
        win->form().edtKeePassDbFilename->setText(fixture(db));
        win->form().edtKeePassPassword->setText(password);
        ASSERT_TRUE(win->form().btnLoad->isEnabled());
        QTest::mouseClick(win->form().btnLoad, Qt::LeftButton);
    }
    void addAccounts(int count) {
        keepass::AccountList list;
        for (int i = 0; i < count; ++i)
            list.push_back(std::make_unique<keepass::KeePass2VltEntry>(QStringLiteral("A%1").arg(i)));
        win->setAccounts(std::move(list));
    }
    void clickMarker(int row) {
        const QRect r = win->form().gridAccounts->visualRect(model().index(row - 1, 0));
        QTest::mouseClick(win->form().gridAccounts->viewport(), Qt::LeftButton, {}, r.center());
    }
    void clickHeader(int section) {
        QHeaderView* h = win->form().gridAccounts->horizontalHeader();
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {},
                          QPoint(h->sectionViewportPosition(section) + 5, h->height() / 2));
    }
    const QString X = QStringLiteral(" [X]");
    const QString O = QStringLiteral(" [  ]");
};

} // namespace

TEST(Markers, OnlyTheExactTickedTextCounts) {
    EXPECT_TRUE(grid::IsTicked(QStringLiteral(" [X]")));
    for (const char* text : {" [x]", " [X] ", "[X]", " [  ]", ""})
        EXPECT_FALSE(grid::IsTicked(QString::fromUtf8(text))) << text;
    EXPECT_EQ(grid::SelectionMark(true), QStringLiteral(" [X]"));
    EXPECT_EQ(grid::SelectionMark(false), QStringLiteral(" [  ]"));
}

TEST_F(GridTest, HeaderAtCreationAndAfterAnEmptyFill) {
    EXPECT_EQ(model().columnCount(), 4);
    EXPECT_EQ(model().rowCount(), 1); // the grid's one empty data row
    EXPECT_EQ(cell(0, 0), O);
    EXPECT_EQ(cell(1, 0), QStringLiteral(" Title (0 records)"));
    EXPECT_EQ(cell(2, 0), QStringLiteral(" Tags"));
    EXPECT_EQ(cell(3, 0), QStringLiteral(" Notes"));
    // The design widths were fitted once to the 765-pixel grid.
    const QHeaderView* h = win->form().gridAccounts->horizontalHeader();
    const int scrollBar = win->form().gridAccounts->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const grid::GridMetrics design{{28, 238, 251, 224}, 1, 765, scrollBar, 1, true, true, true};
    const std::vector<int> expected = grid::AdjustColumnWidths(design);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(h->sectionSize(i), expected[static_cast<size_t>(i)]) << i;

    win->setAccounts({});
    EXPECT_EQ(model().rowCount(), 1);
    EXPECT_EQ(cell(0, 0), X);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(cell(c, 1), QString()) << c;

    // A toggle on the empty row is refused as an index error; nothing changes.
    win->gridAccountsFixedCellClick(0, 1);
    EXPECT_EQ(prompt.texts(), QStringList{QStringLiteral("List index out of bounds (0)")});
    EXPECT_EQ(prompt.boxes.back().kind, prompt::Kind::Error);
    EXPECT_EQ(cell(0, 1), QString());
}

TEST_F(GridTest, LoadShowsEveryAccountWithItsStartingTick) {
    win->show();
    load("keepassdb/example.kdb", QStringLiteral("test"));
    ASSERT_TRUE(prompt.boxes.empty()) << prompt.texts().join(QLatin1Char('|')).toStdString();
    ASSERT_EQ(win->accounts().size(), 9u);
    EXPECT_EQ(model().rowCount(), 9);
    EXPECT_EQ(cell(1, 0), QStringLiteral(" Title (9 records)"));
    EXPECT_EQ(cell(0, 0), X);
    // Row 2 is the entry of the "Backup" group: unticked.
    EXPECT_EQ(markers(), (QStringList{X, O, X, X, X, X, X, X, X}));
    EXPECT_EQ(cell(1, 1), QStringLiteral(" AEntry2"));
    EXPECT_EQ(cell(2, 2), QStringLiteral(" Backup"));
    EXPECT_EQ(win->focusWidget(), win->form().gridAccounts);

    // A second Load replaces the list and its ticks.
    clickMarker(1);
    load("keepassxc/basic.kdb", QStringLiteral("masterpw"));
    ASSERT_EQ(win->accounts().size(), 5u);
    EXPECT_EQ(cell(1, 0), QStringLiteral(" Title (5 records)"));
    EXPECT_EQ(cell(1, 3), QStringLiteral(" basic - Rec 3"));
    EXPECT_EQ(cell(3, 1), QStringLiteral(" Lorem ipsum\ndolor sit amet"));
    EXPECT_EQ(model().data(model().index(0, 3)).toString(), QStringLiteral(" Lorem ipsum dolor sit amet"));
    EXPECT_EQ(markers(), (QStringList{X, X, X, X, X}));
}

// "Tags=path" in the settings file: the Tags column shows each group's path,
// and the "Backup" rule still judges the entry's own group.
TEST_F(GridTest, TagsPathInTheSettingsFileShowsGroupPaths) {
    writeFile(iniPath(), "[KeePass]\nTags=path\n");
    kdbwriter::Database db;
    db.groups = {{1, "Ops", 0, 1}, {2, "Servers", 1, 1}, {3, "Backup", 2, 1}, {4, "Backup", 0, 1}, {5, "x", 1, 1}};
    for (const auto& [group, title] :
         std::vector<std::pair<uint32_t, std::string>>{{2, "web"}, {3, "old web"}, {5, "kept"}}) {
        kdbwriter::Entry e;
        e.groupId = group;
        e.title = title;
        db.entries.push_back(e);
    }
    kdbwriter::Options options;
    options.password = "pw";
    const QString file = path(QStringLiteral("nested.kdb"));
    ASSERT_TRUE(kdbwriter::writeFile(file.toStdString(), db, options));

    win->show();
    win->FormActivate();
    win->form().edtKeePassLib->setText(QStringLiteral(KEEPASSLIBC32_PATH));
    win->form().edtKeePassDbFilename->setText(file);
    win->form().edtKeePassPassword->setText(QStringLiteral("pw"));
    QTest::mouseClick(win->form().btnLoad, Qt::LeftButton);
    ASSERT_TRUE(prompt.boxes.empty()) << prompt.texts().join(QLatin1Char('|')).toStdString();
    ASSERT_EQ(win->accounts().size(), 3u);
    EXPECT_EQ(cell(2, 1), QStringLiteral(" Ops/Servers"));
    EXPECT_EQ(cell(2, 2), QStringLiteral(" Ops/Servers/Backup"));
    EXPECT_EQ(cell(2, 3), QStringLiteral(" Backup/x"));
    EXPECT_EQ(markers(), (QStringList{X, O, X}));
}

// "Untick expired=1" in the settings file: the entries whose expiry has
// passed start unticked, those that expire later and those that never do stay
// ticked; without the key an expired entry is ticked as before.
TEST_F(GridTest, UntickExpiredInTheSettingsFileUnticksExpiredEntries) {
    kdbxwriter::Database db;
    db.root.entries = {kdbxwriter::entry("Gone", "u", "p"), kdbxwriter::entry("Later", "u", "p"),
                       kdbxwriter::entry("Never", "u", "p")};
    db.root.entries[0].expires = 63713531045ULL;  // 2020-01-02
    db.root.entries[1].expires = 315537897599ULL; // 9999-12-31
    kdbxwriter::Options options;
    options.password = "pw";
    const QString file = path(QStringLiteral("expiry.kdbx"));
    ASSERT_TRUE(kdbxwriter::writeFile(file.toStdString(), db, options));

    for (const auto& [ini, want] : {std::pair{"[KeePass]\nUntick expired=1\n", QStringList{O, X, X}},
                                    std::pair{"[KeePass]\nUntick expired=0\n", QStringList{X, X, X}}}) {
        SCOPED_TRACE(ini);
        writeFile(iniPath(), ini);
        win.reset();
        win = std::make_unique<MainWin>(prompt, &platform);
        win->show();
        win->FormActivate();
        win->form().edtKeePassLib->setText(QStringLiteral(KEEPASSLIBC32_PATH));
        win->form().edtKeePassDbFilename->setText(file);
        win->form().edtKeePassPassword->setText(QStringLiteral("pw"));
        QTest::mouseClick(win->form().btnLoad, Qt::LeftButton);
        ASSERT_TRUE(prompt.boxes.empty()) << prompt.texts().join(QLatin1Char('|')).toStdString();
        ASSERT_EQ(win->accounts().size(), 3u);
        EXPECT_EQ(markers(), want);
        EXPECT_EQ(win->accounts()[0]->ExpiredAtLoad(), want[0] == O);
    }
}

// Right after a fill the first row is the grid's current (and highlighted)
// row, so Space ticks or unticks it with no click or arrow key first; every
// Load starts there again, also one pressed with Alt+L from the grid itself.
TEST_F(GridTest, SpaceRightAfterLoadTogglesTheFirstRow) {
    win->show();
    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win.get()));
    const auto spaceTogglesRowOne = [&] {
        ASSERT_TRUE(prompt.boxes.empty()) << prompt.texts().join(u'|').toStdString();
        ASSERT_EQ(QApplication::focusWidget(), win->form().gridAccounts);
        EXPECT_EQ(win->form().gridAccounts->currentGridRow(), 1);
        EXPECT_TRUE(win->form().gridAccounts->selectionModel()->isRowSelected(0));
        ASSERT_EQ(markers().value(0), X);
        QTest::keyClick(win->form().gridAccounts, Qt::Key_Space);
        EXPECT_EQ(markers().value(0), O);
        EXPECT_FALSE(win->accounts()[0]->Selected());
    };
    load("keepassdb/example.kdb", QStringLiteral("test")); // a mouse click on Load
    spaceTogglesRowOne();
    // The arrow keys go on from there.
    const QString second = markers().value(1);
    QTest::keyClick(win->form().gridAccounts, Qt::Key_Down);
    QTest::keyClick(win->form().gridAccounts, Qt::Key_Space);
    EXPECT_EQ(win->form().gridAccounts->currentGridRow(), 2);
    EXPECT_NE(markers().value(1), second);

    // Alt+L clicks Load without taking the focus from the grid.
    win->form().edtKeePassDbFilename->setText(fixture("keepassxc/basic.kdb"));
    win->form().edtKeePassPassword->setText(QStringLiteral("masterpw"));
    QTest::keyClick(win->form().gridAccounts, Qt::Key_L, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return win->accounts().size() == 5u; }));
    spaceTogglesRowOne();
}

TEST_F(GridTest, WrongPasswordEmptiesTheList) {
    load("keepassxc/basic.kdb", QStringLiteral("masterpw"));
    ASSERT_EQ(win->accounts().size(), 5u);
    load("keepassxc/basic.kdb", QStringLiteral("wrong"));
    ASSERT_EQ(prompt.boxes.size(), 1u);
    // The status, and below it what the user can do about it.
    EXPECT_EQ(prompt.boxes[0].text, QStringLiteral("Error opening database (#4)\n"
                                                   "Wrong master password or key file, or the file is damaged."))
        << prompt.boxes[0].text.toStdString();
    EXPECT_EQ(prompt.boxes[0].kind, prompt::Kind::Error);
    EXPECT_TRUE(win->accounts().empty());
    EXPECT_EQ(cell(1, 0), QStringLiteral(" Title (0 records)"));
    EXPECT_FALSE(win->form().btnImport->isEnabled());
}

TEST_F(GridTest, MissingLibraryIsReportedTwice) {
    if (keepass::KeePassLibLoaded())
        GTEST_SKIP() << "a library is bound for the rest of this process";
    const QString lib = path(QStringLiteral("no/KeePassLibC32.so"));
    load("keepassxc/basic.kdb", QStringLiteral("masterpw"), lib);
    EXPECT_EQ(prompt.texts(), (QStringList{QStringLiteral("Cannot load ") + lib,
                                           QStringLiteral("Cennot load ") + fixture("keepassxc/basic.kdb")}));
    EXPECT_TRUE(win->accounts().empty());
}

TEST_F(GridTest, SpaceAndMarkerClicksToggleRows) {
    win->show();
    addAccounts(3);
    EXPECT_EQ(cell(1, 0), QStringLiteral(" Title (3 records)"));
    EXPECT_EQ(model().rowCount(), 3);
    QTableView* view = win->form().gridAccounts;
    view->setCurrentIndex(model().index(1, 1)); // grid row 2

    // Only the blank toggles; the current row is the one toggled.
    for (const Qt::Key key : {Qt::Key_A, Qt::Key_X, Qt::Key_1, Qt::Key_Return, Qt::Key_Tab})
        QTest::keyClick(view, key);
    view->setFocus();
    view->setCurrentIndex(model().index(1, 1));
    EXPECT_EQ(markers(), (QStringList{X, X, X}));
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_EQ(markers(), (QStringList{X, O, X}));
    EXPECT_FALSE(win->accounts()[1]->Selected());
    win->gridAccountsKeyPress(QChar(0xA0)); // a no-break space is not a blank
    EXPECT_EQ(markers(), (QStringList{X, O, X}));

    // A click on a marker toggles that row and leaves the current row alone.
    clickMarker(3);
    EXPECT_EQ(markers(), (QStringList{X, O, O}));
    EXPECT_FALSE(win->accounts()[2]->Selected());
    EXPECT_EQ(view->currentIndex().row(), 1);
    // A click on a normal cell selects its row and toggles nothing.
    const QRect title = view->visualRect(model().index(0, 1));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, title.center());
    EXPECT_EQ(markers(), (QStringList{X, O, O}));
    EXPECT_EQ(view->currentIndex().row(), 0);
    // Single toggles never change the header's switch.
    EXPECT_EQ(cell(0, 0), X);
    EXPECT_TRUE(prompt.boxes.empty());
}

TEST_F(GridTest, HeaderSwitchTogglesAll) {
    win->show();
    addAccounts(3);
    clickHeader(1); // other header cells do nothing
    EXPECT_EQ(markers(), (QStringList{X, X, X}));
    clickHeader(0);
    EXPECT_EQ(cell(0, 0), O);
    EXPECT_EQ(markers(), (QStringList{O, O, O}));
    clickHeader(0);
    EXPECT_EQ(cell(0, 0), X);
    EXPECT_EQ(markers(), (QStringList{X, X, X}));

    // With every row unticked by hand the switch still shows ticked, so its
    // next click unticks (no row changes) and turns it to unticked.
    for (int r = 1; r <= 3; ++r)
        win->gridAccountsFixedCellClick(0, r);
    win->gridAccountsFixedCellClick(0, 0);
    EXPECT_EQ(cell(0, 0), O);
    EXPECT_EQ(markers(), (QStringList{O, O, O}));
    EXPECT_FALSE(win->AnySelected());

    // The import engine unticks a stored account in the list and tells the
    // window, which shows the unticked marker in that row.
    clickHeader(0);
    QSignalSpy repainted(&model(), &QAbstractItemModel::dataChanged);
    win->accounts()[1]->setSelected(false);
    win->showAccountStored(1);
    EXPECT_EQ(markers(), (QStringList{X, O, X}));
    ASSERT_EQ(repainted.count(), 1);
    EXPECT_EQ(repainted[0][0].value<QModelIndex>(), model().index(1, AccountModel::ColMarker));
    EXPECT_FALSE(win->accounts()[1]->Selected());
}

// Ctrl+Space is the keyboard's click on the header's marker: every row
// flips with the switch, the current row stays, and Import follows.
TEST_F(GridTest, CtrlSpaceTogglesEveryRow) {
    win->show();
    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win.get()));
    addAccounts(3);
    QTableView* view = win->form().gridAccounts;
    ASSERT_EQ(QApplication::focusWidget(), view);
    QTest::keyClick(view, Qt::Key_Down);
    QTest::keyClick(view, Qt::Key_Space);
    ASSERT_EQ(markers(), (QStringList{X, O, X}));
    QTest::keyClick(view, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(cell(0, 0), O);
    EXPECT_EQ(markers(), (QStringList{O, O, O}));
    EXPECT_FALSE(win->AnySelected());
    EXPECT_EQ(win->form().gridAccounts->currentGridRow(), 2);
    QTest::keyClick(view, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(cell(0, 0), X);
    EXPECT_EQ(markers(), (QStringList{X, X, X}));
    // While a run goes on the ticks stay.
    win->setRunning(true);
    QTest::keyClick(view, Qt::Key_Space, Qt::ControlModifier);
    win->setRunning(false);
    EXPECT_EQ(markers(), (QStringList{X, X, X}));
    EXPECT_TRUE(prompt.boxes.empty());
}

// The grid shows where the keyboard is: with the focus its current row is
// framed, without it the same rows look as before.
TEST_F(GridTest, FocusedGridFramesItsCurrentRow) {
    win->show();
    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(win.get()));
    addAccounts(3);
    QTableView* view = win->form().gridAccounts;
    view->setCurrentIndex(model().index(1, 1));
    const QRect row = view->visualRect(model().index(1, 1));
    const auto shot = [&] {
        QCoreApplication::processEvents();
        return view->viewport()->grab().toImage();
    };
    win->form().edtVltUrl->setFocus(Qt::OtherFocusReason);
    const QImage without = shot();
    view->setFocus(Qt::OtherFocusReason);
    const QImage with = shot();
    ASSERT_EQ(QApplication::focusWidget(), view);
    // The frame runs along the row's top and bottom edges, in every column.
    const int width = view->viewport()->width();
    int framed = 0;
    for (int x = 0; x < width; ++x) {
        framed += with.pixel(x, row.top() + 1) != without.pixel(x, row.top() + 1) &&
                          with.pixel(x, row.bottom() - 1) != without.pixel(x, row.bottom() - 1)
                      ? 1
                      : 0;
    }
    EXPECT_GT(framed, width * 9 / 10);
    // The other rows are drawn as without the focus.
    const QRect other = view->visualRect(model().index(2, 1));
    EXPECT_EQ(with.copy(0, other.top() + 2, with.width(), other.height() - 4),
              without.copy(0, other.top() + 2, without.width(), other.height() - 4));
}

// Any number of resizes of the server panel give one fit, at the next idle
// moment, never inside the resize handler.
TEST_F(GridTest, ResizesAreFittedOnceWhenIdle) {
    win->show();
    QCoreApplication::processEvents(); // the show's own resize fit
    QHeaderView* h = win->form().gridAccounts->horizontalHeader();
    const auto widths = [h] {
        std::vector<int> w;
        for (int i = 0; i < h->count(); ++i)
            w.push_back(h->sectionSize(i));
        return w;
    };
    const std::vector<int> before = widths();
    win->resize(900, 700);
    win->resize(950, 700);
    win->resize(1000, 700);
    EXPECT_EQ(widths(), before); // nothing inside the handler

    grid::GridMetrics m;
    m.widths = before;
    m.gridWidth = win->form().gridAccounts->width();
    m.scrollBarWidth = win->form().gridAccounts->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    QCoreApplication::processEvents();
    // Fits do not settle, so one fit and two fits differ: exactly one ran.
    EXPECT_EQ(widths(), grid::AdjustColumnWidths(m));
    QCoreApplication::processEvents();
    EXPECT_EQ(widths(), grid::AdjustColumnWidths(m));
}
