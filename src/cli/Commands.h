#pragma once

#include "ServerOptions.h"

#include "import/ImportEngine.h"
#include "keepass/KeeDb.h"

#include <QString>

#include <memory>
#include <optional>

class QCommandLineParser;

// The sub-commands of kdb2vlt. A command declares what it needs and does its
// own work; the driver (Driver.h) does everything else the same way for
// every command: help and usage, the checks, the secrets, the load. Its exit
// code: 0 success, 1 some records failed or the run was aborted, 2 could not
// start.
namespace cli {

// What a command needs before its work can begin.
struct Needs {
    // A database: the DB argument (and no other), --library, --key-file and
    // the master password; the database is loaded before the work begins.
    bool database = false;
    // A server: --url, --domain, --user, --cacert and the server's secrets
    // (and --safebox where records are sent); the work gets the settings its
    // sessions log in with.
    std::optional<ServerOptions::Sends> server;
};

// What the driver hands a command's work: what its Needs asked for.
struct Ready {
    const QCommandLineParser& parser;
    // The loaded database, when the command needs one.
    keepass::LoadedDatabase* database = nullptr;
    // With the secrets read, when the command needs a server.
    const importer::ServerSettings* server = nullptr;
    // The --safebox given, when the command sends records.
    QString safebox;
};

// One run of a command: its own options, its own checks and its own work.
class Work {
public:
    Work() = default;
    virtual ~Work() = default;
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

    // Its help lists them after the options of what the command needs.
    virtual void addOptions(QCommandLineParser& /*parser*/) const {}
    // After the usage checks and secretsAvailable, before the library search
    // and the server's address. Prints why the command cannot start and
    // returns false: it then ends with ExitCannotStart, before any secret is
    // asked for.
    [[nodiscard]] virtual bool check(const QCommandLineParser& /*parser*/) const { return true; }
    [[nodiscard]] virtual int run(const Ready& ready) = 0;
};

// A command's makeWork.
template <class CommandWork> [[nodiscard]] std::unique_ptr<Work> newWork() {
    return std::make_unique<CommandWork>();
}

struct Command {
    const char* name;
    // What follows "kdb2vlt NAME" in the usage line: what the command cannot
    // do without, then [OPTIONS]; the help lists every option.
    const char* synopsis;
    // One sentence, in the overview and at the top of the command's help.
    const char* summary;
    Needs needs;
    std::unique_ptr<Work> (*makeWork)();
};

extern const Command listCommand;
extern const Command safeboxesCommand;
extern const Command importCommand;

} // namespace cli
