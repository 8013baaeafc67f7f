// Whole load of a 10,000-entry database at 6,000 rounds through LoadKeePassDb,
// against the library's own key setting and opening (decrypt, hash, parse) alone:
// what the reader adds on top of the library. Then two scale figures: the load
// of 200,000 entries each in a group of its own (group lookup must not grow
// with the number of groups), and the peak memory per entry of a load of
// 500,000 minimal entries.
#include "keepass/KeeDb.h"
#include "keepass/KeePassLib.h"

#include <KdbWriter.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The accounts of one load; on failure the error goes to stderr and the list is empty.
keepass::AccountList loadAccounts(const QString& libPath, const QString& password, const QString& path) {
    keepass::LoadResult loaded = keepass::LoadKeePassDb(libPath, password, path);
    if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().text.toUtf8().constData());
        return {};
    }
    return std::move(loaded.value().accounts);
}

// Binds the library; on failure the error goes to stderr.
bool bindLibrary(const QString& libPath) {
    if (const auto bound = keepass::LoadKeePassLib(libPath); !bound) {
        std::fprintf(stderr, "%s\n", bound.error().text.toUtf8().constData());
        return false;
    }
    return true;
}

constexpr int kEntries = 10000;
constexpr int kRuns = 5;
constexpr int kGroupEntries = 200000;
constexpr int kPeakEntries = 500000;

const QString libPath = QStringLiteral(KEEPASSLIBC32_PATH);

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

// Child mode: loads one database and prints "<base KiB> <peak KiB> <after KiB>
// <accounts>": the resident size with the library loaded and nothing read yet,
// the peak of the load, and what stays resident once it is done.
int peakRssChild(const QString& path, const QString& password, const QString& locale) {
    QLocale::setDefault(QLocale(locale));
    if (!bindLibrary(libPath))
        return 1;
    const long base = statusKiB("VmRSS");
    const keepass::LoadResult loaded = keepass::LoadKeePassDb(libPath, password, path);
    if (!loaded)
        return 1;
    const keepass::AccountList& accounts = loaded.value().accounts;
    std::printf("%ld %ld %ld %zu\n", base, statusKiB("VmHWM"), statusKiB("VmRSS"), accounts.size());
    return 0;
}

