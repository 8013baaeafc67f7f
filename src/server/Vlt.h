#pragma once

// The server client: one login session against a Vaultora server, the safebox
// listing and the record upload. Nothing here throws; every operation leaves
// its outcome in the session's error state (code, message, subject).

#include "server/ClientSettings.h"

#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>

namespace vlt {

// Codes of the error state besides the HTTP statuses.
inline constexpr int ErrorNone = 0;
// TLS could not be brought up (libcurl without TLS, or its global set-up failed); no request was made.
inline constexpr int ErrorTlsUnavailable = -999;
// A failure on our side: no connection, time-out, certificate, unreadable answer, a local check.
inline constexpr int ErrorClient = 999;
// The login was refused (303 to the failed-login page).
inline constexpr int ErrorLoginRefused = 303;

// An attachment may hold at most this many bytes (exactly this many is accepted).
inline constexpr qint64 MaxAttachmentSize = 15000000;
// The message of ErrorClient that refuses an attachment over that limit, before any request.
[[nodiscard]] QString FileSizeExceededText();

// The bytes stay in the KeePass library's memory: neither owned nor copied here.
struct Attachment {
    QString name;
    qint64 size = 0;
    const uint8_t* ptr = nullptr;
};

// The values of one account that the upload sends (the KeePass source fills them in).
struct AccountRecord {
    QString title, url, userName, password, notes, tags, description;
    QList<Attachment> attachments;
};

// Why ExportFile refuses this attachment before any request (the message of ErrorClient it
// records): over MaxAttachmentSize, or bytes that are not there. Empty when it can go, so an
// importer can leave out beforehand what would fail anyway.
[[nodiscard]] QString AttachmentRefusal(const Attachment& attachment);

struct SafeboxItem {
    QString name;
    int id = -1;
};
using SafeboxList = QList<SafeboxItem>;

// One conversation with the server. Not copyable; used by one thread at a time.
class Vlt {
public:
    // `settings` (trusted CA file, time-outs, limits) hold for the session's whole life.
    Vlt(const QString& url, const QString& domain, const QString& userName, const QString& password,
        const ClientSettings& settings = {});
    ~Vlt();
    Vlt(const Vlt&) = delete;
    Vlt& operator=(const Vlt&) = delete;

    // Logs in; true when logged in. A connected session returns true without a request.
    [[nodiscard]] bool Connect();
    void Disconnect();
    [[nodiscard]] bool IsConnected() const;

    [[nodiscard]] QString PureURL() const;
    [[nodiscard]] QString BaseURL() const;
    [[nodiscard]] QString Domain() const;
    [[nodiscard]] QString UserName() const;
    // Sent as the header "VLT-Access-Code" with every request after the login (none when empty).
    void setAccessKey(const QString& key);
    // For a session that lives longer than the server may keep its login: when on, a record request
    // (ExportAccount, ExportFile) that the server refuses as not logged in (IsNotLoggedInAnswer) logs
    // in again on the same connection and is sent once more, since a refusal means the server did not
    // act on it. A second refusal in a row is the request's failure; a request that got no answer at
    // all is never sent again. When that login fails, the session is not connected and the error
    // message reads "Not logged in: " and the login's reason. Off by default.
    void setLogInAgainWhenRefused(bool on);

    [[nodiscard]] int ErrorCode() const;
    [[nodiscard]] QString ErrorMsg() const;
    [[nodiscard]] QString ErrorSubj() const;

    // While *flag is true no request starts, and a request in flight stops within a fraction of
    // a second: the error state becomes 999 "Stopped by the user" and Cancelled() true. The flag
    // may be set from another thread; null (the default) means none. The session stays usable.
    void setCancelFlag(const std::atomic<bool>* flag);
    // True when the last recorded failure is such a stop.
    [[nodiscard]] bool Cancelled() const;
    // True when the last recorded failure is a request that got no HTTP answer at all: connection
    // refused or reset, name lookup, TLS, a deadline, the connection closed without an answer.
    // False when an answer with any status came, for local checks, and after a stop.
    [[nodiscard]] bool NoAnswer() const;

