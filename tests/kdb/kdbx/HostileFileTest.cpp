// Damaged and hostile KeePass 2 files through the library's C entry points: each
// refusal of the format contract with its own status, never a crash, a hang or
// an allocation the file does not warrant, and a failed open leaves nothing
// behind.

#include "KdbxTestUtil.h"

#include "Crypto.h"

#include <KeePassLibC.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

using kdbtest::Manager;
using kdbtest::TempDir;
using namespace kdbxtest;

namespace {

// Opens `bytes` with password "pw"; on a refusal, checks that nothing is open.
// The bytes live in a memory file, rewritten for each case: the sweeps below
// open thousands of files, and a disk would make that slow.
int openBytes(const std::string& bytes, const std::string& label, const char* password = "pw") {
    static const int fd = memfd_create("kdbx-case", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        ADD_FAILURE() << "cannot write the case into a memory file";
        return -1;
    }
    Manager m;
    const int st = m.open(path, password);
    if (st != KPL_SUCCESS) {
        EXPECT_EQ(GetNumberOfEntries(m.get()), 0u) << label;
        EXPECT_EQ(GetNumberOfGroups(m.get()), 0u) << label;
    }
    return st;
}

std::string write(const kw::Options& o, const kw::Database& db = small(), kw::Layout* layout = nullptr) {
    std::string bytes = kw::write(db, o, layout);
    EXPECT_FALSE(bytes.empty());
    return bytes;
}

std::string with(uint16_t major, const std::function<void(kw::Options&)>& tweak) {
    kw::Options o = fast(major, major == 4 ? 0 : 1);
    tweak(o);
    return write(o);
}

// The 4.x inner header the writer would put before the XML (ChaCha20, fixed key).
std::string innerHeader() {
    return std::string("\x01\x04\0\0\0\x03\0\0\0", 9) + "\x02" + kw::u32le(64) + std::string(64, 'k') +
           std::string("\0\0\0\0\0", 5);
}

const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// A document whose deepest element (the innermost group's Name) is at `depth`,
// KeePassFile being level 1.
std::string nestedGroups(size_t depth) {
    const size_t groups = depth - 3;
    std::string xml = std::string(kXmlHead) + "<KeePassFile><Root>";
    for (size_t i = 0; i < groups; ++i) {
        xml += "<Group><Name>g</Name>";
    }
    for (size_t i = 0; i < groups; ++i) {
        xml += "</Group>";
    }
    return xml + "</Root></KeePassFile>";
}

// ---------------------------------------------------------------- the table

struct Case {
    const char* name;
    std::string bytes;
    int want;
};

TEST(HostileKdbx, EveryRefusalHasItsOwnStatus) {
    const std::string rogueUuid = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10";
    const std::string billionLaughs =
        std::string(kXmlHead) +
        "<!DOCTYPE KeePassFile [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
        "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">"
        "<!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">]>"
        "<KeePassFile><Root><Group><Name>&i;</Name></Group></Root></KeePassFile>";
    const std::string gzipOf = kw::gzip(innerHeader() + nestedGroups(4));
    // The second attachment of entry "One" refers to `ref` instead of its pool index.
    auto withRef = [](uint16_t major, const char* ref) {
        kw::Database db = small();
        db.root.groups[0].entries[0].attachments[1].rawRef = ref;
        return write(fast(major, major == 4 ? 0 : 1), db);
    };

