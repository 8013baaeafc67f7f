/*
 * Lays out child widgets from design rectangles: place and setAnchors record an item and apply it
 * at once, and the event filter on the parent reapplies every item each time the parent is
 * resized. Geometry is recomputed from the stored design rectangle each time, never from the
 * widget's current one.
 */
#include "app/Anchors.h"

#include <QEvent>
#include <QWidget>

AnchorLayout::AnchorLayout(QWidget* parent, QSize designSize)
    : QObject(parent), m_parent(parent), m_design(designSize) {
    parent->installEventFilter(this);
}

void AnchorLayout::place(QWidget* child, const QRect& design, Anchors anchors) {
    m_items.push_back({child, design, anchors});
    apply(m_items.back());
}

void AnchorLayout::setAnchors(QWidget* child, Anchors anchors) {
    for (Item& item : m_items) {
        if (item.widget == child) {
            item.anchors = anchors;
            apply(item);
        }
    }
}

void AnchorLayout::relayout() {
    for (const Item& item : m_items)
        apply(item);
}

void AnchorLayout::apply(const Item& item) const {
    const int dw = m_parent->width() - m_design.width();
    const int dh = m_parent->height() - m_design.height();
    QRect r = item.design;
    // Right alone moves the child by the width change, and Left with Right stretches it. With a
    // design width of 400 and a parent now 500, dw is 100, so a Left|Right child 200 wide becomes
    // 300 and a Right-only child at x 350 moves to 450.
    if (item.anchors.testFlag(Right)) {
        if (item.anchors.testFlag(Left))
            r.setWidth(qMax(0, r.width() + dw));
        else
            r.moveLeft(r.left() + dw);
    }
    if (item.anchors.testFlag(Bottom)) {
        if (item.anchors.testFlag(Top))
            r.setHeight(qMax(0, r.height() + dh));
        else
            r.moveTop(r.top() + dh);
    }
    item.widget->setGeometry(r);
}

bool AnchorLayout::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_parent && event->type() == QEvent::Resize)
        relayout();
    return QObject::eventFilter(watched, event);
}