bool writeDb(const QString& path, const kdbwriter::Database& db, const char* password) {
    kdbwriter::Options options;
    options.password = password;
    if (!kdbwriter::writeFile(path.toStdString(), db, options)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// Every entry in a group of its own: a lookup that scans the groups makes the
// load quadratic.
bool measureManyGroups(const QTemporaryDir& dir) {
    const QString path = dir.filePath(QStringLiteral("groups.kdb"));
    {
        kdbwriter::Database db;
        for (int i = 0; i < kGroupEntries; ++i) {
            const auto id = static_cast<uint32_t>(i + 1);
            db.groups.push_back({id, "Group " + std::to_string(i), 0, 1});
            kdbwriter::Entry e;
            e.groupId = id;
            e.title = "Entry " + std::to_string(i);
            db.entries.push_back(std::move(e));
        }
        if (!writeDb(path, db, "groups"))
            return false;
    }
    // The library on its own first, in a manager of its own, for comparison.
    const keepass::KeePassApi& api = keepass::keePassApi();
    void* manager = nullptr;
    (void)api.InitManager(&manager, 0);
    QElapsedTimer t;
    t.start();
    const QByteArray path8 = QFile::encodeName(path);
    if (api.SetMasterKey(manager, "groups", 0, nullptr, nullptr, 0) != KPL_SUCCESS ||
        api.OpenDatabase(manager, path8.constData(), nullptr) != KPL_SUCCESS)
        return false;
    for (uint32_t i = 0; i < api.GetNumberOfEntries(manager); ++i) {
        if (!api.GetGroupById(manager, api.PE_GetGroupID(api.GetEntry(manager, i))))
            return false;
    }
    const double libraryS = t.nsecsElapsed() / 1e9;
    (void)api.DeleteManager(manager);

    t.restart();
    const keepass::AccountList accounts = loadAccounts(libPath, QStringLiteral("groups"), path);
    if (accounts.size() != kGroupEntries || accounts.back()->Tags() != QStringLiteral("Group 199999"))
        return false;
    std::printf("Load of %d entries in %d groups (one each)\n", kGroupEntries, kGroupEntries);
    std::printf("  library alone (open, every entry's group looked up): %6.2f s\n", libraryS);
    std::printf("  LoadKeePassDb (library + accounts):                  %6.2f s\n", t.nsecsElapsed() / 1e9);
    return true;
}

// Peak memory of a load of 500,000 minimal entries, measured in a fresh process
// so that writing the file and the loads before do not count. Two forms: every
// field present and empty (titles are generated), and records of nothing but
// their end marker, the most entries a file's bytes can promise.
bool measurePeakRss(const QTemporaryDir& dir) {
    const QString emptyFields = dir.filePath(QStringLiteral("minimal.kdb"));
    const QString endMarkers = dir.filePath(QStringLiteral("markers.kdb"));
    {
        kdbwriter::Database db;
        db.groups.push_back({1, "General", 0, 1});
        db.entries.resize(kPeakEntries);
        for (kdbwriter::Entry& e : db.entries)
            e.groupId = 1;
        if (!writeDb(emptyFields, db, "minimal"))
            return false;
    }
    {
        std::string body;
        for (int i = 0; i < kPeakEntries; ++i)
            body.append("\xFF\xFF\0\0\0\0", 6);
        kdbwriter::Options options;
        options.password = "minimal";
        const std::string file = kdbwriter::encryptBody(body, 0, kPeakEntries, options);
        QFile out(endMarkers);
        if (!out.open(QIODevice::WriteOnly) ||
            out.write(file.data(), static_cast<qint64>(file.size())) != static_cast<qint64>(file.size()))
            return false;
    }
    for (const QString& path : {emptyFields, endMarkers}) {
        const double fileMiB = static_cast<double>(QFileInfo(path).size()) / (1024.0 * 1024.0);
        std::printf("Load of %d minimal entries, %s (%.1f MiB file)\n", kPeakEntries,
                    path == endMarkers ? "end marker only" : "every field empty", fileMiB);
        for (const char* locale : {"C", "en_US"}) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--peak-rss"), path, QStringLiteral("minimal"), QString::fromLatin1(locale)});
            if (!child.waitForFinished(-1) || child.exitCode() != 0) {
                std::fprintf(stderr, "the measuring process failed\n");
                return false;
            }
            long base = 0, peak = 0, after = 0;
            size_t count = 0;
            if (std::sscanf(child.readAllStandardOutput().constData(), "%ld %ld %ld %zu", &base, &peak, &after,
                            &count) != 4 ||
                count != kPeakEntries)
                return false;
            std::printf("  titles under the %-5s locale: base %6.1f MiB, peak %6.1f MiB, after %6.1f MiB, "
                        "peak over base %5.0f bytes per entry (goal < 1024)\n",
                        locale, base / 1024.0, peak / 1024.0, after / 1024.0, (peak - base) * 1024.0 / kPeakEntries);
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 5 && std::strcmp(argv[1], "--peak-rss") == 0)
        return peakRssChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                            QString::fromLocal8Bit(argv[4]));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.kdb"));
    kdbwriter::Database db;
    db.groups.push_back({1, "Internet", 0, 1});
    db.groups.push_back({2, "Backup", 0, 1});
    for (int i = 0; i < kEntries; ++i) {
        kdbwriter::Entry e;
        e.groupId = 1 + static_cast<uint32_t>(i % 2);
        e.title = (i % 10 == 0) ? std::string("Same title") : "Entry " + std::to_string(i);
        e.url = "https://example.test/" + std::to_string(i);
        e.username = "user" + std::to_string(i);
        e.password = "password" + std::to_string(i);
        e.notes = "notes of entry " + std::to_string(i);
        if (i % 100 == 0) {
            e.attachmentName = "file" + std::to_string(i) + ".bin";
            e.attachmentData = std::string(4096, 'x');
        }
        db.entries.push_back(std::move(e));
    }
    kdbwriter::Options options;
    options.password = "bench";
    options.rounds = 6000;
    if (!kdbwriter::writeFile(path.toStdString(), db, options)) {
        std::fprintf(stderr, "cannot write the database\n");
        return 1;
    }

    if (!bindLibrary(libPath))
        return 1;
    const keepass::KeePassApi& api = keepass::keePassApi();
    void* manager = nullptr;
    (void)api.InitManager(&manager, 0);
    const QByteArray path8 = QFile::encodeName(path);

    // Titles are compared under the user's locale: the C locale needs only case
    // folding, any other one the collator, so both are measured.
    const auto measure = [&](const char* locale) -> bool {
        QLocale::setDefault(QLocale(QString::fromUtf8(locale)));
        double libraryMs = 1e300;
        double readerMs = 1e300;
        for (int run = 0; run < kRuns; ++run) {
            QElapsedTimer t;
            t.start();
            if (api.SetMasterKey(manager, "bench", 0, nullptr, nullptr, 0) != KPL_SUCCESS ||
                api.OpenDatabase(manager, path8.constData(), nullptr) != KPL_SUCCESS) {
                std::fprintf(stderr, "library cannot open the database\n");
                return false;
            }
            libraryMs = std::min(libraryMs, t.nsecsElapsed() / 1e6);

            t.restart();
            const keepass::AccountList accounts = loadAccounts(libPath, QStringLiteral("bench"), path);
            if (accounts.size() != kEntries)
                return false;
            readerMs = std::min(readerMs, t.nsecsElapsed() / 1e6);
        }
        std::printf("Load of %d entries at 6,000 rounds, titles under the %s locale (best of %d)\n", kEntries, locale,
                    kRuns);
        std::printf("  library alone (SetMasterKey + OpenDatabase): %8.1f ms\n", libraryMs);
        std::printf("  LoadKeePassDb (library + accounts):          %8.1f ms   ratio %.2f\n", readerMs,
                    readerMs / libraryMs);
        std::printf("  reader's own share per entry:                %8.2f us\n",
                    (readerMs - libraryMs) * 1000.0 / kEntries);
        return true;
    };
    if (!measure("C") || !measure("en_US"))
        return 1;
    QLocale::setDefault(QLocale::c());
    if (!measureManyGroups(dir) || !measurePeakRss(dir))
        return 1;
    return 0;
}
