/*
 * Turns a Receipt into JSON and writes it to a file. ReceiptOf and ReceiptOfPlan fill the header
 * from a run's result or from a dry run's plan. makeReceipt then streams the document through
 * JsonOut, which fills a buffer and hands full pieces to a sink; it writes the header, one line
 * per entry through appendEntry, and totals counted from the entries written. Every write into
 * JsonOut must come after a room call that covers it, because the writers never check the buffer's
 * end. ReceiptJson collects the pieces in memory, and WriteReceipt checks the path and sends them
 * to a QSaveFile that replaces the file only on commit.
 */
#include "import/ReceiptFile.h"

#include "server/Vlt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>
#include <QVersionNumber>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>

namespace importer {

namespace {

// Reads four bytes from at as a little-endian number, last byte first: bytes 01 02 03 04 give
// 0x04030201. The caller must make sure at + 4 bytes exist.
quint32 littleEndian32(const QByteArray& bytes, qsizetype at) {
    quint32 value = 0;
    for (int k = 3; k >= 0; --k) {
        value = (value << 8) | static_cast<quint8>(bytes.at(at + k));
    }
    return value;
}

// The outcome's name, made once per outcome rather than once per entry.
QLatin1StringView outcomeName(EntryOutcome outcome) {
    // The array index is the enumerator's value, so this relies on EntryOutcome running from 0 to
    // 7 in order. A further outcome needs the size raised, or it gets an empty name below.
    static const std::array<QByteArray, 8> names = [] {
        std::array<QByteArray, 8> made;
        for (std::size_t i = 0; i < made.size(); ++i) {
            made[i] = EntryOutcomeName(static_cast<EntryOutcome>(i)).toLatin1();
        }
        return made;
    }();
    const auto index = static_cast<std::size_t>(outcome);
    return index < names.size() ? QLatin1StringView(names[index]) : QLatin1StringView();
}

QString timeText(const QDateTime& time) {
    // An invalid time is written as an empty string, and a valid one as UTC in ISO form.
    return time.isValid() ? time.toUTC().toString(Qt::ISODate) : QString();
}

// How much of the receipt is made before it goes to its sink: a receipt of
// many entries is written as it is made, in pieces of about this size, so it
// never stands whole in memory next to the entries.
constexpr qsizetype ReceiptPiece = 1 << 20;

// The receipt's text as it is made: bytes put straight into a buffer that
// goes to the sink whenever the next part would not fit. A receipt holds a
// few texts for every entry of the database, so the bytes of each part are
// reckoned once (room) and then written without a check or a temporary per
// text. After the sink refused a piece the rest is made and thrown away, and
// finish says so.
class JsonOut {
public:
    using Sink = std::function<bool(QByteArrayView)>;

    // The buffer starts at piece bytes, and m_p is the write position inside it.
    explicit JsonOut(Sink sink, qsizetype piece = ReceiptPiece) : m_sink(std::move(sink)) {
        m_buffer.resize(piece);
        m_p = m_buffer.data();
    }

    // Makes room for at least n more bytes.
    void room(qsizetype n) {
        // If n fits in what is left, there is nothing to do.
        if (n <= m_buffer.size() - used()) {
            return;
        }
        // Otherwise the filled part goes to the sink first, so a part is never split between
        // pieces.
        send();
        // A single part larger than the whole buffer grows it for good. The pointer is reset
        // because the resize may move the data.
        if (n > m_buffer.size()) {
            m_buffer.resize(n);
            m_p = m_buffer.data();
        }
    }

    // What follows is written within the room made for it.

    template <qsizetype N> void raw(const char (&text)[N]) {
        // N counts the literal's terminating zero, which is not copied.
        std::memcpy(m_p, text, N - 1);
        m_p += N - 1;
    }
    void raw(char c) { *m_p++ = c; }
    void raw(QLatin1StringView text) {
        std::memcpy(m_p, text.data(), static_cast<std::size_t>(text.size()));
        m_p += text.size();
    }

    // Twenty bytes cover any qint64, the longest being its minimum with the minus sign.
    void number(qint64 value) { m_p = std::to_chars(m_p, m_p + 20, value).ptr; }

    // Two lower-case digits per byte: a 16-byte uuid takes 32 bytes, which appendEntry reserves.
    void hex(const QByteArray& bytes) {
        static constexpr char digits[] = "0123456789abcdef";
        for (const char byte : bytes) {
            const auto value = static_cast<unsigned char>(byte);
            *m_p++ = digits[value >> 4];
            *m_p++ = digits[value & 0xF];
        }
    }

