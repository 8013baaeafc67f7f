#pragma once

// Routes: which safebox each group of a database goes to, as the user wrote
// them ("Ops/Servers=Ops safebox" on the command line, or one such line per
// line of a routes file), and the choice of a route for an entry's group.
// Pure text work: nothing here looks at a server or a database.

#include "util/Expected.h"

#include <QList>
#include <QString>

namespace importer {

// One route: a group and everything under it go to one safebox.
struct Route {
    // As group paths are written (keepass::KeePass2VltEntry::GroupPath): the
    // names joined by "/", a "/" inside a name written "\/", a backslash "\\".
    QString group;
    // A safebox name or id, resolved as a single target is.
    QString target;
    // Where the route was written, for every message about it: the option
    // ("--route \"Ops=Ops\"") or the file and line ("team.routes:4").
    QString origin;
    friend bool operator==(const Route&, const Route&) = default;
};
using Routes = QList<Route>;

// One route as the user wrote it: the part after the last "=" that no
// backslash escapes is the target, the part before it the group path; spaces
// around that "=" belong to neither side, and "\=" stands for "=" on either
// side (a group path writes "=" bare). Every other escape of the group path
// stays as written, so that it compares with GroupPath as it stands. The
// error names origin and says what cannot be read.
[[nodiscard]] util::Expected<Route, QString> ParseRoute(const QString& text, const QString& origin);

// A routes file's text: one route per line, a line whose first non-blank
// character is "#" a comment, blank lines ignored. name is how the file is
// named in the errors ("name:LINE: ..."); a group routed twice is an error
// at its second line, since which of the two wins would be a guess.
[[nodiscard]] util::Expected<Routes, QString> ParseRoutesText(const QString& text, const QString& name);

// The routes given on the command line in order (--route texts, then the
// text of a --routes file) as one list, with the same check for a group
// routed twice across both.
[[nodiscard]] util::Expected<Routes, QString> CombineRoutes(const Routes& first, const Routes& second);

// The route for an entry in the group at groupPath: of the routes whose group
// is that path or a group above it (letter case included: "Ops" takes
// "Ops/Servers", never "Opsx" or "ops"), the longest. -1 when none is.
[[nodiscard]] int MatchRoute(const Routes& routes, const QString& groupPath);

// Whether the route's group is a group of the database: the group of an
// entry (groupPaths holds every entry's group path) or a group above one. A
// group that holds no entry at any depth routes nothing and is taken for
// missing, which is what its route would be worth.
[[nodiscard]] bool RouteGroupExists(const Route& route, const QList<QString>& groupPaths);

// The first route whose group is no group of the database
// (RouteGroupExists), as its error ("ORIGIN: the database has no group
// "G""); empty when every route's group exists.
[[nodiscard]] QString MissingRouteGroup(const Routes& routes, const QList<QString>& groupPaths);

// A routes file (ParseRoutesText, its lines named by the file's name), read
// whole: a routes file is small by nature, so one over MaxRoutesFileSize is
// refused rather than read.
inline constexpr qint64 MaxRoutesFileSize = 1024 * 1024;
[[nodiscard]] util::Expected<Routes, QString> ReadRoutesFile(const QString& path);

} // namespace importer
