// The session: the login, its error state and its settings. The transport under it is in
// Transport.cpp.

#include "Session.h"

#include "FormEncoding.h"

#include <QLatin1StringView>

#include <algorithm>

namespace vlt {

namespace {

const QString loginPath = QStringLiteral("api/login");

bool hasControlOrBlank(const QString& text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() <= 0x20 || c.unicode() == 0x7F; });
}

} // namespace

QString NormalizeUrl(const QString& url, bool addScheme) {
    QString result = url;
    // Only a scheme in front counts ("http" in a path or a host name does not), and an address
    // without one is taken as https: a password must not go in clear because a scheme was left out.
    const bool hasScheme = result.startsWith(QLatin1StringView("http://"), Qt::CaseInsensitive) ||
                           result.startsWith(QLatin1StringView("https://"), Qt::CaseInsensitive);
    if (addScheme && !hasScheme) {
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
    : d(std::make_unique<Impl>()) {
    d->settings = settings;
    d->pureUrl = NormalizeUrl(url, false);
    d->baseUrl = NormalizeUrl(url, true);
    d->domain = domain;
    d->userName = userName;
    d->password = password;
}

Vlt::~Vlt() {
    Disconnect();
}

void Vlt::Disconnect() {
    d->easy.reset();
    d->multi.reset();
}

bool Vlt::IsConnected() const {
    return d->easy != nullptr;
}

QString Vlt::PureURL() const {
    return d->pureUrl;
}
QString Vlt::BaseURL() const {
    return d->baseUrl;
}
QString Vlt::Domain() const {
    return d->domain;
}
QString Vlt::UserName() const {
    return d->userName;
}
void Vlt::setAccessKey(const QString& key) {
    d->accessKey = key;
}
int Vlt::ErrorCode() const {
    return d->errorCode;
}
QString Vlt::ErrorMsg() const {
    return d->errorMsg;
}
QString Vlt::ErrorSubj() const {
    return d->errorSubj;
}
void Vlt::setCancelFlag(const std::atomic<bool>* flag) {
    d->transfer.cancelFlag = flag;
}
bool Vlt::Cancelled() const {
    return d->cancelled;
}
bool Vlt::NoAnswer() const {
    return d->noAnswer;
}
long Vlt::NewConnections() const {
    return d->newConnections;
}

bool Vlt::Connect() {
    if (d->easy) {
        return true;
    }
    // TLS comes first for every address, plain http ones too, as the callers show the TLS
    // notice for this code alone.
    if (d->settings.simulateTlsUnavailable || !detail::ensureCurlReady()) {
        d->setError(ErrorTlsUnavailable, {});
        return false;
    }
    // A blank or control character would let the address reach beyond the request line.
    if (hasControlOrBlank(d->baseUrl)) {
        d->setError(ErrorClient, QStringLiteral("The server address contains a blank or a control character"));
        return false;
    }
    QString failure;
    if (!d->createHandle(failure)) {
        d->setError(ErrorClient, failure);
        return false;
    }

    Request login;
    login.kind = BodyKind::Form;
    login.path = loginPath;
    login.body = detail::formBody(detail::loginFields(d->domain, d->userName, d->password));
    login.withAccessKey = false;
    const Reply reply = d->perform(login);

    bool accepted = false;
    if (!reply.answered) {
        d->setNoReply(reply);
    } else if (reply.status == 200 || reply.status == 303) {
        accepted = IsLoginAccepted(reply.location);
        if (!accepted) {
            if (reply.status == 303) {
                d->setError(ErrorLoginRefused, QStringLiteral("Cannot authenticate username or password"));
            } else {
                d->setError(static_cast<int>(reply.status), reply.statusLine);
            }
        }
    } else {
        d->setError(static_cast<int>(reply.status), reply.statusLine);
    }
    if (!accepted) {
        Disconnect();
    }
    return accepted;
}

} // namespace vlt
