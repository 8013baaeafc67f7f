// bench_kdbx: figures and ratios of the KeePass 2 (.kdbx) reader, from one run.
//   1. `kdb2vlt list --json` of a 10,000-entry KDBX 4 file against
//      `keepassxc-cli ls -q -R` on the same file, process against process, the
//      median of several runs taken in alternation (and the ratio of the
//      medians): with AES-KDF at the rounds that `keepassxc-cli import -t 100`
//      picks on this machine (goal <= 0.2x; the key derivation alone at those
//      rounds is printed beside it), and with Argon2id at 64 MiB, 3
//      iterations, 2 lanes (goal <= 0.9x).
//   2. The key derivation alone: AES-KDF against a loop of raw AES instructions
//      (goal <= 1.2x); Argon2d and Argon2id against libargon2 and libgcrypt on
//      the same parameters (goal <= 1.1x the faster).
//   3. Peak memory opening a KDBX 4 file with a 15,000,000-byte attachment,
//      over the process's base (goal <= 3x the attachment).
//   4. Peak memory and time to the refusal of a gzip bomb (zeros, and white
//      space past 2 GiB) and an XML entity bomb (goal < 64 MiB over base).
//   5. Peak memory opening a 1.5 MB file whose attachment is 1.5 GiB of zeros,
//      more than any upload carries: only its size and hash are kept (goal <
//      64 MiB over base).
// Usage: bench_kdbx [--quick] [--lists]
//   --lists: section 1 only.
//   --write FILE ROUNDS: writes section 1's file with that many AES-KDF rounds
//   and exits (to profile kdb2vlt on it).
//   BENCH_KDB2VLT and BENCH_KEEPASSLIB, when set, name another kdb2vlt and
//   library to measure in place of the ones of this build (an earlier build's
//   copies, to compare before and after on the same machine at the same time).

#include "AesReference.h"
#include "BenchCommon.h"
#include "KdbxWriter.h"

#include "Crypto.h"
#include "KdbxHeader.h"
#include "KeyDerivation.h"

#include <KeePassLibC.h>

#include <gcrypt.h>
#if BENCH_HAVE_LIBARGON2
#include <argon2.h>
#endif

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

namespace kw = kdbxwriter;

