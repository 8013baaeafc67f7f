#include "keepass/KeeDb.h"

#include "keepass/KeePassLib.h"

#include <QCollator>
#include <QCollatorSortKey>
#include <QFile>
#include <QLocale>

#include <cstring>
#include <map>
#include <set>

namespace keepass {

DbError::DbError(const QString& message, int status)
    : std::runtime_error(message.toStdString()), m_message(message), m_status(status) {}

namespace {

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

} // namespace

// Sorted under the user's locale, case ignored: a lookup is a bisection over
// collation keys, each key built once.
struct UsedTitles::Impl {
    QCollator collator;
    std::set<QCollatorSortKey, SortKeyLess> titles;
    // Per base title, the next number worth trying. The set only grows, so a
    // number found taken stays taken: n equal titles cost n log n, not n².
    std::map<QCollatorSortKey, qint64, SortKeyLess> nextNumber;

    Impl() : collator(QLocale()) { collator.setCaseSensitivity(Qt::CaseInsensitive); }

    // Case-folded first: under the C locale the collator compares code units
    // and ignores its case setting.
    [[nodiscard]] QCollatorSortKey key(const QString& title) const { return collator.sortKey(title.toCaseFolded()); }
};

UsedTitles::UsedTitles() : d(std::make_unique<Impl>()) {}
UsedTitles::~UsedTitles() = default;

bool UsedTitles::contains(const QString& title) const {
    return d->titles.count(d->key(title)) != 0;
}

void UsedTitles::add(const QString& title) {
    d->titles.insert(d->key(title));
}

int UsedTitles::size() const {
    return static_cast<int>(d->titles.size());
}

QString UniqueTitle(UsedTitles& usedTitles, const QString& entryTitle, const QString& dbFileName, int entryIndex) {
    // A title of blanks is a title; only an empty one is replaced.
    const QString base = entryTitle.isEmpty() ? FileNameWithoutExt(dbFileName) + QStringLiteral(" - Rec ") +
                                                    QString::number(static_cast<qint64>(entryIndex) + 1)
                                              : entryTitle;
    UsedTitles::Impl& d = *usedTitles.d;
    const QCollatorSortKey baseKey = d.key(base);

    // Number 1 stands for the base itself, unnumbered.
    const auto memo = d.nextNumber.find(baseKey);
    qint64 number = memo == d.nextNumber.end() ? 1 : memo->second;
    QString candidate;
    QCollatorSortKey candidateKey = baseKey;
    for (;;) {
        if (number == 1) {
            candidate = base;
            candidateKey = baseKey;
        } else {
            // Not QString::arg on the title: a "%1" inside it would take the number.
            candidate = base + QLatin1Char('(') + QString::number(number) + QLatin1Char(')');
            candidateKey = d.key(candidate);
        }
        if (d.titles.count(candidateKey) == 0)
            break;
        number = number == 1 ? 2 : number + 1;
    }
    // Every number up to the one given out is now taken, and stays so.
    d.nextNumber.insert_or_assign(baseKey, number == 1 ? 2 : number + 1);
    d.titles.insert(candidateKey);
    return candidate;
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

bool LoadKeePassDb(const QString& libPath, const QString& masterPassword, const QString& dbFileName,
                   AccountList& accounts, prompt::Prompt& prompt, const QString& keyFile) {
    LoadKeePassLib(libPath, prompt);
    if (!KeePassLibLoaded())
        return false;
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
        const int32_t status = keyPath.isEmpty()
                                   ? api.SetMasterKey(manager, password.ptr(), 0, nullptr, nullptr, 0)
                                   : api.SetMasterKey(manager, password.ptr(), 1, keyPath.constData(), nullptr, 0);
        if (status != KPL_SUCCESS)
            throw DbError(QStringLiteral("Error setting password (#%1)").arg(status), status);
    }
    {
        const QByteArray path = dbFileName.toLocal8Bit();
        const int32_t status = api.OpenDatabase(manager, path.isEmpty() ? nullptr : path.constData(), nullptr);
        if (status != KPL_SUCCESS)
            throw DbError(QStringLiteral("Error opening database (#%1)").arg(status), status);
    }

    // The count is read as signed: a value past 2^31 - 1 reads as negative and
    // yields no entries.
    const int32_t count = static_cast<int32_t>(api.GetNumberOfEntries(manager));
    for (int32_t i = 0; i < count; ++i) {
        PPwEntry entry = api.GetEntry(manager, static_cast<uint32_t>(i));
        if (!entry)
            continue; // the index still counts for generated titles
        const QString title = UniqueTitle(usedTitles, fromLibText(api.PE_GetTitle(entry)), dbFileName, i);
        auto account = std::make_unique<KeePass2VltEntry>(title);
        account->setURL(api.PE_GetURL(entry));
        account->setUserName(api.PE_GetUserName(entry));
        (void)api.UnlockEntryPassword(manager, entry);
        account->setPassword(api.PE_GetPasswordPtr(entry));
        account->setNotes(api.PE_GetNotes(entry));
        account->AddDataFile(entry);
        if (const auto* group =
                static_cast<const KplGroupRecord*>(api.GetGroupById(manager, api.PE_GetGroupID(entry)))) {
            account->setTags(group->pszGroupName);
            account->setSelected(!IsBackupGroup(account->Tags()));
        }
        accounts.push_back(std::move(account));
    }
    return true;
}

} // namespace keepass
