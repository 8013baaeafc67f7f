#pragma once

// The shared sample databases (KDB_FIXTURES_DIR, KDBX_FIXTURES_DIR) in one table: each with its
// format, the key its folder's README gives, what the library makes of it, where its expected
// accounts are, and a readable name for the tests parameterised over them. The library's, the
// binding's and kdb2vlt's tests all iterate this table.

#include <KeePassLibC.h>

#include <QFileInfo>
#include <QString>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

enum class Format { Kdb, Kdbx };

// One shared sample database.
struct Sample {
    Format format;
    const char* file;     // under its format's sample folder
    const char* password; // UTF-8; nullptr: no password part, the key file alone (typed, it is empty)
    const char* keyFile;  // under the same folder, or empty
    int refuse = 0;       // 0: opens; otherwise the library's status for it
    uint32_t groups = 0;  // the groups the library counts in a 1.x file (KeePass 2 files: not recorded)
};

// gtest prints a parameter through this instead of its raw bytes.
inline void PrintTo(const Sample& s, std::ostream* os) {
    *os << s.file;
}

inline const std::vector<Sample>& samples() {
    // Passwords as a user types them (UTF-8 here); the 1.x CP-1252.kdb and accent.kdb open only
    // because the library also tries the single-byte code page the file was made with.
    static const std::vector<Sample> all = {
        {Format::Kdb, "keepassxc/basic.kdb", "masterpw", "", 0, 6},
        {Format::Kdb, "keepassxc/Twofish.kdb", "masterpw", "", 0, 1},
        {Format::Kdb, "keepassxc/CP-1252.kdb", "\xe2\x80\x9epassword\xe2\x80\x9d", "", 0, 1},
        {Format::Kdb, "keepassxc/CompositeKey.kdb", "mypassword", "keepassxc/FileKeyHex.key", 0, 1},
        {Format::Kdb, "keepassxc/FileKeyBinary.kdb", nullptr, "keepassxc/FileKeyBinary.key", 0, 1},
        {Format::Kdb, "keepassxc/FileKeyHex.kdb", nullptr, "keepassxc/FileKeyHex.key", 0, 1},
        {Format::Kdb, "keepassxc/FileKeyHashed.kdb", nullptr, "keepassxc/FileKeyHashed.key", 0, 1},
        {Format::Kdb, "keepassdroid/test1.kdb", "12345", "", 0, 3},
        {Format::Kdb, "keepassdroid/twofish.kdb", "12345", "", 0, 2},
        {Format::Kdb, "keepassdroid/accent.kdb", "\xc3\xa9", "", 0, 2},
        {Format::Kdb, "keepassdroid/delete.kdb", "12345", "", 0, 2},
        {Format::Kdb, "keepassdroid/binary-key.kdb", "12345", "keepassdroid/binary.key", 0, 6},
        {Format::Kdb, "keepassdroid/kdb_with_xml_keyfile.kdb", "12345", "keepassdroid/keyfile.key", 0, 2},
        {Format::Kdb, "keepasskit/Test_Password_1234.kdb", "1234", "", 0, 2},
        {Format::Kdb, "keepasskit/TwofishCipher256bit_test.kdb", "test", "", 0, 2},
        {Format::Kdb, "keepasskit/KDB1_KeePassX_test.kdb", "test", "", 0, 3},
        {Format::Kdb, "keepasskit/KDB1_Password_1234_Keyfile_Kdb1HexKey.kdb", "test", "keepasskit/Kdb1HexKey.key", 0,
         2},
        {Format::Kdb, "keepasskit/No_Password_Kdb1HexKey_Keyfile.kdb", nullptr, "keepasskit/Kdb1HexKey.key", 0, 2},
        {Format::Kdb, "keepasskit/KeePass1_native_test.kdb", "test", "", 0, 8},
        {Format::Kdb, "keepassdb/example.kdb", "test", "", 0, 8},
        {Format::Kdb, "keepass-qt/mfc-reference.kdb", "MFCTestPass123", "", 0, 1},
        {Format::Kdb, "keepass-qt/test-empty-aes.kdb", "EmptyPass123", "", 0, 1},
        {Format::Kdb, "keepass-qt/test-simple-aes.kdb", "SimplePass123", "", 0, 1},
        {Format::Kdb, "keepass-qt/test-simple-twofish.kdb", "TwofishPass123", "", 0, 1},
        {Format::Kdb, "keepass-qt/test-complex-aes.kdb", "ComplexPass123", "", 0, 3},
        {Format::Kdb, "keepass-qt/test-unicode.kdb", "UnicodePass123", "", 0, 1},
        {Format::Kdb, "keepass-qt/test-attachment.kdb", "AttachPass123", "", 0, 1},
        {Format::Kdb, "keepass-qt/test-lowrounds.kdb", "LowRoundsPass123", "", 0, 1},
        {Format::Kdb, "keepass-qt/test-highrounds.kdb", "HighRoundsPass123", "", 0, 1},
        {Format::Kdb, "keepass-rs/test_db_kdb_with_password.kdb", "foobar", "", 0, 11},
        {Format::Kdbx, "keepassxc/Format300.kdbx", "a", ""},
        {Format::Kdbx, "keepassxc/NonAscii.kdbx", "\xce\x94\xc3\xb6\xd8\xb6", ""},
        {Format::Kdbx, "keepassxc/ProtectedStrings.kdbx", "masterpw", ""},
        {Format::Kdbx, "keepassxc/RecycleBinWithData.kdbx", "123", ""},
        {Format::Kdbx, "keepassxc/Compressed.kdbx", "", ""},
        {Format::Kdbx, "keepassxc/FileKeyXmlV2.kdbx", nullptr, "keepassxc/FileKeyXmlV2.keyx"},
        {Format::Kdbx, "keepassxc/NewDatabase.kdbx", "a", ""},
        {Format::Kdbx, "keepassxc/Format400.kdbx", "t", ""},
        {Format::Kdbx, "keepassxc/Format200.kdbx", "a", ""},
        {Format::Kdbx, "keepassxc/FileKeyBinary.kdbx", nullptr, "keepassxc/FileKeyBinary.key"},
        {Format::Kdbx, "keepassxc/FileKeyHex.kdbx", nullptr, "keepassxc/FileKeyHex.key"},
        {Format::Kdbx, "keepassxc/FileKeyHashed.kdbx", nullptr, "keepassxc/FileKeyHashed.key"},
        {Format::Kdbx, "keepassxc/FileKeyXml.kdbx", nullptr, "keepassxc/FileKeyXml.key"},
        {Format::Kdbx, "keepassxc/FileKeyXmlBrokenBase64.kdbx", nullptr, "keepassxc/FileKeyXmlBrokenBase64.key"},
        {Format::Kdbx, "kdbxweb/demo.kdbx", "demo", "kdbxweb/demo.key"},
        {Format::Kdbx, "kdbxweb/Key32.kdbx", "test", "kdbxweb/Key32.key"},
        {Format::Kdbx, "kdbxweb/Key64.kdbx", "test", "kdbxweb/Key64.key"},
        {Format::Kdbx, "kdbxweb/KeyWithBom.kdbx", "test", "kdbxweb/KeyWithBom.key"},
        {Format::Kdbx, "kdbxweb/binkey.kdbx", "test", "kdbxweb/binkey.key"},
        {Format::Kdbx, "kdbxweb/NoPassWithKeyFile.kdbx", nullptr, "kdbxweb/NoPassWithKeyFile.key"},
        {Format::Kdbx, "kdbxweb/EmptyPassWithKeyFile.kdbx", "", "kdbxweb/EmptyPassWithKeyFile.key"},
        {Format::Kdbx, "kdbxweb/cyrillic.kdbx", "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c", ""},
        {Format::Kdbx, "kdbxweb/KDBX4.1.kdbx", "test", ""},
        {Format::Kdbx, "keepass-rs/test_db_kdbx4_with_password_argon2_twofish.kdbx", "demopass", ""},
        {Format::Kdbx, "keepass-rs/test_db_kdbx4_with_password_argon2id_chacha20.kdbx", "demopass", ""},
        {Format::Kdbx, "keepass-rs/test_db_kdbx4_with_keyfile_v2.kdbx", "demopass",
         "keepass-rs/test_db_kdbx4_with_keyfile_v2.keyx"},
        {Format::Kdbx, "keepass-rs/test_db_kdbx4_with_password_aes.kdbx", "demopass", ""},
        {Format::Kdbx, "keepass-rs/test_db_kdbx3_with_chacha20_protected_fields.kdbx", "password", ""},
        {Format::Kdbx, "pykeepass/test3.kdbx", "password", "pykeepass/test3.key"},
        {Format::Kdbx, "pykeepass/test4.kdbx", "password", "pykeepass/test4.key"},
        {Format::Kdbx, "gokeepasslib/example-twofish.kdbx", "test1234test", ""},
        {Format::Kdbx, "gokeepasslib/example-nocompression.kdbx", "abcdefg12345678", ""},
        // Must be refused, each with the library's status for it.
        {Format::Kdbx, "keepassxc/FileKeyXmlV2HashFail.kdbx", nullptr, "keepassxc/FileKeyXmlV2HashFail.keyx",
         KPL_KDBX_KEYFILE_HASH},
        {Format::Kdbx, "keepassxc/FileKeyXmlV2BrokenHex.kdbx", nullptr, "keepassxc/FileKeyXmlV2BrokenHex.keyx",
         KPL_INVALID_KEY},
        {Format::Kdbx, "keepassxc/BrokenHeaderHash.kdbx", "", "", KPL_KDBX_HEADER_HASH},
        {Format::Kdbx, "keepass-rs/broken_kdbx_version.kdbx", "", "", KPL_UNSUPPORTED_KDBX},
        {Format::Kdbx, "keepass-rs/broken_random_data.kdbx", "", "", KPL_INVALID_FILESIGNATURE},
        {Format::Kdbx, "kdbxweb/YubiKey4.kdbx", "demo", "", KPL_INVALID_KEY},
    };
    return all;
}

