#include "CliCommon.h"
#include "Commands.h"
#include "ServerOptions.h"

#include "import/ImportEngine.h"

#include <QCommandLineParser>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace cli {

namespace {

// The engine's side of a listing on a terminal: its boxes (the connection
// error) go to standard error.
class ListingFrontEnd : public importer::SessionFrontEnd {
public:
    prompt::Prompt& prompt() override { return m_prompt; }
    void setBusy(bool /*busy*/) override {}
    void showTlsNotice() override { printFailure(TlsUnavailableText()); }

private:
    TerminalPrompt m_prompt;
};

} // namespace

const Command safeboxesCommand{"safeboxes", "--url URL --user U [OPTIONS]",
                               "Log in to a Vaultora server and list the safeboxes with their ids.", runSafeboxes};

int runSafeboxes(const QStringList& args) {
    QCommandLineParser parser;
    ServerOptions server(ServerOptions::Sends::ListingOnly);
    server.addTo(parser);
    const QCommandLineOption jsonOption(QStringLiteral("json"),
                                        QStringLiteral("Print a JSON array of {\"name\", \"id\"}."));
    parser.addOption(jsonOption);
    if (const auto exitCode = parseCommandLine(parser, safeboxesCommand, args)) {
        return *exitCode;
    }
    if (!parser.positionalArguments().isEmpty()) {
        return usageError(safeboxesCommand,
                          QStringLiteral("Unexpected argument: ") + parser.positionalArguments().first());
    }
    if (const QStringList missing = server.missing(parser); !missing.isEmpty()) {
        return usageError(safeboxesCommand, QStringLiteral("Missing: ") + missing.join(QStringLiteral(", ")));
    }
    if (!secretsAvailable(server.secrets()) || !server.prepare(parser)) {
        return ExitCannotStart;
    }

    // The listing the window's safebox picker shows, on the same login.
    ListingFrontEnd frontEnd;
    const importer::PickerListing listing = importer::ListSafeboxesForPicker(server.readSecrets(parser), frontEnd);
    if (!listing.connected) {
        return ExitCannotStart; // the engine has shown the connection error or the TLS text
    }
    if (parser.isSet(jsonOption)) {
        QJsonArray array;
        for (const importer::SafeboxEntry& box : listing.boxes) {
            array.append(QJsonObject{{QStringLiteral("name"), box.name}, {QStringLiteral("id"), box.id}});
        }
        printLine(QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)));
    } else {
        for (const importer::SafeboxEntry& box : listing.boxes) {
            printLine(printable(importer::DisplaySafeboxName(box.name)) + QLatin1Char('\t') + QString::number(box.id));
        }
    }
    // The listing never resets the error state, so any code now is a failure somewhere in the walk:
    // what was found is printed, the failure is reported and the exit code says the list is partial.
    if (listing.errorCode != 0) {
        printFailure(importer::ListingErrorText(listing.errorCode, listing.errorMsg));
        return ExitSomeFailed;
    }
    return ExitOk;
}

} // namespace cli
