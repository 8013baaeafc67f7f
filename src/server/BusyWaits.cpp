#include "server/BusyWaits.h"

#include <QLocale>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <thread>

namespace vlt {

namespace {

using std::chrono::milliseconds;

// How often a wait looks at the flags that end it.
constexpr milliseconds stopPoll{50};

// The three date forms HTTP allows (RFC 9110 5.6.7), always in GMT: IMF-fixdate, RFC 850 and
// asctime; parsed with the C locale, since the names are English whatever the user's language.
std::optional<QDateTime> httpDate(const QByteArray& value) {
    const QString text = QString::fromLatin1(value).simplified();
    const QLocale c = QLocale::c();
    static const QStringList formats = {
        QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"),
        QStringLiteral("dddd, dd-MMM-yy HH:mm:ss 'GMT'"),
        QStringLiteral("ddd MMM d HH:mm:ss yyyy"),
    };
    for (const QString& format : formats) {
        QDateTime date = c.toDateTime(text, format);
        if (date.isValid()) {
            date.setTimeSpec(Qt::UTC);
            // A two-digit year of RFC 850 is read as 19yy; such a date lies in the past anyway,
            // which means no wait, as for any date that has passed.
            return date;
        }
    }
    return std::nullopt;
}

} // namespace

bool IsBusyStatus(long status) {
    return status == 429 || status == 503;
}

std::optional<milliseconds> RetryAfterWait(const QByteArray& value, const QDateTime& now) {
    const QByteArray text = value.trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    if (std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; })) {
        // More digits than a day has seconds say "a long time": any cap holds them.
        if (text.size() > 9) {
            return milliseconds(std::chrono::hours(24 * 365));
        }
        return milliseconds(std::chrono::seconds(text.toLongLong()));
    }
    const std::optional<QDateTime> date = httpDate(text);
    if (!date) {
        return std::nullopt;
    }
    return milliseconds(std::max<qint64>(0, now.msecsTo(*date)));
}

milliseconds BusyWait(const QByteArray& retryAfter, int busyInARow, const QDateTime& now, const BusyLimits& limits) {
    const milliseconds most{std::max(0L, limits.maxWaitMs)};
    if (const std::optional<milliseconds> asked = RetryAfterWait(retryAfter, now)) {
        return std::min(*asked, most);
    }
    // Doubling stops at the cap: no shift past it can overflow.
    milliseconds wait{std::max(0L, limits.firstWaitMs)};
    for (int i = 0; i < busyInARow && wait < most; ++i) {
        wait *= 2;
    }
    return std::min(wait, most);
}

BusyWaits::BusyWaits(const BusyLimits& limits) : m_limits(limits) {}

std::optional<milliseconds> BusyWaits::nextWait(const QByteArray& retryAfter, int busyInARow,
                                                const QDateTime& now) const {
    const milliseconds wait = BusyWait(retryAfter, busyInARow, now, m_limits);
    const milliseconds charge = std::max<milliseconds>(wait, std::chrono::seconds(1));
    if (m_charged + charge > milliseconds(m_limits.maxTotalMs)) {
        return std::nullopt;
    }
    return wait;
}

bool BusyWaits::wait(milliseconds length, const std::atomic<bool>* cancelFlag) {
    const auto stopped = [&] {
        return (cancelFlag != nullptr && cancelFlag->load()) || (stopFlag != nullptr && stopFlag->load());
    };
    if (stopped()) {
        return false;
    }
    ++m_count;
    m_charged += std::max<milliseconds>(length, std::chrono::seconds(1));
    if (onWait) {
        onWait(static_cast<int>((length.count() + 999) / 1000));
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + length;
    bool ended = false;
    for (Clock::time_point now = start; now < end; now = Clock::now()) {
        if (stopped()) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(stopPoll, end - now));
    }
    m_waited += std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return !ended && !stopped();
}

} // namespace vlt
