// The account model, the title rules and the library search: no library needed.
#include "keepass/Account.h"
#include "keepass/KeeDb.h"
#include "keepass/KeePassLib.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace keepass;

namespace {

// Non-ASCII test text is written as UTF-8 byte escapes, so each literal is decoded through this
// helper.
QString u8(const char* s) {
    return QString::fromUtf8(s);
}

} // namespace

// Whether built from a QString, from library char* text or from a null pointer, an account starts
// ticked, with no attachments and every text field empty; only the title differs between them.
TEST(AccountModel, StartsTickedEmptyAndToggles) {
    KeePass2VltEntry fromText(u8("Mail"));
    // The char* title is read as UTF-8, so C3 BC and C3 9F give the title Grüße. The literal is
    // split so that the following e is not taken as part of the \x9f escape.
    KeePass2VltEntry fromLib("Gr\xc3\xbc\xc3\x9f"
                             "e");
    // The cast picks the char* constructor; with a null pointer the title is left empty.
    KeePass2VltEntry fromNull(static_cast<const char*>(nullptr));
    for (const KeePass2VltEntry* a : {&fromText, &fromLib, &fromNull}) {
        EXPECT_TRUE(a->Selected());
        EXPECT_EQ(a->DataFilesCount(), 0);
        for (const QString* field :
             {&a->Domain(), &a->UserName(), &a->URL(), &a->Tags(), &a->Notes(), &a->Description(), &a->Password()})
            EXPECT_TRUE(field->isEmpty());
    }
    EXPECT_EQ(fromLib.Title(), u8("Grüße"));
    EXPECT_TRUE(fromNull.Title().isEmpty());

    // ToogleSelected flips the flag on each call, so two calls give back the starting state.
    fromText.ToogleSelected();
    EXPECT_FALSE(fromText.Selected());
    fromText.ToogleSelected();
    EXPECT_TRUE(fromText.Selected());
}

// Each setter decodes the library's UTF-8 text. A null pointer empties the field even when it
// already holds text, so a later null never leaves the old value in place.
TEST(AccountModel, NullLibraryTextEmptiesEveryField) {
    using Setter = void (KeePass2VltEntry::*)(const char*);
    using Getter = const QString& (KeePass2VltEntry::*)() const;
    // Member pointers pair each setter with its getter, so one loop checks all seven fields the
    // same way.
    const std::pair<Setter, Getter> fields[] = {
        {&KeePass2VltEntry::setDomain, &KeePass2VltEntry::Domain},
        {&KeePass2VltEntry::setUserName, &KeePass2VltEntry::UserName},
        {&KeePass2VltEntry::setURL, &KeePass2VltEntry::URL},
        {&KeePass2VltEntry::setTags, &KeePass2VltEntry::Tags},
        {&KeePass2VltEntry::setNotes, &KeePass2VltEntry::Notes},
        {&KeePass2VltEntry::setDescription, &KeePass2VltEntry::Description},
        {&KeePass2VltEntry::setPassword, &KeePass2VltEntry::Password},
    };
    KeePass2VltEntry a(u8("t"));
    for (const auto& [set, get] : fields) {
        (a.*set)("\xe2\x82\xac 5");
        // E2 82 AC is the UTF-8 encoding of the euro sign.
        EXPECT_EQ((a.*get)(), u8("€ 5"));
        (a.*set)(nullptr);
        EXPECT_TRUE((a.*get)().isEmpty());
    }
}

// AddDataFile keeps insertion order. Ptr() returns the very address passed in, so the bytes must
// outlive the account, which is why the array is static.
TEST(AccountModel, AttachmentsKeepOrderPointAtCallerBytesAndCheckIndex) {
    static const uint8_t bytes[] = {1, 2, 3};
    KeePass2VltEntry a(u8("t"));
    a.AddDataFile(std::make_unique<DataFileEntry>(u8("one.bin"), 3, bytes));
    // A size of 4294967295, the top of the unsigned 32-bit range, must come back unchanged as a
    // 64-bit value; these bytes are never read here.
    a.AddDataFile(std::make_unique<DataFileEntry>(u8("big.bin"), qint64(4294967295u), bytes + 1));
    ASSERT_EQ(a.DataFilesCount(), 2);
    EXPECT_EQ(a.DataFiles(0).Name(), u8("one.bin"));
    EXPECT_EQ(a.DataFiles(0).Ptr(), bytes);
    EXPECT_EQ(a.DataFiles(1).Size(), 4294967295LL);
    // An index past the end and a negative index both throw std::out_of_range.
    EXPECT_THROW((void)a.DataFiles(2), std::out_of_range);
    EXPECT_THROW((void)a.DataFiles(-1), std::out_of_range);
}

