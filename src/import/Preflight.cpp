/*
 * Checks the ticked accounts before anything is sent and turns what would be lost into the text of
 * a confirmation box. FindPreflightProblems walks the account list and hands each ticked account
 * that is not passed over to findInAccount, which records one PreflightProblem per oversize or
 * unreadable attachment and per attachment the reader left out. AttachmentCanGo and LeftOutWhy
 * both rest on vlt::AttachmentRefusal, so the preflight and the receipt judge an attachment the
 * same way. PreflightListLines, PreflightQuestionText and PreflightBoxText then shape the problems
 * into the box text.
 */
#include "import/Preflight.h"

namespace importer {

namespace {

// Gives vlt::AttachmentRefusal the attachment's name, size and byte pointer.
vlt::Attachment attachmentOf(const keepass::DataFileEntry& file) {
    return vlt::Attachment{file.Name(), file.Size(), file.Ptr()};
}

void findInAccount(int index, const keepass::KeePass2VltEntry& account, QList<PreflightProblem>& problems) {
    // Every problem carries the account's list index and Title(), so PreflightEntryCount can count
    // accounts rather than problems.
    const auto add = [&](const QString& reason) { problems.append(PreflightProblem{index, account.Title(), reason}); };
    for (int j = 0; j < account.DataFilesCount(); ++j) {
        const keepass::DataFileEntry& file = account.DataFiles(j);
        // The upload refuses it with the same words, so the report says it again for this attachment.
        if (file.Size() > vlt::MaxAttachmentSize) {
            // The size test comes first, so an oversize attachment gets this reason alone and
            // never the unreadable one as well.
            add(QStringLiteral("attachment \"%1\" (%2 bytes): %3")
                    .arg(file.Name(), QString::number(file.Size()), vlt::FileSizeExceededText()));
        } else if (!AttachmentCanGo(file)) {
            // Any refusal by vlt::AttachmentRefusal other than size is worded as unreadable from
            // the library.
            add(QStringLiteral("attachment \"%1\" cannot be read from the KeePass library and is left out")
                    .arg(file.Name()));
        }
    }
    for (const keepass::LeftOutAttachment& file : account.LeftOutAttachments()) {
        // An unnamed left-out attachment is told by its size; a named one is told as empty.
        if (file.name.isEmpty()) {
            add(QStringLiteral("an attachment of %1 bytes has no name and is left out").arg(file.size));
        } else {
            add(QStringLiteral("attachment \"%1\" is empty (0 bytes) and is left out").arg(file.name));
        }
    }
}

} // namespace

QList<PreflightProblem> FindPreflightProblems(const keepass::AccountList& accounts, const QSet<int>& passedOver) {
    QList<PreflightProblem> problems;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        const int index = static_cast<int>(i);
        // Null slots, unticked accounts and indexes in passedOver are skipped; the index kept is
        // the slot's position, so it still matches the list after skips.
        if (accounts[i] && accounts[i]->Selected() && !passedOver.contains(index)) {
            findInAccount(index, *accounts[i], problems);
        }
    }
    return problems;
}

bool AttachmentCanGo(const keepass::DataFileEntry& file) {
    // An empty refusal text means the upload takes the attachment.
    return vlt::AttachmentRefusal(attachmentOf(file)).isEmpty();
}

QString LeftOutWhy(const vlt::Attachment& attachment) {
    if (vlt::AttachmentRefusal(attachment).isEmpty()) {
        return QString();
    }
    // Once refused, the size limit is checked for its own wording; every other refusal gets the
    // library wording below.
    if (attachment.size > vlt::MaxAttachmentSize) {
        return QStringLiteral("attachment \"%1\" (%2 bytes) left out: %3")
            .arg(attachment.name, QString::number(attachment.size), vlt::FileSizeExceededText());
    }
    return QStringLiteral("attachment \"%1\" left out: the KeePass library does not give its bytes")
        .arg(attachment.name);
}

int PreflightEntryCount(const QList<PreflightProblem>& problems) {
    QSet<int> entries;
    for (const PreflightProblem& problem : problems) {
        // A set keeps each index once: problems at indexes 2, 2 and 5 count as 2 entries.
        entries.insert(problem.index);
    }
    return static_cast<int>(entries.size());
}

QStringList PreflightListLines(const QList<PreflightProblem>& problems) {
    QStringList lines{
        QStringLiteral("%1 of the ticked entries cannot be moved whole:").arg(PreflightEntryCount(problems))};
    // With 25 problems this lists the first 20 and then adds "and 5 more"; with none, only the
    // header line reading "0 of the ticked entries..." is returned.
    const qsizetype shown = std::min<qsizetype>(problems.size(), MaxPreflightLines);
    for (qsizetype k = 0; k < shown; ++k) {
        lines.append(QStringLiteral("  %1: %2").arg(problems.at(k).title, problems.at(k).reason));
    }
    if (problems.size() > shown) {
        lines.append(QStringLiteral("  and %1 more").arg(problems.size() - shown));
    }
    return lines;
}

QString PreflightQuestionText() {
    return QStringLiteral("Send the rest of them anyway?");
}

QString PreflightBoxText(const QList<PreflightProblem>& problems) {
    // The lines are joined with newlines and the question follows as the last line.
    return PreflightListLines(problems).join(QLatin1Char('\n')) + QLatin1Char('\n') + PreflightQuestionText();
}

} // namespace importer
