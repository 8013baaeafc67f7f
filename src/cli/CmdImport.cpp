#include "Commands.h"
#include "Output.h"
#include "ServerOptions.h"
#include "Terminal.h"

#include "import/ImportEngine.h"
#include "import/Routes.h"
#include "keepass/KeeDb.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>

#include <unistd.h>

namespace cli {

namespace {

// Ctrl-C during the upload: the first raises the abort request, so the run
// ends once the account in flight is done (within its deadline); the second
// raises the cancel flag too, which the sessions of the run watch, so the
// transfer in flight stops at once; a third ends the process the ordinary way.
std::atomic<bool> interruptRequested{false};
std::atomic<bool> cancelRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void onInterrupt(int /*signal*/) {
    if (!interruptRequested.exchange(true)) {
        static const char note[] = "\nStopping after the current account; press Ctrl-C again to stop at once\n";
        (void)!write(STDERR_FILENO, note, sizeof note - 1);
        return;
    }
    cancelRequested.store(true);
    static const char note[] = "\nStopping at once: the transfer in progress is cancelled\n";
    (void)!write(STDERR_FILENO, note, sizeof note - 1);
    struct sigaction ordinary {};
    ordinary.sa_handler = SIG_DFL;
    sigemptyset(&ordinary.sa_mask);
    sigaction(SIGINT, &ordinary, nullptr);
}

// Installs the Ctrl-C handler for the run and puts the previous one back.
class InterruptHandler {
public:
    InterruptHandler() {
        interruptRequested.store(false);
        cancelRequested.store(false);
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        m_installed = sigaction(SIGINT, &action, &m_previous) == 0;
    }
    ~InterruptHandler() {
        if (m_installed) {
            sigaction(SIGINT, &m_previous, nullptr);
        }
    }
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

private:
    struct sigaction m_previous {};
    bool m_installed = false;
};

// Terminal boxes; --yes answers Yes to every box that offers it.
class ImportPrompt : public prompt::Prompt {
public:
    explicit ImportPrompt(bool assumeYes) : m_assumeYes(assumeYes) {}

    prompt::Button ask(prompt::Kind kind, const QString& text, prompt::Buttons buttons) override {
        if (m_assumeYes && buttons.testFlag(prompt::Button::Yes)) {
            return prompt::Button::Yes;
        }
        return m_terminal.ask(kind, text, buttons);
    }

private:
    bool m_assumeYes;
    TerminalPrompt m_terminal;
};

// The entries that cannot be moved whole, on stderr, each title and reason
// escaped as the report's are.
void printProblems(const QList<importer::PreflightProblem>& problems) {
    QList<importer::PreflightProblem> shown = problems;
    for (importer::PreflightProblem& problem : shown) {
        problem.title = printable(problem.title);
        problem.reason = printable(problem.reason);
    }
    for (const QString& line : importer::PreflightListLines(shown)) {
        printError(line);
    }
}

class CliFrontEnd : public importer::RunFrontEnd {
public:
    CliFrontEnd(prompt::Prompt& boxes, const keepass::AccountList& accounts, bool progressBar, bool strict)
        : m_prompt(boxes), m_accounts(accounts), m_progressBar(progressBar), m_strict(strict) {}

