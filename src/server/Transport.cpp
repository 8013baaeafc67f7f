// The transport under a session: the curl handle and its options, one request performed through
// the multi handle (so that a stop is seen at once), and the callbacks that read the answer.

#include "Session.h"

#include "server/BusyWaits.h"

#include <algorithm>
#include <cstring>

namespace vlt {

namespace {

bool isSuccessStatus(long status) {
    return status >= 200 && status <= 299;
}

size_t onBody(char* data, size_t size, size_t count, void* arg) {
    auto* d = static_cast<detail::TransferState*>(arg);
    const size_t total = size * count;
    const auto bytes = static_cast<qint64>(total);
    if (!isSuccessStatus(d->status)) {
        // An error answer gives a message of a line or two: the rest of its body is not read.
        const qint64 room = MaxErrorBodyBytes - d->answerBody.size();
        if (bytes > room) {
            d->answerBody.append(data, static_cast<qsizetype>(room));
            d->errorBodyCut = true;
            return 0; // ends the transfer with CURLE_WRITE_ERROR
        }
    } else if (d->answerBody.size() + bytes > d->answerCap) {
        d->answerTooLarge = true;
        return 0;
    }
    d->answerBody.append(data, static_cast<qsizetype>(bytes));
    return total;
}

bool headerIs(const QByteArray& line, const char* name, QByteArray& value) {
    const auto length = static_cast<qsizetype>(std::strlen(name));
    if (line.size() <= length || line.at(length) != ':' || line.first(length).compare(name, Qt::CaseInsensitive) != 0) {
        return false;
    }
    value = line.mid(length + 1).trimmed();
    return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* arg) {
    auto* d = static_cast<detail::TransferState*>(arg);
    const size_t bytes = size * count;
    const QByteArray line = QByteArray(data, static_cast<qsizetype>(bytes)).trimmed();
    QByteArray value;
    if (line.startsWith("HTTP/")) {
        // A new answer begins (after an interim 100, say): forget what the previous one said.
        d->statusLine = line;
        d->location.clear();
        d->contentType.clear();
        d->retryAfter.clear();
        const QList<QByteArray> parts = line.split(' ');
        d->status = parts.size() > 1 ? parts.at(1).toLong() : 0;
    } else if (headerIs(line, "Location", value)) {
        d->location = value;
    } else if (headerIs(line, "Content-Type", value)) {
        d->contentType = value;
    } else if (headerIs(line, "Retry-After", value)) {
        d->retryAfter = value.left(64); // a date or a number: anything longer is no Retry-After
    } else if (headerIs(line, "Content-Length", value) && isSuccessStatus(d->status) &&
               value.toLongLong() > d->answerCap) {
        d->answerTooLarge = true;
        return 0; // refused before any of the body is read
    }
    return bytes;
}

// The charset parameter of a Content-Type ("text/plain; charset=ISO-8859-1"), else empty.
QByteArray charsetOf(const QByteArray& contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts.at(i).trimmed();
        if (parameter.size() > 8 && parameter.first(8).compare("charset=", Qt::CaseInsensitive) == 0) {
            QByteArray name = parameter.mid(8).trimmed();
            if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"')) {
                name = name.mid(1, name.size() - 2);
            }
            return name;
        }
    }
    return {};
}

// Stops a transfer the user cancelled. Watches an upload: nothing moved for the stall limit while its body is sent, or
// no answer within the answer limit after its last byte.
int onProgress(void* arg, curl_off_t, curl_off_t downloaded, curl_off_t uploadTotal, curl_off_t uploaded) {
    auto* d = static_cast<detail::TransferState*>(arg);
    if (d->cancelRequested()) {
        d->cancelled = true;
        return 1;
    }
    if (!d->watchUpload) {
        return 0;
    }
    const auto now = detail::TransferState::Clock::now();
    if (downloaded + uploaded != d->moved) {
        d->moved = downloaded + uploaded;
        d->movedAt = now;
    }
    if (uploadTotal > 0 && uploaded >= uploadTotal) {
        if (!d->sent) {
            d->sent = true;
            d->sentAt = now;
        }
        if (now - d->sentAt > d->answerLimit) {
            d->uploadAnswerLate = true;
            return 1;
        }
    } else if (now - d->movedAt > d->stallLimit) {
        d->uploadStalled = true;
        return 1;
    }
    return 0;
}

const QString closedWithoutAnswer = QStringLiteral("The server closed the connection without answering");
const QString stoppedByUser = QStringLiteral("Stopped by the user");

// How long the transfer loop waits for the sockets before it looks at the cancel flag again.
constexpr int cancelPollMs = 50;

bool hasControl(const QString& text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
}

} // namespace

