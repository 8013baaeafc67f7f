// KeePass 2 databases checked against an independent implementation, KeePassXC's
// command line, both ways:
// - databases that keepassxc-cli writes (imported from XML files written here)
//   give the accounts the mapping rules say, stated by hand below;
// - for the shared sample files, the accounts read here equal the accounts that
//   the same rules give over `keepassxc-cli export -f xml` (a second, separate
//   implementation of the mapping over KeePassXC's reading of the file).
// Skipped when keepassxc-cli is not installed.
#include "KeePassTestSupport.h"

#include "keepass/KeeDb.h"
#include "keepass/KeePassLib.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QUrl>
#include <QUrlQuery>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <zlib.h>

#include <functional>
#include <map>
#include <set>

using namespace keepass;
using namespace keepass::test;

namespace {

// Path of the KeePass library that every load in this file goes through, fixed at build time by
// the KEEPASSLIBC32_PATH macro.
const QString libPath = QStringLiteral(KEEPASSLIBC32_PATH);

// Searches PATH on each call and gives an empty string when keepassxc-cli is not found; the skip
// macro and runCli both depend on that.
QString keepassxcCli() {
    return QStandardPaths::findExecutable(QStringLiteral("keepassxc-cli"));
}

// Expands to a bare if statement, so it must stand alone as the first statement of a test body;
// GTEST_SKIP returns from that body.
#define SKIP_WITHOUT_KEEPASSXC()                                                                                       \
    if (keepassxcCli().isEmpty())                                                                                      \
    GTEST_SKIP() << "keepassxc-cli is not installed (scripts/install-deps.sh installs it)"

// ok is true only for a normal exit with code 0; after a timeout all three members keep their
// defaults.
struct CliRun {
    bool ok = false;
    QByteArray out;
    QByteArray err;
};

// Runs keepassxc-cli with the given lines on its standard input.
CliRun runCli(const QStringList& args, const QByteArray& input) {
    // The whole input is written and then standard input is closed, so the tool reads its password
    // lines and then sees end of input instead of waiting for more.
    QProcess p;
    p.start(keepassxcCli(), args);
    p.write(input);
    p.closeWriteChannel();
    CliRun r;
    // Waits at most 120 seconds; a process that is still running is killed and reaped, and the
    // empty, not-ok result is returned without its output.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// windowBits 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a raw zlib
// stream.
QByteArray gunzip(const QByteArray& in) {
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
        return {};
    QByteArray out;
    char buffer[16384];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    zs.avail_in = static_cast<uInt>(in.size());
    // Inflates into a 16 KiB buffer until inflate stops returning Z_OK; bad data or truncated
    // input ends the loop without Z_STREAM_END and gives an empty array.
    int status = Z_OK;
    while (status == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof(buffer);
        status = inflate(&zs, Z_NO_FLUSH);
        // inflate lowers avail_out by what it wrote, so the buffer size minus avail_out is the
        // length of this chunk.
        out.append(buffer, static_cast<qsizetype>(sizeof(buffer) - zs.avail_out));
    }
    inflateEnd(&zs);
    return status == Z_STREAM_END ? out : QByteArray();
}

// One account as the comparison sees it; attachments by name and bytes (bytes
// empty when the reading at hand does not show them).
struct Attachment {
    QString name;
    QByteArray bytes;
    // False when this reading cannot show the bytes (a KDBX 4 pool reference); expectSameAccounts
    // then compares the name only.
    bool bytesKnown = true;
};

// tags holds the group name, not the entry's own tags, which are folded into notes; selected is
// false for recycle-bin and backup-group entries.
struct Expected {
    QString title, url, username, password, notes, tags;
    bool selected = true;
    std::vector<Attachment> attachments;
};

// Copies each account from the library in list order; attachment bytes are copied from Ptr and
// Size into a QByteArray and always count as known.
std::vector<Expected> fromAccounts(const AccountList& accounts) {
    std::vector<Expected> out;
    for (const auto& a : accounts) {
        Expected e{a->Title(), a->URL(), a->UserName(), a->Password(), a->Notes(), a->Tags(), a->Selected(), {}};
        for (int i = 0; i < a->DataFilesCount(); ++i) {
            const DataFileEntry& f = a->DataFiles(i);
            e.attachments.push_back(
                {f.Name(), QByteArray(reinterpret_cast<const char*>(f.Ptr()), static_cast<qsizetype>(f.Size()))});
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Field by field, so a failure names the account and the field.
void expectSameAccounts(const std::vector<Expected>& actual, const std::vector<Expected>& expected) {
    // ASSERT_EQ returns from this void function on a size mismatch, so the indexed loop below
    // never leaves the range of either vector.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        const Expected& a = actual[i];
        const Expected& e = expected[i];
        // Puts the index and the expected title into every failure message raised inside this
        // iteration.
        SCOPED_TRACE("account " + std::to_string(i) + " (" + e.title.toStdString() + ")");
        EXPECT_EQ(a.title.toStdString(), e.title.toStdString());
        EXPECT_EQ(a.url.toStdString(), e.url.toStdString());
        EXPECT_EQ(a.username.toStdString(), e.username.toStdString());
        EXPECT_EQ(a.password.toStdString(), e.password.toStdString());
        EXPECT_EQ(a.notes.toStdString(), e.notes.toStdString());
        EXPECT_EQ(a.tags.toStdString(), e.tags.toStdString());
        EXPECT_EQ(a.selected, e.selected);
        // A differing attachment count stops the whole comparison, since the pairwise loop after
        // it would index past the shorter list.
        ASSERT_EQ(a.attachments.size(), e.attachments.size());
        for (size_t j = 0; j < a.attachments.size(); ++j) {
            EXPECT_EQ(a.attachments[j].name.toStdString(), e.attachments[j].name.toStdString());
            // Bytes are compared only when both sides know them, and as hex so a failure shows
            // readable text even for binary data.
            if (e.attachments[j].bytesKnown && a.attachments[j].bytesKnown) {
                EXPECT_EQ(a.attachments[j].bytes.toHex().toStdString(), e.attachments[j].bytes.toHex().toStdString())
                    << a.attachments[j].name.toStdString();
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The mapping rules over KeePass 2 XML as KeePassXC exports it (protected
// values in clear): written apart from the library, on purpose.

struct XmlEntry {
    QByteArray uuid;
    // Filled at the entry's end element: "/", each group name below the root followed by "/", then
    // the Title value; "Old backup" in group Backup gives "/Backup/Old backup".
    QString path;                                     // as keepassxc-cli names it: "/Group/Sub/" and the stored title
    std::vector<std::pair<QString, QString>> strings; // stored order
    std::vector<Attachment> attachments;
    QString entryTags;
    QString group;
    bool inRecycleBin = false;
    // Only Entry elements directly inside the History element count; nested content is skipped
    // while parsing.
    quint32 historyCount = 0; // the Entry elements of its History
    bool expires = false;     // Times/Expires
    QString expiryTime;       // Times/ExpiryTime as exported
};

// These five keys fill the account's own fields; every other String key becomes a "Key: value"
// line in the notes.
const QStringList standardKeys = {QStringLiteral("Title"), QStringLiteral("URL"), QStringLiteral("UserName"),
                                  QStringLiteral("Password"), QStringLiteral("Notes")};

// Parses the XML once in its constructor; accounts() then applies the mapping rules to the parsed
// entries, resolving field references through a UUID index built at the end of parse().
class XmlMapping {
public:
    explicit XmlMapping(const QByteArray& xml) { parse(xml); }

    [[nodiscard]] bool ok() const { return m_ok; }
    // Non-const so exportAttachmentBytes can fill in attachment bytes that the XML did not carry.
    [[nodiscard]] std::vector<XmlEntry>& entries() { return m_entries; }
    [[nodiscard]] const QString& error() const { return m_error; }

    // Notes are built as: the Notes field, a blank line, then TOTP lines, custom fields in stored
    // order, Expires and Tags; "first line\nsecond" with Alpha, Beta, Multi and tag "work" gives
    // the Custom account stated by hand below.
    [[nodiscard]] std::vector<Expected> accounts(const QString& dbFileName) {
        std::vector<Expected> out;
        // One set shared by all entries, so UniqueTitle can tell a repeated title from the first
        // one; the hand-stated list expects "Dup" then "dup(2)", and "cross - Rec 9" for the empty
        // title at index 8.
        UsedTitles used;
        for (size_t i = 0; i < m_entries.size(); ++i) {
            const XmlEntry& e = m_entries[i];
            Expected a;
            a.url = field(i, QStringLiteral("URL"));
            a.username = field(i, QStringLiteral("UserName"));
            a.password = field(i, QStringLiteral("Password"));
            QStringList extra;
            std::set<QString> taken;
            // Runs before the custom-field loop so that the TOTP keys it consumed are already in
            // taken and are not listed a second time.
            extra << totpLines(i, taken);
            for (const auto& [key, value] : e.strings) {
                // Custom values are resolved like the standard fields; Chain "x{REF:T@I:…06}y"
                // becomes "xVia u1y" through two levels of reference.
                if (!standardKeys.contains(key) && !taken.count(key))
                    extra << key + QStringLiteral(": ") + resolveText(i, key, value);
            }
            if (e.expires) {
                // ISO 8601 text, or (KDBX 4) base64 of 8 little-endian bytes: seconds since 0001-01-01 UTC.
                QDateTime at = QDateTime::fromString(e.expiryTime, Qt::ISODate).toUTC();
                // ISO text always has a '-'; without one the text is base64 of a little-endian
                // count, built from the last byte down, so bytes 01 02 give 0x0201, that is 513
                // seconds.
                if (!e.expiryTime.contains(u'-')) {
                    const QByteArray b = QByteArray::fromBase64(e.expiryTime.toLatin1());
                    qint64 seconds = 0;
                    for (qsizetype k = b.size() - 1; k >= 0; --k)
                        seconds = (seconds << 8) | static_cast<quint8>(b[k]);
                    at = QDateTime(QDate(1, 1, 1), QTime(0, 0), QTimeZone::utc()).addSecs(seconds);
                }
                // Both forms end in UTC and are written to the minute.
                extra << QStringLiteral("Expires: ") + at.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
            }
            if (!e.entryTags.isEmpty())
                extra << QStringLiteral("Tags: ") + e.entryTags;
            a.notes = field(i, QStringLiteral("Notes"));
            if (!extra.isEmpty())
                a.notes += (a.notes.isEmpty() ? QString() : QStringLiteral("\n\n")) + extra.join(QLatin1Char('\n'));
            a.tags = e.group;
            // Recycled status is inherited by nested groups during parsing, so "Deep deleted" in
            // Recycle Bin/Nested is unselected too; the hand-stated list expects "Backup"
            // unselected and "Backups" selected.
            a.selected = !e.inRecycleBin && !IsBackupGroup(e.group);
            // Titles are made unique last and in entry order, with the index as the record number
            // for an entry without a title.
            a.title = UniqueTitle(used, field(i, QStringLiteral("Title")), dbFileName, static_cast<int>(i));
            for (const Attachment& file : e.attachments) {
                // Unnamed attachments and known-empty ones are dropped, which removes the 0-byte
                // "empty.dat"; unknown bytes are kept so the names can still be compared.
                if (!file.name.isEmpty() && (!file.bytesKnown || !file.bytes.isEmpty()))
                    a.attachments.push_back(file);
            }
            out.push_back(std::move(a));
        }
        return out;
    }

private:
    // Rule 5a for the two schemes the shared files hold: an otpauth:// `otp`,
    // kept as written, and `TOTP Seed` with `TOTP Settings` "PERIOD;DIGITS",
    // written as the canonical URI unless the `otp` URI names the same secret.
    QStringList totpLines(size_t i, std::set<QString>& taken) {
        QStringList lines;
        // Resolved like any field, so an otp value given by reference is read through it.
        const QString otp = field(i, QStringLiteral("otp"));
        QString otpSecret;
        QString otpDigits = QStringLiteral("6");
        QString otpPeriod = QStringLiteral("30");
        // Only TOTP URIs are consumed; any other otp value is left untaken and appears as an
        // ordinary "otp: " line.
        if (otp.startsWith(QStringLiteral("otpauth://totp/"))) {
            const QUrlQuery query(QUrl(otp).query());
            // The secret is upper-cased so it compares with the normalised seed; digits and period
            // keep their defaults of 6 and 30 when the URI omits them.
            otpSecret = query.queryItemValue(QStringLiteral("secret")).toUpper();
            if (query.hasQueryItem(QStringLiteral("digits")))
                otpDigits = query.queryItemValue(QStringLiteral("digits"));
            if (query.hasQueryItem(QStringLiteral("period")))
                otpPeriod = query.queryItemValue(QStringLiteral("period"));
            lines << QStringLiteral("TOTP: ") + otp;
            taken.insert(QStringLiteral("otp"));
        }
        // Normalised to upper case without spaces or '=' padding before it is compared or written.
        const QString seed = field(i, QStringLiteral("TOTP Seed")).toUpper().remove(u' ').remove(u'=');
        if (!seed.isEmpty()) {
            QString settings = field(i, QStringLiteral("TOTP Settings"));
            // A seed without settings is read as period 30 and 6 digits.
            if (settings.isEmpty())
                settings = QStringLiteral("30;6");
            const QStringList parts = settings.split(u';');
            // Returning here leaves both keys untaken, so they appear as plain custom fields
            // instead.
            if (parts.size() != 2 || parts[1] == QStringLiteral("S"))
                return lines; // not in the shared files
            if (seed != otpSecret || parts[0] != otpPeriod || parts[1] != otpDigits) {
                const QString title = QString::fromLatin1(QUrl::toPercentEncoding(field(i, QStringLiteral("Title"))));
                const QString user = QString::fromLatin1(QUrl::toPercentEncoding(field(i, QStringLiteral("UserName"))));
                lines << QStringLiteral("TOTP: otpauth://totp/") + title + (user.isEmpty() ? QString() : u':' + user) +
                             QStringLiteral("?secret=") + seed + QStringLiteral("&issuer=") + title +
                             QStringLiteral("&algorithm=SHA1&digits=") + parts[1] + QStringLiteral("&period=") +
                             parts[0];
            }
            // Both keys are taken even when no line was written because the otp URI already covers
            // the same secret.
            taken.insert(QStringLiteral("TOTP Seed"));
            taken.insert(QStringLiteral("TOTP Settings"));
        }
        return lines;
    }

    // First String with the key in stored order, or an empty string when none exists; references
    // are left unresolved.
    [[nodiscard]] QString raw(size_t entry, const QString& key) const {
        for (const auto& [k, v] : m_entries[entry].strings)
            if (k == key)
                return v;
        return {};
    }

    [[nodiscard]] QString field(size_t entry, const QString& key) { return resolveText(entry, key, raw(entry, key)); }

    // {REF:X@I:H}: X one of T U P A N, H 32 hex digits, letters in either case.
    // References are resolved level by level up to 10; a reference back to a
    // field being resolved, or to an unknown UUID, stays as written.
    [[nodiscard]] QString resolveText(size_t entry, const QString& key, const QString& text) {
        // The field being resolved starts out active, so a reference chain that comes back to it
        // is left as written.
        std::set<std::pair<size_t, QString>> active{{entry, key}};
        return resolve(text, 1, active);
    }

    // Copies the text between matches, replaces each match with the resolved target field, and
    // recurses with level + 1 and the shared active set.
    QString resolve(const QString& text, int level, std::set<std::pair<size_t, QString>>& active) {
        static const QRegularExpression ref(QStringLiteral("\\{REF:([TUPAN])@I:([0-9A-F]{32})\\}"),
                                            QRegularExpression::CaseInsensitiveOption);
        QString out;
        qsizetype at = 0;
        auto it = ref.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            out += text.mid(at, m.capturedStart() - at);
            at = m.capturedEnd();
            const QString written = m.captured(0);
            // fromHex accepts either case, so "{ref:p@i:…}" in lower case finds the same entry.
            const auto target = m_byUuid.find(QByteArray::fromHex(m.captured(2).toLatin1()));
            // Past ten levels, or when no entry has the UUID, the reference is kept as written;
            // the Refs URL stays "{REF:A@I:…99}".
            if (level > 10 || target == m_byUuid.end()) {
                out += written;
                continue;
            }
            static const QHash<QChar, QString> keys = {{u'T', QStringLiteral("Title")},
                                                       {u'U', QStringLiteral("UserName")},
                                                       {u'P', QStringLiteral("Password")},
                                                       {u'A', QStringLiteral("URL")},
                                                       {u'N', QStringLiteral("Notes")}};
            const QString key = keys.value(m.captured(1).toUpper().at(0));
            const std::pair<size_t, QString> node{target->second, key};
            // In Loop, UserName refers to Password, which refers back to UserName; that second
            // reference is active, so UserName resolves to the literal "{REF:U@I:…05}".
            if (active.count(node)) {
                out += written;
                continue;
            }
            active.insert(node);
            // The raw target value is resolved with the same active set; erasing the node
            // afterwards lets a later, non-cyclic reference to the same field resolve again.
            out += resolve(raw(target->second, key), level + 1, active);
            active.erase(node);
        }
        // Appends whatever follows the last match, or the whole text when there was none.
        return out + text.mid(at);
    }

    // Keeps a stack of open element names; readElementText consumes the end element, so each
    // branch that calls it pops the stack itself to keep it in step with the end-element branch.
    void parse(const QByteArray& xml) {
        QXmlStreamReader r(xml);
        QByteArray recycleBin;
        std::map<QString, QByteArray> pool;
        struct Group {
            QString name;
            bool recycled;
        };
        std::vector<Group> groups;
        std::vector<QString> path;
        int historyDepth = 0;
        XmlEntry* entry = nullptr;
        QString key, value, binaryKey;
        QByteArray groupUuid;
        bool valueRef = false;
        QString ref;
        bool compressed = false;
        QString poolId;
        // Everything inside History is skipped apart from counting its Entry children, so older
        // versions never become accounts.
        while (!r.atEnd()) {
            r.readNext();
            const QString name = r.name().toString();
            if (r.isStartElement()) {
                path.push_back(name);
                const QString parent = path.size() >= 2 ? path[path.size() - 2] : QString();
                if (name == QStringLiteral("History")) {
                    ++historyDepth;
                } else if (historyDepth > 0) {
                    if (entry && historyDepth == 1 && name == QStringLiteral("Entry") &&
                        parent == QStringLiteral("History"))
                        ++entry->historyCount;
                    continue;
                } else if (name == QStringLiteral("Group")) {
                    // A new group inherits the recycled flag of its parent, so groups nested in
                    // the recycle bin count as recycled.
                    groups.push_back({QString(), !groups.empty() && groups.back().recycled});
                } else if (name == QStringLiteral("UUID") && parent == QStringLiteral("Group")) {
                    groupUuid = QByteArray::fromBase64(r.readElementText().toLatin1());
                    path.pop_back();
                    // Only a RecycleBinUUID already read can mark a group, so Meta has to come
                    // before Root, as it does in the XML written below.
                    if (!recycleBin.isEmpty() && groupUuid == recycleBin)
                        groups.back().recycled = true;
                } else if (name == QStringLiteral("Name") && parent == QStringLiteral("Group")) {
                    groups.back().name = r.readElementText();
                    path.pop_back();
                } else if (name == QStringLiteral("RecycleBinUUID")) {
                    recycleBin = QByteArray::fromBase64(r.readElementText().toLatin1());
                    path.pop_back();
                    if (recycleBin == QByteArray(16, '\0'))
                        recycleBin.clear();
                } else if (name == QStringLiteral("Binary") && parent == QStringLiteral("Binaries")) {
                    // The attributes are read before readElementText, which moves the reader past
                    // the start element; compressed pool items are gunzipped, and a failed gunzip
                    // stores empty bytes.
                    poolId = r.attributes().value(QStringLiteral("ID")).toString();
                    compressed = r.attributes().value(QStringLiteral("Compressed")) == QStringLiteral("True");
                    QByteArray bytes = QByteArray::fromBase64(r.readElementText().toLatin1());
                    pool[poolId] = compressed ? gunzip(bytes) : bytes;
                    path.pop_back();
                } else if (name == QStringLiteral("Entry")) {
                    m_entries.push_back(XmlEntry{});
                    // This pointer stays valid because no other entry is appended before this
                    // entry's end element resets it; entries inside History never reach this
                    // branch.
                    entry = &m_entries.back();
                    // An entry outside any group gets an empty group name and is never in the
                    // recycle bin.
                    entry->group = groups.empty() ? QString() : groups.back().name;
                    entry->inRecycleBin = !groups.empty() && groups.back().recycled;
                } else if (entry && name == QStringLiteral("UUID") && parent == QStringLiteral("Entry")) {
                    entry->uuid = QByteArray::fromBase64(r.readElementText().toLatin1());
                    path.pop_back();
                } else if (entry && name == QStringLiteral("ExpiryTime") && parent == QStringLiteral("Times")) {
                    entry->expiryTime = r.readElementText();
                    path.pop_back();
                } else if (entry && name == QStringLiteral("Expires") && parent == QStringLiteral("Times")) {
                    entry->expires = r.readElementText().trimmed() == QStringLiteral("True");
                    path.pop_back();
                } else if (entry && name == QStringLiteral("Tags") && parent == QStringLiteral("Entry")) {
                    entry->entryTags = r.readElementText();
                    path.pop_back();
                } else if (entry && name == QStringLiteral("Key") && parent != QStringLiteral("Binary") &&
                           parent != QStringLiteral("String")) {
                    // Key elements outside String and Binary are skipped so they do not overwrite
                    // the key pending for the next Value.
                    r.skipCurrentElement();
                    path.pop_back();
                } else if (entry && name == QStringLiteral("Key")) {
                    key = r.readElementText();
                    path.pop_back();
                } else if (entry && name == QStringLiteral("Value") && parent == QStringLiteral("String")) {
                    value = r.readElementText();
                    path.pop_back();
                    // Each Value pairs with the most recent Key; repeated keys are all kept, and
                    // raw() uses the first.
                    entry->strings.emplace_back(key, value);
                } else if (entry && name == QStringLiteral("Value") && parent == QStringLiteral("Binary")) {
                    ref = r.attributes().value(QStringLiteral("Ref")).toString();
                    valueRef = r.attributes().hasAttribute(QStringLiteral("Ref"));
                    const QString text = r.readElementText();
                    path.pop_back();
                    // Without a Ref attribute the Value holds the bytes inline as base64; a Ref
                    // missing from the pool marks the bytes unknown.
                    Attachment a{key, {}, true};
                    if (valueRef) {
                        const auto found = pool.find(ref);
                        if (found == pool.end())
                            a.bytesKnown = false; // KDBX 4: KeePassXC exports no pool
                        else
                            a.bytes = found->second;
                    } else {
                        a.bytes = QByteArray::fromBase64(text.toLatin1());
                    }
                    entry->attachments.push_back(std::move(a));
                }
            } else if (r.isEndElement()) {
                // Pops the name pushed at the matching start element; elements already consumed by
                // readElementText never reach this branch.
                if (!path.empty())
                    path.pop_back();
                // History is checked first so its own end element lowers the depth before the skip
                // below applies.
                if (name == QStringLiteral("History"))
                    --historyDepth;
                else if (historyDepth > 0)
                    continue;
                else if (name == QStringLiteral("Group"))
                    groups.pop_back();
                else if (name == QStringLiteral("Entry") && entry) {
                    // groups still holds this entry's enclosing groups here, since Group end
                    // elements pop them only later.
                    QString where = QStringLiteral("/");
                    for (size_t g = 1; g < groups.size(); ++g) // the root group is "/"
                        where += groups[g].name + QLatin1Char('/');
                    for (const auto& [k, v] : entry->strings)
                        if (k == QStringLiteral("Title"))
                            where += v;
                    entry->path = where;
                    entry = nullptr;
                }
            }
        }
        // Any reader error makes ok() false; tests print error() with it.
        m_ok = !r.hasError();
        m_error = r.errorString();
        // The index is built only after every entry is read, so a reference may point to a later
        // entry; emplace keeps the first entry of a repeated UUID.
        for (size_t i = 0; i < m_entries.size(); ++i)
            m_byUuid.emplace(m_entries[i].uuid, i);
    }

    std::vector<XmlEntry> m_entries;
    std::map<QByteArray, size_t> m_byUuid;
    bool m_ok = false;
    QString m_error;
};

// ---------------------------------------------------------------------------
// A database written by keepassxc-cli from XML written here.

QString b64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64());
}

// UUIDs 10 00 .. 00 nn for entries, 20 00 .. 00 nn for groups.
QByteArray uuid(uint8_t kind, uint8_t n) {
    // Byte 0 holds the kind and byte 15 the number, all others zero, so uuid(0x10, 1) is the UUID
    // the first account must report.
    QByteArray u(16, '\0');
    u[0] = static_cast<char>(kind);
    u[15] = static_cast<char>(n);
    return u;
}
// 32 hex digits of an entry UUID, upper case unless lower is set, used to write references in
// either case.
QString entryHex(uint8_t n, bool lower = false) {
    const QString hex = QString::fromLatin1(uuid(0x10, n).toHex());
    return lower ? hex : hex.toUpper();
}

// Escapes &, <, > and quotes, enough for element text and for the double-quoted attribute values
// written here.
QString xmlText(const QString& text) {
    return text.toHtmlEscaped();
}

struct XmlWriter {
    QString text;

    // Writes Tags before the Strings; each Binary refers to a pool ID given in Meta, and history
    // is inserted as already-written XML without escaping.
    void entry(uint8_t n, const std::vector<std::tuple<QString, QString, bool>>& strings,
               const std::vector<std::pair<QString, int>>& binaries = {}, const QString& tags = {},
               const QString& history = {}) {
        text += QStringLiteral("<Entry><UUID>%1</UUID>").arg(b64(uuid(0x10, n)));
        if (!tags.isEmpty())
            text += QStringLiteral("<Tags>%1</Tags>").arg(xmlText(tags));
        for (const auto& [key, value, protect] : strings)
            text += QStringLiteral("<String><Key>%1</Key><Value%2>%3</Value></String>")
                        .arg(xmlText(key), protect ? QStringLiteral(" ProtectInMemory=\"True\"") : QString(),
                             xmlText(value));
        for (const auto& [name, ref] : binaries)
            text += QStringLiteral("<Binary><Key>%1</Key><Value Ref=\"%2\"/></Binary>").arg(xmlText(name)).arg(ref);
        if (!history.isEmpty())
            text += QStringLiteral("<History>%1</History>").arg(history);
        text += QStringLiteral("</Entry>");
    }
    // Every openGroup needs a matching closeGroup; entries written between them belong to that
    // group.
    void openGroup(uint8_t n, const QString& name) {
        text += QStringLiteral("<Group><UUID>%1</UUID><Name>%2</Name>").arg(b64(uuid(0x20, n)), xmlText(name));
    }
    void closeGroup() { text += QStringLiteral("</Group>"); }
};

// The 256 values 0 to 255 in order, so an attachment covers every byte value, including those
// above 0x7F.
QByteArray allByteValues() {
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(static_cast<char>(i));
    return bytes;
}

using S = std::tuple<QString, QString, bool>;
// The literals here are UTF-8, so non-ASCII titles and passwords survive into QString unchanged.
QString u8(const char* s) {
    return QString::fromUtf8(s);
}

// Custom and protected fields, entry tags, several attachments (one of 0
// bytes), a history, field references (a chain, a cycle, an unknown UUID,
// lower-case letters), equal and empty titles, non-ASCII text, a "Backup"
// group and a recycle bin with a group inside it.
QByteArray crossCheckXml() {
    const QByteArray hello("hello");
    XmlWriter w;
    w.openGroup(1, u8("Root ✓"));
    w.entry(1,
            {S{u8("Title"), u8("Custom"), false}, S{u8("UserName"), u8("u1"), false}, S{u8("Password"), u8("p1"), true},
             S{u8("URL"), u8("https://custom.example/"), false}, S{u8("Notes"), u8("first line\nsecond"), false},
             S{u8("Alpha"), u8("a"), false}, S{u8("Beta"), u8("β secret"), true}, S{u8("Multi"), u8("l1\nl2"), false}},
            {}, u8("work"));
    w.entry(2, {S{u8("Title"), u8("Files"), false}}, {{u8("a.txt"), 0}, {u8("b.bin"), 1}, {u8("empty.dat"), 2}});
    // A separate writer produces the older version of entry 3, with the same UUID, for the History
    // element.
    XmlWriter old;
    old.entry(3, {S{u8("Title"), u8("History old"), false}, S{u8("Password"), u8("old"), true}});
    w.entry(3, {S{u8("Title"), u8("History"), false}, S{u8("Password"), u8("new"), true}}, {}, {}, old.text);
    // UserName and Notes point at entry 1 in upper case, Password in lower case; URL names a UUID
    // no entry has, and Chain points at entry 6, whose Title itself holds a reference.
    w.entry(4, {S{u8("Title"), u8("Refs"), false}, S{u8("UserName"), u8("{REF:U@I:") + entryHex(1) + u8("}"), false},
                S{u8("Password"), u8("{ref:p@i:") + entryHex(1, true) + u8("}"), true},
                S{u8("URL"), u8("{REF:A@I:00000000000000000000000000000099}"), false},
                S{u8("Notes"), u8("{REF:N@I:") + entryHex(1) + u8("}"), false},
                S{u8("Chain"), u8("x{REF:T@I:") + entryHex(6) + u8("}y"), false}});
    w.entry(5, {S{u8("Title"), u8("Loop"), false}, S{u8("UserName"), u8("{REF:P@I:") + entryHex(5) + u8("}"), false},
                S{u8("Password"), u8("{REF:U@I:") + entryHex(5) + u8("}"), true}});
    w.entry(6, {S{u8("Title"), u8("Via {REF:U@I:") + entryHex(1) + u8("}"), false}});
    w.entry(7, {S{u8("Title"), u8("Dup"), false}});
    w.entry(8, {S{u8("Title"), u8("dup"), false}});
    w.entry(9, {S{u8("Title"), QString(), false}, S{u8("UserName"), u8("nameless"), false}});
    w.entry(10, {S{u8("Title"), u8("Zürich 日本 😀"), false}, S{u8("UserName"), u8("jürgen"), false},
                 S{u8("Password"), u8("pä€😀"), true}, S{u8("Notes"), u8("Grüße"), false}});
    // Backup sits directly under the root; Recycle Bin holds Nested; Backups is a sibling of
    // Backup whose entry stays selected.
    w.openGroup(2, u8("Backup"));
    w.entry(11, {S{u8("Title"), u8("Old backup"), false}});
    w.closeGroup();
    w.openGroup(3, u8("Recycle Bin"));
    w.entry(12, {S{u8("Title"), u8("Deleted"), false}});
    w.openGroup(4, u8("Nested"));
    w.entry(13, {S{u8("Title"), u8("Deep deleted"), false}});
    w.closeGroup();
    w.closeGroup();
    w.openGroup(5, u8("Backups"));
    w.entry(14, {S{u8("Title"), u8("Kept"), false}});
    w.closeGroup();
    w.closeGroup();

    // RecycleBinUUID names group 3; pool IDs 0, 1 and 2 match the refs of entry 2, and ID 2 is
    // deliberately empty.
    const QString xml =
        QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<KeePassFile><Meta>"
                       "<Generator>cross-check</Generator><RecycleBinEnabled>True</RecycleBinEnabled>"
                       "<RecycleBinUUID>%1</RecycleBinUUID><Binaries>"
                       "<Binary ID=\"0\" Compressed=\"False\">%2</Binary>"
                       "<Binary ID=\"1\" Compressed=\"False\">%3</Binary>"
                       "<Binary ID=\"2\" Compressed=\"False\"></Binary>"
                       "</Binaries></Meta><Root>%4</Root></KeePassFile>\n")
            .arg(b64(uuid(0x20, 3)), b64(hello), b64(allByteValues()), w.text);
    return xml.toUtf8();
}

// What the rules give for crossCheckXml(), stated by hand.
std::vector<Expected> crossCheckAccounts() {
    const QString root = u8("Root ✓");
    // Accounts default to the root group as tags and to selected; titles are in XML order, which
    // the library's list must keep.
    const auto account = [&](const char* title, const char* user = "", const char* password = "",
                             const char* notes = "", const char* url = "") {
        return Expected{u8(title), u8(url), u8(user), u8(password), u8(notes), root, true, {}};
    };
    std::vector<Expected> out;
    out.push_back(account("Custom", "u1", "p1",
                          "first line\nsecond\n\nAlpha: a\nBeta: β secret\nMulti: l1\nl2\nTags: work",
                          "https://custom.example/"));
    out.push_back(account("Files"));
    out.back().attachments = {{u8("a.txt"), QByteArray("hello")}, {u8("b.bin"), allByteValues()}};
    // Only the current password "new" appears; the History version is not an account.
    out.push_back(account("History", "", "new"));
    // Level 1 and 2 references, a lower-case one, and an unknown UUID left as written.
    out.push_back(account("Refs", "u1", "p1", "first line\nsecond\n\nChain: xVia u1y",
                          "{REF:A@I:00000000000000000000000000000099}"));
    // Each of the two fields comes back to itself: the inner reference stays.
    out.push_back(Expected{u8("Loop"),
                           QString(),
                           u8("{REF:U@I:") + entryHex(5) + u8("}"),
                           u8("{REF:P@I:") + entryHex(5) + u8("}"),
                           QString(),
                           root,
                           true,
                           {}});
    // Entry 6's title resolves its reference to entry 1's user name.
    out.push_back(account("Via u1"));
    out.push_back(account("Dup"));
    out.push_back(account("dup(2)"));
    out.push_back(account("cross - Rec 9", "nameless"));
    out.push_back(account("Zürich 日本 😀", "jürgen", "pä€😀", "Grüße"));
    out.push_back(Expected{u8("Old backup"), {}, {}, {}, {}, u8("Backup"), false, {}});
    out.push_back(Expected{u8("Deleted"), {}, {}, {}, {}, u8("Recycle Bin"), false, {}});
    out.push_back(Expected{u8("Deep deleted"), {}, {}, {}, {}, u8("Nested"), false, {}});
    out.push_back(Expected{u8("Kept"), {}, {}, {}, {}, u8("Backups"), true, {}});
    return out;
}

// A failed load is recorded as a nonfatal failure and yields an empty list, so the caller's size
// check reports the mismatch too.
AccountList loadOurs(const QString& db, const QString& password, const QString& keyFile) {
    LoadResult loaded = LoadKeePassDb(libPath, password, db, keyFile);
    if (!loaded.ok()) {
        ADD_FAILURE() << loaded.error().text.toStdString();
        return {};
    }
    return std::move(loaded.value().accounts);
}

// How keepassxc-cli is given a database's key: options and standard input.
struct CliKey {
    QStringList options;
    QByteArray input;
};

// keepassxc-cli export -f xml, with the key as the sample's README gives it. A
// database with only a key file is tried without a password first, then with
// the empty one; the key that worked is kept for further commands.
CliRun exportXml(const QString& db, const QByteArray& password, const QString& keyFile, CliKey& key) {
    // -q keeps prompts out of standard output, which is parsed as XML.
    const QStringList command{QStringLiteral("export"), QStringLiteral("-q"), QStringLiteral("-f"),
                              QStringLiteral("xml")};
    QStringList options;
    if (!keyFile.isEmpty())
        options << QStringLiteral("-k") << keyFile;
    // With a key file and no password, --no-password is tried first with empty input; if that
    // fails, the empty password is sent as a single newline.
    if (password.isEmpty() && !keyFile.isEmpty()) {
        key = {options + QStringList{QStringLiteral("--no-password")}, {}};
        CliRun r = runCli(command + key.options + QStringList{db}, key.input);
        if (r.ok)
            return r;
    }
    // key is overwritten on each attempt, so it ends up holding the attempt that succeeded, or the
    // last one tried.
    key = {options, password + '\n'};
    return runCli(command + key.options + QStringList{db}, key.input);
}

// KeePassXC exports no binary pool for KDBX 4: the bytes of each attachment
// come from attachment-export (into a file; its --stdout changes bytes above
// 0x7F), by the entry's path when no other entry has the same one.
void exportAttachmentBytes(XmlMapping& mapping, const QString& db, const CliKey& key, const QString& folder) {
    // Counts entries per path; a path shared by several entries cannot name one entry to
    // attachment-export.
    std::map<QString, int> paths;
    for (const XmlEntry& e : mapping.entries())
        ++paths[e.path];
    int n = 0;
    for (XmlEntry& e : mapping.entries()) {
        for (Attachment& a : e.attachments) {
            // Known bytes need no export; bytes of an entry with an ambiguous path stay unknown
            // and are not compared.
            if (a.bytesKnown || paths[e.path] != 1)
                continue;
            // A numbered file per attachment inside the test's temporary folder, so exports never
            // overwrite each other.
            const QString out = folder + QStringLiteral("/attachment-%1").arg(n++);
            const CliRun r = runCli(QStringList{QStringLiteral("attachment-export"), QStringLiteral("-q")} +
                                        key.options + QStringList{db, e.path, a.name, out},
                                    key.input);
            QFile f(out);
            // On a failed export or an unreadable file the bytes stay unknown instead of failing
            // the test.
            if (r.ok && f.open(QIODevice::ReadOnly)) {
                a.bytes = f.readAll();
                a.bytesKnown = true;
            }
        }
    }
}

} // namespace

TEST(KdbxCrossCheck, DatabaseWrittenByKeePassXcGivesTheAccountsOfTheRules) {
    SKIP_WITHOUT_KEEPASSXC();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString xml = dir.filePath(QStringLiteral("cross.xml"));
    const QString db = dir.filePath(QStringLiteral("cross.kdbx"));
    const QString key = dir.filePath(QStringLiteral("cross.key"));
    {
        QFile f(xml);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(crossCheckXml());
    }
    // A password and a key file that keepassxc-cli makes (random bytes, hashed whole).
    const CliRun made = runCli({QStringLiteral("import"), QStringLiteral("-q"), QStringLiteral("-p"),
                                QStringLiteral("--set-key-file"), key, xml, db},
                               "pw\npw\n");
    ASSERT_TRUE(made.ok) << made.err.toStdString();

    // Both the password and the generated key file are needed to open the database.
    const AccountList accounts = loadOurs(db, QStringLiteral("pw"), key);
    expectSameAccounts(fromAccounts(accounts), crossCheckAccounts());
    for (const auto& a : accounts)
        EXPECT_EQ(a->Uuid().size(), 16);
    ASSERT_FALSE(accounts.empty());
    // The first account must carry the exact UUID written for entry 1.
    EXPECT_EQ(accounts[0]->Uuid(), uuid(0x10, 1));

    // And the other way: KeePassXC's reading of its own file, mapped here.
    CliKey cliKey;
    const CliRun exported = exportXml(db, "pw", key, cliKey);
    ASSERT_TRUE(exported.ok) << exported.err.toStdString();
    XmlMapping mapping(exported.out);
    ASSERT_TRUE(mapping.ok()) << mapping.error().toStdString();
    // The database path goes in as the file name so the nameless entry gets the same title as on
    // the library's side.
    expectSameAccounts(mapping.accounts(db), crossCheckAccounts());

    // Without the key file, or with a wrong password, the library refuses it.
    for (const auto& [password, keyFile] :
         {std::pair{QStringLiteral("pw"), QString()}, std::pair{QStringLiteral("px"), key}}) {
        // Each pair lacks one key part; the load must fail, and the error must not be flagged
        // libraryFailed.
        const LoadResult refused = LoadKeePassDb(libPath, password, db, keyFile);
        ASSERT_FALSE(refused.ok());
        EXPECT_FALSE(refused.error().libraryFailed()) << refused.error().text.toStdString();
    }
}

class KdbxCrossCheckFixture : public ::testing::TestWithParam<Sample> {};

TEST_P(KdbxCrossCheckFixture, AccountsEqualKeePassXcsExportMapped) {
    SKIP_WITHOUT_KEEPASSXC();
    const Sample& f = GetParam();
    const QString file = QString::fromUtf8(f.file);
    // The sample README's known differences of KeePassXC 2.7.4.
    if (file == QStringLiteral("keepass-rs/test_db_kdbx3_with_chacha20_protected_fields.kdbx"))
        GTEST_SKIP() << "KeePassXC decrypts a ChaCha20 inner stream in KDBX 3.1 wrongly";
    // May be replaced below for one sample; the library is still given the original key file.
    QString keyFile = sampleKeyFile(f);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    if (file == QStringLiteral("keepassxc/FileKeyXmlBrokenBase64.kdbx")) {
        // KeePassXC refuses an XML key file whose data does not decode instead
        // of hashing it whole; its SHA-256 as a 32-byte key file is the same key.
        QFile in(keyFile);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        QFile out(dir.filePath(QStringLiteral("sha256.key")));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // The file's SHA-256 digest is written as raw 32 bytes.
        out.write(QCryptographicHash::hash(in.readAll(), QCryptographicHash::Sha256));
        keyFile = out.fileName();
    }
    const QString db = samplePath(f);
    CliKey cliKey;
    // cliKey receives the key form that worked, which attachment-export then reuses.
    const CliRun exported = exportXml(db, samplePassword(f).toUtf8(), keyFile, cliKey);
    ASSERT_TRUE(exported.ok) << exported.err.toStdString();
    XmlMapping mapping(exported.out);
    ASSERT_TRUE(mapping.ok()) << mapping.error().toStdString();
    exportAttachmentBytes(mapping, db, cliKey, dir.path());
    std::vector<Expected> theirs = mapping.accounts(db);

    // Uses the original key file, not the SHA-256 replacement, so the library's own key-file
    // handling is what gets tested.
    const AccountList loaded = loadOurs(db, samplePassword(f), sampleKeyFile(f));
    std::vector<Expected> ours = fromAccounts(loaded);
    if (file == QStringLiteral("kdbxweb/demo.kdbx")) {
        // KeePassXC rewrites the stored entry tags "my;tag" with a comma.
        for (Expected& a : ours)
            a.notes.replace(QStringLiteral("Tags: my;tag"), QStringLiteral("Tags: my,tag"));
    }
    expectSameAccounts(ours, theirs);
    // The History versions the receipt counts are the ones KeePassXC reads.
    ASSERT_EQ(loaded.size(), mapping.entries().size());
    for (size_t i = 0; i < loaded.size(); ++i)
        EXPECT_EQ(loaded[i]->Facts().historyCount, mapping.entries()[i].historyCount)
            << loaded[i]->Title().toStdString();
}

// Runs once for each sample that kdbxSamplesThatOpen lists, named by SampleTestName.
INSTANTIATE_TEST_SUITE_P(Fixtures, KdbxCrossCheckFixture, ::testing::ValuesIn(kdbxSamplesThatOpen()), SampleTestName());

// Key files that KeePassXC accepts and writes databases with, each opening here
// with the same password and key file: an XML 1.0 key of 16 or 64 bytes, one
// with a DOCTYPE line, one above 1 MiB.
TEST(KdbxCrossCheck, KeyFilesKeePassXcAcceptsOpenHere) {
    SKIP_WITHOUT_KEEPASSXC();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Builds a version 1.00 XML key file whose Data element holds the key bytes as base64;
    // beforeRoot goes before the KeyFile element, inRoot inside it.
    auto xmlKey = [](const QByteArray& key, const QByteArray& beforeRoot, const QByteArray& inRoot) -> QByteArray {
        return QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n") + beforeRoot + "<KeyFile>\n" + inRoot +
               "<Meta><Version>1.00</Version></Meta>\n<Key><Data>" + key.toBase64() + "</Data></Key>\n</KeyFile>\n";
    };
    QByteArray key64;
    // i * 37 + 11 wraps modulo 256 when cast to char, so i = 7 gives 270, stored as 14.
    for (int i = 0; i < 64; ++i)
        key64.append(static_cast<char>(i * 37 + 11));
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"xml16", xmlKey(key64.left(16), {}, {})},
        {"xml64", xmlKey(key64, {}, {})},
        {"doctype", xmlKey(key64.left(32), "<!DOCTYPE KeyFile>\n", {})},
        {"doctype16", xmlKey(key64.left(16), "<!DOCTYPE KeyFile>\n", {})},
        {"large", xmlKey(key64.left(32), {}, "<!--" + QByteArray(1200000, 'x') + "-->\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".keyx"));
        const QString db = dir.filePath(QString::fromLatin1(c.name) + QStringLiteral(".kdbx"));
        {
            QFile f(key);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.bytes);
        }
        // db-create writes an empty database protected by both the password and the key file
        // written just above.
        const CliRun made = runCli({QStringLiteral("db-create"), QStringLiteral("-q"), QStringLiteral("-p"),
                                    QStringLiteral("--set-key-file"), key, db},
                                   "pw\npw\n");
        ASSERT_TRUE(made.ok) << made.err.toStdString();
        const LoadResult loaded = LoadKeePassDb(libPath, QStringLiteral("pw"), db, key);
        // Only the open is checked here, not the accounts.
        EXPECT_TRUE(loaded.ok()) << loaded.error().text.toStdString();
    }
}
