#include "RecordUpload.h"

#include "FormEncoding.h"
#include "JsonText.h"
#include "Session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <cstring>

namespace vlt {

namespace detail {

QString secureNote(const AccountRecord& account) {
    QString note;
    if (!account.url.isEmpty()) {
        note += QStringLiteral("Address = ") + account.url + QStringLiteral("\r\n");
    }
    if (!account.userName.isEmpty()) {
        note += QStringLiteral("Login = ") + account.userName + QStringLiteral("\r\n");
    }
    if (!account.password.isEmpty()) {
        note += QStringLiteral("Password = ") + account.password + QStringLiteral("\r\n");
    }
    return note;
}

QString fileRecordName(const QString& title, int index) {
    if (index <= 0) {
        return title;
    }
    return title + QStringLiteral(" - file_") + QString::number(index + 1);
}

QString bareFileName(const QString& name) {
    const auto isSeparator = [](QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); };
    QString rest = name;
    // KeePass ran on Windows: a drive ("C:") is a folder part too.
    if (rest.size() >= 2 && rest.at(1) == QLatin1Char(':') && rest.at(0).unicode() < 0x80 && rest.at(0).isLetter()) {
        rest.remove(0, 2);
    }
    // A name that ends in a separator ("scans/") is named by its last folder: never an empty filename.
    while (!rest.isEmpty() && isSeparator(rest.back())) {
        rest.chop(1);
    }
    const qsizetype cut = std::max(rest.lastIndexOf(QLatin1Char('/')), rest.lastIndexOf(QLatin1Char('\\')));
    rest.remove(0, cut + 1);
    return rest.isEmpty() ? QStringLiteral("attachment") : rest;
}

QByteArray accountToJson(const AccountRecord& account) {
    JsonObjectWriter json;
    json.add("template", QStringLiteral("account"))
        .add("name", account.title)
        .add("serverAddress", account.url)
        .add("loginName", account.userName)
        .add("description", account.description)
        .add("tags", account.tags)
        .add("note", account.notes)
        .add("password", account.password)
        .add("passwordRe", account.password);
    return json.text();
}

QByteArray fileToJson(const AccountRecord& account, int index, const QString& accessKey) {
    const QString fileName =
        index >= 0 && index < account.attachments.size() ? account.attachments.at(index).name : QString();
    JsonObjectWriter json;
    json.add("template", QStringLiteral("file"))
        .add("name", fileRecordName(account.title, index))
        .add("description", account.description)
        .add("file", fileName)
        .add("access_key", accessKey)
        .add("note", account.notes)
        .add("tags", account.tags)
        .add("sec-note", secureNote(account));
    return json.text();
}

bool parseServerError(const QByteArray& body, ServerError& out, const QByteArray& charset) {
    // Error bodies seldom declare a charset, and the server writes UTF-8; one that is declared
    // (and known) is followed, and the JSON reader then gets the text as UTF-8.
    QStringDecoder declared(charset.constData());
    const bool recode = !charset.isEmpty() && declared.isValid();
    const QString text = recode ? QString(declared(body)) : QString::fromUtf8(body);
    if (text.startsWith(QLatin1StringView("err,"), Qt::CaseInsensitive)) {
        out.message = text.mid(4);
        out.subject.clear();
        return true;
    }
    const QJsonDocument document = parseAnswer(recode ? text.toUtf8() : body);
    const QJsonValue messages = document.object().value(QLatin1StringView("msg"));
    if (!messages.isArray() || messages.toArray().isEmpty() || !messages.toArray().first().isObject()) {
        return false;
    }
    const QJsonObject first = messages.toArray().first().toObject();
    const QString severity = jsonMemberText(first.value(QLatin1StringView("severity")));
    // Without a message there is nothing to report but the status line, which then serves better.
    if (severity.compare(QLatin1StringView("ERROR"), Qt::CaseInsensitive) != 0 ||
        !first.contains(QLatin1StringView("message"))) {
        return false;
    }
    out.message = jsonMemberText(first.value(QLatin1StringView("message")));
    out.subject = jsonMemberText(first.value(QLatin1StringView("subject")));
    return true;
}

} // namespace detail

QString FileSizeExceededText() {
    return QStringLiteral("File size exceeded limit (%1)").arg(MaxAttachmentSize);
}

QString AttachmentRefusal(const Attachment& attachment) {
    if (attachment.size > MaxAttachmentSize) {
        return FileSizeExceededText();
    }
    if (attachment.size < 0 || (attachment.size > 0 && attachment.ptr == nullptr)) {
        return QStringLiteral("The attachment \"%1\" has no data").arg(attachment.name);
    }
    return QString();
}

