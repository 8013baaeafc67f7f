#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace vlt::detail {

// Our own JSON writer, so that the bodies are exactly the bytes the server has always received:
// compact, members in the order they are added, every value a string, pure ASCII. Quote,
// backslash and "/" get a backslash; \b \f \n \r \t by letter; every other UTF-16 code unit
// below U+0020 or above U+007F as \uXXXX with upper-case hex digits (surrogate pairs stay two
// escapes).
[[nodiscard]] QByteArray jsonString(const QString& text);

class JsonObjectWriter {
public:
    JsonObjectWriter& add(const char* name, const QString& value);
    [[nodiscard]] QByteArray text() const;

private:
    QByteArray m_members;
};

// The text of a member read from an answer: a string's content, a number's digits, true, false
// and null as words, empty for objects, arrays and missing members.
[[nodiscard]] QString jsonMemberText(const QJsonValue& value);

// Reads an answer as JSON, every number kept as the text it was sent as: it becomes a string
// member holding exactly the number's characters. Qt's reader makes the integer 12 of "12.0" and
// 100 of "1e2", and accepts "1." and ".5"; here they stay apart, and a number that is not valid
// JSON makes the answer unreadable (QJsonParseError::IllegalNumber at its byte).
[[nodiscard]] QJsonDocument parseAnswer(const QByteArray& body, QJsonParseError* error = nullptr);

// A decimal 32-bit integer: an optional "-" and ASCII digits, nothing else (no blank, no "+").
[[nodiscard]] std::optional<int> decimalInt(const QString& text);

} // namespace vlt::detail
