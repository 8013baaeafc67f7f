/*
 * Escapes control characters in text so a terminal shows them as visible sequences, and writes
 * lines as UTF-8 to standard output or standard error. printable does the escaping, printableLines
 * applies it to each line, and printFailure adds the "Error: " prefix rule on top of
 * printableLines before handing the text to printError.
 */
#include "Output.h"

#include <QStringList>

#include <cstdio>

namespace cli {

QString printable(const QString& text) {
    // Covers C0 (tab, newline and carriage return included), DEL and C1. Every match is at most
    // 0x9f, so two hex digits always suffice: ESC (0x1b) becomes "\x1b".
    const auto isControl = [](char16_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); };
    // Scans to the first control character; with none, the input itself is returned and no new
    // string is built.
    qsizetype first = 0;
    while (first < text.size() && !isControl(text.at(first).unicode())) {
        ++first;
    }
    if (first == text.size()) {
        return text;
    }
    QString out = text.left(first);
    out.reserve(text.size() + 8);
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (!isControl(c)) {
            out += QChar(c);
        } else if (c == u'\t') {
            out += QLatin1StringView("\\t");
        } else if (c == u'\n') {
            out += QLatin1StringView("\\n");
        } else if (c == u'\r') {
            out += QLatin1StringView("\\r");
        } else {
            static const char hex[] = "0123456789abcdef";
            out += QLatin1StringView("\\x");
            out += QLatin1Char(hex[(c >> 4) & 0xf]);
            out += QLatin1Char(hex[c & 0xf]);
        }
    }
    return out;
}

QString printableLines(const QString& text) {
    // split always yields at least one element, even for empty text, so first() has something to
    // read. A "\r\n" line end keeps its '\r', which printable writes as "\r".
    const QStringList lines = text.split(QLatin1Char('\n'));
    QString out = printable(lines.first());
    for (qsizetype i = 1; i < lines.size(); ++i) {
        out += QStringLiteral("\n  ") + printable(lines.at(i));
    }
    return out;
}

// stderr is flushed after every line; printLine leaves stdout to its own buffering.
void printError(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void printLine(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
}

void printFailure(const QString& text) {
    const QString shown = printableLines(text);
    // The check runs on the escaped text and wants a space or colon after "Error": "Error opening
    // database" keeps its own wording, while "Errorless" becomes "Error: Errorless".
    if (shown.startsWith(QLatin1StringView("Error ")) || shown.startsWith(QLatin1StringView("Error:"))) {
        printError(shown);
    } else {
        printError(QStringLiteral("Error: ") + shown);
    }
}

} // namespace cli
