#include "app/GuiPrompt.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

QString applicationTitle() {
    return QStringLiteral("KeePass to Vaultora");
}

prompt::Button GuiPrompt::ask(prompt::Kind kind, const QString& text, prompt::Buttons buttons) {
    using prompt::Button;
    QMessageBox::Icon icon = QMessageBox::Critical;
    if (kind == prompt::Kind::Information)
        icon = QMessageBox::Information;
    else if (kind == prompt::Kind::Confirmation)
        icon = QMessageBox::Question;

    QMessageBox::StandardButtons standard;
    if (buttons.testFlag(Button::Ok))
        standard |= QMessageBox::Ok;
    if (buttons.testFlag(Button::Cancel))
        standard |= QMessageBox::Cancel;
    if (buttons.testFlag(Button::Yes))
        standard |= QMessageBox::Yes;
    if (buttons.testFlag(Button::No))
        standard |= QMessageBox::No;
    if (standard == QMessageBox::NoButton)
        standard = QMessageBox::Ok;

    // The control the user was in gets the focus back once the box is gone:
    // not every window manager hands the activation back to the window under
    // the box, and one that does not leaves the keyboard nowhere.
    const QPointer<QWidget> focus = QApplication::focusWidget();
    QWidget* parent = QApplication::activeWindow() ? QApplication::activeWindow() : m_parent;
    QMessageBox box(icon, applicationTitle(), text, standard, parent);
    box.exec();
    if (QWidget* back = focus.data(); back != nullptr && back->isVisible() && back->isEnabled()) {
        back->activateWindow();
        back->setFocus(Qt::OtherFocusReason);
    }
    switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Ok:
        return Button::Ok;
    case QMessageBox::Cancel:
        return Button::Cancel;
    case QMessageBox::Yes:
        return Button::Yes;
    case QMessageBox::No:
        return Button::No;
    default:
        return Button::None;
    }
}
