#include "JsonText.h"
#include "Session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vlt {

namespace {

// A server that nests containers deeper than this is not describing a real tree.
constexpr int maxContainerDepth = 32;

QString safeboxesPath(int folderId) {
    if (folderId <= 0) {
        return QStringLiteral("safe/boxes");
    }
    return QStringLiteral("safe/boxes/%1/boxes").arg(folderId);
}

int parseId(const QString& text) {
    bool ok = false;
    const int id = text.toInt(&ok, 10);
    return ok ? id : -1;
}

} // namespace

int Vlt::GetSafeboxList(SafeboxList& list) {
    SafeboxList found;
    if (!d->easy) {
        d->setError(ErrorClient, QStringLiteral("Not connected to the server"));
    } else {
        QSet<int> visited;
        (void)d->readSafeboxes(QString(), found, -1, 0, visited);
    }
    list = std::move(found);
    return 0;
}

bool Vlt::Impl::readSafeboxes(const QString& parentPath, SafeboxList& list, int folderId, int depth,
                              QSet<int>& visited) {
    Request request;
    request.path = safeboxesPath(folderId);
    const Reply reply = perform(request);
    if (!reply.answered) {
        setError(ErrorClient, reply.failure);
        return false;
    }
    if (!reply.isSuccess()) {
        setError(static_cast<int>(reply.status), reply.statusLine);
        return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // An unreadable answer is a failure, not an empty level: the user would see no safeboxes
        // and no reason.
        setError(ErrorClient, QStringLiteral("The safebox listing cannot be read: %1 at byte %2")
                                  .arg(parseError.errorString())
                                  .arg(parseError.offset));
        return false;
    }
    const QJsonValue boxes = document.object().value(QLatin1StringView("safeboxes"));
    if (!boxes.isArray()) {
        return true;
    }
    const QJsonArray elements = boxes.toArray();
    for (const QJsonValue element : elements) {
        if (!element.isObject()) {
            continue;
        }
        const QJsonObject object = element.toObject();
        for (const char* member : {"name", "ownerName", "id", "type"}) {
            if (!object.contains(QLatin1StringView(member))) {
                setError(ErrorClient, QStringLiteral("An element of the safebox listing has no member \"%1\"")
                                          .arg(QLatin1StringView(member)));
                return false;
            }
        }
        const QString name = detail::jsonMemberText(object.value(QLatin1StringView("name")));
        const QString owner = detail::jsonMemberText(object.value(QLatin1StringView("ownerName")));
        const QString idText = detail::jsonMemberText(object.value(QLatin1StringView("id")));
        const QString type = detail::jsonMemberText(object.value(QLatin1StringView("type")));

        QString displayName;
        if (!owner.isEmpty()) {
            displayName = name + QStringLiteral(" \u25CF ") + owner;
        } else if (!parentPath.isEmpty()) {
            displayName = parentPath + QLatin1Char('/') + name;
        } else {
            displayName = name;
        }
        const int id = parseId(idText);

        if (type.compare(QLatin1StringView("REGULAR"), Qt::CaseInsensitive) == 0 ||
            type.compare(QLatin1StringView("SAFEBOX"), Qt::CaseInsensitive) == 0) {
            list.append({displayName, id});
            continue;
        }
        // A container without a usable id would be listed through the top level again, and one
        // that holds itself would be walked forever: record the failure and go on.
        if (id <= 0) {
            setError(ErrorClient,
                     QStringLiteral("The container \"%1\" has no valid id (\"%2\"); its contents are not listed")
                         .arg(displayName, idText));
            continue;
        }
        if (visited.contains(id)) {
            setError(ErrorClient, QStringLiteral("The container \"%1\" (id %2) appears more than once in the tree; "
                                                 "its contents are listed once")
                                      .arg(displayName)
                                      .arg(id));
            continue;
        }
        if (depth + 1 > maxContainerDepth) {
            setError(ErrorClient,
                     QStringLiteral("The container \"%1\" lies deeper than %2 levels; its contents are not listed")
                         .arg(displayName)
                         .arg(maxContainerDepth));
            continue;
        }
        visited.insert(id);
        // A failure inside the container stays in the error state; the other branches go on.
        (void)readSafeboxes(displayName, list, id, depth + 1, visited);
    }
    return true;
}

} // namespace vlt
