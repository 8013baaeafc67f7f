/*
 * Holds an INI file as raw byte lines, each with its own line end, so that lines left unedited are
 * written back unchanged. load fills the list, and find walks it to locate a section and key for
 * readString and writeString. writeString edits or inserts lines, then calls save, and restores
 * the previous list when saving fails. Lines are decoded from UTF-8 only for matching, with a byte
 * order mark dropped from the first line.
 */
#include "app/IniFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <utility>

namespace {

const QByteArray Utf8Bom("\xEF\xBB\xBF");

QString lineText(const QByteArray& raw, bool first) {
    QByteArray bytes = raw;
    if (first && bytes.startsWith(Utf8Bom))
        bytes.remove(0, Utf8Bom.size());
    return QString::fromUtf8(bytes);
}

bool isComment(const QString& trimmed) {
    return trimmed.startsWith(QLatin1Char(';')) || trimmed.startsWith(QLatin1Char('#'));
}

// "[name]" gives name; anything else gives a null string.
QString sectionName(const QString& trimmed) {
    if (!trimmed.startsWith(QLatin1Char('[')))
        return {};
    const qsizetype close = trimmed.indexOf(QLatin1Char(']'));
    if (close < 0)
        return {};
    return trimmed.mid(1, close - 1).trimmed();
}

bool splitKey(const QString& trimmed, QString& key, QString& value) {
    if (trimmed.isEmpty() || isComment(trimmed))
        return false;
    // Splits at the first '=', so "a = b=c" gives key "a" and value "b=c".
    const qsizetype eq = trimmed.indexOf(QLatin1Char('='));
    if (eq < 0)
        return false;
    key = trimmed.left(eq).trimmed();
    value = trimmed.mid(eq + 1).trimmed();
    return true;
}

} // namespace

IniFile::IniFile(QString path) : m_path(std::move(path)) {}

bool IniFile::load() {
    m_lines.clear();
    // A missing or empty file never sets this, so the lines added to it end in "\n".
    m_eol = "\n";
    QFile file(m_path);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return false;

    bool eolSeen = false;
    qsizetype start = 0;
    while (start < data.size()) {
        qsizetype end = start;
        while (end < data.size() && data[end] != '\n' && data[end] != '\r')
            ++end;
        Line line{data.mid(start, end - start), {}};
        if (end < data.size()) {
            // "\r\n" counts as a single end, and a lone "\r" or "\n" as one end each. For "a\r\nb"
            // this gives "a" with "\r\n", then "b" with an empty end.
            const qsizetype eolLength = (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n') ? 2 : 1;
            line.eol = data.mid(end, eolLength);
            end += eolLength;
            // The first line end in the file sets the end used for lines that writeString adds.
            if (!eolSeen) {
                m_eol = line.eol;
                eolSeen = true;
            }
        }
        m_lines.push_back(std::move(line));
        start = end;
    }
    return true;
}

IniFile::Found IniFile::find(const QString& section, const QString& key) const {
    Found found;
    bool inSection = false;
    // A key that appears before any section header is never found, and a later section with the
    // same name is skipped by the break.
    for (int i = 0; i < static_cast<int>(m_lines.size()); ++i) {
        const QString trimmed = lineText(m_lines[i].text, i == 0).trimmed();
        const QString name = sectionName(trimmed);
        if (!name.isNull()) {
            if (inSection)
                break; // only the first section of that name counts
            inSection = name.compare(section, Qt::CaseInsensitive) == 0;
            if (inSection) {
                found.sectionLine = i;
                // Starting at the header means a key added to an empty section goes right below
                // it.
                found.lastContentLine = i;
            }
            continue;
        }
        if (!inSection)
            continue;
        if (!trimmed.isEmpty())
            found.lastContentLine = i;
        QString lineKey;
        QString value;
        // The first matching key is kept, so later duplicates are neither read nor changed.
        if (found.keyLine < 0 && splitKey(trimmed, lineKey, value) && lineKey.compare(key, Qt::CaseInsensitive) == 0)
            found.keyLine = i;
    }
    return found;
}

QString IniFile::readString(const QString& section, const QString& key, const QString& def) const {
    const Found found = find(section, key);
    if (found.keyLine < 0)
        return def;
    QString lineKey;
    QString value;
    splitKey(lineText(m_lines[found.keyLine].text, found.keyLine == 0).trimmed(), lineKey, value);
    return value.left(MaxValueLength);
}

bool IniFile::writeString(const QString& section, const QString& key, const QString& value) {
    for (const QChar c : value) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0))
            return false;
    }
    // This copy is put back when save fails, so the lines in memory match the file on disk.
    const std::vector<Line> before = m_lines;
    const Found found = find(section, key);
    if (found.keyLine >= 0) {
        // Keep the key as the file spells it.
        QString lineKey;
        QString oldValue;
        const bool first = found.keyLine == 0;
        splitKey(lineText(m_lines[found.keyLine].text, first).trimmed(), lineKey, oldValue);
        // The rewritten line drops any spacing the old line had around '='.
        QByteArray text = (lineKey + QLatin1Char('=') + value).toUtf8();
        if (first && m_lines[0].text.startsWith(Utf8Bom))
            text.prepend(Utf8Bom);
        m_lines[found.keyLine].text = text;
    } else {
        // The last line is given an end first, or the new line would be joined onto it.
        if (!m_lines.empty() && m_lines.back().eol.isEmpty())
            m_lines.back().eol = m_eol;
        const Line keyLine{(key + QLatin1Char('=') + value).toUtf8(), m_eol};
        if (found.sectionLine >= 0) {
            // The new key goes after the last non-blank line, so blank lines before the next
            // section stay below it.
            m_lines.insert(m_lines.begin() + found.lastContentLine + 1, keyLine);
        } else {
            // A blank line is added to separate the new section unless the file already ends in
            // one.
            if (!m_lines.empty() && !lineText(m_lines.back().text, m_lines.size() == 1).trimmed().isEmpty())
                m_lines.push_back(Line{{}, m_eol});
            m_lines.push_back(Line{(QLatin1Char('[') + section + QLatin1Char(']')).toUtf8(), m_eol});
            m_lines.push_back(keyLine);
        }
    }
    if (!save()) {
        m_lines = before;
        return false;
    }
    return true;
}

bool IniFile::save() const {
    // Written to a temporary file and renamed over the old one, so a failed or
    // interrupted write never leaves half a settings file behind.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (const Line& line : m_lines) {
        // A short write cancels the save file, so the file on disk is left as it was.
        if (file.write(line.text) != line.text.size() || file.write(line.eol) != line.eol.size()) {
            file.cancelWriting();
            return false;
        }
    }
    return file.commit();
}