namespace {

// One password for every file written, for KDB_PASSWORD, for keepassxc-cli's stdin and for the
// memory child.
const char* const kPassword = "bench password";

// KEEPASSXC_CLI is a build-time path; a value holding NOTFOUND, as CMake leaves an unfound result,
// or a path that does not exist means keepassxc-cli is missing.
bool haveKeePassXC() {
    return std::string(KEEPASSXC_CLI).find("NOTFOUND") == std::string::npos && std::filesystem::exists(KEEPASSXC_CLI);
}

// ---------------------------------------------------------------- processes

struct Run {
    // -1 when the pipe cannot be made or the child did not exit normally.
    int exitCode = -1;
    double seconds = 0;
    double cpuSeconds = 0; // user and system, of the process and its threads
};

// Runs argv with `input` on stdin, extra environment, and stdout into `outPath`
// (or /dev/null); the time is from fork to exit.
Run run(const std::vector<std::string>& argv, const std::string& input,
        const std::vector<std::pair<std::string, std::string>>& env = {}, const std::string& outPath = "/dev/null") {
    // Runs argv in a child with input on stdin, env added, stdout into outPath and stderr
    // discarded, and returns its exit code, wall time from before fork to reaping, and its CPU
    // time.
    int in[2];
    if (pipe(in) != 0) {
        return {};
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        close(in[0]);
        close(in[1]);
        // The output file is created or truncated with mode 0600.
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_WRONLY);
        dup2(out, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // The extra variables are set only in the child, replacing any of the same name.
        for (const auto& [k, v] : env) {
            setenv(k.c_str(), v.c_str(), 1);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        // execv does no PATH search, so argv[0] must be a path; on failure the child exits with
        // 127, which the caller sees as its exit code.
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    // All input is written, then the write end is closed so the child reads end of file after it.
    if (!input.empty()) {
        (void)!write(in[1], input.data(), input.size());
    }
    close(in[1]);
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and fills its resource use, which covers all its threads.
    wait4(pid, &status, 0, &usage);
    // Seconds and microseconds are summed separately. Example: user 1 s 700,000 µs and system 0 s
    // 400,000 µs give 1 + 1.1 = 2.1 s.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // A child killed by a signal reports -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, bench::seconds(std::chrono::steady_clock::now() - start),
            cpu};
}

// Counts non-overlapping occurrences: the search resumes past each match, so "aaaa" holds "aa"
// twice.
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

// ---------------------------------------------------------------- the databases

kw::Database manyEntries(int count) {
    // The same 10,000 entries as the KDB benchmarks, in 20 subgroups of one root, entry i in
    // subgroup i % 20.
    kw::Database db;
    db.root = kw::Group("Root", kw::uuidOf(1));
    for (uint32_t g = 0; g < 20; ++g) {
        db.root.groups.emplace_back(g == 19 ? "Backup" : "Group " + std::to_string(g + 1), kw::uuidOf(2 + g));
    }
    for (int i = 0; i < count; ++i) {
        kw::Entry e = kw::entry((i % 10 == 0) ? "Mail" : "Account " + std::to_string(i),
                                "user" + std::to_string(i) + "@example.com", "p\xC3\xA4ss-" + std::to_string(i * 7919),
                                "https://site" + std::to_string(i) + ".example.com/login",
                                "Notes for entry " + std::to_string(i) + "\nsecond line with \xE2\x82\xAC and more");
        // Every tenth entry, those titled Mail, also carries two custom fields and tags, so a
        // reader also meets extra strings.
        if (i % 10 == 0) {
            e.set("Customer number", std::to_string(100000 + i)).set("PIN", std::to_string(i % 10000), true);
            e.tags = "work;mail";
        }
        db.root.groups[static_cast<size_t>(i % 20)].entries.push_back(std::move(e));
    }
    return db;
}

// The AES-KDF rounds keepassxc-cli picks for 100 ms on this machine: it writes
// a KDBX 3.1 file whose transform-rounds header field says so.
std::optional<uint64_t> roundsOf(const std::string& file);

// Learns the rounds by having keepassxc-cli import an empty database's XML with -t 100, the
// password given twice on stdin, then reading the transform-rounds field of the KDBX 3.1 file it
// writes. Only the writer's layout.xml is used.
std::optional<uint64_t> keepassxcRounds(const bench::TempDir& dir) {
    kw::Database empty;
    kw::Options o;
    o.major = 3;
    o.minor = 1;
    kw::Layout layout;
    (void)kw::write(empty, o, &layout);
    const std::string xml = dir.write("empty.xml", layout.xml);
    const std::string out = dir.file("rounds.kdbx");
    if (run({KEEPASSXC_CLI, "import", "-q", "-p", "-t", "100", xml, out}, "pw\npw\n").exitCode != 0) {
        return std::nullopt;
    }
    return roundsOf(bench::readFile(out));
}

// The transform-rounds field of a KDBX 3.1 header.
std::optional<uint64_t> roundsOf(const std::string& file) {
    // KDBX 3.1 header fields begin after the 12 bytes of signatures and version; each is a 1-byte
    // id, a 2-byte little-endian length and the data. Id 0 ends the header; a truncated field or
    // no id 6 gives nullopt.
    for (size_t p = 12; p + 3 <= file.size();) {
        const auto id = static_cast<uint8_t>(file[p]);
        const size_t len = static_cast<uint8_t>(file[p + 1]) | (static_cast<uint8_t>(file[p + 2]) << 8);
        if (id == 6 && len == 8 && p + 3 + 8 <= file.size()) {
            uint64_t r = 0;
            // Little-endian: bytes 40 0D 03 00 00 00 00 00 give 0x030D40 = 200,000.
            for (int i = 7; i >= 0; --i) {
                r = (r << 8) | static_cast<uint8_t>(file[p + 3 + static_cast<size_t>(i)]);
            }
            return r;
        }
        if (id == 0) {
            break;
        }
        // Skips the id, the length and the data.
        p += 3 + len;
    }
    return std::nullopt;
}

// The library alone, in this process: open and every entry's texts through the
// C entry points.
size_t openInProcess(const std::string& path) {
    // Returns the summed text lengths, or 0 if the key or the open fails; DeleteManager runs on
    // every path.
    void* m = nullptr;
    (void)InitManager(&m, 0);
    size_t sum = 0;
    if (SetMasterKey(m, kPassword, 0, nullptr, nullptr, 0) == KPL_SUCCESS &&
        OpenDatabase(m, path.c_str(), nullptr) == KPL_SUCCESS) {
        for (uint32_t i = 0; i < GetNumberOfEntries(m); ++i) {
            PPwEntry e = GetEntry(m, i);
            sum += std::strlen(PE_GetTitle(e)) + std::strlen(PE_GetURL(e)) + std::strlen(PE_GetUserName(e)) +
                   std::strlen(PE_GetPasswordPtr(e)) + std::strlen(PE_GetNotes(e));
        }
    }
    (void)DeleteManager(m);
    return sum;
}

// The same for a KeePass 2 XML export, which opens without a key.
size_t openXmlInProcess(const std::string& path) {
    // No master key is set; the open goes straight to the file.
    void* m = nullptr;
    (void)InitManager(&m, 0);
    size_t sum = 0;
    if (OpenDatabase(m, path.c_str(), nullptr) == KPL_SUCCESS) {
        for (uint32_t i = 0; i < GetNumberOfEntries(m); ++i) {
            PPwEntry e = GetEntry(m, i);
            sum += std::strlen(PE_GetTitle(e)) + std::strlen(PE_GetURL(e)) + std::strlen(PE_GetUserName(e)) +
                   std::strlen(PE_GetPasswordPtr(e)) + std::strlen(PE_GetNotes(e));
        }
    }
    (void)DeleteManager(m);
    return sum;
}

// An unset or empty variable falls back to the build's own path.
std::string fromEnvironment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 ? value : fallback;
}

// Takes the vector by value so sorting leaves the caller's alone. For an even count it takes the
// upper middle: four values give index 2. Empty gives 0.
double medianOf(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t.empty() ? 0 : t[t.size() / 2];
}

// Checks one run of each tool, then times both in alternation and prints the medians, ranges, CPU
// times and the in-process time of the library alone.
void benchList(const char* label, const std::string& path, int runs) {
    std::printf("-- %s\n", label);
    const std::vector<std::pair<std::string, std::string>> env = {{"KDB_PASSWORD", kPassword}};
    // The library path reaches kdb2vlt through --library.
    const std::string library = fromEnvironment("BENCH_KEEPASSLIB", KEEPASSLIBC32_PATH);
    const std::vector<std::string> ours = {
        fromEnvironment("BENCH_KDB2VLT", KDB2VLT_PATH), "list", path, "--json", "--library", library};
    const std::vector<std::string> theirs = {KEEPASSXC_CLI, "ls", "-q", "-R", path};
    // Both outputs once, to be sure both read the whole file.
    bench::TempDir dir;
    const Run a = run(ours, "", env, dir.file("ours.json"));
    const Run b = run(theirs, std::string(kPassword) + "\n", {}, dir.file("theirs.txt"));
    // Each account in the JSON carries one "title" key, so all 10,000 must be counted;
    // keepassxc-cli's lines are only printed.
    const size_t accounts = countOf(bench::readFile(dir.file("ours.json")), "\"title\"");
    const size_t lines = countOf(bench::readFile(dir.file("theirs.txt")), "\n");
    std::printf("kdb2vlt list: exit %d, %zu accounts; keepassxc-cli ls: exit %d, %zu lines\n", a.exitCode, accounts,
                b.exitCode, lines);
    if (a.exitCode != 0 || b.exitCode != 0 || accounts != 10000) {
        std::printf("not compared: a run failed\n");
        return;
    }
    // In alternation, so that both see the same load of a shared machine.
    std::vector<double> tOurs;
    std::vector<double> tTheirs;
    std::vector<double> cpuOurs;
    std::vector<double> cpuTheirs;
    // Each round runs kdb2vlt and then keepassxc-cli, so both meet the same machine load.
    for (int i = 0; i < runs; ++i) {
        const Run o = run(ours, "", env);
        const Run t = run(theirs, std::string(kPassword) + "\n");
        tOurs.push_back(o.seconds);
        tTheirs.push_back(t.seconds);
        cpuOurs.push_back(o.cpuSeconds);
        cpuTheirs.push_back(t.cpuSeconds);
    }
    const double mOurs = medianOf(tOurs);
    const double mTheirs = medianOf(tTheirs);
    std::printf("kdb2vlt list --json: median %.1f ms (%.1f to %.1f); keepassxc-cli ls -q -R: median %.1f ms (%.1f to "
                "%.1f); %d runs each\n",
                mOurs * 1e3, *std::min_element(tOurs.begin(), tOurs.end()) * 1e3,
                *std::max_element(tOurs.begin(), tOurs.end()) * 1e3, mTheirs * 1e3,
                *std::min_element(tTheirs.begin(), tTheirs.end()) * 1e3,
                *std::max_element(tTheirs.begin(), tTheirs.end()) * 1e3, runs);
    // The ratio of the medians, not the median of per-run ratios.
    std::printf("ratio kdb2vlt/keepassxc-cli (medians): %.3f\n", mOurs / mTheirs);
    // CPU time is what a busy machine disturbs least.
    std::printf("CPU time (user and system): kdb2vlt median %.1f ms; keepassxc-cli median %.1f ms; ratio %.3f\n",
                medianOf(cpuOurs) * 1e3, medianOf(cpuTheirs) * 1e3, medianOf(cpuOurs) / medianOf(cpuTheirs));
    size_t sink = 0;
    // The same open inside this process, with no process start-up.
    const double inProcess = bench::median(runs, [&] { sink += openInProcess(path); });
    std::printf("of it, the library alone (open and read every entry, in process): median %.1f ms\n", inProcess * 1e3);
    (void)sink;
}

// The database's own XML export (keepassxc-cli export --format xml) against
// that XML imported again by keepassxc-cli (KDBX 3.1, the same document
// inside), less its key derivation: the export must not take longer.
void benchXmlExport(const bench::TempDir& dir, const std::string& oneRoundPath, int runs) {
    // Exports the one-round file to XML with keepassxc-cli, imports that XML back as KDBX 3.1 with
    // keepassxc-cli's own rounds, then times both opens in this process and subtracts a separately
    // timed key derivation at those rounds from the .kdbx figure.
    std::printf("-- its XML export (keepassxc-cli export --format xml) against the same XML as a .kdbx file, less its "
                "key derivation (goal <= 1)\n");
    const std::string xmlPath = dir.file("10k.xml");
    const std::string kdbxPath = dir.file("10k-reimported.kdbx");
    const Run exported =
        run({KEEPASSXC_CLI, "export", "-q", "-f", "xml", oneRoundPath}, std::string(kPassword) + "\n", {}, xmlPath);
    // The import reads the new password twice.
    const std::string twice = std::string(kPassword) + "\n" + kPassword + "\n";
    const Run imported = run({KEEPASSXC_CLI, "import", "-q", "-p", "-t", "100", xmlPath, kdbxPath}, twice);
    const std::optional<uint64_t> rounds = roundsOf(bench::readFile(kdbxPath));
    if (exported.exitCode != 0 || imported.exitCode != 0 || !rounds) {
        std::printf("keepassxc-cli export or import failed: skipped\n");
        return;
    }
    kdb::kdbx::KdfParams p;
    p.kind = kdb::kdbx::KdfKind::AesKdf;
    p.rounds = *rounds;
    // Any fixed 32-byte composite key will do; only the derivation's time is used.
    const kdb::Key32 composite = kdb::sha256("composite", 9);
    kdb::Key32 key{};
    const double kdf = bench::median(runs, [&] { (void)kdb::kdbx::deriveKey(p, composite, key); });
    size_t a = 0;
    size_t b = 0;
    std::vector<double> tDb;
    std::vector<double> tXml;
    for (int i = 0; i < runs; ++i) {
        // median(1, ...) times one open; the two files take turns.
        tDb.push_back(bench::median(1, [&] { a += openInProcess(kdbxPath); }));
        tXml.push_back(bench::median(1, [&] { b += openXmlInProcess(xmlPath); }));
    }
    // Example: .kdbx 180 ms with 150 ms of derivation leaves 30 ms; an .xml median of 27 ms gives
    // a ratio of 0.900.
    const double db = medianOf(tDb) - kdf;
    // a == b checks that both opens read texts of the same total length.
    std::printf("library alone, in process: .kdbx median %.1f ms, of it %.1f ms key derivation (%llu rounds); .xml "
                "(%zu bytes) median %.1f ms; ratio xml/(kdbx - key derivation) %.3f (%s)\n",
                medianOf(tDb) * 1e3, kdf * 1e3, static_cast<unsigned long long>(*rounds),
                static_cast<size_t>(std::filesystem::file_size(xmlPath)), medianOf(tXml) * 1e3, medianOf(tXml) / db,
                a == b ? "same texts" : "TEXTS DIFFER");
}

// The key derivation the file asks for, alone, in this process.
void benchKdfOf(uint64_t rounds, int runs) {
    kdb::kdbx::KdfParams p;
    p.kind = kdb::kdbx::KdfKind::AesKdf;
    p.rounds = rounds;
    const kdb::Key32 composite = kdb::sha256("composite", 9);
    kdb::Key32 out{};
    // The derived key is discarded; only the median time is printed.
    const double t = bench::median(runs, [&] { (void)kdb::kdbx::deriveKey(p, composite, out); });
    std::printf("the key derivation alone (AES-KDF, %llu rounds, in process): median %.1f ms\n",
                static_cast<unsigned long long>(rounds), t * 1e3);
}

void benchLists(int runs) {
    std::printf("== kdb2vlt list --json against keepassxc-cli ls -q -R, 10,000 entries, KDBX 4\n");
    if (!haveKeePassXC()) {
        std::printf("keepassxc-cli not installed: skipped\n");
        return;
    }
    bench::TempDir dir;
    // The rounds come first, as the AES-KDF file is written with them.
    const std::optional<uint64_t> rounds = keepassxcRounds(dir);
    if (!rounds) {
        std::printf("could not learn the rounds keepassxc-cli picks\n");
        return;
    }
    std::printf("AES-KDF rounds keepassxc-cli import -t 100 picks here: %llu\n",
                static_cast<unsigned long long>(*rounds));
    // One set of entries is written as up to three files: AES-KDF at keepassxc-cli's rounds,
    // Argon2id, and AES-KDF with one round.
    const kw::Database db = manyEntries(10000);
    kw::Options aes;
    aes.password = kPassword;
    aes.aesRounds = *rounds;
    const std::string aesPath = dir.file("10k-aeskdf.kdbx");
    kw::Options argon = aes;
    argon.kdf = kw::Kdf::Argon2id;
    // 64 << 20 bytes is 64 MiB.
    argon.argonMemory = uint64_t{64} << 20;
    argon.argonIterations = 3;
    argon.argonLanes = 2;
    const std::string argonPath = dir.file("10k-argon2id.kdbx");
    if (!kw::writeFile(aesPath, db, aes) || !kw::writeFile(argonPath, db, argon)) {
        std::printf("cannot write the databases\n");
        return;
    }
    std::printf("file: %zu bytes\n", static_cast<size_t>(std::filesystem::file_size(aesPath)));
    benchList("AES-KDF (goal <= 0.2)", aesPath, runs);
    benchKdfOf(*rounds, runs);
    // What the process costs besides the key derivation.
    kw::Options oneRound = aes;
    // One round makes the derivation negligible, so the timings show everything else.
    oneRound.aesRounds = 1;
    const std::string oneRoundPath = dir.file("10k-1round.kdbx");
    if (kw::writeFile(oneRoundPath, db, oneRound)) {
        benchList("the same entries with one AES-KDF round (everything but the key derivation)", oneRoundPath, runs);
        benchXmlExport(dir, oneRoundPath, runs);
    }
    benchList("Argon2id 64 MiB, 3 iterations, 2 lanes (goal <= 0.9)", argonPath, runs);
}

// ---------------------------------------------------------------- key derivation

void benchAesKdf(uint64_t rounds, int runs) {
    std::printf("\n== AES-KDF alone, %llu rounds\n", static_cast<unsigned long long>(rounds));
    kdb::kdbx::KdfParams p;
    p.kind = kdb::kdbx::KdfKind::AesKdf;
    p.rounds = rounds;
    for (size_t i = 0; i < 32; ++i) {
        // A fixed seed 0..31 keeps every run on the same input.
        p.seed[i] = static_cast<uint8_t>(i);
    }
    const kdb::Key32 composite = kdb::sha256("composite", 9);
    kdb::Key32 out{};
    auto viaLibrary = [&] { (void)kdb::kdbx::deriveKey(p, composite, out); };
#if BENCH_HAVE_AESNI
    if (kdb::hasAesInstructions()) {
        kdb::Key32 block = composite;
        auto viaReference = [&] { bench::aesReferenceLoop(block.data(), p.seed.data(), rounds); };
        const auto [lib, ref] = bench::bestOfAlternating(runs, viaLibrary, viaReference);
        std::printf("library: %.2f ms; reference AES-NI loop: %.2f ms\n", lib * 1e3, ref * 1e3);
        std::printf("ratio library/reference: %.3f (goal <= 1.2)\n", lib / ref);
        // The median path below runs only when there is no reference to compare against.
        return;
    }
#endif
    std::printf("library (no AES instructions): %.2f ms\n", bench::median(runs, viaLibrary) * 1e3);
}

void benchArgon2(kdb::kdbx::KdfKind kind, uint64_t memoryBytes, uint64_t iterations, uint32_t lanes, int runs) {
    const bool id = kind == kdb::kdbx::KdfKind::Argon2id;
    std::printf("\n== %s alone, %llu MiB, %llu iterations, %u lanes\n", id ? "Argon2id" : "Argon2d",
                static_cast<unsigned long long>(memoryBytes >> 20), static_cast<unsigned long long>(iterations), lanes);
    kdb::kdbx::KdfParams p;
    p.kind = kind;
    // A fixed salt and parameters shared by all three implementations let their outputs be
    // compared.
    p.salt.assign(32, 0x5A);
    p.memoryBytes = memoryBytes;
    p.iterations = iterations;
    p.lanes = lanes;
    p.version = 0x13;
    const kdb::Key32 composite = kdb::sha256("composite", 9);
    kdb::Key32 lib{};
    kdb::Key32 gcrypt{};
    auto viaLibrary = [&] { (void)kdb::kdbx::deriveKey(p, composite, lib); };
    auto viaGcrypt = [&] {
        // libgcrypt's Argon2 parameters in order: output length 32, iterations, memory in KiB,
        // lanes; 64 MiB gives 65,536 KiB.
        const unsigned long params[4] = {32, static_cast<unsigned long>(iterations),
                                         static_cast<unsigned long>(memoryBytes / 1024), lanes};
        gcry_kdf_hd_t h = nullptr;
        // If the open fails, gcrypt stays zero, so the outputs do not agree.
        if (gcry_kdf_open(&h, GCRY_KDF_ARGON2, id ? GCRY_KDF_ARGON2ID : GCRY_KDF_ARGON2D, params, 4, composite.data(),
                          32, p.salt.data(), p.salt.size(), nullptr, 0, nullptr, 0) == 0) {
            (void)gcry_kdf_compute(h, nullptr);
            (void)gcry_kdf_final(h, 32, gcrypt.data());
            gcry_kdf_close(h);
        }
    };
    // The library and libgcrypt take turns; each keeps its fastest run.
    const auto [tLib, tGcrypt] = bench::bestOfAlternating(runs, viaLibrary, viaGcrypt);
    std::printf("library: %.2f ms\n", tLib * 1e3);
    std::printf("libgcrypt (gcry_kdf_compute, no thread hooks): %.2f ms\n", tGcrypt * 1e3);
    double best = tGcrypt;
    bool agree = lib == gcrypt;
#if BENCH_HAVE_LIBARGON2
    kdb::Key32 ref{};
    auto viaArgon2 = [&] {
        (void)(id ? argon2id_hash_raw
                  : argon2d_hash_raw)(static_cast<uint32_t>(iterations), static_cast<uint32_t>(memoryBytes / 1024),
                                      lanes, composite.data(), 32, p.salt.data(), p.salt.size(), ref.data(), 32);
    };
    // libargon2 alternates with the library again; only its own figure is kept.
    const double tArgon2 = bench::bestOfAlternating(runs, viaArgon2, viaLibrary).first;
    std::printf("libargon2 (argon2%s_hash_raw): %.2f ms\n", id ? "id" : "d", tArgon2 * 1e3);
    // best is the faster of the other implementations, the one the goal is set against.
    best = std::min(best, tArgon2);
    agree = agree && lib == ref;
#else
    std::printf("libargon2: not built in\n");
#endif
    std::printf("outputs agree: %s\n", agree ? "yes" : "NO");
    std::printf("ratio library/best of the others: %.3f (goal <= 1.1)\n", tLib / best);
}

// ---------------------------------------------------------------- memory

// In a fresh process (exec'ed), so that its peak holds nothing but this open:
// prints base and peak VmHWM (KiB), the status, the seconds the open took, and
// the bytes of the attachments it touched.
int rssChild(const char* path) {
    // The base is read after InitManager, and the timed span covers setting the key and the whole
    // open, key derivation included.
    void* m = nullptr;
    if (!kdb::cryptoReady() || InitManager(&m, 0) != KPL_SUCCESS) {
        return 1;
    }
    const long baseKb = bench::statusKb("VmHWM:");
    const auto start = std::chrono::steady_clock::now();
    int st = SetMasterKey(m, kPassword, 0, nullptr, nullptr, 0);
    if (st == KPL_SUCCESS) {
        st = OpenDatabase(m, path, nullptr);
    }
    const double took = bench::seconds(std::chrono::steady_clock::now() - start);
    uint64_t bytes = 0;
    uint64_t sum = 0;
    // The walk stops at once if the key or the open failed, leaving bytes and sum at 0.
    for (uint32_t i = 0; st == KPL_SUCCESS && i < GetNumberOfEntries(m); ++i) {
        PPwEntry e = GetEntry(m, i);
        for (uint32_t b = 0; b < PE_GetBinaryCount(e); ++b) {
            const uint8_t* data = PE_GetBinaryDataN(e, b);
            const uint32_t n = PE_GetBinaryDataLengthN(e, b);
            // One byte per 4096 touches each page of a mapped attachment without reading every
            // byte; a null pointer is skipped but its length still counts.
            for (uint32_t k = 0; data != nullptr && k < n; k += 4096) {
                sum += data[k];
            }
            bytes += n;
        }
    }
    // The peak is read after the walk, so pages it touched are included; six numbers, of which the
    // parent parses five.
    std::printf("%ld %ld %d %.3f %llu %llu\n", baseKb, bench::statusKb("VmHWM:"), st, took,
                static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(sum));
    (void)DeleteManager(m);
    return 0;
}

struct Peak {
    // -1 marks a failed measurement.
    double overMiB = -1;
    int status = 0;
    double seconds = 0;
    uint64_t attachmentBytes = 0;
};

// Runs this program in --rss-child mode with stdout into a file and parses the first five numbers;
// a non-zero exit or a short parse gives the default Peak. Example: base 10,240 KiB, peak 40,960
// KiB gives 30 MiB over base.
Peak measure(const char* self, const std::string& path) {
    bench::TempDir dir;
    const std::string out = dir.file("rss.txt");
    if (run({self, "--rss-child", path}, "", {}, out).exitCode != 0) {
        return {};
    }
    long base = 0;
    long peak = 0;
    Peak p;
    unsigned long long bytes = 0;
    if (std::sscanf(bench::readFile(out).c_str(), "%ld %ld %d %lf %llu", &base, &peak, &p.status, &p.seconds, &bytes) !=
        5) {
        return {};
    }
    p.overMiB = static_cast<double>(peak - base) / 1024;
    p.attachmentBytes = bytes;
    return p;
}

void benchBigAttachment(const char* self) {
    std::printf("\n== KDBX 4 file with a 15,000,000-byte attachment (goal <= 3x over base)\n");
    bench::TempDir dir;
    kw::Database db;
    kw::Entry e = kw::entry("Big file");
    // Bytes gzip cannot shrink, so the file carries them all.
    std::string data(15000000, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    e.attachments.emplace_back("big.bin", std::move(data));
    db.root.entries.push_back(std::move(e));
    // The same database is written to one path twice, gzipped and uncompressed, each overwriting
    // the last and measured apart.
    for (const kw::Compression c : {kw::Compression::Gzip, kw::Compression::None}) {
        kw::Options o;
        o.password = kPassword;
        o.compression = c;
        const std::string path = dir.file("big.kdbx");
        if (!kw::writeFile(path, db, o)) {
            std::printf("cannot write the database\n");
            return;
        }
        const Peak p = measure(self, path);
        const char* label = c == kw::Compression::Gzip ? "gzip" : "no compression";
        // A failed open, or an attachment not of the full 15,000,000 bytes, is reported and the
        // other compression still runs.
        if (p.overMiB < 0 || p.status != KPL_SUCCESS || p.attachmentBytes != 15000000) {
            std::printf("%s: open failed (status %d)\n", label, p.status);
            continue;
        }
        // MiB to MB: 30 MiB × 1048576 / 1e6 = 31.46 MB, a ratio of 2.097 over the 15 MB
        // attachment.
        const double overMB = p.overMiB * 1048576 / 1e6;
        std::printf("%s: file %.2f MB; peak RSS over base %.2f MB; open %.1f ms\n", label,
                    static_cast<double>(std::filesystem::file_size(path)) / 1e6, overMB, p.seconds * 1e3);
        std::printf("%s: ratio peak/attachment: %.3f (goal <= 3)\n", label, overMB / 15.0);
    }
}

void benchHugeAttachment(const char* self) {
    std::printf("\n== A 1.5 GiB attachment of zeros, too large to upload (goal < 64 MiB over base)\n");
    bench::TempDir dir;
    // 3 << 29 = 1,610,612,736 bytes, 1.5 GiB.
    const uint64_t size = uint64_t{3} << 29;
    const std::string head = std::string("\x01\x04\0\0\0\x03\0\0\0", 9) + "\x02" + kw::u32le(64) +
                             std::string(64, 'k') + "\x03" + kw::u32le(static_cast<uint32_t>(size + 1)) + "\x01";
    const std::string xml =
        std::string("\0\0\0\0\0", 5) +
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><KeePassFile><Root><Group><Name>G</Name><Entry><String>"
        "<Key>Title</Key><Value>Big</Value></String><Binary><Key>zeros.bin</Key><Value Ref=\"0\"/></Binary>"
        "</Entry></Group></Root></KeePassFile>";
    kw::Options o;
    o.password = kPassword;
    // The inner content, including the attachment's fill bytes, goes in as a payload through
    // kw::gzipFill; the database passed below is empty.
    o.payload = kw::gzipFill(head, '\0', size, xml);
    const std::string path = dir.file("huge.kdbx");
    if (!kw::writeFile(path, kw::Database{}, o)) {
        std::printf("cannot write the database\n");
        return;
    }
    const Peak p = measure(self, path);
    // Unlike the bombs, this file must open; the attachment's size is then printed.
    if (p.overMiB < 0 || p.status != KPL_SUCCESS) {
        std::printf("open failed (status %d)\n", p.status);
        return;
    }
    std::printf("file %.2f MB; attachment %llu bytes; peak RSS over base %.2f MiB; open %.1f ms\n",
                static_cast<double>(std::filesystem::file_size(path)) / 1e6,
                static_cast<unsigned long long>(p.attachmentBytes), p.overMiB, p.seconds * 1e3);
}

void benchBombs(const char* self) {
    // Each bomb is written to one path in turn, each overwriting the last, and opened in the
    // child; the status is printed whatever it is.
    std::printf("\n== Bombs: refused as the bad bytes arrive (goal < 64 MiB over base)\n");
    bench::TempDir dir;
    const std::string innerHeader = std::string("\x01\x04\0\0\0\x03\0\0\0", 9) + "\x02" + kw::u32le(64) +
                                    std::string(64, 'k') + std::string("\0\0\0\0\0", 5);
    const std::string xmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    struct Bomb {
        const char* name;
        std::function<void(kw::Options&)> make;
    } bombs[] = {
        {"gzip bomb: 3 GiB of zeros",
         [&](kw::Options& o) { o.payload = kw::gzipFill(innerHeader, '\0', uint64_t{3} << 30, {}); }},
        {"gzip bomb: well-formed, white space past 2 GiB",
         [&](kw::Options& o) {
             // (2 << 30) + 1 spaces, one byte past 2 GiB.
             o.payload = kw::gzipFill(innerHeader + xmlHead + "<KeePassFile><Root>", ' ', (uint64_t{2} << 30) + 1,
                                      "</Root></KeePassFile>");
         }},
        {"XML entity bomb (10^9 expansions)",
         [&](kw::Options& o) {
             // Entity a is 10 characters and each of b to i holds ten references to the one
             // before, so b is 100 characters and i is 10^9.
             std::string dtd = "<!DOCTYPE KeePassFile [<!ENTITY a \"aaaaaaaaaa\">";
             char prev = 'a';
             for (char c = 'b'; c <= 'i'; prev = c, ++c) {
                 dtd += std::string("<!ENTITY ") + c + " \"";
                 for (int k = 0; k < 10; ++k) {
                     dtd += std::string("&") + prev + ";";
                 }
                 dtd += "\">";
             }
             // This bomb is set as the document itself.
             o.xml = xmlHead + dtd + "]><KeePassFile><Root><Group><Name>&i;</Name></Group></Root></KeePassFile>";
         }},
    };
    for (const Bomb& b : bombs) {
        kw::Options o;
        o.password = kPassword;
        b.make(o);
        const std::string path = dir.file("bomb.kdbx");
        if (!kw::writeFile(path, kw::Database{}, o)) {
            std::printf("%s: cannot write\n", b.name);
            continue;
        }
        const Peak p = measure(self, path);
        // Only a failed child is skipped; a non-success status is the refusal being measured.
        if (p.overMiB < 0) {
            std::printf("%s: the child failed\n", b.name);
            continue;
        }
        std::printf("%s: file %zu bytes; status %d; refused after %.1f ms; peak RSS over base %.2f MiB\n", b.name,
                    static_cast<size_t>(std::filesystem::file_size(path)), p.status, p.seconds * 1e3, p.overMiB);
    }
}

} // namespace

int main(int argc, char** argv) {
    // The child modes are checked first: the memory child's stdout is parsed by its parent, and
    // --write exits without running anything else.
    if (argc == 3 && std::strcmp(argv[1], "--rss-child") == 0) {
        return rssChild(argv[2]);
    }
    if (argc == 4 && std::strcmp(argv[1], "--write") == 0) {
        kw::Options o;
        o.password = kPassword;
        // Writes the 10,000 entries with the given AES-KDF rounds; exit status 0 only if the file
        // was written.
        o.aesRounds = std::strtoull(argv[3], nullptr, 10);
        return kw::writeFile(argv[2], manyEntries(10000), o) ? 0 : 1;
    }
    bool quick = false;
    bool listsOnly = false;
    // Flags count in any position; quick runs 3 list rounds instead of 11 and fewer runs below.
    for (int i = 1; i < argc; ++i) {
        quick = quick || std::strcmp(argv[i], "--quick") == 0;
        listsOnly = listsOnly || std::strcmp(argv[i], "--lists") == 0;
    }
    if (!kdb::cryptoReady()) {
        std::printf("crypto backend unusable\n");
        return 1;
    }
    benchLists(quick ? 3 : 11);
    if (listsOnly) {
        return 0;
    }
    benchAesKdf(quick ? 200000 : 2000000, quick ? 3 : 7);
    benchArgon2(kdb::kdbx::KdfKind::Argon2id, uint64_t{64} << 20, 3, 2, quick ? 3 : 7);
    benchArgon2(kdb::kdbx::KdfKind::Argon2d, uint64_t{64} << 20, 3, 2, quick ? 3 : 7);
    // /proc/self/exe names the running program, which each memory measurement runs again in
    // --rss-child mode.
    benchBigAttachment("/proc/self/exe");
    benchBombs("/proc/self/exe");
    benchHugeAttachment("/proc/self/exe");
    return 0;
}
