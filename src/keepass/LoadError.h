#pragma once

#include <QString>

namespace keepass {

// Why a database could not be read. The binding and the reader report it as a
// value and show nothing: each front end decides how the text reaches the user.
struct LoadError {
    enum class Kind {
        LibraryMissing, // the library file could not be loaded: "Cannot load %s"
        LibraryInvalid, // it loaded but lacks an entry point: "File "%s" is not valid ..."
        Key,            // the library refused the key: "Error setting password (#%d)"
        Open,           // the library could not open the database: "Error opening database (#%d)"
    };

    Kind kind = Kind::Open;
    // The library's status for Key and Open; 0 when the library itself failed.
    int status = 0;
    // The message for the user. For Key and Open a second line says what the
    // status means (StatusReason, LibStatus.h).
    QString text;

    [[nodiscard]] bool libraryFailed() const { return kind == Kind::LibraryMissing || kind == Kind::LibraryInvalid; }
};

} // namespace keepass
