#pragma once

#include <KeePassLibC.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace keepass {

// One attachment of a KeePass entry. The bytes stay in the KeePass library's
// memory (valid while its database stays open); the record only points at them,
// so a load with large attachments costs no extra memory.
class DataFileEntry {
public:
    // Reads the attachment of a library entry through the bound library: length,
    // description, then the address. The library must be loaded.
    explicit DataFileEntry(PPwEntry entry);
    // Reads attachment index of a library entry through the entry points for
    // several attachments, in the same order. The library must have them.
    DataFileEntry(PPwEntry entry, uint32_t index);
    // An attachment over bytes the caller keeps alive (tests, tools): no library.
    DataFileEntry(QString name, qint64 size, const uint8_t* ptr, PPwEntry entry = nullptr);

    DataFileEntry(const DataFileEntry&) = delete;
    DataFileEntry& operator=(const DataFileEntry&) = delete;

    [[nodiscard]] const QString& Name() const { return m_name; }
    // The library gives an unsigned 32-bit length; widened without sign, so never negative.
    [[nodiscard]] qint64 Size() const { return m_size; }
    [[nodiscard]] const uint8_t* Ptr() const { return m_ptr; }
    [[nodiscard]] PPwEntry Entry() const { return m_entry; }
    // The library's SHA-256 of bytes it did not keep (Ptr() null, Size() their
    // true size: more than an upload can carry); empty otherwise.
    [[nodiscard]] const QByteArray& Sha256() const { return m_sha256; }

private:
    PPwEntry m_entry = nullptr;
    QString m_name;
    qint64 m_size = 0;
    const uint8_t* m_ptr = nullptr;
    QByteArray m_sha256;
};

// An attachment the reader did not add: the upload needs both bytes and a name.
// Kept so that the run can say before the first request what an account loses.
struct LeftOutAttachment {
    QString name; // empty: the attachment has no name
    qint64 size = 0;
};

// What of a KeePass entry no account field holds, as the library tells it (all
// unset when the library does not say). Kept small: a load may hold millions.
struct EntryFacts {
    qint64 expiry = 0;        // seconds since 1970-01-01 UTC, when hasExpiry
    quint32 historyCount = 0; // History versions of a KeePass 2 entry
    bool hasExpiry : 1 = false;
    bool ownIcon : 1 = false;     // a custom icon, or a standard one other than the first
    bool ownAutoType : 1 = false; // KeePass 2: its own default sequence or window associations
    bool passkey : 1 = false;     // KeePass 2: a passkey's fields, which the notes do not carry
    // What the library wrote into the notes for it (KeePass 2).
    bool expiryInNotes : 1 = false;  // an "Expires:" line
    bool totpConflict : 1 = false;   // TOTP fields that give different secrets: one "TOTP:" line each
    bool totpUnreadable : 1 = false; // TOTP fields that do not read: left as plain lines
    friend bool operator==(const EntryFacts&, const EntryFacts&) = default;
};
// One per account: the flags share a byte.
static_assert(sizeof(EntryFacts) <= 16);

// One KeePass entry in the shape in which it goes to the server. A new account
// is ticked, has empty texts (but the title) and no attachments.
class KeePass2VltEntry {
public:
    explicit KeePass2VltEntry(QString title);
    // Title as 8-bit text in the locale's codeset; null gives an empty title.
    explicit KeePass2VltEntry(const char* title);

    KeePass2VltEntry(const KeePass2VltEntry&) = delete;
    KeePass2VltEntry& operator=(const KeePass2VltEntry&) = delete;

    [[nodiscard]] const QString& Title() const { return m_title; }
    [[nodiscard]] const QString& Domain() const { return m_domain; }
    [[nodiscard]] const QString& UserName() const { return m_userName; }
    [[nodiscard]] const QString& URL() const { return m_url; }
    [[nodiscard]] const QString& Tags() const { return m_tags; }
    [[nodiscard]] const QString& Notes() const { return m_notes; }
    [[nodiscard]] const QString& Description() const { return m_description; }
    [[nodiscard]] const QString& Password() const { return m_password; }
    [[nodiscard]] bool Selected() const { return m_selected; }
    // The entry's 16-byte UUID, or empty when the library does not give it.
    // It names the entry across loads, whatever its title.
    [[nodiscard]] const QByteArray& Uuid() const { return m_uuid; }
    // The title as the database holds it, before the load made it unique
    // (Title() is what is sent); the same as Title() unless the loader set it.
    [[nodiscard]] const QString& EntryTitle() const { return m_entryTitle ? *m_entryTitle : m_title; }
    // Whether the loader found the entry in the database's recycle bin.
    [[nodiscard]] bool InRecycleBin() const { return m_inRecycleBin; }
    // The name of the group that holds the entry (what the "Backup" rule
    // judges) and the group's path: the names from the top group down, joined
    // by "/", with "\/" for a slash and "\\" for a backslash inside a name.
    // Each is Tags() until the loader sets it.
    [[nodiscard]] const QString& GroupName() const { return m_groupName ? *m_groupName : m_tags; }
    [[nodiscard]] const QString& GroupPath() const { return m_groupPath ? *m_groupPath : GroupName(); }
    // What of the entry the account cannot hold.
    [[nodiscard]] const EntryFacts& Facts() const { return m_facts; }
    // The names of the entry's protected custom fields (KeePass 2) that the
    // notes hold as "Name: value" lines, or, when ProtectedFieldsLeftOut(),
    // that the load left out of them; empty when the library does not tell.
    [[nodiscard]] const QStringList& ProtectedFields() const { return m_protectedFields; }
    [[nodiscard]] bool ProtectedFieldsLeftOut() const { return m_protectedFieldsLeftOut; }
    // Whether the load unticked the entry because its expiry had passed (UntickExpired).
    [[nodiscard]] bool ExpiredAtLoad() const { return m_expiredAtLoad; }

