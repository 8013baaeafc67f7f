#pragma once

#include <QString>

namespace keepass {

// What a status of the KeePass library (SetMasterKey, OpenDatabase) means for
// the person who loads the database, as one sentence of plain English: the
// second line under "Error setting password (#%d)" and "Error opening database
// (#%d)" in the window and in kdb2vlt. Every status the library's header
// lists has its own sentence; an unknown one says so.
// keePass2File: the file is a KeePass 2 database (.kdbx); a wrong key then
// names every part a KeePass 2 key can be made of, and the way out for those
// no importer can supply.
[[nodiscard]] QString StatusReason(int status, bool keePass2File = false);

} // namespace keepass
