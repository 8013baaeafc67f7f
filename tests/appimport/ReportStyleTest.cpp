// The styled report text: what writeReport leaves in the report window, line by line, with each run of text marked by
// its style.

#include "ReportStyle.h"
#include "app/import/ReportWin.h"

#include <QTextEdit>

#include <gtest/gtest.h>

namespace {

struct Failure {
    const char* label;
    const char* message;
};

struct ReportCase {
    const char* what;
    std::vector<Failure> failures;
    int stored;
    bool aborted;
    std::vector<const char*> lines;
};

} // namespace

TEST(ReportStyle, SummaryFailuresAndBreakOff) {
    const ReportCase cases[] = {
        {"failures, tabs by label length, italic carrying over, broken off",
         {{"abcde", "first"}, {"abcdef", "second"}, {"abcdefghijkl", ""}, {"abcdefghijklm", "fourth"}},
         3,
         true,
         {"Imported to <b>Work</b>", "", "<b>OK:\t\t3</b>", "<b>Errors:\t4</b>", "", "<u>Details:</u>", "",
          "abcde:\t\t\t<i>first</i>", "<i>abcdef:\t\tsecond</i>", "<i>abcdefghijkl:\t\t</i>",
          "<i>abcdefghijklm:\tfourth</i>", "", "<b>**** Broken by user ****</b>", ""}},
        {"no failures",
         {},
         7,
         false,
         {"Imported to <b>Work</b>", "", "<b>OK:\t\t7</b>", "<b>Errors:\t0</b>", "", "<u>Details:</u>", "", ""}},
        {"no failures, broken off",
         {},
         0,
         true,
         {"Imported to <b>Work</b>", "", "<b>OK:\t\t0</b>", "<b>Errors:\t0</b>", "", "<u>Details:</u>", "", "",
          "<b>**** Broken by user ****</b>", ""}},
        {"one failure, non-ASCII label",
         {{"Zürich €", "Fehler"}},
         0,
         false,
         {"Imported to <b>Work</b>", "", "<b>OK:\t\t0</b>", "<b>Errors:\t1</b>", "", "<u>Details:</u>", "",
          "Zürich €:\t\t<i>Fehler</i>", ""}},
    };
    ReportWin report;
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is a new Import on the same window: the report starts empty.
        report.clearReport();
        importer::Report written{.target = QStringLiteral("Work"), .stored = c.stored, .aborted = c.aborted};
        for (const Failure& f : c.failures) {
            written.failures.append({QString::fromUtf8(f.label), QString::fromUtf8(f.message)});
        }
        written.failed = static_cast<int>(written.failures.size());
        report.writeReport(written);
        QStringList expected;
        for (const char* line : c.lines) {
            expected << QString::fromUtf8(line);
        }
        EXPECT_EQ(styledLines(*report.memReport->document()), expected);
        // The window opens at the top, the insertion point where the failure lines begin.
        EXPECT_EQ(report.memReport->textCursor().blockNumber(), 7);
        EXPECT_EQ(report.memReport->textCursor().positionInBlock(), 0);
    }
}
