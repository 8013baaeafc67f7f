#include "import/ImportRun.h"

#include "import/EntryContent.h"
#include "import/Journal.h"
#include "import/ProgressText.h"
#include "server/BusyWaits.h"
#include "server/Vlt.h"

#include <QElapsedTimer>

#include <QHash>

#include <algorithm>
#include <map>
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
    explicit RunCleanup(RunFrontEnd& frontEnd) : m_frontEnd(frontEnd) {}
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
    RunFrontEnd& m_frontEnd;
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
void untick(keepass::AccountList& accounts, std::size_t index, RunFrontEnd& frontEnd) {
    accounts[index]->setSelected(false);
    frontEnd.accountStored(static_cast<int>(index));
}

// Login and access key on the first session; shows the box of a failed
// login. Leaves the cursor normal on success.
bool connectFirst(vlt::Vlt& session, const ServerSettings& settings, SessionFrontEnd& frontEnd, ImportResult& result) {
    if (!ConnectSession(session, frontEnd)) {
        ShowConnectionError(session, frontEnd);
        result.outcome = Outcome::ConnectionFailed;
        return false;
    }
    // The key goes with the requests after the login, never with the login.
    session.setAccessKey(settings.accessKey);
    frontEnd.setBusy(false);
    return true;
}

// One target name over the listing; shows the box of a lookup that failed.
// On success the chosen entry is result's safebox.
bool choose(const vlt::Vlt& session, const SafeboxEntries& listing, const QString& safeboxName,
            SessionFrontEnd& frontEnd, const TargetRules& rules, ImportResult& result) {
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

// Login, access key and safebox resolution on the first session; shows the
// boxes of a failed login or lookup. Leaves the cursor normal on success.
bool resolve(vlt::Vlt& session, const ServerSettings& settings, const QString& safeboxName, SessionFrontEnd& frontEnd,
             const TargetRules& rules, ImportResult& result) {
    if (!connectFirst(session, settings, frontEnd, result)) {
        return false;
    }
    // An empty name matches nothing, so it is not worth a request.
    const SafeboxEntries listing = safeboxName.isEmpty() ? SafeboxEntries() : ListSafeboxes(session, frontEnd);
    return choose(session, listing, safeboxName, frontEnd, rules, result);
}

// A routed run's resolution: one login and one listing, every route's
// target and then the fallback (when named) chosen by the rules of a
// single target, each safebox once however many routes name it; then every
// account's target (result.targetOf). The first target that cannot be
// chosen ends it, its route named in failedRoute.
bool resolveRoutes(vlt::Vlt& session, const ServerSettings& settings, const QString& fallback, const Routes& routes,
                   const keepass::AccountList& accounts, SessionFrontEnd& frontEnd, const TargetRules& rules,
                   ImportResult& result) {
    if (!connectFirst(session, settings, frontEnd, result)) {
        return false;
    }
    const SafeboxEntries listing = ListSafeboxes(session, frontEnd);
    const auto targetIndex = [&](const QString& name, const QString& origin) {
        ImportResult chosen;
        if (!choose(session, listing, name, frontEnd, rules, chosen)) {
            result.outcome = chosen.outcome;
            result.candidates = chosen.candidates;
            result.failedRoute = origin;
            return -1;
        }
        for (qsizetype k = 0; k < result.targets.size(); ++k) {
            if (result.targets.at(k).id == chosen.safeboxId) {
                return static_cast<int>(k);
            }
        }
        result.targets.append(TargetCount{chosen.safeboxName, chosen.safeboxId});
        return static_cast<int>(result.targets.size() - 1);
    };
    QList<int> routeTarget;
    for (const Route& route : routes) {
        routeTarget.append(targetIndex(route.target, route.origin));
        if (routeTarget.last() < 0) {
            return false;
        }
    }
    int fallbackTarget = -1;
    if (!fallback.isEmpty()) {
        fallbackTarget = targetIndex(fallback, QStringLiteral("--safebox"));
        if (fallbackTarget < 0) {
            return false;
        }
    }
    for (const auto& account : accounts) {
        const int route = account ? MatchRoute(routes, account->GroupPath()) : -1;
        result.targetOf.append(!account ? -1 : (route >= 0 ? routeTarget.at(route) : fallbackTarget));
    }
    QStringList names;
    for (const TargetCount& target : result.targets) {
        names.append(target.name);
    }
    result.safeboxName = names.join(QStringLiteral(", "));
    result.safeboxId = 0;
    return true;
}

// The safebox id of each slot of a routed run (0: none); empty for a run
// into one safebox.
QList<int> targetIds(const ImportResult& result) {
    QList<int> ids;
    for (const int target : result.targetOf) {
        ids.append(target >= 0 ? result.targets.at(target).id : 0);
    }
    return ids;
}

// The run's use of the journal of its target: read once after the safebox is
// known, an entry written as soon as every record of its account is stored,
// with what was sent of it (EntryContentHash over the account and its
// receipt attachments, whose hashes the receipt took once). When the journal
// cannot be read or written, the result's notice says so once and the run
// goes on without it. Only accounts with a UUID of their own
// (ResumableUuids) are skipped or written.
class RunJournal {
public:
    // ids: a routed run's target of each slot of the list (targetIds), whose
    // journal holds the slot's account; empty: every account's is the one
    // of result's safebox.
    RunJournal(const ServerSettings& settings, const ResumeSettings& resume, const keepass::AccountList& accounts,
               ImportResult& result, const QList<int>& ids = {})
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
        QList<int> safeboxes{result.safeboxId};
        if (!ids.isEmpty()) {
            safeboxes.clear();
            for (std::size_t i = 0; i < accounts.size() && i < static_cast<std::size_t>(ids.size()); ++i) {
                const int id = ids.at(static_cast<qsizetype>(i));
                if (id != 0 && accounts[i] && m_resumable.contains(accounts[i]->Uuid())) {
                    m_targetOf.insert(accounts[i]->Uuid(), id);
                    if (!safeboxes.contains(id)) {
                        safeboxes.append(id);
                    }
                }
            }
        }
        for (const int id : safeboxes) {
            auto journal = std::make_unique<Journal>(JournalPath(JournalFolder(), settings.url, settings.userName, id),
                                                     resume.databaseId, resume.rootUuid);
            const JournalResult loaded = journal->load();
            const QString path = journal->path();
            m_journals[id] = std::move(journal);
            if (!loaded) {
                giveUp(id, JournalReadErrorText(path, loaded.error()));
            }
        }
        m_routed = !ids.isEmpty();
    }

    [[nodiscard]] bool holds(const keepass::KeePass2VltEntry& account) const {
        const Journal* journal = journalOf(account);
        return journal != nullptr && journal->contains(account.Uuid());
    }

    // Held as stored, and what was sent then is known and is not what the
    // entry holds now.
    [[nodiscard]] bool changedSince(const keepass::KeePass2VltEntry& account,
                                    const QList<ReceiptAttachment>& attachments) const {
        if (!holds(account)) {
            return false;
        }
        const QByteArray sent = journalOf(account)->sentContent(account.Uuid());
        return !sent.isEmpty() && sent != EntryContentHash(account, attachments);
    }

    // fromEarlier: the server refused the account as one it holds from an
    // earlier run, whose request was left in doubt: what that run sent is
    // what the server holds.
    void recordStored(const keepass::KeePass2VltEntry& account, const QList<ReceiptAttachment>& attachments,
                      bool fromEarlier) {
        Journal* journal = journalOf(account);
        if (journal == nullptr) {
            return;
        }
        QByteArray content = fromEarlier ? journal->inDoubtContent(account.Uuid()) : QByteArray();
        if (content.isEmpty()) {
            content = EntryContentHash(account, attachments);
        }
        // Sent again although held (No to the question): the line tells what the server holds now.
        if (journal->contains(account.Uuid()) && journal->sentContent(account.Uuid()) == content) {
            return;
        }
        if (const JournalResult recorded = journal->record(account.Uuid(), content); !recorded) {
            giveUp(idOf(account), JournalWriteErrorText(journal->path(), recorded.error()));
        }
    }

    // An earlier run sent the account and got no answer: the server may hold it.
    [[nodiscard]] bool inDoubt(const keepass::KeePass2VltEntry& account) const {
        const Journal* journal = journalOf(account);
        return journal != nullptr && journal->inDoubt(account.Uuid());
    }

    void recordInDoubt(const keepass::KeePass2VltEntry& account, const QList<ReceiptAttachment>& attachments) {
        Journal* journal = journalOf(account);
        if (journal == nullptr || journal->contains(account.Uuid()) || journal->inDoubt(account.Uuid())) {
            return;
        }
        if (const JournalResult recorded =
                journal->recordInDoubt(account.Uuid(), EntryContentHash(account, attachments));
            !recorded) {
            giveUp(idOf(account), JournalWriteErrorText(journal->path(), recorded.error()));
        }
    }

private:
    [[nodiscard]] int idOf(const keepass::KeePass2VltEntry& account) const {
        return m_routed ? m_targetOf.value(account.Uuid(), 0) : m_result.safeboxId;
    }

    // The journal of the account's target; null when it has none, no UUID
    // of its own, or its journal was given up.
    [[nodiscard]] Journal* journalOf(const keepass::KeePass2VltEntry& account) const {
        if (!m_resumable.contains(account.Uuid())) {
            return nullptr;
        }
        const auto found = m_journals.find(idOf(account));
        return found == m_journals.end() ? nullptr : found->second.get();
    }

    // Once given up, a target's journal is gone, so this comes at most once
    // per target; the report keeps the first notice.
    void giveUp(int id, const QString& text) {
        m_journals.erase(id);
        if (m_result.journalProblem.isEmpty()) {
            m_result.journalProblem = text;
        }
    }

    std::map<int, std::unique_ptr<Journal>> m_journals;
    // A routed run: each resumable account's target, by its UUID.
    QHash<QByteArray, int> m_targetOf;
    bool m_routed = false;
    ImportResult& m_result;
    const QSet<QByteArray> m_resumable;
};

