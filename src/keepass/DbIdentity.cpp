#include "keepass/DbIdentity.h"

#include <QCryptographicHash>
#include <QFile>
#include <QtEndian>

namespace keepass {

QByteArray DatabaseIdentity(const QString& dbFileName) {
    QFile file(dbFileName);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray prefix = file.read(IdentityPrefixBytes);
    const qint64 size = file.size();
    if (size < 0 || (prefix.isEmpty() && size > 0)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(prefix);
    // The size as 8 little-endian bytes, so the value does not depend on the machine.
    const quint64 sizeLe = qToLittleEndian(static_cast<quint64>(size));
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(&sizeLe), sizeof sizeLe));
    return hash.result();
}

} // namespace keepass
