/*
 * Default answers to RunFrontEnd's run questions, plus the texts of their boxes. Each default asks
 * through prompt() with one of the text builders below and turns the pressed button into the
 * engine's answer. A front end that answers another way overrides the method but can still use the
 * same texts.
 */
#include "import/FrontEnd.h"

#include "import/Preflight.h"
#include "import/ReportText.h"

#include <QStringList>

namespace importer {

// Only Yes gives true; No, or a box closed any other way, means nothing is sent.
bool RunFrontEnd::confirmTarget(const QString& displayName) {
    return prompt().ask(prompt::Kind::Information, ConfirmText(displayName),
                        prompt::Button::Yes | prompt::Button::No) == prompt::Button::Yes;
}

bool RunFrontEnd::confirmRoutes(const QList<TargetCount>& targets, int noRoute) {
    return prompt().ask(prompt::Kind::Information, RoutesConfirmText(targets, noRoute),
                        prompt::Button::Yes | prompt::Button::No) == prompt::Button::Yes;
}

// Yes leaves stored accounts out and No sends them again. Esc, a closed box or any other button
// falls to Cancel, so nothing is imported.
SkipAnswer RunFrontEnd::skipStored(int count, const QString& displayName) {
    switch (prompt().ask(prompt::Kind::Confirmation, SkipStoredQuestionText(count, displayName),
                         prompt::Button::Yes | prompt::Button::No | prompt::Button::Cancel)) {
    case prompt::Button::Yes:
        return SkipAnswer::Skip;
    case prompt::Button::No:
        return SkipAnswer::SendAll;
    default:
        return SkipAnswer::Cancel;
    }
}

// The problems are listed by PreflightBoxText; only Yes sends the rest.
bool RunFrontEnd::sendDespiteProblems(const QList<PreflightProblem>& problems) {
    return prompt().ask(prompt::Kind::Confirmation, PreflightBoxText(problems),
                        prompt::Button::Yes | prompt::Button::No) == prompt::Button::Yes;
}

bool RunFrontEnd::askAbort() {
    // No and Cancel (and a box closed otherwise) both go on with the run.
    return prompt().ask(prompt::Kind::Confirmation, AbortQuestionText(),
                        prompt::Button::Yes | prompt::Button::No | prompt::Button::Cancel) == prompt::Button::Yes;
}

QString ConfirmText(const QString& displayName) {
    return QStringLiteral("Import accounts to \"%1\" safebox?").arg(displayName);
}

QString RoutesConfirmText(const QList<TargetCount>& targets, int noRoute) {
    // The total sums the routed accounts only; noRoute is reported apart. For example, Ops 140 and
    // HR 12 with noRoute 3 gives "Import 152 accounts: Ops (140), HR (12)?" and a second line for
    // the 3.
    int total = 0;
    QStringList parts;
    for (const TargetCount& target : targets) {
        total += target.accounts;
        // The names are shown as DisplaySafeboxName shows them (the caller's).
        parts.append(QStringLiteral("%1 (%2)").arg(target.name, QString::number(target.accounts)));
    }
    // Both values go in one substitution, so a "%2" inside a safebox name stays as it is.
    QString text =
        QStringLiteral("Import %1 accounts: %2?").arg(QString::number(total), parts.join(QStringLiteral(", ")));
    // The second line appears only when at least one account has no route.
    if (noRoute > 0) {
        text += QStringLiteral("\n%1 accounts have no route and are not sent.").arg(noRoute);
    }
    return text;
}

QString SkipStoredQuestionText(int count, const QString& displayName) {
    // One substitution for both, so a "%2" in the name stays as it is.
    return QStringLiteral("%1 accounts of this database were already stored in \"%2\" by an earlier import. Skip "
                          "them?")
        .arg(QString::number(count), displayName);
}

QString AbortQuestionText() {
    return QStringLiteral("Do you want to abort the import?");
}

QString NothingLeftText() {
    return QStringLiteral("Nothing left to import");
}

} // namespace importer
