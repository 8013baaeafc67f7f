#pragma once

// Waiting for a server that asks to wait: an answer 429 (too many requests) or 503 (unavailable)
// means the server did not act on the request, so it is sent again after a wait. The waits of one
// run are counted and bounded together, whichever of its sessions met them.

#include "server/ClientSettings.h"

#include <QByteArray>
#include <QDateTime>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace vlt {

// True for the answers that ask the client to wait and send again.
[[nodiscard]] bool IsBusyStatus(long status);

// A Retry-After value as a wait from now: whole seconds ("120") or an HTTP date (a date already
// past is no wait). Nothing when the value is neither, so the caller falls back on its own.
[[nodiscard]] std::optional<std::chrono::milliseconds> RetryAfterWait(const QByteArray& value, const QDateTime& now);

// The wait before the next attempt after the busyInARow-th busy answer in a row (0 for the first):
// Retry-After when it says, else limits.firstWaitMs doubled each time; never over limits.maxWaitMs.
[[nodiscard]] std::chrono::milliseconds BusyWait(const QByteArray& retryAfter, int busyInARow, const QDateTime& now,
                                                 const BusyLimits& limits);

// The waits of one run, shared by its sessions (ClientSettings::waits). Used by one thread at a
// time: a session's request runs on whichever thread the front end chose, and the run reads the
// counts only once that call has ended.
class BusyWaits {
public:
    explicit BusyWaits(const BusyLimits& limits = {});

    // Called as a wait begins with its length in whole seconds (rounded up), on the thread of the
    // request; the front end tells the user.
    std::function<void(int seconds)> onWait;
    // Raised: a wait ends at once (the user asked to stop), and so does a session's cancel flag.
    const std::atomic<bool>* stopFlag = nullptr;

    // The wait the run may still spend after a busy answer, or nothing when it would take the run
    // past limits.maxTotalMs: the answer then stands. A wait shorter than a second counts as one
    // against that bound, so a server that asks for no wait at all cannot keep a run forever.
    [[nodiscard]] std::optional<std::chrono::milliseconds> nextWait(const QByteArray& retryAfter, int busyInARow,
                                                                    const QDateTime& now) const;
    // Spends the wait, in short slices that watch both flags; false when one of them ended it.
    [[nodiscard]] bool wait(std::chrono::milliseconds length, const std::atomic<bool>* cancelFlag);

    [[nodiscard]] int count() const { return m_count; }
    [[nodiscard]] std::chrono::milliseconds waited() const { return m_waited; }

private:
    BusyLimits m_limits;
    int m_count = 0;
    std::chrono::milliseconds m_waited{0};
    std::chrono::milliseconds m_charged{0}; // against maxTotalMs
};

} // namespace vlt
