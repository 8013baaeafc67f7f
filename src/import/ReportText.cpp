/*
 * Builds the run report as lines of styled text runs and supplies the fixed message texts that go
 * in it or beside it. summary() makes the head: the target, the counts, any optional count lines,
 * one line per safebox, and the "Details:" heading. ReportLayout adds the details lines after that
 * head, then the closing lines, each set off by an empty line. ReportLines and ReportSummaryLines
 * each lay the report out again from the Report they are given, so nothing is shared between
 * calls.
 */
#include "import/ReportText.h"

namespace importer {

namespace {

// The label and the tabs that line the messages up in the report's
// fixed-width font.
QString failureLead(const QString& label) {
    const qsizetype length = label.size();
    // Tab count by label length so the messages line up: "Login" (5 characters) gets 3 tabs,
    // "Attachment" (10) gets 2, "Bank account login" (18) gets 1.
    const int tabs = length < 6 ? 3 : (length <= 12 ? 2 : 1);
    return label + QLatin1Char(':') + QString(tabs, QLatin1Char('\t'));
}

// The target, the counts and the details heading, each count's lead bold
// like the name before it (the report has always let a style carry on).
QList<ReportLine> summary(const Report& report) {
    using Style = ReportStyle;
    // "OK:" takes two tabs and "Errors:" one, so both numbers start at the same tab stop; the
    // empty ReportLine is the blank line under the target.
    QList<ReportLine> lines{
        {{QStringLiteral("Imported to "), Style::Plain}, {report.target, Style::Bold}},
        {},
        {{QStringLiteral("OK:\t\t"), Style::Bold}, {QString::number(report.stored), Style::Bold}},
        {{QStringLiteral("Errors:\t"), Style::Bold}, {QString::number(report.failed), Style::Bold}},
    };
    // Optional count lines appear only when they have something to count, in a fixed order: in
    // doubt, skipped, each safebox, no route.
    if (!report.inDoubt.isEmpty()) {
        lines.append(ReportLine{{QStringLiteral("In doubt:\t"), Style::Bold},
                                {QString::number(report.inDoubt.size()), Style::Bold}});
    }
    if (report.skipped > 0) {
        lines.append(ReportLine{{QStringLiteral("Skipped:\t"), Style::Bold},
                                {QStringLiteral("%1 (stored by an earlier import)").arg(report.skipped), Style::Bold}});
    }
    // targets is empty for a run into one safebox, so that run gets no per-safebox lines.
    for (const TargetCount& target : report.targets) {
        lines.append(ReportLine{
            {target.name + QStringLiteral(":\t"), Style::Plain},
            {QStringLiteral("%1 accounts: %2 stored, %3 failed")
                 .arg(QString::number(target.accounts), QString::number(target.stored), QString::number(target.failed)),
             Style::Plain}});
    }
    if (!report.noRoute.isEmpty()) {
        lines.append(ReportLine{{QStringLiteral("No route:\t"), Style::Bold},
                                {QStringLiteral("%1 (not sent)").arg(report.noRoute.size()), Style::Bold}});
    }
    // The summary ends with the blank line after "Details:". ReportSummaryLines counts that line,
    // so its result is the index of the first details line.
    lines.append(ReportLine());
    lines.append(ReportLine{{QStringLiteral("Details:"), Style::Underline}});
    lines.append(ReportLine());
    return lines;
}

} // namespace

QString NoRouteWhy() {
    return QStringLiteral("no route");
}

QList<ReportLine> ReportLayout(const Report& report) {
    using Style = ReportStyle;
    QList<ReportLine> lines = summary(report);
    // Every failure line after the first is italic like the message before it.
    Style labelStyle = Style::Plain;
    for (const ReportFailure& failure : report.failures) {
        lines.append(ReportLine{{failureLead(failure.label), labelStyle}, {failure.message, Style::Italic}});
        labelStyle = Style::Italic;
    }
    for (const ReportFailure& record : report.inDoubt) {
        lines.append(ReportLine{{failureLead(record.label), labelStyle}, {InDoubtText(record.message), Style::Italic}});
        labelStyle = Style::Italic;
    }
    // Found-stored and changed lines are one plain run each, with no tabbed lead.
    for (const QString& label : report.foundStored) {
        lines.append(ReportLine{{FoundStoredText(label), Style::Plain}});
    }
    for (const QString& label : report.changed) {
        lines.append(ReportLine{{ChangedSinceStoredText(label), Style::Plain}});
    }
    // No-route lines share the failure layout: the title, tabs, then "no route".
    for (const QString& title : report.noRoute) {
        lines.append(ReportLine{{failureLead(title), Style::Plain}, {NoRouteWhy(), Style::Plain}});
    }
    // Each closing line is bold and preceded by an empty line, so the closing lines stand apart
    // from the details and from each other.
    const auto setOff = [&lines](const QString& text) {
        lines.append(ReportLine());
        lines.append(ReportLine{{text, Style::Bold}});
    };
    if (report.aborted) {
        setOff(QStringLiteral("**** Broken by user ****"));
    }
    if (!report.notice.isEmpty()) {
        setOff(report.notice);
    }
    if (report.notResumable > 0) {
        setOff(NotResumableText(report.notResumable));
    }
    if (!report.closingLine.isEmpty()) {
        setOff(report.closingLine);
    }
    if (report.accounted.entries > 0) {
        setOff(AccountedText(report.accounted, report.seeReceipt));
    }
    return lines;
}

int ReportSummaryLines(const Report& report) {
    // Builds the summary a second time. Its count matches ReportLayout because the layout starts
    // with the same summary.
    return static_cast<int>(summary(report).size());
}

QStringList ReportLines(const Report& report) {
    QStringList out;
    for (const ReportLine& line : ReportLayout(report)) {
        QString text;
        // Joins the runs and drops their styles; an empty ReportLine becomes an empty string.
        for (const ReportRun& run : line) {
            text += run.text;
        }
        out.append(text);
    }
    return out;
}

QString ReportFailureLine(const QString& label, const QString& message) {
    // Uses the same lead as the layout, so plain-text failure lines align the way the window's do.
    return failureLead(label) + message;
}

QString StoppedByUserText() {
    return QStringLiteral("Stopped by the user");
}

QString CreatedWithoutContentNote() {
    return QStringLiteral(" (the record was created without its content and must be removed on the server before "
                          "importing it again)");
}

QString ServerStoppedText(int notSent) {
    return QStringLiteral("**** The server stopped answering; accounts not sent: %1 ****").arg(notSent);
}

QString NotSentText(int notSent) {
    return QStringLiteral("%1 accounts not sent; run the same command again to send them").arg(notSent);
}

QString NotSentImportAgainText(int notSent) {
    return QStringLiteral("%1 accounts not sent; import again to send them").arg(notSent);
}

QString InDoubtText(const QString& reason) {
    return QStringLiteral("may have been stored: look in the safebox (%1)").arg(reason);
}

QString InDoubtFileNote() {
    return QStringLiteral("; a file record found there has no content and must be removed before importing it again");
}

QString ChangedSinceStoredText(const QString& label) {
    return QStringLiteral("Changed in the database since it was stored: %1").arg(label);
}

QString FoundStoredText(const QString& label) {
    // One substitution, so a "%1" in the label stays as it is.
    return QStringLiteral("%1: already in the safebox from an earlier run that was stopped; counted as stored")
        .arg(label);
}

QString AccountedText(const AccountedEntries& counts, bool seeReceipt) {
    // Singular wording for exactly one entry, otherwise "All N entries".
    QString text = counts.entries == 1 ? QStringLiteral("The 1 entry accounted for: ")
                                       : QStringLiteral("All %1 entries accounted for: ").arg(counts.entries);
    QStringList parts;
    // Outcomes with a zero count are left out. For example, entries 5, stored 4 and notSent 1
    // gives "All 5 entries accounted for: 4 stored, 1 not sent (see the receipt)."
    const auto add = [&parts](int count, const QString& what) {
        if (count > 0) {
            parts.append(QStringLiteral("%1 %2").arg(count).arg(what));
        }
    };
    add(counts.stored, QStringLiteral("stored"));
    add(counts.partlyStored, QStringLiteral("partly stored"));
    add(counts.failed, QStringLiteral("failed"));
    add(counts.inDoubt, QStringLiteral("in doubt"));
    add(counts.notSent, QStringLiteral("not sent"));
    text += parts.join(QStringLiteral(", "));
    return text + (seeReceipt ? QStringLiteral(" (see the receipt).") : QStringLiteral("."));
}

QString NotResumableText(int count) {
    // Only the plural text takes the count; a count of 1 picks the fixed singular sentence.
    return count == 1 ? QStringLiteral("1 account has no UUID of its own: a later import cannot tell whether it was "
                                       "stored, and sends it again.")
                      : QStringLiteral("%1 accounts have no UUID of their own: a later import cannot tell whether "
                                       "they were stored, and sends them again.")
                            .arg(count);
}

QString JournalReadErrorText(const QString& path, const QString& reason) {
    // Both values go in through one arg call, so a "%" sequence inside the path is not treated as
    // a placeholder for the reason.
    return QStringLiteral("The journal of stored accounts %1 cannot be read (%2): no account was skipped, and this "
                          "run is not recorded.")
        .arg(path, reason);
}

QString JournalWriteErrorText(const QString& path, const QString& reason) {
    return QStringLiteral("The journal of stored accounts %1 cannot be written (%2): accounts stored from here on "
                          "are not recorded, so a later import sends them again.")
        .arg(path, reason);
}

} // namespace importer
