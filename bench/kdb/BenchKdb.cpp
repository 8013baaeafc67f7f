// bench_kdb: figures and ratios of the KDB library.
//   1. Key transformation, ns per round at 1,000,000 rounds, against a reference
//      loop of raw AES instructions with the two halves interleaved (goal <= 1.2x).
//   2. Whole load of a 10,000-entry database at 6,000 rounds through the C
//      entry points, against decryption plus hash check alone (goal <= 2x), and
//      File::KeePass loading the same file.
//   3. Peak memory opening a database with a 15,000,000-byte attachment, over the
//      process's base (goal <= 2x the file size), and proof that the attachment
//      bytes are not copied.
// Usage: bench_kdb [--quick]

#include "AesReference.h"
#include "BenchCommon.h"
#include "DecryptBaseline.h"

#include "Crypto.h"
#include "Database.h"
#include "KeyDerivation.h"

#include <KeePassLibC.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

// Times the library's key transformation against libgcrypt and, in AES-NI builds, a raw reference
// loop, all on the same fixed key and seed, and turns each best time into nanoseconds per round.
// Example: at 1,000,000 rounds perRound is 1e9 / 1e6 = 1000, so a best time of 0.0031 s prints
// 3.10 ns/round.
void benchKeyTransform(uint64_t rounds) {
    std::printf("== Key transformation, %llu rounds\n", static_cast<unsigned long long>(rounds));
    kdb::Key32 seed{};
    kdb::Key32 key{};
    // The uint8_t cast keeps i * 3 in range, e.g. i = 100 gives 300, stored as 44; the fixed bytes
    // give every run the same input.
    for (size_t i = 0; i < 32; ++i) {
        seed[i] = static_cast<uint8_t>(i);
        key[i] = static_cast<uint8_t>(i * 3);
    }
    // The derived key is discarded; only the time counts.
    auto viaLibrary = [&] { (void)kdb::transformKey(key, seed, rounds); };
    auto viaGcrypt = [&] { (void)kdb::transformKeyGcrypt(key, seed, rounds); };
#if BENCH_HAVE_AESNI
    auto viaReference = [&] { bench::aesReferenceLoop(key.data(), seed.data(), rounds); };
    // Library and reference take turns seven times and each keeps its fastest run, so both see the
    // same machine load.
    auto [lib, ref] = bench::bestOfAlternating(7, viaLibrary, viaReference);
#else
    // Without AES-NI there is no reference to compare against, so a single run is timed.
    const double lib = bench::median(1, viaLibrary);
#endif
    // Pairing libgcrypt with an empty lambda reuses the best-of-three helper; only the first
    // figure is kept.
    const double gcrypt = bench::bestOfAlternating(3, viaGcrypt, [] {}).first;
    const double perRound = 1e9 / static_cast<double>(rounds);
    // The label follows the path the library takes: AES instructions when the CPU has them,
    // libgcrypt otherwise.
    std::printf("library (%s): %.2f ns/round\n", kdb::hasAesInstructions() ? "AES instructions" : "libgcrypt",
                lib * perRound);
    std::printf("libgcrypt, one 32-byte call per round: %.2f ns/round\n", gcrypt * perRound);
#if BENCH_HAVE_AESNI
    // The reference ratios are printed only when the library itself uses AES instructions, since
    // otherwise the two loops run different code.
    if (kdb::hasAesInstructions()) {
        std::printf("reference AES-NI loop: %.2f ns/round\n", ref * perRound);
        std::printf("ratio library/reference: %.3f (goal <= 1.2)\n", lib / ref);
        std::printf("ratio libgcrypt/reference: %.3f\n", gcrypt / ref);
    }
#endif
}