    // Texts written as QString are stored unchanged.
    void setDomain(const QString& value) { m_domain = value; }
    void setUserName(const QString& value) { m_userName = value; }
    void setURL(const QString& value) { m_url = value; }
    void setTags(const QString& value) { m_tags = value; }
    void setNotes(const QString& value) { m_notes = value; }
    void setDescription(const QString& value) { m_description = value; }
    void setPassword(const QString& value) { m_password = value; }
    void setSelected(bool value) { m_selected = value; }
    void ToogleSelected() { m_selected = !m_selected; }
    void setUuid(const QByteArray& value) { m_uuid = value; }
    void setEntryTitle(const QString& value) { m_entryTitle = value; }
    void setInRecycleBin(bool value) { m_inRecycleBin = value; }
    void setGroupName(const QString& value) { m_groupName = value; }
    void setGroupPath(const QString& value) { m_groupPath = value; }
    void setFacts(const EntryFacts& value) { m_facts = value; }
    void setProtectedFields(const QStringList& names, bool leftOut) {
        m_protectedFields = names;
        m_protectedFieldsLeftOut = leftOut;
    }
    void setExpiredAtLoad(bool value) { m_expiredAtLoad = value; }

    // Texts from the KeePass library: 8-bit text in the locale's codeset; a null
    // pointer makes the field empty, whatever it held.
    void setDomain(const char* value);
    void setUserName(const char* value);
    void setURL(const char* value);
    void setTags(const char* value);
    void setNotes(const char* value);
    void setDescription(const char* value);
    void setPassword(const char* value);

    // Adds the entry's attachment if it has one: a length of at least 1 and a
    // non-empty description. The library must be loaded.
    void AddDataFile(PPwEntry entry);
    // Adds every attachment of the entry, in stored order, under the same rule:
    // through the entry points for several attachments when the library has
    // them, otherwise the one attachment AddDataFile sees.
    void AddDataFiles(PPwEntry entry);
    // Adds an attachment built by the caller (tests, tools).
    void AddDataFile(std::unique_ptr<DataFileEntry> file);
    // The attachments the two readers above passed over because they had a
    // name and no bytes, or bytes and no name. Neither name nor bytes is no
    // attachment at all (KeePass 1.x keeps such a record in every entry).
    [[nodiscard]] const std::vector<LeftOutAttachment>& LeftOutAttachments() const { return m_leftOut; }
    void AddLeftOutAttachment(LeftOutAttachment file) { m_leftOut.push_back(std::move(file)); }
    // The names of attachments an XML export refers to without holding their
    // bytes (they stay in the database it was exported from).
    [[nodiscard]] const std::vector<QString>& NotInExportAttachments() const { return m_notInExport; }
    void AddNotInExportAttachment(QString name) { m_notInExport.push_back(std::move(name)); }

    // Throws std::out_of_range outside 0 .. DataFilesCount() - 1.
    [[nodiscard]] const DataFileEntry& DataFiles(int index) const;
    [[nodiscard]] int DataFilesCount() const { return static_cast<int>(m_dataFiles.size()); }

private:
    // Remembers an attachment the readers pass over, unless it is none at all.
    void leaveOut(QString name, qint64 size);

    QString m_title;
    QString m_domain;
    QString m_userName;
    QString m_url;
    QString m_tags;
    QString m_notes;
    QString m_description;
    QString m_password;
    QByteArray m_uuid;
    std::optional<QString> m_entryTitle;
    bool m_inRecycleBin = false;
    std::optional<QString> m_groupName;
    std::optional<QString> m_groupPath;
    EntryFacts m_facts;
    bool m_protectedFieldsLeftOut = false;
    bool m_expiredAtLoad = false;
    QStringList m_protectedFields;
    std::vector<std::unique_ptr<DataFileEntry>> m_dataFiles;
    std::vector<LeftOutAttachment> m_leftOut;
    std::vector<QString> m_notInExport;
    bool m_selected = true;
};

// The owning list of accounts, in database order.
using AccountList = std::vector<std::unique_ptr<KeePass2VltEntry>>;

// Text from the library: NUL-terminated, locale codeset; null reads as empty.
[[nodiscard]] QString fromLibText(const char* text);

} // namespace keepass