    const Case cases[] = {
        // Versions.
        {"major version 5", with(4, [](kw::Options& o) { o.rawVersion = 0x00050000; }), KPL_UNSUPPORTED_KDBX},
        {"major version 1", with(3, [](kw::Options& o) { o.rawVersion = 0x00010000; }), KPL_UNSUPPORTED_KDBX},
        {"a later minor version opens", with(4, [](kw::Options& o) { o.rawVersion = 0x00040063; }), KPL_SUCCESS},
        // Unknown algorithms, in both header forms.
        {"unknown cipher 4.x",
         with(4,
              [&](kw::Options& o) { o.editHeader = [&](auto& f) { setField(f, kw::header::kCipherId, rogueUuid); }; }),
         KPL_UNSUPPORTED_CIPHER},
        {"unknown cipher 3.x",
         with(3,
              [&](kw::Options& o) { o.editHeader = [&](auto& f) { setField(f, kw::header::kCipherId, rogueUuid); }; }),
         KPL_UNSUPPORTED_CIPHER},
        {"unknown KDF",
         with(4, [&](kw::Options& o) { o.editKdfParameters = [&](auto& i) { setItem(i, "$UUID", 0x42, rogueUuid); }; }),
         KPL_KDBX_UNKNOWN_KDF},
        {"compression 2 in 4.x",
         with(4,
              [](kw::Options& o) {
                  o.editHeader = [](auto& f) { setField(f, kw::header::kCompression, kw::u32le(2)); };
              }),
         KPL_KDBX_UNKNOWN_COMPRESSION},
        {"compression 2 in 3.x",
         with(3,
              [](kw::Options& o) {
                  o.editHeader = [](auto& f) { setField(f, kw::header::kCompression, kw::u32le(2)); };
              }),
         KPL_KDBX_UNKNOWN_COMPRESSION},
        {"inner stream 4 in 4.x",
         with(4,
              [](kw::Options& o) {
                  o.editInnerHeader = [](auto& f) { setField(f, kw::header::kInnerStreamId, kw::u32le(4)); };
              }),
         KPL_KDBX_UNKNOWN_INNER_STREAM},
        {"inner stream 7 in 3.x",
         with(3,
              [](kw::Options& o) {
                  o.editHeader = [](auto& f) { setField(f, kw::header::kInnerRandomStreamId, kw::u32le(7)); };
              }),
         KPL_KDBX_UNKNOWN_INNER_STREAM},
        {"ARC4 inner stream in 3.x", with(3, [](kw::Options& o) { o.innerStream = kw::InnerStream::Arc4; }),
         KPL_KDBX_UNKNOWN_INNER_STREAM},
        {"ARC4 inner stream in 2.x", with(2, [](kw::Options& o) { o.innerStream = kw::InnerStream::Arc4; }),
         KPL_KDBX_UNKNOWN_INNER_STREAM},
        {"ARC4 inner stream in 4.x", with(4, [](kw::Options& o) { o.innerStream = kw::InnerStream::Arc4; }),
         KPL_KDBX_UNKNOWN_INNER_STREAM},
        // Header fields missing or malformed.
        {"no master seed",
         with(4, [](kw::Options& o) { o.editHeader = [](auto& f) { dropField(f, kw::header::kMasterSeed); }; }),
         KPL_KDBX_BAD_HEADER},
        {"master seed of 31 bytes",
         with(3,
              [](kw::Options& o) {
                  o.editHeader = [](auto& f) { setField(f, kw::header::kMasterSeed, std::string(31, 's')); };
              }),
         KPL_KDBX_BAD_HEADER},
        {"AES IV of 12 bytes",
         with(4,
              [](kw::Options& o) {
                  o.editHeader = [](auto& f) { setField(f, kw::header::kEncryptionIv, std::string(12, 'i')); };
              }),
         KPL_KDBX_BAD_HEADER},
        {"no KDF parameters",
         with(4, [](kw::Options& o) { o.editHeader = [](auto& f) { dropField(f, kw::header::kKdfParameters); }; }),
         KPL_KDBX_BAD_HEADER},
        {"3.x without transform rounds",
         with(3, [](kw::Options& o) { o.editHeader = [](auto& f) { dropField(f, kw::header::kTransformRounds); }; }),
         KPL_KDBX_BAD_HEADER},
        {"3.x without stream start bytes",
         with(3, [](kw::Options& o) { o.editHeader = [](auto& f) { dropField(f, kw::header::kStreamStartBytes); }; }),
         KPL_KDBX_BAD_HEADER},
        {"KDF dictionary version 2",
         with(4,
              [](kw::Options& o) {
                  o.editHeader = [](auto& f) {
                      setField(f, kw::header::kKdfParameters, std::string("\x00\x02\x00", 3));
                  };
              }),
         KPL_KDBX_BAD_HEADER},
        {"KDF dictionary item longer than the field",
         with(4,
              [](kw::Options& o) {
                  o.editHeader = [](auto& f) {
                      setField(f, kw::header::kKdfParameters,
                               std::string("\x00\x01\x05\x01\x00\x00\x00R\xFF\x00\x00\x00", 12) + kw::u64le(1));
                  };
              }),
         KPL_KDBX_BAD_HEADER},
        {"KDF dictionary without its end",
         with(4,
              [](kw::Options& o) {
                  o.editHeader = [](auto& f) {
                      setField(f, kw::header::kKdfParameters,
                               std::string("\x00\x01\x05\x01\x00\x00\x00R\x08\x00\x00\x00", 12) + kw::u64le(1));
                  };
              }),
         KPL_KDBX_BAD_HEADER},
        // The inner header is read after the key proved right: damage there is
        // damaged content.
        {"4.x inner header without its stream key",
         with(4,
              [](kw::Options& o) { o.editInnerHeader = [](auto& f) { dropField(f, kw::header::kInnerStreamKey); }; }),
         KPL_INVALID_FILESTRUCTURE},
        // Key derivation out of range (AES-KDF).
        {"AES-KDF rounds above 2^32",
         with(4,
              [](kw::Options& o) {
                  o.editKdfParameters = [](auto& i) { setItem(i, "R", 0x05, kw::u64le(uint64_t{1} << 40)); };
              }),
         KPL_KDBX_KDF_PARAMETERS},
        {"AES-KDF seed of 16 bytes",
         with(4,
              [](kw::Options& o) {
                  o.editKdfParameters = [](auto& i) { setItem(i, "S", 0x42, std::string(16, 's')); };
              }),
         KPL_KDBX_BAD_HEADER},
        {"Argon2 without salt",
         with(4,
              [](kw::Options& o) {
                  o.kdf = kw::Kdf::Argon2d;
                  o.editKdfParameters = [](auto& i) { dropItem(i, "S"); };
              }),
         KPL_KDBX_BAD_HEADER},
        {"Argon2 without memory",
         with(4,
              [](kw::Options& o) {
                  o.kdf = kw::Kdf::Argon2id;
                  o.editKdfParameters = [](auto& i) { dropItem(i, "M"); };
              }),
         KPL_KDBX_BAD_HEADER},
        // Payload.
        {"gzip stream of garbage",
         with(4, [](kw::Options& o) { o.payload = std::string("\x1F\x8B\x08\x00\0\0\0\0\0\x03", 10) + blob(500); }),
         KPL_KDBX_BAD_COMPRESSION},
        {"gzip stream cut short", with(4, [&](kw::Options& o) { o.payload = gzipOf.substr(0, gzipOf.size() / 2); }),
         KPL_KDBX_BAD_COMPRESSION},
        {"not gzip at all", with(3, [](kw::Options& o) { o.payload = "plain text, no gzip header"; }),
         KPL_KDBX_BAD_COMPRESSION},
        {"XML not closed", with(4, [](kw::Options& o) { o.xml = std::string(kXmlHead) + "<KeePassFile><Root>"; }),
         KPL_KDBX_XML_MALFORMED},
        {"zeros instead of XML",
         with(4,
              [](kw::Options& o) {
                  o.compression = kw::Compression::None;
                  o.xml = std::string(1000, '\0');
              }),
         KPL_KDBX_XML_MALFORMED},
        {"bytes that are not UTF-8",
         with(3, [](kw::Options& o) { o.xml = std::string(kXmlHead) + "<KeePassFile>\xC3\x28</KeePassFile>"; }),
         KPL_KDBX_XML_MALFORMED},
        {"entity bomb", with(4, [&](kw::Options& o) { o.xml = billionLaughs; }), KPL_KDBX_XML_DTD},
        {"entity bomb in 3.x", with(3, [&](kw::Options& o) { o.xml = billionLaughs; }), KPL_KDBX_XML_DTD},
        {"a DOCTYPE alone",
         with(4,
              [](kw::Options& o) {
                  o.xml =
                      std::string(kXmlHead) + "<!DOCTYPE KeePassFile>" + nestedGroups(4).substr(std::strlen(kXmlHead));
              }),
         KPL_KDBX_XML_DTD},
        {"an external entity",
         with(4,
              [](kw::Options& o) {
                  o.xml = std::string(kXmlHead) +
                          "<!DOCTYPE KeePassFile [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                          "<KeePassFile><Root><Group><Name>&x;</Name></Group></Root></KeePassFile>";
              }),
         KPL_KDBX_XML_DTD},
        {"1,000 levels open", with(4, [](kw::Options& o) { o.xml = nestedGroups(1000); }), KPL_SUCCESS},
        {"1,001 levels", with(4, [](kw::Options& o) { o.xml = nestedGroups(1001); }), KPL_KDBX_XML_TOO_DEEP},
        {"100,000 levels", with(4, [](kw::Options& o) { o.xml = nestedGroups(100000); }), KPL_KDBX_XML_TOO_DEEP},
        // Attachment references the file holds nothing for (the table below has more).
        {"Ref 2^31 + 1 in 4.x", withRef(4, "2147483649"), KPL_KDBX_MISSING_ATTACHMENT},
        {"Ref 2^31 in 3.x", withRef(3, "2147483648"), KPL_KDBX_MISSING_ATTACHMENT},
        {"Ref 2^31 in 2.x, beside a value stored in the entry", withRef(2, "2147483648"), KPL_KDBX_MISSING_ATTACHMENT},
        // Wrong keys.
        {"wrong password 4.x", with(4, [](kw::Options& o) { o.password = "other"; }), KPL_INVALID_KEY},
        {"wrong password 3.x", with(3, [](kw::Options& o) { o.password = "other"; }), KPL_INVALID_KEY},
        {"wrong password 2.x", with(2, [](kw::Options& o) { o.password = "other"; }), KPL_INVALID_KEY},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(openBytes(c.bytes, c.name), c.want) << c.name;
    }
}

