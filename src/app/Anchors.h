#pragma once

#include <QFlags>
#include <QObject>
#include <QRect>
#include <QSize>

#include <vector>

class QWidget;

// Places children at design coordinates and keeps each side they are anchored
// to at its design distance from the same side of the parent, so a larger
// window hands its extra room to whatever is anchored on both sides.
class AnchorLayout : public QObject {
public:
    enum Anchor : unsigned { Left = 1, Top = 2, Right = 4, Bottom = 8 };
    Q_DECLARE_FLAGS(Anchors, Anchor)

    // designSize: the parent's client size the design coordinates refer to.
    AnchorLayout(QWidget* parent, QSize designSize);

    // Puts the child at its design place (adjusted to the parent's current
    // size) and remembers its anchors.
    void place(QWidget* child, const QRect& design, Anchors anchors = Anchors(Left) | Top);
    void setAnchors(QWidget* child, Anchors anchors);

    // Lays every child out again for the parent's current size.
    void relayout();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Item {
        QWidget* widget;
        QRect design;
        Anchors anchors;
    };
    void apply(const Item& item) const;

    QWidget* m_parent;
    QSize m_design;
    std::vector<Item> m_items;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(AnchorLayout::Anchors)
