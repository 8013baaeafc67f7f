#pragma once

// The pace of a run as its front ends show it: the progress window's title
// ("Importing - 42 accounts/s, about 3 min left"), kdb2vlt's progress line on
// a terminal, the report's rate, and the line shown while the server asks
// the run to wait.

#include <QString>
#include <QtGlobal>

namespace importer {

// How far the loop over the accounts has come: the ticked accounts it has
// tried (stored, failed or in doubt) of those it sends, and the time since
// it began.
struct RunPace {
    int done = 0;
    int total = 0;
    qint64 elapsedMs = 0;
};

// The rate and the time left are told only once this many accounts are
// done: the first ones, with their logins and connections, say little.
inline constexpr int PaceAfter = 10;

// "42 accounts/s" (whole from 10 up, one decimal below), "12 accounts/min"
// under one a second.
[[nodiscard]] QString RateText(double accountsPerSecond);
// "about 40 s left", "about 3 min left", "about 2 h 5 min left".
[[nodiscard]] QString TimeLeftText(qint64 seconds);
// "Importing", and once PaceAfter accounts are done "Importing - RATE, TIME
// LEFT" (the time left only while accounts remain).
[[nodiscard]] QString ProgressTitle(const RunPace& pace);
// kdb2vlt's line: a bar, "done/total accounts", ok and failed records, and
// from PaceAfter on the rate and the time left; then the account or status
// text (escaped by the caller). Without a line end: the caller writes it
// over the last one.
[[nodiscard]] QString ProgressLine(const RunPace& pace, int stored, int failed, const QString& text);
// "Server busy, waiting %d s".
[[nodiscard]] QString ServerBusyText(int seconds);

// Accounts tried per second of the loop (0 when it did not run).
[[nodiscard]] double AccountsPerSecond(int accounts, qint64 elapsedMs);

} // namespace importer
