#include "keepass/KeeDb.h"

#include "keepass/DbIdentity.h"
#include "keepass/KeePassLib.h"
#include "keepass/LibStatus.h"

#include <QCollator>
#include <QCollatorSortKey>
#include <QFile>
#include <QHash>
#include <QLocale>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace keepass {

namespace {

// "<what> (#<status>)" and, on a line of its own, what the status means.
util::Unexpected<LoadError> StatusError(LoadError::Kind kind, const QString& what, int status,
                                        bool keePass2File = false) {
    return util::Unexpected(LoadError{
        kind, status,
        QStringLiteral("%1 (#%2)\n%3").arg(what, QString::number(status), StatusReason(status, keePass2File))});
}

// By the file's signature, as the library tells the formats apart.
bool IsKeePass2File(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(8);
    return head.size() == 8 && head.startsWith(QByteArray("\x03\xD9\xA2\x9A", 4)) &&
           (head.endsWith(QByteArray("\x67\xFB\x4B\xB5", 4)) || head.endsWith(QByteArray("\x66\xFB\x4B\xB5", 4)));
}

// A KeePass entry's UUID, in either format.
constexpr qsizetype UuidSize = 16;

struct SortKeyLess {
    bool operator()(const QCollatorSortKey& a, const QCollatorSortKey& b) const { return a.compare(b) < 0; }
};

// Wipes an 8-bit copy of a secret before its memory goes back to the heap.
struct SecretBytes {
    QByteArray bytes;
    ~SecretBytes() {
        if (!bytes.isEmpty())
            std::memset(bytes.data(), 0, static_cast<size_t>(bytes.size()));
    }
    // Empty text goes to the library as a null pointer.
    [[nodiscard]] const char* ptr() const { return bytes.isEmpty() ? nullptr : bytes.constData(); }
};

// A title as the index holds it: either its case-folded text, or, for a title
// of ASCII characters only, the title itself, whose folded form is its ASCII
// lower case. Hashing and comparing both through ASCII lower case therefore
// works on the folded text in every case, and the common ASCII title is indexed
// without building a folded copy.
struct TitleKey {
    QString text;

    [[nodiscard]] static TitleKey of(const QString& title) {
        for (const QChar c : title) {
            if (c.unicode() >= 0x80)
                return {title.toCaseFolded()};
        }
        return {title};
    }
    [[nodiscard]] static char16_t lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

    friend bool operator==(const TitleKey& a, const TitleKey& b) {
        if (a.text.size() != b.text.size())
            return false;
        const QChar* x = a.text.constData();
        const QChar* y = b.text.constData();
        for (qsizetype i = 0; i < a.text.size(); ++i) {
            if (lower(x[i].unicode()) != lower(y[i].unicode()))
                return false;
        }
        return true;
    }
    friend size_t qHash(const TitleKey& key, size_t seed) {
        size_t h = seed ^ 0x9e3779b97f4a7c15ULL;
        for (const QChar c : key.text)
            h = (h ^ lower(c.unicode())) * 0x100000001b3ULL;
        return h ^ (h >> 29);
    }
};

// Each fact through its own optional entry point: a library without it
// leaves that fact unset. passkeysCarried: the library took the choice to
// carry them, so the notes hold them.
EntryFacts EntryFactsOf(const KeePassApi& api, PPwEntry entry, bool passkeysCarried) {
    EntryFacts facts;
    if (api.PE_GetHistoryCount)
        facts.historyCount = api.PE_GetHistoryCount(entry);
    if (api.PE_HasOwnIcon)
        facts.ownIcon = api.PE_HasOwnIcon(entry) != 0;
    if (api.PE_GetExpiry) {
        int64_t expiry = 0;
        facts.hasExpiry = api.PE_GetExpiry(entry, &expiry) != 0;
        facts.expiry = facts.hasExpiry ? expiry : 0;
    }
    if (api.PE_HasOwnAutoType)
        facts.ownAutoType = api.PE_HasOwnAutoType(entry) != 0;
    if (api.PE_HasPasskey)
        facts.passkey = !passkeysCarried && api.PE_HasPasskey(entry) != 0;
    if (api.PE_GetNotesFacts) {
        const uint32_t notes = api.PE_GetNotesFacts(entry);
        facts.expiryInNotes = (notes & KPL_NOTES_EXPIRES) != 0;
        facts.totpConflict = (notes & KPL_NOTES_TOTP_CONFLICT) != 0;
        facts.totpUnreadable = (notes & KPL_NOTES_TOTP_UNREADABLE) != 0;
    }
    return facts;
}

} // namespace

