#include "import/ImportEngine.h"

#include "import/Journal.h"
#include "server/Vlt.h"

#include <memory>
#include <optional>

namespace importer {

namespace {

// Restores the front end however a run ends, exceptions included: blank
// progress with zero counts and no abort request, progress hidden, normal
// cursor. Front-end calls must not throw out of a destructor, so any error in
// them is swallowed here; the error that unwinds the run is the one that counts.
class RunCleanup {
public:
    explicit RunCleanup(FrontEnd& frontEnd) : frontEnd_(frontEnd) {}
    RunCleanup(const RunCleanup&) = delete;
    RunCleanup& operator=(const RunCleanup&) = delete;
    ~RunCleanup() {
        try {
            frontEnd_.updateStatus(QString(), 0, 0);
            frontEnd_.clearAbort();
            frontEnd_.hideProgress();
            frontEnd_.setBusy(false);
        } catch (...) {
        }
    }

private:
    FrontEnd& frontEnd_;
};

// Restores the cursor on every path of the picker's listing.
class BusyGuard {
public:
    explicit BusyGuard(FrontEnd& frontEnd) : frontEnd_(frontEnd) { frontEnd_.setBusy(true); }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    ~BusyGuard() {
        try {
            frontEnd_.setBusy(false);
        } catch (...) {
        }
    }

private:
    FrontEnd& frontEnd_;
};

std::unique_ptr<vlt::Vlt> newSession(const ServerSettings& settings) {
    return std::make_unique<vlt::Vlt>(settings.url, settings.domain, settings.userName, settings.password,
                                      settings.client);
}

bool connectSession(vlt::Vlt& session, FrontEnd& frontEnd) {
    bool connected = false;
    frontEnd.runBlocking([&] { connected = session.Connect(); });
    return connected;
}

// The texts travel by value; the attachment bytes stay where the KeePass
// library holds them and are only pointed at.
vlt::AccountRecord toRecord(const keepass::KeePass2VltEntry& account) {
    vlt::AccountRecord record;
    record.title = account.Title();
    record.url = account.URL();
    record.userName = account.UserName();
    record.password = account.Password();
    record.notes = account.Notes();
    record.tags = account.Tags();
    record.description = account.Description();
    for (int j = 0; j < account.DataFilesCount(); ++j) {
        const keepass::DataFileEntry& file = account.DataFiles(j);
        record.attachments.append(vlt::Attachment{file.Name(), file.Size(), file.Ptr()});
    }
    return record;
}

void showConnectionError(vlt::Vlt& session, FrontEnd& frontEnd) {
    frontEnd.setBusy(false);
    if (session.ErrorCode() == vlt::ErrorTlsUnavailable) {
        frontEnd.showTlsNotice();
    } else {
        frontEnd.prompt().error(ConnectionErrorText(session.ErrorMsg()));
    }
}

QString translate(const vlt::Vlt& session, const QString& name) {
    return vlt::TranslateServerMessage(session.ErrorMsg(), session.ErrorSubj(), name, -1);
}

// Why an account's own login failed, kept for its report line: the upload on
// the unconnected session only knows that it is not connected.
QString loginFailure(const vlt::Vlt& session) {
    const QString reason =
        session.ErrorCode() == vlt::ErrorTlsUnavailable ? QStringLiteral("TLS is not available") : session.ErrorMsg();
    return QStringLiteral("Not logged in: ") + reason;
}

// Login, access key and safebox resolution on the first session; shows the
// boxes of a failed login or lookup. Leaves the cursor normal on success.
bool resolve(vlt::Vlt& session, const ServerSettings& settings, const QString& safeboxName, FrontEnd& frontEnd,
             const TargetRules& rules, ImportResult& result) {
    if (!connectSession(session, frontEnd)) {
        showConnectionError(session, frontEnd);
        result.outcome = Outcome::ConnectionFailed;
        return false;
    }
    // The key goes with the requests after the login, never with the login.
    session.setAccessKey(settings.accessKey);
    frontEnd.setBusy(false);

    SafeboxEntries list;
    const SafeboxChoice choice = FindSafebox(session, safeboxName, list, frontEnd, rules);
    if (choice.index < 0) {
        frontEnd.setBusy(false);
        if (!rules.acceptContainment) {
            result.candidates = ContainingSafeboxes(list, safeboxName);
            if (!result.candidates.isEmpty()) {
                result.outcome = Outcome::SafeboxNotExact;
                return false;
            }
        }
        // The listing never resets the error state, so a code here is a listing that failed (a wrong
        // access key gives 403): that, not a missing safebox, is what the user must fix.
        frontEnd.prompt().error(
            CannotFindText(safeboxName, session.ErrorCode() == vlt::ErrorNone
                                            ? QString()
                                            : ListingErrorText(session.ErrorCode(), session.ErrorMsg())));
        result.outcome = Outcome::SafeboxNotFound;
        return false;
    }
    result.safeboxName = list.at(choice.index).name;
    result.safeboxId = list.at(choice.index).id;
    return true;
}

// A KeePass entry's UUID; an account without one is never journaled.
constexpr qsizetype UuidSize = 16;

// The run's use of the journal of its target: read once after the safebox is
// known, an entry written as soon as every record of its account is stored.
// When the journal cannot be read or written, the report says so once and
// the run goes on without it.
class RunJournal {
public:
    RunJournal(const ServerSettings& settings, const ResumeSettings& resume, const keepass::AccountList& accounts,
               ImportResult& result, FrontEnd& frontEnd)
        : result_(result), frontEnd_(frontEnd) {
        bool anyUuid = false;
        for (const auto& account : accounts) {
            anyUuid = anyUuid || (account && account->Uuid().size() == UuidSize);
        }
        // A library without entry UUIDs, or a file that could not be read
        // back: nothing names an entry across runs, so no journal is kept.
        if (resume.databaseId.isEmpty() || !anyUuid) {
            return;
        }
        journal_ = std::make_unique<Journal>(
            JournalPath(JournalFolder(), settings.url, settings.userName, result.safeboxId), resume.databaseId);
        QString error;
        if (!journal_->load(error)) {
            giveUp(JournalReadErrorText(journal_->path(), error));
        }
    }

