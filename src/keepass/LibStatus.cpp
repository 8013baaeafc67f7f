/*
 * Turns a status from the KeePass C library into one plain-English sentence for the user. A fixed
 * table pairs each status constant with its sentence, and StatusReason scans it for the given
 * status. One case bypasses the table: a wrong key on a KeePass 2 file gets a longer text that
 * names each part a KeePass 2 key can be made of. A status with no row gets a fixed fallback
 * sentence, so the result is never empty. Nothing is cached or shared between calls.
 */
#include "keepass/LibStatus.h"

#include <KeePassLibC.h>

namespace keepass {

namespace {

// One table row: a KPL_* status and its sentence, held as a UTF-8 string literal so the table is a
// compile-time constant needing no allocation.
struct Reason {
    int status;
    const char* text;
};

// One sentence per status of KeePassLibC.h. Several statuses cannot tell two
// causes apart (a wrong key and a damaged body fail the same check), so the
// sentence names both rather than guess.
constexpr Reason reasons[] = {
    {KPL_INVALID_PARAM, "No password or key file was given, or no database file was named."},
    {KPL_NO_MEMORY, "Not enough memory, or the file is larger than 4 GiB."},
    {KPL_INVALID_KEY, "Wrong master password or key file, or the file is damaged."},
    {KPL_NOFILEACCESS_READ, "The database file cannot be read: it is missing, a folder, or not readable for you."},
    {KPL_INVALID_FILESTRUCTURE, "The file is damaged: the key is right, but its contents are not whole."},
    {KPL_CRYPT_ERROR, "The encryption library on this machine failed its self-test."},
    {KPL_INVALID_FILESIZE, "The file is damaged: it has been cut short."},
    {KPL_INVALID_FILESIGNATURE, "This is not a KeePass database."},
    {KPL_INVALID_FILEHEADER, "The file is too short to be a KeePass database."},
    {KPL_NOFILEACCESS_READ_KEY, "The key file cannot be read: it is missing, a folder, or not readable for you."},
    {KPL_UNSUPPORTED_KDBX, "The file is in a KeePass 2 format this library cannot read."},
    {KPL_UNSUPPORTED_VERSION, "The file is in a KeePass 1 format version this library cannot read."},
    {KPL_UNSUPPORTED_CIPHER, "The file is encrypted with a cipher this library cannot read."},
    {KPL_NOT_SUPPORTED, "The KeePass library does not offer this operation."},
    {KPL_NO_DATABASE, "No database is open."},
    {KPL_KDBX_TRUNCATED, "The file is damaged: it has been cut short."},
    {KPL_KDBX_BAD_HEADER, "The file is damaged: its header is incomplete or malformed."},
    {KPL_KDBX_HEADER_HASH, "The file is damaged: its header does not match its stored checksum."},
    {KPL_KDBX_BLOCK_HASH, "The file is damaged: part of its contents fails its checksum."},
    {KPL_KDBX_UNKNOWN_KDF, "The file uses a key derivation this library cannot read (only AES-KDF and Argon2)."},
    {KPL_KDBX_UNKNOWN_COMPRESSION, "The file uses a compression this library cannot read (only gzip)."},
    {KPL_KDBX_UNKNOWN_INNER_STREAM,
     "The file protects its fields with a cipher this library cannot read (only Salsa20 and ChaCha20)."},
    {KPL_KDBX_KDF_PARAMETERS, "The file's key-derivation settings are out of range."},
    {KPL_KDBX_KDF_MEMORY, "Opening the file needs more memory than this machine has free."},
    {KPL_KDBX_PAYLOAD_TOO_LARGE, "The database is too large: it unpacks to more than 2 GiB."},
    {KPL_KDBX_VALUE_TOO_LARGE, "A single text in the database is larger than 64 MiB."},
    {KPL_KDBX_XML_MALFORMED, "The file is damaged: its contents are not well-formed XML."},
    {KPL_KDBX_XML_DTD, "The file's XML declares a DTD or entities, which are refused."},
    {KPL_KDBX_XML_TOO_DEEP, "The file's XML nests deeper than 1,000 levels."},
    {KPL_KDBX_MISSING_ATTACHMENT, "The file is damaged: an attachment refers to data the database does not hold."},
    {KPL_KDBX_KEYFILE_HASH, "The key file is damaged: its key does not match its stored hash."},
    {KPL_KDBX_BAD_COMPRESSION, "The file is damaged: its compressed data cannot be unpacked."},
    {KPL_KDBX_XML_PROTECTED, "The XML was not exported in clear: it holds protected values still encrypted with "
                             "the database's key. Export the database to XML again with the program that opens it."},
};

} // namespace

QString StatusReason(int status, bool keePass2File) {
    // Some parts of a KeePass 2 key no importer can supply; each has a way out.
    if (status == KPL_INVALID_KEY && keePass2File) {
        // This check must come before the table, which also has a KPL_INVALID_KEY row; with
        // keePass2File false that row's shorter sentence is what the caller gets.
        return QStringLiteral(
            "The key does not open this KeePass 2 database, or the file is damaged. A KeePass 2 key is made of one "
            "or more of: the master password; a key file; a hardware key (YubiKey or similar): export the database "
            "to XML with the program that opens it, then import the XML; the Windows user account: open it in "
            "KeePass on the original Windows account and export it to XML.");
    }
    // A linear scan in which the first row with an equal status wins; a second row with the same
    // status would never be reached. Two statuses, KPL_INVALID_FILESIZE and KPL_KDBX_TRUNCATED,
    // share a sentence, which is fine because rows are matched by status, not text. For example,
    // KPL_INVALID_FILESIGNATURE gives "This is not a KeePass database."
    for (const Reason& reason : reasons) {
        if (reason.status == status)
            return QString::fromUtf8(reason.text);
    }
    // Reached for any status without a row, 0 included, so callers can always append this as the
    // second line of the message.
    return QStringLiteral("The KeePass library gave a status this program does not know.");
}

} // namespace keepass
