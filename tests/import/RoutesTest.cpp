// Routes as the user writes them and the route each group takes.

#include "QtPrinters.h"

#include "import/Routes.h"

#include <gtest/gtest.h>

namespace {

using importer::MatchRoute;
using importer::ParseRoute;
using importer::ParseRoutesText;
using importer::Route;
using importer::Routes;

// Tests the route parser, the route file reader, the merge of command-line and file routes, and
// the matching of group paths against routes. ParseCase rows drive a parameterised test of
// ParseRoute: an empty expected group means the text must be refused, and target then holds a
// fragment that the error must contain. A backslash before "=" is removed on parsing, while an
// escaped "/" or "\" is kept as written, so the group still matches raw paths in which a name's
// own slash stays escaped. MatchRoute returns the index of the longest matching route or -1, and
// RouteGroupExists checks a route against the group paths of the entries.
struct ParseCase {
    const char* name;
    QString text;
    QString group;  // expected; empty: an error
    QString target; // expected target, or a part of the error
};

class ParseRouteTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseRouteTest, SplitsAtTheLastUnescapedEquals) {
    const ParseCase& c = GetParam();
    // The second argument is the origin, which also prefixes every error.
    const auto route = ParseRoute(c.text, QStringLiteral("--route"));
    if (c.group.isEmpty()) {
        // On an unexpected success, the parsed group is shown.
        ASSERT_FALSE(route.ok()) << route.value().group.toStdString();
        EXPECT_TRUE(route.error().startsWith(QStringLiteral("--route: "))) << route.error().toStdString();
        EXPECT_TRUE(route.error().contains(c.target)) << route.error().toStdString();
        return;
    }
    ASSERT_TRUE(route.ok()) << route.error().toStdString();
    EXPECT_EQ(route.value().group, c.group);
    EXPECT_EQ(route.value().target, c.target);
    EXPECT_EQ(route.value().origin, QStringLiteral("--route"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRouteTest,
    testing::Values(
        ParseCase{"plain", QStringLiteral("Ops=Ops safebox"), QStringLiteral("Ops"), QStringLiteral("Ops safebox")},
        ParseCase{"spaces", QStringLiteral("  Finance/Banks  =  12 "), QStringLiteral("Finance/Banks"),
                  QStringLiteral("12")},
        ParseCase{"inner spaces kept", QStringLiteral("Old Ops/Web 1 = Team/Old Ops"), QStringLiteral("Old Ops/Web 1"),
                  QStringLiteral("Team/Old Ops")},
        // "a=b" as a group name: its "=" escaped, the last bare one splits.
        ParseCase{"escaped equals in group", QStringLiteral("a\\=b=Box"), QStringLiteral("a=b"), QStringLiteral("Box")},
        ParseCase{"escaped equals in target", QStringLiteral("G=Box\\=1"), QStringLiteral("G"),
                  QStringLiteral("Box=1")},
        ParseCase{"escaped slash kept", QStringLiteral("TCP\\/IP/Routers=Net"), QStringLiteral("TCP\\/IP/Routers"),
                  QStringLiteral("Net")},
        ParseCase{"escaped backslash before equals", QStringLiteral("C:\\\\=Box"), QStringLiteral("C:\\\\"),
                  QStringLiteral("Box")},
        ParseCase{"no equals", QStringLiteral("Ops"), QString(), QStringLiteral("no \"=\"")},
        ParseCase{"only escaped equals", QStringLiteral("Ops\\=Box"), QString(), QStringLiteral("no \"=\"")},
        ParseCase{"no group", QStringLiteral(" = Box"), QString(), QStringLiteral("no group path")},
        ParseCase{"no target", QStringLiteral("Ops = "), QString(), QStringLiteral("no safebox")},
        ParseCase{"open escape", QStringLiteral("Ops\\ =Box"), QString(), QStringLiteral("backslash")}),
    [](const testing::TestParamInfo<ParseCase>& param) {
        // Test names allow only letters, digits and underscores, so "escaped equals in group"
        // becomes "escaped_equals_in_group".
        std::string name = param.param.name;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
        }
        return name;
    });

TEST(RoutesFile, CommentsBlankLinesAndEscapesAreRead) {
    const QString text = QStringLiteral("# team routes\n"
                                        "\n"
                                        "Ops = Ops safebox\r\n"
                                        "   # indented comment\n"
                                        "   \t\n"
                                        "TCP\\/IP = Net\n"
                                        "a\\=b = Box\\=1\n"
                                        "Finance/Banks=12");
    const auto routes = ParseRoutesText(text, QStringLiteral("team.routes"));
    ASSERT_TRUE(routes.ok()) << routes.error().toStdString();
    const Routes expected{
        Route{QStringLiteral("Ops"), QStringLiteral("Ops safebox"), QStringLiteral("team.routes:3")},
        Route{QStringLiteral("TCP\\/IP"), QStringLiteral("Net"), QStringLiteral("team.routes:6")},
        Route{QStringLiteral("a=b"), QStringLiteral("Box=1"), QStringLiteral("team.routes:7")},
        Route{QStringLiteral("Finance/Banks"), QStringLiteral("12"), QStringLiteral("team.routes:8")},
    };
    EXPECT_EQ(routes.value(), expected);
}

TEST(RoutesFile, ErrorsNameTheLine) {
    const struct {
        QString text;
        QString error;
    } cases[] = {
        {QStringLiteral("Ops=A\n\n# x\nFinance\n"), QStringLiteral("t:4: no \"=\"")},
        {QStringLiteral("Ops=A\nOps = B\n"), QStringLiteral("t:2: the group \"Ops\" is routed twice")},
        {QStringLiteral("# only\nHR=\n"), QStringLiteral("t:2: no safebox")},
    };
    for (const auto& c : cases) {
        const auto routes = ParseRoutesText(c.text, QStringLiteral("t"));
        ASSERT_FALSE(routes.ok()) << c.text.toStdString();
        EXPECT_TRUE(routes.error().startsWith(c.error)) << routes.error().toStdString();
    }
}

TEST(RoutesFile, TheSameGroupOnTheCommandLineAndInTheFileIsRefused) {
    const Routes given{Route{QStringLiteral("Ops"), QStringLiteral("A"), QStringLiteral("--route \"Ops=A\"")}};
    const Routes file{Route{QStringLiteral("Ops"), QStringLiteral("B"), QStringLiteral("f:1")}};
    // The refusal is reported against the file route's origin f:1, not the command-line one.
    const auto all = importer::CombineRoutes(given, file);
    ASSERT_FALSE(all.ok());
    EXPECT_TRUE(all.error().startsWith(QStringLiteral("f:1: "))) << all.error().toStdString();
}

TEST(RouteMatch, LongestWholeGroupPathWinsWithLetterCase) {
    const Routes routes{
        Route{QStringLiteral("Ops"), QStringLiteral("Ops"), {}},
        Route{QStringLiteral("Ops/Servers"), QStringLiteral("Srv"), {}},
        Route{QStringLiteral("TCP\\/IP"), QStringLiteral("Net"), {}},
        Route{QStringLiteral("ops"), QStringLiteral("lower"), {}},
        Route{QStringLiteral("C:\\\\"), QStringLiteral("Drive"), {}},
    };
    const struct {
        QString group;
        int route;
    } cases[] = {
        {QStringLiteral("Ops"), 0},
        {QStringLiteral("Ops/Network"), 0},
        {QStringLiteral("Ops/Servers"), 1},
        {QStringLiteral("Ops/Servers/Linux"), 1},
        {QStringLiteral("Ops/Serversx"), 0},
        {QStringLiteral("Opsx"), -1},
        {QStringLiteral("OPS"), -1},
        {QStringLiteral("ops/a"), 3},
        {QStringLiteral("Finance"), -1},
        {QString(), -1},
        // A name holding "/" is one name: "TCP" alone is no group of it.
        {QStringLiteral("TCP\\/IP/Routers"), 2},
        {QStringLiteral("TCP"), -1},
        {QStringLiteral("TCP\\/IPv6"), -1},
        {QStringLiteral("C:\\\\/Temp"), 4},
    };
    // Whole names only: Ops/Serversx falls back to Ops and Opsx matches nothing. Letter case
    // counts, so OPS matches nothing while ops/a takes route 3. In C:\\/Temp the escaped backslash
    // belongs to the name and the slash after it separates.
    for (const auto& c : cases) {
        EXPECT_EQ(MatchRoute(routes, c.group), c.route) << c.group.toStdString();
    }
}

TEST(RouteMatch, AGroupExistsWhenAnEntryIsInItOrBelowIt) {
    const QList<QString> paths{QStringLiteral("Ops/Servers"), QStringLiteral("HR")};
    const auto exists = [&](const char* group) {
        return importer::RouteGroupExists(Route{QString::fromUtf8(group), QStringLiteral("X"), {}}, paths);
    };
    // Ops exists because Ops/Servers lies below it. Ops/Network is absent from the paths, hr
    // differs in case, and Op is no whole name.
    EXPECT_TRUE(exists("Ops"));
    EXPECT_TRUE(exists("Ops/Servers"));
    EXPECT_TRUE(exists("HR"));
    EXPECT_FALSE(exists("Ops/Network"));
    EXPECT_FALSE(exists("hr"));
    EXPECT_FALSE(exists("Op"));
}

} // namespace