namespace detail {

size_t BodyReader::read(char* buffer, size_t size, size_t count, void* arg) {
    auto* self = static_cast<BodyReader*>(arg);
    const curl_off_t chunk = std::min(static_cast<curl_off_t>(size * count), self->size - self->position);
    if (chunk <= 0) {
        return 0;
    }
    std::memcpy(buffer, self->data + self->position, static_cast<size_t>(chunk));
    self->position += chunk;
    self->handedOut = true;
    return static_cast<size_t>(chunk);
}

int BodyReader::seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<BodyReader*>(arg);
    if (self->handedOut) {
        if (self->resendRefused) {
            *self->resendRefused = true;
        }
        return CURL_SEEKFUNC_FAIL;
    }
    if (origin != SEEK_SET || offset < 0 || offset > self->size) {
        return CURL_SEEKFUNC_FAIL;
    }
    self->position = offset;
    return CURL_SEEKFUNC_OK;
}

} // namespace detail

bool Vlt::Impl::createHandle(QString& failure) {
    detail::EasyHandle handle(curl_easy_init());
    detail::MultiHandle driver(curl_multi_init());
    CURLSH* share = detail::sharedHandle();
    if (!handle || !driver || !share) {
        failure = QStringLiteral("Cannot create the HTTP client");
        return false;
    }
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    // Own in-memory cookie jar: the login's session cookie goes with this session's requests only.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);
    // HTTP/1.1 keeps the reason phrase in the status line that failures report.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.extraCaFile.isEmpty()) {
        // The extra bundle as file, the system's roots through their folder: both are trusted.
        char* systemPath = nullptr;
        curl_easy_getinfo(h, CURLINFO_CAPATH, &systemPath);
        const QByteArray systemDir = systemPath ? QByteArray(systemPath) : QByteArray("/etc/ssl/certs");
        curl_easy_setopt(h, CURLOPT_CAINFO, settings.extraCaFile.toLocal8Bit().constData());
        curl_easy_setopt(h, CURLOPT_CAPATH, systemDir.constData());
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Transfers may run on a helper thread: no signals for time-outs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A stop during the name lookup does not wait for the resolver thread to finish.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#endif
    transfer.answerCap = settings.maxAnswerBytes;
    easy = std::move(handle);
    multi = std::move(driver);
    return true;
}

Reply Vlt::Impl::perform(const Request& request) {
    return waitingOutBusy([&] { return performOnce(request); });
}

Reply Vlt::Impl::waitingOutBusy(const std::function<Reply()>& attempt) {
    for (int busyInARow = 0;; ++busyInARow) {
        Reply reply = attempt();
        BusyWaits* waits = settings.waits;
        if (waits == nullptr || !reply.answered || !IsBusyStatus(reply.status)) {
            return reply;
        }
        const std::optional<std::chrono::milliseconds> wait =
            waits->nextWait(reply.retryAfter, busyInARow, QDateTime::currentDateTimeUtc());
        if (!wait) {
            return reply; // the run has waited as long as it may: the server's answer stands
        }
        if (!waits->wait(*wait, transfer.cancelFlag)) {
            // The server did not act on the request, so nothing of it is in doubt.
            Reply stopped;
            stopped.cancelled = true;
            stopped.failure = stoppedByUser;
            return stopped;
        }
    }
}

