// The four import windows on their own: texts, layout, the picker's keys and
// mouse, the progress window's abort flag and the report window's keys.

#include "LayoutChecks.h"
#include "app/import/ExportingStatus.h"
#include "app/import/NoBoxWin.h"
#include "app/import/ReportWin.h"
#include "app/import/SafeBoxList.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Expected {
    const char* name;
    const char* text;
};

// Each control is found by its name, carries its text and shows it whole.
template <typename Widget> void expectControls(QWidget& window, const std::vector<Expected>& table) {
    for (const Expected& row : table) {
        SCOPED_TRACE(row.name);
        auto* control = window.findChild<Widget*>(QString::fromLatin1(row.name));
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->text(), QString::fromUtf8(row.text));
        EXPECT_TRUE(layout::textFits(*control, control->text()));
    }
}

// A control a user sees about the middle of `span`: within its middle third.
::testing::AssertionResult inTheMiddleOf(const QWidget& control, const QWidget& span) {
    const QRect c = layout::inWindow(control);
    const QRect s = layout::inWindow(span);
    if (c.left() >= s.left() + s.width() / 3 && c.right() <= s.right() - s.width() / 3)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << layout::nameOf(control) << layout::describe(c)
                                         << " is not in the middle of " << layout::nameOf(span) << layout::describe(s);
}

// The next control of the window in tab order (the controls' own inner
// widgets, such as scroll bars, are skipped).
QWidget* nextControl(QWidget* control) {
    QWidget* next = control->nextInFocusChain();
    while (next != control && next->parentWidget() != control->parentWidget()) {
        next = next->nextInFocusChain();
    }
    return next;
}

} // namespace

TEST(ImportWindows, PickerAndNoticeLayout) {
    SafeBoxList picker;
    NoBoxWin notice;
    for (QDialog* dialog : {static_cast<QDialog*>(&picker), static_cast<QDialog*>(&notice)}) {
        SCOPED_TRACE(dialog->objectName().toStdString());
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Select SafeBox"));
        EXPECT_EQ(dialog->size(), QSize(278, 364));
        EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
        expectControls<QPushButton>(*dialog, {{"btnOK", "O&K"}, {"btnCancel", "Cancel"}});
        auto* list = dialog->findChild<QListWidget*>(QStringLiteral("lbSafeBoxes"));
        ASSERT_NE(list, nullptr);
        auto* ok = dialog->findChild<QPushButton*>(QStringLiteral("btnOK"));
        auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("btnCancel"));
        // The list on top; OK and Cancel in one row under it, alike, the pair
        // centred under the list (to the pixel).
        EXPECT_TRUE(layout::childrenInsideAndApart(*dialog));
        EXPECT_TRUE(layout::above(*list, *ok));
        EXPECT_TRUE(layout::leftOf(*ok, *cancel));
        EXPECT_EQ(cancel->y(), ok->y());
        EXPECT_EQ(cancel->size(), ok->size());
        EXPECT_LE(std::abs((ok->geometry().left() + cancel->geometry().right()) -
                           (list->geometry().left() + list->geometry().right())),
                  2);
        // Tab order: the list, OK, Cancel.
        EXPECT_EQ(nextControl(list), ok);
        EXPECT_EQ(nextControl(ok), cancel);
    }
    EXPECT_TRUE(picker.btnOK->isDefault());
    EXPECT_TRUE(picker.btnOK->isEnabled());

    // The notice: an inert list with the message in the middle, OK greyed.
    EXPECT_FALSE(notice.lbSafeBoxes->isEnabled());
    EXPECT_FALSE(notice.btnOK->isEnabled());
    ASSERT_EQ(notice.lbSafeBoxes->count(), 3);
    EXPECT_EQ(notice.lbSafeBoxes->item(0)->text(), QString());
    EXPECT_EQ(notice.lbSafeBoxes->item(1)->text(), QStringLiteral("   No safebox available"));
    EXPECT_EQ(notice.lbSafeBoxes->item(2)->text(), QString());
    EXPECT_EQ(notice.lbSafeBoxes->palette().color(QPalette::Disabled, QPalette::Text), QColor(0, 0x80, 0x80));
    EXPECT_EQ(notice.lbSafeBoxes->font().pointSize(), 16);
    EXPECT_EQ(notice.lbSafeBoxes->visualItemRect(notice.lbSafeBoxes->item(1)).height(), 25);
}

