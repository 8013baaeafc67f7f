#include "app/import/NoBoxWin.h"

#include "app/import/PickerLayout.h"

#include <QListWidget>
#include <QPalette>
#include <QPushButton>

NoBoxWin::NoBoxWin(QWidget* parent) : QDialog(parent, picker::kWindowFlags) {
    setObjectName(QStringLiteral("NoBoxWin"));
    const picker::Widgets w = picker::build(this, 25);
    lbSafeBoxes = w.list;
    btnOK = w.ok;
    btnCancel = w.cancel;

    lbSafeBoxes->setEnabled(false);
    QFont big = lbSafeBoxes->font();
    big.setPointSize(16);
    lbSafeBoxes->setFont(big);
    // The notice is a greyed, inert list whose text must still read clearly in
    // teal, so the disabled colours are set as well as the normal ones.
    QPalette pal = lbSafeBoxes->palette();
    const QColor teal(0x00, 0x80, 0x80);
    const QColor back = pal.color(QPalette::Active, QPalette::Button);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Text, teal);
        pal.setColor(group, QPalette::Base, back);
    }
    lbSafeBoxes->setPalette(pal);
    for (int i = 0; i < 3; ++i) {
        new QListWidgetItem(lbSafeBoxes);
    }
    setNoticeText(QStringLiteral("   No safebox available"));

    // There is nothing to pick: OK stays disabled and every way out rejects.
    btnOK->setEnabled(false);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::reject);

    FormCreate();
}

void NoBoxWin::FormCreate() {
    picker::setTexts(this, {lbSafeBoxes, btnOK, btnCancel});
}

void NoBoxWin::setNoticeText(const QString& text) {
    lbSafeBoxes->item(1)->setText(text);
}