// One sample by its file, for the tests that take a few of them through a whole import.
inline const Sample& sample(std::string_view file) {
    for (const Sample& s : samples())
        if (file == s.file)
            return s;
    throw std::out_of_range("no sample " + std::string(file));
}

inline std::vector<Sample> samplesWhere(bool (*keep)(const Sample&)) {
    std::vector<Sample> out;
    for (const Sample& s : samples())
        if (keep(s))
            out.push_back(s);
    return out;
}

// Of both formats, the samples that open and those that are refused.
inline std::vector<Sample> samplesThatOpen() {
    return samplesWhere([](const Sample& s) { return s.refuse == 0; });
}
inline std::vector<Sample> samplesRefused() {
    return samplesWhere([](const Sample& s) { return s.refuse != 0; });
}
// The samples that open of one format, for the checks that only one format's reading has.
inline std::vector<Sample> kdbSamples() {
    return samplesWhere([](const Sample& s) { return s.format == Format::Kdb && s.refuse == 0; });
}
inline std::vector<Sample> kdbxSamplesThatOpen() {
    return samplesWhere([](const Sample& s) { return s.format == Format::Kdbx && s.refuse == 0; });
}

inline QString fixturesDir() {
    return QString::fromUtf8(KDB_FIXTURES_DIR);
}

