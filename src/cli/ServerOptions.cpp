/*
 * Defines the command-line options for the server connection and checks their values before any
 * secret is read. The Sends mode, fixed at construction, decides whether --safebox is registered
 * and required and whether the access key is read. The loopback test and the plain-http test feed
 * the warning that prepare prints. Every member after addTo reads the same parser, once it has
 * parsed.
 */
#include "ServerOptions.h"

#include "Output.h"
#include "Secrets.h"

#include "server/Vlt.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QUrl>

namespace cli {

namespace {

bool isLoopbackHost(const QString& host) {
    const QString name = host.toLower();
    if (name == QLatin1StringView("localhost") || name.endsWith(QLatin1StringView(".localhost")) ||
        name == QLatin1StringView("::1")) {
        return true;
    }
    // 127.0.0.0/8, also written as an IPv4-mapped IPv6 address.
    QString v4 = name;
    if (v4.startsWith(QLatin1StringView("::ffff:"))) {
        // Drops the seven characters of "::ffff:" so the mapped IPv4 form goes through the same
        // dotted test.
        v4 = v4.mid(7);
    }
    const QStringList parts = v4.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return false;
    }
    for (const QString& part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        if (!ok || value < 0 || value > 255) {
            return false;
        }
    }
    // Every part has already parsed as 0 to 255 here, so only the first part's value decides.
    return parts.first().toInt() == 127;
}

// True when the address, as the server client will complete it, sends in
// clear (plain http://) to a host that is not this machine (localhost,
// 127.0.0.0/8, ::1).
bool isPlainHttpToAnotherHost(const QString& url) {
    const QUrl address(vlt::NormalizeUrl(url.trimmed(), true));
    return address.scheme().compare(QLatin1StringView("http"), Qt::CaseInsensitive) == 0 &&
           !isLoopbackHost(address.host());
}

// Before any credential is asked for or sent.
void warnIfPlainHttp(const QString& url) {
    if (isPlainHttpToAnotherHost(url)) {
        // The address comes from the command line, so it is escaped with printable before it
        // reaches the terminal.
        printError(QStringLiteral("Warning: %1 is plain http://: the password and the access key would cross the "
                                  "network unencrypted. Use https:// unless every network on the way is trusted.")
                       .arg(printable(url)));
    }
}

} // namespace

QString TlsUnavailableText() {
    return QStringLiteral(
        "TLS is not available in this libcurl (it was built without TLS support or failed to start).");
}

// Each option gets its name, its help text and, where it takes a value, the value name that help
// shows as "<URL>", "<D>" and so on.
ServerOptions::ServerOptions(Sends sends)
    : m_sends(sends), m_url(QStringLiteral("url"), QStringLiteral("Server address."), QStringLiteral("URL")),
      m_domain(QStringLiteral("domain"), QStringLiteral("Login domain."), QStringLiteral("D")),
      m_user(QStringLiteral("user"), QStringLiteral("User name."), QStringLiteral("U")),
      m_caFile(QStringLiteral("cacert"), QStringLiteral("Also trust the certificates in FILE (PEM)."),
               QStringLiteral("FILE")),
      m_safebox(
          QStringLiteral("safebox"),
          QStringLiteral("Target safebox: its whole name, the part after its last \"/\" (any letter case) or its id."),
          QStringLiteral("NAME")) {}

void ServerOptions::addTo(QCommandLineParser& parser) const {
    parser.addOptions({m_url, m_domain, m_user, m_caFile});
    // A listing command never registers --safebox, so giving it there is an unknown option at
    // parse time.
    if (m_sends == Sends::Records) {
        parser.addOption(m_safebox);
    }
}

QStringList ServerOptions::missing(const QCommandLineParser& parser) const {
    QStringList names;
    // An empty value covers both an option not given and one given as "--url=". The reported name
    // is the option's first name with "--" before it.
    for (const QCommandLineOption* option : {&m_url, &m_user}) {
        if (parser.value(*option).isEmpty()) {
            names << QStringLiteral("--") + option->names().first();
        }
    }
    // Routes name their own safeboxes; --safebox is then the fallback.
    if (m_sends == Sends::Records && !parser.isSet(m_safebox) && !parser.isSet(QStringLiteral("route")) &&
        !parser.isSet(QStringLiteral("routes"))) {
        names << QStringLiteral("--safebox");
    }
    return names;
}

std::vector<const char*> ServerOptions::secrets() const {
    // A listing needs only the password; records also need the access key.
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
    // Reached only when both checks passed, so the warning shows only for a run that goes on.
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
    // The password is asked before the access key, so prompts appear in that order; --domain may
    // stay empty, as missing never asks for it.
    server.password = readSecret("VLT_PASSWORD", QStringLiteral("Vaultora password: "));
    if (m_sends == Sends::Records) {
        server.accessKey = readSecret("VLT_ACCESS_KEY", QStringLiteral("Vaultora access key: "));
    }
    return server;
}

QString ServerOptions::safebox(const QCommandLineParser& parser) const {
    // Empty for a listing, where the option is not registered at all.
    return m_sends == Sends::Records ? parser.value(m_safebox) : QString();
}

} // namespace cli
