// KeePass 2 XML exports open without a key, through the same document reader
// and mapping as the databases they come from: every shared sample that opens,
// exported by keepassxc-cli (tests/kdb/xmlexports, scripts/make-xml-exports.sh),
// gives the same accounts as the database; hostile and half-exported files are
// refused with their own status.

#include "KdbTestUtil.h"
#include "SampleDatabases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using kdbtest::Manager;
using kdbtest::str;
using kdbtest::TempDir;
using testsupport::kdbxSamplesThatOpen;
using testsupport::Sample;
using testsupport::SampleTestName;

namespace {

// Both directories come from build definitions; sample file names and export names are joined onto
// them with a "/".
const std::string kFixtures = KDBX_FIXTURES_DIR;
const std::string kExports = XML_EXPORTS_DIR;

// Opens the sample's database in m and returns the manager's status so callers can assert on it.
// An empty keyFile string means the sample has no key file, and then only the password is passed.
int openDatabase(Manager& m, const Sample& f) {
    const std::string path = kFixtures + "/" + f.file;
    if (*f.keyFile == '\0') {
        return m.open(path, f.password);
    }
    return m.openWithKeyFile(path, f.password, kFixtures + "/" + f.keyFile);
}

// Turns a sample's file name into its export's path. It drops the ".kdbx" suffix and replaces the
// first "/" with "--", so "dir/x.kdbx" becomes kExports + "/dir--x.xml". The function expects
// every sample name to end in ".kdbx" and to hold a slash.
std::string exportOf(const Sample& f) {
    std::string name = f.file;
    name.resize(name.size() - std::string(".kdbx").size());
    name.replace(name.find('/'), 1, "--");
    return kExports + "/" + name + ".xml";
}

// Splits at '\n' with getline. A trailing newline adds no empty last line, and an empty text gives
// no lines at all.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// KeePassXC writes custom fields sorted by name and an entry's Tags sorted and
// joined by commas: the notes compare as their lines in any order, the Tags
// line as its set of tags.
std::vector<std::string> notesLines(const std::string& notes) {
    // rfind with position 0 is a prefix test: only a line that starts with "Tags: " is rewritten.
    std::vector<std::string> out = lines(notes);
    for (std::string& line : out) {
        if (line.rfind("Tags: ", 0) != 0) {
            continue;
        }
        std::vector<std::string> tags;
        std::string tag;
        // The appended ";" flushes the last tag. Both ';' and ',' separate tags, and empty tags
        // between doubled separators are dropped. For example, "Tags: b,a;;c" becomes "Tags: a b
        // c". Spaces are not trimmed, so "a, b" keeps " b" as a tag.
        for (const char c : line.substr(6) + ";") {
            if (c == ';' || c == ',') {
                if (!tag.empty()) {
                    tags.push_back(tag);
                }
                tag.clear();
            } else {
                tag += c;
            }
        }
        std::sort(tags.begin(), tags.end());
        line = "Tags:";
        for (const std::string& t : tags) {
            line += " " + t;
        }
    }
    // Sorting all lines makes the comparison independent of line order, while duplicate lines
    // still count.
    std::sort(out.begin(), out.end());
    return out;
}

// The multimap is keyed by name. It keeps attachments that share a name and orders them by name,
// so two entries compare equal whatever order their attachments are stored in. When the data
// pointer is null, an empty string literal is used as the source instead.
std::multimap<std::string, std::string> attachmentsOf(PPwEntry e) {
    std::multimap<std::string, std::string> out;
    for (uint32_t k = 0; k < PE_GetBinaryCount(e); ++k) {
        const auto* data = reinterpret_cast<const char*>(PE_GetBinaryDataN(e, k));
        out.emplace(str(PE_GetBinaryDescN(e, k)),
                    std::string(data != nullptr ? data : "", PE_GetBinaryDataLengthN(e, k)));
    }
    return out;
}

// The KDBX major version of a database file (little-endian at byte 10).
int majorVersion(const std::string& path) {
    // If the file is missing or shorter than 12 bytes, the zero-filled head gives 0, which callers
    // treat as below version 4.
    std::ifstream in(path, std::ios::binary);
    unsigned char head[12] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    return head[10] | (head[11] << 8);
}

// The test is parameterised over every sample that opens, and SampleTestName gives each instance a
// readable name.
class XmlExportOfSample : public ::testing::TestWithParam<Sample> {};

TEST_P(XmlExportOfSample, GivesTheAccountsOfItsDatabase) {
    const Sample& f = GetParam();
    Manager db;
    // The database is opened with its key, then its export is opened with a null key file and no
    // password set through the manager.
    ASSERT_EQ(openDatabase(db, f), KPL_SUCCESS);
    // No key at all: the export's values are in clear.
    Manager xml;
    ASSERT_EQ(OpenDatabase(xml.get(), exportOf(f).c_str(), nullptr), KPL_SUCCESS) << exportOf(f);
    EXPECT_EQ(GetDatabaseFormat(xml.get()), 3u);
    // Decides below whether attachments are compared by name only (version 4 and later) or by name
    // and bytes.
    const bool v4 = majorVersion(kFixtures + "/" + f.file) >= 4;
    // KeePassXC 2.7.4 decrypts this file's ChaCha20 inner stream wrongly (the
    // fixtures' README): its export holds what KeePassXC read.
    const bool passwordDiffers = str(f.file) == "keepass-rs/test_db_kdbx3_with_chacha20_protected_fields.kdbx";

    // Entries are matched by index, so the reader must give the export's entries in the database's
    // order. Checking the counts first keeps GetEntry(xml.get(), i) in range.
    ASSERT_EQ(GetNumberOfEntries(xml.get()), GetNumberOfEntries(db.get()));
    for (uint32_t i = 0; i < GetNumberOfEntries(db.get()); ++i) {
        PPwEntry a = GetEntry(db.get(), i);
        PPwEntry b = GetEntry(xml.get(), i);
        SCOPED_TRACE("entry " + std::to_string(i) + " " + str(PE_GetTitle(a)));
        // The same entries to the journal.
        ASSERT_NE(PE_GetUuid(a), nullptr);
        ASSERT_NE(PE_GetUuid(b), nullptr);
        // The 16-byte UUIDs are compared as strings so that a mismatch prints both values.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(PE_GetUuid(a)), 16),
                  std::string(reinterpret_cast<const char*>(PE_GetUuid(b)), 16));
        EXPECT_EQ(str(PE_GetTitle(b)), str(PE_GetTitle(a)));
        EXPECT_EQ(str(PE_GetURL(b)), str(PE_GetURL(a)));
        EXPECT_EQ(str(PE_GetUserName(b)), str(PE_GetUserName(a)));
        if (!passwordDiffers) {
            EXPECT_EQ(str(PE_GetPasswordPtr(b)), str(PE_GetPasswordPtr(a)));
        }
        EXPECT_EQ(notesLines(str(PE_GetNotes(b))), notesLines(str(PE_GetNotes(a))));
        // Group ids are resolved in each manager separately, and only the names they lead to are
        // compared.
        EXPECT_EQ(str(PG_GetName(GetGroupById(xml.get(), PE_GetGroupID(b)))),
                  str(PG_GetName(GetGroupById(db.get(), PE_GetGroupID(a)))));
        EXPECT_EQ(str(PE_GetGroupPath(b)), str(PE_GetGroupPath(a)));
        EXPECT_EQ(PE_IsInRecycleBin(b), PE_IsInRecycleBin(a));
        EXPECT_EQ(PE_GetHistoryCount(b), PE_GetHistoryCount(a));

        // Because the multimap is already ordered by name, the expected names below come out
        // sorted and only the export's names need sorting.
        const std::multimap<std::string, std::string> files = attachmentsOf(a);
        if (v4) {
            // The export refers to the inner header's pool, which it does not
            // hold: the names only, none of the bytes.
            EXPECT_EQ(PE_GetBinaryCount(b), 0u);
            std::vector<std::string> names;
            for (uint32_t k = 0; k < PE_GetBinaryNotInFileCount(b); ++k) {
                names.push_back(str(PE_GetBinaryNotInFileDescN(b, k)));
            }
            std::vector<std::string> want;
            for (const auto& [name, bytes] : files) {
                want.push_back(name);
            }
            std::sort(names.begin(), names.end());
            EXPECT_EQ(names, want);
        } else {
            // Here the export carries the attachment bytes, so the name-to-bytes maps must be
            // equal and no reference may be left unresolved.
            EXPECT_EQ(attachmentsOf(b), files);
            EXPECT_EQ(PE_GetBinaryNotInFileCount(b), 0u);
        }
    }
}

