#include "import/ImportEngine.h"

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
    return std::make_unique<vlt::Vlt>(settings.url, settings.domain, settings.userName, settings.password);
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
             ImportResult& result) {
    if (!connectSession(session, frontEnd)) {
        showConnectionError(session, frontEnd);
        result.outcome = Outcome::ConnectionFailed;
        return false;
    }
    // The key goes with the requests after the login, never with the login.
    session.setAccessKey(settings.accessKey);
    frontEnd.setBusy(false);

    SafeboxEntries list;
    int itemIndex = -1;
    if (!FindSafebox(session, safeboxName, list, itemIndex, frontEnd)) {
        frontEnd.setBusy(false);
        frontEnd.prompt().error(CannotFindText(safeboxName));
        result.outcome = Outcome::SafeboxNotFound;
        return false;
    }
    result.safeboxName = list.at(itemIndex).name;
    result.safeboxId = list.at(itemIndex).id;
    return true;
}

} // namespace

QString ConnectionErrorText(const QString& errorMsg) {
    return QStringLiteral("Connection error: %1").arg(errorMsg);
}

QString CannotFindText(const QString& name) {
    return QStringLiteral("Cannot find \"%1\" safebox?").arg(name);
}

QString ConfirmText(const QString& displayName) {
    return QStringLiteral("Import accounts to \"%1\" safebox?").arg(displayName);
}

QString AbortQuestionText() {
    return QStringLiteral("Dow you want to abort the import?");
}

int ChooseSafebox(const QStringList& names, const QString& name) {
    if (name.isEmpty()) {
        return -1;
    }
    // A name the picker put into the target field is an entry's text exactly;
    // a typed one may be the name without its leading "/".
    int found = -1;
    const QString rooted = QLatin1Char('/') + name;
    for (int i = 0; i < names.size(); ++i) {
        if (names.at(i) == rooted || names.at(i) == name) {
            found = i;
        }
    }
    if (found >= 0) {
        return found;
    }
    const QString upperName = name.toUpper();
    for (int i = 0; i < names.size(); ++i) {
        if (names.at(i).toUpper().contains(upperName)) {
            found = i;
        }
    }
    return found;
}

bool FindSafebox(vlt::Vlt& session, const QString& name, SafeboxEntries& list, int& itemIndex, FrontEnd& frontEnd) {
    if (name.isEmpty()) {
        return false;
    }
    vlt::SafeboxList boxes;
    // Whatever the listing collected is searched, also after a failed level.
    frontEnd.runBlocking([&] { (void)session.GetSafeboxList(boxes); });
    list.clear();
    QStringList names;
    for (const auto& box : boxes) {
        list.append(SafeboxEntry{box.name, box.id});
        names.append(box.name);
    }
    const int found = ChooseSafebox(names, name);
    if (found < 0) {
        return false;
    }
    itemIndex = found;
    return true;
}

ImportResult ResolveTarget(const ServerSettings& settings, const QString& safeboxName, FrontEnd& frontEnd) {
    ImportResult result;
    RunCleanup cleanup(frontEnd);
    frontEnd.setBusy(true);
    auto session = newSession(settings);
    if (resolve(*session, settings, safeboxName, frontEnd, result)) {
        result.outcome = Outcome::Completed;
    }
    return result;
}

ImportResult ImportAccounts(const ServerSettings& settings, const QString& safeboxName, keepass::AccountList& accounts,
                            FrontEnd& frontEnd) {
    ImportResult result;
    frontEnd.clearReport();
    int stored = 0;
    int failed = 0;
    // Declared before the session so that the session is gone before the
    // front end is restored.
    RunCleanup cleanup(frontEnd);
    frontEnd.setBusy(true);
    auto session = newSession(settings);

    if (!resolve(*session, settings, safeboxName, frontEnd, result)) {
        return result;
    }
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
    const std::size_t count = accounts.size();
    for (std::size_t i = 0; i < count && i < accounts.size(); ++i) {
        session = newSession(settings);
        session->setAccessKey(settings.accessKey);
        // A refused login does not stop the account here: the upload on the
        // unconnected session fails and is counted like any other failure.
        const std::optional<QString> loginError =
            connectSession(*session, frontEnd) ? std::nullopt : std::optional<QString>(loginFailure(*session));
        // The upload still runs and must fail; its report line then names the login's reason.
        const auto failureText = [&](const QString& name) {
            return loginError && !session->IsConnected() ? vlt::TranslateServerMessage(*loginError, QString(), name, -1)
                                                         : translate(*session, name);
        };

        keepass::KeePass2VltEntry* account = accounts[i].get();
        if (account != nullptr && account->Selected()) {
            const vlt::AccountRecord record = toRecord(*account);
            updateStatus(record.title);
            if (!record.attachments.isEmpty()) {
                for (int j = 0; j < record.attachments.size(); ++j) {
                    updateStatus(QStringLiteral("File: ") + record.attachments.at(j).name);
                    frontEnd.pumpOnce();
                    bool ok = false;
                    frontEnd.runBlocking([&] { ok = session->ExportFile(boxId, record, j); });
                    if (ok) {
                        markStored(*account, i);
                    } else {
                        ++failed;
                        if (j == 0) {
                            frontEnd.reportError(record.title, failureText(record.attachments.at(0).name));
                        } else {
                            frontEnd.reportError(record.attachments.at(j).name, failureText(QString()));
                        }
                    }
                }
            } else {
                bool ok = false;
                frontEnd.runBlocking([&] { ok = session->ExportAccount(boxId, record, false); });
                if (ok) {
                    markStored(*account, i);
                } else {
                    ++failed;
                    frontEnd.reportError(record.title, failureText(QString()));
                }
            }
            updateStatus(record.title);
            frontEnd.pumpOnce();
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
    result.outcome = aborted ? Outcome::Aborted : Outcome::Completed;
    frontEnd.hideProgress();
    frontEnd.setBusy(false);
    frontEnd.showReport(stored, failed, aborted);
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
                        const QList<ReportFailure>& failures) {
    QStringList lines{
        QStringLiteral("Imported to ") + target,
        QString(),
        QStringLiteral("OK:\t\t") + QString::number(stored),
        QStringLiteral("Errors:\t") + QString::number(failed),
        QString(),
        QStringLiteral("Details:"),
        QString(),
    };
    for (const ReportFailure& failure : failures) {
        lines.append(ReportFailureLine(failure.label, failure.message));
    }
    if (aborted) {
        lines.append(QString());
        lines.append(QStringLiteral("**** Broken by user ****"));
    }
    return lines;
}

} // namespace importer
