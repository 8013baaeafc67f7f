#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

// The progress window of an import run: shown without modality and on top of
// the other windows, it names the current account, counts stored and failed
// records and carries Abort. Closing it from the title bar only hides it; Esc
// asks for the abort as Abort does, and so does Enter while Abort has the focus.
class ExportingStatus : public QDialog {
public:
    explicit ExportingStatus(QWidget* parent = nullptr);

    void FormCreate();
    // Abort only raises the flag; the run reads it at its next check.
    void btnAbortClick() { m_aborted = true; }
    // The abort request: raised by Abort (and the keys that press it).
    [[nodiscard]] bool aborted() const { return m_aborted; }
    void clearAbort() { m_aborted = false; }

    // The run's status refresh: an empty text blanks the account line and
    // clears the abort request; the counts are shown in decimal; the window is
    // repainted at once because the run may not let the event loop turn for a while.
    void showStatus(const QString& text, int stored, int failed);

    QLabel* stAccount = nullptr;
    QPushButton* btnAbort = nullptr;
    QLabel* stOK = nullptr;
    QLabel* stError = nullptr;
    QLabel* labOK = nullptr;
    QLabel* labError = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool m_aborted = false;
};