    // A JSON string in UTF-8, quotes included: characters below U+0020 as
    // \uXXXX; a lone surrogate, which UTF-8 cannot carry, as U+FFFD.
    // Takes up to stringRoom(text) bytes.
    void string(QStringView text) {
        static constexpr char digits[] = "0123456789abcdef";
        const qsizetype size = text.size();
        const QChar* chars = text.data();
        *m_p++ = '"';
        for (qsizetype i = 0; i < size; ++i) {
            char32_t c = chars[i].unicode();
            if (c < 0x80) {
                if (c >= 0x20 && c != '"' && c != '\\') {
                    *m_p++ = static_cast<char>(c);
                } else if (c >= 0x20) {
                    *m_p++ = '\\';
                    *m_p++ = static_cast<char>(c);
                } else {
                    raw("\\u00");
                    *m_p++ = digits[c >> 4];
                    *m_p++ = digits[c & 0xF];
                }
                continue;
            }
            // A high surrogate followed by a low one is combined into one code point, and both
            // units are consumed. Any other surrogate becomes U+FFFD.
            if (QChar::isHighSurrogate(c) && i + 1 < size && chars[i + 1].isLowSurrogate()) {
                c = QChar::surrogateToUcs4(static_cast<char16_t>(c), chars[++i].unicode());
            } else if (QChar::isSurrogate(c)) {
                c = QChar::ReplacementCharacter;
            }
            // The leading byte depends on the code point's range: U+00E9 gives C3 A9, U+20AC takes
            // three bytes and a combined pair four. The last continuation byte is written after
            // the branches, for all three ranges.
            if (c < 0x800) {
                *m_p++ = static_cast<char>(0xC0 | (c >> 6));
            } else if (c < 0x10000) {
                *m_p++ = static_cast<char>(0xE0 | (c >> 12));
                *m_p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            } else {
                *m_p++ = static_cast<char>(0xF0 | (c >> 18));
                *m_p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                *m_p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            }
            *m_p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
        *m_p++ = '"';
    }

    // The most bytes string(text) takes: six for a UTF-16 unit escaped.
    static qsizetype stringRoom(QStringView text) { return 2 + 6 * text.size(); }

    // Hands the rest to the sink; false when it refused any piece.
    [[nodiscard]] bool finish() {
        // Flushes whatever is buffered; m_ok tells whether every piece was taken.
        send();
        return m_ok;
    }

private:
    [[nodiscard]] qsizetype used() const { return m_p - m_buffer.constData(); }

    void send() {
        // After a refusal nothing more reaches the sink, but the position is still reset. The rest
        // of the receipt is made in the same buffer and thrown away.
        if (used() > 0 && m_ok) {
            m_ok = m_sink(QByteArrayView(m_buffer.constData(), used()));
        }
        m_p = m_buffer.data();
    }

    const Sink m_sink;
    QByteArray m_buffer;
    char* m_p = nullptr;
    // Turns false at the first refused piece and never turns back.
    bool m_ok = true;
};

// Bytes of an entry's member names, punctuation and numbers, and of its
// attachments', records' and not-carried things', besides their texts.
constexpr qsizetype EntryFrame = 256;
// The fixed allowances must cover each part's literal member names, punctuation, outcome name and
// 20-byte numbers. A longer literal added to appendEntry needs them raised.
constexpr qsizetype ItemFrame = 128;

// One entry on one line. target: the entry's "target" member, the same
// for every entry, made once.
void appendEntry(JsonOut& out, const ReceiptEntry& entry, QLatin1StringView target) {
    // The entry's worst-case size is reserved in one room call, so the writes below run unchecked
    // and an entry is never split across pieces.
    qsizetype room = EntryFrame + 2 * entry.uuid.size() + target.size() + JsonOut::stringRoom(entry.title) +
                     JsonOut::stringRoom(entry.sentTitle) + JsonOut::stringRoom(entry.group) +
                     JsonOut::stringRoom(entry.why);
    for (const ReceiptRecord& record : entry.records) {
        room += ItemFrame + JsonOut::stringRoom(record.kind) + JsonOut::stringRoom(record.id);
    }
    for (const ReceiptAttachment& attachment : entry.attachments) {
        // The hash is already hex text and is copied as raw bytes, so its own length is enough.
        room += ItemFrame + JsonOut::stringRoom(attachment.name) + attachment.sha256.size() +
                JsonOut::stringRoom(attachment.record);
    }
    for (const NotCarried& item : entry.notCarried) {
        room += ItemFrame + JsonOut::stringRoom(item.what) + JsonOut::stringRoom(item.name);
    }
    for (const QString& name : entry.protectedInNotes) {
        room += ItemFrame + JsonOut::stringRoom(name);
    }
    out.room(room);

    out.raw("  {\"uuid\": \"");
    out.hex(entry.uuid);
    out.raw("\", \"title\": ");
    out.string(entry.title);
    out.raw(", \"sent_title\": ");
    out.string(entry.sentTitle);
    out.raw(", \"group\": ");
    out.string(entry.group);
    out.raw(", ");
    out.raw(target);
    out.raw(", \"outcome\": \"");
    out.raw(outcomeName(entry.outcome));
    out.raw("\", \"why\": ");
    out.string(entry.why);
    out.raw(", \"records\": [");
    for (qsizetype i = 0; i < entry.records.size(); ++i) {
        const ReceiptRecord& record = entry.records.at(i);
        // The first item has no leading comma.
        out.raw(i == 0 ? QLatin1StringView("{\"kind\": ") : QLatin1StringView(", {\"kind\": "));
        out.string(record.kind);
        out.raw(", \"id\": ");
        out.string(record.id);
        out.raw('}');
    }
    out.raw("], \"attachments\": [");
    for (qsizetype i = 0; i < entry.attachments.size(); ++i) {
        const ReceiptAttachment& attachment = entry.attachments.at(i);
        out.raw(i == 0 ? QLatin1StringView("{\"name\": ") : QLatin1StringView(", {\"name\": "));
        out.string(attachment.name);
        out.raw(", \"size\": ");
        out.number(attachment.size);
        out.raw(", \"sha256\": \"");
        // Written without escaping, because sha256 holds hex digits or is empty.
        out.raw(QLatin1StringView(attachment.sha256));
        out.raw("\", \"outcome\": \"");
        out.raw(outcomeName(attachment.outcome));
        out.raw("\", \"record\": ");
        out.string(attachment.record);
        out.raw('}');
    }
    out.raw("], \"not_carried\": [");
    for (qsizetype i = 0; i < entry.notCarried.size(); ++i) {
        const NotCarried& item = entry.notCarried.at(i);
        out.raw(i == 0 ? QLatin1StringView("{\"what\": ") : QLatin1StringView(", {\"what\": "));
        out.string(item.what);
        // Name, size and count are written only when set, following NotCarried's rule, so a size
        // or count of -1 is left out.
        if (!item.name.isEmpty()) {
            out.raw(", \"name\": ");
            out.string(item.name);
        }
        if (item.size >= 0) {
            out.raw(", \"size\": ");
            out.number(item.size);
        }
        if (item.count >= 0) {
            out.raw(", \"count\": ");
            out.number(item.count);
        }
        out.raw('}');
    }
    out.raw("], \"protected_in_notes\": [");
    for (qsizetype i = 0; i < entry.protectedInNotes.size(); ++i) {
        if (i > 0) {
            out.raw(", ");
        }
        out.string(entry.protectedInNotes.at(i));
    }
    out.raw("]}");
}

} // namespace

QString ReceiptToolName() {
    // Only the major and minor numbers of KEEPASSTOVLT_VERSION are named; any further part is
    // dropped.
    const QVersionNumber version = QVersionNumber::fromString(QStringLiteral(KEEPASSTOVLT_VERSION));
    return QStringLiteral("KeePassToVLT %1.%2").arg(version.majorVersion()).arg(version.minorVersion());
}

QString DatabaseFormatName(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    // The library reads a file that starts with '<' as XML.
    const QByteArray start = file.peek(4096);
    // peek leaves the read position at the start, so read(12) below still sees the first bytes.
    // The three-byte prefix tested here is removed and whitespace is trimmed before looking for
    // '<'.
    const QByteArray text = start.startsWith("\xEF\xBB\xBF") ? start.mid(3).trimmed() : start.trimmed();
    if (text.startsWith('<')) {
        // A file starting with '<' never falls through to the binary test. It is named only if
        // "<KeePassFile" appears in its first 4096 bytes; otherwise the name is empty.
        return text.contains("<KeePassFile") ? QStringLiteral("KeePass 2 XML export") : QString();
    }
    const QByteArray head = file.read(12);
    // Fewer than 8 bytes, or a first word other than this value, means an unknown format and an
    // empty name.
    if (head.size() < 8 || littleEndian32(head, 0) != 0x9AA2D903U) {
        return QString();
    }
    const quint32 second = littleEndian32(head, 4);
    if (second == 0xB54BFB65U) {
        return QStringLiteral("KeePass 1.x");
    }
    // These two second words also need the third word, so all 12 bytes must have been read.
    if ((second == 0xB54BFB66U || second == 0xB54BFB67U) && head.size() == 12) {
        const quint32 version = littleEndian32(head, 8);
        // The third word's high 16 bits give the major number and its low 16 bits the minor:
        // 0x00040001 reads as 4.1.
        return QStringLiteral("KeePass 2 (KDBX %1.%2)").arg(version >> 16).arg(version & 0xFFFFU);
    }
    return QString();
}

QString ReceiptServerAddress(const QString& url) {
    const QString address = vlt::NormalizeUrl(url.trimmed(), true);
    QUrl parsed(address);
    if (!parsed.isValid()) {
        // Nothing of an address that cannot be taken apart can be told safe to keep.
        return QString();
    }
    // A password written into the address, or a token in its query, is no
    // business of a document that is passed around.
    parsed.setUserInfo(QString());
    parsed.setQuery(QString());
    parsed.setFragment(QString());
    // With user info, query and fragment cleared, what is left of the normalized address is its
    // scheme, host, port and path.
    return parsed.toString();
}

Receipt ReceiptOf(const ImportResult& result, const ServerSettings& settings, const QString& databasePath,
                  bool dryRun) {
    Receipt receipt;
    receipt.dryRun = dryRun;
    receipt.tool = ReceiptToolName();
    // Only the file name goes in, not the folder it lies in.
    receipt.databaseFile = QFileInfo(databasePath).fileName();
    receipt.databaseFormat = DatabaseFormatName(databasePath);
    receipt.serverUrl = ReceiptServerAddress(settings.url);
    receipt.user = settings.userName;
    receipt.domain = settings.domain;
    receipt.started = result.started;
    receipt.finished = result.finished;
    receipt.busyWaits = result.busyWaits;
    // Milliseconds are rounded to the nearest second: 1499 gives 1 and 1500 gives 2.
    receipt.busyWaitedSeconds = (result.busyWaitedMs + 500) / 1000;
    // Without a safebox name, the target name and id keep the Receipt's defaults.
    if (!result.safeboxName.isEmpty()) {
        receipt.targetName = result.safeboxName;
        receipt.targetId = QString::number(result.safeboxId);
    }
    // Any targets in the result mark the run as routed, so makeReceipt writes each entry's own
    // target.
    receipt.routed = !result.targets.isEmpty();
    receipt.entries = result.entries;
    return receipt;
}

Receipt ReceiptOfPlan(const ImportPlan& plan, const keepass::AccountList& accounts, const ServerSettings& settings,
                      const QString& databasePath) {
    // The header comes from the plan's target result and is always marked as a dry run.
    Receipt receipt = ReceiptOf(plan.target, settings, databasePath, true);
    receipt.plan = plan.accounts;
    // Only the address is kept. The accounts must outlive the writing of the receipt, because its
    // entries are made from them then, not now.
    receipt.plannedAccounts = &accounts;
    return receipt;
}

namespace {

const keepass::KeePass2VltEntry* plannedAccount(const Receipt& receipt, const PlannedAccount& planned) {
    const auto index = static_cast<std::size_t>(planned.index);
    const keepass::AccountList& accounts = *receipt.plannedAccounts;
    // A negative or out-of-range index, or an empty slot, gives nullptr, and such a plan item is
    // left out of the receipt.
    return planned.index >= 0 && index < accounts.size() ? accounts[index].get() : nullptr;
}

void member(JsonOut& out, QLatin1StringView name, QStringView text) {
    // The 4 covers the name's opening quote and the closing quote, colon and space.
    out.room(name.size() + 4 + JsonOut::stringRoom(text));
    out.raw('"');
    out.raw(name);
    out.raw("\": ");
    out.string(text);
}

void member(JsonOut& out, QLatin1StringView name, qint64 value) {
    // The 24 is the same 4 plus the 20 bytes a number may take.
    out.room(name.size() + 24);
    out.raw('"');
    out.raw(name);
    out.raw("\": ");
    out.number(value);
}

void put(JsonOut& out, QLatin1StringView text) {
    out.room(text.size());
    out.raw(text);
}

// Makes the receipt piece by piece and hands each to sink; false when the
// sink refused one.
bool makeReceipt(const Receipt& receipt, const JsonOut::Sink& sink) {
    JsonOut out(sink);
    qsizetype entryCount = receipt.entries.size();
    // A plan writes only the items that resolve to an account, so the count is taken the same way
    // to match the entries written. receipt.entries is not used in this case.
    if (receipt.plannedAccounts != nullptr) {
        entryCount = std::count_if(receipt.plan.cbegin(), receipt.plan.cend(), [&](const PlannedAccount& planned) {
            return plannedAccount(receipt, planned) != nullptr;
        });
    }
    put(out, QLatin1StringView("{\n  "));
    member(out, QLatin1StringView("receipt"), ReceiptVersion);
    put(out, QLatin1StringView(",\n  "));
    member(out, QLatin1StringView("tool"), receipt.tool);
    put(out,
        receipt.dryRun ? QLatin1StringView(",\n  \"dry_run\": true") : QLatin1StringView(",\n  \"dry_run\": false"));
    put(out, QLatin1StringView(",\n  \"database\": {"));
    member(out, QLatin1StringView("file"), receipt.databaseFile);
    put(out, QLatin1StringView(", "));
    member(out, QLatin1StringView("format"), receipt.databaseFormat);
    put(out, QLatin1StringView(", "));
    member(out, QLatin1StringView("entries"), entryCount);
    put(out, QLatin1StringView("},\n  \"server\": {"));
    member(out, QLatin1StringView("url"), receipt.serverUrl);
    put(out, QLatin1StringView(", "));
    member(out, QLatin1StringView("user"), receipt.user);
    put(out, QLatin1StringView(", "));
    member(out, QLatin1StringView("domain"), receipt.domain);
    put(out, QLatin1StringView("},\n  "));
    member(out, QLatin1StringView("started"), timeText(receipt.started));
    put(out, QLatin1StringView(", "));
    member(out, QLatin1StringView("finished"), timeText(receipt.finished));
    put(out, QLatin1StringView(",\n  \"server_busy\": {"));
    member(out, QLatin1StringView("waits"), receipt.busyWaits);
    put(out, QLatin1StringView(", "));
    member(out, QLatin1StringView("seconds"), receipt.busyWaitedSeconds);
    put(out, QLatin1StringView("}"));

    const auto targetMember = [](const QString& name, const QString& id) {
        QByteArray bytes;
        // A small JsonOut whose sink appends to bytes and never refuses. A name longer than its
        // 256 bytes makes room grow the buffer.
        JsonOut targetOut(
            [&bytes](QByteArrayView piece) {
                bytes.append(piece);
                return true;
            },
            256);
        put(targetOut, QLatin1StringView("\"target\": {"));
        member(targetOut, QLatin1StringView("name"), name);
        put(targetOut, QLatin1StringView(", "));
        member(targetOut, QLatin1StringView("id"), id);
        put(targetOut, QLatin1StringView("}"));
        (void)targetOut.finish();
        return bytes;
    };
    // The same for every entry: made once. A routed run names each entry's
    // own, and none for an entry no route took.
    const QByteArray target = targetMember(receipt.targetName, receipt.targetId);
    const auto targetOf = [&](const ReceiptEntry& entry) {
        if (!receipt.routed) {
            // When the run is not routed, every entry shares the one target made above, with the
            // receipt's own name and id.
            return target;
        }
        // In a routed run, an id of 0 means no route took the entry and writes null; otherwise the
        // entry's own target is made.
        return entry.targetId == 0 ? QByteArray("\"target\": null")
                                   : targetMember(entry.targetName, QString::number(entry.targetId));
    };

    put(out, QLatin1StringView(",\n  \"entries\": ["));
    ReceiptTotals totals;
    const auto append = [&](const ReceiptEntry& entry) {
        // totals.entries counts the entries already written, so it also decides the separator:
        // none before the first entry, a comma before each later one.
        put(out, totals.entries == 0 ? QLatin1StringView("\n") : QLatin1StringView(",\n"));
        const QByteArray entryTarget = targetOf(entry);
        // entryTarget must outlive this call, because the view passed only points into it.
        appendEntry(out, entry, QLatin1StringView(entryTarget));
        totals.add(entry.outcome);
    };
    if (receipt.plannedAccounts != nullptr) {
        for (const PlannedAccount& planned : receipt.plan) {
            if (const keepass::KeePass2VltEntry* account = plannedAccount(receipt, planned)) {
                // Plan items are made into entries one at a time, so a dry-run receipt never holds
                // all its entries at once.
                ReceiptEntry entry = PlannedEntry(*account, planned.fate, planned.changed);
                entry.targetName = planned.targetName;
                entry.targetId = planned.targetId;
                append(entry);
            }
        }
    } else {
        for (const ReceiptEntry& entry : receipt.entries) {
            append(entry);
        }
    }
    put(out,
        totals.entries == 0 ? QLatin1StringView("],\n  \"totals\": {") : QLatin1StringView("\n  ],\n  \"totals\": {"));
    // The totals are counted from the entries just written, not from receipt.entries, so they
    // match the list.
    member(out, QLatin1StringView("entries"), totals.entries);
    // A dry run counts what it would send in place of what a run did with it.
    if (receipt.dryRun) {
        put(out, QLatin1StringView(", "));
        member(out, QLatin1StringView("planned"), totals.planned);
    } else {
        put(out, QLatin1StringView(", "));
        member(out, QLatin1StringView("stored"), totals.stored);
        put(out, QLatin1StringView(", "));
        member(out, QLatin1StringView("partly_stored"), totals.partlyStored);
        put(out, QLatin1StringView(", "));
        member(out, QLatin1StringView("failed"), totals.failed);
    }
    put(out, QLatin1StringView(", "));
    member(out, QLatin1StringView("unticked"), totals.unticked);
    put(out, QLatin1StringView(", "));
    member(out, QLatin1StringView("skipped"), totals.skipped);
    // A dry run leaves out not_reached and in_doubt, as well as the stored, partly_stored and
    // failed counts.
    if (!receipt.dryRun) {
        put(out, QLatin1StringView(", "));
        member(out, QLatin1StringView("not_reached"), totals.notReached);
        put(out, QLatin1StringView(", "));
        member(out, QLatin1StringView("in_doubt"), totals.inDoubt);
    }
    put(out, QLatin1StringView("}\n}\n"));
    return out.finish();
}

} // namespace

QByteArray ReceiptJson(const Receipt& receipt) {
    QByteArray json;
    (void)makeReceipt(receipt, [&json](QByteArrayView piece) {
        json.append(piece);
        return true;
    });
    return json;
}

QString ReceiptPathProblem(const QString& path) {
    const QFileInfo info(path);
    // An empty path is reported as a folder too.
    if (path.isEmpty() || info.isDir()) {
        return QStringLiteral("it is a folder");
    }
    // Something that exists but is not a regular file, such as a device, is refused.
    if (info.exists() && !info.isFile()) {
        return QStringLiteral("it is not a regular file");
    }
    // The folder is the path's absolute parent, so a relative name is checked against the current
    // directory.
    const QFileInfo folder(info.absolutePath());
    if (!folder.isDir()) {
        return QStringLiteral("its folder does not exist");
    }
    if (!folder.isWritable()) {
        return QStringLiteral("its folder cannot be written");
    }
    // An empty text means the path may be written.
    return QString();
}

QString WriteReceipt(const Receipt& receipt, const QString& path) {
    if (const QString problem = ReceiptPathProblem(path); !problem.isEmpty()) {
        return problem;
    }
    // QSaveFile writes to a temporary file, so an earlier receipt at path stays as it was until
    // commit.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return file.errorString();
    }
    // Only a new file is narrowed to owner read and write, and the result of that call is not
    // checked.
    if (!QFileInfo::exists(path)) {
        (void)file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    const bool written = makeReceipt(
        receipt, [&file](QByteArrayView piece) { return file.write(piece.data(), piece.size()) == piece.size(); });
    if (!written) {
        const QString error = file.errorString();
        // After cancelWriting, commit is never reached, so an earlier receipt at path is left in
        // place.
        file.cancelWriting();
        return error;
    }
    // Commit flushes, syncs and renames; on failure the temporary file goes.
    if (!file.commit()) {
        return file.errorString();
    }
    // An empty text means the receipt was written.
    return QString();
}

} // namespace importer