// A reference is an index the file gives: only what exists may come of it. The
// reader keeps the values stored inside 2.x entries beside the pool, and no
// number in the file (2^31 and up included) may reach them or beyond.
TEST(HostileKdbx, AnAttachmentReferenceToAMissingPoolItemIsRefused) {
    struct RefCase {
        uint16_t major;
        const char* ref;
        bool inHistory;
        int want;
    };
    const RefCase cases[] = {
        {3, "5", false, KPL_KDBX_MISSING_ATTACHMENT},
        {4, "5", false, KPL_KDBX_MISSING_ATTACHMENT},
        {3, "1", false, KPL_SUCCESS}, // the index it really has
        {4, "1", false, KPL_SUCCESS},
        {4, " 1 ", false, KPL_SUCCESS},
        {3, "2147483648", false, KPL_KDBX_MISSING_ATTACHMENT},
        {4, "2147483648", false, KPL_KDBX_MISSING_ATTACHMENT},
        {3, "2147483649", false, KPL_KDBX_MISSING_ATTACHMENT},
        {4, "2147483649", false, KPL_KDBX_MISSING_ATTACHMENT},
        {4, "2147483650", false, KPL_KDBX_MISSING_ATTACHMENT},
        {4, "4294967295", false, KPL_KDBX_MISSING_ATTACHMENT},
        {3, "4294967295", false, KPL_KDBX_MISSING_ATTACHMENT},
        {4, "2147483649", true, KPL_KDBX_MISSING_ATTACHMENT},
        {3, "2147483648", true, KPL_KDBX_MISSING_ATTACHMENT},
        // 2.x: the first attachment is stored inside the entry, the reference
        // would once have been taken for it (2^31) or the one after it.
        {2, "2147483648", false, KPL_KDBX_MISSING_ATTACHMENT},
        {2, "2147483649", false, KPL_KDBX_MISSING_ATTACHMENT},
        {2, "0", false, KPL_KDBX_MISSING_ATTACHMENT},
        {4, "4294967296", false, KPL_INVALID_FILESTRUCTURE}, // not a 32-bit index at all
    };
    for (const RefCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + " Ref=\"" + c.ref + "\"" + (c.inHistory ? " in History" : ""));
        kw::Database db = small();
        kw::Entry& one = db.root.groups[0].entries[0];
        if (c.inHistory) {
            one.history[0].attachments.emplace_back("old.txt", "x");
            one.history[0].attachments.back().rawRef = c.ref;
        } else {
            one.attachments[1].rawRef = c.ref;
        }
        kdbtest::Manager m;
        TempDir dir;
        const std::string path = dir.write("ref.kdbx", write(fast(c.major, 1), db));
        const int st = m.open(path, "pw");
        EXPECT_EQ(st, c.want);
        if (st != KPL_SUCCESS) {
            EXPECT_EQ(GetNumberOfEntries(m.get()), 0u);
            continue;
        }
        // What opens hands out only bytes the file holds.
        for (uint32_t i = 0; i < GetNumberOfEntries(m.get()); ++i) {
            PPwEntry e = GetEntry(m.get(), i);
            for (uint32_t a = 0; a < PE_GetBinaryCount(e); ++a) {
                EXPECT_LE(PE_GetBinaryDataLengthN(e, a), 3000u);
            }
        }
    }
}

