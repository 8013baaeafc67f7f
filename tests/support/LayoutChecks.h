#pragma once

// A form's layout as a user meets it, checked without its pixel coordinates:
// controls inside their parents and apart from each other, captions beside
// their edits, rows in order, texts shown whole, and edges that follow the
// window on a resize. Needs Qt Widgets and GoogleTest.

#include <QFontMetrics>
#include <QList>
#include <QRect>
#include <QString>
#include <QWidget>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace layout {

inline std::string nameOf(const QWidget& widget) {
    return widget.objectName().isEmpty() ? widget.metaObject()->className() : widget.objectName().toStdString();
}

inline std::string describe(const QRect& r) {
    std::ostringstream text;
    text << "(" << r.x() << "," << r.y() << " " << r.width() << "x" << r.height() << ")";
    return text.str();
}

// The control's rectangle in its window's coordinates, so that controls of
// different panels compare as the user sees them.
inline QRect inWindow(const QWidget& widget) {
    const QWidget* window = widget.window();
    if (&widget == window)
        return widget.rect();
    return QRect(widget.mapTo(window, QPoint(0, 0)), widget.size());
}

// What a caption draws: a single '&' marks its access key and is not shown.
inline QString shownText(QString caption) {
    caption.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    caption.remove(u'&');
    caption.replace(u'\x01', u'&');
    return caption;
}

// Every control directly in `parent` (other windows and hidden controls
// aside) lies wholly inside it, and no two of them cover the same pixel.
inline ::testing::AssertionResult childrenInsideAndApart(const QWidget& parent) {
    QList<const QWidget*> children;
    for (const QWidget* child : parent.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!child->isWindow() && !child->isHidden())
            children << child;
    }
    bool ok = true;
    std::ostringstream faults;
    for (int i = 0; i < children.size(); ++i) {
        const QRect r = children[i]->geometry();
        if (!parent.rect().contains(r)) {
            ok = false;
            faults << " " << nameOf(*children[i]) << describe(r) << " sticks out of " << nameOf(parent)
                   << describe(parent.rect()) << ";";
        }
        for (int j = i + 1; j < children.size(); ++j) {
            if (r.intersects(children[j]->geometry())) {
                ok = false;
                faults << " " << nameOf(*children[i]) << describe(r) << " overlaps " << nameOf(*children[j])
                       << describe(children[j]->geometry()) << ";";
            }
        }
    }
    if (ok)
        return ::testing::AssertionSuccess() << children.size() << " controls in " << nameOf(parent);
    return ::testing::AssertionFailure() << "in " << nameOf(parent) << ":" << faults.str();
}

// `control` sits on `row`'s line: its vertical middle falls within `row`.
inline ::testing::AssertionResult onRowOf(const QWidget& control, const QWidget& row) {
    const QRect c = inWindow(control);
    const QRect r = inWindow(row);
    const int middle = c.top() + c.height() / 2;
    if (middle >= r.top() && middle <= r.bottom())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << nameOf(control) << describe(c) << " is not on the row of " << nameOf(row)
                                         << describe(r);
}

// `left` ends before `right` begins.
inline ::testing::AssertionResult leftOf(const QWidget& left, const QWidget& right) {
    const QRect l = inWindow(left);
    const QRect r = inWindow(right);
    if (l.right() < r.left())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << nameOf(left) << describe(l) << " is not left of " << nameOf(right)
                                         << describe(r);
}

// `upper` ends before `lower` begins.
inline ::testing::AssertionResult above(const QWidget& upper, const QWidget& lower) {
    const QRect u = inWindow(upper);
    const QRect l = inWindow(lower);
    if (u.bottom() < l.top())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << nameOf(upper) << describe(u) << " is not above " << nameOf(lower)
                                         << describe(l);
}

// The caption shows whole: it fits in the control's width, less the room a
// frame or a button's bevel takes.
inline ::testing::AssertionResult textFits(const QWidget& control, const QString& caption, int chrome = 0) {
    const int needed = control.fontMetrics().horizontalAdvance(shownText(caption));
    const int room = control.contentsRect().width() - chrome;
    if (needed <= room)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << nameOf(control) << ": \"" << shownText(caption).toStdString() << "\" needs "
                                         << needed << " pixels, has " << room;
}

// A control and the edges of it that keep their distance to the window's
// right or bottom side on a resize (Qt::RightEdge, Qt::BottomEdge: it grows;
// Qt::LeftEdge, Qt::TopEdge: it moves); its other edges keep theirs to the
// left or top side.
struct Anchored {
    QWidget* control;
    Qt::Edges follows;
};

// Resizes `window` to `size` and checks that each control's edges went where
// its anchors say, by exactly the change of the window's size.
inline void expectResizeFollows(QWidget& window, const std::vector<Anchored>& controls, QSize size) {
    std::vector<QRect> before;
    for (const Anchored& a : controls)
        before.push_back(inWindow(*a.control));
    const int dx = size.width() - window.width();
    const int dy = size.height() - window.height();
    window.resize(size);
    ASSERT_EQ(window.size(), size);
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const Qt::Edges f = controls[i].follows;
        const QRect expected = before[i].adjusted(f & Qt::LeftEdge ? dx : 0, f & Qt::TopEdge ? dy : 0,
                                                  f & Qt::RightEdge ? dx : 0, f & Qt::BottomEdge ? dy : 0);
        const QRect after = inWindow(*controls[i].control);
        EXPECT_TRUE(after == expected) << nameOf(*controls[i].control) << " was " << describe(before[i]) << ", is "
                                       << describe(after) << ", should be " << describe(expected)
                                       << " after a change of " << dx << " x " << dy;
    }
}

} // namespace layout
