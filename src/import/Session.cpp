#include "import/Session.h"

#include "import/FrontEnd.h"
#include "server/Vlt.h"

namespace importer {

std::unique_ptr<vlt::Vlt> NewSession(const ServerSettings& settings) {
    return std::make_unique<vlt::Vlt>(settings.url, settings.domain, settings.userName, settings.password,
                                      settings.client);
}

bool ConnectSession(vlt::Vlt& session, FrontEnd& frontEnd) {
    bool connected = false;
    frontEnd.runBlocking([&] { connected = session.Connect(); });
    return connected;
}

void ShowConnectionError(const vlt::Vlt& session, FrontEnd& frontEnd) {
    frontEnd.setBusy(false);
    if (session.ErrorCode() == vlt::ErrorTlsUnavailable) {
        frontEnd.showTlsNotice();
    } else {
        frontEnd.prompt().error(ConnectionErrorText(session.ErrorMsg()));
    }
}

QString ConnectionErrorText(const QString& errorMsg) {
    return QStringLiteral("Connection error: %1").arg(errorMsg);
}

} // namespace importer
