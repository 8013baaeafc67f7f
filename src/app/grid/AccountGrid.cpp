/*
 * Shows the owner's account list as a four-column table computed on demand. AccountModel maps grid
 * numbering (header row 0, account i at grid row i+1) onto the list through a snapshot count,
 * m_count, which only endRebuild refreshes, so the owner must bracket any change in the list's
 * length with beginRebuild and endRebuild. AccountGrid sets up the view, draws the marker column
 * and a focus frame, and turns marker clicks, typed keys and Ctrl+Space into signals. Toggling
 * goes through the model, which writes the Selected flag back into the accounts and repaints their
 * marker cells.
 */
#include "app/grid/AccountGrid.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QStyledItemDelegate>

namespace grid {

namespace {
// The two markers differ only inside the brackets, and IsTicked compares the whole string exactly,
// so any other text, the header's included, counts as unticked.
const QString Unticked = QStringLiteral(" [  ]");
const QString Ticked = QStringLiteral(" [X]");
// Prefixed to every data cell's text as left padding.
const QString Blank = QStringLiteral(" ");
// The marker column is narrow (28 pixels): its text is drawn centred with no
// padding and never elided, on the fixed columns' button-coloured background.
class MarkerDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        painter->fillRect(option.rect, option.palette.button());
        painter->setPen(option.palette.buttonText().color());
        painter->setFont(option.font);
        // Trimming drops the markers' leading blank so that, for example, " [X]" is centred as
        // "[X]".
        painter->drawText(option.rect, Qt::AlignCenter | Qt::TextSingleLine,
                          index.data(Qt::DisplayRole).toString().trimmed());
        painter->restore();
    }
};

} // namespace

QString SelectionMark(bool selected) {
    return selected ? Ticked : Unticked;
}

bool IsTicked(const QString& text) {
    return text == Ticked;
}

AccountModel::AccountModel(keepass::AccountList& accounts, QObject* parent)
    : QAbstractTableModel(parent), m_accounts(accounts), m_count(static_cast<int>(accounts.size())),
      m_headerMarker(Unticked) {}

int AccountModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid())
        return 0;
    // At least one row, so an empty list still shows one blank row; cellText returns empty text
    // for it because index 0 is not below m_count 0.
    return qMax(1, m_count);
}

int AccountModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QString AccountModel::cellText(int col, int row) const {
    if (row == 0) {
        if (col == ColMarker)
            return m_headerMarker;
        if (col == ColTitle)
            return titleHeader();
        return col == ColTags ? QStringLiteral(" Tags") : QStringLiteral(" Notes");
    }
    const int index = row - 1;
    // Checking the list's size as well as m_count keeps a stale snapshot from reading past a list
    // that shrank before endRebuild.
    if (index < 0 || index >= m_count || index >= static_cast<int>(m_accounts.size()))
        return {};
    const keepass::KeePass2VltEntry& account = *m_accounts[static_cast<size_t>(index)];
    switch (col) {
    case ColMarker:
        return SelectionMark(account.Selected());
    case ColTitle:
        return Blank + account.Title();
    case ColTags:
        return Blank + account.Tags();
    case ColNotes:
        return Blank + account.Notes();
    default:
        return {};
    }
}

QVariant AccountModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    if (role == Qt::DisplayRole) {
        // Model rows are one below grid rows, so model row 0 asks cellText for grid row 1, the
        // first account.
        QString text = cellText(index.column(), index.row() + 1);
        // One line per row: line breaks in notes would otherwise be drawn as
        // boxes or cut the cell.
        if (index.column() == ColNotes)
            text.replace(QLatin1Char('\n'), QLatin1Char(' ')).remove(QLatin1Char('\r'));
        return text;
    }
    // The background and foreground brushes match the button colours the marker delegate paints,
    // for code that reads these roles instead of painting.
    if (role == Qt::BackgroundRole && index.column() == ColMarker)
        return QApplication::palette().button();
    if (role == Qt::ForegroundRole && index.column() == ColMarker)
        return QApplication::palette().buttonText();
    return {};
}

