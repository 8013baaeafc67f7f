#include "CliCommon.h"
#include "Commands.h"

#include "import/ImportEngine.h"
#include "keepass/KeeDb.h"
#include "keepass/KeePassLib.h"
#include "server/Vlt.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>

#include <unistd.h>

namespace cli {

namespace {

// Set by Ctrl-C; read by the run after the current account.
std::atomic<bool> interruptRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void onInterrupt(int /*signal*/) {
    interruptRequested.store(true);
    static const char note[] = "\nStopping after the current account (Ctrl-C again to quit at once)\n";
    (void)!write(STDERR_FILENO, note, sizeof note - 1);
}

// Installs the Ctrl-C handler for the run and puts the previous one back. The
// handler resets itself after the first signal, so a second Ctrl-C ends the
// process the ordinary way.
class InterruptHandler {
public:
    InterruptHandler() {
        interruptRequested.store(false);
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        installed_ = sigaction(SIGINT, &action, &previous_) == 0;
    }
    ~InterruptHandler() {
        if (installed_) {
            sigaction(SIGINT, &previous_, nullptr);
        }
    }
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

private:
    struct sigaction previous_ {};
    bool installed_ = false;
};

// Terminal boxes, with the two questions the options answer: --yes confirms the
// import, and the abort question only comes up after Ctrl-C, which means Yes.
class ImportPrompt : public prompt::Prompt {
public:
    explicit ImportPrompt(bool assumeYes) : assumeYes_(assumeYes) {}

