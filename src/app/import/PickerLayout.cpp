#include "app/import/PickerLayout.h"

#include "app/import/ItemHeightDelegate.h"

#include <QListWidget>
#include <QPushButton>

namespace picker {

Widgets build(QDialog* dialog, int itemHeight) {
    dialog->setFixedSize(278, 364);

    Widgets w;
    w.list = new QListWidget(dialog);
    w.list->setObjectName(QStringLiteral("lbSafeBoxes"));
    w.list->setGeometry(8, 8, 257, 305);
    w.list->setItemDelegate(new ItemHeightDelegate(itemHeight, w.list));

    w.ok = new QPushButton(dialog);
    w.ok->setObjectName(QStringLiteral("btnOK"));
    w.ok->setGeometry(49, 319, 85, 35);
    w.ok->setDefault(true);
    w.ok->setAutoDefault(false);

    w.cancel = new QPushButton(dialog);
    w.cancel->setObjectName(QStringLiteral("btnCancel"));
    w.cancel->setGeometry(140, 319, 85, 35);
    // Enter on a focused Cancel presses Cancel (it stands in for OK as the
    // default button while it has the focus), not OK.
    w.cancel->setAutoDefault(true);
    QObject::connect(w.cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    return w;
}

void setTexts(QDialog* dialog, const Widgets& widgets) {
    dialog->setWindowTitle(QStringLiteral("Select SafeBox"));
    widgets.ok->setText(QStringLiteral("O&K"));
    widgets.cancel->setText(QStringLiteral("Cancel"));
}

} // namespace picker
