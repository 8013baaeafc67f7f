#include "app/import/ReportWin.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

namespace {

// The report control's text style is one set of bold, italic, underline and
// strike-out; every change sets the whole set.
enum class Style { Plain, Bold, Italic, Underline };

QTextCharFormat formatOf(Style style) {
    QTextCharFormat format;
    format.setFontWeight(style == Style::Bold ? QFont::Bold : QFont::Normal);
    format.setFontItalic(style == Style::Italic);
    format.setFontUnderline(style == Style::Underline);
    format.setFontStrikeOut(false);
    return format;
}

// Only the style set travels with the insertion point; font and colour stay
// those of the control.
QTextCharFormat styleOnly(const QTextCharFormat& from) {
    QTextCharFormat format;
    format.setFontWeight(from.fontWeight() >= QFont::Bold ? QFont::Bold : QFont::Normal);
    format.setFontItalic(from.fontItalic());
    format.setFontUnderline(from.fontUnderline());
    format.setFontStrikeOut(from.fontStrikeOut());
    return format;
}

const QString kLineBreak = QStringLiteral("\n");
const QString kTwoLineBreaks = QStringLiteral("\n\n");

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

    memReport->installEventFilter(this);
    btnOK->installEventFilter(this);

    FormCreate();
    clearReport();
}

void ReportWin::FormCreate() {
    setWindowTitle(QStringLiteral("Report"));
    btnOK->setText(QStringLiteral("O&K"));
}

void ReportWin::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // The report follows every edge; OK keeps its distance from the right and
    // bottom edges (of the 437 x 540 design).
    memReport->setGeometry(8, 8, width() - 17, height() - 51);
    btnOK->setGeometry(width() - 261, height() - 28, 75, 25);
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
    m_style = formatOf(Style::Plain);
}

void ReportWin::appendError(const QString& label, const QString& message) {
    // Tabs keep the messages of short and long labels roughly aligned.
    const qsizetype length = label.size();
    const QString tabs = length < 6     ? QStringLiteral("\t\t\t")
                         : length <= 12 ? QStringLiteral("\t\t")
                                        : QStringLiteral("\t");
    insert(label % QStringLiteral(":") % tabs);
    m_style = formatOf(Style::Italic);
    insert(message);
    insert(kLineBreak);
}

void ReportWin::writeSummary(const QString& target, int stored, int failed, bool aborted) {
    if (aborted) {
        moveToEnd();
        insert(kLineBreak);
        m_style = formatOf(Style::Bold);
        insert(QStringLiteral("**** Broken by user ****"));
        insert(kLineBreak);
    }
    moveToStart();
    insert(QStringLiteral("Imported to "));
    m_style = formatOf(Style::Bold);
    insert(target);
    insert(kTwoLineBreaks);
    insert(QStringLiteral("OK:\t\t"));
    m_style = formatOf(Style::Bold);
    insert(QString::number(stored));
    insert(kLineBreak);
    insert(QStringLiteral("Errors:\t"));
    m_style = formatOf(Style::Bold);
    insert(QString::number(failed));
    insert(kTwoLineBreaks);
    m_style = formatOf(Style::Underline);
    insert(QStringLiteral("Details:") % kLineBreak);
    insert(kLineBreak);
}

void ReportWin::insert(const QString& text) {
    m_cursor.insertText(text, m_style);
    memReport->setTextCursor(m_cursor);
}

void ReportWin::moveToEnd() {
    m_cursor.movePosition(QTextCursor::End);
    // At the end the insertion point takes the style of the last character.
    QTextDocument* doc = memReport->document();
    const QTextBlock last = doc->lastBlock();
    if (last.length() > 1) {
        QTextBlock::iterator it = last.begin();
        QTextCharFormat format;
        for (; !it.atEnd(); ++it) {
            format = it.fragment().charFormat();
        }
        m_style = styleOnly(format);
    } else if (last.previous().isValid()) {
        // The last character is the line break that began this empty line.
        m_style = styleOnly(last.charFormat());
    }
}

void ReportWin::moveToStart() {
    m_cursor.movePosition(QTextCursor::Start);
    // At the very start the insertion point takes the style of the first
    // character; an empty report keeps the control's default style.
    QTextDocument* doc = memReport->document();
    const QTextBlock first = doc->begin();
    if (first.length() > 1) {
        m_style = styleOnly(first.begin().fragment().charFormat());
    } else if (first.next().isValid()) {
        m_style = styleOnly(first.next().charFormat());
    } else {
        m_style = formatOf(Style::Plain);
    }
}
