/*
 * Turns route texts of the form "group=target" into Route values, reads them from a routes file or
 * a text, and picks the route for a group path. ReadRoutesFile caps the bytes and hands the text
 * to ParseRoutesText, which calls ParseRoute for each line and then CombineRoutes to reject a
 * group routed twice. MatchRoute picks the longest matching route, and RouteGroupExists and
 * MissingRouteGroup reuse it to test routes against the database's group paths. Errors are strings
 * prefixed with the route's origin.
 */
#include "import/Routes.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <algorithm>

namespace importer {

namespace {

// Whether "=" at index is escaped: an odd run of backslashes before it.
bool escapedAt(const QString& text, qsizetype index) {
    // Counts the backslashes directly before index. In "a\\=" (a, two backslashes, "=") the run
    // before "=" is 2, which is even, so that "=" is not escaped.
    qsizetype run = 0;
    for (qsizetype k = index - 1; k >= 0 && text.at(k) == QLatin1Char('\\'); --k) {
        ++run;
    }
    return run % 2 == 1;
}

// "\=" to "=": the only escape of the route syntax itself; every other one
// belongs to the group path or the safebox name and stays.
QString unescapeEquals(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype k = 0; k < text.size(); ++k) {
        // A backslash and the character after it are taken as one pair, so in "\\=" the first pair
        // is kept as "\\" and the "=" stays bare. A backslash at the very end has no partner and
        // is copied by the plain branch below.
        if (text.at(k) == QLatin1Char('\\') && k + 1 < text.size()) {
            if (text.at(k + 1) != QLatin1Char('=')) {
                out.append(text.at(k));
            }
            out.append(text.at(k + 1));
            ++k;
            continue;
        }
        out.append(text.at(k));
    }
    return out;
}

// A group path whose last backslash escapes nothing: compared as a prefix it
// would end inside a name ("Ops\" before "/Servers" is "Ops\/Servers", one
// name), so it cannot be taken as written.
bool endsInOpenEscape(const QString& path) {
    // Asks whether an "=" appended to the path would count as escaped. "Ops\" gives a run of 1 and
    // is open; "Ops\\" gives a run of 2 and is not.
    return !path.isEmpty() && escapedAt(path + QLatin1Char('='), path.size());
}

util::Unexpected<QString> problem(const QString& origin, const QString& why) {
    return util::Unexpected(QStringLiteral("%1: %2").arg(origin, why));
}

} // namespace

util::Expected<Route, QString> ParseRoute(const QString& text, const QString& origin) {
    qsizetype equals = -1;
    // The scan runs from the end, so the last unescaped "=" splits the text. "a=b=c" gives the
    // group "a=b" and the target "c".
    for (qsizetype k = text.size() - 1; k >= 0; --k) {
        if (text.at(k) == QLatin1Char('=') && !escapedAt(text, k)) {
            equals = k;
            break;
        }
    }
    if (equals < 0) {
        return problem(origin, QStringLiteral("no \"=\" between the group path and the safebox"));
    }
    Route route;
    // The text is split before "\=" is unescaped, so an escaped "=" can never act as the
    // separator. Trimming drops the spaces on either side of the split.
    route.group = unescapeEquals(text.left(equals).trimmed());
    route.target = unescapeEquals(text.mid(equals + 1).trimmed());
    route.origin = origin;
    if (route.group.isEmpty()) {
        return problem(origin, QStringLiteral("no group path before the \"=\""));
    }
    if (route.target.isEmpty()) {
        return problem(origin, QStringLiteral("no safebox after the \"=\""));
    }
    if (endsInOpenEscape(route.group)) {
        return problem(origin, QStringLiteral("the group path ends in a backslash that escapes nothing (a "
                                              "backslash in a name is written \"\\\\\")"));
    }
    return route;
}

// Routes from first come before those from second. A duplicate is reported at the origin of its
// later occurrence. The comparison is exact, so "Ops" and "ops" are two different groups.
util::Expected<Routes, QString> CombineRoutes(const Routes& first, const Routes& second) {
    Routes all;
    QSet<QString> groups;
    for (const Routes* part : {&first, &second}) {
        for (const Route& route : *part) {
            if (groups.contains(route.group)) {
                return problem(route.origin, QStringLiteral("the group \"%1\" is routed twice").arg(route.group));
            }
            groups.insert(route.group);
            all.append(route);
        }
    }
    return all;
}

util::Expected<Routes, QString> ParseRoutesText(const QString& text, const QString& name) {
    Routes routes;
    // Lines are split on "\n" alone, and a trailing "\r" is chopped so files with CRLF endings
    // read the same. Origins use k + 1, so line numbers start at 1.
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype k = 0; k < lines.size(); ++k) {
        QString line = lines.at(k);
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'))) {
            continue;
        }
        auto route = ParseRoute(trimmed, QStringLiteral("%1:%2").arg(name).arg(k + 1));
        if (!route) {
            // Parsing stops at the first line that cannot be read, and only that error is
            // returned.
            return util::Unexpected(route.error());
        }
        routes.append(std::move(route).value());
    }
    // Combining with an empty list reuses CombineRoutes' duplicate check within a single file.
    return CombineRoutes(routes, {});
}

int MatchRoute(const Routes& routes, const QString& groupPath) {
    int best = -1;
    for (int k = 0; k < routes.size(); ++k) {
        const QString& group = routes.at(k).group;
        // Every escape of a route's path is complete (ParseRoute), so the
        // character after it in a longer path starts a token: a "/" there
        // separates two names.
        const bool matches = groupPath == group || (groupPath.startsWith(group) && groupPath.size() > group.size() &&
                                                    groupPath.at(group.size()) == QLatin1Char('/'));
        // The comparison is strictly longer, so among equally long matches the earlier index wins.
        // For the routes "Ops" and "Ops/Servers" and the path "Ops/Servers/Web", both match and
        // the route of length 11 beats the one of length 3.
        if (matches && (best < 0 || group.size() > routes.at(best).group.size())) {
            best = k;
        }
    }
    return best;
}

bool RouteGroupExists(const Route& route, const QList<QString>& groupPaths) {
    // A one-route list makes MatchRoute return 0 exactly when that route covers the path. The path
    // can be the group itself or any group below it.
    return std::any_of(groupPaths.cbegin(), groupPaths.cend(),
                       [&](const QString& path) { return MatchRoute({route}, path) == 0; });
}

QString MissingRouteGroup(const Routes& routes, const QList<QString>& groupPaths) {
    // Routes are checked in list order, and only the first missing group is reported.
    for (const Route& route : routes) {
        if (!RouteGroupExists(route, groupPaths)) {
            return QStringLiteral("%1: the database has no group \"%2\"").arg(route.origin, route.group);
        }
    }
    return QString();
}

util::Expected<Routes, QString> ReadRoutesFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return util::Unexpected(QStringLiteral("Cannot read the routes file %1: %2").arg(path, file.errorString()));
    }
    // At most one byte over the limit is read, so a larger file is detected without reading it
    // whole. A file of exactly MaxRoutesFileSize bytes is accepted.
    const QByteArray bytes = file.read(MaxRoutesFileSize + 1);
    if (bytes.size() > MaxRoutesFileSize) {
        return util::Unexpected(QStringLiteral("The routes file %1 is larger than 1 MiB").arg(path));
    }
    // The bytes are decoded as UTF-8. Only the file name, not the whole path, prefixes each line's
    // errors.
    return ParseRoutesText(QString::fromUtf8(bytes), QFileInfo(path).fileName());
}

} // namespace importer
