#include "Commands.h"
#include "Output.h"
#include "ServerOptions.h"
#include "Terminal.h"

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

// Lists the safeboxes the login reaches, as text or as JSON.
class Safeboxes : public Work {
public:
    void addOptions(QCommandLineParser& parser) const override { parser.addOption(m_json); }

    int run(const Ready& ready) override {
        // The listing the window's safebox picker shows, on the same login.
        ListingFrontEnd frontEnd;
        const importer::PickerListing listing = importer::ListSafeboxesForPicker(*ready.server, frontEnd);
        if (!listing.connected) {
            return ExitCannotStart; // the engine has shown the connection error or the TLS text
        }
        if (ready.parser.isSet(m_json)) {
            QJsonArray array;
            for (const importer::SafeboxEntry& box : listing.boxes) {
                array.append(QJsonObject{{QStringLiteral("name"), box.name}, {QStringLiteral("id"), box.id}});
            }
            printLine(QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)));
        } else {
            for (const importer::SafeboxEntry& box : listing.boxes) {
                printLine(printable(importer::DisplaySafeboxName(box.name)) + QLatin1Char('\t') +
                          QString::number(box.id));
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

private:
    const QCommandLineOption m_json{QStringLiteral("json"),
                                    QStringLiteral("Print a JSON array of {\"name\", \"id\"}.")};
};

} // namespace

const Command safeboxesCommand{
    "safeboxes", "--url URL --user U [OPTIONS]", "Log in to a Vaultora server and list the safeboxes with their ids.",
    Needs{.database = false, .server = ServerOptions::Sends::ListingOnly}, &newWork<Safeboxes>};

} // namespace cli
