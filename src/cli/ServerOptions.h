#pragma once

#include "import/ImportEngine.h"

#include <QCommandLineOption>
#include <QString>
#include <QStringList>

#include <vector>

class QCommandLineParser;

namespace cli {

// What a command shows instead of "Connection error: %s" when TLS cannot be
// brought up. The desktop tool points the user at a download page for missing
// TLS libraries; here TLS comes from the libcurl the program was built with,
// so the only remedy is another libcurl.
[[nodiscard]] QString TlsUnavailableText();

// The server side of every command that logs in: --url, --domain, --user and
// --cacert, the password (VLT_PASSWORD) and the access key (VLT_ACCESS_KEY),
// each from the environment or the terminal, and where records are sent the
// target, --safebox. The driver (Driver.h) calls the steps in this order:
// addTo, missing (a usage error), secrets (for secretsAvailable), prepare,
// readSecrets.
class ServerOptions {
public:
    // What the command sends. Records carry the access key; a listing goes
    // without one, as the window's safebox picker lists before the key is
    // typed, so it neither needs nor asks for it.
    enum class Sends { Records, ListingOnly };
    explicit ServerOptions(Sends sends);

    // Adds --url, --domain, --user and --cacert, then --safebox when the
    // command sends records.
    void addTo(QCommandLineParser& parser) const;
    // "--url" and "--user" for each of them that is not given, or given
    // empty; then "--safebox" when records are sent and it is not given.
    [[nodiscard]] QStringList missing(const QCommandLineParser& parser) const;
    // VLT_PASSWORD, and VLT_ACCESS_KEY when the command sends records.
    [[nodiscard]] std::vector<const char*> secrets() const;
    // Before any secret is asked for: an address with a scheme other than
    // http and https is refused (vlt::UrlSchemeError), and a --cacert that is not a file is
    // refused ("Cannot read the certificate file %s"; returns false, and the
    // command ends with ExitCannotStart); readSecrets gives one that is to
    // every session. Then the warning about plain http to another host.
    [[nodiscard]] bool prepare(const QCommandLineParser& parser) const;
    // The settings every session of the command is made from, with the
    // secrets read from the environment or the terminal.
    [[nodiscard]] importer::ServerSettings readSecrets(const QCommandLineParser& parser) const;
    // The target safebox's name or id, as given (empty unless records are sent).
    [[nodiscard]] QString safebox(const QCommandLineParser& parser) const;

private:
    Sends m_sends;
    QCommandLineOption m_url;
    QCommandLineOption m_domain;
    QCommandLineOption m_user;
    QCommandLineOption m_caFile;
    QCommandLineOption m_safebox;
};

} // namespace cli
