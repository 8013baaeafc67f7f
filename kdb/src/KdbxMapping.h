#pragma once

// How a KeePass 2 entry's texts become what the 1.x entry points hand out:
// field references {REF:X@I:H} resolved, then the custom fields and the entry's
// tags folded into the notes as extra lines: the TOTP lines first (KdbxTotp),
// then the custom fields they left, the expiry, the tags. Works on plain data, so it can be
// tested without a file.

#include "KdbxUtil.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kdb::kdbx {

struct CustomField {
    SecretString key;
    SecretString value;
    bool isProtected = false; // its Value was stored Protected="True"
};

// One History version's password, read only when a run asks for old passwords.
struct PreviousPassword {
    uint64_t modified = 0; // its LastModificationTime, as parseTime gives it
    SecretString password;
};

// One entry's texts as stored (protected values already decrypted).
struct EntryTexts {
    std::array<uint8_t, 16> uuid{};
    bool hasUuid = false; // a UUID element that decodes to 16 bytes
    // What the folding of the notes found in the TOTP fields, for the receipt.
    bool totpConflict = false;   // readable schemes that give different secrets
    bool totpUnreadable = false; // a scheme present but not readable
    SecretString title;
    SecretString url;
    SecretString username;
    SecretString password;
    SecretString notes;
    std::vector<CustomField> custom; // every other string field, in stored order
    SecretString tags;               // the entry's own Tags element, as stored
    // Times/ExpiryTime (seconds since 0001-01-01 UTC, plus 1) when
    // Times/Expires is True and the time reads; 0: no "Expires:" line.
    uint64_t expiry = 0;
    std::vector<PreviousPassword> history; // in stored order (KPL_MAP_HISTORY_PASSWORDS only)
    // Filled by mapEntries: the protected custom fields that rule 5 wrote
    // into the notes, or, under KPL_MAP_LEAVE_PROTECTED_FIELDS, left out.
    std::vector<SecretString> protectedNames;

    void wipeAll();
};

// References may nest this deep; one at the next level stays as written.
constexpr int kMaxReferenceLevel = 10;
// A mapped text may not grow past this (a single text value's limit) ...
constexpr size_t kMaxMappedText = size_t{64} << 20;
// ... nor may resolving take more work than this over the whole database
// (bytes scanned and copied, and kReferenceCost for each reference followed):
// references that multiply at every level are refused instead of running for
// hours.
constexpr uint64_t kMaxReferenceWork = uint64_t{1} << 30;
constexpr uint64_t kReferenceCost = 64;

// Resolves the references of every standard and custom field and folds the
// notes, in place, for all entries at once (a reference reads its target's
// texts as stored). `choices` are the run's KPL_MAP_* bits (KeePassLibC.h).
// KPL_SUCCESS, or KPL_KDBX_VALUE_TOO_LARGE when a text or the work would pass
// the limits above.
[[nodiscard]] int mapEntries(std::vector<EntryTexts>& entries, uint32_t choices = 0);

} // namespace kdb::kdbx