TEST(ImportWindows, ProgressAndReportLayout) {
    ExportingStatus status;
    EXPECT_EQ(status.windowTitle(), QStringLiteral("Importing"));
    EXPECT_EQ(status.size(), QSize(455, 156));
    EXPECT_EQ(status.minimumSize(), status.maximumSize());
    EXPECT_TRUE(status.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(status.isModal());
    expectControls<QLabel>(
        status, {{"stAccount", "..."}, {"stOK", "0"}, {"stError", "0"}, {"labOK", "OK:"}, {"labError", "Error:"}});
    expectControls<QPushButton>(status, {{"btnAbort", "Abort"}});
    // The account across the window, the two counts under it, each after its
    // caption, the counts in one column; Abort below them in the middle.
    EXPECT_TRUE(layout::childrenInsideAndApart(status));
    EXPECT_TRUE(layout::above(*status.stAccount, *status.stOK));
    EXPECT_TRUE(layout::above(*status.stOK, *status.stError));
    EXPECT_TRUE(layout::above(*status.stError, *status.btnAbort));
    for (const auto& [caption, count] :
         {std::pair{status.labOK, status.stOK}, std::pair{status.labError, status.stError}}) {
        SCOPED_TRACE(caption->objectName().toStdString());
        EXPECT_TRUE(layout::onRowOf(*caption, *count));
        EXPECT_TRUE(layout::leftOf(*caption, *count));
        EXPECT_EQ(caption->x(), status.stAccount->x());
        EXPECT_EQ(count->x(), status.stOK->x());
        EXPECT_EQ(count->geometry().right(), status.stAccount->geometry().right());
    }
    EXPECT_TRUE(inTheMiddleOf(*status.btnAbort, status));
    EXPECT_TRUE(status.stAccount->alignment().testFlag(Qt::AlignHCenter));
    EXPECT_FALSE(status.aborted());

    ReportWin report;
    report.show();
    EXPECT_EQ(report.windowTitle(), QStringLiteral("Report"));
    EXPECT_EQ(report.size(), QSize(437, 540));
    EXPECT_FALSE(report.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(report.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    expectControls<QPushButton>(report, {{"btnOK", "O&K"}});
    // The report over the window, OK under it about its middle.
    EXPECT_TRUE(layout::childrenInsideAndApart(report));
    EXPECT_TRUE(layout::above(*report.memReport, *report.btnOK));
    EXPECT_TRUE(inTheMiddleOf(*report.btnOK, *report.memReport));
    EXPECT_TRUE(report.memReport->isReadOnly());
    EXPECT_EQ(report.memReport->lineWrapMode(), QTextEdit::NoWrap);
    // What the user sees: the columns line up whatever the font file's fixed-pitch flag says.
    EXPECT_TRUE(HasEvenAdvances(report.memReport->font())) << report.memReport->fontInfo().family().toStdString();
    EXPECT_TRUE(report.btnOK->isDefault());
    EXPECT_EQ(nextControl(report.memReport), report.btnOK);

    // Anchors: the report follows all four edges, OK the right and bottom ones.
    const std::vector<layout::Anchored> anchors = {
        {report.memReport, Qt::Edges(Qt::RightEdge) | Qt::BottomEdge},
        {report.btnOK, Qt::Edges(Qt::LeftEdge) | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge},
    };
    for (const QSize size : {report.size() + QSize(200, 100), report.size() - QSize(100, 100)}) {
        SCOPED_TRACE(std::to_string(size.width()) + " x " + std::to_string(size.height()));
        layout::expectResizeFollows(report, anchors, size);
        EXPECT_TRUE(layout::childrenInsideAndApart(report));
        EXPECT_TRUE(layout::above(*report.memReport, *report.btnOK));
    }

    // With a run to save, "Save receipt..." shows right of OK, which stays
    // where it was, and keeps to the right and bottom edges.
    EXPECT_TRUE(report.btnSaveReceipt->isHidden());
    report.resize(437, 540);
    report.setSaveReceipt([] {});
    expectControls<QPushButton>(report, {{"btnSaveReceipt", "Save receipt..."}});
    EXPECT_TRUE(layout::childrenInsideAndApart(report));
    EXPECT_TRUE(layout::onRowOf(*report.btnOK, *report.btnSaveReceipt));
    EXPECT_TRUE(layout::leftOf(*report.btnOK, *report.btnSaveReceipt));
    EXPECT_TRUE(layout::above(*report.memReport, *report.btnSaveReceipt));
    EXPECT_TRUE(inTheMiddleOf(*report.btnOK, *report.memReport));
    EXPECT_EQ(nextControl(report.btnOK), report.btnSaveReceipt);
    layout::expectResizeFollows(
        report, {{report.btnSaveReceipt, Qt::Edges(Qt::LeftEdge) | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge}},
        report.size() + QSize(120, 60));
    report.setSaveReceipt({});
    EXPECT_TRUE(report.btnSaveReceipt->isHidden());
}

TEST(ImportWindows, ReportFontFallsBackToEvenlyAdvancedFamily) {
    QFont proportional(QStringLiteral("DejaVu Sans"));
    proportional.setPointSize(9);
    ASSERT_FALSE(HasEvenAdvances(proportional));
    const QFont chosen = ColumnFont(proportional);
    EXPECT_TRUE(HasEvenAdvances(chosen)) << QFontInfo(chosen).family().toStdString();
    EXPECT_EQ(chosen.pointSize(), 9);
}

TEST(ImportWindows, PickerPreselectsFirstItemAndCloses) {
    SafeBoxList picker;
    const QList<std::pair<QString, int>> boxes{
        {QStringLiteral("Personal"), 1}, {QStringLiteral("Team/Projects"), 11}, {QStringLiteral("Work"), 2}};
    QString text;

    // Enter presses OK with item 0 untouched.
    picker.setSafeboxes(boxes);
    picker.show();
    ASSERT_EQ(picker.lbSafeBoxes->currentRow(), 0);
    EXPECT_EQ(picker.lbSafeBoxes->item(1)->data(Qt::UserRole).toInt(), 11);
    QTest::keyClick(picker.lbSafeBoxes, Qt::Key_Return);
    EXPECT_FALSE(picker.isVisible());
    EXPECT_EQ(picker.result(), QDialog::Accepted);
    ASSERT_TRUE(picker.selectedText(text));
    EXPECT_EQ(text, QStringLiteral("Personal"));

    // A double-click takes the item under the pointer.
    picker.setSafeboxes(boxes);
    picker.show();
    const QRect third = picker.lbSafeBoxes->visualItemRect(picker.lbSafeBoxes->item(2));
    EXPECT_EQ(third.height(), 15);
    QTest::mouseClick(picker.lbSafeBoxes->viewport(), Qt::LeftButton, {}, third.center());
    QTest::mouseDClick(picker.lbSafeBoxes->viewport(), Qt::LeftButton, {}, third.center());
    EXPECT_FALSE(picker.isVisible());
    EXPECT_EQ(picker.result(), QDialog::Accepted);
    ASSERT_TRUE(picker.selectedText(text));
    EXPECT_EQ(text, QStringLiteral("Work"));

    // A new listing starts again from item 0; Esc cancels.
    picker.setSafeboxes(boxes);
    EXPECT_EQ(picker.lbSafeBoxes->currentRow(), 0);
    picker.show();
    QTest::keyClick(picker.lbSafeBoxes, Qt::Key_Escape);
    EXPECT_FALSE(picker.isVisible());
    EXPECT_EQ(picker.result(), QDialog::Rejected);

    // With nothing listed a double-click does nothing.
    picker.setSafeboxes({});
    picker.show();
    QTest::mouseDClick(picker.lbSafeBoxes->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_TRUE(picker.isVisible());
    EXPECT_FALSE(picker.selectedText(text));
}

// Enter presses the focused button when that button is Cancel, the default
// OK otherwise; Esc cancels. The notice has only Cancel to press.
TEST(ImportWindows, PickerAndNoticeKeys) {
    SafeBoxList picker;
    NoBoxWin notice;
    struct Case {
        const char* what;
        QDialog* dialog;
        QWidget* target;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QDialog::DialogCode result;
    };
    const Case cases[] = {
        {"Enter in the list", &picker, picker.lbSafeBoxes, Qt::Key_Return, {}, QDialog::Accepted},
        {"Enter on OK", &picker, picker.btnOK, Qt::Key_Return, {}, QDialog::Accepted},
        {"Enter on Cancel", &picker, picker.btnCancel, Qt::Key_Return, {}, QDialog::Rejected},
        {"keypad Enter on Cancel", &picker, picker.btnCancel, Qt::Key_Enter, Qt::KeypadModifier, QDialog::Rejected},
        {"Space on Cancel", &picker, picker.btnCancel, Qt::Key_Space, {}, QDialog::Rejected},
        {"Esc on OK", &picker, picker.btnOK, Qt::Key_Escape, {}, QDialog::Rejected},
        {"Enter on the notice's Cancel", &notice, notice.btnCancel, Qt::Key_Return, {}, QDialog::Rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        picker.setSafeboxes({{QStringLiteral("Personal"), 1}, {QStringLiteral("Work"), 2}});
        c.dialog->setResult(-1);
        c.dialog->show();
        c.target->setFocus();
        QTest::keyClick(c.target, c.key, c.modifiers);
        EXPECT_FALSE(c.dialog->isVisible());
        EXPECT_EQ(c.dialog->result(), c.result);
        c.dialog->hide();
    }
    // Once Cancel has handed the focus back, Enter is OK's again.
    picker.show();
    picker.btnCancel->setFocus();
    picker.lbSafeBoxes->setFocus();
    QTest::keyClick(picker.lbSafeBoxes, Qt::Key_Return);
    EXPECT_EQ(picker.result(), QDialog::Accepted);
}

// Esc anywhere in the progress window, and Enter or Space on its Abort, ask
// for the abort as a click does; the window stays up, so the run can still be
// stopped. The keys reach Abort from the moment the window shows.
TEST(ImportWindows, ProgressKeysAskForTheAbort) {
    ExportingStatus status;
    struct Case {
        const char* what;
        QWidget* target; // nullptr: the window as the platform delivers to it
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool asks;
    };
    const Case cases[] = {
        {"Esc to the window", nullptr, Qt::Key_Escape, {}, true},
        {"Enter to the window", nullptr, Qt::Key_Return, {}, true},
        {"Esc on the window itself", &status, Qt::Key_Escape, {}, true},
        {"Esc on Abort", status.btnAbort, Qt::Key_Escape, {}, true},
        {"Enter on Abort", status.btnAbort, Qt::Key_Return, {}, true},
        {"keypad Enter on Abort", status.btnAbort, Qt::Key_Enter, Qt::KeypadModifier, true},
        {"Space on Abort", status.btnAbort, Qt::Key_Space, {}, true},
        {"a letter", status.btnAbort, Qt::Key_A, {}, false},
        {"Shift+Esc", status.btnAbort, Qt::Key_Escape, Qt::ShiftModifier, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        status.show();
        EXPECT_EQ(status.focusWidget(), status.btnAbort);
        status.clearAbort();
        if (c.target == nullptr) {
            QTest::keyClick(status.windowHandle(), c.key, c.modifiers);
        } else {
            QTest::keyClick(c.target, c.key, c.modifiers);
        }
        EXPECT_EQ(status.aborted(), c.asks);
        EXPECT_TRUE(status.isVisible());
        status.hide();
    }
}

TEST(ImportWindows, ProgressStatusAndAbort) {
    ExportingStatus status;
    status.show();
    status.showStatus(QStringLiteral("Mail"), 3, 1);
    EXPECT_EQ(status.stAccount->text(), QStringLiteral("Mail"));
    EXPECT_EQ(status.stOK->text(), QStringLiteral("3"));
    EXPECT_EQ(status.stError->text(), QStringLiteral("1"));

    QTest::mouseClick(status.btnAbort, Qt::LeftButton);
    EXPECT_TRUE(status.aborted());
    // A title keeps the request; only the blank refresh clears it.
    status.showStatus(QStringLiteral("File: a.txt"), 12345, 0);
    EXPECT_TRUE(status.aborted());
    EXPECT_EQ(status.stOK->text(), QStringLiteral("12345")); // no grouping
    status.showStatus(QString(), 0, 0);
    EXPECT_FALSE(status.aborted());
    EXPECT_EQ(status.stAccount->text(), QString());

    // Closing from the title bar only hides the window.
    status.close();
    EXPECT_FALSE(status.isVisible());
    status.show();
    EXPECT_TRUE(status.isVisible());
}

TEST(ImportWindows, ReportKeys) {
    struct Case {
        const char* what;
        bool onButton;
        Qt::Key key;
        bool closes;
    };
    const Case cases[] = {
        {"Enter in the report", false, Qt::Key_Return, true},
        {"keypad Enter in the report", false, Qt::Key_Enter, true},
        {"Esc in the report", false, Qt::Key_Escape, true},
        {"a letter in the report", false, Qt::Key_A, false},
        {"an arrow in the report", false, Qt::Key_Down, false},
        {"a letter on OK", true, Qt::Key_A, true},
        {"Shift on OK", true, Qt::Key_Shift, true},
        {"Esc on OK", true, Qt::Key_Escape, true},
    };
    ReportWin report;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        report.setResult(-1);
        report.show();
        QWidget* target = c.onButton ? static_cast<QWidget*>(report.btnOK) : report.memReport;
        target->setFocus();
        QTest::keyClick(target, c.key);
        EXPECT_EQ(!report.isVisible(), c.closes);
        if (c.closes) {
            EXPECT_EQ(report.result(), QDialog::Accepted);
        }
    }
}
