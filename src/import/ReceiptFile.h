#pragma once

// The receipt as a document: version 1 of its JSON, written atomically. It
// names what became of every entry and holds no password, key or secret value.

#include "import/ImportRun.h"
#include "import/Receipt.h"
#include "import/Session.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace importer {

inline constexpr int ReceiptVersion = 1;

struct Receipt {
    bool dryRun = false;
    QString tool;           // "KeePassToVLT 2.92"
    QString databaseFile;   // the file's name, without its folder
    QString databaseFormat; // DatabaseFormatName
    QString serverUrl;
    QString user;
    QString domain;
    QDateTime started;
    QDateTime finished;
    // The run's waits for a busy server (429, 503) and their time in whole
    // seconds ("server_busy").
    int busyWaits = 0;
    qint64 busyWaitedSeconds = 0;
    // The safebox the entries went to (or would go to); empty before one was found.
    QString targetName;
    QString targetId;
    // Groups were routed to safeboxes: each entry names its own target
    // (ReceiptEntry::targetName, targetId), or null.
    bool routed = false;
    ReceiptEntries entries;
    // A dry run's receipt (ReceiptOfPlan) holds its plan in place of entries:
    // every account's fate and the list the plan was made for, which must
    // outlive the receipt. Its entries are made one at a time as it is
    // written: a plan lists every entry of the database and is needed for
    // nothing else, so the entries are never held all at once.
    QList<PlannedAccount> plan;
    const keepass::AccountList* plannedAccounts = nullptr;
};

// "KeePassToVLT" and the major and minor version.
[[nodiscard]] QString ReceiptToolName();

// "KeePass 1.x", "KeePass 2 (KDBX 4.1)" from the file's signature, "KeePass 2
// XML export" for XML whose root element is KeePassFile; empty when
// the file cannot be read or is neither.
[[nodiscard]] QString DatabaseFormatName(const QString& path);

// The server's address as the receipt gives it: without a user name,
// password, query or fragment written into it; empty when it is no address.
[[nodiscard]] QString ReceiptServerAddress(const QString& url);

// The receipt of a run of the database at databasePath, sent with settings
// (with dryRun and no entries, the head of a plan's: ReceiptOfPlan). Of the
// settings only the address, the user and the domain are taken.
[[nodiscard]] Receipt ReceiptOf(const ImportResult& result, const ServerSettings& settings, const QString& databasePath,
                                bool dryRun);

// The receipt of a dry run: the plan's target and every account's fate, the
// entries made from accounts (the list the plan was made for) as the receipt
// is written.
[[nodiscard]] Receipt ReceiptOfPlan(const ImportPlan& plan, const keepass::AccountList& accounts,
                                    const ServerSettings& settings, const QString& databasePath);

// Version 1 of the receipt as JSON text (UTF-8), members in a fixed order.
[[nodiscard]] QByteArray ReceiptJson(const Receipt& receipt);

// Why a receipt cannot be written at path, found out without writing it (the
// folder must exist and take a new file, and path must not be a folder);
// empty when it can.
[[nodiscard]] QString ReceiptPathProblem(const QString& path);

// Writes the receipt to path through a temporary file in the same folder,
// flushed to disk and renamed over path, so that path holds either the old
// file or the whole new one. Readable by its owner alone when new. Empty on
// success, else why it failed.
[[nodiscard]] QString WriteReceipt(const Receipt& receipt, const QString& path);

} // namespace importer
