#pragma once

// The shared sample databases (KDB_FIXTURES_DIR, KDBX_FIXTURES_DIR) with the
// keys their READMEs give, where their expected accounts are, and readable
// names for the tests parameterised over them.

#include <QString>

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

// One shared sample database, with the key its README gives.
struct Fixture {
    const char* file;     // under the fixtures folder
    const char* password; // UTF-8
    const char* keyFile;  // under the fixtures folder, or empty
};

// gtest prints a parameter through this instead of its raw bytes.
inline void PrintTo(const Fixture& f, std::ostream* os) {
    *os << f.file;
}

inline const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> all = {
        {"keepassxc/basic.kdb", "masterpw", ""},
        {"keepassxc/Twofish.kdb", "masterpw", ""},
        // Typed as text; the library finds the code page the file was made with.
        {"keepassxc/CP-1252.kdb", "\xe2\x80\x9epassword\xe2\x80\x9d", ""},
        {"keepassxc/CompositeKey.kdb", "mypassword", "keepassxc/FileKeyHex.key"},
        {"keepassxc/FileKeyBinary.kdb", "", "keepassxc/FileKeyBinary.key"},
        {"keepassxc/FileKeyHex.kdb", "", "keepassxc/FileKeyHex.key"},
        {"keepassxc/FileKeyHashed.kdb", "", "keepassxc/FileKeyHashed.key"},
        {"keepassdroid/test1.kdb", "12345", ""},
        {"keepassdroid/twofish.kdb", "12345", ""},
        {"keepassdroid/accent.kdb", "\xc3\xa9", ""},
        {"keepassdroid/delete.kdb", "12345", ""},
        {"keepassdroid/binary-key.kdb", "12345", "keepassdroid/binary.key"},
        {"keepassdroid/kdb_with_xml_keyfile.kdb", "12345", "keepassdroid/keyfile.key"},
        {"keepasskit/Test_Password_1234.kdb", "1234", ""},
        {"keepasskit/TwofishCipher256bit_test.kdb", "test", ""},
        {"keepasskit/KDB1_KeePassX_test.kdb", "test", ""},
        {"keepasskit/KDB1_Password_1234_Keyfile_Kdb1HexKey.kdb", "test", "keepasskit/Kdb1HexKey.key"},
        {"keepasskit/No_Password_Kdb1HexKey_Keyfile.kdb", "", "keepasskit/Kdb1HexKey.key"},
        {"keepasskit/KeePass1_native_test.kdb", "test", ""},
        {"keepassdb/example.kdb", "test", ""},
        {"keepass-qt/mfc-reference.kdb", "MFCTestPass123", ""},
        {"keepass-qt/test-empty-aes.kdb", "EmptyPass123", ""},
        {"keepass-qt/test-simple-aes.kdb", "SimplePass123", ""},
        {"keepass-qt/test-simple-twofish.kdb", "TwofishPass123", ""},
        {"keepass-qt/test-complex-aes.kdb", "ComplexPass123", ""},
        {"keepass-qt/test-unicode.kdb", "UnicodePass123", ""},
        {"keepass-qt/test-attachment.kdb", "AttachPass123", ""},
        {"keepass-qt/test-lowrounds.kdb", "LowRoundsPass123", ""},
        {"keepass-qt/test-highrounds.kdb", "HighRoundsPass123", ""},
        {"keepass-rs/test_db_kdb_with_password.kdb", "foobar", ""},
    };
    return all;
}

inline QString fixturesDir() {
    return QString::fromUtf8(KDB_FIXTURES_DIR);
}

inline QString fixturePath(const char* relative) {
    return fixturesDir() + QLatin1Char('/') + QString::fromUtf8(relative);
}

// Both sample folders name a database's expected accounts alike:
// "keepassxc/basic.kdb" -> <folder>/expected/keepassxc--basic.accounts.json
inline QString expectedAccountsPath(const QString& folder, const char* relative) {
    QString name = QString::fromUtf8(relative);
    name.truncate(name.lastIndexOf(QLatin1Char('.'))); // ".kdb" or ".kdbx"
    name.replace(QLatin1Char('/'), QStringLiteral("--"));
    return folder + QStringLiteral("/expected/") + name + QStringLiteral(".accounts.json");
}

inline QString expectedPath(const char* relative) {
    return expectedAccountsPath(fixturesDir(), relative);
}

// A readable gtest name: "keepassxc/basic.kdb" -> "keepassxc_basic".
inline std::string fixtureName(const Fixture& f) {
    std::string name = f.file;
    name.resize(name.size() - 4);
    for (char& c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c))))
            c = '_';
    return name;
}

// Names the parameterised tests after their fixture.
struct FixtureTestName {
    std::string operator()(const ::testing::TestParamInfo<Fixture>& param) const { return fixtureName(param.param); }
};

// One shared KeePass 2 sample database, with the key its README gives. A file
// that must be refused carries the status the library gives for it.
struct KdbxFixture {
    const char* file;     // under the KeePass 2 fixtures folder
    const char* password; // UTF-8; empty: none (the library reads that as the empty password)
    const char* keyFile;  // under the KeePass 2 fixtures folder, or empty
    int refuse = 0;       // 0: opens; otherwise the status of the refusal
};

inline void PrintTo(const KdbxFixture& f, std::ostream* os) {
    *os << f.file;
}

