// The session: the login, its error state and its settings. The transport under it is in
// Transport.cpp.

#include "Session.h"

#include "FormEncoding.h"
#include "TlsReady.h"

#include <QLatin1StringView>
#include <QRegularExpression>

#include <algorithm>

namespace vlt {

namespace {

const QString loginPath = QStringLiteral("api/login");

bool hasControlOrBlank(const QString& text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() <= 0x20 || c.unicode() == 0x7F; });
}

} // namespace

QString UrlScheme(const QString& url) {
    // "host:8443/" has no "//" after its colon, so it is a host and a port, not a scheme.
    static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://"));
    const QRegularExpressionMatch match = scheme.match(url);
    return match.hasMatch() ? match.captured(1) : QString();
}

QString UrlSchemeError(const QString& url) {
    const QString scheme = UrlScheme(url);
    if (scheme.isEmpty() || scheme.compare(QLatin1StringView("http"), Qt::CaseInsensitive) == 0 ||
        scheme.compare(QLatin1StringView("https"), Qt::CaseInsensitive) == 0) {
        return {};
    }
    return QStringLiteral("The server address must start with https:// or http://, not %1://").arg(scheme);
}

QString NormalizeUrl(const QString& url, bool addScheme) {
    QString result = url;
    // Only a scheme in front counts ("http" in a path or a host name does not), and an address
    // without one is taken as https: a password must not go in clear because a scheme was left out.
    // One with another scheme keeps it, and the session refuses it (UrlSchemeError).
    if (addScheme && UrlScheme(result).isEmpty()) {
        result.prepend(QLatin1StringView("https://"));
    }
    if (!result.endsWith(QLatin1Char('/'))) {
        result.append(QLatin1Char('/'));
    }
    return result;
}

QString Vlt::Impl::capped(const QString& text) {
    if (text.size() <= MaxErrorMessageLength) {
        return text;
    }
    qsizetype cut = MaxErrorMessageLength - 1;
    if (text.at(cut - 1).isHighSurrogate()) {
        --cut;
    }
    return text.left(cut) + QChar(u'\u2026');
}

bool IsLoginAccepted(const QString& location) {
    return !(location.contains(QLatin1StringView("failed"), Qt::CaseInsensitive) &&
             location.contains(QLatin1StringView("static/login.page"), Qt::CaseInsensitive));
}

Vlt::Vlt(const QString& url, const QString& domain, const QString& userName, const QString& password,
         const ClientSettings& settings)
    : m_d(std::make_unique<Impl>()) {
    m_d->settings = settings;
    m_d->pureUrl = NormalizeUrl(url, false);
    m_d->baseUrl = NormalizeUrl(url, true);
    m_d->domain = domain;
    m_d->userName = userName;
    m_d->password = password;
}

Vlt::~Vlt() {
    Disconnect();
}

void Vlt::Disconnect() {
    m_d->easy.reset();
    m_d->multi.reset();
}

bool Vlt::IsConnected() const {
    return m_d->easy != nullptr;
}

QString Vlt::PureURL() const {
    return m_d->pureUrl;
}
QString Vlt::BaseURL() const {
    return m_d->baseUrl;
}
QString Vlt::Domain() const {
    return m_d->domain;
}
QString Vlt::UserName() const {
    return m_d->userName;
}
void Vlt::setAccessKey(const QString& key) {
    m_d->accessKey = key;
}
int Vlt::ErrorCode() const {
    return m_d->errorCode;
}
QString Vlt::ErrorMsg() const {
    return m_d->errorMsg;
}
QString Vlt::ErrorSubj() const {
    return m_d->errorSubj;
}
void Vlt::setCancelFlag(const std::atomic<bool>* flag) {
    m_d->transfer.cancelFlag = flag;
}
bool Vlt::Cancelled() const {
    return m_d->cancelled;
}
bool Vlt::NoAnswer() const {
    return m_d->noAnswer;
}
long Vlt::NewConnections() const {
    return m_d->newConnections;
}

bool Vlt::Connect() {
    if (m_d->easy) {
        return true;
    }
    // TLS comes first for every address, plain http ones too, as the callers show the TLS
    // notice for this code alone.
    if (!detail::tlsReady()) {
        m_d->setError(ErrorTlsUnavailable, {});
        return false;
    }
    // libcurl speaks many protocols; a session speaks to a web server only.
    if (const QString refused = UrlSchemeError(m_d->baseUrl); !refused.isEmpty()) {
        m_d->setError(ErrorClient, refused);
        return false;
    }
    // A blank or control character would let the address reach beyond the request line.
    if (hasControlOrBlank(m_d->baseUrl)) {
        m_d->setError(ErrorClient, QStringLiteral("The server address contains a blank or a control character"));
        return false;
    }
    QString failure;
    if (!m_d->createHandle(failure)) {
        m_d->setError(ErrorClient, failure);
        return false;
    }

    if (!m_d->logIn()) {
        Disconnect();
        return false;
    }
    return true;
}

void Vlt::setLogInAgainWhenRefused(bool on) {
    m_d->logInAgain = on;
}

bool Vlt::Impl::logIn() {
    Request login;
    login.kind = BodyKind::Form;
    login.path = loginPath;
    login.body = detail::formBody(detail::loginFields(domain, userName, password));
    login.withAccessKey = false;
    const Reply reply = perform(login);

    bool accepted = false;
    if (!reply.answered) {
        setNoReply(reply);
    } else if (reply.status == 200 || reply.status == 303) {
        accepted = IsLoginAccepted(reply.location);
        if (!accepted) {
            if (reply.status == 303) {
                setError(ErrorLoginRefused, QStringLiteral("Cannot authenticate username or password"));
            } else {
                setError(static_cast<int>(reply.status), reply.statusLine);
            }
        }
    } else {
        setError(static_cast<int>(reply.status), reply.statusLine);
    }
    return accepted;
}

} // namespace vlt
