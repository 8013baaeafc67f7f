// The test writer checked against an independent reader: files it writes in every
// format, cipher, key derivation, compression, inner stream and key kind open in
// KeePassXC's command line with exactly the content written, and the damage its
// hooks make is damage that reader refuses too. Skipped when keepassxc-cli is
// missing.

#include "KdbTestUtil.h"
#include "KdbxWriter.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QXmlStreamReader>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

using kdbtest::TempDir;
using kdbxwriter::Cipher;
using kdbxwriter::Compression;
using kdbxwriter::InnerStream;
using kdbxwriter::Kdf;

namespace {

// KEEPASSXC_CLI is a path fixed at build time; a value containing NOTFOUND, or a path that does
// not exist, makes the cross-check tests skip.
bool haveCli() {
    return std::string(KEEPASSXC_CLI).find("NOTFOUND") == std::string::npos && std::filesystem::exists(KEEPASSXC_CLI);
}

struct CliResult {
    // Stays -1 when the process cannot start or does not exit normally.
    int exitCode = -1;
    // Standard output only; stderr is not captured.
    QByteArray out;
};

// Master key arguments as keepassxc-cli takes them; the password goes on stdin.
struct Key {
    std::string password;
    bool hasPassword = true;
    std::string keyFilePath;
};

// Every insert goes right after the subcommand, so later inserts land first: export with a key
// file and no password becomes export --no-password -k FILE -q -f xml PATH.
CliResult cli(const QStringList& command, const Key& key) {
    QStringList args = command;
    args.insert(1, QStringLiteral("-q"));
    if (!key.keyFilePath.empty()) {
        args.insert(1, QString::fromStdString(key.keyFilePath));
        args.insert(1, QStringLiteral("-k"));
    }
    if (!key.hasPassword) {
        args.insert(1, QStringLiteral("--no-password"));
    }
    QProcess p;
    p.start(QString::fromUtf8(KEEPASSXC_CLI), args);
    if (!p.waitForStarted()) {
        return {};
    }
    // The password plus a newline goes to stdin; closing the channel afterwards ends the input, so
    // in the no-password case nothing is read.
    if (key.hasPassword) {
        p.write(QByteArray::fromStdString(key.password + "\n"));
    }
    p.closeWriteChannel();
    // The result of the wait is not checked; a crash shows up as -1 through exitStatus.
    p.waitForFinished(60000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput()};
}

// ---------------------------------------------------------------- the export, read back

struct SeenEntry {
    std::string group;
    std::map<std::string, std::string> fields;
    std::string tags;
    // Titles of the History copies, in document order.
    std::vector<std::string> historyTitles;
    // Keys of the Binary elements, in document order, duplicates kept.
    std::vector<std::string> attachmentNames;
};

struct Export {
    std::string recycleBin;                   // base64 as exported
    std::map<std::string, SeenEntry> entries; // by base64 UUID
};

// Reads the text of the current element, including text inside child elements instead of failing
// on them, and leaves the reader past the end tag.
std::string text(QXmlStreamReader& x) {
    return x.readElementText(QXmlStreamReader::IncludeChildElements).toStdString();
}

// Reads one Entry whose start tag was just read. With history null it is a top-level entry stored
// in out under its UUID text; otherwise only its Title is appended to *history. History is
// followed only at the top level, so a history copy's own History is skipped.
void readEntry(QXmlStreamReader& x, const std::string& group, Export& out, std::vector<std::string>* history) {
    std::string uuid;
    SeenEntry e;
    e.group = group;
    while (x.readNextStartElement()) {
        const QString name = x.name().toString();
        if (name == QLatin1String("UUID")) {
            uuid = text(x);
        } else if (name == QLatin1String("Tags")) {
            e.tags = text(x);
        } else if (name == QLatin1String("String") || name == QLatin1String("Binary")) {
            std::string key;
            std::string value;
            // Key gives the name and any other child, normally Value, gives the text; for Binary
            // only the name is kept.
            while (x.readNextStartElement()) {
                if (x.name() == QLatin1String("Key")) {
                    key = text(x);
                } else {
                    value = text(x);
                }
            }
            if (name == QLatin1String("String")) {
                e.fields[key] = value;
            } else {
                e.attachmentNames.push_back(key);
            }
        } else if (name == QLatin1String("History") && history == nullptr) {
            while (x.readNextStartElement()) {
                readEntry(x, group, out, &e.historyTitles);
            }
        } else {
            x.skipCurrentElement();
        }
    }
    if (history != nullptr) {
        // operator[] inserts an empty Title when there is none, so such a history copy still
        // counts.
        history->push_back(e.fields["Title"]);
    } else {
        // A repeated UUID overwrites the earlier entry.
        out.entries[uuid] = e;
    }
}

// Recurses through subgroups. Entries get the Name read so far, so a Name appearing after the
// entries would leave them tagged with an empty or stale name.
void readGroup(QXmlStreamReader& x, Export& out) {
    std::string name;
    while (x.readNextStartElement()) {
        if (x.name() == QLatin1String("Name")) {
            name = text(x);
        } else if (x.name() == QLatin1String("Entry")) {
            readEntry(x, name, out, nullptr);
        } else if (x.name() == QLatin1String("Group")) {
            readGroup(x, out);
        } else {
            x.skipCurrentElement();
        }
    }
}

// Steps into the document element, then reads only Meta/RecycleBinUUID and the groups under Root.
// A parse error simply ends the loops and yields a partial Export.
Export parseExport(const QByteArray& xml) {
    Export out;
    QXmlStreamReader x(xml);
    if (!x.readNextStartElement()) {
        return out;
    }
    while (x.readNextStartElement()) {
        if (x.name() == QLatin1String("Meta")) {
            while (x.readNextStartElement()) {
                if (x.name() == QLatin1String("RecycleBinUUID")) {
                    out.recycleBin = text(x);
                } else {
                    x.skipCurrentElement();
                }
            }
        } else if (x.name() == QLatin1String("Root")) {
            while (x.readNextStartElement()) {
                if (x.name() == QLatin1String("Group")) {
                    readGroup(x, out);
                } else {
                    x.skipCurrentElement();
                }
            }
        } else {
            x.skipCurrentElement();
        }
    }
    return out;
}

// ---------------------------------------------------------------- the database written

std::string uuidB64(const kdbxwriter::Uuid& u) {
    // Base64 of the 16 raw UUID bytes, the form compared with the exported UUID and RecycleBinUUID
    // text.
    return kdbxwriter::base64(std::string(reinterpret_cast<const char*>(u.data()), u.size()));
}

// 3000 bytes starting 3, 10, 17; 7 is odd, so any 256 consecutive i cover every byte value.
std::string binaryBytes() {
    std::string s;
    for (int i = 0; i < 3000; ++i) {
        s.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
    }
    return s;
}

// Holds exactly four top-level entries (Plain, Files, the reference entry and Deleted), which the
// entry count check relies on. Files must stay the first entry of the first child group, because
// the attachment export looks for it both at groups[0].entries[0] and at the path Internet/Files.
kdbxwriter::Database sampleDatabase() {
    using kdbxwriter::entry;
    using kdbxwriter::uuidOf;
    kdbxwriter::Database db;
    db.root.uuid = uuidOf(1);
    db.root.name = "Root";

    auto plain = entry("Plain", "alice", "pa55 <&> \"word\"", "https://example.com", "line one\nline two");
    plain.uuid = uuidOf(100);
    // The euro sign is given in UTF-8 bytes; the empty protected value checks that an empty
    // protected string survives.
    plain.set("Custom", "x & <y>").set("Secret", "s3cr3t \xE2\x82\xAC", true).set("Empty protected", "", true);
    plain.tags = "alpha";
    plain.history.push_back(entry("Plain v1", "alice", "old"));
    plain.history.push_back(entry("Plain v2", "alice", "older"));
    db.root.entries.push_back(plain);

    kdbxwriter::Group internet("Internet", uuidOf(2));
    auto files = entry("Files", "bob", "files-pw");
    files.uuid = uuidOf(101);
    files.attachments.emplace_back("notes.txt", "hello attachment\n");
    files.attachments.emplace_back("blob.bin", binaryBytes());
    files.attachments.back().protect = true;
    internet.entries.push_back(files);
    // The title mixes 2-, 3- and 4-byte UTF-8 sequences. The user name and password are references
    // to Plain, and the export must show them as the reference text.
    auto refs = entry("Z\xC3\xBCrich \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", kdbxwriter::ref('U', plain.uuid),
                      kdbxwriter::ref('P', plain.uuid));
    refs.uuid = uuidOf(102);
    internet.entries.push_back(refs);
    db.root.groups.push_back(internet);

    kdbxwriter::Group bin("Recycle Bin", uuidOf(3));
    auto deleted = entry("Deleted", "carol", "gone");
    deleted.uuid = uuidOf(103);
    bin.entries.push_back(deleted);
    db.root.groups.push_back(bin);
    db.recycleBin = bin.uuid;
    return db;
}

// For each entry of g and its subgroups, looked up by UUID: group name, the whole field map (extra
// or missing fields fail), tags, history titles in order, and attachment names as a set. Every
// entry checked needs a set UUID, because a random one would not be found.
void expectSame(const kdbxwriter::Group& g, const Export& seen) {
    for (const kdbxwriter::Entry& e : g.entries) {
        SCOPED_TRACE(e.get("Title"));
        const auto it = seen.entries.find(uuidB64(e.uuid));
        // ASSERT returns from this call only, skipping the rest of this group and its subgroups
        // but not the caller's loop.
        ASSERT_NE(it, seen.entries.end());
        const SeenEntry& s = it->second;
        EXPECT_EQ(s.group, g.name);
        std::map<std::string, std::string> want;
        for (const kdbxwriter::Field& f : e.fields) {
            want[f.key] = f.value;
        }
        EXPECT_EQ(s.fields, want);
        EXPECT_EQ(s.tags, e.tags);
        std::vector<std::string> history;
        for (const kdbxwriter::Entry& h : e.history) {
            history.push_back(h.get("Title"));
        }
        EXPECT_EQ(s.historyTitles, history);
        std::vector<std::string> names;
        for (const kdbxwriter::Attachment& a : e.attachments) {
            names.push_back(a.name);
        }
        std::vector<std::string> got = s.attachmentNames;
        // Sorting both sides compares the names without their order.
        std::sort(names.begin(), names.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, names);
    }
    for (const kdbxwriter::Group& child : g.groups) {
        expectSame(child, seen);
    }
}

struct Case {
    const char* name;
    uint16_t major, minor;
    Cipher cipher;
    Kdf kdf;
    Compression compression;
    InnerStream inner;
    const char* keyFile; // "", "raw", "hex", "xml1", "xml2", "hashed"
    bool hasPassword;
    size_t blockSize;
};

// key32 holds the bytes 0xA0 to 0xBF. The fallback is 30 + 32 = 62 bytes, neither 32 bytes, nor 64
// hex digits, nor XML, so it must be hashed whole. That fallback also covers "hashed".
std::string keyFileBytes(const std::string& kind) {
    std::string key32;
    for (int i = 0; i < 32; ++i) {
        key32.push_back(static_cast<char>(0xA0 + i));
    }
    if (kind == "raw") {
        return key32;
    }
    if (kind == "hex") {
        return "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    }
    if (kind == "xml1") {
        return kdbxwriter::xmlKeyFile(key32, "1.0");
    }
    if (kind == "xml2") {
        return kdbxwriter::xmlKeyFile(key32, "2.0");
    }
    return "any other file: hashed whole, " + key32;
}

// For each case this writes sampleDatabase, exports it as XML through the command line and
// compares, extracts both attachments of Internet/Files byte for byte, and checks that a wrong
// password is refused.
TEST(WriterCrossCheck, EveryFormatOpensInKeePassXCWithTheContentWritten) {
    if (!haveCli()) {
        GTEST_SKIP() << "keepassxc-cli not installed";
    }
    // KeePassXC 2.7.4 misreads a ChaCha20 inner stream in KDBX 3.x and has no ARC4,
    // so 3.x files here use Salsa20 inside; it also hands out the gzip bytes of a
    // compressed attachment stored inside a 2.x entry, so the 2.x file is not compressed.
    const Case cases[] = {
        {"2.0 AES", 2, 0, Cipher::Aes256, Kdf::AesKdf, Compression::None, InnerStream::Salsa20, "", true, 1 << 20},
        {"3.0 Twofish, raw key file", 3, 0, Cipher::Twofish, Kdf::AesKdf, Compression::None, InnerStream::Salsa20,
         "raw", true, 1 << 20},
        {"3.1 ChaCha20, hex key file only, small blocks", 3, 1, Cipher::ChaCha20, Kdf::AesKdf, Compression::Gzip,
         InnerStream::Salsa20, "hex", false, 100},
        {"3.1 AES, XML 1.0 key file", 3, 1, Cipher::Aes256, Kdf::AesKdf, Compression::Gzip, InnerStream::Salsa20,
         "xml1", true, 1 << 20},
        {"4.0 AES Argon2d, XML 2.0 key file, small blocks", 4, 0, Cipher::Aes256, Kdf::Argon2d, Compression::Gzip,
         InnerStream::ChaCha20, "xml2", true, 64},
        {"4.0 ChaCha20 Argon2id, Salsa20 inside", 4, 0, Cipher::ChaCha20, Kdf::Argon2id, Compression::None,
         InnerStream::Salsa20, "", true, 1 << 20},
        {"4.1 Twofish AES-KDF, hashed key file only", 4, 1, Cipher::Twofish, Kdf::AesKdf, Compression::Gzip,
         InnerStream::ChaCha20, "hashed", false, 1000},
    };
    TempDir dir;
    const kdbxwriter::Database db = sampleDatabase();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kdbxwriter::Options o;
        o.major = c.major;
        o.minor = c.minor;
        o.cipher = c.cipher;
        o.kdf = c.kdf;
        // AES-KDF with 1000 rounds, and Argon2 with 2 lanes and 2 iterations at the default 1 MiB,
        // keep each case quick.
        o.aesRounds = 1000;
        o.argonLanes = 2;
        o.argonIterations = 2;
        o.compression = c.compression;
        o.innerStream = c.inner;
        // A non-ASCII password checks that both sides hash the same UTF-8 bytes.
        o.password = "p\xC3\xA4ss \xE2\x82\xAC";
        o.hasPassword = c.hasPassword;
        o.blockSize = c.blockSize;
        // The CLI key mirrors the options; keyFilePath stays empty when there is no key file.
        Key key{o.password, c.hasPassword, {}};
        if (*c.keyFile != '\0') {
            o.keyFile = keyFileBytes(c.keyFile);
            // Every case overwrites db.key and db.kdbx in the same directory.
            key.keyFilePath = dir.write("db.key", *o.keyFile);
        }
        const std::string bytes = kdbxwriter::write(db, o);
        ASSERT_FALSE(bytes.empty());
        const std::string path = dir.write("db.kdbx", bytes);

        const CliResult exported = cli(
            {QStringLiteral("export"), QStringLiteral("-f"), QStringLiteral("xml"), QString::fromStdString(path)}, key);
        ASSERT_EQ(exported.exitCode, 0);
        const Export seen = parseExport(exported.out);
        EXPECT_EQ(seen.recycleBin, uuidB64(*db.recycleBin));
        // History copies are not counted, because readEntry stores them only under their parent.
        EXPECT_EQ(seen.entries.size(), 4u);
        expectSame(db.root, seen);

        for (const kdbxwriter::Attachment& a : db.root.groups[0].entries[0].attachments) {
            const std::string out = dir.file("attachment");
            // Removed first so that a file left by the previous attachment or case cannot pass as
            // a fresh export.
            std::filesystem::remove(out);
            const CliResult r =
                cli({QStringLiteral("attachment-export"), QString::fromStdString(path),
                     QStringLiteral("Internet/Files"), QString::fromStdString(a.name), QString::fromStdString(out)},
                    key);
            EXPECT_EQ(r.exitCode, 0) << a.name;
            const std::string got = kdbxwriter::readFile(out).value_or("(missing)");
            EXPECT_EQ(got.size(), a.data.size()) << a.name;
            EXPECT_TRUE(got == a.data) << a.name;
        }
        Key wrong = key;
        wrong.password += "x";
        // Forced on so that key-file-only cases also send a password, which changes the composite
        // key and must be refused.
        wrong.hasPassword = true;
        EXPECT_NE(cli({QStringLiteral("ls"), QString::fromStdString(path)}, wrong).exitCode, 0);
    }
}

// The hooks break what they say they break: the reader refuses each file, and
// the same file without the damage opens.
TEST(WriterCrossCheck, DamageFromTheHooksIsRefusedByKeePassXC) {
    if (!haveCli()) {
        GTEST_SKIP() << "keepassxc-cli not installed";
    }
    TempDir dir;
    const Key key{"pw", true, {}};
    // Each call overwrites d.kdbx, and only exit code 0 from ls counts as opening.
    auto opens = [&](const std::string& bytes) {
        return cli({QStringLiteral("ls"), QString::fromStdString(dir.write("d.kdbx", bytes))}, key).exitCode == 0;
    };
    for (const uint16_t major : {3, 4}) {
        SCOPED_TRACE(major);
        kdbxwriter::Options o;
        o.major = major;
        o.minor = 1;
        o.password = "pw";
        o.blockSize = 256;
        // A comment field first: nothing but the header's hash protects it.
        o.editHeader = [](std::vector<kdbxwriter::HeaderField>& fields) {
            // After rotation the comment is the first field after the signatures and version.
            fields.push_back({kdbxwriter::header::kComment, "comment"});
            std::rotate(fields.begin(), fields.end() - 1, fields.end());
        };
        // 12 bytes of signatures and version, 1 id byte, then the length field: 4 bytes in 4.x and
        // 2 in 3.x, so 17 for major 4 and 15 for major 3.
        const size_t commentAt = 12 + 1 + (major >= 4 ? 4 : 2);
        kdbxwriter::Layout layout;
        const std::string good = kdbxwriter::write(sampleDatabase(), o, &layout);
        // A 256-byte blockSize must split the payload into at least two data blocks plus the final
        // empty one.
        ASSERT_GE(layout.blockOffsets.size(), 3u);
        EXPECT_TRUE(opens(good));
        // The last offset is the final empty block, which has no data to flip; +40 steps past the
        // block's own index, hash or HMAC and size fields.
        for (size_t i = 0; i + 1 < layout.blockOffsets.size(); ++i) {
            std::string bad = good;
            bad[layout.blockOffsets[i] + 40] ^= 0x10; // inside the block's data
            EXPECT_FALSE(opens(bad)) << "block " << i;
        }
        std::string header = good;
        ASSERT_EQ(header.substr(commentAt, 7), "comment");
        // The header still parses after the change, so a refusal can only come from the stored
        // header hash.
        header[commentAt] = 'C';
        EXPECT_FALSE(opens(header));
        // The final empty block is 40 bytes in 3.x and 36 in 4.x, so cutting 60 bytes takes 20 or
        // 24 bytes off the end of the last data block.
        EXPECT_FALSE(opens(good.substr(0, good.size() - 60))); // into the last data block
    }
}

TEST(GzipFill, InflatesToExactlyWhatWasAskedWithAValidTrailer) {
    struct FillCase {
        std::string prefix;
        char fill;
        uint64_t count;
        std::string suffix;
    } fillCases[] = {
        {"", '\0', 0, ""},
        {"", '\0', 1000, ""},
        {"", '\0', uint64_t{3} << 20, ""},
        {"", '\0', (uint64_t{64} << 20) + 12345, ""},
        {"<KeePassFile>", ' ', (uint64_t{5} << 20) + 7, "</KeePassFile>"},
    };
    for (const FillCase& c : fillCases) {
        SCOPED_TRACE(c.count);
        // Plain zero fills with no prefix or suffix go through gzipZeros, the rest through
        // gzipFill.
        const std::string gz = c.prefix.empty() && c.fill == '\0' && c.suffix.empty()
                                   ? kdbxwriter::gzipZeros(c.count)
                                   : kdbxwriter::gzipFill(c.prefix, c.fill, c.count, c.suffix);
        // 18 bytes is the 10-byte gzip header plus the 8-byte CRC and length trailer.
        ASSERT_GE(gz.size(), 18u);
        // For example, (64 << 20) + 12345 = 67121209 bytes must compress to under 134242 + 200 =
        // 134442; an empty fill must fit in 200.
        EXPECT_LT(gz.size(), c.count / 500 + 200);
        z_stream z{};
        // 15 + 16 selects a 32 KiB window with gzip decoding, so inflate checks the gzip header
        // and trailer.
        ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
        z.avail_in = static_cast<uInt>(gz.size());
        std::vector<char> buffer(1 << 20);
        std::string head; // the first and last bytes inflated
        std::string tail;
        uint64_t total = 0;
        uint64_t fillCount = 0;
        int rc = Z_OK;
        while (rc == Z_OK) {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            rc = inflate(&z, Z_NO_FLUSH);
            const std::string_view got(buffer.data(), buffer.size() - z.avail_out);
            // head can grow past 64 bytes over several chunks, but only its first prefix.size()
            // bytes are compared.
            if (head.size() < 64) {
                head += got.substr(0, 64);
            }
            // Keeps the last 64 bytes across chunks: with a 64-byte tail and a 1 MiB chunk, the
            // start is 64 + 1048576 - 64 = 1048576, the chunk's last 64 bytes.
            tail = (tail + std::string(got)).substr(std::max<size_t>(tail.size() + got.size(), 64) - 64);
            // Counts the fill byte in the whole output, so this check holds only while prefix and
            // suffix do not contain it; the prefix and suffix used here contain no spaces.
            fillCount += static_cast<uint64_t>(std::count(got.begin(), got.end(), c.fill));
            total += got.size();
        }
        inflateEnd(&z);
        EXPECT_EQ(rc, Z_STREAM_END); // the CRC and length in the trailer were checked
        // Nothing may follow the gzip member.
        EXPECT_EQ(z.avail_in, 0u);
        EXPECT_EQ(total, c.prefix.size() + c.count + c.suffix.size());
        EXPECT_EQ(fillCount, c.count);
        EXPECT_EQ(head.substr(0, c.prefix.size()), c.prefix);
        // min keeps the start from going below zero when the suffix is longer than the tail held.
        EXPECT_EQ(tail.substr(tail.size() - std::min(tail.size(), c.suffix.size())), c.suffix);
    }
}

} // namespace
