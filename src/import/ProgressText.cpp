/*
 * Formats the pace of a run as text. RateText and TimeLeftText shape the numbers, and paceText
 * joins them once PaceAfter accounts are done and the rate is positive. ProgressTitle and
 * ProgressLine put that text into the window title and the terminal line.
 */
#include "import/ProgressText.h"

#include <algorithm>
#include <cmath>

namespace importer {

QString RateText(double accountsPerSecond) {
    // From 9.95 up, the one-decimal form would round to "10.0", so whole numbers start here: 9.96
    // gives "10 accounts/s" and 9.94 gives "9.9 accounts/s".
    if (accountsPerSecond >= 9.95) {
        return QStringLiteral("%1 accounts/s").arg(std::llround(accountsPerSecond));
    }
    // 0.995 is likewise where one decimal reads "1.0". Below it the rate goes per minute: 0.5
    // gives "30 accounts/min", and a tiny rate never shows fewer than 1.
    if (accountsPerSecond >= 0.995) {
        return QStringLiteral("%1 accounts/s").arg(accountsPerSecond, 0, 'f', 1);
    }
    // "0.0 accounts/s" would say nothing about a slow server.
    return QStringLiteral("%1 accounts/min").arg(std::max<qint64>(1, std::llround(accountsPerSecond * 60.0)));
}

QString TimeLeftText(qint64 seconds) {
    // Negative estimates read as 0 s.
    seconds = std::max<qint64>(0, seconds);
    if (seconds < 60) {
        return QStringLiteral("about %1 s left").arg(seconds);
    }
    // Adding 30 rounds to the nearest minute: 89 s gives 1 min and 90 s gives 2. 3599 s gives 60,
    // which moves on to "about 1 h 0 min left".
    const qint64 minutes = (seconds + 30) / 60;
    if (minutes < 60) {
        return QStringLiteral("about %1 min left").arg(minutes);
    }
    return QStringLiteral("about %1 h %2 min left").arg(minutes / 60).arg(minutes % 60);
}

double AccountsPerSecond(int accounts, qint64 elapsedMs) {
    // A zero or negative elapsed time gives 0, which paceText treats as no pace to show.
    return elapsedMs > 0 ? accounts * 1000.0 / static_cast<double>(elapsedMs) : 0.0;
}

namespace {

// The rate and the time left, or nothing before PaceAfter accounts.
QString paceText(const RunPace& pace) {
    const double rate = AccountsPerSecond(pace.done, pace.elapsedMs);
    if (pace.done < PaceAfter || rate <= 0.0) {
        return {};
    }
    QString text = RateText(rate);
    if (pace.done < pace.total) {
        // The time left is the accounts remaining divided by the rate: 100 left at 2 accounts/s
        // gives "about 50 s left".
        text += QStringLiteral(", ") + TimeLeftText(std::llround((pace.total - pace.done) / rate));
    }
    return text;
}

} // namespace

QString ProgressTitle(const RunPace& pace) {
    const QString text = paceText(pace);
    return text.isEmpty() ? QStringLiteral("Importing") : QStringLiteral("Importing - ") + text;
}

QString ProgressLine(const RunPace& pace, int stored, int failed, const QString& text) {
    constexpr int barWidth = 24;
    // A total of 0 is taken as 1, so the division below cannot be by zero.
    const int total = std::max(pace.total, 1);
    // The filled cells scale done to 24: 5 of 20 gives 6. The clamp keeps a done count above
    // total, or below 0, inside the bar.
    const int filled = std::clamp(pace.done * barWidth / total, 0, barWidth);
    QString line =
        QLatin1Char('[') + QString(filled, QLatin1Char('#')) + QString(barWidth - filled, QLatin1Char('.')) +
        QStringLiteral("] %1/%2 accounts, ok %3, failed %4").arg(pace.done).arg(pace.total).arg(stored).arg(failed);
    if (const QString rest = paceText(pace); !rest.isEmpty()) {
        line += QStringLiteral(", ") + rest;
    }
    if (!text.isEmpty()) {
        line += QStringLiteral("  ") + text;
    }
    return line;
}

QString ServerBusyText(int seconds) {
    return QStringLiteral("Server busy, waiting %1 s").arg(seconds);
}

} // namespace importer
