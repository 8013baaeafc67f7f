#include "JsonText.h"
#include "Session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <vector>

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
    return detail::decimalInt(text).value_or(-1);
}

} // namespace

// What one walk of the tree has used of its limits.
struct Vlt::Impl::Walk {
    QSet<int> visited;
    int requestsLeft = 0;
    qsizetype entries = 0, chars = 0;
    bool stopped = false; // a limit was reached: nothing more is requested or listed
};

namespace {

// One element of a listing, checked and given its display name before the level is walked, so
// that the answer's text is freed before the walk descends.
struct Entry {
    QString displayName; // a prefix of the name when it is too long
    QString idText;
    int id = -1;
    bool safebox = false;
    bool tooLong = false;
};

} // namespace

int Vlt::GetSafeboxList(SafeboxList& list) {
    SafeboxList found;
    if (!m_d->easy) {
        m_d->setError(ErrorClient, QStringLiteral("Not connected to the server"));
    } else {
        Impl::Walk walk;
        walk.requestsLeft = m_d->settings.maxListingRequests;
        (void)m_d->readSafeboxes(QString(), found, -1, 0, walk);
    }
    list = std::move(found);
    return 0;
}

bool Vlt::Impl::readSafeboxes(const QString& parentPath, SafeboxList& list, int folderId, int depth, Walk& walk) {
    if (walk.requestsLeft <= 0) {
        setError(ErrorClient, QStringLiteral("The safebox listing needs more than %1 requests; the rest is not listed")
                                  .arg(settings.maxListingRequests));
        walk.stopped = true;
        return false;
    }
    --walk.requestsLeft;
    std::vector<Entry> entries;
    QString levelFailure; // ends the level once the entries before it are walked
    {
        Request request;
        request.path = safeboxesPath(folderId);
        const Reply reply = perform(request);
        if (!reply.answered) {
            setNoReply(reply);
            walk.stopped = reply.cancelled; // a stop ends the whole walk, not just this level
            return false;
        }
        if (!reply.isSuccess()) {
            // The server's own message when it gives one, as for a record: a refused access key is
            // told apart from other refusals by it.
            recordFailure(reply);
            return false;
        }
        QJsonParseError parseError{};
        const QJsonDocument document = detail::parseAnswer(reply.body, &parseError);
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
            const char* missing = nullptr;
            for (const char* member : {"name", "ownerName", "id", "type"}) {
                if (!missing && !object.contains(QLatin1StringView(member))) {
                    missing = member;
                }
            }
            if (missing) {
                levelFailure = QStringLiteral("An element of the safebox listing has no member \"%1\"")
                                   .arg(QLatin1StringView(missing));
                break;
            }
            if (++walk.entries > MaxListingEntries) {
                setError(ErrorClient,
                         QStringLiteral("The safebox listing holds more than %1 entries; the rest is not listed")
                             .arg(MaxListingEntries));
                walk.stopped = true;
                return false;
            }
            const QString name = detail::jsonMemberText(object.value(QLatin1StringView("name")));
            const QString owner = detail::jsonMemberText(object.value(QLatin1StringView("ownerName")));
            Entry entry;
            entry.idText = detail::jsonMemberText(object.value(QLatin1StringView("id")));
            const QString type = detail::jsonMemberText(object.value(QLatin1StringView("type")));

            // The display name is measured before it is built: a long name copied into every
            // child's path would otherwise multiply.
            const qsizetype length = !owner.isEmpty()        ? name.size() + 3 + owner.size()
                                     : !parentPath.isEmpty() ? parentPath.size() + 1 + name.size()
                                                             : name.size();
            if (length > MaxSafeboxNameLength || entry.idText.size() > MaxSafeboxNameLength ||
                type.size() > MaxSafeboxNameLength) {
                entry.tooLong = true;
                entry.displayName = name.left(40);
                entries.push_back(std::move(entry));
                continue;
            }
            walk.chars += length;
            if (walk.chars > MaxListingChars) {
                setError(ErrorClient, QStringLiteral("The safebox names in the listing are longer than %1 "
                                                     "characters in all; the rest is not listed")
                                          .arg(MaxListingChars));
                walk.stopped = true;
                return false;
            }
            if (!owner.isEmpty()) {
                entry.displayName = name + QStringLiteral(" \u25CF ") + owner;
            } else if (!parentPath.isEmpty()) {
                entry.displayName = parentPath + QLatin1Char('/') + name;
            } else {
                entry.displayName = name;
            }
            entry.id = parseId(entry.idText);
            entry.safebox = type.compare(QLatin1StringView("REGULAR"), Qt::CaseInsensitive) == 0 ||
                            type.compare(QLatin1StringView("SAFEBOX"), Qt::CaseInsensitive) == 0;
            entries.push_back(std::move(entry));
        }
    }

    for (Entry& entry : entries) {
        if (walk.stopped) {
            return false;
        }
        if (entry.tooLong) {
            setError(ErrorClient, QStringLiteral("An entry of the safebox listing (\"%1\") has a name longer than "
                                                 "%2 characters; it is skipped")
                                      .arg(entry.displayName, QString::number(MaxSafeboxNameLength)));
            continue;
        }
        if (entry.safebox) {
            list.append({std::move(entry.displayName), entry.id});
            continue;
        }
        // A container without a usable id would be listed through the top level again, and one
        // that holds itself would be walked forever: record the failure and go on.
        if (entry.id <= 0) {
            setError(ErrorClient,
                     QStringLiteral("The container \"%1\" has no valid id (\"%2\"); its contents are not listed")
                         .arg(entry.displayName, entry.idText));
            continue;
        }
        if (walk.visited.contains(entry.id)) {
            setError(ErrorClient, QStringLiteral("The container \"%1\" (id %2) appears more than once in the tree; "
                                                 "its contents are listed once")
                                      .arg(entry.displayName, QString::number(entry.id)));
            continue;
        }
        if (depth + 1 > maxContainerDepth) {
            setError(ErrorClient,
                     QStringLiteral("The container \"%1\" lies deeper than %2 levels; its contents are not listed")
                         .arg(entry.displayName, QString::number(maxContainerDepth)));
            continue;
        }
        walk.visited.insert(entry.id);
        // A failure inside the container stays in the error state; the other branches go on.
        (void)readSafeboxes(entry.displayName, list, entry.id, depth + 1, walk);
    }
    if (walk.stopped) {
        return false;
    }
    if (!levelFailure.isEmpty()) {
        setError(ErrorClient, levelFailure);
        return false;
    }
    return true;
}

} // namespace vlt
