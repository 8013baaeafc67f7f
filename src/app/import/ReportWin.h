#pragma once

#include <QDialog>
#include <QFont>
#include <QString>
#include <QTextCharFormat>
#include <QTextCursor>

class QPushButton;
class QTextEdit;

// True when "0", "i", "W", " " and "." have the same advance in `font`, so columns line up.
bool HasEvenAdvances(const QFont& font);
// `preferred` when its glyphs are evenly advanced, else the first well-known monospace family
// present whose glyphs are; `preferred` when none is.
QFont ColumnFont(const QFont& preferred);

// The report window of an import run: a read-only rich-text report, shown
// modally once the run is over. Enter and Esc close it from anywhere in the
// window; any key closes it while its OK button has the focus.
class ReportWin : public QDialog {
public:
    explicit ReportWin(QWidget* parent = nullptr);

    void FormCreate();

    // Returns true (and closes the window) for Enter or Esc.
    bool FormKeyDown(int key);
    // Any key while btnOK has the focus closes the window.
    void btnOKKeyDown(int key);

    // Empties the report (the start of every Import).
    void clearReport();
    // Appends one failure line: label, ":", a run of tabs chosen by the
    // label's length, then the message in italics.
    void appendError(const QString& label, const QString& message);
    // Writes the broken-by-user line (when aborted) at the end and the summary
    // at the top. Does not show the window.
    void writeSummary(const QString& target, int stored, int failed, bool aborted);

    QPushButton* btnOK = nullptr;
    QTextEdit* memReport = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Inserts at the insertion point in the style in force and moves past it.
    void insert(const QString& text);
    // Moving the insertion point picks up the style of the text at its new
    // place, as the rich-text report control does.
    void moveToEnd();
    void moveToStart();

    QTextCursor m_cursor;
    QTextCharFormat m_style;
};