namespace {

QString accountPath(int boxId, bool secret) {
    return QStringLiteral("safe/boxes/%1/records/%2")
        .arg(boxId)
        .arg(secret ? QStringLiteral("account-sec") : QStringLiteral("account"));
}
QString filePath(int boxId) {
    return QStringLiteral("safe/boxes/%1/records/file").arg(boxId);
}
QString uploadPath(int recordId) {
    return QStringLiteral("safe/records/%1/upload/file").arg(recordId);
}

// The attachment is read straight from the KeePass library's memory while libcurl sends it.
struct AttachmentReader {
    const uint8_t* data = nullptr;
    curl_off_t size = 0;
    curl_off_t position = 0;
    bool* resendRefused = nullptr;

    static size_t read(char* buffer, size_t size, size_t count, void* arg) {
        auto* self = static_cast<AttachmentReader*>(arg);
        const auto wanted = static_cast<curl_off_t>(size * count);
        const curl_off_t chunk = std::min(wanted, self->size - self->position);
        if (chunk <= 0) {
            return 0;
        }
        std::memcpy(buffer, self->data + self->position, static_cast<size_t>(chunk));
        self->position += chunk;
        return static_cast<size_t>(chunk);
    }
    // libcurl asks a part to rewind only once it has begun to send it, that is to send the whole
    // upload again on a new connection after the first one closed without an answer: the server
    // may already hold the bytes, so the upload fails instead (an empty file included).
    static int seek(void* arg, curl_off_t, int) {
        *static_cast<AttachmentReader*>(arg)->resendRefused = true;
        return CURL_SEEKFUNC_FAIL;
    }
};

bool setPartHeaders(curl_mimepart* part, const char* contentType, const char* transferEncoding) {
    detail::SlistHandle headers;
    if (!detail::appendHeader(headers, contentType) || !detail::appendHeader(headers, transferEncoding)) {
        return false;
    }
    // The part takes the list over.
    if (curl_mime_headers(part, headers.get(), 1) != CURLE_OK) {
        return false;
    }
    (void)headers.release();
    return true;
}

} // namespace

void Vlt::Impl::recordFailure(const Reply& reply) {
    if (!reply.answered) {
        setNoReply(reply);
        return;
    }
    detail::ServerError serverError;
    if (detail::parseServerError(reply.body, serverError, reply.charset)) {
        errorCode = static_cast<int>(reply.status);
        errorMsg = capped(serverError.message);
        errorSubj = capped(serverError.subject);
    } else {
        setError(static_cast<int>(reply.status), reply.statusLine);
    }
}

bool IsNotLoggedInAnswer(int status, const QString& message, const QString& location) {
    if (status == 403) {
        return message.compare(QLatin1StringView("m:access.denied"), Qt::CaseInsensitive) == 0;
    }
    return status >= 300 && status <= 399 &&
           location.contains(QLatin1StringView("static/login.page"), Qt::CaseInsensitive);
}

Reply Vlt::Impl::performLoggedIn(const std::function<Reply()>& send) {
    Reply reply = send();
    if (!logInAgain || !reply.answered) {
        return reply;
    }
    detail::ServerError refusal;
    if (reply.status == 403 && !detail::parseServerError(reply.body, refusal, reply.charset)) {
        return reply;
    }
    if (!IsNotLoggedInAnswer(static_cast<int>(reply.status), refusal.message, reply.location)) {
        return reply;
    }
    // The new login's cookie takes the place of the old one in this handle's jar.
    if (!logIn()) {
        Reply failed;
        failed.failure = QStringLiteral("Not logged in: ") + errorMsg;
        failed.cancelled = cancelled;
        failed.noAnswer = noAnswer;
        easy.reset();
        multi.reset();
        return failed;
    }
    return send();
}

bool Vlt::RecordCreatedEmpty() const {
    return m_d->recordCreatedEmpty;
}

bool Vlt::RecordInDoubt() const {
    return m_d->recordInDoubt;
}

QString Vlt::LastRecordId() const {
    return m_d->lastRecordId;
}

namespace {

// A record request that went out and got no answer, for whatever reason: the server may have
// stored the record before the answer was lost.
bool inDoubt(const Reply& reply) {
    return !reply.answered && reply.bodySent && (reply.cancelled || reply.noAnswer);
}

} // namespace

bool Vlt::ExportAccount(int boxId, const AccountRecord& account, bool secret) {
    m_d->resetError();
    m_d->recordCreatedEmpty = false;
    m_d->recordInDoubt = false;
    m_d->lastRecordId.clear();
    Request request;
    request.kind = BodyKind::Raw;
    request.path = accountPath(boxId, secret);
    request.body = detail::accountToJson(account);
    const Reply reply = m_d->performLoggedIn([&] { return m_d->perform(request); });
    if (reply.isSuccess()) {
        // Only the receipt reads it: an answer without a usable id still stores the record.
        const QJsonObject answer = detail::parseAnswer(reply.body).object();
        const QString idText = detail::jsonMemberText(answer.value(QLatin1StringView("id")));
        if (const std::optional<int> recordId = detail::decimalInt(idText)) {
            m_d->lastRecordId = QString::number(*recordId);
        }
        return true;
    }
    m_d->recordFailure(reply);
    m_d->recordInDoubt = inDoubt(reply);
    return false;
}