// Each title is returned unchanged the first time it is seen. Repeats, compared without regard to
// case, get (2), (3) and so on. An empty title becomes the file name without extension, then " -
// Rec ", then index+1: index 1 in C:\data\Family.kdb gives "Family - Rec 2".
TEST(UniqueTitle, NumbersRepeatsCaseInsensitivelyAndReplacesEmptyTitles) {
    struct Case {
        const char* name;
        const char* dbFile;
        std::vector<const char*> titles;
        std::vector<const char*> expected;
    };
    // In "numbered own title" a stored A(2) meets the generated A(2) and gets A(2)(2). In "own
    // title then repeat" the number 2 is already taken, so the third A gets A(3). The %1 case
    // checks that the title is never used as a format string.
    const Case cases[] = {
        {"repeats", "db.kdb", {"Mail", "Mail", "Mail"}, {"Mail", "Mail(2)", "Mail(3)"}},
        {"case", "db.kdb", {"Mail", "MAIL", "mail"}, {"Mail", "MAIL(2)", "mail(3)"}},
        {"numbered own title", "db.kdb", {"A", "A", "A(2)"}, {"A", "A(2)", "A(2)(2)"}},
        {"own title then repeat", "db.kdb", {"A(2)", "A", "A"}, {"A(2)", "A", "A(3)"}},
        {"blanks are a title", "db.kdb", {" ", " "}, {" ", " (2)"}},
        {"empty", "C:\\data\\Family.kdb", {"x", "", ""}, {"x", "Family - Rec 2", "Family - Rec 3"}},
        {"generated collides",
         "/home/u/x.kdb",
         {"", "x - Rec 1", "X - REC 1"},
         {"x - Rec 1", "x - Rec 1(2)", "X - REC 1(3)"}},
        {"no name", "/tmp/.kdb", {""}, {" - Rec 1"}},
        {"placeholder-like title", "db.kdb", {"50%1 off", "50%1 off"}, {"50%1 off", "50%1 off(2)"}},
        {"non-ASCII case", "db.kdb", {"\xc3\x84rger", "\xc3\xa4rger"}, {"\xc3\x84rger", "\xc3\xa4rger(2)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsedTitles used;
        for (size_t i = 0; i < c.titles.size(); ++i)
            EXPECT_EQ(UniqueTitle(used, u8(c.titles[i]), u8(c.dbFile), static_cast<int>(i)), u8(c.expected[i]));
        // One title is recorded per call, whether it was given back unchanged, numbered or
        // generated.
        EXPECT_EQ(used.size(), static_cast<int>(c.titles.size()));
    }
}

TEST(UniqueTitle, ManyEqualTitlesMatchTheOneByOneSearch) {
    // The remembered next number must give exactly what trying from 2 upward gives,
    // also when other titles fill some of the numbers in between.
    UsedTitles fast;
    QStringList given;
    // Serves as the reference: each candidate is checked against every title handed out so far.
    const auto plain = [&given](const QString& base) -> QString {
        const auto taken = [&given](const QString& t) {
            return std::any_of(given.begin(), given.end(),
                               [&t](const QString& g) { return g.compare(t, Qt::CaseInsensitive) == 0; });
        };
        if (!taken(base))
            return base;
        for (int n = 2;; ++n)
            if (!taken(base + QStringLiteral("(%1)").arg(n)))
                return base + QStringLiteral("(%1)").arg(n);
    };
    // Titles that claim numbers ahead of time force the remembered counter to skip. The fourth
    // title, t, finds T and T(2) taken and gets t(3). The fifth, T, must then pass 2, 3 and 4 and
    // gets T(5).
    const char* sequence[] = {"T", "T", "T(4)", "t", "T", "T(3)", "T(5)", "T", "T(2)", "t(6)", "T"};
    for (const char* title : sequence) {
        const QString expected = plain(u8(title));
        // Recording each result lets the later reference searches see it, just as UsedTitles
        // remembers what it gave out.
        given << expected;
        EXPECT_EQ(UniqueTitle(fast, u8(title), u8("db.kdb"), 0), expected) << title;
    }
}

// Titles are compared under the locale in effect when the load starts.
class DefaultLocale {
public:
    // m_saved is default-constructed before this body runs, so it holds the default locale that
    // was in force before this one.
    explicit DefaultLocale(const char* name) { QLocale::setDefault(QLocale(u8(name))); }
    // Restoring on destruction puts the previous default back for the next case and for later
    // tests.
    ~DefaultLocale() { QLocale::setDefault(m_saved); }
    // Not copyable, so each saved default is restored exactly once.
    DefaultLocale(const DefaultLocale&) = delete;
    DefaultLocale& operator=(const DefaultLocale&) = delete;

private:
    QLocale m_saved;
};

TEST(UniqueTitle, SameTitleMeansEqualUnderTheLocaleCollation) {
    // Under the C locale only case folding joins titles (also a non-ASCII letter
    // that folds to ASCII, the Kelvin sign); a real locale's collation also
    // ignores joiners and controls and joins composed with decomposed accents
    // and width variants.
    struct Case {
        const char* locale;
        std::vector<const char*> titles;
        std::vector<const char*> expected;
    };
    // In en_US, a+ZWJ+b equals ab and gets (2). A\x01B equals ab too and gets (3). ab(2) now meets
    // the generated one and gets ab(2)(2). E with a combining acute equals é. Fullwidth A + pple
    // equals apple. Under C these pass unchanged unless only case differs. Literals are split
    // after hex escapes.
    const Case cases[] = {
        {"C",
         {"Key",
          "\xe2\x84\xaa"
          "ey",
          "KEY"},
         {"Key",
          "\xe2\x84\xaa"
          "ey(2)",
          "KEY(3)"}},
        {"C",
         {"ab",
          "a\xe2\x80\x8d"
          "b",
          "\xc3\xa9", "e\xcc\x81"},
         {"ab",
          "a\xe2\x80\x8d"
          "b",
          "\xc3\xa9", "e\xcc\x81"}},
        {"en_US",
         {"ab",
          "a\xe2\x80\x8d"
          "b",
          "A\x01"
          "B",
          "ab(2)", "\xc3\xa9", "E\xcc\x81"},
         {"ab",
          "a\xe2\x80\x8d"
          "b(2)",
          "A\x01"
          "B(3)",
          "ab(2)(2)", "\xc3\xa9", "E\xcc\x81(2)"}},
        {"en_US", {"\xef\xbc\xa1pple", "apple", "Apple"}, {"\xef\xbc\xa1pple", "apple(2)", "Apple(3)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // The locale is set before the first title is added and is restored when this case's
        // iteration ends.
        const DefaultLocale locale(c.locale);
        UsedTitles used;
        for (size_t i = 0; i < c.titles.size(); ++i) {
            SCOPED_TRACE(c.titles[i]);
            EXPECT_EQ(UniqueTitle(used, u8(c.titles[i]), u8("db.kdb"), 0), u8(c.expected[i]));
            // The caller's original title is also found in the set, not only the numbered form
            // given out, because a title is numbered only when it matches one already there.
            EXPECT_TRUE(used.contains(u8(c.titles[i])));
        }
        // Adding a title equal to one given out changes nothing.
        used.add(u8(c.expected[0]).toUpper());
        EXPECT_EQ(used.size(), static_cast<int>(c.titles.size()));
    }
}

TEST(UniqueTitle, MatchesACollatorOnlySearchInEveryLocale) {
    // The reference: every given title's collator key (of the folded text)
    // against the candidate's, numbers tried from 2 upward.
    const char* sequence[] = {"T",        "t",         "T\xe2\x80\x8d", "T(2)",     "t\x01(3)", "T",
                              "\xc3\x84", "A\xcc\x88", "\xc3\xa4(2)",   "\xc3\x84", "ccs",      "cscs",
                              "CSCS",     "T",         "T(5)",          "t"};
    // The same sequence runs under four locales. It mixes composed and decomposed accented A, a
    // joiner, a control character and runs of c and s, so any locale in which UsedTitles and a
    // plain collator search disagree shows up.
    for (const char* name : {"C", "en_US", "hu_HU", "tr_TR"}) {
        SCOPED_TRACE(name);
        const DefaultLocale locale(name);
        // QLocale() here is the default just set by DefaultLocale.
        QCollator collator{QLocale()};
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::vector<QCollatorSortKey> given;
        const auto taken = [&](const QString& t) {
            // Sort keys of the case-folded text are compared rather than the strings, so two
            // titles match exactly when this collator calls them equal.
            const QCollatorSortKey key = collator.sortKey(t.toCaseFolded());
            return std::any_of(given.begin(), given.end(),
                               [&](const QCollatorSortKey& g) { return g.compare(key) == 0; });
        };
        UsedTitles used;
        for (const char* title : sequence) {
            QString expected = u8(title);
            // Every candidate is built from the unsuffixed title, so suffixes never stack in the
            // reference; they stack only when the title itself already carries one.
            for (int n = 2; taken(expected); ++n)
                expected = u8(title) + QStringLiteral("(%1)").arg(n);
            given.push_back(collator.sortKey(expected.toCaseFolded()));
            EXPECT_EQ(UniqueTitle(used, u8(title), u8("db.kdb"), 0), expected) << title;
        }
    }
}

TEST(FileNameWithoutExt, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\data\\Family.kdb", "Family"},
        {"/home/u/Family.kdb", "Family"},
        {"Family.kdb", "Family"},
        {"Family", "Family"},
        {"C:\\my.data\\family", "family"},
        {"/my.data/family", "family"},
        {"C:family.kdb", "family"},
        {"archive.tar.kdb", "archive.tar"},
        {".kdb", ""},
        {"dir/", ""},
        {"", ""},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(FileNameWithoutExt(u8(path)), u8(expected)) << path;
}

// Only the exact word backup, in any ASCII case, counts. Extra letters, a surrounding space or a
// non-ASCII letter make it an ordinary group.
TEST(BackupGroup, OnlyTheNameBackupInAnyAsciiCase) {
    const std::pair<const char*, bool> cases[] = {
        {"Backup", true},
        {"BACKUP", true},
        {"backup", true},
        {"bAcKuP", true},
        {"Backups", false},
        {"Backup ", false},
        {" Backup", false},
        {"", false},
        {"Backu", false},
        {"B\xc3\xa4"
         "ckup",
         false}, // not a letter A to Z
    };
    for (const auto& [name, backup] : cases)
        EXPECT_EQ(IsBackupGroup(u8(name)), backup) << name;
}

// Folders are searched in list order, and within one folder KeePassLibC32.so is preferred to
// KeePassLib.so. Folder order outranks the name.
TEST(FindKeePassLib, SearchOrder) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString first = root.filePath(QStringLiteral("first"));
    const QString second = root.filePath(QStringLiteral("second"));
    for (const QString& d : {first, second})
        ASSERT_TRUE(QDir().mkpath(d));
    const auto put = [](const QString& dir, const char* name) {
        QFile f(dir + QLatin1Char('/') + QString::fromLatin1(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    };
    // The empty middle entry must not stop the search from reaching the second folder.
    const QStringList folders{first, QString(), second};

    // With no library in any folder, the result is an empty string.
    EXPECT_EQ(FindKeePassLibIn(folders), QString());

    put(second, "KeePassLib.so");
    EXPECT_EQ(FindKeePassLibIn(folders), second + QStringLiteral("/KeePassLib.so"));

    put(first, "KeePassLib.so");
    EXPECT_EQ(FindKeePassLibIn(folders), first + QStringLiteral("/KeePassLib.so"));

    put(second, "KeePassLibC32.so"); // an earlier folder wins over the preferred name
    EXPECT_EQ(FindKeePassLibIn(folders), first + QStringLiteral("/KeePassLib.so"));

    put(first, "KeePassLibC32.so");
    EXPECT_EQ(FindKeePassLibIn(folders), first + QStringLiteral("/KeePassLibC32.so"));

    // A folder named like the library is not the library.
    QTemporaryDir other;
    ASSERT_TRUE(QDir(other.path()).mkdir(QStringLiteral("KeePassLibC32.so")));
    EXPECT_EQ(FindKeePassLibIn({other.path()}), QString());
}

// Both library names are put in the current folder, yet the search still returns the copy in the
// test binary's folder, compared as a canonical path.
TEST(FindKeePassLib, NeverLooksInTheCurrentFolder) {
    QTemporaryDir cwd;
    ASSERT_TRUE(cwd.isValid());
    for (const char* name : {"KeePassLibC32.so", "KeePassLib.so"}) {
        QFile f(cwd.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(cwd.path()));
    const QString found = FindKeePassLib();
    // The old current folder is restored before the result is checked, so a failing check cannot
    // leave the process inside a temporary folder that is about to be removed.
    ASSERT_TRUE(QDir::setCurrent(saved));
    // The project's library is built beside this test.
    EXPECT_EQ(found, QDir(QStringLiteral(KEEPASS_TEST_BIN_DIR)).canonicalPath() + QStringLiteral("/KeePassLibC32.so"));
}

// The executable's own folder comes first, then a folder ending in /lib/keepass, and /opt/keepass
// is listed before /usr/lib.
TEST(FindKeePassLib, SearchesTheExecutablesFoldersBeforeSystemFolders) {
    const QStringList folders = KeePassLibSearchFolders();
    ASSERT_GE(folders.size(), 4);
    EXPECT_EQ(folders.at(0), QDir(QStringLiteral(KEEPASS_TEST_BIN_DIR)).canonicalPath());
    EXPECT_TRUE(folders.at(1).endsWith(QStringLiteral("/lib/keepass")));
    EXPECT_LT(folders.indexOf(QStringLiteral("/opt/keepass")), folders.indexOf(QStringLiteral("/usr/lib")));
}
