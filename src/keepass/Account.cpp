/*
 * Converts a KeePass library entry's text fields and attachments into Qt values for upload.
 * DataFileEntry records an attachment's name, size and a pointer to the bytes the library holds,
 * or a SHA-256 digest when no pointer is given. KeePass2VltEntry stores the entry's fields, read
 * through fromLibText, along with its list of attachments. AddDataFiles uses the indexed
 * attachment calls when the library offers a list, and the single-attachment calls otherwise.
 * Empty or unnamed records are set aside in the left-out list instead of being uploaded.
 */
#include "keepass/Account.h"

#include "keepass/KeePassLib.h"

#include <stdexcept>
#include <string>

namespace keepass {

QString fromLibText(const char* text) {
    // A null pointer from the library becomes an empty QString; otherwise the text is decoded with
    // the local 8-bit encoding.
    return text ? QString::fromLocal8Bit(text) : QString();
}

DataFileEntry::DataFileEntry(PPwEntry entry) : m_entry(entry) {
    const KeePassApi& api = keePassApi();
    // Length, then description, then the address: the bytes are never copied.
    m_size = static_cast<qint64>(api.PE_GetBinaryDataLength(entry));
    m_name = fromLibText(api.PE_GetBinaryDesc(entry));
    m_ptr = api.PE_GetBinaryData(entry);
}

// The index counts from 0 up to PE_GetBinaryCount, as AddDataFiles passes it.
DataFileEntry::DataFileEntry(PPwEntry entry, uint32_t index) : m_entry(entry) {
    const KeePassApi& api = keePassApi();
    m_size = static_cast<qint64>(api.PE_GetBinaryDataLengthN(entry, index));
    m_name = fromLibText(api.PE_GetBinaryDescN(entry, index));
    m_ptr = api.PE_GetBinaryDataN(entry, index);
    // Bytes too many to upload are not kept; their hash stands for them.
    if (!m_ptr && api.PE_GetBinarySha256N) {
        // PE_GetBinarySha256N is optional, so its pointer is checked before the call. The digest
        // is taken as 32 bytes, the length of a SHA-256 hash.
        if (const uint8_t* digest = api.PE_GetBinarySha256N(entry, index))
            m_sha256 = QByteArray(reinterpret_cast<const char*>(digest), 32);
    }
}

// Takes the name, size and pointer as given, without calling the library, so no digest is set.
DataFileEntry::DataFileEntry(QString name, qint64 size, const uint8_t* ptr, PPwEntry entry)
    : m_entry(entry), m_name(std::move(name)), m_size(size), m_ptr(ptr) {}

KeePass2VltEntry::KeePass2VltEntry(QString title) : m_title(std::move(title)) {}

KeePass2VltEntry::KeePass2VltEntry(const char* title) : m_title(fromLibText(title)) {}

void KeePass2VltEntry::setDomain(const char* value) {
    m_domain = fromLibText(value);
}
void KeePass2VltEntry::setUserName(const char* value) {
    m_userName = fromLibText(value);
}
void KeePass2VltEntry::setURL(const char* value) {
    m_url = fromLibText(value);
}
void KeePass2VltEntry::setTags(const char* value) {
    m_tags = fromLibText(value);
}
void KeePass2VltEntry::setNotes(const char* value) {
    m_notes = fromLibText(value);
}
void KeePass2VltEntry::setDescription(const char* value) {
    m_description = fromLibText(value);
}
void KeePass2VltEntry::setPassword(const char* value) {
    m_password = fromLibText(value);
}

void KeePass2VltEntry::leaveOut(QString name, qint64 size) {
    // Only a record with something to report is kept. ("", 0) is dropped silently, while ("a.txt",
    // 0) or ("", 12) is recorded.
    if (size != 0 || !name.isEmpty()) {
        m_leftOut.push_back(LeftOutAttachment{std::move(name), size});
    }
}

void KeePass2VltEntry::AddDataFile(PPwEntry entry) {
    const KeePassApi& api = keePassApi();
    // KeePass keeps a zero-length record and an unnamed one for entries without a
    // real attachment; neither is a file worth uploading.
    const auto size = static_cast<qint64>(api.PE_GetBinaryDataLength(entry));
    QString name = fromLibText(api.PE_GetBinaryDesc(entry));
    if (size == 0 || name.isEmpty()) {
        leaveOut(std::move(name), size);
        return;
    }
    m_dataFiles.push_back(std::make_unique<DataFileEntry>(entry));
}

void KeePass2VltEntry::AddDataFiles(PPwEntry entry) {
    const KeePassApi& api = keePassApi();
    // Without the list calls, only the single attachment the entry exposes is considered.
    if (!api.hasAttachmentList()) {
        AddDataFile(entry);
        return;
    }
    const uint32_t count = api.PE_GetBinaryCount(entry);
    for (uint32_t i = 0; i < count; ++i) {
        const auto size = static_cast<qint64>(api.PE_GetBinaryDataLengthN(entry, i));
        QString name = fromLibText(api.PE_GetBinaryDescN(entry, i));
        if (size == 0 || name.isEmpty()) {
            leaveOut(std::move(name), size);
            continue;
        }
        // Each file keeps its library index i, not its position here. If record 1 of 3 is skipped,
        // positions 0 and 1 hold library indexes 0 and 2.
        m_dataFiles.push_back(std::make_unique<DataFileEntry>(entry, i));
    }
}

void KeePass2VltEntry::AddDataFile(std::unique_ptr<DataFileEntry> file) {
    // A null pointer is ignored, so the list never holds an empty slot.
    if (file)
        m_dataFiles.push_back(std::move(file));
}

const DataFileEntry& KeePass2VltEntry::DataFiles(int index) const {
    // An index outside the list throws std::out_of_range naming the index and the count. Asking
    // for index 2 with two files gives "attachment index 2 out of bounds (2)".
    if (index < 0 || index >= DataFilesCount())
        throw std::out_of_range("attachment index " + std::to_string(index) + " out of bounds (" +
                                std::to_string(DataFilesCount()) + ")");
    return *m_dataFiles[static_cast<size_t>(index)];
}

} // namespace keepass
