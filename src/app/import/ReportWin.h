#pragma once

#include "import/ReportText.h"

#include <QDialog>
#include <QFont>
#include <QString>
#include <QTextCursor>

#include <functional>

class QPushButton;
class QTextEdit;

// True when "0", "i", "W", " " and "." have the same advance in `font`, so columns line up.
[[nodiscard]] bool HasEvenAdvances(const QFont& font);
// `preferred` when its glyphs are evenly advanced, else the first well-known monospace family
// present whose glyphs are; `preferred` when none is.
[[nodiscard]] QFont ColumnFont(const QFont& preferred);

// The report window of an import run: a read-only rich-text report, shown
// modally once the run is over. Enter and Esc close it from anywhere in the
// window; any key closes it while its OK button has the focus.
class ReportWin : public QDialog {
public:
    explicit ReportWin(QWidget* parent = nullptr);

    void FormCreate();

    // Returns true (and closes the window) for Enter or Esc.
    [[nodiscard]] bool FormKeyDown(int key);
    // Any key while btnOK has the focus closes the window.
    void btnOKKeyDown(int key);

    // Empties the report (the start of every Import).
    void clearReport();
    // Writes the report, line by line in the engine's layout and styles, into
    // the emptied window. Does not show the window.
    void writeReport(const importer::Report& report);
    // What "Save receipt..." does; the button shows only while there is one
    // (an empty function hides it).
    void setSaveReceipt(std::function<void()> save);
    void btnSaveReceiptClick();

    QPushButton* btnOK = nullptr;
    QTextEdit* memReport = nullptr;
    QPushButton* btnSaveReceipt = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QTextCursor m_cursor;
    std::function<void()> m_saveReceipt;
};
