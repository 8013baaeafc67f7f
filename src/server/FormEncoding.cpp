/*
 * Builds the login's form body and the quoted-printable text part of an upload. formBody joins
 * formEncode'd name=value pairs with "&" in list order, loginFields makes that list, and
 * quotedPrintable escapes bytes into lines with soft breaks; both encoders write escapes through
 * appendHex.
 */
#include "FormEncoding.h"

namespace vlt::detail {

namespace {
constexpr char hexDigits[] = "0123456789ABCDEF";

// Writes the prefix, then the high and low nibble: byte 0xE9 gives "%E9" or "=E9".
void appendHex(QByteArray& out, char prefix, unsigned char byte) {
    out.append(prefix);
    out.append(hexDigits[byte >> 4]);
    out.append(hexDigits[byte & 0x0F]);
}
} // namespace

QByteArray formEncode(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    // The worst case is every byte becoming three characters.
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_';
        if (plain) {
            out.append(c);
        } else if (byte == ' ') {
            out.append('+');
        } else {
            // Each UTF-8 byte is escaped on its own: "é" (C3 A9) becomes "%C3%A9".
            appendHex(out, '%', byte);
        }
    }
    return out;
}

QByteArray formBody(const FormFields& fields) {
    QByteArray out;
    for (const auto& [name, value] : fields) {
        // The "&" goes before every field but the first, so an empty list gives an empty body.
        if (!out.isEmpty()) {
            out.append('&');
        }
        out.append(formEncode(name));
        out.append('=');
        out.append(formEncode(value));
    }
    return out;
}

FormFields loginFields(const QString& domain, const QString& userName, const QString& password) {
    FormFields fields;
    if (!domain.isEmpty()) {
        fields.append({QStringLiteral("username"), userName});
        fields.append({QStringLiteral("domain"), domain});
        fields.append({QStringLiteral("login"), domain + QLatin1Char('\\') + userName});
    } else {
        fields.append({QStringLiteral("login"), userName});
    }
    fields.append({QStringLiteral("password"), password});
    return fields;
}

QByteArray quotedPrintable(const QByteArray& bytes) {
    // Lines of at most 76 characters, broken with soft line breaks ("=" CRLF).
    constexpr int maxLine = 76;
    QByteArray out;
    int lineLength = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes.at(i));
        const bool last = i + 1 == bytes.size();
        // A blank or tab at the end would be stripped by the reader, so it is encoded there.
        const bool literal = (byte >= 33 && byte <= 126 && byte != '=') || ((byte == ' ' || byte == '\t') && !last);
        const int width = literal ? 1 : 3;
        // The "=" of a soft break needs the 76th place, so a line holds at most 75 characters.
        // With 74 already on the line, a 3-wide escape (77) breaks first, while a literal (75)
        // still fits.
        if (lineLength + width > maxLine - 1) {
            out.append("=\r\n");
            lineLength = 0;
        }
        if (literal) {
            out.append(static_cast<char>(byte));
        } else {
            appendHex(out, '=', byte);
        }
        lineLength += width;
    }
    return out;
}

} // namespace vlt::detail