    prompt::Button ask(prompt::Kind kind, const QString& text, prompt::Buttons buttons) override {
        if (text == importer::AbortQuestionText()) {
            return prompt::Button::Yes;
        }
        if (assumeYes_ && buttons.testFlag(prompt::Button::Yes)) {
            return prompt::Button::Yes;
        }
        return terminal_.ask(kind, text, buttons);
    }

private:
    bool assumeYes_;
    TerminalPrompt terminal_;
};

QString formatDuration(qint64 seconds) {
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

class CliFrontEnd : public importer::FrontEnd {
public:
    CliFrontEnd(prompt::Prompt& boxes, int totalRecords, bool progressBar)
        : prompt_(boxes), totalRecords_(totalRecords), progressBar_(progressBar) {}

    prompt::Prompt& prompt() override { return prompt_; }
    void setBusy(bool /*busy*/) override {}
    void showTlsNotice() override {
        printError(QStringLiteral("Error: TLS is not available, so no secure connection can be made."));
    }
    // Ctrl-C means "stop after this account" only while accounts are being
    // sent; before that nothing was sent and it simply ends the program.
    void showProgress() override {
        visible_ = true;
        clock_.start();
        interrupts_.emplace();
    }
    void hideProgress() override {
        if (visible_ && progressBar_ && painted_) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
        visible_ = false;
        painted_ = false;
        interrupts_.reset();
    }
    void updateStatus(const QString& text, int stored, int failed) override {
        if (text.isEmpty()) {
            clearAbort();
        }
        if (!visible_ || !progressBar_) {
            return;
        }
        paint(text, stored, failed);
    }
    bool abortRequested() override { return interruptRequested.load(); }
    void clearAbort() override { interruptRequested.store(false); }
    void pumpOnce() override {}
    void accountStored(int /*index*/) override {}
    void clearReport() override { failures_.clear(); }
    void reportError(const QString& label, const QString& message) override {
        failures_.append(importer::ReportFailure{label, message});
    }
    // The text report is printed by the command once the run has returned.
    void showReport(int /*stored*/, int /*failed*/, bool /*aborted*/) override { reportShown_ = true; }

    [[nodiscard]] const QList<importer::ReportFailure>& failures() const { return failures_; }
    [[nodiscard]] bool reportShown() const { return reportShown_; }

private:
    void paint(const QString& text, int stored, int failed) {
        constexpr int barWidth = 24;
        const int done = stored + failed;
        const int total = qMax(totalRecords_, 1);
        const int filled = qMin(barWidth, done * barWidth / total);
        const double seconds = static_cast<double>(clock_.elapsed()) / 1000.0;
        const double rate = seconds > 0.0 ? done / seconds : 0.0;
        QString line = QStringLiteral("\r\033[K[") + QString(filled, QLatin1Char('#')) +
                       QString(barWidth - filled, QLatin1Char('.')) + QStringLiteral("] ") +
                       QStringLiteral("%1/%2 ok %3 failed %4 %5/s")
                           .arg(done)
                           .arg(totalRecords_)
                           .arg(stored)
                           .arg(failed)
                           .arg(rate, 0, 'f', 1);
        if (rate > 0.0 && done < totalRecords_) {
            line += QStringLiteral(" left ") + formatDuration(static_cast<qint64>((totalRecords_ - done) / rate));
        }
        line += QLatin1Char(' ') + text.left(40);
        const QByteArray bytes = line.toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
        std::fflush(stderr);
        painted_ = true;
    }

    prompt::Prompt& prompt_;
    int totalRecords_;
    bool progressBar_;
    bool visible_ = false;
    bool painted_ = false;
    QElapsedTimer clock_;
    std::optional<InterruptHandler> interrupts_;
    QList<importer::ReportFailure> failures_;
    bool reportShown_ = false;
};

// Records that a run would send: one per attachment, else one account record.
int recordsToSend(const keepass::AccountList& accounts) {
    int records = 0;
    for (const auto& account : accounts) {
        if (account && account->Selected()) {
            records += qMax(1, account->DataFilesCount());
        }
    }
    return records;
}

[[nodiscard]] bool writeJsonReport(const QString& path, const QString& safebox, int stored, int failed, bool aborted,
                                   const QList<importer::ReportFailure>& failures) {
    QJsonArray list;
    for (const auto& failure : failures) {
        list.append(
            QJsonObject{{QStringLiteral("label"), failure.label}, {QStringLiteral("message"), failure.message}});
    }
    const QJsonObject report{
        {QStringLiteral("safebox"), safebox}, {QStringLiteral("stored"), stored}, {QStringLiteral("failed"), failed},
        {QStringLiteral("aborted"), aborted}, {QStringLiteral("failures"), list},
    };
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    const QByteArray bytes = QJsonDocument(report).toJson(QJsonDocument::Indented);
    return file.write(bytes) == bytes.size() && file.flush();
}

} // namespace

int runImport(const QStringList& args) {
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption urlOption(QStringLiteral("url"), QStringLiteral("Server login address."),
                                       QStringLiteral("URL"));
    const QCommandLineOption domainOption(QStringLiteral("domain"), QStringLiteral("Login domain."),
                                          QStringLiteral("D"));
    const QCommandLineOption userOption(QStringLiteral("user"), QStringLiteral("User name."), QStringLiteral("U"));
    const QCommandLineOption safeboxOption(QStringLiteral("safebox"), QStringLiteral("Target safebox."),
                                           QStringLiteral("NAME"));
    const QCommandLineOption libraryOption(QStringLiteral("library"), QStringLiteral("KeePass library."),
                                           QStringLiteral("PATH"));
    const QCommandLineOption keyFileOption(QStringLiteral("key-file"), QStringLiteral("Key file."),
                                           QStringLiteral("FILE"));
    const QCommandLineOption cacertOption(QStringLiteral("cacert"), QStringLiteral("Extra trusted CA."),
                                          QStringLiteral("FILE"));
    const QCommandLineOption reportOption(QStringLiteral("report"), QStringLiteral("JSON report."),
                                          QStringLiteral("FILE.json"));
    const QCommandLineOption yesOption(QStringLiteral("yes"), QStringLiteral("Confirm the import."));
    const QCommandLineOption dryRunOption(QStringLiteral("dry-run"), QStringLiteral("Send nothing."));
    const QCommandLineOption backupOption(QStringLiteral("include-backup"), QStringLiteral("Tick Backup entries."));
    parser.addOptions({urlOption, domainOption, userOption, safeboxOption, libraryOption, keyFileOption, cacertOption,
                       reportOption, yesOption, dryRunOption, backupOption});
    parser.addPositionalArgument(QStringLiteral("DB"), QStringLiteral("The KeePass database (.kdb or .kdbx)."));

    if (!parser.parse(QStringList{QStringLiteral("kdb2vlt import")} + args)) {
        printError(QStringLiteral("kdb2vlt import: ") + parser.errorText());
        return ExitCannotStart;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1 || !parser.isSet(urlOption) || !parser.isSet(userOption) ||
        !parser.isSet(safeboxOption)) {
        printError(QStringLiteral("Usage: kdb2vlt import DB --url URL [--domain D] --user U --safebox NAME "
                                  "[--library PATH] [--key-file FILE] [--cacert FILE] [--yes] [--dry-run] "
                                  "[--include-backup] [--report FILE.json]"));
        return ExitCannotStart;
    }
    const QString& dbFile = positional.first();
    if (!QFileInfo(dbFile).isFile()) {
        printError(QStringLiteral("Error: Cannot find the database file %1").arg(dbFile));
        return ExitCannotStart;
    }
    QString library = parser.value(libraryOption);
    if (library.isEmpty()) {
        library = keepass::FindKeePassLib();
    }
    if (library.isEmpty()) {
        printError(QStringLiteral("Error: No KeePass library found; name one with --library PATH"));
        return ExitCannotStart;
    }
    if (parser.isSet(cacertOption)) {
        vlt::ClientSettings settings = vlt::clientSettings();
        settings.extraCaFile = parser.value(cacertOption);
        vlt::setClientSettings(settings);
    }

    const QString masterPassword = readSecret("KDB_PASSWORD", QStringLiteral("KeePass master password: "));
    importer::ServerSettings server;
    server.url = parser.value(urlOption);
    server.domain = parser.value(domainOption);
    server.userName = parser.value(userOption);
    server.password = readSecret("VLT_PASSWORD", QStringLiteral("Vaultora password: "));
    server.accessKey = readSecret("VLT_ACCESS_KEY", QStringLiteral("Vaultora access key: "));

    ImportPrompt boxes(parser.isSet(yesOption));
    keepass::AccountList accounts;
    try {
        if (!keepass::LoadKeePassDb(library, masterPassword, dbFile, accounts, boxes, parser.value(keyFileOption))) {
            return ExitCannotStart;
        }
    } catch (const keepass::DbError& error) {
        printError(QStringLiteral("Error: ") + error.message());
        return ExitCannotStart;
    }
    if (parser.isSet(backupOption)) {
        for (auto& account : accounts) {
            if (keepass::IsBackupGroup(account->Tags())) {
                account->setSelected(true);
            }
        }
    }

    const QString safebox = parser.value(safeboxOption);
    CliFrontEnd frontEnd(boxes, recordsToSend(accounts), stderrIsTerminal());

    if (parser.isSet(dryRunOption)) {
        const importer::ImportResult target = importer::ResolveTarget(server, safebox, frontEnd);
        if (target.outcome != importer::Outcome::Completed) {
            return ExitCannotStart;
        }
        printLine(
            QStringLiteral("Dry run: would import to \"%1\" (id %2):").arg(target.safeboxName).arg(target.safeboxId));
        int records = 0;
        for (const auto& account : accounts) {
            if (!account->Selected()) {
                continue;
            }
            if (account->DataFilesCount() == 0) {
                printLine(QStringLiteral("  account  ") + account->Title());
                ++records;
            }
            for (int j = 0; j < account->DataFilesCount(); ++j) {
                printLine(QStringLiteral("  file     ") + account->Title() + QStringLiteral("  File: ") +
                          account->DataFiles(j).Name());
                ++records;
            }
        }
        printLine(QStringLiteral("%1 records, nothing sent").arg(records));
        return ExitOk;
    }

    const importer::ImportResult result = importer::ImportAccounts(server, safebox, accounts, frontEnd);
    if (!frontEnd.reportShown()) {
        // Login, lookup or confirmation ended the run; its box was shown already.
        if (result.outcome == importer::Outcome::NotConfirmed) {
            printError(QStringLiteral("Not confirmed: nothing was sent (use --yes to confirm without a terminal)"));
        }
        return ExitCannotStart;
    }
    const bool aborted = result.outcome == importer::Outcome::Aborted;
    for (const QString& line :
         importer::ReportLines(safebox, result.stored, result.failed, aborted, frontEnd.failures())) {
        printLine(line);
    }
    std::fflush(stdout);
    if (parser.isSet(reportOption) && !writeJsonReport(parser.value(reportOption), result.safeboxName, result.stored,
                                                       result.failed, aborted, frontEnd.failures())) {
        printError(QStringLiteral("Error: Cannot write the report to %1").arg(parser.value(reportOption)));
        return ExitSomeFailed;
    }
    return (aborted || result.failed > 0) ? ExitSomeFailed : ExitOk;
}

} // namespace cli