    prompt::Prompt& prompt() override { return m_prompt; }
    void setBusy(bool /*busy*/) override {}
    void showTlsNotice() override { printFailure(TlsUnavailableText()); }
    // Ctrl-C means "stop after this account" (and a second one "stop now")
    // only while accounts are being sent; before that nothing was sent and it
    // simply ends the program.
    void showProgress() override {
        m_pace = {};
        // Counted now: the accounts an earlier run stored are unticked by then.
        m_pace.total = static_cast<int>(std::count_if(m_accounts.cbegin(), m_accounts.cend(), [](const auto& account) {
            return account && account->Selected();
        }));
        m_visible = true;
        m_interrupts.emplace();
    }
    void hideProgress() override {
        if (m_visible && m_progressBar && m_painted) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
        m_visible = false;
        m_painted = false;
        m_interrupts.reset();
    }
    void updateStatus(const QString& text, int stored, int failed) override {
        if (text.isEmpty()) {
            clearAbort();
        }
        m_stored = stored;
        m_failed = failed;
        m_text = text;
        paint(text);
    }
    void showPace(const importer::RunPace& pace) override {
        m_pace = pace;
        paint(m_text);
    }
    // Called on this thread: kdb2vlt runs its requests where it asks for them.
    void serverBusy(int seconds) override { paint(importer::ServerBusyText(seconds)); }
    // The first Ctrl-C ends a wait for a busy server at once: the account
    // waited for was not taken by the server, so nothing is left in doubt.
    const std::atomic<bool>* waitStopFlag() override { return &interruptRequested; }
    bool abortRequested() override { return interruptRequested.load(); }
    const std::atomic<bool>* cancelFlag() override { return &cancelRequested; }
    void clearAbort() override { interruptRequested.store(false); }
    void pumpOnce() override {}
    void accountStored(int /*index*/) override {}
    // The list always, so that a run under --yes says what it goes on
    // without; --strict refuses without a question.
    bool sendDespiteProblems(const QList<importer::PreflightProblem>& problems) override {
        printProblems(problems);
        if (m_strict) {
            return false;
        }
        return m_prompt.ask(prompt::Kind::Confirmation, importer::PreflightQuestionText(),
                            prompt::Button::Yes | prompt::Button::No) == prompt::Button::Yes;
    }
    // The abort question only comes up after Ctrl-C, which means Yes.
    bool askAbort() override { return true; }
    // The text report is printed by the command once the run has returned.
    void showReport(const importer::ImportResult& /*result*/) override { m_reportShown = true; }

    [[nodiscard]] bool reportShown() const { return m_reportShown; }

private:
    // One line on a terminal, written over the last one; nothing elsewhere.
    void paint(const QString& text) {
        if (!m_visible || !m_progressBar) {
            return;
        }
        const QByteArray bytes =
            (QStringLiteral("\r\033[K") + importer::ProgressLine(m_pace, m_stored, m_failed, printable(text.left(40))))
                .toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
        std::fflush(stderr);
        m_painted = true;
    }

