/*
 * Builds the safebox picker on the layout shared with the "no safebox" notice, then fills its list
 * from name/id pairs, keeping on each item its shown name, its id (Qt::UserRole) and its name as
 * listed (NameRole). The caller calls setSafeboxes before exec and reads the choice through
 * selectedSafebox or selectedText after Accepted. OK and a double-click accept, and Cancel
 * rejects. A filter on the list's viewport turns a double-click anywhere in the list into
 * lbSafeBoxesDblClick.
 */
#include "app/import/SafeBoxList.h"

#include "app/import/PickerLayout.h"
#include "import/SafeboxLookup.h"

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
        // The event is only watched, not consumed: the base result is returned, so the list still
        // gets the double-click as well.
        if (event->type() == QEvent::MouseButtonDblClick) {
            m_owner->lbSafeBoxesDblClick();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    SafeBoxList* m_owner;
};

} // namespace

SafeBoxList::SafeBoxList(QWidget* parent) : QDialog(parent, picker::kWindowFlags) {
    setObjectName(QStringLiteral("SafeBoxList"));
    // Creation order is the tab order: the list, OK, Cancel.
    const picker::Widgets w = picker::build(this, 15);
    lbSafeBoxes = w.list;
    btnOK = w.ok;
    btnCancel = w.cancel;

    lbSafeBoxes->setSelectionMode(QAbstractItemView::SingleSelection);
    // Mouse events of a list widget arrive at its viewport, so the filter sits there. Its parent
    // is the dialog, which owns and deletes it.
    lbSafeBoxes->viewport()->installEventFilter(new DoubleClickFilter(this));
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);

    FormCreate();
}

void SafeBoxList::FormCreate() {
    picker::setTexts(this, {lbSafeBoxes, btnOK, btnCancel});
}

void SafeBoxList::setSafeboxes(const QList<std::pair<QString, int>>& boxes) {
    lbSafeBoxes->clear();
    for (const auto& [name, id] : boxes) {
        auto* item = new QListWidgetItem(importer::DisplaySafeboxName(name), lbSafeBoxes);
        item->setData(Qt::UserRole, id);
        item->setData(NameRole, name);
    }
    // On an empty list no row becomes current, so selectedSafebox then returns false.
    if (lbSafeBoxes->count() > 0) {
        lbSafeBoxes->setCurrentRow(0);
    }
    lbSafeBoxes->setFocus();
}

void SafeBoxList::lbSafeBoxesDblClick() {
    // A double-click on an empty list leaves the picker open.
    if (lbSafeBoxes->count() > 0) {
        accept();
    }
}

bool SafeBoxList::selectedText(QString& text) const {
    // The id is read and dropped; only the name reaches the caller.
    int id = 0;
    return selectedSafebox(text, id);
}

bool SafeBoxList::selectedSafebox(QString& name, int& id) const {
    const int row = lbSafeBoxes->currentRow();
    if (row < 0 || row >= lbSafeBoxes->count()) {
        return false;
    }
    const QListWidgetItem* item = lbSafeBoxes->item(row);
    name = item->data(NameRole).toString();
    id = item->data(Qt::UserRole).toInt();
    return true;
}
