#include "import/ImportRun.h"

#include "import/Journal.h"
#include "server/Vlt.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace importer {

namespace {

// The run's one clean-up: restores the front end however a run ends,
// exceptions included: blank progress with zero counts and no abort request,
// progress hidden, normal cursor. Front-end calls must not throw out of a
// destructor, so any error in them is swallowed here; the error that unwinds
// the run is the one that counts.
class RunCleanup {
public:
    explicit RunCleanup(FrontEnd& frontEnd) : m_frontEnd(frontEnd) {}
    RunCleanup(const RunCleanup&) = delete;
    RunCleanup& operator=(const RunCleanup&) = delete;
    ~RunCleanup() {
        try {
            m_frontEnd.updateStatus(QString(), 0, 0);
            m_frontEnd.clearAbort();
            m_frontEnd.hideProgress();
            m_frontEnd.setBusy(false);
        } catch (...) {
        }
    }

private:
    FrontEnd& m_frontEnd;
};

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

// The one place an account is unticked: the model first, then the front end
// shows it.
void untick(keepass::AccountList& accounts, std::size_t index, FrontEnd& frontEnd) {
    accounts[index]->setSelected(false);
    frontEnd.accountStored(static_cast<int>(index));
}

// Login, access key and safebox resolution on the first session; shows the
// boxes of a failed login or lookup. Leaves the cursor normal on success.
bool resolve(vlt::Vlt& session, const ServerSettings& settings, const QString& safeboxName, FrontEnd& frontEnd,
             const TargetRules& rules, ImportResult& result) {
    if (!ConnectSession(session, frontEnd)) {
        ShowConnectionError(session, frontEnd);
        result.outcome = Outcome::ConnectionFailed;
        return false;
    }
    // The key goes with the requests after the login, never with the login.
    session.setAccessKey(settings.accessKey);
    frontEnd.setBusy(false);

    // An empty name matches nothing, so it is not worth a request.
    const SafeboxEntries listing = safeboxName.isEmpty() ? SafeboxEntries() : ListSafeboxes(session, frontEnd);
    const SafeboxChoice choice = ChooseSafebox(listing, safeboxName, rules);
    if (!choice.ambiguous.isEmpty()) {
        // Taking one of them would be a guess that may send every secret to
        // the wrong place; the user must tell them apart.
        for (const int index : choice.ambiguous) {
            result.candidates.append(listing.at(index));
        }
        frontEnd.setBusy(false);
        frontEnd.prompt().error(AmbiguousSafeboxText(safeboxName, result.candidates));
        result.outcome = Outcome::SafeboxAmbiguous;
        return false;
    }
    if (choice.index < 0) {
        frontEnd.setBusy(false);
        if (!rules.acceptContainment && !rules.pickedId) {
            result.candidates = ContainingSafeboxes(listing, safeboxName);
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
    result.safeboxName = listing.at(choice.index).name;
    result.safeboxId = listing.at(choice.index).id;
    return true;
}

// The run's use of the journal of its target: read once after the safebox is
// known, an entry written as soon as every record of its account is stored.
// When the journal cannot be read or written, the result's notice says so
// once and the run goes on without it. Only accounts with a UUID of their own
// (ResumableUuids) are skipped or written.
class RunJournal {
public:
    RunJournal(const ServerSettings& settings, const ResumeSettings& resume, const keepass::AccountList& accounts,
               ImportResult& result)
        : m_result(result), m_resumable(ResumableUuids(accounts)) {
        // A file that could not be read back: nothing names the database
        // across runs, so no journal is kept and nothing can be resumed.
        if (resume.databaseId.isEmpty()) {
            return;
        }
        for (const auto& account : accounts) {
            if (account && account->Selected() && !m_resumable.contains(account->Uuid())) {
                ++m_result.notResumable;
            }
        }
        // A library without entry UUIDs, or entries none of which has one of
        // its own: there is nothing to journal.
        if (m_resumable.isEmpty()) {
            return;
        }
        m_journal = std::make_unique<Journal>(
            JournalPath(JournalFolder(), settings.url, settings.userName, result.safeboxId), resume.databaseId);
        if (const JournalResult loaded = m_journal->load(); !loaded) {
            giveUp(JournalReadErrorText(m_journal->path(), loaded.error()));
        }
    }

    [[nodiscard]] bool holds(const keepass::KeePass2VltEntry& account) const {
        return m_journal && m_resumable.contains(account.Uuid()) && m_journal->contains(account.Uuid());
    }

    void recordStored(const keepass::KeePass2VltEntry& account) {
        if (!m_journal || !m_resumable.contains(account.Uuid()) || m_journal->contains(account.Uuid())) {
            return;
        }
        if (const JournalResult recorded = m_journal->record(account.Uuid()); !recorded) {
            giveUp(JournalWriteErrorText(m_journal->path(), recorded.error()));
        }
    }

    // An earlier run sent the account and got no answer: the server may hold it.
    [[nodiscard]] bool inDoubt(const keepass::KeePass2VltEntry& account) const {
        return m_journal && m_resumable.contains(account.Uuid()) && m_journal->inDoubt(account.Uuid());
    }

    void recordInDoubt(const keepass::KeePass2VltEntry& account) {
        if (!m_journal || !m_resumable.contains(account.Uuid()) || m_journal->contains(account.Uuid()) ||
            m_journal->inDoubt(account.Uuid())) {
            return;
        }
        if (const JournalResult recorded = m_journal->recordInDoubt(account.Uuid()); !recorded) {
            giveUp(JournalWriteErrorText(m_journal->path(), recorded.error()));
        }
    }

private:
    // Once given up, the journal is gone, so this comes at most once.
    void giveUp(const QString& text) {
        m_journal.reset();
        m_result.journalProblem = text;
    }

    std::unique_ptr<Journal> m_journal;
    ImportResult& m_result;
    const QSet<QByteArray> m_resumable;
};

// The ticked accounts that an earlier run stored, skipped when the settings
// or the user's answer say so: unticked, counted apart. False when the user
// cancelled the import at the question.
bool skipStoredAccounts(keepass::AccountList& accounts, const RunJournal& journal, const ResumeSettings& resume,
                        FrontEnd& frontEnd, ImportResult& result) {
    if (resume.skip == SkipStored::Never) {
        return true;
    }
    QList<std::size_t> held;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        const keepass::KeePass2VltEntry* account = accounts[i].get();
        if (account != nullptr && account->Selected() && journal.holds(*account)) {
            held.append(i);
        }
    }
    if (held.isEmpty()) {
        return true;
    }
    if (resume.skip == SkipStored::Ask) {
        const SkipAnswer answer =
            frontEnd.skipStored(static_cast<int>(held.size()), DisplaySafeboxName(result.safeboxName));
        if (answer != SkipAnswer::Skip) {
            return answer == SkipAnswer::SendAll;
        }
    }
    for (const std::size_t i : held) {
        untick(accounts, i, frontEnd);
    }
    result.skipped = static_cast<int>(held.size());
    return true;
}

bool anyTicked(const keepass::AccountList& accounts) {
    return std::any_of(accounts.cbegin(), accounts.cend(),
                       [](const auto& account) { return account && account->Selected(); });
}

} // namespace

QSet<QByteArray> ResumableUuids(const keepass::AccountList& accounts) {
    // A KeePass entry's UUID.
    constexpr qsizetype uuidSize = 16;
    const QByteArray zeros(uuidSize, '\0');
    QSet<QByteArray> once;
    QSet<QByteArray> shared;
    for (const auto& account : accounts) {
        if (!account || account->Uuid().size() != uuidSize || account->Uuid() == zeros) {
            continue;
        }
        if (once.contains(account->Uuid())) {
            shared.insert(account->Uuid());
        } else {
            once.insert(account->Uuid());
        }
    }
    return once.subtract(shared);
}

ImportResult ResolveTarget(const ServerSettings& settings, const QString& safeboxName, FrontEnd& frontEnd,
                           const TargetRules& rules) {
    ImportResult result;
    RunCleanup cleanup(frontEnd);
    frontEnd.setBusy(true);
    auto session = NewSession(settings);
    if (resolve(*session, settings, safeboxName, frontEnd, rules, result)) {
        result.outcome = Outcome::Completed;
    }
    return result;
}

ImportResult ImportAccounts(const ServerSettings& settings, const QString& safeboxName, keepass::AccountList& accounts,
                            FrontEnd& frontEnd, const TargetRules& rules, const ResumeSettings& resume) {
    ImportResult result;
    // Declared before the session so that the session is gone before the
    // front end is restored.
    RunCleanup cleanup(frontEnd);
    frontEnd.setBusy(true);
    auto session = NewSession(settings);

    if (!resolve(*session, settings, safeboxName, frontEnd, rules, result)) {
        return result;
    }
    // The journal belongs to the safebox, so it is known only now.
    RunJournal journal(settings, resume, accounts, result);
    if (!skipStoredAccounts(accounts, journal, resume, frontEnd, result)) {
        result.outcome = Outcome::NotConfirmed;
        return result;
    }
    if (result.skipped > 0 && !anyTicked(accounts)) {
        // A question whose only answer sends nothing would be no question:
        // the user learns why, and the report counts what was skipped.
        frontEnd.prompt().information(NothingLeftText());
        result.outcome = Outcome::Completed;
        frontEnd.setBusy(false);
        frontEnd.showReport(result);
        return result;
    }
    if (!frontEnd.confirmTarget(DisplaySafeboxName(result.safeboxName))) {
        result.outcome = Outcome::NotConfirmed;
        return result;
    }

    frontEnd.showProgress();
    frontEnd.updateStatus(QString(), result.stored, result.failed);
    frontEnd.clearAbort();
    const int boxId = result.safeboxId;
    // It served the credentials check and the listing; the loop logs in anew
    // for every account, and two sessions never exist at once.
    session.reset();

    const auto updateStatus = [&](const QString& text) { frontEnd.updateStatus(text, result.stored, result.failed); };
    const auto markStored = [&](std::size_t i) {
        untick(accounts, i, frontEnd);
        ++result.stored;
    };

    bool aborted = false;
    bool serverStopped = false;
    // Accounts in a row whose last request got no HTTP answer at all.
    int unansweredInARow = 0;
    const std::size_t count = accounts.size();
    for (std::size_t i = 0; i < count && i < accounts.size(); ++i) {
        session = NewSession(settings);
        session->setAccessKey(settings.accessKey);
        session->setCancelFlag(frontEnd.cancelFlag());
        // A refused login does not stop the account here: the upload on the
        // unconnected session fails and is counted like any other failure.
        const bool loggedIn = ConnectSession(*session, frontEnd);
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
        keepass::KeePass2VltEntry* account = accounts[i].get();
        // An earlier run sent this account and got no answer.
        const bool earlierInDoubt = account != nullptr && account->Selected() && journal.inDoubt(*account);
        // Whether a record of this account went out without an answer.
        bool anyInDoubt = false;
        // Counts one record that was not stored and keeps its report line:
        // in doubt when its request went out and no answer came, else failed.
        const auto recordFailed = [&](const QString& label, const QString& name, bool fileRecord) {
            // The session's state describes this record only when it was sent.
            const bool sent = !stopped;
            if (sent && session->RecordInDoubt()) {
                QString reason;
                if (session->Cancelled()) {
                    stopped = true;
                    reason = StoppedByUserText();
                } else {
                    reason = failureText(name);
                    unanswered = session->NoAnswer();
                }
                // A file record's content goes only once the record's id came back.
                if (fileRecord) {
                    reason += InDoubtFileNote();
                }
                ++result.inDoubt;
                result.inDoubtRecords.append(ReportFailure{label, reason});
                anyInDoubt = true;
                return;
            }
            ++result.failed;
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
            result.failures.append(ReportFailure{label, message});
        };
        // An account record that an earlier run left in doubt and that the
        // server now refuses by its name: the earlier request was stored. (A
        // file record in doubt never had its content sent, so its name
        // proves nothing; the earlier report said so.)
        const auto foundFromEarlier = [&](const QString& label) {
            if (stopped || !earlierInDoubt || session->Cancelled() ||
                !vlt::IsDuplicateNameMessage(session->ErrorMsg())) {
                return false;
            }
            result.foundStored.append(label);
            return true;
        };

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
                        markStored(i);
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
                ok = ok || foundFromEarlier(record.title);
                allStored = ok;
                if (ok) {
                    markStored(i);
                    unanswered = false;
                } else {
                    recordFailed(record.title, QString(), false);
                }
            }
            // Written before anything else can happen, so an end of the
            // process from here on loses nothing of this account.
            if (allStored) {
                journal.recordStored(*account);
            } else if (anyInDoubt) {
                journal.recordInDoubt(*account);
            }
            updateStatus(record.title);
            frontEnd.pumpOnce();
        }