// ---------------------------------------------------------------- attachments too large to upload

// A field of /proc/self/status in KiB; -1 when missing.
long statusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            return std::stol(line.substr(n + 1));
        }
    }
    return -1;
}

// Sets the peak resident size (VmHWM) back to the current one; false on a
// kernel that cannot.
bool resetPeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

std::string sha256Of(const std::string& bytes) {
    const kdb::Key32 k = kdb::sha256(bytes.data(), bytes.size());
    return std::string(k.begin(), k.end());
}

std::string sha256OfZeros(uint64_t size) {
    kdb::Sha256Stream h;
    EXPECT_TRUE(h.open());
    const std::string piece(1 << 20, '\0');
    for (uint64_t left = size; left != 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        h.write(piece.data(), n);
        left -= n;
    }
    kdb::Key32 k{};
    EXPECT_TRUE(h.finish(k));
    return std::string(k.begin(), k.end());
}

// One group, one entry "Big" whose attachment "big.bin" is `value` (a Binary
// Value element, or a reference), after `meta`.
std::string bigAttachmentXml(const std::string& meta, const std::string& value) {
    return std::string(kXmlHead) + "<KeePassFile><Meta>" + meta +
           "</Meta><Root><Group><UUID>AQIDBAUGBwgJCgsMDQ4PEA==</UUID><Name>G</Name><Entry>"
           "<UUID>EBEREhMUFRYXGBkaGxwdHg==</UUID><String><Key>Title</Key><Value>Big</Value></String>"
           "<Binary><Key>big.bin</Key>" +
           value + "</Binary></Entry></Group></Root></KeePassFile>";
}

struct Opened {
    int status = -1;
    uint32_t length = 0;
    bool hasBytes = false;
    std::string sha256; // what the library kept in place of the bytes
    long peakGrowthKb = -1;
};

Opened openBig(const std::string& bytes) {
    TempDir dir;
    const std::string path = dir.write("big.kdbx", bytes);
    Opened r;
    const bool peak = resetPeakMemory();
    const long before = statusKb(peak ? "VmRSS" : "VmHWM");
    Manager m;
    r.status = m.open(path, "pw");
    r.peakGrowthKb = statusKb("VmHWM") - before;
    if (r.status != KPL_SUCCESS || GetNumberOfEntries(m.get()) != 1) {
        return r;
    }
    PPwEntry e = GetEntry(m.get(), 0);
    EXPECT_EQ(PE_GetBinaryCount(e), 1u);
    r.length = PE_GetBinaryDataLengthN(e, 0);
    r.hasBytes = PE_GetBinaryDataN(e, 0) != nullptr;
    if (const uint8_t* digest = PE_GetBinarySha256N(e, 0)) {
        r.sha256.assign(reinterpret_cast<const char*>(digest), 32);
    }
    return r;
}

