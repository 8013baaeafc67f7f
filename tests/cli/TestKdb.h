#pragma once

// The KeePass 1.x databases the command-line tests write for themselves: one
// master password, and few key rounds so that a run spends its time on what
// the test is about.

#include "KdbWriter.h"

#include <QString>

namespace clitest {

inline constexpr const char* kMasterPassword = "master";

[[nodiscard]] inline bool writeKdb(const QString& path, const kdbwriter::Database& db) {
    return kdbwriter::writeFile(path.toStdString(), db,
                                kdbwriter::Options{kMasterPassword, kdbwriter::Cipher::Aes, 10, ""});
}

} // namespace clitest
