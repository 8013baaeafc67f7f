#pragma once

// The inside of a session, shared by the login, the transport, the listing and the upload modules.

#include "CurlHandles.h"
#include "server/Vlt.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>

namespace vlt {

struct Reply {
    bool answered = false;  // false: no answer (transport failure, local refusal, stop)
    bool cancelled = false; // stopped through the cancel flag
    bool noAnswer = false;  // the transport failed before any answer came
    bool bodySent = false;  // body bytes went to the connection: the request may have arrived
    QString failure;        // why there is no answer
    long status = 0;
    QString statusLine; // as received, e.g. "HTTP/1.1 303 See Other"
    QString location;
    QByteArray retryAfter; // of a 429 or 503 answer: how long the server asks the client to wait
    QByteArray charset;    // declared in the answer's Content-Type, else empty
    QByteArray body;
    [[nodiscard]] bool isSuccess() const { return answered && status >= 200 && status <= 299; }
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
    using Clock = std::chrono::steady_clock;

    QByteArray answerBody, statusLine, location, contentType, retryAfter;
    long status = 0; // of the answer whose head is being read
    qint64 answerCap = 0;
    bool answerTooLarge = false;
    bool errorBodyCut = false;  // an error answer's body was read only as far as MaxErrorBodyBytes
    bool resendRefused = false; // libcurl wanted to send a body a second time
    BodyReader body;            // of Form and Raw requests

    // The upload's own time limits, watched by the progress callback (libcurl's low-speed limit
    // would also end the server's silence while it scans the file).
    bool watchUpload = false;
    Clock::duration stallLimit{}, answerLimit{};
    curl_off_t moved = 0;
    Clock::time_point movedAt, sentAt;
    bool sent = false, uploadStalled = false, uploadAnswerLate = false;

    const std::atomic<bool>* cancelFlag = nullptr;
    bool cancelled = false;
    [[nodiscard]] bool cancelRequested() const { return cancelFlag && cancelFlag->load(std::memory_order_relaxed); }

    char errorBuffer[CURL_ERROR_SIZE] = {};
};
} // namespace detail

struct Vlt::Impl {
    QString pureUrl, baseUrl, domain, userName, password, accessKey;
    int errorCode = ErrorNone;
    QString errorMsg, errorSubj;
    bool cancelled = false; // the recorded failure is a stop by the user
    bool noAnswer = false;  // the recorded failure is a request without any answer
    bool recordCreatedEmpty = false;
    bool recordInDoubt = false;
    QString lastRecordId;
    detail::EasyHandle easy;   // null while not connected
    detail::MultiHandle multi; // drives the transfers of `easy`, so that a stop is seen at once
    ClientSettings settings;   // given when the session was made
    long newConnections = 0;
    bool logInAgain = false; // setLogInAgainWhenRefused

    detail::TransferState transfer;

    void setError(int code, const QString& message) {
        errorCode = code;
        errorMsg = capped(message);
        errorSubj.clear();
        cancelled = false;
        noAnswer = false;
    }
    // A request that got no answer: 999 with the reason.
    void setNoReply(const Reply& reply) {
        setError(ErrorClient, reply.failure);
        cancelled = reply.cancelled;
        noAnswer = reply.noAnswer;
    }
    // A message or subject from the server is cut so that a report line stays short.
    [[nodiscard]] static QString capped(const QString& text);
    void resetError() { setError(ErrorNone, {}); }

    // The login request on the handle there is; the error state says why it failed (Vlt.cpp).
    [[nodiscard]] bool logIn();

    // Transport (Transport.cpp).
    [[nodiscard]] bool createHandle(QString& failure);
    // One request; a busy answer (429, 503) is waited out and the request sent again while the
    // run's waits allow (settings.waits; none: the answer stands).
    [[nodiscard]] Reply perform(const Request& request);
    [[nodiscard]] Reply performOnce(const Request& request);
    // The same for a request that must be built anew for each attempt (a multipart body is read
    // only once): attempt() builds and performs it.
    [[nodiscard]] Reply waitingOutBusy(const std::function<Reply()>& attempt);
    [[nodiscard]] CURLcode run(CURL* h); // one transfer through `multi`, watching the cancel flag
    [[nodiscard]] curl_mime* newMime() const { return curl_mime_init(easy.get()); }

    // Listing (SafeboxDirectory.cpp).
    struct Walk;
    [[nodiscard]] bool readSafeboxes(const QString& parentPath, SafeboxList& list, int folderId, int depth, Walk& walk);

    // A refused upload or listing (RecordUpload.cpp): the error body when recognised, else the status line.
    void recordFailure(const Reply& reply);
    // One record request made by `send` (RecordUpload.cpp), made once more after a new login when
    // logInAgain is on and the server refused it as not logged in. When that login fails the session
    // is no longer connected and the answer is a failure without any answer that names the login's reason.
    [[nodiscard]] Reply performLoggedIn(const std::function<Reply()>& send);
};

} // namespace vlt
