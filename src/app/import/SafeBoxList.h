#pragma once

#include <QDialog>
#include <QList>
#include <QString>
#include <utility>

class QListWidget;
class QPushButton;

// The safebox picker: a modal list of the safeboxes the server offers. The
// main window fills it on every click of its safebox button and reads the
// chosen entry (its name as listed and its id) when it closes with Accepted.
class SafeBoxList : public QDialog {
public:
    explicit SafeBoxList(QWidget* parent = nullptr);

    // Sets the window's texts again (done once by the constructor as well).
    void FormCreate();

    // Replaces the items with the display names in server order, each shown as
    // importer::DisplaySafeboxName shows it and carrying its safebox id
    // (Qt::UserRole) and its name as listed (NameRole), selects item 0 and
    // makes the list the active control.
    void setSafeboxes(const QList<std::pair<QString, int>>& boxes);

    // Closes with Accepted when the list holds at least one item.
    void lbSafeBoxesDblClick();

    // The selected item's name as listed (not as shown) and its id; false when
    // no item in range is selected.
    [[nodiscard]] bool selectedText(QString& text) const;
    [[nodiscard]] bool selectedSafebox(QString& name, int& id) const;

    static constexpr int NameRole = Qt::UserRole + 1;

    QListWidget* lbSafeBoxes = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
};