// Two titles are the same when the user's locale collation, case ignored, finds
// them equal; the titles are case-folded first, because under the C locale the
// collator compares code units and ignores its case setting.
//
// Under the C locale that rule is exactly equality of the case-folded texts (the
// collator's key is then the folded text's bytes), so a hash of folded titles
// answers every question and no collator key is ever built: this is what keeps a
// load of many entries fast. Under any other locale the collation is broader
// than case folding: characters it ignores (controls, joiners), composed and
// decomposed accents and width variants all compare equal ("a\u200Db" is the
// title "ab"). There the hash only remembers texts already known to be taken,
// and a miss falls back to the collator's sort keys, kept sorted so a lookup is
// a bisection. Either way the titles come out the same as a collator-only check.
struct UsedTitles::Impl {
    QCollator collator;
    bool codeUnitOrder;
    using KeySet = std::set<QCollatorSortKey, SortKeyLess>;
    // Title known to be taken -> the next number worth trying when it is a base
    // title. The set only grows, so a number found taken stays taken: n equal
    // titles cost about n tries in all (times log n for the collator's keys),
    // not n², and give what the search from 2 upward gives.
    QHash<TitleKey, qint64> titles;
    KeySet keys; // only outside the C locale
    int given = 0;

    Impl() : collator(QLocale()), codeUnitOrder(collator.locale().language() == QLocale::C) {
        collator.setCaseSensitivity(Qt::CaseInsensitive);
    }

    // The collator's key of the folded title. A key's text is folded already,
    // unless it is an ASCII title as given: then its folded form, the ASCII lower
    // case, is written into a reused buffer rather than a new text each time.
    [[nodiscard]] QCollatorSortKey sortKey(const TitleKey& key) {
        const QString& text = key.text;
        if (std::none_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= u'A' && c.unicode() <= u'Z'; }))
            return collator.sortKey(text);
        m_lowered.resize(text.size());
        std::transform(text.begin(), text.end(), m_lowered.begin(),
                       [](QChar c) { return QChar(TitleKey::lower(c.unicode())); });
        return collator.sortKey(m_lowered);
    }

    // Whether a title is taken; a title found taken through the collator is
    // remembered in the hash, so the next question about it costs no key.
    [[nodiscard]] bool taken(const TitleKey& key) {
        if (titles.contains(key))
            return true;
        if (codeUnitOrder)
            return false;
        const QCollatorSortKey sortKeyOfTitle = sortKey(key);
        const auto at = keys.lower_bound(sortKeyOfTitle);
        if (at == keys.end() || at->compare(sortKeyOfTitle) != 0)
            return false;
        titles.insert(key, 2);
        return true;
    }

    // Gives the title out and returns true when it is free; returns false when it
    // is taken. One hash lookup either way: the title goes into the hash first,
    // which is right in both cases, since a title found taken through the
    // collator is remembered there too.
    [[nodiscard]] bool claim(const TitleKey& key) {
        const qsizetype before = titles.size();
        qint64& next = titles[key];
        if (titles.size() == before)
            return false;
        next = 2;
        if (!codeUnitOrder) {
            QCollatorSortKey sortKeyOfTitle = sortKey(key);
            const auto at = keys.lower_bound(sortKeyOfTitle);
            if (at != keys.end() && at->compare(sortKeyOfTitle) == 0)
                return false;
            keys.emplace_hint(at, std::move(sortKeyOfTitle));
        }
        ++given;
        return true;
    }