// Every account's fate under the journal and the settings: the one skip
// rule of a run (ImportAccounts) and of its plan (PlanImport). entries: the
// run's receipt entries, whose attachment hashes tell whether a skipped
// entry changed; a plan has none and hashes the few skipped ones itself.
// A routed run's (result.targets) ticked accounts of no target are
// NoRoute; each planned account names its target.
QList<PlannedAccount> planAccounts(const keepass::AccountList& accounts, const RunJournal& journal,
                                   const ResumeSettings& resume, const ReceiptEntries& entries = {},
                                   const ImportResult* routed = nullptr) {
    QList<PlannedAccount> plan;
    plan.reserve(static_cast<qsizetype>(accounts.size()));
    const std::vector<int> entryOf = entries.isEmpty() ? std::vector<int>() : ReceiptEntryIndexes(accounts);
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        const keepass::KeePass2VltEntry* account = accounts[i].get();
        PlannedAccount planned{static_cast<int>(i), AccountFate::Unticked};
        if (account != nullptr && account->Selected()) {
            planned.fate =
                resume.skip != SkipStored::Never && journal.holds(*account) ? AccountFate::Skipped : AccountFate::Send;
        }
        const int target = routed != nullptr && static_cast<qsizetype>(i) < routed->targetOf.size()
                               ? routed->targetOf.at(static_cast<qsizetype>(i))
                               : -1;
        if (routed != nullptr && planned.fate != AccountFate::Unticked && target < 0) {
            planned.fate = AccountFate::NoRoute;
        }
        if (target >= 0) {
            planned.targetName = routed->targets.at(target).name;
            planned.targetId = routed->targets.at(target).id;
        }
        if (planned.fate == AccountFate::Skipped) {
            planned.changed = journal.changedSince(*account, entryOf.empty() ? ReceiptEntryOf(*account).attachments
                                                                             : entries[entryOf[i]].attachments);
        }
        plan.append(planned);
    }
    return plan;
}

