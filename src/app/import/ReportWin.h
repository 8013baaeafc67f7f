#pragma once

#include <QDialog>
#include <QString>

class QPushButton;
class QTextEdit;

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
};