private:
    QString m_lowered;
};

UsedTitles::UsedTitles() : m_d(std::make_unique<Impl>()) {}
UsedTitles::~UsedTitles() = default;

bool UsedTitles::contains(const QString& title) const {
    return m_d->taken(TitleKey::of(title));
}

void UsedTitles::add(const QString& title) {
    (void)m_d->claim(TitleKey::of(title));
}

int UsedTitles::size() const {
    return m_d->given;
}

void UsedTitles::reserve(int count) {
    m_d->titles.reserve(count);
}

QString UniqueTitle(UsedTitles& usedTitles, const QString& entryTitle, const QString& dbFileName, int entryIndex) {
    // A title of blanks is a title; only an empty one is replaced.
    const QString base = entryTitle.isEmpty() ? FileNameWithoutExt(dbFileName) + QStringLiteral(" - Rec ") +
                                                    QString::number(static_cast<qint64>(entryIndex) + 1)
                                              : entryTitle;
    UsedTitles::Impl& d = *usedTitles.m_d;
    const TitleKey baseKey = TitleKey::of(base);
    if (d.claim(baseKey))
        return base;
    // Folding goes character by character, so "base(n)" is indexed as the base's
    // key followed by "(n)".
    qint64 number = d.titles.value(baseKey, 2);
    TitleKey candidate;
    for (;; ++number) {
        // Not QString::arg on the title: a "%1" inside it would take the number.
        candidate.text = baseKey.text + QLatin1Char('(') + QString::number(number) + QLatin1Char(')');
        if (d.claim(candidate))
            break;
    }
    // Every number up to the one given out is now taken, and stays so.
    d.titles.insert(baseKey, number + 1);
    // A base that is its own key (ASCII, or folded already) makes the key the title.
    if (baseKey.text.constData() == base.constData())
        return candidate.text;
    return base + QLatin1Char('(') + QString::number(number) + QLatin1Char(')');
}

QString FileNameWithoutExt(const QString& path) {
    const auto isSeparator = [](QChar c) {
        return c == QLatin1Char('\\') || c == QLatin1Char(':') || c == QLatin1Char('/');
    };
    qsizetype lastSep = -1;
    qsizetype lastDot = -1;
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (isSeparator(path[i])) {
            lastSep = i;
            lastDot = -1; // a dot before a separator belongs to a folder name
        } else if (path[i] == QLatin1Char('.')) {
            lastDot = i;
        }
    }
    const QString name = path.mid(lastSep + 1);
    const qsizetype extLength = lastDot < 0 ? 0 : path.size() - lastDot;
    return name.left(name.size() - extLength);
}

void UntickExpired(AccountList& accounts, qint64 nowUtc) {
    for (auto& account : accounts) {
        if (account && account->Facts().hasExpiry && account->Facts().expiry <= nowUtc) {
            account->setSelected(false);
            account->setExpiredAtLoad(true);
        }
    }
}

void UseGroupPathsAsTags(AccountList& accounts) {
    for (auto& account : accounts) {
        if (account)
            account->setTags(account->GroupPath());
    }
}

bool IsBackupGroup(const QString& groupName) {
    static const QString backup = QStringLiteral("Backup");
    if (groupName.size() != backup.size())
        return false;
    const auto upper = [](char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; };
    for (qsizetype i = 0; i < backup.size(); ++i) {
        if (upper(groupName[i].unicode()) != upper(backup[i].unicode()))
            return false;
    }
    return true;
}

bool IsXmlExportName(const QString& path) {
    return path.endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive);
}

QStringList XmlExportWarnings(const LoadedDatabase& loaded) {
    if (!loaded.xmlExport)
        return {};
    QStringList warnings{QStringLiteral(
        "This file holds every password in clear. Delete it (and empty the trash) when the import is done.")};
    qsizetype absent = 0;
    for (const auto& account : loaded.accounts) {
        if (account)
            absent += static_cast<qsizetype>(account->NotInExportAttachments().size());
    }
    if (absent > 0)
        warnings << QStringLiteral("%1 attachments are not in this export; they stay in the database").arg(absent);
    return warnings;
}