inline const std::vector<KdbxFixture>& kdbxFixtures() {
    static const std::vector<KdbxFixture> all = {
        {"keepassxc/Format300.kdbx", "a", ""},
        {"keepassxc/NonAscii.kdbx", "\xce\x94\xc3\xb6\xd8\xb6", ""},
        {"keepassxc/ProtectedStrings.kdbx", "masterpw", ""},
        {"keepassxc/RecycleBinWithData.kdbx", "123", ""},
        {"keepassxc/Compressed.kdbx", "", ""},
        {"keepassxc/FileKeyXmlV2.kdbx", "", "keepassxc/FileKeyXmlV2.keyx"},
        {"keepassxc/NewDatabase.kdbx", "a", ""},
        {"keepassxc/Format400.kdbx", "t", ""},
        {"keepassxc/Format200.kdbx", "a", ""},
        {"keepassxc/FileKeyBinary.kdbx", "", "keepassxc/FileKeyBinary.key"},
        {"keepassxc/FileKeyHex.kdbx", "", "keepassxc/FileKeyHex.key"},
        {"keepassxc/FileKeyHashed.kdbx", "", "keepassxc/FileKeyHashed.key"},
        {"keepassxc/FileKeyXml.kdbx", "", "keepassxc/FileKeyXml.key"},
        {"keepassxc/FileKeyXmlBrokenBase64.kdbx", "", "keepassxc/FileKeyXmlBrokenBase64.key"},
        {"kdbxweb/demo.kdbx", "demo", "kdbxweb/demo.key"},
        {"kdbxweb/Key32.kdbx", "test", "kdbxweb/Key32.key"},
        {"kdbxweb/Key64.kdbx", "test", "kdbxweb/Key64.key"},
        {"kdbxweb/KeyWithBom.kdbx", "test", "kdbxweb/KeyWithBom.key"},
        {"kdbxweb/binkey.kdbx", "test", "kdbxweb/binkey.key"},
        {"kdbxweb/NoPassWithKeyFile.kdbx", "", "kdbxweb/NoPassWithKeyFile.key"},
        {"kdbxweb/EmptyPassWithKeyFile.kdbx", "", "kdbxweb/EmptyPassWithKeyFile.key"},
        {"kdbxweb/cyrillic.kdbx", "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c", ""},
        {"kdbxweb/KDBX4.1.kdbx", "test", ""},
        {"keepass-rs/test_db_kdbx4_with_password_argon2_twofish.kdbx", "demopass", ""},
        {"keepass-rs/test_db_kdbx4_with_password_argon2id_chacha20.kdbx", "demopass", ""},
        {"keepass-rs/test_db_kdbx4_with_keyfile_v2.kdbx", "demopass", "keepass-rs/test_db_kdbx4_with_keyfile_v2.keyx"},
        {"keepass-rs/test_db_kdbx4_with_password_aes.kdbx", "demopass", ""},
        {"keepass-rs/test_db_kdbx3_with_chacha20_protected_fields.kdbx", "password", ""},
        {"pykeepass/test3.kdbx", "password", "pykeepass/test3.key"},
        {"pykeepass/test4.kdbx", "password", "pykeepass/test4.key"},
        {"gokeepasslib/example-twofish.kdbx", "test1234test", ""},
        {"gokeepasslib/example-nocompression.kdbx", "abcdefg12345678", ""},
        // Must be refused, each with its own status.
        {"keepassxc/FileKeyXmlV2HashFail.kdbx", "", "keepassxc/FileKeyXmlV2HashFail.keyx", 39},
        {"keepassxc/FileKeyXmlV2BrokenHex.kdbx", "", "keepassxc/FileKeyXmlV2BrokenHex.keyx", 4},
        {"keepassxc/BrokenHeaderHash.kdbx", "", "", 26},
        {"keepass-rs/broken_kdbx_version.kdbx", "", "", 18},
        {"keepass-rs/broken_random_data.kdbx", "", "", 13},
        {"kdbxweb/YubiKey4.kdbx", "demo", "", 4},
    };
    return all;
}

inline std::vector<KdbxFixture> kdbxFixturesThatOpen() {
    std::vector<KdbxFixture> out;
    for (const KdbxFixture& f : kdbxFixtures())
        if (f.refuse == 0)
            out.push_back(f);
    return out;
}

inline std::vector<KdbxFixture> kdbxFixturesRefused() {
    std::vector<KdbxFixture> out;
    for (const KdbxFixture& f : kdbxFixtures())
        if (f.refuse != 0)
            out.push_back(f);
    return out;
}

inline QString kdbxFixturesDir() {
    return QString::fromUtf8(KDBX_FIXTURES_DIR);
}

inline QString kdbxFixturePath(const char* relative) {
    return kdbxFixturesDir() + QLatin1Char('/') + QString::fromUtf8(relative);
}

inline QString kdbxExpectedPath(const char* relative) {
    return expectedAccountsPath(kdbxFixturesDir(), relative);
}

struct KdbxFixtureTestName {
    std::string operator()(const ::testing::TestParamInfo<KdbxFixture>& param) const {
        std::string name = param.param.file;
        name.resize(name.size() - 5);
        for (char& c : name)
            if (!(std::isalnum(static_cast<unsigned char>(c))))
                c = '_';
        return name;
    }
};

} // namespace testsupport
