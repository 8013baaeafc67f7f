#pragma once

// What the ticked accounts would lose or fail on our side, found before the
// first request: a run that finds it only when an account's turn comes has
// sent the accounts before it already.

#include "keepass/Account.h"
#include "server/Vlt.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace importer {

// One thing an account cannot take along. An account may have several.
struct PreflightProblem {
    int index = 0; // into the account list
    QString title; // the account's title as the database holds it
    QString reason;
    friend bool operator==(const PreflightProblem&, const PreflightProblem&) = default;
};

// The problems of every ticked account whose index is not in passedOver (the
// ones a plan leaves out as stored by an earlier run), in list order: an
// attachment over vlt::MaxAttachmentSize, one whose bytes the library does not
// give, and the ones the reader left out (no bytes, or no name).
[[nodiscard]] QList<PreflightProblem> FindPreflightProblems(const keepass::AccountList& accounts,
                                                            const QSet<int>& passedOver = {});

// Whether the upload can take the attachment (vlt::AttachmentRefusal). One
// that cannot is left out of the run and of the plan: its account goes
// without it.
[[nodiscard]] bool AttachmentCanGo(const keepass::DataFileEntry& file);
// The receipt's why for an attachment left out, naming it and the reason;
// empty when it can go.
[[nodiscard]] QString LeftOutWhy(const vlt::Attachment& attachment);

// How many accounts the problems are of.
[[nodiscard]] int PreflightEntryCount(const QList<PreflightProblem>& problems);

// At most this many problems are listed; a last line counts the rest.
inline constexpr int MaxPreflightLines = 20;

// "N of the ticked entries cannot be moved whole:", then a line per problem
// (title and reason), at most MaxPreflightLines and "and N more".
[[nodiscard]] QStringList PreflightListLines(const QList<PreflightProblem>& problems);
// The question under the list.
[[nodiscard]] QString PreflightQuestionText();
// The box: the list, then the question.
[[nodiscard]] QString PreflightBoxText(const QList<PreflightProblem>& problems);

} // namespace importer
