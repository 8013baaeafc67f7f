#include "CliCommon.h"
#include "Commands.h"

#include "import/ProcessGuard.h"

#include <QCoreApplication>
#include <QStringList>

#include <csignal>

namespace {

const char* const usageText = "Usage: kdb2vlt COMMAND [OPTIONS]\n"
                              "Moves the entries of a KeePass database (.kdb or .kdbx) into a Vaultora safebox.\n"
                              "\n"
                              "Commands:\n"
                              "  list DB [--library PATH] [--key-file FILE] [--json] [--show-passwords]\n"
                              "        Print the accounts that the database holds.\n"
                              "  safeboxes --url URL [--domain D] --user U [--json] [--cacert FILE]\n"
                              "        Log in and list the safeboxes with their ids.\n"
                              "  import DB --url URL [--domain D] --user U --safebox NAME|ID [--library PATH]\n"
                              "         [--key-file FILE] [--cacert FILE] [--yes] [--dry-run] [--include-backup]\n"
                              "         [--report FILE.json]\n"
                              "        Store every ticked account of the database in the safebox.\n"
                              "\n"
                              "Secrets never come from the command line: KDB_PASSWORD, VLT_PASSWORD and\n"
                              "VLT_ACCESS_KEY are read from the environment, else asked without echo.\n"
                              "--cacert adds a CA certificate to the system's trusted roots (certificates and\n"
                              "host names are always verified). libcurl honours https_proxy and no_proxy.\n"
                              "\n"
                              "Exit codes: 0 all stored, 1 some records failed or the run was aborted,\n"
                              "2 the command could not start.\n";

} // namespace

int main(int argc, char** argv) {
    // Before any secret is read: no core file, no tracing by other processes,
    // and the secrets out of the environment.
    (void)importer::ProtectProcessMemory();
    cli::takeSecretsFromEnvironment();
    // A closed output (a pager quit early, "| head") must not kill a run
    // half-way: writes then fail with EPIPE, and the import still ends and
    // writes its --report.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kdb2vlt"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KEEPASSTOVLT_VERSION));

    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    if (args.isEmpty() || args.first() == QStringLiteral("--help") || args.first() == QStringLiteral("-h")) {
        cli::printLine(QString::fromUtf8(usageText));
        return args.isEmpty() ? cli::ExitCannotStart : cli::ExitOk;
    }
    if (args.first() == QStringLiteral("--version")) {
        cli::printLine(QStringLiteral("kdb2vlt " KEEPASSTOVLT_VERSION));
        return cli::ExitOk;
    }
    const QString command = args.takeFirst();
    if (command == QStringLiteral("list")) {
        return cli::runList(args);
    }
    if (command == QStringLiteral("safeboxes")) {
        return cli::runSafeboxes(args);
    }
    if (command == QStringLiteral("import")) {
        return cli::runImport(args);
    }
    cli::printError(QStringLiteral("Unknown command: ") + command);
    cli::printError(QString::fromUtf8(usageText));
    return cli::ExitCannotStart;
}
