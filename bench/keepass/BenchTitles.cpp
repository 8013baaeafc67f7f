// Cost of making n equal titles unique: the remembered next number against the
// plain search from 2 upward, per entry, at growing n. A near n log n rule keeps
// the time per entry nearly flat as n grows tenfold.
#include "keepass/KeeDb.h"

#include <QElapsedTimer>
#include <QString>

#include <cstdio>

using keepass::UsedTitles;

namespace {

// The rule without the remembered number: try 2, 3, ... against the set.
QString plainUniqueTitle(UsedTitles& used, const QString& base) {
    QString candidate = base;
    for (qint64 n = 2; used.contains(candidate); ++n)
        candidate = base + QLatin1Char('(') + QString::number(n) + QLatin1Char(')');
    used.add(candidate);
    return candidate;
}

template <typename Fn> double nsPerEntry(int n, Fn&& unique) {
    UsedTitles used;
    const QString title = QStringLiteral("Mail account");
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < n; ++i)
        (void)unique(used, title, i);
    return static_cast<double>(timer.nsecsElapsed()) / n;
}

} // namespace

int main() {
    const auto fast = [](UsedTitles& used, const QString& title, int i) {
        return keepass::UniqueTitle(used, title, QStringLiteral("db.kdb"), i);
    };
    const auto plain = [](UsedTitles& used, const QString& title, int) { return plainUniqueTitle(used, title); };

    std::printf("UniqueTitle, n entries with the same title (time per entry)\n");
    const double fast10k = nsPerEntry(10000, fast);
    const double fast100k = nsPerEntry(100000, fast);
    std::printf("  remembered next number  n=10,000: %10.0f ns   n=100,000: %10.0f ns   ratio %.2f\n", fast10k,
                fast100k, fast100k / fast10k);
    const double plain1k = nsPerEntry(1000, plain);
    const double plain10k = nsPerEntry(10000, plain);
    std::printf("  search from 2 upward    n=1,000:  %10.0f ns   n=10,000:  %10.0f ns   ratio %.2f\n", plain1k,
                plain10k, plain10k / plain1k);
    std::printf("  at n=10,000 the search from 2 upward costs %.0fx the remembered number\n", plain10k / fast10k);
    return 0;
}
