/* C interface of the KeePass database library (KeePassLibC32.so), which reads
 * KeePass 1.x (.kdb) and KeePass 2 (.kdbx) databases.
 *
 * The 27 entry points keep the names, argument orders and results of KeePass's
 * own C library, so that a front end written against that library binds to this
 * one unchanged; a KeePass 2 database is seen through them as groups and
 * entries too. Every integer is 32 bits wide. Texts crossing this boundary, in
 * either direction, are NUL-terminated 8-bit text in the locale's codeset
 * (UTF-8 on Linux). No entry point lets a C++ exception escape.
 *
 * Every pointer handed out (entries, groups, texts, attachment bytes) stays
 * valid until the next database is opened in the same manager, or the manager
 * is deleted.
 */
#ifndef KEEPASSLIBC_H
#define KEEPASSLIBC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define KPL_API __declspec(dllexport)
#else
#define KPL_API __attribute__((visibility("default")))
#endif

typedef char* PTChar;
typedef void* PPwEntry;
typedef void* PPwGroup;

/* The group record as callers read it: the name pointer sits at byte offset 8
 * on 32- and 64-bit systems alike. */
typedef struct KplGroupRecord {
    uint32_t uGroupId;
    uint32_t uImageId;
    PTChar pszGroupName;
} KplGroupRecord;

/* Status codes. 1 is success; every other value is an error. Codes 24 and up
 * are refusals of KeePass 2 (.kdbx) files. */
enum {
    KPL_SUCCESS = 1,
    KPL_INVALID_PARAM = 2,
    KPL_NO_MEMORY = 3,
    KPL_INVALID_KEY = 4,                /* wrong key or damaged file */
    KPL_NOFILEACCESS_READ = 5,          /* the database file cannot be read */
    KPL_INVALID_FILESTRUCTURE = 10,     /* damaged records after a good key; KDB header hash */
    KPL_CRYPT_ERROR = 11,               /* the crypto backend failed its self-test or an operation */
    KPL_INVALID_FILESIZE = 12,          /* encrypted part truncated (not whole blocks) */
    KPL_INVALID_FILESIGNATURE = 13,     /* not a KeePass database */
    KPL_INVALID_FILEHEADER = 14,        /* file shorter than its header */
    KPL_NOFILEACCESS_READ_KEY = 15,     /* the key file cannot be read */
    KPL_UNSUPPORTED_KDBX = 18,          /* a KeePass 2 format this library cannot read */
    KPL_UNSUPPORTED_VERSION = 20,       /* a KDB format version this library cannot read */
    KPL_UNSUPPORTED_CIPHER = 21,        /* no AES/Twofish flag (KDB), unknown cipher (KDBX) */
    KPL_NOT_SUPPORTED = 22,             /* operation not offered by this library */
    KPL_NO_DATABASE = 23,               /* no database is open */
    KPL_KDBX_TRUNCATED = 24,            /* the file ends inside its header or its payload */
    KPL_KDBX_BAD_HEADER = 25,           /* a header field missing, of the wrong size, or malformed */
    KPL_KDBX_HEADER_HASH = 26,          /* the header does not match its stored hash */
    KPL_KDBX_BLOCK_HASH = 27,           /* a payload block fails its HMAC or hash */
    KPL_KDBX_UNKNOWN_KDF = 28,          /* not AES-KDF, Argon2d or Argon2id */
    KPL_KDBX_UNKNOWN_COMPRESSION = 29,  /* a compression other than none and gzip */
    KPL_KDBX_UNKNOWN_INNER_STREAM = 30, /* an inner stream other than Salsa20 and ChaCha20 (ARC4 included) */
    KPL_KDBX_KDF_PARAMETERS = 31,       /* key-derivation parameters out of range */
    KPL_KDBX_KDF_MEMORY = 32,           /* Argon2 asks for more memory than this machine can give */
    KPL_KDBX_PAYLOAD_TOO_LARGE = 33,    /* decompressed payload above 2 GiB */
    KPL_KDBX_VALUE_TOO_LARGE = 34,      /* a single text value above 64 MiB */
    KPL_KDBX_XML_MALFORMED = 35,        /* the XML is not well formed */
    KPL_KDBX_XML_DTD = 36,              /* the XML declares a DTD or entities */
    KPL_KDBX_XML_TOO_DEEP = 37,         /* the XML nests deeper than 1,000 levels */
    KPL_KDBX_MISSING_ATTACHMENT = 38,   /* an attachment refers to a pool index that does not exist */
    KPL_KDBX_KEYFILE_HASH = 39,         /* an XML key file 2.0 whose Hash does not match its key */
    KPL_KDBX_BAD_COMPRESSION = 40,      /* the gzip stream is damaged */
    KPL_KDBX_XML_PROTECTED = 41         /* an XML export holds a value left encrypted: not exported in clear */
};

