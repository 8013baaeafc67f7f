#include "app/import/ExportingStatus.h"

#include <QKeyEvent>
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
    // Enter and Esc are taken on the button itself, where the focus is: while
    // a request is out, input may be let through to Abort and nothing else.
    btnAbort->installEventFilter(this);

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

namespace {

// Esc, or Enter when `onAbort` (the button's own Enter), with no modifier but the keypad's.
bool asksForAbort(const QKeyEvent& key, bool onAbort) {
    const Qt::KeyboardModifiers mods = key.modifiers() & ~Qt::KeypadModifier;
    if (mods != Qt::NoModifier)
        return false;
    return key.key() == Qt::Key_Escape || (onAbort && (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter));
}

} // namespace

bool ExportingStatus::eventFilter(QObject* watched, QEvent* event) {
    if (watched == btnAbort && event->type() == QEvent::KeyPress &&
        asksForAbort(*static_cast<QKeyEvent*>(event), true)) {
        btnAbort->click();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void ExportingStatus::keyPressEvent(QKeyEvent* event) {
    // A dialog's Esc would only hide the window, and the run could no longer
    // be stopped.
    if (asksForAbort(*event, false)) {
        btnAbort->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void ExportingStatus::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Abort is the window's only control: the keys go to it from the start.
    btnAbort->setFocus(Qt::OtherFocusReason);
}

void ExportingStatus::showStatus(const QString& text, int stored, int failed) {
    if (text.isEmpty()) {
        stAccount->clear();
        m_aborted = false;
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
