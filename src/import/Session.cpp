#include "import/Session.h"

#include "import/FrontEnd.h"
#include "server/Vlt.h"

namespace importer {

std::unique_ptr<vlt::Vlt> NewSession(const ServerSettings& settings) {
    return std::make_unique<vlt::Vlt>(settings.url, settings.domain, settings.userName, settings.password,
                                      settings.client);
}

bool ConnectSession(vlt::Vlt& session, SessionFrontEnd& frontEnd) {
    bool connected = false;
    frontEnd.runBlocking([&] { connected = session.Connect(); });
    return connected;
}

namespace {

// TLS libraries' words for a first answer that is no TLS at all: what a plain
// HTTP server sends back to a TLS greeting (OpenSSL, then GnuTLS).
bool answeredWithoutTls(const QString& errorMsg) {
    return errorMsg.contains(QLatin1StringView("wrong version number"), Qt::CaseInsensitive) ||
           errorMsg.contains(QLatin1StringView("unexpected TLS packet"), Qt::CaseInsensitive) ||
           errorMsg.contains(QLatin1StringView("TLS packet with unexpected length"), Qt::CaseInsensitive);
}

} // namespace

QString ConnectionHint(const vlt::Vlt& session) {
    if (session.ErrorCode() == vlt::ErrorLoginRefused) {
        return QStringLiteral("Check the user name, the domain and the password.");
    }
    if (session.ErrorCode() == vlt::ErrorClient &&
        vlt::UrlScheme(session.BaseURL()).compare(QLatin1StringView("https"), Qt::CaseInsensitive) == 0 &&
        answeredWithoutTls(session.ErrorMsg())) {
        return QStringLiteral("The server does not speak HTTPS at this address; if it serves plain HTTP, the "
                              "address starts with http://.");
    }
    return {};
}

void ShowConnectionError(const vlt::Vlt& session, SessionFrontEnd& frontEnd) {
    frontEnd.setBusy(false);
    if (session.ErrorCode() == vlt::ErrorTlsUnavailable) {
        frontEnd.showTlsNotice();
        return;
    }
    // The reason a person can act on goes under the error, as a database's does.
    const QString hint = ConnectionHint(session);
    frontEnd.prompt().error(ConnectionErrorText(session.ErrorMsg()) +
                            (hint.isEmpty() ? QString() : QLatin1Char('\n') + hint));
}

QString ConnectionErrorText(const QString& errorMsg) {
    return QStringLiteral("Connection error: %1").arg(errorMsg);
}

BusyCursor::BusyCursor(SessionFrontEnd& frontEnd) : m_frontEnd(frontEnd) {
    m_frontEnd.setBusy(true);
}

BusyCursor::~BusyCursor() {
    // A front-end call must not throw out of a destructor; the error that
    // unwinds the listing is the one that counts.
    try {
        m_frontEnd.setBusy(false);
    } catch (...) {
    }
}

} // namespace importer
