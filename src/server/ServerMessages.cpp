/*
 * Keeps a fixed catalogue of server message keys with their English texts, and turns a message
 * from the server into a text for the user. Lookups search, by binary search, a copy of the keys
 * sorted once without regard to letter case, and get back the table index. The duplicate-name
 * checks compare that index with the two indexes fixed at compile time. TranslateServerMessage
 * falls back to the raw message, with its number when a code is given.
 */
#include "ServerMessages.h"

#include "server/Vlt.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <string_view>

namespace vlt {

namespace detail {

namespace {

// The one message whose text names the field it is about (see TranslateServerMessage).
constexpr char fileDuplicateKey[] = "m:file.duplicate";
// The refusal of a record whose name the safebox holds already.
constexpr char accountDuplicateKey[] = "m:account.duplicate";

// Some texts read unlike their keys (index 8 speaks of the access code, 9 of the user); the
// server's own pages show these texts, so they stay as they are.
constexpr std::array<ServerMessage, ServerMessageCount> table{{
    {"m:account.access.denied", "Access denied"},
    {accountDuplicateKey, "Account name is not unique"},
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
    {fileDuplicateKey, "File or account name is not unique"},
    {"m:AccessCodeValidator.invalid.password", "Invalid access code"},
    {"m:AccessCodeValidator.missing", "Missing access code"},
}};

// Runs at compile time and compares exactly, letter case included; it returns the first matching
// position, or -1.
constexpr int tableIndex(std::string_view key) {
    for (size_t i = 0; i < table.size(); ++i) {
        if (key == table.at(i).key) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The static_asserts stop the build if a key constant leaves the table; otherwise an unknown
// message, whose index is also -1, would count as a duplicate.
constexpr int fileDuplicateIndex = tableIndex(fileDuplicateKey);
static_assert(fileDuplicateIndex >= 0);
constexpr int accountDuplicateIndex = tableIndex(accountDuplicateKey);
static_assert(accountDuplicateIndex >= 0);

struct SortedKey {
    QString key;
    int index;
};

// The keys sorted without regard to letter case, each with its table index; built once.
const std::array<SortedKey, ServerMessageCount>& sortedKeys() {
    // The sort and the search below must use the same case-insensitive order, or lower_bound may
    // miss a key that is there.
    static const auto keys = [] {
        std::array<SortedKey, ServerMessageCount> sorted;
        for (int i = 0; i < ServerMessageCount; ++i) {
            sorted.at(static_cast<size_t>(i)) = {QString::fromLatin1(table.at(static_cast<size_t>(i)).key), i};
        }
        std::sort(sorted.begin(), sorted.end(), [](const SortedKey& a, const SortedKey& b) {
            return QString::compare(a.key, b.key, Qt::CaseInsensitive) < 0;
        });
        return sorted;
    }();
    return keys;
}

} // namespace

const ServerMessage* serverMessageTable() {
    return table.data();
}

int findServerMessage(const QString& key) {
    const auto& keys = sortedKeys();
    const auto it = std::lower_bound(keys.begin(), keys.end(), key, [](const SortedKey& entry, const QString& wanted) {
        return QString::compare(entry.key, wanted, Qt::CaseInsensitive) < 0;
    });
    // lower_bound gives the first key not below the wanted one, so a miss is either the end or a
    // key that differs. For example, "M:ACCESS.DENIED" lands on "m:access.denied", compares equal,
    // and gives index 12.
    if (it == keys.end() || QString::compare(it->key, key, Qt::CaseInsensitive) != 0) {
        return -1;
    }
    return it->index;
}

QStringList sortedServerMessageKeys() {
    QStringList keys;
    for (const auto& entry : sortedKeys()) {
        keys.append(entry.key);
    }
    return keys;
}

} // namespace detail

bool IsDuplicateNameMessage(const QString& message) {
    const int index = detail::findServerMessage(message);
    // Only the two duplicate keys match, in any letter case; any other text, known or not, gives
    // false.
    return index == detail::fileDuplicateIndex || index == detail::accountDuplicateIndex;
}

QString TranslateServerMessage(const QString& message, const QString& subject, const QString& name, int code) {
    const int index = detail::findServerMessage(message);
    if (index >= 0) {
        QString text = QString::fromLatin1(detail::table.at(static_cast<size_t>(index)).text);
        // The name is preferred over the subject as the label. With an empty name and the subject
        // "newPassword" the result is "\"Password\": File or account name is not unique". With an
        // empty subject, only the plain text is returned.
        if (index == detail::fileDuplicateIndex && !subject.isEmpty()) {
            QString label = name.isEmpty() ? subject : name;
            if (label.compare(QStringLiteral("newPassword"), Qt::CaseInsensitive) == 0) {
                label = QStringLiteral("Password");
            }
            return QLatin1Char('"') + label + QStringLiteral("\": ") + text;
        }
        return text;
    }
    // A code of 0 or below gives "Error: <message>"; a code of 404 gives "Error: #404 <message>".
    if (code < 1) {
        return QStringLiteral("Error: ") + message;
    }
    return QStringLiteral("Error: #") + QString::number(code) + QLatin1Char(' ') + message;
}

} // namespace vlt
