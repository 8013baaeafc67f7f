#include "ServerOptions.h"

#include "CliCommon.h"

#include "server/Vlt.h"

#include <QCommandLineParser>
#include <QFileInfo>

namespace cli {

QString TlsUnavailableText() {
    return QStringLiteral(
        "TLS is not available in this libcurl (it was built without TLS support or failed to start).");
}

ServerOptions::ServerOptions(Sends sends)
    : sends_(sends), url_(QStringLiteral("url"), QStringLiteral("Server address."), QStringLiteral("URL")),
      domain_(QStringLiteral("domain"), QStringLiteral("Login domain."), QStringLiteral("D")),
      user_(QStringLiteral("user"), QStringLiteral("User name."), QStringLiteral("U")),
      caFile_(QStringLiteral("cacert"), QStringLiteral("Also trust the certificates in FILE (PEM)."),
              QStringLiteral("FILE")) {}

void ServerOptions::addTo(QCommandLineParser& parser) const {
    parser.addOptions({url_, domain_, user_, caFile_});
}

QStringList ServerOptions::missing(const QCommandLineParser& parser) const {
    QStringList names;
    for (const QCommandLineOption* option : {&url_, &user_}) {
        if (parser.value(*option).isEmpty()) {
            names << QStringLiteral("--") + option->names().first();
        }
    }
    return names;
}

std::vector<const char*> ServerOptions::secrets() const {
    if (sends_ == Sends::ListingOnly) {
        return {"VLT_PASSWORD"};
    }
    return {"VLT_PASSWORD", "VLT_ACCESS_KEY"};
}

bool ServerOptions::prepare(const QCommandLineParser& parser) const {
    if (parser.isSet(caFile_)) {
        const QString caFile = parser.value(caFile_);
        // Found out here rather than as a failed handshake that blames the server.
        if (!QFileInfo(caFile).isFile()) {
            printFailure(QStringLiteral("Cannot read the certificate file ") + caFile);
            return false;
        }
    }
    warnIfPlainHttp(parser.value(url_));
    return true;
}

importer::ServerSettings ServerOptions::readSecrets(const QCommandLineParser& parser) const {
    importer::ServerSettings server;
    server.url = parser.value(url_);
    server.domain = parser.value(domain_);
    server.userName = parser.value(user_);
    if (parser.isSet(caFile_)) {
        server.client.extraCaFile = parser.value(caFile_);
    }
    server.password = readSecret("VLT_PASSWORD", QStringLiteral("Vaultora password: "));
    if (sends_ == Sends::Records) {
        server.accessKey = readSecret("VLT_ACCESS_KEY", QStringLiteral("Vaultora access key: "));
    }
    return server;
}

} // namespace cli