LoadResult LoadKeePassDb(const QString& libPath, const QString& masterPassword, const QString& dbFileName,
                         const QString& keyFile, const std::atomic<bool>* abandoned, const MappingChoices& choices) {
    // The binding's state and the one manager below are the process's, and a
    // window may start a load while one it gave up on still runs: one load at
    // a time. A load given up on while it waited never touches the library, so
    // it cannot open its database over the one a later load has shown.
    static std::mutex oneLoadAtATime;
    const std::lock_guard<std::mutex> turn(oneLoadAtATime);
    const auto givenUp = [abandoned] { return abandoned && abandoned->load(); };
    if (givenUp())
        return LoadedDatabase{};
    if (auto bound = LoadKeePassLib(libPath); !bound)
        return util::Unexpected(bound.error());
    const KeePassApi& api = keePassApi();

    // One manager for the process: never deleted, and the database opened in it
    // never closed, because attachments point into its memory.
    static void* manager = nullptr;
    if (!manager)
        (void)api.InitManager(&manager, 0);

    UsedTitles usedTitles;
    {
        SecretBytes password{masterPassword.toLocal8Bit()};
        const QByteArray keyPath = keyFile.isEmpty() ? QByteArray() : QFile::encodeName(keyFile);
        // A KeePass 2 database may have the empty password as its whole key. A
        // library that reads such files (it has the optional entry points) gets
        // the empty text and judges it by the file's format; KeePass's own
        // library gets no password, as ever.
        const char* passwordText = password.ptr();
        if (!passwordText && keyPath.isEmpty() && api.GetDatabaseFormat)
            passwordText = "";
        const int32_t status = keyPath.isEmpty()
                                   ? api.SetMasterKey(manager, passwordText, 0, nullptr, nullptr, 0)
                                   : api.SetMasterKey(manager, passwordText, 1, keyPath.constData(), nullptr, 0);
        if (status != KPL_SUCCESS)
            return StatusError(LoadError::Kind::Key, QStringLiteral("Error setting password"), status);
    }
    // Set for every load, the default choices too: the manager outlives it.
    const bool choicesTaken = api.SetMappingOptions != nullptr;
    if (choicesTaken) {
        const uint32_t flags = (choices.carryPasskeys ? KPL_MAP_CARRY_PASSKEYS : 0U) |
                               (choices.historyPasswords ? KPL_MAP_HISTORY_PASSWORDS : 0U) |
                               (choices.leaveProtectedFields ? KPL_MAP_LEAVE_PROTECTED_FIELDS : 0U);
        const int32_t status = api.SetMappingOptions(manager, flags);
        if (status != KPL_SUCCESS)
            return StatusError(LoadError::Kind::Open, QStringLiteral("Error opening database"), status);
    }
    {
        const QByteArray path = dbFileName.toLocal8Bit();
        const int32_t status = api.OpenDatabase(manager, path.isEmpty() ? nullptr : path.constData(), nullptr);
        if (status != KPL_SUCCESS)
            return StatusError(LoadError::Kind::Open, QStringLiteral("Error opening database"), status,
                               IsKeePass2File(dbFileName));
    }
    // Nobody waits for the accounts any more: no password is copied out of the library.
    if (givenUp())
        return LoadedDatabase{};

    // The count is read as signed: a value past 2^31 - 1 reads as negative and
    // yields no entries.
    const int32_t count = static_cast<int32_t>(api.GetNumberOfEntries(manager));
    LoadedDatabase loaded;
    AccountList& accounts = loaded.accounts;
    if (count > 0) {
        usedTitles.reserve(count);
        accounts.reserve(static_cast<size_t>(count));
    }
    // Each group is looked up once per load, by its id: a library may find a
    // group by scanning them all (KeePass's own does), which asked once per
    // entry makes a database with a group per entry load in quadratic time.
    // The name is converted once as well, and every account of the group
    // shares that one text (and its "Backup" verdict). A missing group is
    // remembered too.
    struct GroupText {
        bool found = false;
        bool backup = false;
        QString name;
        // The library's path of the group, asked of its first entry; the
        // name when the library gives none.
        QString path;
    };
    QHash<uint32_t, GroupText> groupTexts;
    for (int32_t i = 0; i < count; ++i) {
        PPwEntry entry = api.GetEntry(manager, static_cast<uint32_t>(i));
        if (!entry)
            continue; // the index still counts for generated titles
        const QString entryTitle = fromLibText(api.PE_GetTitle(entry));
        auto account = std::make_unique<KeePass2VltEntry>(UniqueTitle(usedTitles, entryTitle, dbFileName, i));
        account->setEntryTitle(entryTitle);
        account->setURL(api.PE_GetURL(entry));
        account->setUserName(api.PE_GetUserName(entry));
        (void)api.UnlockEntryPassword(manager, entry);
        account->setPassword(api.PE_GetPasswordPtr(entry));
        account->setNotes(api.PE_GetNotes(entry));
        account->AddDataFiles(entry);
        if (api.PE_GetUuid) {
            if (const uint8_t* uuid = api.PE_GetUuid(entry))
                account->setUuid(QByteArray(reinterpret_cast<const char*>(uuid), UuidSize));
        }
        const uint32_t groupId = api.PE_GetGroupID(entry);
        auto text = groupTexts.find(groupId);
        if (text == groupTexts.end()) {
            GroupText found;
            if (const auto* group = static_cast<const KplGroupRecord*>(api.GetGroupById(manager, groupId))) {
                found.found = true;
                found.name = fromLibText(group->pszGroupName);
                found.backup = IsBackupGroup(found.name);
            }
            const char* path = api.PE_GetGroupPath ? api.PE_GetGroupPath(entry) : nullptr;
            found.path = path ? fromLibText(path) : found.name;
            text = groupTexts.insert(groupId, found);
        }
        if (text->found) {
            account->setTags(text->name);
            account->setSelected(!text->backup);
        }
        account->setGroupName(text->name);
        account->setGroupPath(text->path);
        // A deleted entry is kept for the record but not sent unless the user ticks it.
        if (api.PE_IsInRecycleBin && api.PE_IsInRecycleBin(entry) != 0) {
            account->setSelected(false);
            account->setInRecycleBin(true);
        }
        account->setFacts(EntryFactsOf(api, entry, choicesTaken && choices.carryPasskeys));
        if (api.GetProtectedFieldCount) {
            const uint32_t protectedCount = api.GetProtectedFieldCount(manager, entry);
            if (protectedCount > 0) {
                QStringList names;
                for (uint32_t n = 0; n < protectedCount; ++n)
                    names.append(fromLibText(api.GetProtectedFieldName(manager, entry, n)));
                account->setProtectedFields(names, choicesTaken && choices.leaveProtectedFields);
            }
        }
        if (api.PE_GetBinaryNotInFileCount) {
            const uint32_t absent = api.PE_GetBinaryNotInFileCount(entry);
            for (uint32_t j = 0; j < absent; ++j)
                account->AddNotInExportAttachment(fromLibText(api.PE_GetBinaryNotInFileDescN(entry, j)));
        }
        accounts.push_back(std::move(account));
    }
    // Read once the library has opened the file, so that it names what was loaded.
    loaded.databaseId = DatabaseIdentity(dbFileName);
    if (api.GetRootGroupUuid) {
        if (const uint8_t* root = api.GetRootGroupUuid(manager))
            loaded.rootUuid = QByteArray(reinterpret_cast<const char*>(root), UuidSize);
    }
    loaded.xmlExport = api.GetDatabaseFormat && api.GetDatabaseFormat(manager) == XmlExportFormat;
    return loaded;
}

} // namespace keepass
