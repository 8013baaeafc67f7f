/*
 * Checks the catalogue that turns server message keys into report texts. The table must hold
 * exactly the listed pairs, and a lookup must match only whole keys, in any letter case.
 * TranslateServerMessage adds a quoted name only to the file-duplicate text and otherwise returns
 * the catalogue text unchanged. Any other message comes back as "Error: " followed by the message,
 * with "#code " placed before it when the code is positive. kPairs is the one list of expected
 * keys that both of the first two tests read.
 */
#include "server/ServerMessages.h"
#include "server/Vlt.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace {

// Every key of the catalogue with the text the report shows for it, as a user meets them: the
// server's answer in whatever letter case it comes.
const std::pair<const char*, const char*> kPairs[] = {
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

// The catalogue holds these pairs and no others (whatever its order).
TEST(ServerMessages, HoldsExactlyTheseKeysAndTexts) {
    // Both sides are loaded into sorted maps, so the table's order does not matter; a key that is
    // missing or extra on either side, or a changed text, makes the maps differ.
    std::map<std::string, std::string> expected;
    for (const auto& [key, text] : kPairs) {
        expected.emplace(key, text);
    }
    std::map<std::string, std::string> held;
    // ServerMessageCount bounds the walk over the table, and each entry gives its key and its
    // text.
    for (int i = 0; i < vlt::detail::ServerMessageCount; ++i) {
        held.emplace(vlt::detail::serverMessageTable()[i].key, vlt::detail::serverMessageTable()[i].text);
    }
    EXPECT_EQ(held, expected);
}

// Each key gives its text in any letter case (the keys mix cases, so a lookup that sorted or
// compared them with case would miss some); a subject changes nothing but for "m:file.duplicate".
TEST(ServerMessages, EveryKeyGivesItsTextInAnyLetterCase) {
    for (const auto& [key, text] : kPairs) {
        SCOPED_TRACE(key);
        const QString k = QString::fromUtf8(key);
        const QString t = QString::fromUtf8(text);
        // Only "m:file.duplicate" takes a prefix, and only when a subject is given: with subject
        // "name" it reads "\"name\": " and then the text, while a name with an empty subject adds
        // nothing.
        const bool named = k == QStringLiteral("m:file.duplicate");
        for (const QString& written : {k, k.toUpper(), k.toLower()}) {
            // The code does not change a catalogue text: both -1 and 7 leave it as it is.
            EXPECT_EQ(vlt::TranslateServerMessage(written, QString(), QStringLiteral("a.txt"), -1), t);
            EXPECT_EQ(vlt::TranslateServerMessage(written, QStringLiteral("name"), QString(), 7),
                      named ? QStringLiteral("\"name\": ") + t : t);
        }
    }
}

// Only a whole key is one: a text around or inside a key passes through as an error.
TEST(ServerMessages, NearKeysAreNoKeys) {
    // Each near miss, including one with a single leading or trailing space, must come back whole
    // after "Error: ", so the lookup neither trims nor matches a prefix.
    for (const char* near : {"m:account", "m:account.name.", "m:account.namex", "account.name", " m:account.name",
                             "m:account.name ", "m:", "m:zzz"}) {
        SCOPED_TRACE(near);
        const QString message = QString::fromUtf8(near);
        EXPECT_EQ(vlt::TranslateServerMessage(message, QString(), QString(), -1), QStringLiteral("Error: ") + message);
    }
}

// For the file-duplicate text, a given name replaces the subject in the quotes, and "newpassword"
// in any letter case, as subject or as name, is shown as "Password". An unknown message gets
// "Error: " with "#7 " placed before it when the code is 7, and nothing extra for 0 or -1.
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
