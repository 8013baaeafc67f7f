// Whole load of a 10,000-entry database at 6,000 rounds through LoadKeePassDb,
// against the library's own key setting and opening (decrypt, hash, parse) alone:
// what the reader adds on top of the library.
#include "keepass/KeeDb.h"
#include "keepass/KeePassLib.h"

#include <KdbWriter.h>

#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <cstdio>

namespace {

class QuietPrompt : public prompt::Prompt {
public:
    prompt::Button ask(prompt::Kind, const QString& text, prompt::Buttons) override {
        std::fprintf(stderr, "%s\n", text.toUtf8().constData());
        return prompt::Button::Ok;
    }
};

constexpr int kEntries = 10000;
constexpr int kRuns = 5;

} // namespace

int main() {
    const QString libPath = QStringLiteral(KEEPASS_BENCH_LIB);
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

    QuietPrompt prompt;
    keepass::LoadKeePassLib(libPath, prompt);
    if (!keepass::KeePassLibLoaded())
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

            keepass::AccountList accounts;
            t.restart();
            if (!keepass::LoadKeePassDb(libPath, QStringLiteral("bench"), path, accounts, prompt) ||
                accounts.size() != kEntries)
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
    return 0;
}
