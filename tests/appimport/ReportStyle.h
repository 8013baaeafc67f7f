#pragma once

#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>

// The report's lines with each run of text wrapped in <b>, <i> or <u> by its
// style (runs of equal style merged), so a table of expected lines can show
// both the text and where each style starts and ends.
inline QStringList styledLines(const QTextDocument& doc) {
    QStringList lines;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        QString line;
        QString openTag;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            QString tag;
            if (format.fontWeight() >= QFont::Bold) {
                tag += QStringLiteral("b");
            }
            if (format.fontItalic()) {
                tag += QStringLiteral("i");
            }
            if (format.fontUnderline()) {
                tag += QStringLiteral("u");
            }
            if (format.fontStrikeOut()) {
                tag += QStringLiteral("s");
            }
            if (tag != openTag) {
                if (!openTag.isEmpty()) {
                    line += QStringLiteral("</") + openTag + QStringLiteral(">");
                }
                if (!tag.isEmpty()) {
                    line += QStringLiteral("<") + tag + QStringLiteral(">");
                }
                openTag = tag;
            }
            line += it.fragment().text();
        }
        if (!openTag.isEmpty()) {
            line += QStringLiteral("</") + openTag + QStringLiteral(">");
        }
        lines << line;
    }
    return lines;
}