inline QString kdbxFixturesDir() {
    return QString::fromUtf8(KDBX_FIXTURES_DIR);
}

inline QString sampleFolder(Format format) {
    return format == Format::Kdb ? fixturesDir() : kdbxFixturesDir();
}

// A file under a sample folder by its relative name, for the tests of one particular sample.
inline QString fixturePath(const char* relative) {
    return fixturesDir() + QLatin1Char('/') + QString::fromUtf8(relative);
}

inline QString kdbxFixturePath(const char* relative) {
    return kdbxFixturesDir() + QLatin1Char('/') + QString::fromUtf8(relative);
}

inline QString samplePath(const Sample& s) {
    return sampleFolder(s.format) + QLatin1Char('/') + QString::fromUtf8(s.file);
}

// The key file's path, or empty when the sample has none.
inline QString sampleKeyFile(const Sample& s) {
    return *s.keyFile ? sampleFolder(s.format) + QLatin1Char('/') + QString::fromUtf8(s.keyFile) : QString();
}

// The password as typed: empty where the key file alone opens the sample.
inline QString samplePassword(const Sample& s) {
    return QString::fromUtf8(s.password != nullptr ? s.password : "");
}

// Both sample folders name a database's expected accounts alike:
// "keepassxc/basic.kdb" -> <folder>/expected/keepassxc--basic.accounts.json.
// A file of the same name in <folder>/expected-extras/ takes its place: the
// accounts of the few samples whose TOTP fields or expiry the notes now carry.
inline QString expectedAccountsPath(const QString& folder, const char* relative) {
    QString name = QString::fromUtf8(relative);
    name.truncate(name.lastIndexOf(QLatin1Char('.'))); // ".kdb" or ".kdbx"
    name.replace(QLatin1Char('/'), QStringLiteral("--"));
    const QString file = name + QStringLiteral(".accounts.json");
    const QString extras = folder + QStringLiteral("/expected-extras/") + file;
    return QFileInfo::exists(extras) ? extras : folder + QStringLiteral("/expected/") + file;
}

inline QString expectedAccountsPath(const Sample& s) {
    return expectedAccountsPath(sampleFolder(s.format), s.file);
}

// A readable gtest name, the extension kept (both formats have a "keepassxc/FileKeyHex"):
// "keepassxc/basic.kdb" -> "keepassxc_basic_kdb".
inline std::string sampleName(const Sample& s) {
    std::string name = s.file;
    for (char& c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c))))
            c = '_';
    return name;
}

// Names the parameterised tests after their sample.
struct SampleTestName {
    std::string operator()(const ::testing::TestParamInfo<Sample>& param) const { return sampleName(param.param); }
};

} // namespace testsupport
