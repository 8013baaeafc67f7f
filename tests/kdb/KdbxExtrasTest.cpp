// A KeePass 2 file written by keepassxc-cli with TOTP fields in every scheme and
// with expiring entries (tests/kdb/extras, made by make-extras.py): the accounts
// the rules give, the facts the receipt reads, and the codes every "TOTP:" URI
// gives, which keepassxc-cli or an RFC 6238 computation on the source fields
// gave for the same times.

#include "KdbTestUtil.h"
#include "KdbxTotp.h"

#include "Crypto.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <string>
#include <vector>

using kdbtest::Manager;
using kdbtest::str;

namespace {

const std::string kExtras = EXTRAS_FIXTURES_DIR;

QJsonArray readArray(const std::string& file) {
    QFile f(QString::fromStdString(kExtras + "/" + file));
    if (!f.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << file;
        return {};
    }
    return QJsonDocument::fromJson(f.readAll()).array();
}

std::string utf8(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString().toUtf8().toStdString();
}

// The "TOTP: " lines of a notes text, without the prefix.
std::vector<std::string> totpUris(const std::string& notes) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= notes.size()) {
        size_t end = notes.find('\n', at);
        if (end == std::string::npos) {
            end = notes.size();
        }
        const std::string line = notes.substr(at, end - at);
        if (line.rfind("TOTP: ", 0) == 0) {
            out.push_back(line.substr(6));
        }
        at = end + 1;
    }
    return out;
}

class KdbxExtras : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kdb::cryptoReady());
        ASSERT_EQ(m_manager.open(kExtras + "/Extras.kdbx", "extras"), KPL_SUCCESS);
        for (uint32_t i = 0; i < GetNumberOfEntries(m_manager.get()); ++i) {
            PPwEntry e = GetEntry(m_manager.get(), i);
            m_byTitle[str(PE_GetTitle(e))] = e;
        }
    }

    Manager m_manager;
    std::map<std::string, PPwEntry> m_byTitle;
};

TEST_F(KdbxExtras, EntriesBecomeTheAccountsTheRulesGive) {
    const QJsonArray expected = readArray("Extras.accounts.json");
    ASSERT_EQ(GetNumberOfEntries(m_manager.get()), static_cast<uint32_t>(expected.size()));
    for (uint32_t i = 0; i < GetNumberOfEntries(m_manager.get()); ++i) {
        const QJsonObject want = expected.at(static_cast<qsizetype>(i)).toObject();
        SCOPED_TRACE(utf8(want, "title"));
        PPwEntry e = GetEntry(m_manager.get(), i);
        ASSERT_EQ(UnlockEntryPassword(m_manager.get(), e), KPL_SUCCESS);
        EXPECT_EQ(str(PE_GetTitle(e)), utf8(want, "title"));
        EXPECT_EQ(str(PE_GetURL(e)), utf8(want, "url"));
        EXPECT_EQ(str(PE_GetUserName(e)), utf8(want, "username"));
        EXPECT_EQ(str(PE_GetPasswordPtr(e)), utf8(want, "password"));
        EXPECT_EQ(str(PE_GetNotes(e)), utf8(want, "notes"));
        EXPECT_EQ(str(PG_GetName(GetGroupById(m_manager.get(), PE_GetGroupID(e)))), utf8(want, "tags"));
    }
}

TEST_F(KdbxExtras, NotesFactsNameConflictsUnreadableSchemesAndExpiryLines) {
    const std::map<std::string, uint32_t> want = {
        {"Two disagree", KPL_NOTES_TOTP_CONFLICT},
        {"Unreadable", KPL_NOTES_TOTP_UNREADABLE},
        {"Expiring", KPL_NOTES_EXPIRES},
        {"Expired with TOTP", KPL_NOTES_EXPIRES},
    };
    for (const auto& [title, e] : m_byTitle) {
        const auto it = want.find(title);
        EXPECT_EQ(PE_GetNotesFacts(e), it != want.end() ? it->second : 0u) << title;
    }
    // The entry whose Expires is False has an expiry time but no line.
    EXPECT_EQ(PE_GetExpiry(m_byTitle.at("Not expiring"), nullptr), 0);
    EXPECT_EQ(PE_GetNotesFacts(nullptr), 0u);
}

// Every URI written gives, at each time, the code keepassxc-cli showed for the
// entry (where it reads the scheme) or the RFC's on the source fields.
TEST_F(KdbxExtras, EveryTotpUriGivesTheCodesOfItsSource) {
    const QJsonArray codes = readArray("Extras.codes.json");
    ASSERT_FALSE(codes.isEmpty());
    size_t lines = 0;
    for (const auto& [title, e] : m_byTitle) {
        lines += totpUris(str(PE_GetNotes(e))).size();
    }
    EXPECT_EQ(lines, static_cast<size_t>(codes.size())) << "a TOTP line without codes, or codes without a line";
    for (const QJsonValue& v : codes) {
        const QJsonObject c = v.toObject();
        const std::string title = utf8(c, "title");
        const int line = c.value(QStringLiteral("line")).toInt();
        SCOPED_TRACE(title + " line " + std::to_string(line));
        ASSERT_EQ(m_byTitle.count(title), 1u);
        const std::vector<std::string> uris = totpUris(str(PE_GetNotes(m_byTitle.at(title))));
        ASSERT_LT(static_cast<size_t>(line), uris.size());
        kdb::kdbx::OtpParams p;
        ASSERT_TRUE(kdb::kdbx::parseOtpauthUri(uris[static_cast<size_t>(line)], p));
        const QJsonObject at = c.value(QStringLiteral("codes")).toObject();
        ASSERT_EQ(at.size(), 4);
        for (auto it = at.begin(); it != at.end(); ++it) {
            kdb::kdbx::SecretString code;
            ASSERT_TRUE(kdb::kdbx::otpCode(p, it.key().toULongLong(), code));
            EXPECT_EQ(std::string(code.data(), code.size()), it.value().toString().toStdString())
                << "at " << it.key().toStdString();
        }
    }
}

} // namespace