// Opens the file through the C API and reads every entry's texts, attachment length and group
// name, returning the sum of their lengths so the work is used. It returns 0 if the key or the
// open fails; DeleteManager runs on every path.
size_t loadThroughEntryPoints(const std::string& path, const char* password) {
    void* m = nullptr;
    (void)InitManager(&m, 0);
    size_t sum = 0;
    if (SetMasterKey(m, password, 0, nullptr, nullptr, 0) == KPL_SUCCESS &&
        OpenDatabase(m, path.c_str(), nullptr) == KPL_SUCCESS) {
        const uint32_t n = GetNumberOfEntries(m);
        for (uint32_t i = 0; i < n; ++i) {
            PPwEntry e = GetEntry(m, i);
            (void)UnlockEntryPassword(m, e);
            sum += std::strlen(PE_GetTitle(e)) + std::strlen(PE_GetURL(e)) + std::strlen(PE_GetUserName(e)) +
                   std::strlen(PE_GetPasswordPtr(e)) + std::strlen(PE_GetNotes(e)) + PE_GetBinaryDataLength(e);
            // A group name is added only when GetGroupById finds the entry's group.
            if (auto* g = static_cast<KplGroupRecord*>(GetGroupById(m, PE_GetGroupID(e)))) {
                sum += std::strlen(g->pszGroupName);
            }
        }
    }
    (void)DeleteManager(m);
    return sum;
}

// Runs the script under perl with File::KeePass loaded, capped at 300 s, all output discarded. It
// returns wall seconds, or -1 on any non-zero status (no perl or module, a failed load, a
// timeout). The script sits inside single quotes, so it must hold none.
double runPerl(const std::string& script) {
    const std::string cmd = "timeout 300 perl -MFile::KeePass -e '" + script + "' >/dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(cmd.c_str());
    const double t = bench::seconds(std::chrono::steady_clock::now() - start);
    return rc == 0 ? t : -1;
}

void benchWholeLoad(int runs) {
    std::printf("\n== Whole load: 10,000 entries, 6,000 rounds\n");
    bench::TempDir dir;
    const std::string path = dir.file("10k.kdb");
    const kdbwriter::Options o = bench::wholeLoadOptions();
    if (!kdbwriter::writeFile(path, bench::manyEntries(), o)) {
        std::printf("cannot write the database\n");
        return;
    }
    std::printf("file: %zu bytes\n", static_cast<size_t>(std::filesystem::file_size(path)));
    (void)loadThroughEntryPoints(path, o.password.c_str()); // warm the page cache
    size_t sink = 0;
    // base is decryption plus hash check alone, load is the whole library load; adding to sink
    // keeps each load's result in use.
    const auto [base, load] = bench::bestOfAlternating(
        runs, [&] { (void)bench::decryptAndHash(path, o.password); },
        [&] { sink += loadThroughEntryPoints(path, o.password.c_str()); });
    std::printf("decrypt + hash check only: %.2f ms\n", base * 1e3);
    std::printf("library load (open + every entry through the C API): %.2f ms\n", load * 1e3);
    std::printf("ratio load/decrypt: %.3f (goal <= 2)\n", load / base);

    // Perl's start-up alone, so it can be taken out. Example: load 900 ms, start-up 30 ms, library
    // 20 ms gives 45.0 and 43.5.
    const double perlStart = runPerl("1");
    // q{} quoting carries the path and password into Perl without further escaping.
    const double perlLoad = runPerl("File::KeePass->new->load_db(q{" + path + "}, q{" + o.password + "}) or die");
    if (perlLoad < 0 || perlStart < 0) {
        std::printf("File::KeePass: not available\n");
    } else {
        std::printf("File::KeePass load: %.2f ms (perl start-up %.2f ms included)\n", perlLoad * 1e3, perlStart * 1e3);
        std::printf("ratio File::KeePass/library: %.1f (without start-up: %.1f)\n", perlLoad / load,
                    (perlLoad - perlStart) / load);
    }
    (void)sink;
}

