/*
 * Helpers shared by the KeePass tests. They bring the sample tables and paths into keepass::test,
 * and they turn a loaded account list into JSON shaped like the expected files, so a test can
 * compare a whole load with one comparison of two arrays.
 */
#pragma once

#include "keepass/Account.h"

#include "SampleDatabases.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <utility>
#include <vector>

namespace keepass::test {

// The sample tables and paths come from tests/support.
using namespace testsupport;

// The accounts in the shape of the expected files.
inline QJsonArray accountsToJson(const AccountList& accounts) {
    // Accounts keep their order, and each one's attachments keep their index order, so any
    // reordering in the reader shows up as a mismatch.
    QJsonArray out;
    for (const auto& a : accounts) {
        QJsonArray files;
        for (int i = 0; i < a->DataFilesCount(); ++i) {
            const DataFileEntry& f = a->DataFiles(i);
            // The bytes are copied only so they can be hashed; the JSON records name, size and a
            // SHA-256 hex digest rather than the content itself.
            const QByteArray bytes(reinterpret_cast<const char*>(f.Ptr()), static_cast<qsizetype>(f.Size()));
            files.append(QJsonObject{
                {QStringLiteral("name"), f.Name()},
                {QStringLiteral("size"), static_cast<double>(f.Size())},
                {QStringLiteral("sha256"),
                 QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())}});
        }
        out.append(QJsonObject{{QStringLiteral("title"), a->Title()},
                               {QStringLiteral("url"), a->URL()},
                               {QStringLiteral("username"), a->UserName()},
                               {QStringLiteral("password"), a->Password()},
                               {QStringLiteral("notes"), a->Notes()},
                               {QStringLiteral("tags"), a->Tags()},
                               {QStringLiteral("selected"), a->Selected()},
                               {QStringLiteral("attachments"), files}});
    }
    return out;
}

} // namespace keepass::test
