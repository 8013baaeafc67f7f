#include "import/ReceiptFile.h"

#include "server/Vlt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>
#include <QVersionNumber>

#include <array>
#include <functional>

namespace importer {

namespace {

quint32 littleEndian32(const QByteArray& bytes, qsizetype at) {
    quint32 value = 0;
    for (int k = 3; k >= 0; --k) {
        value = (value << 8) | static_cast<quint8>(bytes.at(at + k));
    }
    return value;
}

// Appends text as a JSON string in UTF-8, quotes included, encoded here
// rather than through a temporary per text: a receipt holds a few texts for
// every entry of the database. Characters below U+0020 go as \uXXXX; a lone
// surrogate, which UTF-8 cannot carry, as U+FFFD.
void appendString(QByteArray& out, QStringView text) {
    static constexpr char hex[] = "0123456789abcdef";
    // Room for the worst case (six bytes of an escape per UTF-16 unit), cut
    // to what was written.
    const qsizetype start = out.size();
    const qsizetype size = text.size();
    out.resize(start + 2 + size * 6);
    char* p = out.data() + start;
    *p++ = '"';
    for (qsizetype i = 0; i < size; ++i) {
        char32_t c = text[i].unicode();
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                *p++ = '\\';
                *p++ = static_cast<char>(c);
            } else if (c < 0x20) {
                *p++ = '\\';
                *p++ = 'u';
                *p++ = '0';
                *p++ = '0';
                *p++ = hex[c >> 4];
                *p++ = hex[c & 0xF];
            } else {
                *p++ = static_cast<char>(c);
            }
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < size && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(static_cast<char16_t>(c), text[++i].unicode());
        } else if (QChar::isSurrogate(c)) {
            c = QChar::ReplacementCharacter;
        }
        if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            *p++ = static_cast<char>(0xE0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        } else {
            *p++ = static_cast<char>(0xF0 | (c >> 18));
            *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    *p++ = '"';
    out.truncate(p - out.constData());
}

void appendString(QByteArray& out, QLatin1StringView text) {
    out.append('"').append(text.data(), text.size()).append('"');
}

void appendMember(QByteArray& out, const char* name, QStringView value) {
    out.append('"').append(name).append("\": ");
    appendString(out, value);
}

void appendMember(QByteArray& out, const char* name, QLatin1StringView value) {
    out.append('"').append(name).append("\": ");
    appendString(out, value);
}

void appendMember(QByteArray& out, const char* name, const QByteArray& hexDigits) {
    appendMember(out, name, QLatin1StringView(hexDigits));
}

void appendMember(QByteArray& out, const char* name, qint64 value) {
    out.append('"').append(name).append("\": ").append(QByteArray::number(value));
}

// The outcome's name, made once per outcome rather than once per entry.
QLatin1StringView outcomeName(EntryOutcome outcome) {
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
    return time.isValid() ? time.toUTC().toString(Qt::ISODate) : QString();
}

// One entry on one line. target: the entry's "target" member, the same
// for every entry, made once.
void appendEntry(QByteArray& out, const ReceiptEntry& entry, const QByteArray& target) {
    static constexpr char hex[] = "0123456789abcdef";
    out.append("  {\"uuid\": \"");
    for (const char byte : entry.uuid) {
        const auto value = static_cast<unsigned char>(byte);
        out.append(hex[value >> 4]).append(hex[value & 0xF]);
    }
    out.append('"');
    out.append(", ");
    appendMember(out, "title", entry.title);
    out.append(", ");
    appendMember(out, "sent_title", entry.sentTitle);
    out.append(", ");
    appendMember(out, "group", entry.group);
    out.append(", ").append(target).append(", ");
    appendMember(out, "outcome", outcomeName(entry.outcome));
    out.append(", ");
    appendMember(out, "why", entry.why);
    out.append(", \"records\": [");
    for (qsizetype i = 0; i < entry.records.size(); ++i) {
        out.append(i == 0 ? "{" : ", {");
        appendMember(out, "kind", entry.records.at(i).kind);
        out.append(", ");
        appendMember(out, "id", entry.records.at(i).id);
        out.append('}');
    }
    out.append("], \"attachments\": [");
    for (qsizetype i = 0; i < entry.attachments.size(); ++i) {
        const ReceiptAttachment& attachment = entry.attachments.at(i);
        out.append(i == 0 ? "{" : ", {");
        appendMember(out, "name", attachment.name);
        out.append(", ");
        appendMember(out, "size", attachment.size);
        out.append(", ");
        appendMember(out, "sha256", attachment.sha256);
        out.append(", ");
        appendMember(out, "outcome", outcomeName(attachment.outcome));
        out.append(", ");
        appendMember(out, "record", attachment.record);
        out.append('}');
    }
    out.append("], \"not_carried\": [");
    for (qsizetype i = 0; i < entry.notCarried.size(); ++i) {
        const NotCarried& item = entry.notCarried.at(i);
        out.append(i == 0 ? "{" : ", {");
        appendMember(out, "what", item.what);
        if (!item.name.isEmpty()) {
            out.append(", ");
            appendMember(out, "name", item.name);
        }
        if (item.size >= 0) {
            out.append(", ");
            appendMember(out, "size", item.size);
        }
        if (item.count >= 0) {
            out.append(", ");
            appendMember(out, "count", item.count);
        }
        out.append('}');
    }
    out.append("]}");
}

} // namespace

QString ReceiptToolName() {
    const QVersionNumber version = QVersionNumber::fromString(QStringLiteral(KEEPASSTOVLT_VERSION));
    return QStringLiteral("KeePassToVLT %1.%2").arg(version.majorVersion()).arg(version.minorVersion());
}

QString DatabaseFormatName(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    const QByteArray head = file.read(12);
    if (head.size() < 8 || littleEndian32(head, 0) != 0x9AA2D903U) {
        return QString();
    }
    const quint32 second = littleEndian32(head, 4);
    if (second == 0xB54BFB65U) {
        return QStringLiteral("KeePass 1.x");
    }
    if ((second == 0xB54BFB66U || second == 0xB54BFB67U) && head.size() == 12) {
        const quint32 version = littleEndian32(head, 8);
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
    return parsed.toString();
}

Receipt ReceiptOf(const ImportResult& result, const ServerSettings& settings, const QString& databasePath,
                  bool dryRun) {
    Receipt receipt;
    receipt.dryRun = dryRun;
    receipt.tool = ReceiptToolName();
    receipt.databaseFile = QFileInfo(databasePath).fileName();
    receipt.databaseFormat = DatabaseFormatName(databasePath);
    receipt.serverUrl = ReceiptServerAddress(settings.url);
    receipt.user = settings.userName;
    receipt.domain = settings.domain;
    receipt.started = result.started;
    receipt.finished = result.finished;
    if (!result.safeboxName.isEmpty()) {
        receipt.targetName = result.safeboxName;
        receipt.targetId = QString::number(result.safeboxId);
    }
    receipt.entries = result.entries;
    return receipt;
}

namespace {

// How much of the receipt is made before it goes to its sink: a receipt of
// many entries is written as it is made, in pieces of about this size, so it
// never stands whole in memory next to the entries.
constexpr qsizetype ReceiptPiece = 1 << 20;

// Makes the receipt piece by piece and hands each to sink; false as soon as
// the sink refuses one.
bool makeReceipt(const Receipt& receipt, const std::function<bool(const QByteArray&)>& sink) {
    QByteArray out;
    out.reserve(ReceiptPiece + 64 * 1024);
    out.append("{\n  ");
    appendMember(out, "receipt", ReceiptVersion);
    out.append(",\n  ");
    appendMember(out, "tool", receipt.tool);
    out.append(",\n  \"dry_run\": ").append(receipt.dryRun ? "true" : "false");
    out.append(",\n  \"database\": {");
    appendMember(out, "file", receipt.databaseFile);
    out.append(", ");
    appendMember(out, "format", receipt.databaseFormat);
    out.append(", ");
    appendMember(out, "entries", receipt.entries.size());
    out.append("},\n  \"server\": {");
    appendMember(out, "url", receipt.serverUrl);
    out.append(", ");
    appendMember(out, "user", receipt.user);
    out.append(", ");
    appendMember(out, "domain", receipt.domain);
    out.append("},\n  ");
    appendMember(out, "started", timeText(receipt.started));
    out.append(", ");
    appendMember(out, "finished", timeText(receipt.finished));
    QByteArray target("\"target\": {");
    appendMember(target, "name", receipt.targetName);
    target.append(", ");
    appendMember(target, "id", receipt.targetId);
    target.append('}');
    out.append(",\n  \"entries\": [");
    for (qsizetype i = 0; i < receipt.entries.size(); ++i) {
        out.append(i == 0 ? "\n" : ",\n");
        appendEntry(out, receipt.entries.at(i), target);
        if (out.size() >= ReceiptPiece) {
            if (!sink(out)) {
                return false;
            }
            // Keeps the buffer's room for the next piece.
            out.resize(0);
        }
    }
    out.append(receipt.entries.isEmpty() ? "],\n  \"totals\": {" : "\n  ],\n  \"totals\": {");
    const ReceiptTotals totals = TotalsOf(receipt.entries);
    appendMember(out, "entries", totals.entries);
    // A dry run counts what it would send in place of what a run did with it.
    if (receipt.dryRun) {
        out.append(", ");
        appendMember(out, "planned", totals.planned);
    } else {
        out.append(", ");
        appendMember(out, "stored", totals.stored);
        out.append(", ");
        appendMember(out, "partly_stored", totals.partlyStored);
        out.append(", ");
        appendMember(out, "failed", totals.failed);
    }
    out.append(", ");
    appendMember(out, "unticked", totals.unticked);
    out.append(", ");
    appendMember(out, "skipped", totals.skipped);
    if (!receipt.dryRun) {
        out.append(", ");
        appendMember(out, "not_reached", totals.notReached);
        out.append(", ");
        appendMember(out, "in_doubt", totals.inDoubt);
    }
    out.append("}\n}\n");
    return sink(out);
}

} // namespace

QByteArray ReceiptJson(const Receipt& receipt) {
    QByteArray json;
    (void)makeReceipt(receipt, [&json](const QByteArray& piece) {
        json.append(piece);
        return true;
    });
    return json;
}

QString ReceiptPathProblem(const QString& path) {
    const QFileInfo info(path);
    if (path.isEmpty() || info.isDir()) {
        return QStringLiteral("it is a folder");
    }
    if (info.exists() && !info.isFile()) {
        return QStringLiteral("it is not a regular file");
    }
    const QFileInfo folder(info.absolutePath());
    if (!folder.isDir()) {
        return QStringLiteral("its folder does not exist");
    }
    if (!folder.isWritable()) {
        return QStringLiteral("its folder cannot be written");
    }
    return QString();
}

QString WriteReceipt(const Receipt& receipt, const QString& path) {
    if (const QString problem = ReceiptPathProblem(path); !problem.isEmpty()) {
        return problem;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return file.errorString();
    }
    if (!QFileInfo::exists(path)) {
        (void)file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    const bool written =
        makeReceipt(receipt, [&file](const QByteArray& piece) { return file.write(piece) == piece.size(); });
    if (!written) {
        const QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    // Commit flushes, syncs and renames; on failure the temporary file goes.
    if (!file.commit()) {
        return file.errorString();
    }
    return QString();
}

} // namespace importer