KPL_API PTChar GetKeePassVersionString(void);
KPL_API int32_t InitManager(void** ppManager, int32_t bFirstInstance);
KPL_API int32_t DeleteManager(void* pManager);
/* pszMasterKey: password, or the key file's path when bDiskDrive is set and
 * pszSecondKey is null. bDiskDrive non-zero with pszSecondKey set: password
 * pszMasterKey (may be null or empty) combined with the key file pszSecondKey.
 * pARI and bOverwrite are accepted and ignored. */
KPL_API int32_t SetMasterKey(void* pManager, const char* pszMasterKey, int32_t bDiskDrive, const char* pszSecondKey,
                             const void* pARI, int32_t bOverwrite);
KPL_API uint32_t GetNumberOfEntries(void* pManager);
KPL_API uint32_t GetNumberOfGroups(void* pManager);
KPL_API uint32_t GetNumberOfItemsInGroup(void* pManager, const char* pszGroup);
KPL_API uint32_t GetNumberOfItemsInGroupN(void* pManager, uint32_t idGroup);
KPL_API int32_t NewDatabase(void* pManager);
KPL_API int32_t OpenDatabase(void* pManager, const char* pszFile, void* pRepair);
KPL_API int32_t SaveDatabase(void* pManager, const char* pszFile);
KPL_API PPwEntry GetEntry(void* pManager, uint32_t dwIndex);
KPL_API PPwEntry GetLastEditedEntry(void* pManager);
KPL_API int32_t UnlockEntryPassword(void* pManager, PPwEntry pEntry);
KPL_API uint32_t PE_GetGroupID(PPwEntry pEntry);
KPL_API PTChar PE_GetURL(PPwEntry pEntry);
KPL_API PTChar PE_GetTitle(PPwEntry pEntry);
KPL_API PTChar PE_GetUserName(PPwEntry pEntry);
KPL_API PTChar PE_GetPasswordPtr(PPwEntry pEntry);
KPL_API PTChar PE_GetNotes(PPwEntry pEntry);
KPL_API PPwGroup GetGroup(void* pManager, uint32_t dwIndex);
KPL_API PPwGroup GetGroupById(void* pManager, uint32_t idGroup);
KPL_API PTChar PG_GetName(PPwGroup pGroup);
KPL_API uint32_t GetGroupIdByIndex(void* pManager, uint32_t uGroupIndex);
KPL_API PTChar PE_GetBinaryDesc(PPwEntry pEntry);
KPL_API const uint8_t* PE_GetBinaryData(PPwEntry pEntry);
KPL_API uint32_t PE_GetBinaryDataLength(PPwEntry pEntry);

