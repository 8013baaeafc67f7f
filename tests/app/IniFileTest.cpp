/*
 * Tests IniFile on files written byte by byte in a temporary folder. Reading matches names without
 * case, gives defaults only for missing keys and cuts long values. Writing changes only the
 * touched lines and appends new keys and sections. Values that would add a line or a NUL are
 * refused, as are folder paths.
 */
#include "app/IniFile.h"
#include "AppTestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct IniFixture : ::testing::Test {
    QTemporaryDir dir;
    QString file = dir.path() + QStringLiteral("/t.ini");
};

} // namespace

TEST_F(IniFixture, ReadsCaseInsensitivelyWithDefaultsAndCut) {
    const QByteArray longValue(3000, 'v');
    // One file holds a BOM, a comment, a lower-case section, spaces around key and value, and a
    // repeated [Vaultora]. The expected values show the value is trimmed and only the first
    // section of a name is read, so Username gets its default.
    WindowFixture::writeFile(file, "\xEF\xBB\xBF; comment\r\n[keepass]\r\nLIBRARY = /opt/k/KeePassLibC32.so \r\n"
                                   "[Vaultora]\r\nDomain=\r\nLong=" +
                                       longValue + "\r\n[Vaultora]\r\nUsername=second section ignored\r\n");
    IniFile ini(file);
    ASSERT_TRUE(ini.load());
    EXPECT_EQ(ini.readString(QStringLiteral("KeePass"), QStringLiteral("Library")),
              QStringLiteral("/opt/k/KeePassLibC32.so"));
    // Present but empty reads as empty; only a missing key gives the default.
    EXPECT_EQ(ini.readString(QStringLiteral("Vaultora"), QStringLiteral("Domain"), QStringLiteral("System")),
              QString());
    EXPECT_EQ(ini.readString(QStringLiteral("Vaultora"), QStringLiteral("Username"), QStringLiteral("d")),
              QStringLiteral("d"));
    EXPECT_EQ(ini.readString(QStringLiteral("Nope"), QStringLiteral("Domain"), QStringLiteral("System")),
              QStringLiteral("System"));
    EXPECT_EQ(ini.readString(QStringLiteral("Vaultora"), QStringLiteral("Long")).size(), IniFile::MaxValueLength);
}

TEST_F(IniFixture, WritesKeepEveryOtherByte) {
    // CRLF line ends, a BOM, a comment, a foreign section, a byte that is not
    // UTF-8 and a last line without a line end all survive a write.
    const QByteArray original = "\xEF\xBB\xBF; mine\r\n[Other]\r\nx=\xFF\xFE raw\r\n\r\n[KeePass]\r\nlibrary=old\r\n"
                                "[Vaultora]\r\nkeep=1";
    WindowFixture::writeFile(file, original);
    IniFile ini(file);
    ASSERT_TRUE(ini.load());
    ASSERT_TRUE(ini.writeString(QStringLiteral("KeePass"), QStringLiteral("Library"), QStringLiteral("/new/ü.so")));
    ASSERT_TRUE(ini.writeString(QStringLiteral("Vaultora"), QStringLiteral("Domain"), QStringLiteral("System")));
    ASSERT_TRUE(ini.writeString(QStringLiteral("Extra"), QStringLiteral("Key"), QStringLiteral("v")));
    // The key keeps its own spelling (library=). Domain follows keep=1 after a line end is added
    // to it, and [Extra] comes after a blank line, all with CRLF and the value in UTF-8.
    EXPECT_EQ(
        WindowFixture::readFile(file),
        QByteArray("\xEF\xBB\xBF; mine\r\n[Other]\r\nx=\xFF\xFE raw\r\n\r\n[KeePass]\r\nlibrary=/new/\xC3\xBC.so\r\n"
                   "[Vaultora]\r\nkeep=1\r\nDomain=System\r\n\r\n[Extra]\r\nKey=v\r\n"));

    IniFile again(file);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.readString(QStringLiteral("keepass"), QStringLiteral("LIBRARY")), QStringLiteral("/new/ü.so"));
}

TEST_F(IniFixture, RefusesWhatWouldBreakTheFile) {
    IniFile ini(file);
    ASSERT_TRUE(ini.load()); // missing file: empty, fine
    ASSERT_TRUE(ini.writeString(QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("good")));
    for (const QString& bad : {QStringLiteral("a\nb"), QStringLiteral("a\rb"), QString(QStringLiteral("a") + QChar(0))})
        EXPECT_FALSE(ini.writeString(QStringLiteral("S"), QStringLiteral("K"), bad));
    // A file started from nothing gets LF line ends, and each refused value left it unchanged.
    EXPECT_EQ(WindowFixture::readFile(file), QByteArray("[S]\nK=good\n"));

    // A folder where the file should be: nothing can be written.
    IniFile blocked(dir.path());
    (void)blocked.load();
    EXPECT_FALSE(blocked.writeString(QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("v")));
}