        // A stop by the user says nothing about the server: the count stays.
        if (!stopped) {
            unansweredInARow = unanswered ? unansweredInARow + 1 : 0;
        }
        // The ticked accounts after this one, which a run that ends here never tried.
        const auto countNotSent = [&] {
            for (std::size_t k = i + 1; k < accounts.size(); ++k) {
                result.notSent += accounts[k] && accounts[k]->Selected() ? 1 : 0;
            }
        };
        if (unansweredInARow >= ServerStopAfter) {
            // The server is gone: a failure for every remaining account would
            // bury the report, so the run ends here as if aborted.
            serverStopped = true;
            countNotSent();
            break;
        }

        if (frontEnd.abortRequested()) {
            if (frontEnd.askAbort()) {
                aborted = true;
                countNotSent();
                break; // the session goes with the next reset or the return
            }
            frontEnd.clearAbort();
        }
        session.reset();
    }
    session.reset();

    result.outcome = serverStopped ? Outcome::ServerStopped : (aborted ? Outcome::Aborted : Outcome::Completed);
    // The report is read with the progress gone and the normal cursor.
    frontEnd.hideProgress();
    frontEnd.setBusy(false);
    frontEnd.showReport(result);
    return result;
}

Report ReportOf(const ImportResult& result, const QString& target) {
    Report report;
    report.target = target;
    report.stored = result.stored;
    report.failed = result.failed;
    report.skipped = result.skipped;
    report.aborted = result.outcome == Outcome::Aborted;
    report.failures = result.failures;
    report.inDoubt = result.inDoubtRecords;
    report.foundStored = result.foundStored;
    report.notice = result.journalProblem;
    report.notResumable = result.notResumable;
    if (result.outcome == Outcome::ServerStopped) {
        report.closingLine = ServerStoppedText(result.notSent);
    } else if (report.aborted && result.notSent > 0) {
        report.closingLine = NotSentText(result.notSent);
    }
    return report;
}

} // namespace importer