    [[nodiscard]] bool holds(const keepass::KeePass2VltEntry& account) const {
        return journal_ && account.Uuid().size() == UuidSize && journal_->contains(account.Uuid());
    }

    void recordStored(const keepass::KeePass2VltEntry& account) {
        if (!journal_ || account.Uuid().size() != UuidSize || journal_->contains(account.Uuid())) {
            return;
        }
        QString error;
        if (!journal_->record(account.Uuid(), error)) {
            giveUp(JournalWriteErrorText(journal_->path(), error));
        }
    }

private:
    void giveUp(const QString& text) {
        journal_.reset();
        result_.journalProblem = text;
        frontEnd_.reportNotice(text);
    }

    std::unique_ptr<Journal> journal_;
    ImportResult& result_;
    FrontEnd& frontEnd_;
};

// The ticked accounts that an earlier run stored, skipped when the settings
// or the user's answer say so: unticked, counted apart.
void skipStoredAccounts(keepass::AccountList& accounts, const RunJournal& journal, const ResumeSettings& resume,
                        FrontEnd& frontEnd, ImportResult& result) {
    if (resume.skip == SkipStored::Never) {
        return;
    }
    QList<int> held;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        const keepass::KeePass2VltEntry* account = accounts[i].get();
        if (account != nullptr && account->Selected() && journal.holds(*account)) {
            held.append(static_cast<int>(i));
        }
    }
    if (held.isEmpty()) {
        return;
    }
    if (resume.skip == SkipStored::Ask &&
        frontEnd.prompt().ask(prompt::Kind::Confirmation,
                              SkipStoredQuestionText(static_cast<int>(held.size()), result.safeboxName),
                              prompt::Button::Yes | prompt::Button::No) != prompt::Button::Yes) {
        return;
    }
    for (const int i : held) {
        accounts[static_cast<std::size_t>(i)]->setSelected(false);
        frontEnd.accountStored(i);
    }
    result.skipped = static_cast<int>(held.size());
}

} // namespace

QString ConnectionErrorText(const QString& errorMsg) {
    return QStringLiteral("Connection error: %1").arg(errorMsg);
}

QString CannotFindText(const QString& name, const QString& listingFailure) {
    if (listingFailure.isEmpty()) {
        return QStringLiteral("Cannot find \"%1\" safebox?").arg(name);
    }
    // One substitution for both: a "%1" inside the name must not take the failure.
    return QStringLiteral("Cannot find \"%1\" safebox?\n%2").arg(name, listingFailure);
}

QString ListingErrorText(int code, const QString& message) {
    return QStringLiteral("Listing error (%1): %2").arg(QString::number(code), message);
}

QString ConfirmText(const QString& displayName) {
    return QStringLiteral("Import accounts to \"%1\" safebox?").arg(displayName);
}

