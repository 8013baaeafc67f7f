#pragma once

// What a session is told about its connections: the extra CA file to trust, its time-outs and
// limits. A value handed to each session when it is made; nothing process-wide.

#include <QString>
#include <QtGlobal>

namespace vlt {

class BusyWaits;

// How long a run waits for a server that answers 429 or 503 (it did not act on the request)
// before it sends the request again: the server's Retry-After, else firstWaitMs doubled for each
// such answer in a row; no wait longer than maxWaitMs, all of a run's waits within maxTotalMs.
struct BusyLimits {
    long firstWaitMs = 1000;
    long maxWaitMs = 60 * 1000;
    long maxTotalMs = 10 * 60 * 1000;
};

// Defaults of the settings below.
inline constexpr int MaxListingRequests = 10000;
inline constexpr long RequestTimeoutMs = 2 * 60 * 1000;
inline constexpr long UploadAnswerTimeoutMs = 5 * 60 * 1000;

// Certificate and host name verification are never switched off: `extraCaFile` is trusted in
// addition to the system's roots.
struct ClientSettings {
    QString extraCaFile;
    long connectTimeoutMs = 15000;
    // A transfer that moves less than 1 byte/s for this many seconds is aborted; for an upload
    // this holds while its body is being sent.
    long lowSpeedTimeSec = 30;
    // Every request ends by this deadline: the login, each listing, each record post.
    long requestTimeoutMs = RequestTimeoutMs;
    // An upload has no overall deadline while its body is sent (a large file on a slow line); once
    // the last byte went out, the server has this long to answer (it may scan the file first).
    long uploadAnswerTimeoutMs = UploadAnswerTimeoutMs;
    // The listing walk makes at most this many requests.
    int maxListingRequests = MaxListingRequests;
    // Answers larger than this are refused (the answers we read are small JSON texts).
    qint64 maxAnswerBytes = 16 * 1024 * 1024;
    // The bounds of a run's waits for a busy server (BusyWaits takes them).
    BusyLimits busy;
    // The run's waits, shared by every session of the run; not owned, and it must outlive them.
    // Null: a 429 or 503 answer is not waited out (a listing outside a run, say) and stands.
    BusyWaits* waits = nullptr;
};

} // namespace vlt
