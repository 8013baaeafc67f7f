#include "SafeBoxList.h"

#include "ItemHeightDelegate.h"

#include <QEvent>
#include <QGuiApplication>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>

namespace {

// A double-click anywhere in the list box closes the picker, also below the
// last item: the press before it already moved the selection.
class DoubleClickFilter : public QObject {
public:
    explicit DoubleClickFilter(SafeBoxList* owner) : QObject(owner), m_owner(owner) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonDblClick) {
            m_owner->lbSafeBoxesDblClick();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    SafeBoxList* m_owner;
};

} // namespace

SafeBoxList::SafeBoxList(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint) {
    setObjectName(QStringLiteral("SafeBoxList"));
    setFixedSize(278, 364);

    // Creation order is the tab order: the list, OK, Cancel.
    lbSafeBoxes = new QListWidget(this);
    lbSafeBoxes->setObjectName(QStringLiteral("lbSafeBoxes"));
    lbSafeBoxes->setGeometry(8, 8, 257, 305);
    lbSafeBoxes->setItemDelegate(new ItemHeightDelegate(15, lbSafeBoxes));
    lbSafeBoxes->setSelectionMode(QAbstractItemView::SingleSelection);
    lbSafeBoxes->viewport()->installEventFilter(new DoubleClickFilter(this));

    btnOK = new QPushButton(this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(49, 319, 85, 35);
    btnOK->setDefault(true);
    btnOK->setAutoDefault(false);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);

    btnCancel = new QPushButton(this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(140, 319, 85, 35);
    btnCancel->setAutoDefault(false);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    FormCreate();
}

void SafeBoxList::FormCreate() {
    setWindowTitle(QStringLiteral("Select SafeBox"));
    btnOK->setText(QStringLiteral("O&K"));
    btnCancel->setText(QStringLiteral("Cancel"));
}

void SafeBoxList::setSafeboxes(const QList<std::pair<QString, int>>& boxes) {
    lbSafeBoxes->clear();
    for (const auto& [name, id] : boxes) {
        auto* item = new QListWidgetItem(name, lbSafeBoxes);
        item->setData(Qt::UserRole, id);
    }
    if (lbSafeBoxes->count() > 0) {
        lbSafeBoxes->setCurrentRow(0);
    }
    lbSafeBoxes->setFocus();
}

void SafeBoxList::lbSafeBoxesDblClick() {
    if (lbSafeBoxes->count() > 0) {
        accept();
    }
}

bool SafeBoxList::selectedText(QString& text) const {
    const int row = lbSafeBoxes->currentRow();
    if (row < 0 || row >= lbSafeBoxes->count()) {
        return false;
    }
    text = lbSafeBoxes->item(row)->text();
    return true;
}