// No upload carries more than 15,000,000 bytes: of a larger attachment the
// library keeps its true size and SHA-256, hashed as it is decoded, never its
// bytes, however the file stores it (100 MB of zeros are a 100 KB file).
TEST(HostileKdbx, AnAttachmentTooLargeToUploadKeepsItsSizeAndHashNotItsBytes) {
    const uint64_t big = 100000000;
    const std::string bigHash = sha256OfZeros(big);
    const std::string poolPrefix =
        std::string("\x01\x04\0\0\0\x03\0\0\0", 9) + "\x02" + kw::u32le(64) + std::string(64, 'k') + "\x03";
    auto pool4 = [&](uint64_t size, bool gzip = true) {
        kw::Options o = fast();
        const std::string head = poolPrefix + kw::u32le(static_cast<uint32_t>(size + 1)) + "\x01";
        const std::string tail = std::string("\0\0\0\0\0", 5) + bigAttachmentXml("", "<Value Ref=\"0\"/>");
        if (gzip) {
            o.payload = kw::gzipFill(head, '\0', size, tail);
        } else {
            o.compression = kw::Compression::None;
            o.payload = head + std::string(static_cast<size_t>(size), '\0') + tail;
        }
        return write(o);
    };
    const std::string compressedZeros = kw::base64(kw::gzipZeros(big));
    auto xmlFile = [&](uint16_t major, const std::string& xml) {
        kw::Options o = fast(major, 1);
        o.xml = xml;
        return write(o);
    };
    struct BigCase {
        const char* name;
        std::string bytes;
    };
    const BigCase cases[] = {
        {"4.x pool", pool4(big)},
        {"3.x Meta/Binaries", xmlFile(3, bigAttachmentXml("<Binaries><Binary ID=\"0\" Compressed=\"True\">" +
                                                              compressedZeros + "</Binary></Binaries>",
                                                          "<Value Ref=\"0\"/>"))},
        {"2.x inside the entry",
         xmlFile(2, bigAttachmentXml("", "<Value Compressed=\"True\">" + compressedZeros + "</Value>"))},
    };
    for (const BigCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Opened r = openBig(c.bytes);
        ASSERT_EQ(r.status, KPL_SUCCESS);
        EXPECT_EQ(r.length, big);
        EXPECT_FALSE(r.hasBytes);
        EXPECT_EQ(r.sha256, bigHash);
        // The bytes never lie in memory, not even for a while.
        EXPECT_LT(r.peakGrowthKb, 50 * 1024);
    }
    // The limit itself: 15,000,000 bytes are kept, one more are not; also in a
    // plain 4.x pool, whose bytes lie in the file buffer.
    for (const auto& [size, gzip] : {std::pair{uint64_t{15000000}, true}, std::pair{uint64_t{15000001}, true},
                                     std::pair{uint64_t{15000000}, false}, std::pair{uint64_t{15000001}, false}}) {
        SCOPED_TRACE(std::to_string(size) + (gzip ? " gzip" : " plain"));
        const Opened r = openBig(pool4(size, gzip));
        ASSERT_EQ(r.status, KPL_SUCCESS);
        EXPECT_EQ(r.length, size);
        EXPECT_EQ(r.hasBytes, size == 15000000);
        EXPECT_EQ(r.sha256.empty(), size == 15000000);
        if (!r.sha256.empty()) {
            EXPECT_EQ(r.sha256, sha256OfZeros(size));
        }
    }
}

// A protected attachment too large to keep is decrypted piece by piece through
// the inner stream: its hash is that of its plain bytes, and the protected
// values after it still decrypt.
TEST(HostileKdbx, AProtectedAttachmentTooLargeToUploadIsHashedInStep) {
    const std::string data = blob(16000000);
    for (const uint16_t major : {2, 3}) {
        SCOPED_TRACE(major);
        kw::Database db = small();
        db.root.groups[0].entries[0].attachments[1].data = data; // protected
        TempDir dir;
        const std::string path = dir.write("p.kdbx", write(fast(major, 1), db));
        Manager m;
        ASSERT_EQ(m.open(path, "pw"), KPL_SUCCESS);
        PPwEntry one = nullptr;
        for (uint32_t i = 0; i < GetNumberOfEntries(m.get()); ++i) {
            if (kdbtest::str(PE_GetTitle(GetEntry(m.get(), i))) == "One") {
                one = GetEntry(m.get(), i);
            }
        }
        ASSERT_NE(one, nullptr);
        ASSERT_EQ(PE_GetBinaryCount(one), 2u);
        EXPECT_EQ(PE_GetBinaryDataLengthN(one, 1), data.size());
        EXPECT_EQ(PE_GetBinaryDataN(one, 1), nullptr);
        const uint8_t* digest = PE_GetBinarySha256N(one, 1);
        ASSERT_NE(digest, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(digest), 32), sha256Of(data));
        EXPECT_EQ(kdbtest::str(PE_GetPasswordPtr(one)), "s3cret");
        EXPECT_NE(kdbtest::str(PE_GetNotes(one)).find("PIN: 1234"), std::string::npos);
        // The small one keeps its bytes.
        EXPECT_EQ(PE_GetBinarySha256N(one, 0), nullptr);
        ASSERT_NE(PE_GetBinaryDataN(one, 0), nullptr);
    }
}