    prompt::Prompt& m_prompt;
    const keepass::AccountList& m_accounts;
    importer::RunPace m_pace;
    int m_stored = 0;
    int m_failed = 0;
    QString m_text;
    bool m_progressBar;
    bool m_strict;
    bool m_visible = false;
    bool m_painted = false;
    std::optional<InterruptHandler> m_interrupts;
    bool m_reportShown = false;
};

[[nodiscard]] bool writeJsonReport(const QString& path, const importer::ImportResult& result,
                                   const QString& receiptPath) {
    QJsonArray list;
    for (const auto& failure : result.failures) {
        list.append(
            QJsonObject{{QStringLiteral("label"), failure.label}, {QStringLiteral("message"), failure.message}});
    }
    QJsonArray inDoubtList;
    for (const auto& record : result.inDoubtRecords) {
        inDoubtList.append(
            QJsonObject{{QStringLiteral("label"), record.label}, {QStringLiteral("message"), record.message}});
    }
    const bool serverStopped = result.outcome == importer::Outcome::ServerStopped;
    const importer::ReceiptTotals totals = importer::TotalsOf(result.entries);
    const int tried = totals.stored + totals.partlyStored + totals.failed + totals.inDoubt;
    // "aborted": the run did not walk every account, by the user's choice or
    // because the server stopped answering ("serverStopped"); "notSent": the
    // ticked accounts it never tried. "skipped": stored by an earlier run, so
    // not sent; "journal": why the journal of stored entries could not be
    // used, else null. "inDoubt": records sent without an answer, neither
    // stored nor failed ("inDoubtRecords": label and why); "foundStored": the
    // labels of records an earlier run left in doubt and the server holds,
    // counted in "stored"; "changed": the labels of skipped accounts whose
    // entry changed since it was stored (counted in "skipped"), which were
    // not sent again; "notResumable": accounts without a UUID of their
    // own, which a later run sends again; "receipt": the receipt's file, when
    // one was written; "seconds": how long sending the accounts took, and
    // "accounts_per_second" the accounts tried per second of it;
    // "server_busy": the waits for a server that answered 429 or 503, and
    // their time in whole seconds.
    QJsonObject report{
        {QStringLiteral("safebox"), result.safeboxName},
        {QStringLiteral("stored"), result.stored},
        {QStringLiteral("failed"), result.failed},
        {QStringLiteral("inDoubt"), result.inDoubt},
        {QStringLiteral("skipped"), result.skipped},
        {QStringLiteral("notResumable"), result.notResumable},
        {QStringLiteral("journal"),
         result.journalProblem.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(result.journalProblem)},
        {QStringLiteral("aborted"), result.outcome == importer::Outcome::Aborted || serverStopped},
        {QStringLiteral("serverStopped"), serverStopped},
        {QStringLiteral("notSent"), result.notSent},
        {QStringLiteral("failures"), list},
        {QStringLiteral("inDoubtRecords"), inDoubtList},
        {QStringLiteral("foundStored"), QJsonArray::fromStringList(result.foundStored)},
        {QStringLiteral("changed"), QJsonArray::fromStringList(result.changed)},
        {QStringLiteral("seconds"), std::round(static_cast<double>(result.sendingMs)) / 1000.0},
        {QStringLiteral("accounts_per_second"),
         std::round(100.0 * importer::AccountsPerSecond(tried, result.sendingMs)) / 100.0},
        {QStringLiteral("server_busy"),
         QJsonObject{{QStringLiteral("waits"), result.busyWaits},
                     {QStringLiteral("seconds"), std::round(static_cast<double>(result.busyWaitedMs) / 1000.0)}}},
    };
    if (!receiptPath.isEmpty()) {
        report.insert(QStringLiteral("receipt"), receiptPath);
    }
    // A routed run: "targets", each safebox with its accounts and what
    // became of them; "noRoute", the titles of the ticked entries no route
    // took, which were not sent.
    if (!result.targets.isEmpty()) {
        QJsonArray targets;
        for (const importer::TargetCount& target : result.targets) {
            targets.append(QJsonObject{{QStringLiteral("safebox"), target.name},
                                       {QStringLiteral("id"), target.id},
                                       {QStringLiteral("accounts"), target.accounts},
                                       {QStringLiteral("stored"), target.stored},
                                       {QStringLiteral("failed"), target.failed}});
        }
        report.insert(QStringLiteral("targets"), targets);
        report.insert(QStringLiteral("noRoute"), QJsonArray::fromStringList(result.noRoute));
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    const QByteArray bytes = QJsonDocument(report).toJson(QJsonDocument::Indented);
    return file.write(bytes) == bytes.size() && file.flush();
}

// Whether the JSON report can be written at path, found out before anything
// is sent: an existing file is opened for appending (so kept as it is), a new
// one is created and removed again.
[[nodiscard]] bool reportPathWritable(const QString& path) {
    QFile file(path);
    if (QFileInfo::exists(path)) {
        return QFileInfo(path).isFile() && file.open(QIODevice::WriteOnly | QIODevice::Append);
    }
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        return false;
    }
    file.close();
    return file.remove();
}

// A name that only other names contain is refused under --yes (and so by a
// dry run); the user learns which safeboxes it would have meant.
void reportNotExact(const importer::ImportResult& result, const QString& name, bool dryRun) {
    if (result.outcome == importer::Outcome::SafeboxAmbiguous) {
        printError(QStringLiteral("  Give the id of the one you mean with --safebox."));
        return;
    }
    if (result.outcome != importer::Outcome::SafeboxNotExact) {
        return;
    }
    const QString shown = printable(importer::DisplaySafeboxName(name));
    if (dryRun) {
        printFailure(QStringLiteral("Dry run: --yes would refuse \"%1\": no safebox has that whole name, the last "
                                    "part of its name (in any case) or that id; these contain the name:")
                         .arg(shown));
    } else {
        printFailure(QStringLiteral("No safebox is named \"%1\". Without a confirmation a safebox is taken only by "
                                    "its whole name, the last part of it (in any case) or its id; these contain the "
                                    "name:")
                         .arg(shown));
    }
    for (const importer::SafeboxEntry& box : result.candidates) {
        printError(QStringLiteral("  %1\t(id %2)")
                       .arg(printable(importer::DisplaySafeboxName(box.name)), QString::number(box.id)));
    }
}

// Under "Cannot find ... safebox?": where the names the server knows are.
void hintSafeboxes(const importer::ImportResult& result) {
    if (result.outcome == importer::Outcome::SafeboxNotFound) {
        printError(QStringLiteral("  \"kdb2vlt safeboxes\" with the same --url, --domain and --user lists the "
                                  "safeboxes this user can reach, with their ids."));
    }
}

// Writes the receipt of a run or a plan to path; false, said on stderr,
// when it could not be written.
[[nodiscard]] bool writeReceipt(const QString& path, const importer::Receipt& receipt) {
    const QString problem = importer::WriteReceipt(receipt, path);
    if (!problem.isEmpty()) {
        printFailure(QStringLiteral("Cannot write the receipt to %1: %2").arg(path, problem));
        return false;
    }
    return true;
}

// The route whose safebox could not be resolved, named by its line (the
// box above it said why).
void reportFailedRoute(const importer::ImportResult& result) {
    if (!result.failedRoute.isEmpty()) {
        printFailure(QStringLiteral("%1: the safebox of this route cannot be resolved").arg(result.failedRoute));
    }
}

// The target name of the route that failed, for the candidates' line.
QString routeTarget(const importer::Routes& routes, const importer::ImportResult& result) {
    for (const importer::Route& route : routes) {
        if (route.origin == result.failedRoute) {
            return route.target;
        }
    }
    return QString();
}

// A routed dry run: every target with its count, then each account to send
// with its target, tags and the title it would be stored under, then the
// accounts no route takes.
int showRoutedDryRun(const importer::ImportPlan& plan, const keepass::AccountList& accounts, const QString& receiptPath,
                     const importer::ServerSettings& server, const QString& dbFile) {
    const importer::ImportResult& target = plan.target;
    printLine(QStringLiteral("Dry run: would import to %1 safeboxes:").arg(target.targets.size()));
    for (const importer::TargetCount& box : target.targets) {
        printLine(QStringLiteral("  \"%1\" (id %2): %3 accounts")
                      .arg(printable(importer::DisplaySafeboxName(box.name)), QString::number(box.id),
                           QString::number(box.accounts)));
    }
    if (!target.journalProblem.isEmpty()) {
        printError(printable(target.journalProblem));
    }
    for (const importer::PlannedAccount& planned : plan.accounts) {
        if (planned.fate != importer::AccountFate::Send) {
            continue;
        }
        const keepass::KeePass2VltEntry& account = *accounts[static_cast<std::size_t>(planned.index)];
        printLine(QStringLiteral("  %1\ttags: %2\t-> \"%3\"")
                      .arg(printable(account.Title()), printable(account.Tags()),
                           printable(importer::DisplaySafeboxName(planned.targetName))));
    }
    for (const QString& title : target.noRoute) {
        printLine(QStringLiteral("  %1\t%2").arg(printable(title), importer::NoRouteWhy()));
    }
    printLine(QStringLiteral("%1 accounts, nothing sent").arg(plan.count(importer::AccountFate::Send)));
    if (!plan.problems.isEmpty()) {
        printProblems(plan.problems);
    }
    if (const int skipped = plan.count(importer::AccountFate::Skipped); skipped > 0) {
        printLine(QStringLiteral("%1 accounts left out: stored by an earlier import").arg(skipped));
    }
    if (!receiptPath.isEmpty() && !writeReceipt(receiptPath, importer::ReceiptOfPlan(plan, accounts, server, dbFile))) {
        return ExitSomeFailed;
    }
    return ExitOk;
}

// Logs in, finds the target as --yes would, and lists what a real run would
// send without sending it; with receiptPath, writes the plan as the receipt.
int showDryRun(const importer::ServerSettings& server, const QString& safebox, CliFrontEnd& frontEnd,
               const importer::TargetRules& rules, const importer::ResumeSettings& resume,
               keepass::AccountList& accounts, const QString& receiptPath, const QString& dbFile,
               const importer::Routes& routes) {
    const importer::ImportPlan plan = importer::PlanImport(server, safebox, accounts, frontEnd, rules, resume, routes);
    const importer::ImportResult& target = plan.target;
    if (target.outcome != importer::Outcome::Completed) {
        reportFailedRoute(target);
        reportNotExact(target, target.failedRoute.isEmpty() ? safebox : routeTarget(routes, target), true);
        hintSafeboxes(target);
        return ExitCannotStart;
    }
    if (!routes.isEmpty()) {
        return showRoutedDryRun(plan, accounts, receiptPath, server, dbFile);
    }
    printLine(QStringLiteral("Dry run: would import to \"%1\" (id %2):")
                  .arg(printable(importer::DisplaySafeboxName(target.safeboxName)), QString::number(target.safeboxId)));
    // The run's report would carry it too: nothing is skipped then.
    if (!target.journalProblem.isEmpty()) {
        printError(printable(target.journalProblem));
    }
    int records = 0;
    for (const importer::PlannedAccount& planned : plan.accounts) {
        if (planned.fate != importer::AccountFate::Send) {
            continue;
        }
        const keepass::KeePass2VltEntry& account = *accounts[static_cast<std::size_t>(planned.index)];
        // An attachment that cannot go is left out (the problems below name
        // it): the account goes with the others, or alone.
        int files = 0;
        for (int j = 0; j < account.DataFilesCount(); ++j) {
            if (importer::AttachmentCanGo(account.DataFiles(j))) {
                printLine(QStringLiteral("  file     ") + printable(account.Title()) + QStringLiteral("  File: ") +
                          printable(account.DataFiles(j).Name()));
                ++files;
            }
        }
        if (files == 0) {
            printLine(QStringLiteral("  account  ") + printable(account.Title()));
        }
        records += std::max(files, 1);
    }
    printLine(QStringLiteral("%1 records, nothing sent").arg(records));
    // Listed whatever --strict says: a dry run only tells what the run would meet.
    if (!plan.problems.isEmpty()) {
        printProblems(plan.problems);
    }
    if (const int skipped = plan.count(importer::AccountFate::Skipped); skipped > 0) {
        printLine(QStringLiteral("%1 accounts left out: stored by an earlier import").arg(skipped));
    }
    for (const importer::PlannedAccount& planned : plan.accounts) {
        if (planned.changed) {
            printLine(QStringLiteral("  ") + printable(importer::ChangedSinceStoredText(
                                                 accounts[static_cast<std::size_t>(planned.index)]->Title())));
        }
    }
    if (!receiptPath.isEmpty() && !writeReceipt(receiptPath, importer::ReceiptOfPlan(plan, accounts, server, dbFile))) {
        return ExitSomeFailed;
    }
    return ExitOk;
}

// Stores the ticked accounts of the loaded database in the target safebox, or
// with --dry-run lists them.
class Import : public Work {
public:
    void addOptions(QCommandLineParser& parser) const override {
        parser.addOptions(
            {m_report, m_receipt, m_yes, m_dryRun, m_backup, m_noResume, m_strict, m_oneLogin, m_route, m_routes});
    }

