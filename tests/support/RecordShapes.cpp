/*
 * Builds JSON records in one shape from two sides: from an account list, the records the import
 * should produce, and from the test server's records, what was actually stored, with each upload
 * reduced to its decoded size and SHA-256. ExpectedAccounts loads an account list from a sample
 * folder's expected or expected-extras JSON. The three functions share no state and may be called
 * in any order.
 */
#include "RecordShapes.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace testsupport {

QJsonArray ExpectedRecords(const QJsonArray& accounts) {
    QJsonArray want;
    for (const QJsonValue value : accounts) {
        const QJsonObject account = value.toObject();
        // An account without a "selected" value reads as false and is skipped like an unticked
        // one.
        if (!account.value(QStringLiteral("selected")).toBool()) {
            continue;
        }
        const QString title = account.value(QStringLiteral("title")).toString();
        const QJsonArray files = account.value(QStringLiteral("attachments")).toArray();
        // An account gets its own account record only when it has no attachments. Otherwise it
        // becomes only file records, each repeating the notes and tags but carrying no url, login
        // name or password.
        if (files.isEmpty()) {
            want.append(QJsonObject{{QStringLiteral("kind"), QStringLiteral("account")},
                                    {QStringLiteral("name"), title},
                                    {QStringLiteral("serverAddress"), account.value(QStringLiteral("url"))},
                                    {QStringLiteral("loginName"), account.value(QStringLiteral("username"))},
                                    {QStringLiteral("password"), account.value(QStringLiteral("password"))},
                                    {QStringLiteral("note"), account.value(QStringLiteral("notes"))},
                                    {QStringLiteral("tags"), account.value(QStringLiteral("tags"))}});
        }
        // Attachment order gives the names: title "Bank" with three files yields "Bank", "Bank -
        // file_2", "Bank - file_3".
        for (int j = 0; j < files.size(); ++j) {
            const QJsonObject file = files[j].toObject();
            want.append(
                QJsonObject{{QStringLiteral("kind"), QStringLiteral("file")},
                            {QStringLiteral("name"), j == 0 ? title : title + QStringLiteral(" - file_%1").arg(j + 1)},
                            {QStringLiteral("file"), file.value(QStringLiteral("name"))},
                            {QStringLiteral("note"), account.value(QStringLiteral("notes"))},
                            {QStringLiteral("tags"), account.value(QStringLiteral("tags"))},
                            {QStringLiteral("size"), file.value(QStringLiteral("size"))},
                            {QStringLiteral("sha256"), file.value(QStringLiteral("sha256"))}});
        }
    }
    return want;
}

QJsonArray StoredRecords(const QJsonArray& serverRecords) {
    QJsonArray got;
    for (const QJsonValue value : serverRecords) {
        const QJsonObject record = value.toObject();
        const QJsonObject fields = record.value(QStringLiteral("fields")).toObject();
        const QString kind = record.value(QStringLiteral("kind")).toString();
        QJsonObject seen{{QStringLiteral("kind"), kind},
                         {QStringLiteral("name"), fields.value(QStringLiteral("name"))},
                         {QStringLiteral("note"), fields.value(QStringLiteral("note"))},
                         {QStringLiteral("tags"), fields.value(QStringLiteral("tags"))}};
        // Every kind other than "account" is read as a file record, so the file, size and sha256
        // come from its upload.
        if (kind == QStringLiteral("account")) {
            seen.insert(QStringLiteral("serverAddress"), fields.value(QStringLiteral("serverAddress")));
            seen.insert(QStringLiteral("loginName"), fields.value(QStringLiteral("loginName")));
            seen.insert(QStringLiteral("password"), fields.value(QStringLiteral("password")));
        } else {
            // A record with no upload or no dataBase64 decodes to no bytes, so its size is 0.
            const QByteArray bytes = QByteArray::fromBase64(record.value(QStringLiteral("upload"))
                                                                .toObject()
                                                                .value(QStringLiteral("dataBase64"))
                                                                .toString()
                                                                .toLatin1());
            seen.insert(QStringLiteral("file"), fields.value(QStringLiteral("file")));
            seen.insert(QStringLiteral("size"), static_cast<double>(bytes.size()));
            seen.insert(QStringLiteral("sha256"),
                        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
        }
        got.append(seen);
    }
    return got;
}

QJsonArray ExpectedAccounts(const QString& fixturesDir, const QString& relativeFile) {
    QString name = relativeFile;
    // Slashes become "--" before the last dot is cut, so "kdbxweb/demo.kdbx" becomes
    // "kdbxweb--demo" and then "kdbxweb--demo.accounts.json".
    name.replace(QLatin1Char('/'), QStringLiteral("--"));
    name.chop(name.size() - name.lastIndexOf(QLatin1Char('.')));
    name += QStringLiteral(".accounts.json");
    // As SampleDatabases.h's expectedAccountsPath: expected-extras/ first.
    QString path = fixturesDir + QStringLiteral("/expected-extras/") + name;
    if (!QFileInfo::exists(path)) {
        path = fixturesDir + QStringLiteral("/expected/") + name;
    }
    QFile file(path);
    // A missing or unreadable file gives an empty array, and so does JSON that is not an array at
    // its top.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).array();
}

} // namespace testsupport
