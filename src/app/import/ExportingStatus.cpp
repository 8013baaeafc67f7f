#include "ExportingStatus.h"

#include <QLabel>
#include <QPushButton>

ExportingStatus::ExportingStatus(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint) {
    setObjectName(QStringLiteral("ExportingStatus"));
    setModal(false);
    setFixedSize(455, 156);

    stAccount = new QLabel(QStringLiteral("..."), this);
    stAccount->setObjectName(QStringLiteral("stAccount"));
    stAccount->setGeometry(16, 16, 418, 17);
    stAccount->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);

    btnAbort = new QPushButton(this);
    btnAbort->setObjectName(QStringLiteral("btnAbort"));
    btnAbort->setGeometry(176, 113, 75, 25);
    btnAbort->setCursor(Qt::ArrowCursor); // the run may hold the wait cursor elsewhere
    btnAbort->setAutoDefault(false);
    connect(btnAbort, &QPushButton::clicked, this, [this] { btnAbortClick(); });

    stOK = new QLabel(QStringLiteral("0"), this);
    stOK->setObjectName(QStringLiteral("stOK"));
    stOK->setGeometry(56, 56, 378, 17);

    stError = new QLabel(QStringLiteral("0"), this);
    stError->setObjectName(QStringLiteral("stError"));
    stError->setGeometry(56, 80, 378, 17);

    labOK = new QLabel(this);
    labOK->setObjectName(QStringLiteral("labOK"));
    labOK->move(16, 56);

    labError = new QLabel(this);
    labError->setObjectName(QStringLiteral("labError"));
    labError->move(16, 80);

    FormCreate();
}

void ExportingStatus::FormCreate() {
    setWindowTitle(QStringLiteral("Importing"));
    btnAbort->setText(QStringLiteral("Abort"));
    labOK->setText(QStringLiteral("OK:"));
    labOK->adjustSize();
    labError->setText(QStringLiteral("Error:"));
    labError->adjustSize();
}

void ExportingStatus::showStatus(const QString& text, int stored, int failed) {
    if (text.isEmpty()) {
        stAccount->clear();
        Aborted = false;
    } else {
        stAccount->setText(text);
    }
    stOK->setText(QString::number(stored));
    stError->setText(QString::number(failed));
    // The run blocks between its pumping points, so a deferred update would
    // not show until much later.
    if (isVisible()) {
        repaint();
    }
}
