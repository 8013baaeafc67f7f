#include "CliCommon.h"
#include "Commands.h"

#include "import/ImportEngine.h"
#include "server/Vlt.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace cli {

namespace {

// The desktop tool points the user at a download page for missing TLS libraries; here TLS comes
// from the libcurl the program was built with, so the only remedy is another libcurl.
const QString tlsNotice =
    QStringLiteral("TLS is not available in this libcurl (it was built without TLS support or failed to start).");

} // namespace

const Command safeboxesCommand{"safeboxes", "--url URL --user U [OPTIONS]",
                               "Log in to a Vaultora server and list the safeboxes with their ids.", runSafeboxes};

int runSafeboxes(const QStringList& args) {
    QCommandLineParser parser;
    const QCommandLineOption urlOption(QStringLiteral("url"), QStringLiteral("Server address."), QStringLiteral("URL"));
    const QCommandLineOption domainOption(QStringLiteral("domain"), QStringLiteral("Login domain."),
                                          QStringLiteral("D"));
    const QCommandLineOption userOption(QStringLiteral("user"), QStringLiteral("User name."), QStringLiteral("U"));
    const QCommandLineOption jsonOption(QStringLiteral("json"),
                                        QStringLiteral("Print a JSON array of {\"name\", \"id\"}."));
    const QCommandLineOption caOption(
        QStringLiteral("cacert"), QStringLiteral("Also trust the certificates in FILE (PEM)."), QStringLiteral("FILE"));
    parser.addOptions({urlOption, domainOption, userOption, jsonOption, caOption});
    if (const auto exitCode = parseCommandLine(parser, safeboxesCommand, args)) {
        return *exitCode;
    }
    if (!parser.positionalArguments().isEmpty()) {
        return usageError(safeboxesCommand,
                          QStringLiteral("Unexpected argument: ") + parser.positionalArguments().first());
    }
    const QString url = parser.value(urlOption);
    const QString user = parser.value(userOption);
    if (url.isEmpty() || user.isEmpty()) {
        return usageError(safeboxesCommand, QStringLiteral("--url and --user are required"));
    }
    // The listing works without an access key: without a terminal an unset
    // one is none.
    if (!secretsAvailable({"VLT_PASSWORD"})) {
        return ExitCannotStart;
    }
    vlt::ClientSettings client;
    if (parser.isSet(caOption)) {
        const QString caFile = parser.value(caOption);
        if (!QFileInfo(caFile).isFile()) {
            printFailure(QStringLiteral("Cannot read the certificate file ") + caFile);
            return ExitCannotStart;
        }
        client.extraCaFile = caFile;
    }

    warnIfPlainHttp(url);
    const QString password = readSecret("VLT_PASSWORD", QStringLiteral("Server password: "));
    // Listing works without a key; an empty answer sends none.
    const QString accessKey = readSecret("VLT_ACCESS_KEY", QStringLiteral("Access key (Enter for none): "));

    vlt::Vlt session(url, parser.value(domainOption), user, password, client);
    session.setAccessKey(accessKey);
    if (!session.Connect()) {
        if (session.ErrorCode() == vlt::ErrorTlsUnavailable) {
            printFailure(tlsNotice);
        } else {
            printFailure(importer::ConnectionErrorText(session.ErrorMsg()));
        }
        return ExitCannotStart;
    }

    vlt::SafeboxList boxes;
    (void)session.GetSafeboxList(boxes);
    if (parser.isSet(jsonOption)) {
        QJsonArray array;
        for (const vlt::SafeboxItem& box : boxes) {
            array.append(QJsonObject{{QStringLiteral("name"), box.name}, {QStringLiteral("id"), box.id}});
        }
        printLine(QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)));
    } else {
        for (const vlt::SafeboxItem& box : boxes) {
            printLine(printable(box.name) + QLatin1Char('\t') + QString::number(box.id));
        }
    }
    // The listing never resets the error state, so any code now is a failure somewhere in the walk:
    // what was found is printed, the failure is reported and the exit code says the list is partial.
    if (session.ErrorCode() != vlt::ErrorNone) {
        printFailure(importer::ListingErrorText(session.ErrorCode(), session.ErrorMsg()));
        return ExitSomeFailed;
    }
    return ExitOk;
}

} // namespace cli
