#pragma once

// Short conversions the tests write often: the test server's helpers speak
// std::string, the code under test QString.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <string>

namespace testsupport {

inline QString q(const std::string& text) {
    return QString::fromStdString(text);
}

inline QString q(const char* text) {
    return QString::fromUtf8(text);
}

// The JSON array in a body (an empty array when the body is not one).
inline QJsonArray parseArray(const std::string& json) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).array();
}

// How many requests of the test server's request log (a "__test/requests"
// body) have a path that contains pathPart.
inline int CountRequests(const std::string& requestsJson, const QString& pathPart) {
    int count = 0;
    for (const QJsonValue request : parseArray(requestsJson)) {
        count += request.toObject().value(QStringLiteral("path")).toString().contains(pathPart) ? 1 : 0;
    }
    return count;
}

} // namespace testsupport