// One test instance runs for each sample that kdbxSamplesThatOpen returns.
INSTANTIATE_TEST_SUITE_P(SharedKdbxFixtures, XmlExportOfSample, ::testing::ValuesIn(kdbxSamplesThatOpen()),
                         SampleTestName());

// A small export with what the case needs in its one entry.
std::string exportWith(const std::string& meta, const std::string& entry) {
    // The group and entry have fixed UUIDs and the entry has the title "T". The meta text goes
    // inside Meta, and the entry text follows the Title string.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KeePassFile><Meta>" + meta +
           "</Meta><Root><Group><UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID><Name>G</Name><Entry>"
           "<UUID>AAAAAAAAAAAAAAAAAAAAAg==</UUID><String><Key>Title</Key><Value>T</Value></String>" +
           entry + "</Entry></Group></Root></KeePassFile>\n";
}

// One refusal case: a name for the trace, the file's text, and the status OpenDatabase must
// return.
struct RefusedXml {
    const char* name;
    std::string text;
    int status;
};

TEST(XmlExport, HostileAndHalfExportedFilesAreRefused) {
    // Wraps 1001 nested <a> elements inside the entry. The rest of the file stays well formed, so
    // only its nesting depth can be the reason it is refused.
    std::string deep = exportWith("", "");
    std::string open;
    std::string close;
    for (int i = 0; i < 1001; ++i) {
        open += "<a>";
        close += "</a>";
    }
    deep.insert(deep.find("</Entry>"), open + close);
    // The "cut short" case keeps the first 150 characters, which leaves Root and Group unclosed.
    // The "binary reference out of range" case has a pool holding only ID 0, so Ref 1 finds
    // nothing.
    const RefusedXml cases[] = {
        {"DTD", "<?xml version=\"1.0\"?><!DOCTYPE KeePassFile [<!ENTITY x \"y\">]><KeePassFile>&x;</KeePassFile>",
         KPL_KDBX_XML_DTD},
        {"too deep", deep, KPL_KDBX_XML_TOO_DEEP},
        {"protected value left encrypted",
         exportWith("", "<String><Key>Password</Key><Value Protected=\"True\">q83vEjRWeJA=</Value></String>"),
         KPL_KDBX_XML_PROTECTED},
        {"protected value that is not even base64",
         exportWith("", "<String><Key>Password</Key><Value Protected=\"True\">clear?</Value></String>"),
         KPL_KDBX_XML_PROTECTED},
        {"protected attachment left encrypted",
         exportWith("<Binaries><Binary ID=\"0\" Protected=\"True\">q83v</Binary></Binaries>",
                    "<Binary><Key>a.txt</Key><Value Ref=\"0\"/></Binary>"),
         KPL_KDBX_XML_PROTECTED},
        {"binary reference out of range",
         exportWith("<Binaries><Binary ID=\"0\">aGk=</Binary></Binaries>",
                    "<Binary><Key>a.txt</Key><Value Ref=\"1\"/></Binary>"),
         KPL_KDBX_MISSING_ATTACHMENT},
        {"reference into an empty pool",
         exportWith("<Binaries/>", "<Binary><Key>a.txt</Key><Value Ref=\"0\"/></Binary>"), KPL_KDBX_MISSING_ATTACHMENT},
        {"cut short", exportWith("", "").substr(0, 150), KPL_KDBX_XML_MALFORMED},
        {"other XML", "<?xml version=\"1.0\"?><html><body/></html>", KPL_INVALID_FILESTRUCTURE},
        {"not XML at all",
         "This is a text file, not a database or an export of one. It is long enough to hold a KeePass header, "
         "so only its signature tells.\n",
         KPL_INVALID_FILESIGNATURE},
    };
    // One path is rewritten for each case, and a fresh manager opens it, so no state carries over
    // between cases.
    TempDir dir;
    for (const RefusedXml& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("export.xml", c.text);
        Manager m;
        EXPECT_EQ(OpenDatabase(m.get(), path.c_str(), nullptr), c.status);
        // A refused file must leave nothing open: no entries and a format of 0.
        EXPECT_EQ(GetNumberOfEntries(m.get()), 0u);
        EXPECT_EQ(GetDatabaseFormat(m.get()), 0u);
    }
}