// Runs in a fresh process (exec'ed) so that its peak RSS holds nothing but this.
int rssChild(const char* path) {
    if (!kdb::cryptoReady()) {
        return 1;
    }
    // VmHWM is the high-water mark, so taken before the open it is the base the open's peak is
    // measured over.
    const long baseKb = bench::statusKb("VmHWM:");
    kdb::MasterKey key;
    // The password matches the one benchBigAttachment writes the file with.
    key.set = key.hasPassword = true;
    key.password = "big";
    kdb::Database db;
    if (kdb::openDatabaseFile(path, key, db) != KPL_SUCCESS || db.visibleEntries.empty()) {
        return 1;
    }
    const kdb::Entry* e = db.visibleEntries.front();
    const uint8_t* begin = db.buffer.data();
    // The attachment counts as not copied when its whole range [binaryData, binaryData +
    // binaryLength) lies inside the decrypted buffer.
    const bool inPlace = e->binaryData >= begin && e->binaryData + e->binaryLength <= begin + db.buffer.size();
    size_t sum = 0;
    // Reading every byte faults in all its pages, so they count in the peak; the sum is printed so
    // the loop's result is used.
    for (uint32_t i = 0; i < e->binaryLength; ++i) {
        sum += e->binaryData[i];
    }
    const long peakKb = bench::statusKb("VmHWM:");
    // The parent parses the first three numbers.
    std::printf("%ld %ld %d %zu\n", baseKb, peakKb, inPlace ? 1 : 0, sum);
    return 0;
}

void benchBigAttachment(const char* self) {
    std::printf("\n== Database with a 15,000,000-byte attachment\n");
    bench::TempDir dir;
    const std::string path = dir.file("big.kdb");
    {
        kdbwriter::Database db;
        db.groups = {{1, "Files"}};
        kdbwriter::Entry e;
        e.groupId = 1;
        e.title = "Big file";
        e.attachmentName = "big.bin";
        // Each byte is bits 24 to 31 of the index times a constant, so the content varies along
        // the attachment.
        e.attachmentData.resize(15000000);
        for (size_t i = 0; i < e.attachmentData.size(); ++i) {
            e.attachmentData[i] = static_cast<char>((i * 2654435761u) >> 24);
        }
        db.entries.push_back(std::move(e));
        kdbwriter::Options o;
        o.password = "big";
        o.rounds = 6000;
        if (!kdbwriter::writeFile(path, db, o)) {
            std::printf("cannot write the database\n");
            return;
        }
    }
    // Megabytes of 1e6 bytes, the unit the ratio below uses.
    const double fileMb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    int fds[2];
    if (pipe(fds) != 0) {
        return;
    }
    // The child replaces itself with this program in --rss-child mode; the exec gives it a new
    // address space, so its VmHWM holds nothing of this process and its 15 MB database.
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's stdout goes into the pipe, which the parent reads.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl(self, self, "--rss-child", path.c_str(), static_cast<char*>(nullptr));
        // Exit code 127 if exec fails; the pipe then stays empty and the parent prints that the
        // measurement failed.
        _exit(127);
    }
    // Closing the parent's write end lets read see end of file if the child exits without writing.
    close(fds[1]);
    char buf[256] = {};
    // One read of at most 255 bytes; the zeroed buffer keeps the text terminated for sscanf.
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    long baseKb = 0;
    long peakKb = 0;
    int inPlace = 0;
    if (n <= 0 || std::sscanf(buf, "%ld %ld %d", &baseKb, &peakKb, &inPlace) != 3) {
        std::printf("measurement failed\n");
        return;
    }
    // KiB to MB: (peak − base) × 1024 / 1e6. Example: 20000 KiB gives 20.48 MB, and over a 15.00
    // MB file a ratio of 1.365.
    const double overMb = static_cast<double>(peakKb - baseKb) * 1024 / 1e6;
    std::printf("file: %.2f MB; peak RSS over base: %.2f MB\n", fileMb, overMb);
    std::printf("ratio peak/file size: %.3f (goal <= 2)\n", overMb / fileMb);
    std::printf("attachment bytes point into the decrypted file buffer (not copied): %s\n", inPlace ? "yes" : "NO");
}

} // namespace

int main(int argc, char** argv) {
    // The child mode is checked first, before any output, since the child's stdout is the pipe its
    // parent parses.
    if (argc == 3 && std::strcmp(argv[1], "--rss-child") == 0) {
        return rssChild(argv[2]);
    }
    // --quick is recognised only as the first argument; it cuts the rounds to 100,000 and the load
    // runs to 5.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    if (!kdb::cryptoReady()) {
        std::printf("crypto backend unusable\n");
        return 1;
    }
    benchKeyTransform(quick ? 100000 : 1000000);
    benchWholeLoad(quick ? 5 : 40);
    benchBigAttachment("/proc/self/exe");
    return 0;
}
