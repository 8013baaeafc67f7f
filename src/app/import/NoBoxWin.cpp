#include "NoBoxWin.h"

#include "ItemHeightDelegate.h"

#include <QListWidget>
#include <QPalette>
#include <QPushButton>

NoBoxWin::NoBoxWin(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint) {
    setObjectName(QStringLiteral("NoBoxWin"));
    setFixedSize(278, 364);

    lbSafeBoxes = new QListWidget(this);
    lbSafeBoxes->setObjectName(QStringLiteral("lbSafeBoxes"));
    lbSafeBoxes->setGeometry(8, 8, 257, 305);
    lbSafeBoxes->setItemDelegate(new ItemHeightDelegate(25, lbSafeBoxes));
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

    btnOK = new QPushButton(this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(49, 319, 85, 35);
    btnOK->setDefault(true);
    btnOK->setAutoDefault(false);
    btnOK->setEnabled(false);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::reject);

    btnCancel = new QPushButton(this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(140, 319, 85, 35);
    btnCancel->setAutoDefault(false);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    FormCreate();
}

void NoBoxWin::FormCreate() {
    setWindowTitle(QStringLiteral("Select SafeBox"));
    btnOK->setText(QStringLiteral("O&K"));
    btnCancel->setText(QStringLiteral("Cancel"));
}

void NoBoxWin::setNoticeText(const QString& text) {
    lbSafeBoxes->item(1)->setText(text);
}
