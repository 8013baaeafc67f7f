#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// A small INI file of our own, read and written in UTF-8. Section and key names
// compare without regard to case. Every line the program does not change is
// written back byte for byte (comments, other sections and keys, odd encodings,
// line ends), so the file stays the user's.
class IniFile {
public:
    // Values are read up to this many characters; a longer one is cut there.
    static constexpr int MaxValueLength = 2047;

    explicit IniFile(QString path);

    // Reads the file. A missing file reads as empty and succeeds; a file that
    // exists but cannot be read fails, so it is never overwritten blindly.
    [[nodiscard]] bool load();

    [[nodiscard]] const QString& path() const { return m_path; }

    // The value of the first matching key in the first matching section, or
    // the default when either is missing. A key present with an empty value
    // reads as empty.
    [[nodiscard]] QString readString(const QString& section, const QString& key, const QString& def = {}) const;

    // Sets the key (creating section and key when missing) and writes the file
    // at once. Fails, changing nothing, when the value holds a line break or a
    // NUL (it would break the file or be cut when read back) or when the file
    // cannot be written.
    [[nodiscard]] bool writeString(const QString& section, const QString& key, const QString& value);

private:
    struct Line {
        QByteArray text; // without its line end
        QByteArray eol;  // "\n", "\r\n", "\r" or empty for a last line without one
    };
    struct Found {
        int sectionLine = -1;
        int keyLine = -1;
        int lastContentLine = -1; // last non-blank line of the section
    };

    [[nodiscard]] Found find(const QString& section, const QString& key) const;
    [[nodiscard]] bool save() const;

    QString m_path;
    std::vector<Line> m_lines;
    QByteArray m_eol = "\n";
};
