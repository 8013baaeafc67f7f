// Every buffer that held the master password, in any encoding the library
// tries, is wiped before it goes back to the heap: grown and moved buffers,
// the code-point form, and candidates dropped as duplicates. This executable
// replaces the global operator new and delete, so it can look into each block
// as it is released.

#include "KdbTestUtil.h"
#include "KdbWriter.h"

#include "Text.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// What the released blocks are searched for. Fixed storage: nothing here may
// allocate, as it runs inside operator delete.
struct Watch {
    bool on = false;
    int needleCount = 0;
    char needles[8][32] = {};
    size_t lengths[8] = {};
    int blocksWithSecret = 0;

    void add(const std::string& bytes) {
        const size_t n = std::min(bytes.size(), sizeof needles[0]);
        std::memcpy(needles[needleCount], bytes.data(), n);
        lengths[needleCount++] = n;
    }
    void inspect(void* p) {
        if (!on || p == nullptr) {
            return;
        }
        const size_t size = malloc_usable_size(p);
        for (int i = 0; i < needleCount; ++i) {
            if (memmem(p, size, needles[i], lengths[i]) != nullptr) {
                ++blocksWithSecret;
                return;
            }
        }
    }
};

Watch watch;

void* allocate(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        return p;
    }
    throw std::bad_alloc();
}

void release(void* p) noexcept {
    watch.inspect(p);
    std::free(p);
}

} // namespace

void* operator new(std::size_t n) {
    return allocate(n);
}
void* operator new[](std::size_t n) {
    return allocate(n);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
// The library takes its large buffers with the nothrow forms; they must come
// from the same heap that the replaced delete gives them back to.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}

namespace {

// The start of a text in each form the library may hold it in: a block that
// holds any of them held the password. Long enough not to turn up by chance,
// short enough that the first part of a grown buffer still matches.
struct Secret {
    const char* name;
    std::string utf8;
    std::string cp1252; // empty: not representable
    std::string latin1; // empty: not representable
    std::u32string codePoints;
};

std::string utf32Bytes(const std::u32string& text, size_t count) {
    const std::u32string head = text.substr(0, count);
    return std::string(reinterpret_cast<const char*>(head.data()), head.size() * sizeof(char32_t));
}

void watchFor(const Secret& s) {
    watch = Watch{};
    for (const std::string* form : {&s.utf8, &s.cp1252, &s.latin1}) {
        if (!form->empty()) {
            watch.add(form->substr(0, 8));
        }
    }
    watch.add(utf32Bytes(s.codePoints, 3));
}

const Secret secrets[] = {
    // Short: inline string storage; CP-1252 and Latin-1 agree, so one is dropped.
    {"short Latin-1", "K\xC3\xA9ll\xC3\xA9r!9", "K\xE9ll\xE9r!9", "K\xE9ll\xE9r!9", U"K\u00E9ll\u00E9r!9"},
    // Long: every buffer grows several times; Latin-1 cannot hold the euro sign.
    {"long with euro sign",
     "Gr\xC3\xBC\xC3\x9F"
     "e-\xE2\x82\xAC-aus-dem-Wald-und-vom-Feld-1234567890",
     "Gr\xFC\xDF"
     "e-\x80-aus-dem-Wald-und-vom-Feld-1234567890",
     "", U"Gr\u00FC\u00DFe-\u20AC-aus-dem-Wald-und-vom-Feld-1234567890"},
    // Neither code page: only the UTF-8 bytes are tried, after the code points.
    {"Japanese", "\xE5\xAF\x86\xE7\xA2\xBC\xE3\x81\xAF\xE9\x95\xB7\xE3\x81\x84\xE3\x81\xA7\xE3\x81\x99", "", "",
     U"\u5BC6\u78BC\u306F\u9577\u3044\u3067\u3059"},
};

TEST(PasswordWipe, EveryCandidateBufferIsWipedWhenReleased) {
    for (const Secret& s : secrets) {
        SCOPED_TRACE(s.name);
        watchFor(s);
        size_t tries = 0;
        watch.on = true;
        {
            const auto candidates = kdb::passwordCandidates(s.utf8);
            tries = candidates.size();
        }
        watch.on = false;
        EXPECT_EQ(tries, s.cp1252.empty() && s.latin1.empty() ? 1u : 2u);
        EXPECT_EQ(watch.blocksWithSecret, 0);
    }
}

// The whole way through the entry points: the password is recorded, tried in
// Windows-1252 (which fails here) and as UTF-8 (which opens the file), and the
// manager is deleted.
TEST(PasswordWipe, NothingTheEntryPointsReleaseHoldsThePassword) {
    const Secret& s = secrets[1];
    kdbtest::TempDir dir;
    kdbwriter::Database db;
    db.groups = {{1, "G", 0, 1}};
    kdbwriter::Entry e;
    e.groupId = 1;
    e.title = "entry";
    e.password = "not the master password";
    db.entries.push_back(e);
    kdbwriter::Options options;
    options.password = s.utf8;
    options.rounds = 1;
    const std::string path = dir.write("w.kdb", kdbwriter::write(db, options));
    const std::string password = s.utf8;

    watchFor(s);
    void* manager = nullptr;
    watch.on = true;
    ASSERT_EQ(InitManager(&manager, 0), KPL_SUCCESS);
    const int keyStatus = SetMasterKey(manager, password.c_str(), 0, nullptr, nullptr, 0);
    const int openStatus = OpenDatabase(manager, path.c_str(), nullptr);
    const uint32_t entries = GetNumberOfEntries(manager);
    (void)DeleteManager(manager);
    watch.on = false;

    EXPECT_EQ(keyStatus, KPL_SUCCESS);
    EXPECT_EQ(openStatus, KPL_SUCCESS);
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(watch.blocksWithSecret, 0);
}

} // namespace
