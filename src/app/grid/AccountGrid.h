#pragma once

#include "keepass/Account.h"
#include "util/Expected.h"

#include <QAbstractTableModel>
#include <QTableView>

namespace grid {

// The tick markers of column 0, indexed by the account's Selected flag.
[[nodiscard]] QString SelectionMark(bool selected);
// True exactly when the text is the ticked marker, compared with case.
[[nodiscard]] bool IsTicked(const QString& text);

// The four columns over the owner's account list, computed on demand (no item
// per cell), so 100,000 accounts fill and toggle at once. Row i of the model
// is row i+1 of the grid as the user counts it (row 0 being the header); while
// the list is empty one blank data row stays, as the grid always has one.
class AccountModel : public QAbstractTableModel {
public:
    enum Column { ColMarker, ColTitle, ColTags, ColNotes, ColumnCount };

    explicit AccountModel(keepass::AccountList& accounts, QObject* parent = nullptr);

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Takes the list's current content: the header switch shows ticked and
    // the title header the number of accounts. The list may change length only
    // between beginRebuild and this call.
    void beginRebuild();
    void endRebuild();

    [[nodiscard]] QString headerMarker() const { return m_headerMarker; }
    [[nodiscard]] QString titleHeader() const;
    // The text of a cell, grid numbering (row 0 is the header row).
    [[nodiscard]] QString cellText(int col, int row) const;

    // Flips account row-1 from its marker's text. When no account stands
    // behind the row, changes nothing and gives the list's index error
    // ("List index out of bounds (<index>)") for the user.
    [[nodiscard]] util::Expected<void, QString> toggleRow(int row);
    // Flips the header switch and sets every account to its new state.
    void toggleAll();
    // The account's flag was changed from outside; shows its marker again.
    void accountChanged(int index);

private:
    keepass::AccountList& m_accounts;
    int m_count = 0; // accounts the view knows of
    QString m_headerMarker;
};

// The preview grid: whole-row selection, a vertical scroll bar only, column 0
// drawn like a fixed column. Clicks on column 0 and on the header's marker
// section, typed characters and Ctrl+Space are reported to the owner.
class AccountGrid : public QTableView {
    Q_OBJECT

public:
    explicit AccountGrid(keepass::AccountList& accounts, QWidget* parent = nullptr);

    [[nodiscard]] AccountModel& accountModel() { return *m_model; }
    // The grid's current row in grid numbering (1 for the first data row).
    [[nodiscard]] int currentGridRow() const;

signals:
    // A click on a cell of the fixed column; row 0 is the header's marker.
    void fixedCellClicked(int col, int row);
    // A typed character (the key press is passed on to the view afterwards).
    void keyTyped(QChar key);
    // Ctrl+Space: the keyboard's click on the header's marker.
    void toggleAllPressed();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Frames the current row while the grid has the keyboard focus, whatever
    // the style draws: the user must see where Space will act.
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    AccountModel* m_model;
};

} // namespace grid
