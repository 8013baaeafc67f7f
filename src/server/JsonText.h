#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

namespace vlt::detail {

// Our own JSON writer, so that the bodies are exactly the bytes the server has always received:
// compact, members in the order they are added, every value a string, pure ASCII. Quote,
// backslash and "/" get a backslash; \b \f \n \r \t by letter; every other UTF-16 code unit
// below U+0020 or above U+007F as \uXXXX with upper-case hex digits (surrogate pairs stay two
// escapes).
QByteArray jsonString(const QString& text);

class JsonObjectWriter {
public:
    JsonObjectWriter& add(const char* name, const QString& value);
    QByteArray text() const;

private:
    QByteArray members_;
};

// The text of a member read from an answer: a string's content, a number's digits, true, false
// and null as words, empty for objects, arrays and missing members.
QString jsonMemberText(const QJsonValue& value);

} // namespace vlt::detail
