// bench_kdb_accounts: the whole load as the application does it (library,
// decrypt, parse, accounts with unique titles) of a 10,000-entry database at
// 6,000 rounds, against decryption plus hash check alone (goal <= 2x).

#include "BenchCommon.h"
#include "DecryptBaseline.h"

#include "Crypto.h"
#include "Database.h"

#include "keepass/KeeDb.h"

#include <cstdio>
#include <fstream>

int main() {
    if (!kdb::cryptoReady()) {
        return 1;
    }
    bench::TempDir dir;
    const std::string path = dir.file("10k.kdb");
    const kdbwriter::Options o = bench::wholeLoadOptions();
    if (!kdbwriter::writeFile(path, bench::manyEntries(), o)) {
        return 1;
    }
    const QString lib = QString::fromUtf8(KEEPASSLIBC32_PATH);
    const QString pw = QString::fromUtf8(o.password.c_str());
    const QString db = QString::fromStdString(path);
    size_t count = 0;
    auto load = [&] {
        const keepass::LoadResult loaded = keepass::LoadKeePassDb(lib, pw, db);
        if (loaded) {
            count = loaded.value().accounts.size();
        } else {
            std::fprintf(stderr, "%s\n", loaded.error().text.toUtf8().constData());
        }
    };
    load(); // loads the library once, as the application does
    const auto [base, whole] = bench::bestOfAlternating(
        15, [&] { (void)bench::decryptAndHash(path, o.password); }, load);
    std::printf("== Whole load to accounts: 10,000 entries, 6,000 rounds (%zu accounts)\n", count);
    std::printf("decrypt + hash check only: %.2f ms\n", base * 1e3);
    std::printf("LoadKeePassDb (library, decrypt, parse, accounts, unique titles): %.2f ms\n", whole * 1e3);
    std::printf("ratio load/decrypt: %.3f (goal <= 2)\n", whole / base);
    return 0;
}