    bool check(const QCommandLineParser& parser) const override {
        if (parser.isSet(m_report) && !parser.isSet(m_dryRun) && !reportPathWritable(parser.value(m_report))) {
            printFailure(QStringLiteral("Cannot write the report to %1").arg(parser.value(m_report)));
            return false;
        }
        if (parser.isSet(m_receipt)) {
            if (const QString problem = importer::ReceiptPathProblem(parser.value(m_receipt)); !problem.isEmpty()) {
                printFailure(
                    QStringLiteral("Cannot write the receipt to %1: %2").arg(parser.value(m_receipt), problem));
                return false;
            }
        }
        const QString dbFile = parser.positionalArguments().first();
        if (!QFileInfo(dbFile).isFile()) {
            printFailure(QStringLiteral("Cannot find the database file %1").arg(dbFile));
            return false;
        }
        return readRoutes(parser);
    }

    int run(const Ready& ready) override {
        const QCommandLineParser& parser = ready.parser;
        importer::ServerSettings server = *ready.server;
        server.oneLogin = parser.isSet(m_oneLogin);
        ImportPrompt boxes(parser.isSet(m_yes));
        keepass::AccountList& accounts = ready.database->accounts;
        importer::ResumeSettings resume;
        resume.skip = parser.isSet(m_noResume) ? importer::SkipStored::Never : importer::SkipStored::Always;
        resume.databaseId = ready.database->databaseId;
        resume.rootUuid = ready.database->rootUuid;
        if (parser.isSet(m_backup)) {
            for (auto& account : accounts) {
                if (keepass::IsBackupGroup(account->GroupName())) {
                    account->setSelected(true);
                }
            }
        }

        const QString& safebox = ready.safebox;
        // A route whose group the database does not have would send nothing
        // and say nothing: most likely a typing error, found before the login.
        QList<QString> groupPaths;
        for (const auto& account : accounts) {
            if (account) {
                groupPaths.append(account->GroupPath());
            }
        }
        if (const QString missing = importer::MissingRouteGroup(m_parsedRoutes, groupPaths); !missing.isEmpty()) {
            printFailure(printable(missing));
            return ExitCannotStart;
        }
        CliFrontEnd frontEnd(boxes, accounts, stderrIsTerminal(), parser.isSet(m_strict));
        const bool dryRun = parser.isSet(m_dryRun);
        importer::TargetRules rules;
        rules.acceptId = true;
        // Without a confirmation that names the chosen safebox, a name found only
        // inside other names would be a guess. A dry run shows what --yes would
        // do, so it takes the safebox by the same rules.
        rules.acceptContainment = !parser.isSet(m_yes) && !dryRun;
        const QString receiptPath = parser.isSet(m_receipt) ? parser.value(m_receipt) : QString();
        const QString dbFile = parser.positionalArguments().first();
        if (dryRun) {
            return showDryRun(server, safebox, frontEnd, rules, resume, accounts, receiptPath, dbFile, m_parsedRoutes);
        }

        const importer::ImportResult result =
            importer::ImportAccounts(server, safebox, accounts, frontEnd, rules, resume, m_parsedRoutes);
        // A run that never began sending has its receipt too: every entry
        // not reached or unticked.
        const bool receiptWritten =
            !receiptPath.isEmpty() && writeReceipt(receiptPath, importer::ReceiptOf(result, server, dbFile, false));
        if (!frontEnd.reportShown()) {
            // Login, lookup or confirmation ended the run; its box was shown already.
            reportFailedRoute(result);
            reportNotExact(result, result.failedRoute.isEmpty() ? safebox : routeTarget(m_parsedRoutes, result), false);
            hintSafeboxes(result);
            if (result.outcome == importer::Outcome::ProblemsRefused) {
                printFailure(parser.isSet(m_strict)
                                 ? QStringLiteral("Stopped by --strict: nothing was sent")
                                 : QStringLiteral("Not confirmed: nothing was sent (use --yes to send the rest "
                                                  "without a terminal)"));
            }
            if (result.outcome == importer::Outcome::NotConfirmed) {
                printFailure(
                    QStringLiteral("Not confirmed: nothing was sent (use --yes to confirm without a terminal)"));
            }
            return ExitCannotStart;
        }
        // The text report escapes what came from the database or the server; the
        // JSON report keeps it as it is.
        importer::Report report =
            importer::ReportOf(result, printable(importer::DisplaySafeboxName(result.safeboxName)));
        for (importer::ReportFailure& failure : report.failures) {
            failure = {printable(failure.label), printable(failure.message)};
        }
        for (importer::ReportFailure& record : report.inDoubt) {
            record = {printable(record.label), printable(record.message)};
        }
        for (QString& label : report.foundStored) {
            label = printable(label);
        }
        for (QString& label : report.changed) {
            label = printable(label);
        }
        report.notice = printable(report.notice);
        report.seeReceipt = receiptWritten;
        for (const QString& line : importer::ReportLines(report)) {
            printLine(line);
        }
        std::fflush(stdout);
        if (parser.isSet(m_report) &&
            !writeJsonReport(parser.value(m_report), result, receiptWritten ? receiptPath : QString())) {
            printFailure(QStringLiteral("Cannot write the report to %1").arg(parser.value(m_report)));
            return ExitSomeFailed;
        }
        if (!receiptPath.isEmpty() && !receiptWritten) {
            return ExitSomeFailed;
        }
        const bool complete = result.outcome == importer::Outcome::Completed;
        return (!complete || result.failed > 0 || result.inDoubt > 0) ? ExitSomeFailed : ExitOk;
    }

private:
    // --route (each) and then --routes FILE, as one list; false, said on
    // stderr with the route's option or line, when one cannot be read.
    bool readRoutes(const QCommandLineParser& parser) const {
        importer::Routes given;
        for (const QString& text : parser.values(m_route)) {
            auto route = importer::ParseRoute(text, QStringLiteral("--route \"%1\"").arg(text));
            if (!route) {
                printFailure(printable(route.error()));
                return false;
            }
            given.append(route.value());
        }
        importer::Routes fromFile;
        if (parser.isSet(m_routes)) {
            auto read = importer::ReadRoutesFile(parser.value(m_routes));
            if (!read) {
                printFailure(printable(read.error()));
                return false;
            }
            fromFile = read.value();
        }
        auto all = importer::CombineRoutes(given, fromFile);
        if (!all) {
            printFailure(printable(all.error()));
            return false;
        }
        m_parsedRoutes = all.value();
        return true;
    }

