#pragma once

// The engine's server sessions: what they are made from, the login through
// the front end, and the box a failed login shows. The run and the picker
// both open theirs here.

#include "server/ClientSettings.h"

#include <QString>

#include <memory>

namespace vlt {
class Vlt;
}

namespace importer {

class SessionFrontEnd;

// The values of the main window's server fields (or the command line's
// options). A session is created from the first four and `client`; the access
// key is given to every session after its login.
struct ServerSettings {
    QString url, domain, userName, password, accessKey;
    vlt::ClientSettings client; // trusted CA file, time-outs, limits of every session
    // The run stores every account through one session, logged in once after
    // the target is resolved and again only when the server refuses it as
    // not logged in (vlt::Vlt::setLogInAgainWhenRefused), instead of a fresh
    // session per account: for servers whose login is slow or throttled.
    bool oneLogin = false;
};

// A new session, not logged in and without the access key.
[[nodiscard]] std::unique_ptr<vlt::Vlt> NewSession(const ServerSettings& settings);
// Logs the session in through the front end's runBlocking.
[[nodiscard]] bool ConnectSession(vlt::Vlt& session, SessionFrontEnd& frontEnd);
// After a failed login: the TLS notice when the TLS layer is missing, else
// "Connection error: %s" (ConnectionErrorText) with ConnectionHint, when there
// is one, as its second line; the cursor is normal first.
void ShowConnectionError(const vlt::Vlt& session, SessionFrontEnd& frontEnd);
// What the user can do about a failed login: check the credentials when the
// server refused them, use http:// when an https:// address reached a plain
// HTTP server. Empty when there is nothing to add to the error.
[[nodiscard]] QString ConnectionHint(const vlt::Vlt& session);

[[nodiscard]] QString ConnectionErrorText(const QString& errorMsg);

// The wait cursor for a login and a listing: set when made, the normal cursor
// back on every way out, exceptions included.
class BusyCursor {
public:
    explicit BusyCursor(SessionFrontEnd& frontEnd);
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
    ~BusyCursor();

private:
    SessionFrontEnd& m_frontEnd;
};

} // namespace importer