TEST(HostileKdbx, ATextValueAbove64MiBIsRefused) {
    const std::string head = std::string(kXmlHead) + "<KeePassFile><Root><Group><Name>G</Name><Entry>"
                                                     "<String><Key>Notes</Key><Value>";
    const std::string tail = "</Value></String></Entry></Group></Root></KeePassFile>";
    for (const uint64_t size : {(uint64_t{64} << 20), (uint64_t{64} << 20) + 1}) {
        kw::Options o = fast();
        o.payload = kw::gzipFill(innerHeader() + head, 'n', size, tail);
        EXPECT_EQ(openBytes(write(o), "value"), size > (uint64_t{64} << 20) ? KPL_KDBX_VALUE_TOO_LARGE : KPL_SUCCESS)
            << size;
    }
}

// The payload is inflated and parsed as one stream, so these end in a refusal
// as the bad bytes arrive, not in an out-of-memory kill. (Peak memory is
// measured by bench_kdbx.)
TEST(HostileKdbx, GzipBombsOfZerosAreRefusedAtOnce) {
    const uint64_t threeGiB = uint64_t{3} << 30;
    {
        kw::Options o = fast();
        // Five zero bytes are an inner header that ends at once, naming no inner stream.
        o.payload = kw::gzipZeros(threeGiB);
        EXPECT_EQ(openBytes(write(o), "zeros 4.x"), KPL_KDBX_UNKNOWN_INNER_STREAM);
    }
    {
        kw::Options o = fast();
        o.payload = kw::gzipFill(innerHeader(), '\0', threeGiB, {});
        EXPECT_EQ(openBytes(write(o), "inner header, then zeros"), KPL_KDBX_XML_MALFORMED);
    }
    {
        kw::Options o = fast(3, 1);
        o.payload = kw::gzipZeros(threeGiB);
        EXPECT_EQ(openBytes(write(o), "zeros 3.x"), KPL_KDBX_XML_MALFORMED);
    }
}

// Well-formed all the way: white space between elements past 2 GiB, so the
// limit on the inflated payload is what ends it (after 2 GiB of reading).
TEST(HostileKdbx, APayloadAbove2GiBIsRefused) {
    kw::Options o = fast();
    o.payload = kw::gzipFill(innerHeader() + kXmlHead + "<KeePassFile><Root>", ' ', (uint64_t{2} << 30) + 1,
                             "<Group><Name>G</Name></Group></Root></KeePassFile>");
    EXPECT_EQ(openBytes(write(o), "above 2 GiB"), KPL_KDBX_PAYLOAD_TOO_LARGE);
}

// ---------------------------------------------------------------- Argon2

// The parameters are weighed before any memory is taken or any pass is run.
TEST(HostileKdbx, AbsurdArgon2ParametersAreRefusedBeforeAnyWork) {
    struct ArgonCase {
        const char* name;
        std::function<void(std::vector<kw::VariantItem>&)> edit;
        int want;
    };
    const ArgonCase cases[] = {
        {"memory 2^62 bytes", [](auto& i) { setItem(i, "M", 0x05, kw::u64le(uint64_t{1} << 62)); },
         KPL_KDBX_KDF_PARAMETERS},
        {"zero iterations", [](auto& i) { setItem(i, "I", 0x05, kw::u64le(0)); }, KPL_KDBX_KDF_PARAMETERS},
        {"2^40 iterations", [](auto& i) { setItem(i, "I", 0x05, kw::u64le(uint64_t{1} << 40)); },
         KPL_KDBX_KDF_PARAMETERS},
        {"1 GiB times a million passes",
         [](auto& i) {
             setItem(i, "M", 0x05, kw::u64le(uint64_t{1} << 30));
             setItem(i, "I", 0x05, kw::u64le(1000000));
         },
         KPL_KDBX_KDF_PARAMETERS},
        {"zero lanes", [](auto& i) { setItem(i, "P", 0x04, kw::u32le(0)); }, KPL_KDBX_KDF_PARAMETERS},
        {"2^24 lanes", [](auto& i) { setItem(i, "P", 0x04, kw::u32le(1u << 24)); }, KPL_KDBX_KDF_PARAMETERS},
        {"less than 8 KiB per lane",
         [](auto& i) {
             setItem(i, "P", 0x04, kw::u32le(4));
             setItem(i, "M", 0x05, kw::u64le(16 * 1024));
         },
         KPL_KDBX_KDF_PARAMETERS},
        {"salt of 4 bytes", [](auto& i) { setItem(i, "S", 0x42, "salt"); }, KPL_KDBX_KDF_PARAMETERS},
        {"version 0x11", [](auto& i) { setItem(i, "V", 0x04, kw::u32le(0x11)); }, KPL_KDBX_KDF_PARAMETERS},
    };
    for (const kw::Kdf kdf : {kw::Kdf::Argon2d, kw::Kdf::Argon2id}) {
        for (const ArgonCase& c : cases) {
            kw::Options o = fast();
            o.kdf = kdf;
            o.editKdfParameters = c.edit;
            EXPECT_EQ(openBytes(write(o), c.name), c.want) << c.name;
        }
    }
}