    // Fills `list` with every safebox the user can reach (depth first); always returns 0, which
    // tells nothing (callers drop it): success or failure is read from the error state, which
    // the listing never resets. An entry
    // whose name is too long is skipped with an error; past the walk's limits (requests, entries,
    // characters of names) it stops with one, keeping what was found.
    int GetSafeboxList(SafeboxList& list);

    // Creates one account record ("account-sec" when `secret`).
    [[nodiscard]] bool ExportAccount(int boxId, const AccountRecord& account, bool secret);
    // Creates the file record for attachment `index` and uploads its bytes.
    [[nodiscard]] bool ExportFile(int boxId, const AccountRecord& account, int index);
    // True when the last ExportFile created the file record but failed after it (no usable id, the
    // content upload failed): the record stays on the server without its content. Both uploads
    // clear it first.
    [[nodiscard]] bool RecordCreatedEmpty() const;
    // True when the last upload failed on the request that creates its record after that request
    // went out (its body was handed to the connection) and before an answer came: stopped by the
    // user, or the connection broke or its deadline passed. The server may hold the record. Both
    // uploads clear it first.
    [[nodiscard]] bool RecordInDoubt() const;
    // The id the server gave the record the last upload created, in decimal (an account
    // record's answer is read for it only when it is a JSON object with "id"); empty when none came.
    // Set as soon as a file record is created, so it names a record left without its content too.
    // Both uploads clear it first.
    [[nodiscard]] QString LastRecordId() const;

    // How many new connections this session's transfers have opened so far (reused ones do not
    // count); for tests and benchmarks of connection reuse.
    [[nodiscard]] long NewConnections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_d;
};

// Ensures a trailing "/" and, with `addScheme`, "https://" in front of an address that names no
// scheme ("name://" at its start).
[[nodiscard]] QString NormalizeUrl(const QString& url, bool addScheme);
// The scheme an address starts with ("ftp" of "ftp://host/"), else empty text.
[[nodiscard]] QString UrlScheme(const QString& url);
// Why a session refuses the address before any request: a scheme other than http and https (any
// letter case). Empty when the address is acceptable (no scheme means https).
[[nodiscard]] QString UrlSchemeError(const QString& url);

// False only when the login answer's Location holds both "failed" and "static/login.page".
[[nodiscard]] bool IsLoginAccepted(const QString& location);
// True for the answers that mean the session is not logged in (any more): 403 with the message key
// "m:access.denied" (any letter case), or a redirect (3xx) whose Location holds "static/login.page".
// (404 with that key is an unknown safebox or record, not a lost login.)
[[nodiscard]] bool IsNotLoggedInAnswer(int status, const QString& message, const QString& location);

// True for the server's refusal of a record name that the safebox holds already (account and file
// records), the message key as the error state keeps it, in any letter case.
[[nodiscard]] bool IsDuplicateNameMessage(const QString& message);

// Turns a server message key into English for the import report; other texts get an "Error" prefix.
[[nodiscard]] QString TranslateServerMessage(const QString& message, const QString& subject, const QString& name,
                                             int code);

// Limits that keep a broken or hostile server from taking unbounded memory or time.
// A safebox name, owner name or display name (path included) longer than this is not listed.
inline constexpr qsizetype MaxSafeboxNameLength = 4096;
// The listing walk stops, with an error, after this many entries (safeboxes and containers) or
// this many characters of display names in all.
inline constexpr qsizetype MaxListingEntries = 100000;
inline constexpr qsizetype MaxListingChars = 16 * 1024 * 1024;
// Of an error answer only this much is read; the message it gives is cut to a report line.
inline constexpr qint64 MaxErrorBodyBytes = 64 * 1024;
inline constexpr qsizetype MaxErrorMessageLength = 300;

} // namespace vlt
