#pragma once

// Opening a KeePass 2 (.kdbx) file into the same Database the 1.x entry points
// hand out: header, key (each composite key in turn), payload, document, then
// the mapping of entries onto groups, texts and attachments. The texts and
// bytes those records point to live in a Content object beside the Database.

#include "Database.h"
#include "KdbxKey.h"
#include "KdbxXml.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kdb::kdbx {

// Everything a KeePass 2 database owns; the Database's records point into it.
struct Content {
    FileBuffer file; // kept only while attachments point into it
    Document doc;
    std::vector<Attachment> attachments; // every entry's, one range per entry
    // The names EntryTexts::protectedNames gave, every entry's: entry i's are
    // [protectedStart[i], protectedStart[i + 1]). Both empty when no entry
    // has one, so a database without protected fields pays nothing per entry.
    std::vector<SecretString> protectedNames;
    std::vector<uint32_t> protectedStart;

    Content() = default;
    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;
    ~Content() = default; // the file buffer wipes itself
};

// True when the file starts with a KeePass 2 signature. Unreadable files and
// files shorter than a signature are not, and take the 1.x path (which
// reports them as it always has).
[[nodiscard]] bool isKdbxFile(const char* path);

// True when the file's first character (after a UTF-8 byte-order mark and
// white space) is '<': a KeePass 2 XML export, or XML that the document
// reader refuses as no KeePass document. Never true of a KeePass database.
[[nodiscard]] bool isXmlExport(const char* path);

// Opens a KeePass 2 XML export (no key: its values are in clear) into `db`
// and `content`, through the same document reader and mapping as a .kdbx
// payload. Statuses: readXmlExport's (KPL_KDBX_XML_PROTECTED for a value left
// encrypted), the file's (KPL_NOFILEACCESS_READ, KPL_NO_MEMORY).
// `choices`: the run's KPL_MAP_* bits, as for openFile.
[[nodiscard]] int openXmlFile(const char* path, Database& db, std::unique_ptr<Content>& content, uint32_t choices = 0);

// Opens `path` (a file isKdbxFile accepted) into `db` and `content`. On failure
// both are left empty. Statuses: those of the header, the key derivation, the
// payload and the document, KPL_INVALID_KEY when no composite key opens the
// file, KPL_KDBX_KEYFILE_HASH for an XML 2.0 key file that failed its check.
// `choices`: the run's KPL_MAP_* bits, for the mapping (KdbxMapping.h).
[[nodiscard]] int openFile(const char* path, const MasterKey& key, const KeyFileKey& keyFile, Database& db,
                           std::unique_ptr<Content>& content, uint32_t choices = 0);
// The same over a file's bytes already in memory; takes ownership of them.
[[nodiscard]] int openBuffer(FileBuffer data, const MasterKey& key, const KeyFileKey& keyFile, Database& db,
                             std::unique_ptr<Content>& content, uint32_t choices = 0);

} // namespace kdb::kdbx
