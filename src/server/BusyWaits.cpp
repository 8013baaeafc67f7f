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
// The weekday is left out: it adds nothing, and Qt would refuse a date whose weekday it
// reckons otherwise (RFC 850's two-digit year makes it 19yy first).
std::optional<QDateTime> httpDate(const QByteArray& value, const QDateTime& now) {
    const QString text = QString::fromLatin1(value).simplified();
    const QLocale c = QLocale::c();
    QDateTime date;
    if (const qsizetype comma = text.indexOf(QLatin1StringView(", ")); comma > 0) {
        const QString rest = text.mid(comma + 2);
        date = c.toDateTime(rest, QStringLiteral("dd MMM yyyy HH:mm:ss 'GMT'"));
        if (!date.isValid()) {
            date = c.toDateTime(rest, QStringLiteral("dd-MMM-yy HH:mm:ss 'GMT'"));
            // A two-digit year is the latest year with those digits that is not more than 50
            // years ahead.
            if (date.isValid()) {
                date = date.addYears(100 * ((now.date().year() + 50 - date.date().year()) / 100));
            }
        }
    } else if (const qsizetype space = text.indexOf(QLatin1Char(' ')); space > 0) {
        date = c.toDateTime(text.mid(space + 1), QStringLiteral("MMM d HH:mm:ss yyyy"));
    }
    if (!date.isValid()) {
        return std::nullopt;
    }
    date.setTimeSpec(Qt::UTC);
    return date;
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
    const std::optional<QDateTime> date = httpDate(text, now);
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
