// Cross-check with File::KeePass (Debian's libfile-keepass-perl), an independent
// KDB 1.x implementation: what it writes, we read exactly; what our test writer
// writes, it reads exactly. AES only (File::KeePass has no Twofish).

#include "KdbTestUtil.h"
#include "KdbWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

using kdbtest::Manager;
using kdbtest::str;
using kdbtest::TempDir;

namespace {

// Checks KDB 1.x interoperability with the Perl File::KeePass library in both directions, through
// an external bridge script. Both sides are reduced to sets of text lines. An entry becomes "E"
// followed by its eight fields in lowercase hex, with an empty field as "-", and a group becomes
// "G" with its hex name and id. Order therefore does not matter and binary bytes survive.
// sampleRows is the single source of expected content: ReadsWhatOurWriterWrites writes it with
// kdbwriter and parses the bridge's dump, while WhatItWritesLoadsExactly feeds it to the bridge
// and reads the result through the library's C entry points. Both tests skip when perl cannot load
// File::KeePass.
std::string hex(const std::string& s) {
    if (s.empty()) {
        return "-";
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        // High nibble first, so the byte 0x41 becomes "41".
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool haveFileKeePass() {
    const std::string cmd = std::string(PERL_EXECUTABLE) + " -MFile::KeePass -e 1 2>/dev/null";
    // The size check runs first, so with no perl configured no command is started.
    return std::string(PERL_EXECUTABLE).size() > 0 && std::system(cmd.c_str()) == 0;
}

// Runs the bridge script with a time limit; returns its standard output.
bool runBridge(const std::string& args, const std::string& stdinFile, std::string& out) {
    // timeout ends a hanging bridge after 120 seconds, which then fails through pclose.
    std::string cmd = "timeout 120 " + std::string(PERL_EXECUTABLE) + " " + FILEKEEPASS_SCRIPT + " " + args;
    if (!stdinFile.empty()) {
        cmd += " < " + stdinFile;
    }
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return false;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    // Any non-zero status fails the call, while the output read so far stays in out for the
    // failure message.
    return pclose(p) == 0;
}

struct Row {
    std::string title, url, user, password, notes, group, fileName, fileData;
    [[nodiscard]] std::string line() const {
        return "E " + hex(title) + " " + hex(url) + " " + hex(user) + " " + hex(password) + " " + hex(notes) + " " +
               hex(group) + " " + hex(fileName) + " " + hex(fileData);
    }
};

// Content that exercises what differs between implementations: non-ASCII text
// (including a character outside the basic plane, as standard UTF-8), line
// breaks, empty fields, binary attachment bytes with NULs, equal titles.
std::vector<Row> sampleRows() {
    std::string binary;
    for (int i = 0; i < 1000; ++i) {
        // Since 7 is odd, the first 256 values run through every byte value once, starting with a
        // NUL at i = 0.
        binary.push_back(static_cast<char>((i * 7) & 0xFF));
    }
    return {
        {"Web shop", "https://shop.example.com", "alice", "s3cret!", "line 1\nline 2", "Internet", "", ""},
        {"Bank \xE2\x80\x93 Z\xC3\xBCrich", "https://bank.example.ch", "m\xC3\xBCller",
         "Gr\xC3\xBC"
         "ezi\xE2\x82\xAC",
         "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "Banking", "", ""},
        {"Router", "", "admin", "", "", "Internet", "config.bin", binary},
        {"Router", "", "", "x", "", "Backup", "", ""},
    };
}

std::set<std::string> libraryRows(Manager& m) {
    std::set<std::string> rows;
    for (uint32_t i = 0; i < GetNumberOfEntries(m.get()); ++i) {
        PPwEntry e = GetEntry(m.get(), i);
        PPwGroup g = GetGroupById(m.get(), PE_GetGroupID(e));
        Row r{str(PE_GetTitle(e)), str(PE_GetURL(e)),  str(PE_GetUserName(e)),   str(PE_GetPasswordPtr(e)),
              str(PE_GetNotes(e)), str(PG_GetName(g)), str(PE_GetBinaryDesc(e)), ""};
        // Without attachment data, fileData stays empty, as in the rows that have no file.
        if (PE_GetBinaryDataLength(e) > 0) {
            r.fileData.assign(reinterpret_cast<const char*>(PE_GetBinaryData(e)), PE_GetBinaryDataLength(e));
        }
        rows.insert(r.line());
    }
    return rows;
}

// Rows are compared as sets, which would merge equal lines. The two Router rows differ in user,
// password and group, so neither is lost.
std::set<std::string> expectedRows() {
    std::set<std::string> rows;
    for (const Row& r : sampleRows()) {
        rows.insert(r.line());
    }
    return rows;
}

TEST(FileKeePass, ReadsWhatOurWriterWrites) {
    if (!haveFileKeePass()) {
        GTEST_SKIP() << "File::KeePass not installed";
    }
    TempDir dir;
    kdbwriter::Database db;
    db.groups = {{11, "Internet"}, {12, "Banking", 1}, {13, "Backup"}};
    // Any group other than Internet and Banking maps to 13.
    auto groupId = [](const std::string& name) { return name == "Internet" ? 11u : name == "Banking" ? 12u : 13u; };
    for (const Row& r : sampleRows()) {
        kdbwriter::Entry e;
        e.groupId = groupId(r.group);
        e.title = r.title;
        e.url = r.url;
        e.username = r.user;
        e.password = r.password;
        e.notes = r.notes;
        e.attachmentName = r.fileName;
        e.attachmentData = r.fileData;
        db.entries.push_back(e);
    }
    kdbwriter::Options o;
    o.password = "cross check \xC3\xA9";
    o.rounds = 1000;
    const std::string path = dir.write("ours.kdb", kdbwriter::write(db, o));

    std::string out;
    // The password is wrapped in single quotes for the shell that popen starts.
    ASSERT_TRUE(runBridge("dump " + path + " '" + o.password + "'", "", out)) << out;
    std::set<std::string> rows;
    std::set<std::string> groups;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        (line.rfind("E ", 0) == 0 ? rows : groups).insert(line);
    }
    EXPECT_EQ(rows, expectedRows());
    EXPECT_EQ(groups, (std::set<std::string>{"G " + hex("Internet") + " 11", "G " + hex("Banking") + " 12",
                                             "G " + hex("Backup") + " 13"}));
}

TEST(FileKeePass, WhatItWritesLoadsExactly) {
    if (!haveFileKeePass()) {
        GTEST_SKIP() << "File::KeePass not installed";
    }
    TempDir dir;
    std::string input = "G " + hex("Internet") + " 11\nG " + hex("Banking") + " 12\nG " + hex("Backup") + " 13\n";
    for (const Row& r : sampleRows()) {
        // The bridge takes the group name in the position of the group column.
        input += r.line() + "\n";
    }
    const std::string script = dir.write("input.txt", input);
    const std::string path = dir.file("theirs.kdb");
    std::string out;
    ASSERT_TRUE(runBridge("write " + path + " 'their pw'", script, out)) << out;

    Manager m;
    ASSERT_EQ(m.open(path, "their pw"), KPL_SUCCESS);
    EXPECT_EQ(GetNumberOfGroups(m.get()), 3u);
    EXPECT_EQ(libraryRows(m), expectedRows());
}

} // namespace
