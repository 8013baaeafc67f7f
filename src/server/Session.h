#pragma once

// The inside of a session, shared by the login, the listing and the upload modules.

#include "CurlHandles.h"
#include "server/Vlt.h"

#include <QByteArray>
#include <QSet>
#include <QString>

namespace vlt {

struct Reply {
    bool answered = false; // false: no answer (transport failure, local refusal)
    QString failure;       // why there is no answer
    long status = 0;
    QString statusLine; // as received, e.g. "HTTP/1.1 303 See Other"
    QString location;
    QByteArray body;
    bool isSuccess() const { return answered && status >= 200 && status <= 299; }
};

enum class BodyKind {
    None, // GET
    Form, // the login: application/x-www-form-urlencoded
    Raw,  // a JSON post: sent without any Content-Type
    Multipart,
};

struct Request {
    BodyKind kind = BodyKind::None;
    QString path;              // relative to the base address
    QByteArray body;           // Form and Raw
    curl_mime* mime = nullptr; // Multipart; owned by the caller
    bool withAccessKey = true;
};

namespace detail {
// A request body read from memory while libcurl sends it. When a kept-alive connection closes
// without an answer, libcurl rewinds the body to send the whole request again on a new
// connection; once bytes of it went to the first connection the server may already have acted
// on them (a record stored), so that rewind is refused and the request fails instead.
struct BodyReader {
    const char* data = nullptr;
    curl_off_t size = 0;
    curl_off_t position = 0;
    bool handedOut = false;
    bool* resendRefused = nullptr;

    static size_t read(char* buffer, size_t size, size_t count, void* arg);
    static int seek(void* arg, curl_off_t offset, int origin);
};

// Filled by the transfer callbacks.
struct TransferState {
    QByteArray answerBody, statusLine, location;
    qint64 answerCap = 0;
    bool answerTooLarge = false;
    bool resendRefused = false; // libcurl wanted to send a body a second time
    BodyReader body;            // of Form and Raw requests
    char errorBuffer[CURL_ERROR_SIZE] = {};
};
} // namespace detail

struct Vlt::Impl {
    QString pureUrl, baseUrl, domain, userName, password, accessKey;
    int errorCode = ErrorNone;
    QString errorMsg, errorSubj;
    detail::EasyHandle easy; // null while not connected
    long newConnections = 0;

    detail::TransferState transfer;

    void setError(int code, const QString& message) {
        errorCode = code;
        errorMsg = message;
        errorSubj.clear();
    }
    void resetError() { setError(ErrorNone, {}); }

    [[nodiscard]] bool createHandle(QString& failure);
    Reply perform(const Request& request);
    [[nodiscard]] curl_mime* newMime() const { return curl_mime_init(easy.get()); }

    // Listing (SafeboxDirectory.cpp).
    bool readSafeboxes(const QString& parentPath, SafeboxList& list, int folderId, int depth, QSet<int>& visited);

    // Upload failure handling (RecordUpload.cpp): the error body when recognised, else the status line.
    void recordFailure(const Reply& reply);
};

} // namespace vlt
