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

namespace {

class SilentPrompt : public prompt::Prompt {
public:
    prompt::Button ask(prompt::Kind, const QString& text, prompt::Buttons) override {
        std::fprintf(stderr, "%s\n", text.toUtf8().constData());
        return prompt::Button::Ok;
    }
};

} // namespace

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
    SilentPrompt prompt;
    const QString lib = QString::fromUtf8(KEEPASSLIBC32_PATH);
    const QString pw = QString::fromUtf8(o.password.c_str());
    const QString db = QString::fromStdString(path);
    size_t count = 0;
    auto load = [&] {
        keepass::AccountList accounts;
        if (keepass::LoadKeePassDb(lib, pw, db, accounts, prompt)) {
            count = accounts.size();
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
