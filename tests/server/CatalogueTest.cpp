#include "server/ServerMessages.h"
#include "server/Vlt.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <iterator>
#include <utility>

namespace {

TEST(ServerMessages, KeysSortedWithoutLetterCase) {
    const QStringList expected = {
        QStringLiteral("m:access.denied"),
        QStringLiteral("m:AccessCodeValidator.invalid.password"),
        QStringLiteral("m:AccessCodeValidator.missing"),
        QStringLiteral("m:account.access.denied"),
        QStringLiteral("m:account.duplicate"),
        QStringLiteral("m:account.id"),
        QStringLiteral("m:account.loginName"),
        QStringLiteral("m:account.name"),
        QStringLiteral("m:account.note"),
        QStringLiteral("m:account.password"),
        QStringLiteral("m:account.password.note"),
        QStringLiteral("m:account.password.username"),
        QStringLiteral("m:account.passwordPattern"),
        QStringLiteral("m:account.passwordRe"),
        QStringLiteral("m:account.serverAddress"),
        QStringLiteral("m:cfg.err.stringtoolong"),
        QStringLiteral("m:cfg.err.stringtooshort"),
        QStringLiteral("m:field.is.required"),
        QStringLiteral("m:file.duplicate"),
    };
    EXPECT_EQ(vlt::detail::sortedServerMessageKeys(), expected);
    // Every key finds its own row, in any letter case.
    for (int i = 0; i < vlt::detail::ServerMessageCount; ++i) {
        const QString key = QString::fromLatin1(vlt::detail::serverMessageTable()[i].key);
        EXPECT_EQ(vlt::detail::findServerMessage(key.toUpper()), i) << key.toStdString();
    }
}

// Every pair of the catalogue, in its order, as the report shows it; in any letter case.
TEST(ServerMessages, EveryPair) {
    const std::pair<const char*, const char*> pairs[] = {
        {"m:account.access.denied", "Access denied"},
        {"m:account.duplicate", "Account name is not unique"},
        {"m:account.name", "Missing field Name"},
        {"m:account.note", "Missing field Note"},
        {"m:account.id", "Missing field ID"},
        {"m:account.loginName", "Missing field Login"},
        {"m:account.password", "Missing field Account password"},
        {"m:account.serverAddress", "Missing field Address"},
        {"m:account.password.note", "Missing access code to show account password"},
        {"m:account.password.username", "Missing field User"},
        {"m:account.passwordPattern", "Missing field Password pattern"},
        {"m:account.passwordRe", "Repeat account password"},
        {"m:access.denied", "Access denied"},
        {"m:cfg.err.stringtoolong", "Entered value is longer than maximum allowed length"},
        {"m:cfg.err.stringtooshort", "Entered value is shorter than minimum allowed length"},
        {"m:field.is.required", "Missing required field value"},
        {"m:file.duplicate", "File or account name is not unique"},
        {"m:AccessCodeValidator.invalid.password", "Invalid access code"},
        {"m:AccessCodeValidator.missing", "Missing access code"},
    };
    static_assert(std::size(pairs) == vlt::detail::ServerMessageCount);
    for (int i = 0; i < vlt::detail::ServerMessageCount; ++i) {
        const auto& [key, text] = pairs[i];
        SCOPED_TRACE(key);
        EXPECT_STREQ(vlt::detail::serverMessageTable()[i].key, key);
        EXPECT_STREQ(vlt::detail::serverMessageTable()[i].text, text);
        const QString k = QString::fromUtf8(key);
        for (const QString& written : {k, k.toUpper(), k.toLower()}) {
            // A subject changes nothing but for "m:file.duplicate".
            EXPECT_EQ(vlt::TranslateServerMessage(written, QString(), QStringLiteral("a.txt"), -1),
                      QString::fromUtf8(text));
            EXPECT_EQ(vlt::TranslateServerMessage(written, QStringLiteral("name"), QString(), 7),
                      i == 16 ? QStringLiteral("\"name\": ") + QString::fromUtf8(text) : QString::fromUtf8(text));
        }
    }
}

TEST(ServerMessages, Translate) {
    struct Case {
        const char* message;
        const char* subject;
        const char* name;
        int code;
        const char* text;
    } cases[] = {
        {"m:account.name", "", "", -1, "Missing field Name"},
        {"M:ACCOUNT.NAME", "name", "x", -1, "Missing field Name"},
        {"m:account.password.note", "", "", -1, "Missing access code to show account password"},
        {"m:account.password.username", "", "", -1, "Missing field User"},
        {"m:AccessCodeValidator.missing", "", "", -1, "Missing access code"},
        {"m:file.duplicate", "name", "", -1, "\"name\": File or account name is not unique"},
        {"m:file.duplicate", "name", "a.txt", -1, "\"a.txt\": File or account name is not unique"},
        {"m:file.duplicate", "NEWPASSWORD", "", -1, "\"Password\": File or account name is not unique"},
        {"m:file.duplicate", "name", "newpassword", -1, "\"Password\": File or account name is not unique"},
        {"m:file.duplicate", "", "a.txt", -1, "File or account name is not unique"},
        {"m:account.duplicate", "name", "", -1, "Account name is not unique"},
        {"HTTP/1.1 500 Internal Server Error", "", "", -1, "Error: HTTP/1.1 500 Internal Server Error"},
        {"boom", "", "", 0, "Error: boom"},
        {"boom", "", "", 7, "Error: #7 boom"},
        {"", "", "", -1, "Error: "},
        {"m:account.name.", "", "", -1, "Error: m:account.name."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vlt::TranslateServerMessage(QString::fromUtf8(c.message), QString::fromUtf8(c.subject),
                                              QString::fromUtf8(c.name), c.code),
                  QString::fromUtf8(c.text))
            << c.message << " / " << c.subject << " / " << c.name;
    }
}

} // namespace
