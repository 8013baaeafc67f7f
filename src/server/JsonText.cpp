#include "JsonText.h"

#include <QVariant>

namespace vlt::detail {

QByteArray jsonString(const QString& text) {
    constexpr char hexDigits[] = "0123456789ABCDEF";
    QByteArray out;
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
    if (!members_.isEmpty()) {
        members_.append(',');
    }
    members_.append(jsonString(QString::fromUtf8(name)));
    members_.append(':');
    members_.append(jsonString(value));
    return *this;
}

QByteArray JsonObjectWriter::text() const {
    return '{' + members_ + '}';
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
        if (v.typeId() == QMetaType::LongLong) {
            return QString::number(v.toLongLong());
        }
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    default:
        return {};
    }
}

} // namespace vlt::detail
