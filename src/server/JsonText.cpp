/*
 * Writes JSON bodies byte for byte and reads answers with their numbers kept as text. jsonString
 * escapes one string, and JsonObjectWriter joins escaped name/value pairs. parseAnswer quotes
 * every number in value position after isJsonNumber has checked it, lets Qt parse the result, then
 * maps Qt's error offset back to the answer's bytes. jsonMemberText turns a parsed member back
 * into text, and decimalInt reads ids.
 */
#include "JsonText.h"

#include <QVariant>

#include <algorithm>
#include <limits>
#include <vector>

namespace vlt::detail {

QByteArray jsonString(const QString& text) {
    constexpr char hexDigits[] = "0123456789ABCDEF";
    QByteArray out;
    // This is only a lower bound: escaped units take 2 or 6 bytes, and the array grows as needed.
    out.reserve(text.size() + 2);
    out.append('"');
    for (const QChar ch : text) {
        const char16_t unit = ch.unicode();
        switch (unit) {
        case u'"':
            out.append("\\\"");
            continue;
        case u'\\':
            out.append("\\\\");
            continue;
        case u'/':
            out.append("\\/");
            continue;
        case u'\b':
            out.append("\\b");
            continue;
        case u'\f':
            out.append("\\f");
            continue;
        case u'\n':
            out.append("\\n");
            continue;
        case u'\r':
            out.append("\\r");
            continue;
        case u'\t':
            out.append("\\t");
            continue;
        default:
            break;
        }
        if (unit < 0x20 || unit > 0x7F) {
            out.append("\\u");
            out.append(hexDigits[(unit >> 12) & 0xF]);
            out.append(hexDigits[(unit >> 8) & 0xF]);
            out.append(hexDigits[(unit >> 4) & 0xF]);
            out.append(hexDigits[unit & 0xF]);
        } else {
            out.append(static_cast<char>(unit));
        }
    }
    out.append('"');
    return out;
}

JsonObjectWriter& JsonObjectWriter::add(const char* name, const QString& value) {
    if (!m_members.isEmpty()) {
        m_members.append(',');
    }
    // Member names go through the same escaping as values.
    m_members.append(jsonString(QString::fromUtf8(name)));
    m_members.append(':');
    m_members.append(jsonString(value));
    return *this;
}

QByteArray JsonObjectWriter::text() const {
    // With no member added, the text is {}.
    return '{' + m_members + '}';
}

QString jsonMemberText(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Double: {
        // Qt keeps whole numbers that fit 64 bits as integers; print those without a fraction.
        const QVariant v = value.toVariant();
        // An integer such as 42 prints "42"; any other double prints in the shortest form that
        // reads back the same, such as "0.1".
        if (v.typeId() == QMetaType::LongLong) {
            return QString::number(v.toLongLong());
        }
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    // Objects, arrays and undefined values (missing members) all give empty text.
    default:
        return {};
    }
}

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The JSON grammar of a number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(const char* text, qsizetype length) {
    qsizetype i = 0;
    // Consumes a run of digits and reports whether there was at least one.
    const auto digits = [&] {
        const qsizetype start = i;
        while (i < length && isDigit(text[i])) {
            ++i;
        }
        return i > start;
    };
    if (i < length && text[i] == '-') {
        ++i;
    }
    // A leading 0 stands alone: for "012" the scan stops after the 0 and fails the final length
    // check.
    if (i < length && text[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < length && text[i] == '.') {
        ++i;
        if (!digits()) {
            return false;
        }
    }
    if (i < length && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < length && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (!digits()) {
            return false;
        }
    }
    // Leftover characters fail the number, as with "1-2", which the caller passes as one run.
    return i == length;
}

bool isNumberChar(char c) {
    return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

} // namespace

QJsonDocument parseAnswer(const QByteArray& body, QJsonParseError* error) {
    QByteArray text;
    text.reserve(body.size() + body.size() / 8);
    std::vector<qsizetype> quotesAt; // where a quote was put in, as offsets of `text`
    std::vector<char> open;          // the containers around the current position
    // This is true right after "{" or after a comma inside an object, where a key comes, so a
    // digit there is copied untouched for Qt to reject.
    bool expectKey = false;
    const char* data = body.constData();
    const qsizetype size = body.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '"') {
            // A string is copied as it is, escapes included.
            const qsizetype start = i++;
            while (i < size && data[i] != '"') {
                // An escape is skipped two bytes at a time, so \" does not end the string.
                i += data[i] == '\\' ? 2 : 1;
            }
            // An unterminated string runs to the end of the body, and the min keeps the copy
            // inside it.
            text.append(data + start, std::min(i, size - 1) - start + 1);
            continue;
        }
        // A "." or "-" also starts a number, so ".5" or a lone "-" is refused here instead of
        // being read by Qt.
        if ((isDigit(c) || c == '-' || c == '.') && !expectKey) {
            const qsizetype start = i;
            // Takes the longest run of number characters, so "1.2.3" is judged as a whole and
            // refused.
            while (i + 1 < size && isNumberChar(data[i + 1])) {
                ++i;
            }
            if (!isJsonNumber(data + start, i - start + 1)) {
                if (error) {
                    error->error = QJsonParseError::IllegalNumber;
                    error->offset = static_cast<int>(std::min<qsizetype>(start, std::numeric_limits<int>::max()));
                }
                return {};
            }
            // Stores each inserted quote's offset in text in ascending order for the mapping
            // below; 12 becomes "12".
            quotesAt.push_back(text.size());
            text.append('"').append(data + start, i - start + 1);
            quotesAt.push_back(text.size());
            text.append('"');
            continue;
        }
        switch (c) {
        case '{':
            open.push_back(c);
            expectKey = true;
            break;
        case '[':
            open.push_back(c);
            expectKey = false;
            break;
        case '}':
        case ']':
            // A stray closer does not empty the stack any further; the text still goes to Qt as it
            // is.
            if (!open.empty()) {
                open.pop_back();
            }
            expectKey = false;
            break;
        case ',':
            // After a comma, a key follows only inside an object.
            expectKey = !open.empty() && open.back() == '{';
            break;
        case ':':
            expectKey = false;
            break;
        default:
            break;
        }
        // Structural characters, blanks and words such as true are copied unchanged.
        text.append(c);
    }
    QJsonParseError parseError{};
    QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (error) {
        *error = parseError;
        if (parseError.error != QJsonParseError::NoError) {
            // Back to a byte of the answer as it came.
            const auto before =
                std::lower_bound(quotesAt.begin(), quotesAt.end(), parseError.offset) - quotesAt.begin();
            // Every quote inserted before Qt's offset shifts it by one. For the body [12,x] the
            // text is ["12",x] with quotes at 1 and 4; an error at text offset 6 (the x) has two
            // quotes before it, which gives 4, the x in the body.
            error->offset = parseError.offset - static_cast<int>(before);
        }
    }
    return document;
}

std::optional<int> decimalInt(const QString& text) {
    const qsizetype start = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    // This rejects an empty text or a lone "-". Eleven characters already hold "-2147483648", so
    // the bound only cuts off very long inputs before toInt runs.
    if (text.size() == start || text.size() > 12) {
        return std::nullopt;
    }
    for (qsizetype i = start; i < text.size(); ++i) {
        // Only ASCII digits pass here, whatever toInt itself would accept.
        if (text.at(i).unicode() < u'0' || text.at(i).unicode() > u'9') {
            return std::nullopt;
        }
    }
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    // toInt refuses values outside int, such as "2147483648"; leading zeros are kept, so "007"
    // gives 7.
    return ok ? std::optional<int>(value) : std::nullopt;
}

} // namespace vlt::detail
