#include "app/import/ReportWin.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

namespace {

// Every run sets the whole style: bold, italic, underline, strike-out. Font
// and colour stay those of the control.
QTextCharFormat formatOf(importer::ReportStyle style) {
    QTextCharFormat format;
    format.setFontWeight(style == importer::ReportStyle::Bold ? QFont::Bold : QFont::Normal);
    format.setFontItalic(style == importer::ReportStyle::Italic);
    format.setFontUnderline(style == importer::ReportStyle::Underline);
    format.setFontStrikeOut(false);
    return format;
}

} // namespace

bool HasEvenAdvances(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(QLatin1Char('0'));
    for (const QLatin1Char c : {QLatin1Char('i'), QLatin1Char('W'), QLatin1Char(' '), QLatin1Char('.')}) {
        if (metrics.horizontalAdvance(c) != width)
            return false;
    }
    return width > 0;
}

// Some fonts that resolve as the platform's fixed font lack the fixed-pitch flag, and some carry it with
// glyphs of different widths; what counts for the report's columns is the advance each glyph really has.
QFont ColumnFont(const QFont& preferred) {
    if (HasEvenAdvances(preferred))
        return preferred;
    static const char* const families[] = {"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono", "Noto Mono",
                                           "Ubuntu Mono",      "Nimbus Mono PS",  "FreeMono",       "Courier New"};
    const QStringList present = QFontDatabase::families();
    for (const char* family : families) {
        const QString name = QString::fromLatin1(family);
        if (!present.contains(name, Qt::CaseInsensitive))
            continue;
        QFont candidate = preferred;
        candidate.setFamilies({name});
        if (HasEvenAdvances(candidate))
            return candidate;
    }
    return preferred;
}

ReportWin::ReportWin(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint) {
    setObjectName(QStringLiteral("ReportWin"));
    resize(437, 540);
    setSizeGripEnabled(true);

    // The report is read first, so it comes first in the tab order.
    memReport = new QTextEdit(this);
    memReport->setObjectName(QStringLiteral("memReport"));
    memReport->setReadOnly(true);
    memReport->setAcceptRichText(true);
    memReport->setLineWrapMode(QTextEdit::NoWrap);
    memReport->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memReport->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memReport->setTabChangesFocus(true);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSize(9);
    fixed = ColumnFont(fixed);
    memReport->setFont(fixed);
    memReport->document()->setDefaultFont(fixed);

    btnOK = new QPushButton(this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setDefault(true);
    btnOK->setAutoDefault(false);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    setTabOrder(memReport, btnOK);

    btnSaveReceipt = new QPushButton(this);
    btnSaveReceipt->setObjectName(QStringLiteral("btnSaveReceipt"));
    btnSaveReceipt->setAutoDefault(false);
    btnSaveReceipt->hide();
    connect(btnSaveReceipt, &QPushButton::clicked, this, &ReportWin::btnSaveReceiptClick);
    setTabOrder(btnOK, btnSaveReceipt);

    memReport->installEventFilter(this);
    btnOK->installEventFilter(this);
    btnSaveReceipt->installEventFilter(this);

    FormCreate();
    clearReport();
}

void ReportWin::FormCreate() {
    setWindowTitle(QStringLiteral("Report"));
    btnOK->setText(QStringLiteral("O&K"));
    btnSaveReceipt->setText(QStringLiteral("Save receipt..."));
}

void ReportWin::setSaveReceipt(std::function<void()> save) {
    m_saveReceipt = std::move(save);
    btnSaveReceipt->setVisible(static_cast<bool>(m_saveReceipt));
}

void ReportWin::btnSaveReceiptClick() {
    if (m_saveReceipt) {
        m_saveReceipt();
    }
}

void ReportWin::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // The report follows every edge; OK keeps its distance from the right and
    // bottom edges (of the 437 x 540 design).
    memReport->setGeometry(8, 8, width() - 17, height() - 51);
    btnOK->setGeometry(width() - 261, height() - 28, 75, 25);
    // Right of OK, which stays where it always was.
    btnSaveReceipt->setGeometry(width() - 178, height() - 28, 100, 25);
}

bool ReportWin::FormKeyDown(int key) {
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
        accept();
        return true;
    }
    return false;
}

void ReportWin::btnOKKeyDown(int /*key*/) {
    accept();
}

bool ReportWin::eventFilter(QObject* watched, QEvent* event) {
    // The window sees every key before its controls do.
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (FormKeyDown(key)) {
            return true;
        }
        if (watched == btnOK) {
            btnOKKeyDown(key);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void ReportWin::keyPressEvent(QKeyEvent* event) {
    if (!FormKeyDown(event->key())) {
        QDialog::keyPressEvent(event);
    }
}

void ReportWin::clearReport() {
    memReport->clear();
    m_cursor = QTextCursor(memReport->document());
}

void ReportWin::writeReport(const importer::Report& report) {
    for (const importer::ReportLine& line : importer::ReportLayout(report)) {
        // The line break goes in the style of the line it ends.
        QTextCharFormat format = formatOf(importer::ReportStyle::Plain);
        for (const importer::ReportRun& run : line) {
            format = formatOf(run.style);
            m_cursor.insertText(run.text, format);
        }
        m_cursor.insertText(QStringLiteral("\n"), format);
    }
    // The window opens at the top, with the insertion point where the
    // failure lines begin.
    QTextCursor shown(memReport->document()->findBlockByNumber(importer::ReportSummaryLines(report)));
    memReport->setTextCursor(shown);
}
