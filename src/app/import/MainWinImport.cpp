// The main window's import handlers: the safebox picker and the Import run.
// The work itself is the import engine's; this side shows the windows.

#include "MainWin.h"

#include "ExportingStatus.h"
#include "GuiFrontEnd.h"
#include "NoBoxWin.h"
#include "ReportWin.h"
#include "SafeBoxList.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

namespace {

importer::ServerSettings serverSettings(const MainWin& window) {
    importer::ServerSettings settings;
    settings.url = window.edtVltUrl->text();
    settings.domain = window.edtVltDomain->text();
    settings.userName = window.edtVltUsername->text();
    settings.password = window.edtVltPswd->text();
    settings.accessKey = window.edtVltAccessKey->text();
    settings.client = window.clientSettings();
    return settings;
}

// The picker and the notice open in the middle of the desktop, not over the
// main window.
void centreOnDesktop(QWidget* dialog) {
    QScreen* screen = dialog->screen() != nullptr ? dialog->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    const QRect frame = dialog->frameGeometry();
    dialog->move(screen->availableGeometry().center() - QPoint(frame.width() / 2, frame.height() / 2));
}

} // namespace

void MainWin::sbtnSafeboxesClick() {
    if (FRunning) {
        return;
    }
    guarded([this] {
        importer::PickerListing listing;
        {
            // The listing keeps the windows painted while it waits; meanwhile
            // the main window must neither close nor start anything else.
            setRunning(true);
            struct ListingEnd {
                MainWin* window;
                ~ListingEnd() { window->setRunning(false); }
            } listingEnd{this};
            GuiFrontEnd frontEnd(*this);
            listing = importer::ListSafeboxesForPicker(serverSettings(*this), frontEnd);
        }
        if (!listing.connected) {
            return; // the engine has shown the connection error or the TLS notice
        }
        if (listing.boxes.isEmpty()) {
            centreOnDesktop(noBoxWin);
            noBoxWin->exec();
            return;
        }
        QList<std::pair<QString, int>> boxes;
        boxes.reserve(listing.boxes.size());
        for (const importer::SafeboxEntry& box : listing.boxes) {
            boxes.append({box.name, box.id});
        }
        safeBoxList->setSafeboxes(boxes);
        centreOnDesktop(safeBoxList);
        if (safeBoxList->exec() != QDialog::Accepted) {
            return;
        }
        QString chosen;
        // Writing only a different text keeps the field's change handler
        // (the Import button's enabling) from running for nothing.
        if (safeBoxList->selectedText(chosen) && edtSafeBox->text() != chosen) {
            edtSafeBox->setText(chosen);
        }
        edtSafeBox->setFocus();
    });
}

void MainWin::btnImportClick() {
    if (FRunning) {
        return;
    }
    guarded([this] {
        // The only place where the report is emptied.
        reportWin->clearReport();
        ImportAccounts();
    });
}

void MainWin::ImportAccounts() {
    // Input that reaches the window at the run's pumping points must not start
    // a second run, load another database, change ticks or the server fields.
    // Afterwards Import follows its rule: a run that stored every ticked
    // account leaves nothing ticked, so the button is off.
    setRunning(true);
    struct RunEnd {
        MainWin* window;
        ~RunEnd() {
            window->exportingStatus->showStatus(QString(), 0, 0);
            window->exportingStatus->hide();
            window->setRunning(false);
            window->update();
        }
    } runEnd{this};
    GuiFrontEnd frontEnd(*this);
    // The window asks before it skips what an earlier run stored.
    const importer::ResumeSettings resume{FDatabaseId, importer::SkipStored::Ask};
    (void)importer::ImportAccounts(serverSettings(*this), edtSafeBox->text(), FAccounts, frontEnd, {}, resume);
}

void MainWin::ReportError(const QString& label, const QString& message) {
    reportWin->appendError(label, message);
}

void MainWin::ShowReport(int stored, int failed, bool aborted, const QString& closingLine) {
    reportWin->writeSummary(edtSafeBox->text(), stored, failed, aborted);
    if (!closingLine.isEmpty()) {
        // Set off like the broken-by-user line: an empty line, then bold.
        QTextCursor end(reportWin->memReport->document());
        end.movePosition(QTextCursor::End);
        QTextCharFormat bold;
        bold.setFontWeight(QFont::Bold);
        bold.setFontItalic(false);
        bold.setFontUnderline(false);
        bold.setFontStrikeOut(false);
        end.insertText(QStringLiteral("\n"), bold);
        end.insertText(closingLine, bold);
        end.insertText(QStringLiteral("\n"), bold);
    }
    reportWin->exec();
}
