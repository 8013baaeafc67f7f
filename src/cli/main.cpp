#include "Commands.h"
#include "Driver.h"
#include "Output.h"
#include "Secrets.h"
#include "Usage.h"

#include "import/ProcessGuard.h"

#include <QCoreApplication>
#include <QStringList>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace {

// Every command, in the order the overview lists them.
const cli::Command* const commands[] = {&cli::listCommand, &cli::safeboxesCommand, &cli::importCommand};

const cli::Command* findCommand(const QString& name) {
    for (const cli::Command* command : commands) {
        if (name == QLatin1StringView(command->name)) {
            return command;
        }
    }
    return nullptr;
}

// "help" alone is the overview; "help COMMAND" is that command's own help.
int runHelp(const QStringList& args) {
    // "help --help" (or "help help") asks for the help of help: the overview.
    const QStringList aboutHelp{QStringLiteral("--help"), QStringLiteral("-h"), QStringLiteral("-help"),
                                QStringLiteral("help")};
    if (args.isEmpty() || (args.size() == 1 && aboutHelp.contains(args.first()))) {
        cli::printLine(cli::overview(commands));
        return cli::ExitOk;
    }
    const cli::Command* command = args.size() == 1 ? findCommand(args.first()) : nullptr;
    if (command == nullptr) {
        cli::printFailure(args.size() == 1 ? QStringLiteral("Unknown command: ") + args.first()
                                           : QStringLiteral("help takes one command"));
        cli::printError(QStringLiteral("Usage: kdb2vlt help [COMMAND]"));
        return cli::ExitCannotStart;
    }
    return cli::runCommand(*command, QStringList{QStringLiteral("--help")});
}

// Listing or importing a large database allocates tens of megabytes in small
// pieces, and every first touch of a 4 KiB page is a fault (on virtual
// machines a costly one: a third of the time of a 10,000-entry list). So the
// heap grows ahead in one step, on huge pages where the kernel offers them
// (transparent huge pages in madvise mode), is not given back half-way, and
// keeps the large blocks (a growing list, the output) instead of mapping fresh
// pages for each.
void prepareHeap() {
    constexpr size_t kAhead = size_t{64} << 20;
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
    (void)mallopt(M_TOP_PAD, static_cast<int>(kAhead));
    const auto start = reinterpret_cast<uintptr_t>(sbrk(0));
    // Written to, so that the compiler cannot drop the pair of calls.
    auto* grow = static_cast<volatile char*>(std::malloc(kHugePage));
    if (grow == nullptr) {
        return;
    }
    grow[0] = 0;
    const auto end = reinterpret_cast<uintptr_t>(sbrk(0));
    std::free(const_cast<char*>(grow));
    const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = end & ~(kHugePage - 1);
    if (last > first) {
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

} // namespace

int main(int argc, char** argv) {
    prepareHeap();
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
    if (args.isEmpty()) {
        // Not asked for: a usage error, so on standard error.
        cli::printError(cli::overview(commands));
        return cli::ExitCannotStart;
    }
    const QString first = args.takeFirst();
    if (first == QStringLiteral("help")) {
        return runHelp(args);
    }
    if (first == QStringLiteral("--help") || first == QStringLiteral("-h")) {
        return runHelp({});
    }
    if (first == QStringLiteral("--version")) {
        cli::printLine(QStringLiteral("kdb2vlt " KEEPASSTOVLT_VERSION));
        return cli::ExitOk;
    }
    if (const cli::Command* command = findCommand(first)) {
        return cli::runCommand(*command, args);
    }
    cli::printFailure(QStringLiteral("Unknown command: ") + first);
    cli::printError(QStringLiteral("Usage: kdb2vlt COMMAND [OPTIONS]; \"kdb2vlt help\" lists the commands."));
    return cli::ExitCannotStart;
}
