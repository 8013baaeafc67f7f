#pragma once

// The bodies of the record upload and the reading of the server's error bodies.

#include "server/Vlt.h"

#include <QByteArray>
#include <QString>

namespace vlt::detail {

[[nodiscard]] QByteArray accountToJson(const AccountRecord& account);
[[nodiscard]] QByteArray fileToJson(const AccountRecord& account, int index, const QString& accessKey);

// "Address = ", "Login = ", "Password = " lines, each with CRLF, only for non-empty fields.
[[nodiscard]] QString secureNote(const AccountRecord& account);

// The record name of attachment `index`: the title, then " - file_<index + 1>" from the second on.
[[nodiscard]] QString fileRecordName(const QString& title, int index);

// The attachment's name less any folder and drive part, for the multipart's filename; a name
// that ends in a separator gives its last folder, and an empty result gives "attachment".
[[nodiscard]] QString bareFileName(const QString& name);

struct ServerError {
    QString message, subject;
};
// Reads an "err,<message>" text or a JSON {"msg":[{"severity":"ERROR","subject","message"}]};
// false when the body is neither (then `out` is untouched). The body is decoded with `charset`,
// the one its answer declared, when there is one that is known, else as UTF-8.
[[nodiscard]] bool parseServerError(const QByteArray& body, ServerError& out, const QByteArray& charset = {});

} // namespace vlt::detail