QString SkipStoredQuestionText(int count, const QString& displayName) {
    // One substitution for both, so a "%2" in the name stays as it is.
    return QStringLiteral("%1 accounts of this database were already stored in \"%2\" by an earlier import. Skip "
                          "them?")
        .arg(QString::number(count), displayName);
}

QString JournalReadErrorText(const QString& path, const QString& reason) {
    return QStringLiteral("The journal of stored accounts %1 cannot be read (%2): no account was skipped, and this "
                          "run is not recorded.")
        .arg(path, reason);
}

QString JournalWriteErrorText(const QString& path, const QString& reason) {
    return QStringLiteral("The journal of stored accounts %1 cannot be written (%2): accounts stored from here on "
                          "are not recorded, so a later import sends them again.")
        .arg(path, reason);
}

QString AbortQuestionText() {
    // "Dow" is the question users know; kept as it is on purpose.
    return QStringLiteral("Dow you want to abort the import?");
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

namespace {

// The last entry for which fits(entry) holds, or -1.
template <typename Fits> int lastMatch(const SafeboxEntries& list, Fits fits) {
    int found = -1;
    for (int i = 0; i < list.size(); ++i) {
        if (fits(list.at(i))) {
            found = i;
        }
    }
    return found;
}

} // namespace

SafeboxChoice ChooseSafebox(const SafeboxEntries& list, const QString& name, const TargetRules& rules) {
    if (name.isEmpty()) {
        return {};
    }
    // A name the picker put into the target field is an entry's text exactly;
    // a typed one may be the name without its leading "/".
    const QString rooted = QLatin1Char('/') + name;
    int found = lastMatch(list, [&](const SafeboxEntry& box) { return box.name == rooted || box.name == name; });
    if (found >= 0) {
        return {found, SafeboxMatch::Exact};
    }
    // A name typed in another case means that safebox, not some other one
    // whose longer name merely contains it. Upper-casing (not case folding)
    // is what the containment step below has always compared by.
    const QString upperName = name.toUpper();
    const QString upperRooted = rooted.toUpper();
    found = lastMatch(list, [&](const SafeboxEntry& box) {
        const QString upper = box.name.toUpper();
        return upper == upperRooted || upper == upperName;
    });
    if (found >= 0) {
        return {found, SafeboxMatch::CaseInsensitive};
    }
    if (rules.acceptId) {
        bool isNumber = true;
        for (const QChar c : name) {
            isNumber = isNumber && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        }
        bool fits = false;
        const int id = isNumber ? name.toInt(&fits) : 0;
        if (fits) {
            found = lastMatch(list, [&](const SafeboxEntry& box) { return box.id == id; });
            if (found >= 0) {
                return {found, SafeboxMatch::Id};
            }
        }
    }
    if (rules.acceptContainment) {
        found = lastMatch(list, [&](const SafeboxEntry& box) { return box.name.toUpper().contains(upperName); });
        if (found >= 0) {
            return {found, SafeboxMatch::Containment};
        }
    }
    return {};
}

SafeboxEntries ContainingSafeboxes(const SafeboxEntries& list, const QString& name) {
    SafeboxEntries out;
    if (name.isEmpty()) {
        return out;
    }
    const QString upperName = name.toUpper();
    for (const SafeboxEntry& box : list) {
        if (box.name.toUpper().contains(upperName)) {
            out.append(box);
        }
    }
    return out;
}

SafeboxChoice FindSafebox(vlt::Vlt& session, const QString& name, SafeboxEntries& list, FrontEnd& frontEnd,
                          const TargetRules& rules) {
    list.clear();
    if (name.isEmpty()) {
        return {};
    }
    vlt::SafeboxList boxes;
    // Whatever the listing collected is searched, also after a failed level.
    frontEnd.runBlocking([&] { (void)session.GetSafeboxList(boxes); });
    for (const auto& box : boxes) {
        list.append(SafeboxEntry{box.name, box.id});
    }
    return ChooseSafebox(list, name, rules);
}

ImportResult ResolveTarget(const ServerSettings& settings, const QString& safeboxName, FrontEnd& frontEnd,
                           const TargetRules& rules) {
    ImportResult result;
    RunCleanup cleanup(frontEnd);
    frontEnd.setBusy(true);
    auto session = newSession(settings);
    if (resolve(*session, settings, safeboxName, frontEnd, rules, result)) {
        result.outcome = Outcome::Completed;
    }
    return result;
}

ImportResult ImportAccounts(const ServerSettings& settings, const QString& safeboxName, keepass::AccountList& accounts,
                            FrontEnd& frontEnd, const TargetRules& rules, const ResumeSettings& resume) {
    ImportResult result;
    frontEnd.clearReport();
    int stored = 0;
    int failed = 0;
    // Declared before the session so that the session is gone before the
    // front end is restored.
    RunCleanup cleanup(frontEnd);
    frontEnd.setBusy(true);
    auto session = newSession(settings);

    if (!resolve(*session, settings, safeboxName, frontEnd, rules, result)) {
        return result;
    }
    // The journal belongs to the safebox, so it is known only now.
    RunJournal journal(settings, resume, accounts, result, frontEnd);
    skipStoredAccounts(accounts, journal, resume, frontEnd, result);
    if (frontEnd.prompt().ask(prompt::Kind::Information, ConfirmText(result.safeboxName),
                              prompt::Button::Yes | prompt::Button::No) != prompt::Button::Yes) {
        result.outcome = Outcome::NotConfirmed;
        return result;
    }

    frontEnd.showProgress();
    frontEnd.updateStatus(QString(), stored, failed);
    frontEnd.clearAbort();
    const int boxId = result.safeboxId;
    // It served the credentials check and the listing; the loop logs in anew
    // for every account, and two sessions never exist at once.
    session.reset();

    const auto updateStatus = [&](const QString& text) { frontEnd.updateStatus(text, stored, failed); };
    const auto markStored = [&](keepass::KeePass2VltEntry& account, std::size_t i) {
        account.setSelected(false);
        frontEnd.accountStored(static_cast<int>(i));
        ++stored;
    };

    bool aborted = false;
    bool serverStopped = false;
    // Accounts in a row whose last request got no HTTP answer at all.
    int unansweredInARow = 0;
    const std::size_t count = accounts.size();
    for (std::size_t i = 0; i < count && i < accounts.size(); ++i) {
        session = newSession(settings);
        session->setAccessKey(settings.accessKey);
        session->setCancelFlag(frontEnd.cancelFlag());
        // A refused login does not stop the account here: the upload on the
        // unconnected session fails and is counted like any other failure.
        const bool loggedIn = connectSession(*session, frontEnd);
        const std::optional<QString> loginError =
            loggedIn ? std::nullopt : std::optional<QString>(loginFailure(*session));
        // Stopped by the user: what is left of this account is not sent.
        bool stopped = !loggedIn && session->Cancelled();
        // Whether this account's last request went unanswered. The upload on
        // an unconnected session sends nothing, so then the login tells.
        bool unanswered = !loggedIn && !stopped && session->NoAnswer();
        // The upload still runs and must fail; its report line then names the login's reason.
        const auto failureText = [&](const QString& name) {
            return loginError && !session->IsConnected() ? vlt::TranslateServerMessage(*loginError, QString(), name, -1)
                                                         : translate(*session, name);
        };
        // Counts one failed record and writes its report line.
        const auto recordFailed = [&](const QString& label, const QString& name, bool fileRecord) {
            ++failed;
            // The session's state describes this record only when it was sent.
            const bool sent = !stopped;
            QString message;
            if (stopped || session->Cancelled()) {
                stopped = true;
                message = StoppedByUserText();
            } else {
                message = failureText(name);
                if (loggedIn) {
                    unanswered = session->NoAnswer();
                }
            }
            // Left on the server, the empty record makes every later attempt
            // fail as "not unique"; the user must know to remove it.
            if (sent && fileRecord && session->RecordCreatedEmpty()) {
                message += CreatedWithoutContentNote();
            }
            frontEnd.reportError(label, message);
        };

        keepass::KeePass2VltEntry* account = accounts[i].get();
        if (account != nullptr && account->Selected()) {
            const vlt::AccountRecord record = toRecord(*account);
            updateStatus(record.title);
            // An account with attachments is stored only when every file
            // record is: one created without its content must be sent again.
            bool allStored = true;
            if (!record.attachments.isEmpty()) {
                for (int j = 0; j < record.attachments.size(); ++j) {
                    updateStatus(QStringLiteral("File: ") + record.attachments.at(j).name);
                    frontEnd.pumpOnce();
                    bool ok = false;
                    if (!stopped) {
                        frontEnd.runBlocking([&] { ok = session->ExportFile(boxId, record, j); });
                    }
                    allStored = allStored && ok;
                    if (ok) {
                        markStored(*account, i);
                        unanswered = false;
                    } else if (j == 0) {
                        recordFailed(record.title, record.attachments.at(0).name, true);
                    } else {
                        recordFailed(record.attachments.at(j).name, QString(), true);
                    }
                }
            } else {
                bool ok = false;
                if (!stopped) {
                    frontEnd.runBlocking([&] { ok = session->ExportAccount(boxId, record, false); });
                }
                allStored = ok;
                if (ok) {
                    markStored(*account, i);
                    unanswered = false;
                } else {
                    recordFailed(record.title, QString(), false);
                }
            }
            // Written before anything else can happen, so an end of the
            // process from here on loses nothing of this account.
            if (allStored) {
                journal.recordStored(*account);
            }
            updateStatus(record.title);
            frontEnd.pumpOnce();
        }

        // A stop by the user says nothing about the server: the count stays.
        if (!stopped) {
            unansweredInARow = unanswered ? unansweredInARow + 1 : 0;
        }
        if (unansweredInARow >= ServerStopAfter) {
            // The server is gone: a failure for every remaining account would
            // bury the report, so the run ends here as if aborted.
            serverStopped = true;
            for (std::size_t k = i + 1; k < accounts.size(); ++k) {
                result.notSent += accounts[k] && accounts[k]->Selected() ? 1 : 0;
            }
            break;
        }

        if (frontEnd.abortRequested()) {
            if (frontEnd.prompt().ask(prompt::Kind::Confirmation, AbortQuestionText(),
                                      prompt::Button::Yes | prompt::Button::No | prompt::Button::Cancel) ==
                prompt::Button::Yes) {
                aborted = true;
                break; // the session goes with the next reset or the return
            }
            frontEnd.clearAbort();
        }
        session.reset();
    }
    session.reset();

    result.stored = stored;
    result.failed = failed;
    result.outcome = serverStopped ? Outcome::ServerStopped : (aborted ? Outcome::Aborted : Outcome::Completed);
    frontEnd.hideProgress();
    frontEnd.setBusy(false);
    frontEnd.showReport(stored, failed, aborted, serverStopped ? ServerStoppedText(result.notSent) : QString());
    return result;
}

PickerListing ListSafeboxesForPicker(const ServerSettings& settings, FrontEnd& frontEnd) {
    PickerListing listing;
    BusyGuard busy(frontEnd);
    // No access key: the picker lists before the key field has to be filled.
    auto session = newSession(settings);
    if (!connectSession(*session, frontEnd)) {
        listing.errorCode = session->ErrorCode();
        listing.errorMsg = session->ErrorMsg();
        showConnectionError(*session, frontEnd);
        return listing;
    }
    listing.connected = true;
    vlt::SafeboxList boxes;
    frontEnd.runBlocking([&] { (void)session->GetSafeboxList(boxes); });
    for (const auto& box : boxes) {
        listing.boxes.append(SafeboxEntry{box.name, box.id});
    }
    listing.errorCode = session->ErrorCode();
    listing.errorMsg = session->ErrorMsg();
    return listing;
}

QString ReportFailureLine(const QString& label, const QString& message) {
    // The tabs line the messages up in the report's fixed-width font.
    const qsizetype length = label.size();
    const int tabs = length < 6 ? 3 : (length <= 12 ? 2 : 1);
    return label + QLatin1Char(':') + QString(tabs, QLatin1Char('\t')) + message;
}

QStringList ReportLines(const QString& target, int stored, int failed, bool aborted,
                        const QList<ReportFailure>& failures, const QString& closingLine, int skipped,
                        const QString& notice) {
    QStringList lines{
        QStringLiteral("Imported to ") + target,
        QString(),
        QStringLiteral("OK:\t\t") + QString::number(stored),
        QStringLiteral("Errors:\t") + QString::number(failed),
    };
    if (skipped > 0) {
        lines.append(QStringLiteral("Skipped:\t%1 (stored by an earlier import)").arg(skipped));
    }
    lines << QString() << QStringLiteral("Details:") << QString();
    for (const ReportFailure& failure : failures) {
        lines.append(ReportFailureLine(failure.label, failure.message));
    }
    if (aborted) {
        lines.append(QString());
        lines.append(QStringLiteral("**** Broken by user ****"));
    }
    if (!notice.isEmpty()) {
        lines.append(QString());
        lines.append(notice);
    }
    if (!closingLine.isEmpty()) {
        lines.append(QString());
        lines.append(closingLine);
    }
    return lines;
}

} // namespace importer