/* Optional entry points. KeePass's own library has none of these, so a front end
 * looks each one up by name and keeps working when it is missing.
 *
 * GetDatabaseFormat: 1 for a KeePass 1.x (.kdb) database, 2 for a KeePass 2
 * (.kdbx) database, 3 for a KeePass 2 XML export (opened without a key), 0
 * when none is open.
 * GetRootGroupUuid: the 16-byte UUID of a KeePass 2 database's root group,
 * which KeePass keeps across saves (new seeds at each save change the file's
 * bytes, not this), so it names the database whatever its file; a copy has
 * the same, and so has the database's KeePass 2 XML export. Null for a 1.x database (which has no such field), when
 * none is open, or when the root group's UUID is missing, all zero or does not decode to 16 bytes. PE_GetUuid: the
 * entry's 16-byte UUID (both formats), or null when the entry has none: its UUID field is missing, or in a KeePass 2
 * file does not decode to 16 bytes. PE_GetBinaryCount and the ...N functions: every attachment of the entry in stored
 * order (0 or 1 for a 1.x entry; index 0 is what PE_GetBinaryDesc, PE_GetBinaryData and PE_GetBinaryDataLength return).
 * Out-of-range indexes give null and 0. PE_GetBinarySha256N: the 32-byte SHA-256 of an attachment whose bytes the
 * library did not keep because no upload can carry them (more than 15,000,000
 * bytes): PE_GetBinaryDataN is then null and PE_GetBinaryDataLengthN its true
 * size. Null for every other attachment, whose bytes are there to hash.
 * PE_IsInRecycleBin: non-zero when the group holding the entry, or a group above
 * it, is the database's recycle bin (always 0 for 1.x).
 *
 * PE_GetGroupPath: the path of the group holding the entry: the names from the
 * top group down to that group, joined by "/", where a "/" inside a name is
 * written "\/" and a backslash "\\" (so a bare "/" always separates two
 * names, and a backslash always escapes the character after it). A KeePass 1.x
 * file's top groups are those of level 0; a KeePass 2 file's are the children
 * of its root group, which no path names: an entry directly in the root has the
 * empty path. Null when the entry's group is not found (a 1.x entry whose group
 * id names no group), or its path would pass the 256 MiB that all paths share.
 * Every entry of a group shares one text.
 *
 * What of an entry no account field holds (each 0 for a null entry):
 * PE_GetHistoryCount: the number of History versions of a KeePass 2 entry
 * (always 0 for 1.x).
 * PE_HasOwnIcon: non-zero when the entry shows a custom icon (KeePass 2), or a
 * standard icon other than the first, which KeePass gives every new entry.
 * PE_GetExpiry: non-zero when the entry expires, and then *pUnixSecondsUtc
 * (when not null) is the time, in seconds since 1970-01-01 UTC. KeePass 2:
 * Times/Expires is True and Times/ExpiryTime is readable. 1.x: the expiry
 * field holds a valid time other than KeePass's "never" (2999-12-28
 * 23:59:59); the file stores local time, read in this process's time zone.
 * PE_HasOwnAutoType: non-zero when a KeePass 2 entry has its own auto-type
 * default sequence or window associations (always 0 for 1.x, whose
 * auto-type lives in the notes).
 * PE_HasPasskey: non-zero when a KeePass 2 entry has a
 * KPEX_PASSKEY_RELYING_PARTY field (always 0 for 1.x).
 * PE_GetNotesFacts: what the extra lines of a KeePass 2 entry's notes hold or
 * leave as plain lines, as KPL_NOTES_* bits (always 0 for 1.x).
 *
 * For a KeePass 2 entry the five standard texts are already mapped for a
 * front end written for 1.x: field references resolved, and the notes carry
 * the custom fields and the entry's tags as extra lines, its TOTP secrets as
 * "TOTP: " otpauth:// lines and its expiry as an "Expires: " line.
 *
 * SetMappingOptions: the choices of the next OpenDatabase calls in this
 * manager, KPL_MAP_* bits (0, the default, is the mapping as written: passkeys
 * not carried, no previous passwords, protected fields carried). KPL_SUCCESS;
 * KPL_INVALID_PARAM for a null manager or a bit this library does not know
 * (the choices then stay as they were).
 * GetProtectedFieldCount and GetProtectedFieldName: the names of the
 * entry's protected custom fields that the notes hold as "Name: value"
 * lines, in stored order; under KPL_MAP_LEAVE_PROTECTED_FIELDS, the ones left
 * out of them. 0 and null for an entry of another manager or database, an
 * index out of range, and every 1.x entry. */