TEST(XmlExport, AttachmentsFromThePoolInlineOrNotInTheFile) {
    TempDir dir;
    Manager m;
    // In clear, ProtectInMemory as exports write it; an empty value marked
    // Protected has nothing to decrypt.
    const std::string pooled = dir.write(
        "pooled.xml",
        exportWith(
            "<Binaries><Binary ID=\"7\" Compressed=\"True\">H4sIAAAAAAAAAyvJyCxWAKJEhZLU4hIA6uceDQ4AAAA=</Binary>"
            "</Binaries>",
            "<String><Key>Password</Key><Value ProtectInMemory=\"True\">s3cr&lt;t</Value></String>"
            "<String><Key>Empty</Key><Value Protected=\"True\"></Value></String>"
            "<Binary><Key>pool.txt</Key><Value Ref=\"7\"/></Binary>"
            "<Binary><Key>inline.txt</Key><Value>aGVsbG8=</Value></Binary>"));
    // The pool is matched by the ID attribute, not by position: the only pooled binary has ID 7,
    // and Ref="7" must find it after decompression.
    ASSERT_EQ(OpenDatabase(m.get(), pooled.c_str(), nullptr), KPL_SUCCESS);
    ASSERT_EQ(GetNumberOfEntries(m.get()), 1u);
    PPwEntry e = GetEntry(m.get(), 0);
    // The XML entity "&lt;" must come out decoded as '<'.
    EXPECT_EQ(str(PE_GetPasswordPtr(e)), "s3cr<t");
    // A custom string field reaches the notes as "Key: value", so an empty protected value gives
    // "Empty: ".
    EXPECT_EQ(str(PE_GetNotes(e)), "Empty: ");
    ASSERT_EQ(PE_GetBinaryCount(e), 2u);
    // Pooled and inline attachments keep the order in which the entry lists them.
    EXPECT_EQ(str(PE_GetBinaryDescN(e, 0)), "pool.txt");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(PE_GetBinaryDataN(e, 0)), PE_GetBinaryDataLengthN(e, 0)),
              "this is a test");
    EXPECT_EQ(str(PE_GetBinaryDescN(e, 1)), "inline.txt");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(PE_GetBinaryDataN(e, 1)), PE_GetBinaryDataLengthN(e, 1)),
              "hello");
    EXPECT_EQ(PE_GetBinaryNotInFileCount(e), 0u);

    // No pool at all (an export of a KDBX 4 database): the references name
    // attachments that stay in the database, History's included; the inline
    // one is there.
    const std::string noPool =
        dir.write("nopool.xml", exportWith("", "<Binary><Key>b.pdf</Key><Value Ref=\"3\"/></Binary>"
                                               "<Binary><Key>inline.txt</Key><Value>aGVsbG8=</Value></Binary>"
                                               "<Binary><Key>a.png</Key><Value Ref=\"0\"/></Binary>"
                                               "<History><Entry><Binary><Key>old</Key><Value Ref=\"9\"/></Binary>"
                                               "</Entry></History>"));
    // Reopening in the same manager replaces the first export's contents.
    ASSERT_EQ(OpenDatabase(m.get(), noPool.c_str(), nullptr), KPL_SUCCESS);
    e = GetEntry(m.get(), 0);
    ASSERT_EQ(PE_GetBinaryCount(e), 1u);
    EXPECT_EQ(str(PE_GetBinaryDesc(e)), "inline.txt");
    ASSERT_EQ(PE_GetBinaryNotInFileCount(e), 2u);
    EXPECT_EQ(str(PE_GetBinaryNotInFileDescN(e, 0)), "b.pdf");
    EXPECT_EQ(str(PE_GetBinaryNotInFileDescN(e, 1)), "a.png");
    // An index past the count gives null, and a null entry gives a count of 0.
    EXPECT_EQ(PE_GetBinaryNotInFileDescN(e, 2), nullptr);
    EXPECT_EQ(PE_GetHistoryCount(e), 1u);
    EXPECT_EQ(PE_GetBinaryNotInFileCount(nullptr), 0u);
}

TEST(XmlExport, NeedsNoKeyAndIgnoresOneGiven) {
    // front() requires the sample list to be non-empty.
    const Sample any = kdbxSamplesThatOpen().front();
    Manager m;
    // The password passed by open() is ignored for an export, so a wrong one still succeeds.
    EXPECT_EQ(m.open(exportOf(any), "not the password"), KPL_SUCCESS);
    EXPECT_GT(GetNumberOfEntries(m.get()), 0u);
    // A database opened after it still needs its key.
    EXPECT_EQ(m.open(kFixtures + "/" + any.file, "not the password"), KPL_INVALID_KEY);
    EXPECT_EQ(GetDatabaseFormat(m.get()), 0u);
}

} // namespace