// The ticked accounts that an earlier run stored (the plan's skipped ones),
// skipped when the settings or the user's answer say so: unticked, counted
// apart. False when the user cancelled the import at the question.
bool skipStoredAccounts(keepass::AccountList& accounts, const QList<PlannedAccount>& plan, const ResumeSettings& resume,
                        RunFrontEnd& frontEnd, ImportResult& result) {
    QList<std::size_t> held;
    for (const PlannedAccount& planned : plan) {
        if (planned.fate == AccountFate::Skipped) {
            held.append(static_cast<std::size_t>(planned.index));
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

// The receipt's entries of the accounts the skip unticked, and the report's
// list of those that changed since they were stored.
void markSkipped(const keepass::AccountList& accounts, const QList<PlannedAccount>& plan, ImportResult& result) {
    const std::vector<int> entryOf = ReceiptEntryIndexes(accounts);
    for (const PlannedAccount& planned : plan) {
        const auto index = static_cast<std::size_t>(planned.index);
        if (planned.fate != AccountFate::Skipped || index >= accounts.size() || !accounts[index] ||
            accounts[index]->Selected()) {
            continue;
        }
        ReceiptEntry& entry = result.entries[entryOf[index]];
        entry.outcome = EntryOutcome::Skipped;
        entry.why = planned.changed ? ChangedWhy() : SkippedWhy();
        if (planned.changed) {
            result.changed.append(accounts[index]->Title());
        }
        for (ReceiptAttachment& attachment : entry.attachments) {
            attachment.outcome = EntryOutcome::Skipped;
        }
    }
}

// What the run would leave out of an account it sends, as the run would
// record it: the attachment failed, the entry's why naming it.
void planLeftOut(const keepass::KeePass2VltEntry& account, ReceiptEntry& entry) {
    QStringList leftOut;
    for (int j = 0; j < account.DataFilesCount() && j < entry.attachments.size(); ++j) {
        const keepass::DataFileEntry& file = account.DataFiles(j);
        if (!AttachmentCanGo(file)) {
            entry.attachments[j].outcome = EntryOutcome::Failed;
            leftOut.append(LeftOutWhy(vlt::Attachment{file.Name(), file.Size(), file.Ptr()}));
        }
    }
    entry.why = leftOut.join(QStringLiteral("; "));
}

bool anyTicked(const keepass::AccountList& accounts) {
    return std::any_of(accounts.cbegin(), accounts.cend(),
                       [](const auto& account) { return account && account->Selected(); });
}

// What the loop over the accounts carries from one account to the next.
struct RunState {
    const ServerSettings& settings;
    keepass::AccountList& accounts;
    RunFrontEnd& frontEnd;
    RunJournal& journal;
    ImportResult& result;
    // Accounts in a row whose last request got no HTTP answer at all.
    int unansweredInARow = 0;
    // The receipt's entry of each slot of the list (ReceiptEntryIndexes).
    std::vector<int> entryOf{};
    // ServerSettings::oneLogin: the run's one session, made for the first
    // account to send, so that unticked and skipped ones cost no login.
    std::unique_ptr<vlt::Vlt> session{};
    // A routed run: the safebox of each slot (targetIds); empty: the result's.
    QList<int> targetIds{};

    [[nodiscard]] int targetId(std::size_t index) const {
        return targetIds.isEmpty() ? result.safeboxId : targetIds.value(static_cast<qsizetype>(index));
    }
};

// One account's turn: a session of its own, logged in as it is made (for an
// account that is not ticked too), or under ServerSettings::oneLogin the
// run's session, logged in only when an account is sent and it is not; and
// what the requests of its records told.
class AccountStep {
public:
    AccountStep(RunState& run, std::size_t index) : m_run(run), m_index(index), m_entry(entryAt(run, index)) {
        if (!run.settings.oneLogin) {
            m_own = NewSession(run.settings);
            m_session = m_own.get();
            logIn();
        }
    }

    // Sends the records of a ticked account, counts each, unticks the account
    // as one is stored and writes the journal's line. An attachment the upload
    // would refuse before any request is left out, counted failed with the
    // upload's own words, and the account goes without it: its first other
    // attachment carries it, or the account record when none is left.
    void send(const keepass::KeePass2VltEntry& account) {
        if (m_session == nullptr) {
            useRunSession();
        }
        // An earlier run sent this account and got no answer.
        m_earlierInDoubt = m_run.journal.inDoubt(account);
        const vlt::AccountRecord record = toRecord(account);
        updateStatus(record.title);
        vlt::AccountRecord sent = record;
        sent.attachments.clear();
        QList<int> sentIndexes;
        for (int j = 0; j < record.attachments.size(); ++j) {
            if (vlt::AttachmentRefusal(record.attachments.at(j)).isEmpty()) {
                sent.attachments.append(record.attachments.at(j));
                sentIndexes.append(j);
            } else {
                leaveOut(record, j);
            }
        }
        const bool allSent = sent.attachments.isEmpty() ? sendAccountRecord(sent) : sendFileRecords(sent, sentIndexes);
        settleEntry(allSent, m_storedRecords);
        // Written before anything else can happen, so an end of the process
        // from here on loses nothing of this account. What was left out does
        // not keep it from the journal: a later run could not send that
        // either, and would send the account a second time.
        const QList<ReceiptAttachment> attachments =
            m_entry != nullptr ? m_entry->attachments : ReceiptEntryOf(account).attachments;
        if (allSent) {
            m_run.journal.recordStored(account, attachments, m_foundFromEarlier);
        } else if (m_anyInDoubt) {
            m_run.journal.recordInDoubt(account, attachments);
        }
        updateStatus(record.title);
        m_run.frontEnd.pumpOnce();
    }

    // Records the entry's outcome from what its records did.
    void settleEntry(bool allSent, int storedRecords) {
        if (m_entry == nullptr) {
            return;
        }
        if (allSent && m_leftOut == 0) {
            m_entry->outcome = EntryOutcome::Stored;
            m_entry->why.clear();
        } else if (storedRecords > 0) {
            m_entry->outcome = EntryOutcome::PartlyStored;
            m_entry->why = m_missing.join(QStringLiteral("; "));
        } else if (m_anyInDoubt) {
            m_entry->outcome = EntryOutcome::InDoubt;
            m_entry->why = m_firstInDoubt;
        } else {
            m_entry->outcome = EntryOutcome::Failed;
            m_entry->why = m_firstFailure;
        }
    }

    // Stopped by the user: what is left of this account was not sent.
    [[nodiscard]] bool stopped() const { return m_stopped; }
    // Whether this account's last request went unanswered.
    [[nodiscard]] bool unanswered() const { return m_unanswered; }

private:
    void logIn() {
        m_session->setAccessKey(m_run.settings.accessKey);
        m_session->setCancelFlag(m_run.frontEnd.cancelFlag());
        // A refused login does not stop the account here: the upload on the
        // unconnected session fails and is counted like any other failure.
        m_loggedIn = ConnectSession(*m_session, m_run.frontEnd);
        if (!m_loggedIn) {
            m_loginError = loginFailure(*m_session);
        }
        m_stopped = !m_loggedIn && m_session->Cancelled();
        // The upload on an unconnected session sends nothing, so then the login tells.
        m_unanswered = !m_loggedIn && !m_stopped && m_session->NoAnswer();
    }

    // The run's session, logged in when it is not (the first account, or
    // after a login that failed): a login refused again for one account is
    // tried anew for the next, as a fresh session per account would be.
    void useRunSession() {
        if (!m_run.session) {
            m_run.session = NewSession(m_run.settings);
            m_run.session->setLogInAgainWhenRefused(true);
        }
        m_session = m_run.session.get();
        if (m_session->IsConnected()) {
            m_loggedIn = true;
        } else {
            logIn();
        }
    }

    bool sendAccountRecord(const vlt::AccountRecord& record) {
        bool ok = false;
        if (!m_stopped) {
            m_run.frontEnd.runBlocking([&] { ok = m_session->ExportAccount(m_run.targetId(m_index), record, false); });
        }
        const QString id = ok ? m_session->LastRecordId() : QString();
        ok = ok || foundFromEarlier(record.title);
        if (ok) {
            markStored();
            noteRecord(QStringLiteral("account"), id);
        } else {
            recordFailed(record.title, QString(), false);
        }
        return ok;
    }

    // An account with attachments is stored only when every file record is:
    // one created without its content must be sent again. The records are
    // those of the attachments that can go (entryIndexes: each one's place
    // among the entry's attachments), so the first of them carries the
    // account's title.
    bool sendFileRecords(const vlt::AccountRecord& record, const QList<int>& entryIndexes) {
        bool allStored = true;
        for (int j = 0; j < record.attachments.size(); ++j) {
            updateStatus(QStringLiteral("File: ") + record.attachments.at(j).name);
            m_run.frontEnd.pumpOnce();
            bool ok = false;
            if (!m_stopped) {
                m_run.frontEnd.runBlocking([&] { ok = m_session->ExportFile(m_run.targetId(m_index), record, j); });
            }
            allStored = allStored && ok;
            // A file record created without its content is held by the server too.
            const QString id = m_stopped ? QString() : m_session->LastRecordId();
            noteRecord(QStringLiteral("file"), id);
            EntryOutcome outcome = EntryOutcome::Stored;
            if (ok) {
                markStored();
            } else {
                const QString label = j == 0 ? record.title : record.attachments.at(j).name;
                const bool inDoubt = recordFailed(label, j == 0 ? record.attachments.at(0).name : QString(), true);
                outcome = inDoubt ? EntryOutcome::InDoubt : EntryOutcome::Failed;
            }
            setAttachment(entryIndexes.at(j), outcome, id);
        }
        return allStored;
    }

    // An attachment that cannot go: its report line is the one its upload
    // would have given (labelled as its own record would have been), and
    // the receipt names it among what the entry misses.
    void leaveOut(const vlt::AccountRecord& record, int j) {
        const vlt::Attachment& attachment = record.attachments.at(j);
        const QString label = j == 0 ? record.title : attachment.name;
        const QString message = vlt::TranslateServerMessage(vlt::AttachmentRefusal(attachment), QString(),
                                                            j == 0 ? attachment.name : QString(), -1);
        ++m_run.result.failed;
        m_run.result.failures.append(ReportFailure{label, message});
        m_missing.append(LeftOutWhy(attachment));
        ++m_leftOut;
        setAttachment(j, EntryOutcome::Failed, QString());
    }

    void setAttachment(int j, EntryOutcome outcome, const QString& record) {
        if (m_entry != nullptr && j < m_entry->attachments.size()) {
            m_entry->attachments[j].outcome = outcome;
            m_entry->attachments[j].record = record;
        }
    }

    void updateStatus(const QString& text) {
        m_run.frontEnd.updateStatus(text, m_run.result.stored, m_run.result.failed);
    }

    void markStored() {
        untick(m_run.accounts, m_index, m_run.frontEnd);
        ++m_run.result.stored;
        ++m_storedRecords;
        m_unanswered = false;
    }

    void noteRecord(const QString& kind, const QString& id) {
        if (m_entry != nullptr && !id.isEmpty()) {
            m_entry->records.append(ReceiptRecord{kind, id});
        }
    }

    static ReceiptEntry* entryAt(RunState& run, std::size_t index) {
        const int entry = index < run.entryOf.size() ? run.entryOf[index] : -1;
        return entry >= 0 && entry < run.result.entries.size() ? &run.result.entries[entry] : nullptr;
    }

    // The upload after a failed login still runs and must fail; its report
    // line then names the login's reason.
    [[nodiscard]] QString failureText(const QString& name) const {
        return m_loginError && !m_session->IsConnected()
                   ? vlt::TranslateServerMessage(*m_loginError, QString(), name, -1)
                   : translate(*m_session, name);
    }

    // Counts one record that was not stored and keeps its report line: in
    // doubt when its request went out and no answer came (then true), else
    // failed.
    bool recordFailed(const QString& label, const QString& name, bool fileRecord) {
        ImportResult& result = m_run.result;
        // The session's state describes this record only when it was sent.
        const bool sent = !m_stopped;
        if (sent && m_session->RecordInDoubt()) {
            QString reason;
            if (m_session->Cancelled()) {
                m_stopped = true;
                reason = StoppedByUserText();
            } else {
                reason = failureText(name);
                m_unanswered = m_session->NoAnswer();
            }
            // A file record's content goes only once the record's id came back.
            if (fileRecord) {
                reason += InDoubtFileNote();
            }
            ++result.inDoubt;
            result.inDoubtRecords.append(ReportFailure{label, reason});
            if (!m_anyInDoubt) {
                m_firstInDoubt = label + QStringLiteral(": ") + reason;
            }
            m_missing.append(label + QStringLiteral(": ") + InDoubtText(reason));
            m_anyInDoubt = true;
            return true;
        }
        ++result.failed;
        QString message;
        if (m_stopped || m_session->Cancelled()) {
            m_stopped = true;
            message = StoppedByUserText();
        } else {
            message = failureText(name);
            if (m_loggedIn) {
                m_unanswered = m_session->NoAnswer();
            }
        }
        // Left on the server, the empty record makes every later attempt
        // fail as "not unique"; the user must know to remove it.
        if (sent && fileRecord && m_session->RecordCreatedEmpty()) {
            message += CreatedWithoutContentNote();
        }
        result.failures.append(ReportFailure{label, message});
        if (m_firstFailure.isEmpty()) {
            m_firstFailure = message;
        }
        m_missing.append(label + QStringLiteral(": ") + message);
        return false;
    }

    // An account record that an earlier run left in doubt and that the server
    // now refuses by its name: the earlier request was stored. (A file record
    // in doubt never had its content sent, so its name proves nothing; the
    // earlier report said so.)
    bool foundFromEarlier(const QString& label) {
        if (m_stopped || !m_earlierInDoubt || m_session->Cancelled() ||
            !vlt::IsDuplicateNameMessage(m_session->ErrorMsg())) {
            return false;
        }
        m_run.result.foundStored.append(label);
        m_foundFromEarlier = true;
        return true;
    }

    RunState& m_run;
    const std::size_t m_index;
    // The account's own session (the default), else null.
    std::unique_ptr<vlt::Vlt> m_own;
    // The session its records go through: its own or the run's.
    vlt::Vlt* m_session = nullptr;
    bool m_loggedIn = false;
    std::optional<QString> m_loginError;
    bool m_stopped = false;
    bool m_unanswered = false;
    bool m_earlierInDoubt = false;
    // The server holds the account from the earlier run that left it in doubt.
    bool m_foundFromEarlier = false;
    // Whether a record of this account went out without an answer.
    bool m_anyInDoubt = false;
    // For the receipt: its entry (null for an empty slot), the records
    // stored, and what was not: the first failure's message, the first
    // record in doubt, every record missing.
    ReceiptEntry* m_entry = nullptr;
    int m_storedRecords = 0;
    // Attachments left out because the upload would refuse them.
    int m_leftOut = 0;
    QString m_firstFailure;
    QString m_firstInDoubt;
    QStringList m_missing;
};

// The receipt's entries once the run is over, however it ended: when it
// ended, and why the entries it never reached were not. Only a run stopped
// by the user is "aborted by the user": one that ended before anything was
// sent says what ended it.
void closeEntries(ImportResult& result) {
    result.finished = QDateTime::currentDateTimeUtc();
    QString why;
    switch (result.outcome) {
    case Outcome::ServerStopped:
        why = ServerStoppedWhy();
        break;
    case Outcome::Aborted:
        why = AbortedWhy();
        break;
    case Outcome::ConnectionFailed:
        why = QStringLiteral("the login failed");
        break;
    case Outcome::SafeboxNotFound:
        why = QStringLiteral("the safebox was not found");
        break;
    case Outcome::SafeboxNotExact:
        why = QStringLiteral("no safebox has that whole name");
        break;
    case Outcome::SafeboxAmbiguous:
        why = QStringLiteral("more than one safebox fits the name");
        break;
    case Outcome::NotConfirmed:
        why = QStringLiteral("the import was not confirmed");
        break;
    case Outcome::ProblemsRefused:
        why = QStringLiteral("not sent: some ticked entries cannot be moved whole");
        break;
    case Outcome::Completed:
        // A run that walked every account reached every ticked one.
        why = QStringLiteral("the run ended before its turn");
        break;
    }
    for (ReceiptEntry& entry : result.entries) {
        if (entry.outcome == EntryOutcome::NotReached && entry.why.isEmpty()) {
            entry.why = why;
        }
    }
}

// The ticked accounts after index, which a run that ends there never tried.
int tickedAfter(const keepass::AccountList& accounts, std::size_t index) {
    int count = 0;
    for (std::size_t k = index + 1; k < accounts.size(); ++k) {
        count += accounts[k] && accounts[k]->Selected() ? 1 : 0;
    }
    return count;
}

// The run's turn at the account at index, then whether the run goes on:
// Completed to go on with the next account, ServerStopped or Aborted when it
// ends here.
Outcome runStep(RunState& run, std::size_t index) {
    AccountStep step(run, index);
    const keepass::KeePass2VltEntry* account = run.accounts[index].get();
    if (account != nullptr && account->Selected()) {
        step.send(*account);
    }
    // A stop by the user says nothing about the server: the count stays.
    if (!step.stopped()) {
        run.unansweredInARow = step.unanswered() ? run.unansweredInARow + 1 : 0;
    }
    if (run.unansweredInARow >= ServerStopAfter) {
        // The server is gone: a failure for every remaining account would
        // bury the report, so the run ends here as if aborted.
        run.result.notSent += tickedAfter(run.accounts, index);
        return Outcome::ServerStopped;
    }
    if (run.frontEnd.abortRequested()) {
        if (run.frontEnd.askAbort()) {
            run.result.notSent += tickedAfter(run.accounts, index);
            return Outcome::Aborted; // the account's session goes with the step
        }
        run.frontEnd.clearAbort();
    }
    return Outcome::Completed;
}

// A routed run after the skip: each entry's target in the receipt; the
// accounts no route took unticked (the slots returned, to tick again),
// skipped with "no route" and listed by title.
QList<std::size_t> markRouted(keepass::AccountList& accounts, const QList<PlannedAccount>& plan, ImportResult& result) {
    QList<std::size_t> noRoute;
    if (result.targets.isEmpty()) {
        return noRoute;
    }
    const std::vector<int> entryOf = ReceiptEntryIndexes(accounts);
    for (const PlannedAccount& planned : plan) {
        const auto index = static_cast<std::size_t>(planned.index);
        if (index >= accounts.size() || !accounts[index] || entryOf[index] < 0) {
            continue;
        }
        ReceiptEntry& entry = result.entries[entryOf[index]];
        entry.targetName = planned.targetName;
        entry.targetId = planned.targetId;
        if (planned.fate != AccountFate::NoRoute || !accounts[index]->Selected()) {
            continue;
        }
        accounts[index]->setSelected(false);
        noRoute.append(index);
        result.noRoute.append(accounts[index]->Title());
        entry.outcome = EntryOutcome::Skipped;
        entry.why = NoRouteWhy();
        for (ReceiptAttachment& attachment : entry.attachments) {
            attachment.outcome = EntryOutcome::Skipped;
        }
    }
    return noRoute;
}

// The confirmation's targets: each with the ticked accounts it is given.
QList<TargetCount> routedCounts(const keepass::AccountList& accounts, const ImportResult& result) {
    QList<TargetCount> targets = result.targets;
    for (TargetCount& target : targets) {
        target.name = DisplaySafeboxName(target.name);
        target.accounts = 0;
    }
    for (std::size_t i = 0; i < accounts.size() && static_cast<qsizetype>(i) < result.targetOf.size(); ++i) {
        const int target = result.targetOf.at(static_cast<qsizetype>(i));
        if (target >= 0 && accounts[i] && accounts[i]->Selected()) {
            ++targets[target].accounts;
        }
    }
    return targets;
}

// A routed run's counts per target from its receipt entries: the accounts
// it was to send there, and what became of them.
void countTargets(ImportResult& result) {
    for (TargetCount& target : result.targets) {
        target.accounts = 0;
        target.stored = 0;
        target.failed = 0;
        for (const ReceiptEntry& entry : result.entries) {
            if (entry.targetId != target.id) {
                continue;
            }
            const bool stored = entry.outcome == EntryOutcome::Stored || entry.outcome == EntryOutcome::PartlyStored;
            const bool failed = entry.outcome == EntryOutcome::Failed || entry.outcome == EntryOutcome::InDoubt;
            target.stored += stored ? 1 : 0;
            target.failed += failed ? 1 : 0;
            target.accounts += stored || failed || entry.outcome == EntryOutcome::NotReached ? 1 : 0;
        }
    }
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

ImportResult ResolveTarget(const ServerSettings& settings, const QString& safeboxName, SessionFrontEnd& frontEnd,
                           const TargetRules& rules) {
    ImportResult result;
    // Declared before the session so that the session is gone before the
    // cursor is restored.
    const BusyCursor busy(frontEnd);
    auto session = NewSession(settings);
    if (resolve(*session, settings, safeboxName, frontEnd, rules, result)) {
        result.outcome = Outcome::Completed;
    }
    return result;
}

int ImportPlan::count(AccountFate fate) const {
    return static_cast<int>(
        std::count_if(accounts.cbegin(), accounts.cend(), [&](const PlannedAccount& a) { return a.fate == fate; }));
}

ReceiptEntry PlannedEntry(const keepass::KeePass2VltEntry& account, AccountFate fate, bool changed) {
    ReceiptEntry entry = ReceiptEntryOf(account);
    if (fate == AccountFate::Unticked) {
        return entry;
    }
    entry.outcome = fate == AccountFate::Send ? EntryOutcome::Planned : EntryOutcome::Skipped;
    entry.why = fate == AccountFate::Send      ? QString()
                : fate == AccountFate::NoRoute ? NoRouteWhy()
                                               : (changed ? ChangedWhy() : SkippedWhy());
    for (ReceiptAttachment& attachment : entry.attachments) {
        attachment.outcome = entry.outcome;
    }
    if (fate == AccountFate::Send) {
        planLeftOut(account, entry);
    }
    return entry;
}

ImportPlan PlanImport(const ServerSettings& settings, const QString& safeboxName, const keepass::AccountList& accounts,
                      SessionFrontEnd& frontEnd, const TargetRules& rules, const ResumeSettings& resume,
                      const Routes& routes) {
    ImportPlan plan;
    const QDateTime started = QDateTime::currentDateTimeUtc();
    if (routes.isEmpty()) {
        plan.target = ResolveTarget(settings, safeboxName, frontEnd, rules);
    } else {
        const BusyCursor busy(frontEnd);
        auto session = NewSession(settings);
        if (resolveRoutes(*session, settings, safeboxName, routes, accounts, frontEnd, rules, plan.target)) {
            plan.target.outcome = Outcome::Completed;
        }
    }
    if (plan.target.outcome != Outcome::Completed) {
        return plan;
    }
    const RunJournal journal(settings, resume, accounts, plan.target, targetIds(plan.target));
    plan.accounts = planAccounts(accounts, journal, resume, {}, plan.target.targets.isEmpty() ? nullptr : &plan.target);
    for (const PlannedAccount& planned : plan.accounts) {
        if (planned.fate == AccountFate::Send && planned.targetId != 0) {
            ++plan.target.targets[plan.target.targetOf.at(planned.index)].accounts;
        }
        if (planned.fate == AccountFate::NoRoute) {
            plan.target.noRoute.append(accounts[static_cast<std::size_t>(planned.index)]->Title());
        }
    }
    // The plan's entries are made only when its receipt is written
    // (ReceiptOfPlan: PlannedEntry of each account).
    plan.target.started = started;
    plan.target.finished = QDateTime::currentDateTimeUtc();
    QSet<int> skipped;
    for (const PlannedAccount& planned : plan.accounts) {
        if (planned.fate == AccountFate::Skipped || planned.fate == AccountFate::NoRoute) {
            skipped.insert(planned.index);
        }
    }
    plan.problems = FindPreflightProblems(accounts, skipped);
    return plan;
}

ImportResult ImportAccounts(const ServerSettings& given, const QString& safeboxName, keepass::AccountList& accounts,
                            RunFrontEnd& frontEnd, const TargetRules& rules, const ResumeSettings& resume,
                            const Routes& routes) {
    ImportResult result;
    // Declared before the session so that the session is gone before the
    // front end is restored.
    RunCleanup cleanup(frontEnd);
    // One budget for the waits of every session of the run; declared before
    // them, which hold it.
    vlt::BusyWaits waits(given.client.busy);
    waits.onWait = [&frontEnd](int seconds) { frontEnd.serverBusy(seconds); };
    waits.stopFlag = frontEnd.waitStopFlag();
    ServerSettings settings = given;
    settings.client.waits = &waits;
    // Accounts no route took: unticked for the run, so that it passes them
    // over as any unticked one, and ticked again once it is over (nothing
    // of them was stored).
    QList<std::size_t> noRouteSlots;
    const auto closeRun = [&] {
        result.busyWaits = waits.count();
        result.busyWaitedMs = waits.waited().count();
        closeEntries(result);
        countTargets(result);
        for (const std::size_t i : noRouteSlots) {
            accounts[i]->setSelected(true);
        }
    };
    frontEnd.setBusy(true);
    auto session = NewSession(settings);

    result.started = QDateTime::currentDateTimeUtc();
    result.entries = ReceiptEntriesOf(accounts);
    if (!(routes.isEmpty()
              ? resolve(*session, settings, safeboxName, frontEnd, rules, result)
              : resolveRoutes(*session, settings, safeboxName, routes, accounts, frontEnd, rules, result))) {
        closeRun();
        return result;
    }
    // The journal belongs to the safebox, so it is known only now.
    RunJournal journal(settings, resume, accounts, result, targetIds(result));
    const QList<PlannedAccount> plan =
        planAccounts(accounts, journal, resume, result.entries, routes.isEmpty() ? nullptr : &result);
    if (!skipStoredAccounts(accounts, plan, resume, frontEnd, result)) {
        result.outcome = Outcome::NotConfirmed;
        closeRun();
        return result;
    }
    markSkipped(accounts, plan, result);
    noRouteSlots = markRouted(accounts, plan, result);
    if ((result.skipped > 0 || !noRouteSlots.isEmpty()) && !anyTicked(accounts)) {
        // A question whose only answer sends nothing would be no question:
        // the user learns why, and the report counts what was skipped.
        frontEnd.prompt().information(NothingLeftText());
        result.outcome = Outcome::Completed;
        closeRun();
        frontEnd.setBusy(false);
        frontEnd.showReport(result);
        return result;
    }
    // Asked after the skip, so that what an earlier run stored is not named.
    result.problems = FindPreflightProblems(accounts);
    if (!result.problems.isEmpty() && !frontEnd.sendDespiteProblems(result.problems)) {
        result.outcome = Outcome::ProblemsRefused;
        closeRun();
        return result;
    }
    if (!(routes.isEmpty()
              ? frontEnd.confirmTarget(DisplaySafeboxName(result.safeboxName))
              : frontEnd.confirmRoutes(routedCounts(accounts, result), static_cast<int>(noRouteSlots.size())))) {
        result.outcome = Outcome::NotConfirmed;
        closeRun();
        return result;
    }

    frontEnd.showProgress();
    frontEnd.updateStatus(QString(), result.stored, result.failed);
    frontEnd.clearAbort();
    // It served the credentials check and the listing; every account logs in
    // anew (or the run once, ServerSettings::oneLogin), and two sessions
    // never exist at once.
    session.reset();

    RunState run{settings, accounts, frontEnd, journal, result};
    run.entryOf = ReceiptEntryIndexes(accounts);
    run.targetIds = targetIds(result);
    Outcome outcome = Outcome::Completed;
    const std::size_t count = accounts.size();
    RunPace pace;
    pace.total = static_cast<int>(std::count_if(accounts.cbegin(), accounts.cend(),
                                                [](const auto& account) { return account && account->Selected(); }));
    QElapsedTimer clock;
    clock.start();
    for (std::size_t i = 0; i < count && i < accounts.size() && outcome == Outcome::Completed; ++i) {
        const bool ticked = accounts[i] && accounts[i]->Selected();
        outcome = runStep(run, i);
        if (ticked) {
            ++pace.done;
            pace.elapsedMs = clock.elapsed();
            frontEnd.showPace(pace);
        }
    }
    result.sendingMs = clock.elapsed();
    run.session.reset();
    result.outcome = outcome;
    closeRun();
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
    report.changed = result.changed;
    report.notice = result.journalProblem;
    report.notResumable = result.notResumable;
    report.targets = result.targets;
    for (TargetCount& routed : report.targets) {
        routed.name = DisplaySafeboxName(routed.name);
    }
    report.noRoute = result.noRoute;
    const ReceiptTotals totals = TotalsOf(result.entries);
    report.accounted = AccountedEntries{totals.entries, totals.stored,  totals.partlyStored,
                                        totals.failed,  totals.inDoubt, totals.notSent()};
    if (result.outcome == Outcome::ServerStopped) {
        report.closingLine = ServerStoppedText(result.notSent);
    } else if (report.aborted && result.notSent > 0) {
        report.closingLine = NotSentText(result.notSent);
    }
    return report;
}

} // namespace importer