// What /proc/meminfo calls available, in bytes (0 when unknown).
uint64_t memAvailable() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib >> unit) {
        if (key == "MemAvailable:") {
            return kib * 1024;
        }
    }
    return 0;
}

// Memory that is in range for Argon2 but more than the machine can give: twice
// what it has available. On a machine so large that this passes the work limit,
// a child process whose address space is capped at 2 GiB asks for 16 GiB
// instead (not under AddressSanitizer, whose shadow memory needs more).
TEST(HostileKdbx, Argon2MemoryBeyondWhatTheMachineGivesIsRefused) {
    const uint64_t available = memAvailable();
    const bool direct = available != 0 && available * 2 <= (uint64_t{60} << 30);
    const uint64_t ask = direct ? (available * 2) & ~uint64_t{1023} : uint64_t{16} << 30;
    kw::Options o = fast();
    o.kdf = kw::Kdf::Argon2id;
    o.editKdfParameters = [ask](auto& i) { setItem(i, "M", 0x05, kw::u64le(ask)); };
    const std::string bytes = write(o);
    if (direct) {
        EXPECT_EQ(openBytes(bytes, "twice the available memory"), KPL_KDBX_KDF_MEMORY);
        return;
    }
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs a capped address space, which AddressSanitizer cannot run in";
#endif
    TempDir dir;
    const std::string path = dir.write("m.kdbx", bytes);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit limit{uint64_t{2} << 30, uint64_t{2} << 30};
        setrlimit(RLIMIT_AS, &limit);
        Manager m;
        _exit(m.open(path, "pw"));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), KPL_KDBX_KDF_MEMORY);
}

// ---------------------------------------------------------------- integrity

// Argon2 may take at most half of the machine's physical memory, even when
// more happens to be free: beyond that the machine would swap or kill for
// minutes. Refused before anything is allocated.
TEST(HostileKdbx, Argon2MemoryBeyondHalfThePhysicalMemoryIsRefused) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    ASSERT_GT(pages, 0);
    ASSERT_GT(pageSize, 0);
    const uint64_t half = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 2;
    if (half + (uint64_t{1} << 20) > (uint64_t{60} << 30)) {
        GTEST_SKIP() << "half of this machine's memory passes the work limit, which refuses it otherwise";
    }
    const uint64_t ask = (half + (uint64_t{1} << 20)) & ~uint64_t{1023};
    kw::Options o = fast();
    o.kdf = kw::Kdf::Argon2id;
    o.editKdfParameters = [ask](auto& i) { setItem(i, "M", 0x05, kw::u64le(ask)); };
    // Refused before the derivation could allocate a byte of it: the peak
    // stays where it was.
    const bool peak = resetPeakMemory();
    const long before = statusKb(peak ? "VmRSS" : "VmHWM");
    EXPECT_EQ(openBytes(write(o), "above half the physical memory"), KPL_KDBX_KDF_MEMORY);
    EXPECT_LT(statusKb("VmHWM") - before, 64 * 1024);
}

