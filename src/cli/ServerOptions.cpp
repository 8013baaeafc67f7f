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
    : m_sends(sends), m_url(QStringLiteral("url"), QStringLiteral("Server address."), QStringLiteral("URL")),
      m_domain(QStringLiteral("domain"), QStringLiteral("Login domain."), QStringLiteral("D")),
      m_user(QStringLiteral("user"), QStringLiteral("User name."), QStringLiteral("U")),
      m_caFile(QStringLiteral("cacert"), QStringLiteral("Also trust the certificates in FILE (PEM)."),
               QStringLiteral("FILE")) {}

void ServerOptions::addTo(QCommandLineParser& parser) const {
    parser.addOptions({m_url, m_domain, m_user, m_caFile});
}

QStringList ServerOptions::missing(const QCommandLineParser& parser) const {
    QStringList names;
    for (const QCommandLineOption* option : {&m_url, &m_user}) {
        if (parser.value(*option).isEmpty()) {
            names << QStringLiteral("--") + option->names().first();
        }
    }
    return names;
}

std::vector<const char*> ServerOptions::secrets() const {
    if (m_sends == Sends::ListingOnly) {
        return {"VLT_PASSWORD"};
    }
    return {"VLT_PASSWORD", "VLT_ACCESS_KEY"};
}

bool ServerOptions::prepare(const QCommandLineParser& parser) const {
    // Every session would refuse it; said before a secret is asked for.
    if (const QString refused = vlt::UrlSchemeError(parser.value(m_url)); !refused.isEmpty()) {
        printFailure(refused);
        return false;
    }
    if (parser.isSet(m_caFile)) {
        const QString caFile = parser.value(m_caFile);
        // Found out here rather than as a failed handshake that blames the server.
        if (!QFileInfo(caFile).isFile()) {
            printFailure(QStringLiteral("Cannot read the certificate file ") + caFile);
            return false;
        }
    }
    warnIfPlainHttp(parser.value(m_url));
    return true;
}

importer::ServerSettings ServerOptions::readSecrets(const QCommandLineParser& parser) const {
    importer::ServerSettings server;
    server.url = parser.value(m_url);
    server.domain = parser.value(m_domain);
    server.userName = parser.value(m_user);
    if (parser.isSet(m_caFile)) {
        server.client.extraCaFile = parser.value(m_caFile);
    }
    server.password = readSecret("VLT_PASSWORD", QStringLiteral("Vaultora password: "));
    if (m_sends == Sends::Records) {
        server.accessKey = readSecret("VLT_ACCESS_KEY", QStringLiteral("Vaultora access key: "));
    }
    return server;
}

} // namespace cli