Reply Vlt::Impl::performOnce(const Request& request) {
    Reply reply;
    if (!easy) {
        reply.failure = QStringLiteral("Not connected to the server");
        return reply;
    }
    if (transfer.cancelRequested()) {
        reply.cancelled = true;
        reply.failure = stoppedByUser;
        return reply;
    }
    detail::SlistHandle headers;
    bool headersOk = detail::appendHeader(headers, "Accept: */*");
    if (request.withAccessKey && !accessKey.isEmpty()) {
        // A line break in the key would start a header of its own: refuse instead of sending.
        if (hasControl(accessKey)) {
            reply.failure = QStringLiteral("The access key contains a line break or another control character");
            return reply;
        }
        headersOk = headersOk &&
                    detail::appendHeader(headers, QByteArray("VLT-Access-Code: " + accessKey.toUtf8()).constData());
    }
    // The server answers at once; waiting for "100 Continue" would only cost a round trip.
    headersOk = headersOk && detail::appendHeader(headers, "Expect:");
    if (request.kind == BodyKind::Form) {
        headersOk = headersOk && detail::appendHeader(headers, "Content-Type: application/x-www-form-urlencoded");
    } else if (request.kind == BodyKind::Raw) {
        // libcurl would label the post as a form; the server has always received these bodies without a type.
        headersOk = headersOk && detail::appendHeader(headers, "Content-Type:");
    }
    if (!headersOk) {
        reply.failure = QStringLiteral("Out of memory");
        return reply;
    }

    CURL* h = easy.get();
    const QByteArray url = (baseUrl + request.path).toUtf8();
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    switch (request.kind) {
    case BodyKind::None:
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        break;
    case BodyKind::Form:
    case BodyKind::Raw:
        // Through the reader rather than as post fields, which libcurl would silently send again.
        transfer.body = {request.body.constData(), static_cast<curl_off_t>(request.body.size()), 0, false,
                         &transfer.resendRefused};
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, detail::BodyReader::read);
        curl_easy_setopt(h, CURLOPT_READDATA, &transfer.body);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, detail::BodyReader::seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &transfer.body);
        break;
    case BodyKind::Multipart:
        curl_easy_setopt(h, CURLOPT_MIMEPOST, request.mime);
        break;
    }

    // An upload has its own limits (see onProgress); every other request ends by its deadline.
    const bool upload = request.kind == BodyKind::Multipart;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, upload ? 0L : settings.requestTimeoutMs);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, upload ? 0L : settings.lowSpeedTimeSec);
    transfer.watchUpload = upload;
    transfer.stallLimit = std::chrono::seconds(settings.lowSpeedTimeSec);
    transfer.answerLimit = std::chrono::milliseconds(settings.uploadAnswerTimeoutMs);
    transfer.moved = 0;
    transfer.movedAt = detail::TransferState::Clock::now();
    transfer.sent = transfer.uploadStalled = transfer.uploadAnswerLate = false;

    transfer.answerBody.clear();
    transfer.statusLine.clear();
    transfer.location.clear();
    transfer.contentType.clear();
    transfer.retryAfter.clear();
    transfer.status = 0;
    transfer.answerTooLarge = false;
    transfer.errorBodyCut = false;
    transfer.resendRefused = false;
    transfer.cancelled = false;
    transfer.errorBuffer[0] = '\0';
    CURLcode result = run(h);
    if (result == CURLE_WRITE_ERROR && transfer.errorBodyCut) {
        result = CURLE_OK; // the error answer came; only the rest of its body was left unread
    }

    reply.bodySent = transfer.body.handedOut;
    // Nothing of this request may stay attached to the handle.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    transfer.body = {};

    long connects = 0;
    if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) {
        newConnections += connects;
    }
    if (result != CURLE_OK) {
        if (transfer.cancelled) {
            reply.cancelled = true;
            reply.failure = stoppedByUser;
        } else if (transfer.answerTooLarge) {
            // An answer came, only too large to read.
            reply.failure = QStringLiteral("The server's answer is larger than %1 bytes").arg(transfer.answerCap);
        } else if (transfer.resendRefused || result == CURLE_GOT_NOTHING) {
            reply.failure = closedWithoutAnswer;
        } else if (transfer.uploadStalled) {
            reply.failure =
                QStringLiteral("The upload stalled: nothing moved for %1 seconds").arg(settings.lowSpeedTimeSec);
        } else if (transfer.uploadAnswerLate) {
            reply.failure = QStringLiteral("The server did not answer within %1 seconds after the upload")
                                .arg(settings.uploadAnswerTimeoutMs / 1000.0);
        } else {
            const QString detail = QString::fromUtf8(transfer.errorBuffer).trimmed();
            reply.failure = detail.isEmpty() ? QString::fromUtf8(curl_easy_strerror(result)) : detail;
        }
        // Refused, reset, name lookup, TLS, a deadline, closed or stalled: no answer came.
        reply.noAnswer = !transfer.cancelled && !transfer.answerTooLarge;
        transfer.answerBody.clear();
        return reply;
    }
    reply.answered = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.statusLine = QString::fromUtf8(transfer.statusLine);
    reply.location = QString::fromUtf8(transfer.location);
    reply.retryAfter = transfer.retryAfter;
    reply.charset = charsetOf(transfer.contentType);
    reply.body = std::move(transfer.answerBody);
    transfer.answerBody = QByteArray();
    return reply;
}

CURLcode Vlt::Impl::run(CURL* h) {
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_OK;
    int running = 1;
    while (running > 0) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                }
            }
            break;
        }
        // libcurl's progress callback sees the flag only when it runs; the name lookup and the
        // connect do not call it, so the loop looks too.
        if (transfer.cancelRequested()) {
            transfer.cancelled = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_poll(multi.get(), nullptr, 0, cancelPollMs, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    // An unfinished transfer's connection is closed here, never handed to the next request.
    curl_multi_remove_handle(multi.get(), h);
    return result;
}

} // namespace vlt