QVariant AccountModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return cellText(section, 0);
    if (orientation == Qt::Horizontal && role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags AccountModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    // The marker column is fixed: it reports clicks but never takes part in the selection.
    if (index.column() == ColMarker)
        return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QString AccountModel::titleHeader() const {
    return QStringLiteral(" Title (%1 records)").arg(m_count);
}

void AccountModel::beginRebuild() {
    beginResetModel();
}

void AccountModel::endRebuild() {
    m_count = static_cast<int>(m_accounts.size());
    // After every rebuild the header switch shows ticked, whatever the accounts' own flags are.
    m_headerMarker = Ticked;
    endResetModel();
    // The reset does not refresh header texts, so this signal makes the view repaint the new count
    // and marker.
    emit headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
}

util::Expected<void, QString> AccountModel::toggleRow(int row) {
    const int index = row - 1;
    // For example, grid row 0 (the header) gives index -1 and the error "List index out of bounds
    // (-1)".
    if (index < 0 || index >= m_count || index >= static_cast<int>(m_accounts.size()))
        return util::Unexpected(QStringLiteral("List index out of bounds (%1)").arg(index));
    // The new value comes from the marker text shown, not straight from the account, so the
    // account ends up matching the opposite of what the user saw.
    const bool value = !IsTicked(cellText(ColMarker, row));
    m_accounts[static_cast<size_t>(index)]->setSelected(value);
    // index is both the account's position and the model row, because model rows start at the
    // first account.
    accountChanged(index);
    return {};
}

void AccountModel::toggleAll() {
    const bool value = !IsTicked(m_headerMarker);
    m_headerMarker = SelectionMark(value);
    emit headerDataChanged(Qt::Horizontal, ColMarker, ColMarker);
    // Only accounts both known to the view and present in the list are changed.
    const int count = qMin(m_count, static_cast<int>(m_accounts.size()));
    for (int i = 0; i < count; ++i)
        m_accounts[static_cast<size_t>(i)]->setSelected(value);
    if (m_count > 0)
        emit dataChanged(index(0, ColMarker), index(m_count - 1, ColMarker), {Qt::DisplayRole});
}

void AccountModel::accountChanged(int i) {
    if (i >= 0 && i < m_count)
        emit dataChanged(index(i, ColMarker), index(i, ColMarker), {Qt::DisplayRole});
}

AccountGrid::AccountGrid(keepass::AccountList& accounts, QWidget* parent)
    : QTableView(parent), m_model(new AccountModel(accounts, this)) {
    setModel(m_model);
    setItemDelegateForColumn(AccountModel::ColMarker, new MarkerDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSortingEnabled(false);
    setWordWrap(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setShowGrid(true);
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Sunken);
    setTabKeyNavigation(false);
    verticalHeader()->hide();
    // Rows are all one height; a fixed size spares the view from measuring
    // every row of a large list.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // For example, a font 16 pixels high gives rows 22 pixels high.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);

    QHeaderView* header = horizontalHeader();
    header->setMinimumSectionSize(0);
    header->setStretchLastSection(false);
    header->setHighlightSections(false);
    header->setSectionsClickable(true);
    header->setSectionsMovable(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(AccountModel::ColMarker, QHeaderView::Fixed);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // One width per column in Column order, summing to 741 pixels; the array must grow if
    // ColumnCount does.
    const int designWidths[] = {28, 238, 251, 224};
    for (int i = 0; i < AccountModel::ColumnCount; ++i)
        header->resizeSection(i, designWidths[i]);
    // Only the marker section's click is passed on, as grid row 0; clicks on other headers do
    // nothing because sorting is off.
    connect(header, &QHeaderView::sectionClicked, this, [this](int section) {
        if (section == AccountModel::ColMarker)
            emit fixedCellClicked(AccountModel::ColMarker, 0);
    });
}

int AccountGrid::currentGridRow() const {
    const QModelIndex current = currentIndex();
    // Returns 0 when there is no current index, the same number the header row has.
    return current.isValid() ? current.row() + 1 : 0;
}

void AccountGrid::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid() && index.column() == AccountModel::ColMarker) {
        // A fixed cell: reported, and neither selects nor moves the current row.
        emit fixedCellClicked(AccountModel::ColMarker, index.row() + 1);
        event->accept();
        return;
    }
    QTableView::mousePressEvent(event);
}

void AccountGrid::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid() && index.column() == AccountModel::ColMarker) {
        // The second click of a double click on a marker is one more click.
        emit fixedCellClicked(AccountModel::ColMarker, index.row() + 1);
        event->accept();
        return;
    }
    QTableView::mouseDoubleClickEvent(event);
}

void AccountGrid::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::ControlModifier) {
        // Not a typed blank (some platforms give it one): it toggles every row, not the current one.
        emit toggleAllPressed();
        event->accept();
        return;
    }
    const QString text = event->text();
    // Every single-character key is reported, including the Space swallowed just below; other keys
    // still reach the view for navigation.
    if (text.size() == 1)
        emit keyTyped(text.at(0));
    // Space would otherwise also change the selection; the grid's row stays.
    if (text == QStringLiteral(" ")) {
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void AccountGrid::paintEvent(QPaintEvent* event) {
    QTableView::paintEvent(event);
    const QModelIndex current = currentIndex();
    if (!hasFocus() || !current.isValid())
        return;
    // Joining the first and last column's rects gives the whole row's rectangle in viewport
    // coordinates.
    QRect row = visualRect(model()->index(current.row(), 0));
    row = row.united(visualRect(model()->index(current.row(), model()->columnCount() - 1)));
    if (!row.intersects(event->rect()))
        return;
    QPainter painter(viewport());
    QPen pen(palette().color(QPalette::Active, QPalette::Text));
    pen.setWidth(2);
    painter.setPen(pen);
    // Shrinking by one pixel keeps the 2-pixel pen inside the row so neighbouring rows do not cut
    // off the frame.
    painter.drawRect(row.adjusted(1, 1, -1, -1));
}

void AccountGrid::focusInEvent(QFocusEvent* event) {
    QTableView::focusInEvent(event);
    // Repainting on each focus change makes the frame appear and disappear, since paintEvent draws
    // it only while the grid has focus.
    viewport()->update();
}

void AccountGrid::focusOutEvent(QFocusEvent* event) {
    QTableView::focusOutEvent(event);
    viewport()->update();
}

} // namespace grid