KPL_API uint32_t GetDatabaseFormat(void* pManager);
KPL_API const uint8_t* GetRootGroupUuid(void* pManager);
KPL_API const uint8_t* PE_GetUuid(PPwEntry pEntry);
KPL_API uint32_t PE_GetBinaryCount(PPwEntry pEntry);
KPL_API PTChar PE_GetBinaryDescN(PPwEntry pEntry, uint32_t uIndex);
KPL_API const uint8_t* PE_GetBinaryDataN(PPwEntry pEntry, uint32_t uIndex);
KPL_API uint32_t PE_GetBinaryDataLengthN(PPwEntry pEntry, uint32_t uIndex);
KPL_API int32_t PE_IsInRecycleBin(PPwEntry pEntry);
KPL_API const uint8_t* PE_GetBinarySha256N(PPwEntry pEntry, uint32_t uIndex);
KPL_API PTChar PE_GetGroupPath(PPwEntry pEntry);
KPL_API uint32_t PE_GetHistoryCount(PPwEntry pEntry);
KPL_API int32_t PE_HasOwnIcon(PPwEntry pEntry);
KPL_API int32_t PE_GetExpiry(PPwEntry pEntry, int64_t* pUnixSecondsUtc);
KPL_API int32_t PE_HasOwnAutoType(PPwEntry pEntry);
KPL_API int32_t PE_HasPasskey(PPwEntry pEntry);
KPL_API uint32_t PE_GetNotesFacts(PPwEntry pEntry);
KPL_API int32_t SetMappingOptions(void* pManager, uint32_t uFlags);
KPL_API uint32_t GetProtectedFieldCount(void* pManager, PPwEntry pEntry);
KPL_API PTChar GetProtectedFieldName(void* pManager, PPwEntry pEntry, uint32_t uIndex);

/* Bits of SetMappingOptions (macros, not the status enum: they are no status). */
#define KPL_MAP_CARRY_PASSKEYS 1u         /* KPEX_PASSKEY_* fields as plain lines, no "Passkey:" line */
#define KPL_MAP_HISTORY_PASSWORDS 2u      /* "Previous password (YYYY-MM-DD): " lines */
#define KPL_MAP_LEAVE_PROTECTED_FIELDS 4u /* protected custom fields left out of the notes */

/* Bits of PE_GetNotesFacts. */
#define KPL_NOTES_EXPIRES 1u         /* an "Expires: " line holds the expiry */
#define KPL_NOTES_TOTP_CONFLICT 2u   /* TOTP fields that give different secrets: one line each */
#define KPL_NOTES_TOTP_UNREADABLE 4u /* TOTP fields that do not read: kept as plain lines */

/* A KeePass 2 XML export (a file whose root element is KeePassFile) opens with
 * OpenDatabase and no key: SetMasterKey is not needed, and a key given is not
 * used. GetDatabaseFormat is then 3.
 * PE_GetBinaryNotInFileCount and PE_GetBinaryNotInFileDescN: the attachments of
 * the entry whose bytes the export does not hold (an export of a KDBX 4
 * database refers to a pool it does not write), by name, in stored order;
 * they are not among PE_GetBinaryCount's. 0 and null for every other file. */
KPL_API uint32_t PE_GetBinaryNotInFileCount(PPwEntry pEntry);
KPL_API PTChar PE_GetBinaryNotInFileDescN(PPwEntry pEntry, uint32_t uIndex);

#ifdef __cplusplus
}
#endif

#endif /* KEEPASSLIBC_H */
