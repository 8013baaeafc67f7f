#include "import/EntryContent.h"

#include <QCryptographicHash>
#include <QtEndian>

namespace importer {

namespace {

// Each part goes with its length first, so no two different entries give
// the same bytes to hash.
class ContentHasher {
public:
    void add(QByteArrayView bytes) {
        addNumber(static_cast<quint64>(bytes.size()));
        m_hash.addData(bytes);
    }
    // The password is among the texts: its copy is wiped once hashed.
    void add(const QString& text) {
        QByteArray bytes = text.toUtf8();
        add(QByteArrayView(bytes));
        bytes.fill('\0');
    }
    void addNumber(quint64 value) {
        const quint64 le = qToLittleEndian(value);
        m_hash.addData(QByteArrayView(reinterpret_cast<const char*>(&le), sizeof le));
    }
    [[nodiscard]] QByteArray result() const { return m_hash.result(); }

private:
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
};

} // namespace

QByteArray EntryContentHash(const keepass::KeePass2VltEntry& account, const QList<ReceiptAttachment>& attachments) {
    ContentHasher hasher;
    hasher.add(QByteArrayView("keepasstovlt entry 1"));
    hasher.add(account.EntryTitle());
    hasher.add(account.UserName());
    hasher.add(account.URL());
    hasher.add(account.Password());
    hasher.add(account.Notes());
    hasher.add(account.Description());
    hasher.add(account.GroupPath());
    hasher.addNumber(static_cast<quint64>(attachments.size()));
    for (const ReceiptAttachment& attachment : attachments) {
        hasher.add(attachment.name);
        hasher.addNumber(static_cast<quint64>(attachment.size));
        hasher.add(QByteArrayView(attachment.sha256));
    }
    return hasher.result();
}

} // namespace importer
