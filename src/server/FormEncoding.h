#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace vlt::detail {

using FormFields = QList<QPair<QString, QString>>;

// "application/x-www-form-urlencoded" as the login sends it: A-Z a-z 0-9 and "*-._" stay, a
// blank becomes "+", everything else is its UTF-8 bytes as "%" and two upper-case hex digits.
// Control characters are encoded like any other byte, so no field can leak into another.
[[nodiscard]] QByteArray formEncode(const QString& text);
[[nodiscard]] QByteArray formBody(const FormFields& fields);

// The login's fields in the server's order: with a domain username, domain, login (domain
// backslash user), password; without one only login and password.
[[nodiscard]] FormFields loginFields(const QString& domain, const QString& userName, const QString& password);

// Quoted-printable (RFC 2045) for the small text part of the content upload.
[[nodiscard]] QByteArray quotedPrintable(const QByteArray& bytes);

} // namespace vlt::detail
