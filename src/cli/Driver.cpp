#include "Driver.h"

#include "Commands.h"
#include "DatabaseOptions.h"
#include "Output.h"
#include "Secrets.h"
#include "ServerOptions.h"
#include "Usage.h"

#include <QCommandLineParser>

#include <optional>
#include <vector>

namespace cli {

namespace {

// Step 1 past the parse: the positional arguments and what is missing.
std::optional<int> checkUsage(const Command& command, const QCommandLineParser& parser,
                              const std::optional<ServerOptions>& server,
                              const std::optional<DatabaseOptions>& database) {
    const QStringList positional = parser.positionalArguments();
    const qsizetype taken = command.needs.database ? 1 : 0;
    if (positional.size() > taken) {
        return usageError(command, QStringLiteral("Unexpected argument: ") + positional.at(taken));
    }
    if (database) {
        if (const QString problem = database->usageProblem(parser); !problem.isEmpty()) {
            return usageError(command, problem);
        }
    }
    QStringList missing;
    if (command.needs.database && positional.isEmpty()) {
        missing << QStringLiteral("DB");
    }
    if (server) {
        missing << server->missing(parser);
    }
    if (missing.isEmpty()) {
        return std::nullopt;
    }
    if (!server && missing == QStringList{QStringLiteral("DB")}) {
        return usageError(command, QStringLiteral("No database file given"));
    }
    return usageError(command, QStringLiteral("Missing: ") + missing.join(QStringLiteral(", ")));
}

} // namespace

int runCommand(const Command& command, const QStringList& args) {
    std::optional<ServerOptions> server;
    if (command.needs.server) {
        server.emplace(*command.needs.server);
    }
    std::optional<DatabaseOptions> database;
    if (command.needs.database) {
        database.emplace();
    }
    const std::unique_ptr<Work> work = command.makeWork();

    QCommandLineParser parser;
    if (server) {
        server->addTo(parser);
    }
    if (database) {
        database->addTo(parser);
    }
    work->addOptions(parser);
    if (const auto exitCode = parseCommandLine(parser, command, args)) {
        return *exitCode;
    }
    if (const auto exitCode = checkUsage(command, parser, server, database)) {
        return *exitCode;
    }

    // The master password (unless a key file alone opens the database), then
    // the server's: one message names every one that is missing.
    std::vector<const char*> secrets;
    if (database) {
        secrets = database->secrets(parser);
    }
    if (server) {
        for (const char* name : server->secrets()) {
            secrets.push_back(name);
        }
    }
    if (!secretsAvailable(secrets) || !work->check(parser)) {
        return ExitCannotStart;
    }
    if ((database && !database->findLibrary(parser)) || (server && !server->prepare(parser))) {
        return ExitCannotStart;
    }

    std::optional<keepass::LoadedDatabase> loaded;
    if (database) {
        database->readPassword(parser);
        loaded = database->load(parser, parser.positionalArguments().first());
        if (!loaded) {
            return ExitCannotStart;
        }
    }
    // Asked for only once the database is open: a wrong master password
    // shows before the server's secrets are typed. secretsAvailable above has
    // already ended a run without a terminal that lacks one.
    std::optional<importer::ServerSettings> settings;
    if (server) {
        settings = server->readSecrets(parser);
    }

    const Ready ready{parser, loaded ? &*loaded : nullptr, settings ? &*settings : nullptr,
                      server ? server->safebox(parser) : QString()};
    return work->run(ready);
}

} // namespace cli