bool Vlt::ExportFile(int boxId, const AccountRecord& account, int index) {
    m_d->resetError();
    m_d->recordCreatedEmpty = false;
    m_d->recordInDoubt = false;
    m_d->lastRecordId.clear();
    if (index < 0 || index >= account.attachments.size()) {
        m_d->setError(ErrorClient, QStringLiteral("The account has no attachment %1").arg(index));
        return false;
    }
    const Attachment& attachment = account.attachments.at(index);
    if (const QString refusal = AttachmentRefusal(attachment); !refusal.isEmpty()) {
        m_d->setError(ErrorClient, refusal);
        return false;
    }

    Request record;
    record.kind = BodyKind::Raw;
    record.path = filePath(boxId);
    record.body = detail::fileToJson(account, index, m_d->accessKey);
    const Reply recordReply = m_d->performLoggedIn([&] { return m_d->perform(record); });
    if (!recordReply.isSuccess()) {
        m_d->recordFailure(recordReply);
        m_d->recordInDoubt = inDoubt(recordReply);
        return false;
    }
    // From here on a failure leaves the record on the server, empty; nothing is undone.
    m_d->recordCreatedEmpty = true;
    const QJsonObject answer = detail::parseAnswer(recordReply.body).object();
    if (!answer.contains(QLatin1StringView("id"))) {
        m_d->setError(ErrorClient, QStringLiteral("Cannot get file id"));
        return false;
    }
    const QString idText = detail::jsonMemberText(answer.value(QLatin1StringView("id")));
    const std::optional<int> recordId = detail::decimalInt(idText);
    if (!recordId) {
        m_d->setError(ErrorClient, QStringLiteral("The file id \"%1\" is not a whole number").arg(idText));
        return false;
    }
    m_d->lastRecordId = QString::number(*recordId);

    // Built anew for each sending: a part that was read cannot be read again (AttachmentReader::seek).
    const auto sendUpload = [&]() {
        Reply failed;
        detail::MimeHandle mime(m_d->newMime());
        if (!mime) {
            failed.failure = QStringLiteral("Out of memory");
            return failed;
        }
        // The part is declared quoted-printable, so its value is sent that way.
        const QByteArray accessCode = detail::quotedPrintable(m_d->accessKey.toUtf8());
        // libcurl copies a name given as C text: a NUL in it would cut it short, so it goes as "_".
        QString fileName = detail::bareFileName(attachment.name);
        fileName.replace(QChar(u'\0'), QLatin1Char('_'));
        const QByteArray fileNameBytes = fileName.toUtf8();
        AttachmentReader reader{attachment.ptr, static_cast<curl_off_t>(attachment.size), 0,
                                &m_d->transfer.resendRefused};

        curl_mimepart* codePart = curl_mime_addpart(mime.get());
        curl_mimepart* filePart = curl_mime_addpart(mime.get());
        const bool built =
            codePart && filePart && curl_mime_name(codePart, "KQD-Access-Code") == CURLE_OK &&
            curl_mime_data(codePart, accessCode.constData(), static_cast<size_t>(accessCode.size())) == CURLE_OK &&
            setPartHeaders(codePart, "Content-Type: text/plain", "Content-Transfer-Encoding: quoted-printable") &&
            curl_mime_name(filePart, "file") == CURLE_OK &&
            curl_mime_filename(filePart, fileNameBytes.constData()) == CURLE_OK &&
            curl_mime_data_cb(filePart, reader.size, AttachmentReader::read, AttachmentReader::seek, nullptr,
                              &reader) == CURLE_OK &&
            setPartHeaders(filePart, "Content-Type: binary", "Content-Transfer-Encoding: binary");
        if (!built) {
            failed.failure = QStringLiteral("Cannot build the upload of \"%1\"").arg(fileName);
            return failed;
        }

        Request upload;
        upload.kind = BodyKind::Multipart;
        upload.path = uploadPath(*recordId);
        upload.mime = mime.get();
        return m_d->performOnce(upload);
    };
    const Reply uploadReply = m_d->performLoggedIn([&] { return m_d->waitingOutBusy(sendUpload); });
    if (!uploadReply.isSuccess()) {
        m_d->recordFailure(uploadReply);
        return false;
    }
    m_d->recordCreatedEmpty = false;
    return true;
}

} // namespace vlt