TEST(HostileKdbx, HeaderDamageIsToldFromAWrongKey) {
    auto withComment = [](uint16_t major, uint16_t minor, bool headerHash) {
        kw::Options o = fast(major, minor);
        o.headerHash = headerHash;
        o.editHeader = [](std::vector<kw::HeaderField>& f) {
            f.push_back({kw::header::kComment, "comment"});
            std::rotate(f.begin(), f.end() - 1, f.end());
        };
        return o;
    };
    auto commentChanged = [](std::string bytes, uint16_t major) {
        const size_t at = 12 + 1 + (major >= 4 ? 4 : 2);
        EXPECT_EQ(bytes.substr(at, 7), "comment");
        bytes[at] = 'C';
        return bytes;
    };
    kw::Layout layout;
    const std::string v4 = write(withComment(4, 0, true), small(), &layout);
    const size_t hashAt = layout.headerHashOffset;
    const Case cases[] = {
        {"4.x header field changed", commentChanged(v4, 4), KPL_KDBX_HEADER_HASH},
        {"4.x stored header hash changed", flipped(v4, hashAt + 5), KPL_KDBX_HEADER_HASH},
        // The header HMAC is what tells a wrong key in 4.x: damage to it looks the same.
        {"4.x header HMAC changed", flipped(v4, hashAt + 32 + 5), KPL_INVALID_KEY},
        {"3.1 header changed (Meta/HeaderHash)", commentChanged(write(withComment(3, 1, true)), 3),
         KPL_KDBX_HEADER_HASH},
        {"3.1 without HeaderHash: the change is not seen", commentChanged(write(withComment(3, 1, false)), 3),
         KPL_SUCCESS},
        {"the file as written", v4, KPL_SUCCESS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(openBytes(c.bytes, c.name), c.want) << c.name;
    }
}

TEST(HostileKdbx, AFlippedBitInEachHmacBlockIsRefused) {
    kw::Options o = fast();
    o.blockSize = 128;
    o.compression = kw::Compression::None;
    kw::Layout layout;
    const std::string good = write(o, small(), &layout);
    ASSERT_GE(layout.blockOffsets.size(), 8u);
    ASSERT_EQ(openBytes(good, "good"), KPL_SUCCESS);
    // Every part of every block: its HMAC, its size (a size that still fits in
    // the file, so the block can be read and its HMAC, which covers the size,
    // checked), its data.
    for (size_t i = 0; i < layout.blockOffsets.size(); ++i) {
        SCOPED_TRACE(i);
        const size_t at = layout.blockOffsets[i];
        EXPECT_EQ(openBytes(flipped(good, at + 7, 0x20), "HMAC"), KPL_KDBX_BLOCK_HASH);
        if (i + 1 < layout.blockOffsets.size()) {
            const size_t dataSize = layout.blockOffsets[i + 1] - at - 36;
            EXPECT_EQ(openBytes(flipped(good, at + 36 + (i * 13) % dataSize, 0x04), "data"), KPL_KDBX_BLOCK_HASH);
            EXPECT_EQ(openBytes(flipped(good, at + 32, 0x02), "size"), KPL_KDBX_BLOCK_HASH);
        }
    }
    // A size field that promises more than the file holds is a truncation, and
    // nothing is allocated for it.
    EXPECT_EQ(openBytes(withU32(good, layout.blockOffsets[0] + 32, 0x7FFFFFF0), "huge size"), KPL_KDBX_TRUNCATED);
    // Blocks taken out of order fail their HMAC (the index is part of it).
    std::string swapped = good;
    const size_t b0 = layout.blockOffsets[0];
    const size_t b1 = layout.blockOffsets[1];
    const size_t b2 = layout.blockOffsets[2];
    swapped.replace(b0, b2 - b0, good.substr(b1, b2 - b1) + good.substr(b0, b1 - b0));
    EXPECT_EQ(openBytes(swapped, "swapped"), KPL_KDBX_BLOCK_HASH);
}

// 2.x and 3.x hash each block; a stream cipher outside lets a flipped bit of the
// file land on exactly that bit of the block.
TEST(HostileKdbx, AFlippedBitInEachHashedBlockIsRefused) {
    for (const uint16_t major : {2, 3}) {
        SCOPED_TRACE(major);
        kw::Options o = fast(major, 1);
        o.cipher = kw::Cipher::ChaCha20;
        o.blockSize = 128;
        o.compression = kw::Compression::None;
        kw::Layout layout;
        const std::string good = write(o, small(), &layout);
        ASSERT_GE(layout.blockOffsets.size(), 8u);
        ASSERT_EQ(openBytes(good, "good"), KPL_SUCCESS);
        for (size_t i = 0; i + 1 < layout.blockOffsets.size(); ++i) {
            SCOPED_TRACE(i);
            const size_t at = layout.blockOffsets[i];
            const size_t dataSize = layout.blockOffsets[i + 1] - at - 40;
            EXPECT_EQ(openBytes(flipped(good, at + 4 + 9), "hash"), KPL_KDBX_BLOCK_HASH);
            EXPECT_EQ(openBytes(flipped(good, at + 40 + (i * 13) % dataSize, 0x40), "data"), KPL_KDBX_BLOCK_HASH);
            EXPECT_EQ(openBytes(flipped(good, at + 36, 0x02), "size"), KPL_KDBX_BLOCK_HASH);
        }
        // The stream start bytes are the key check of 2.x and 3.x.
        EXPECT_EQ(openBytes(flipped(good, layout.headerSize + 3), "start bytes"), KPL_INVALID_KEY);
    }
}

// ---------------------------------------------------------------- truncation

TEST(HostileKdbx, EveryCutOfTheHeaderIsATruncation) {
    for (const uint16_t major : {3, 4}) {
        SCOPED_TRACE(major);
        kw::Layout layout;
        const std::string good = write(fast(major, 1), small(), &layout);
        // 4.x: the header, its hash and its HMAC; 3.x: the header and the stream start bytes.
        const size_t end = layout.headerSize + (major >= 4 ? 64 : 32);
        for (size_t n = 0; n <= end; ++n) {
            const int st = openBytes(good.substr(0, n), "cut");
            if (n < 8) {
                EXPECT_NE(st, KPL_SUCCESS) << n; // too short to tell the format
            } else {
                EXPECT_EQ(st, KPL_KDBX_TRUNCATED) << n;
            }
        }
    }
}

TEST(HostileKdbx, EveryCutOfThePayloadIsATruncation) {
    for (const uint16_t major : {3, 4}) {
        SCOPED_TRACE(major);
        kw::Options o = fast(major, 1);
        o.blockSize = 256;
        kw::Database db = small();
        db.root.groups[0].entries[0].attachments[1].data = blob(100); // every byte is a case: keep it short
        kw::Layout layout;
        const std::string good = write(o, db, &layout);
        for (size_t n = layout.headerSize + (major >= 4 ? 64 : 32) + 1; n < good.size(); ++n) {
            EXPECT_EQ(openBytes(good.substr(0, n), "cut"), KPL_KDBX_TRUNCATED) << n << " of " << good.size();
        }
    }
}

} // namespace
