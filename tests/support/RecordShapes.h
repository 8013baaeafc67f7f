#pragma once

// The records a list of accounts must become on the server, and the records the
// test server holds, in one shape, so a test compares the two as JSON texts.
// Accounts are in the shape of `kdb2vlt list --json --show-passwords`; an
// attachment is named by its size and SHA-256, a stored upload likewise.

#include <QJsonArray>
#include <QString>

namespace testsupport {

// One record per ticked account without attachments, one per attachment otherwise
// (the second and later named "<title> - file_<n>"), in account order.
QJsonArray ExpectedRecords(const QJsonArray& accounts);
// The test server's "__test/records" answer in the same shape.
QJsonArray StoredRecords(const QJsonArray& serverRecords);
// The expected account list of a shared KeePass 2 sample, e.g. "kdbxweb/demo.kdbx".
QJsonArray ExpectedAccounts(const QString& fixturesDir, const QString& relativeFile);

} // namespace testsupport
