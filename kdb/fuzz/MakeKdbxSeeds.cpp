// make-kdbx-fuzz-seeds CORPUS_DIR: writes the small seed corpora of the KeePass 2
// fuzz targets into CORPUS_DIR/kdbx_header, kdbx_blocks and kdbx_xml, from one
// database with something of every kind, with the keys and mode bytes the
// targets expect (KdbxFuzzCommon.h).

#include "KdbxFuzzCommon.h"
#include "KdbxWriter.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace kw = kdbxwriter;

namespace {

kw::Database seedDatabase() {
    kw::Database db;
    db.root = kw::Group("Root", kw::uuidOf(1));
    auto one = kw::entry("One", "alice", "s3cret", "https://one.example", "a\nb");
    one.uuid = kw::uuidOf(10);
    one.set("Custom", "x").set("PIN", "12", true);
    one.tags = "t;u";
    one.attachments.emplace_back("a.txt", "hello");
    one.attachments.emplace_back("b.bin", std::string("\x00\xFF\x80", 3));
    one.history.push_back(kw::entry("Old", "alice", "old"));
    db.root.entries.push_back(one);
    kw::Group g("G", kw::uuidOf(2));
    g.entries.push_back(kw::entry("Ref", kw::ref('U', one.uuid), kw::ref('P', one.uuid)));
    db.root.groups.push_back(g);
    kw::Group bin("Bin", kw::uuidOf(3));
    bin.entries.push_back(kw::entry("Gone", "x", "y"));
    db.root.groups.push_back(bin);
    db.recycleBin = bin.uuid;
    return db;
}

bool put(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

kw::Options options(uint16_t major, uint16_t minor) {
    kw::Options o;
    o.major = major;
    o.minor = minor;
    o.password = kdbxfuzz::kPassword;
    o.aesRounds = 1;
    o.argonMemory = 64 * 1024;
    o.argonLanes = 2;
    o.compression = kw::Compression::None;
    o.innerStream = major >= 4 ? kw::InnerStream::ChaCha20 : kw::InnerStream::Salsa20;
    o.innerStreamKey = major >= 4 ? kdbxfuzz::streamKey64() : kdbxfuzz::streamKey32();
    o.headerHash = false;
    return o;
}

// Mode byte, then the plain payload the writer produced for these options.
std::string payloadSeed(uint8_t mode, const kw::Options& o, bool gzip, const kw::Database& db = seedDatabase()) {
    kw::Layout layout;
    (void)kw::write(db, o, &layout);
    const std::string plain = layout.innerHeader + layout.xml;
    return std::string(1, static_cast<char>(mode)) + (gzip ? kw::gzip(plain) : plain);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-kdbx-fuzz-seeds CORPUS_DIR\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    bool ok = true;

    // Headers: the file's first bytes, up to the header hash and HMAC (4.x) or the
    // stream start bytes (3.x, 2.x).
    struct HeaderSeed {
        const char* name;
        uint16_t major, minor;
        kw::Cipher cipher;
        kw::Kdf kdf;
    } headers[] = {
        {"v4-aes-aeskdf", 4, 0, kw::Cipher::Aes256, kw::Kdf::AesKdf},
        {"v4.1-chacha20-argon2d", 4, 1, kw::Cipher::ChaCha20, kw::Kdf::Argon2d},
        {"v4-twofish-argon2id", 4, 0, kw::Cipher::Twofish, kw::Kdf::Argon2id},
        {"v3.1-aes", 3, 1, kw::Cipher::Aes256, kw::Kdf::AesKdf},
        {"v2.0-twofish", 2, 0, kw::Cipher::Twofish, kw::Kdf::AesKdf},
    };
    for (const HeaderSeed& h : headers) {
        kw::Options o = options(h.major, h.minor);
        o.cipher = h.cipher;
        o.kdf = h.kdf;
        kw::Layout layout;
        const std::string file = kw::write(seedDatabase(), o, &layout);
        ok = ok && put(root / "kdbx_header", h.name, file.substr(0, layout.headerSize + (h.major >= 4 ? 64 : 32)));
    }

    ok = ok && put(root / "kdbx_xml", "v4", payloadSeed(kdbxfuzz::kXmlV4, options(4, 1), false));
    ok = ok && put(root / "kdbx_xml", "v3-salsa20-gzip", payloadSeed(kdbxfuzz::kXmlGzip, options(3, 1), true));
    kw::Options chacha3 = options(3, 1);
    chacha3.innerStream = kw::InnerStream::ChaCha20;
    ok = ok && put(root / "kdbx_xml", "v3-chacha20", payloadSeed(kdbxfuzz::kXmlChaCha, chacha3, false));

    // Hostile attachment references and entry UUIDs: an index at or past 2^31
    // (where the reader once kept its own flag), one that names a value stored
    // inside an entry, a missing and a malformed UUID.
    auto hostile = [](const char* ref) {
        kw::Database db = seedDatabase();
        db.root.entries[0].attachments[1].rawRef = ref;
        db.root.entries[0].history[0].attachments.emplace_back("old.txt", "x");
        db.root.entries[0].history[0].attachments.back().rawRef = ref;
        db.root.groups[0].entries[0].omitUuid = true;
        db.root.groups[1].entries[0].rawUuid = "not a UUID";
        return db;
    };
    ok = ok && put(root / "kdbx_xml", "v4-ref-2147483649",
                   payloadSeed(kdbxfuzz::kXmlV4, options(4, 1), false, hostile("2147483649")));
    ok = ok && put(root / "kdbx_xml", "v3-ref-2147483648",
                   payloadSeed(kdbxfuzz::kXmlGzip, options(3, 1), true, hostile("2147483648")));
    ok = ok && put(root / "kdbx_xml", "v2-inline-ref-2147483648",
                   payloadSeed(0, options(2, 0), false, hostile("2147483648")));
    ok = ok &&
         put(root / "kdbx_blocks", "v4-ref-4294967295", payloadSeed(0x01, options(4, 1), false, hostile("4294967295")));

    // Blocks: mode bits 0-1 block size, 2 gzip, 3 3.x, 4-5 cipher.
    ok = ok && put(root / "kdbx_blocks", "v4-aes-64", payloadSeed(0x01, options(4, 1), false));
    ok = ok && put(root / "kdbx_blocks", "v4-twofish-1024-gzip",
                   payloadSeed(0x02 | kdbxfuzz::kBlocksGzip | 0x20, options(4, 1), false));
    ok = ok && put(root / "kdbx_blocks", "v3-chacha20-7",
                   payloadSeed(0x00 | kdbxfuzz::kBlocksV3 | 0x10, options(3, 1), false));
    if (!ok) {
        std::fprintf(stderr, "make-kdbx-fuzz-seeds: cannot write into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