    // Read once by check(), before any secret is asked for, and used by run().
    mutable importer::Routes m_parsedRoutes;
    const QCommandLineOption m_route{
        QStringLiteral("route"),
        QStringLiteral("Send a group and everything under it to a safebox: \"GROUP PATH=SAFEBOX\" (name or id, "
                       "found as --safebox is; repeatable; the longest matching path wins). Entries no route takes "
                       "go to --safebox, or without it are not sent."),
        QStringLiteral("PATH=SAFEBOX")};
    const QCommandLineOption m_routes{
        QStringLiteral("routes"),
        QStringLiteral("Routes from a file: one \"GROUP PATH = SAFEBOX\" per line, \"#\" starts a comment line."),
        QStringLiteral("FILE")};
    const QCommandLineOption m_report{QStringLiteral("report"),
                                      QStringLiteral("Also write the report as JSON to this file."),
                                      QStringLiteral("FILE.json")};
    const QCommandLineOption m_receipt{
        QStringLiteral("receipt"),
        QStringLiteral("Also write the receipt, what became of every entry, as JSON to this file (with --dry-run: "
                       "the plan)."),
        QStringLiteral("FILE.json")};
    const QCommandLineOption m_yes{QStringLiteral("yes"), QStringLiteral("Confirm the import without asking.")};
    const QCommandLineOption m_dryRun{
        QStringLiteral("dry-run"),
        QStringLiteral("Log in, find the safebox as --yes would and list what would be sent; send nothing.")};
    const QCommandLineOption m_backup{QStringLiteral("include-backup"),
                                      QStringLiteral("Tick the entries of \"Backup\" groups too.")};
    const QCommandLineOption m_strict{
        QStringLiteral("strict"),
        QStringLiteral("Send nothing when a ticked entry cannot be moved whole (an attachment too large, empty, "
                       "unnamed or unreadable).")};
    const QCommandLineOption m_noResume{QStringLiteral("no-resume"),
                                        QStringLiteral("Send the entries an earlier import stored, too.")};
    const QCommandLineOption m_oneLogin{
        QStringLiteral("one-login"),
        QStringLiteral("Log in once for the whole run (again only when the server ends the session), not once per "
                       "account: for servers whose login is slow or limited.")};
};

} // namespace

const Command importCommand{
    "import", "DB --url URL --user U (--safebox NAME|ID | --route GROUP=SAFEBOX... | --routes FILE) [OPTIONS]",
    "Store every ticked account of a KeePass database in a safebox.",
    Needs{.database = true, .server = ServerOptions::Sends::Records}, &newWork<Import>};

} // namespace cli
