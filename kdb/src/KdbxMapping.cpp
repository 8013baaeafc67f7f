/*
 * Rewrites decrypted KeePass 2 entry texts in place. A Resolver, built only when needed, expands
 * {REF:...} references in every standard and custom field against the entries' texts as stored.
 * Only after every field is resolved are the results swapped in. Then foldNotes appends TOTP
 * lines, a passkey summary, the remaining custom fields, the expiry, older passwords and tags to
 * each entry's notes. The Resolver shares one work counter across all fields and keeps a stack of
 * the fields being expanded, so multiplying references stop with an error and cyclic ones stay as
 * written.
 */
#include "KdbxMapping.h"

#include "KdbxTotp.h"

#include <KeePassLibC.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kdb::kdbx {
namespace {

// Indices of the five standard fields; standardField and fieldRef map them to EntryTexts members,
// and kStandardCount bounds the field loop in mapEntries.
enum Field : int { kTitle, kUserName, kPassword, kUrl, kNotes, kStandardCount };

// {REF:X@I:H}: 5 + 1 + 3 + 32 + 1 characters.
constexpr size_t kRefSize = 42;

// Maps a reference's field letter case-insensitively, since c | 0x20 lowercases ASCII letters: T,
// U, P, A (the URL) and N; any other character gives -1 and the reference is not parsed.
int fieldOfLetter(char c) {
    switch (c | 0x20) {
    case 't':
        return kTitle;
    case 'u':
        return kUserName;
    case 'p':
        return kPassword;
    case 'a':
        return kUrl;
    case 'n':
        return kNotes;
    default:
        return -1;
    }
}

// Value of one hex digit in either case, or -1 for anything else.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char l = static_cast<char>(c | 0x20);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// A reference at `p` (with at least kRefSize characters): its field and UUID.
bool parseRef(const char* p, int& field, std::array<uint8_t, 16>& uuid) {
    if (p[0] != '{' || (p[1] | 0x20) != 'r' || (p[2] | 0x20) != 'e' || (p[3] | 0x20) != 'f' || p[4] != ':' ||
        p[6] != '@' || (p[7] | 0x20) != 'i' || p[8] != ':' || p[41] != '}') {
        return false;
    }
    field = fieldOfLetter(p[5]);
    if (field < 0) {
        return false;
    }
    // Each UUID byte comes from two digits, high first: "0A" at positions 9 and 10 gives uuid[0] =
    // 0x0A.
    for (size_t i = 0; i < 16; ++i) {
        const int hi = hexValue(p[9 + 2 * i]);
        const int lo = hexValue(p[10 + 2 * i]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        uuid[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return true;
}

// Hash for the UUID index: the two 8-byte halves are read with memcpy, so no alignment is needed,
// and the second half is multiplied before the XOR so both halves affect the result.
struct UuidHash {
    size_t operator()(const std::array<uint8_t, 16>& u) const {
        uint64_t a = 0;
        uint64_t b = 0;
        std::memcpy(&a, u.data(), 8);
        std::memcpy(&b, u.data() + 8, 8);
        return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
    }
};

// Stored standard text for a Field value; any value not listed falls to notes, so callers pass
// only 0..kNotes.
const SecretString& standardField(const EntryTexts& e, int field) {
    switch (field) {
    case kTitle:
        return e.title;
    case kUserName:
        return e.username;
    case kPassword:
        return e.password;
    case kUrl:
        return e.url;
    default:
        return e.notes;
    }
}

// Cheap test before a Resolver is built: looks only at '{' positions where a whole 42-character
// reference still fits and accepts on a "{REF:" prefix in any case. A 42-character text is checked
// at position 0 only; a false match costs little because expand copies non-references unchanged.
bool mayHoldReference(const SecretString& s) {
    if (s.size() < kRefSize) {
        return false;
    }
    const char* p = s.data();
    const char* end = p + s.size() - kRefSize + 1;
    // end is one past the last possible start, so p[1]..p[4] stay inside the text.
    while ((p = static_cast<const char*>(std::memchr(p, '{', static_cast<size_t>(end - p)))) != nullptr) {
        if ((p[1] | 0x20) == 'r' && (p[2] | 0x20) == 'e' && (p[3] | 0x20) == 'f' && p[4] == ':') {
            return true;
        }
        ++p;
    }
    return false;
}

// The index, the frame stack and the work counter live across calls; m_work is never reset, so
// kMaxReferenceWork bounds all resolving done by one Resolver, which mapEntries shares over the
// whole database.
class Resolver {
public:
    explicit Resolver(const std::vector<EntryTexts>& entries) : m_entries(entries) {
        m_index.reserve(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            // The first entry with a UUID wins; an entry without one (its
            // zeros are no identity) cannot be referred to.
            if (entries[i].hasUuid) {
                m_index.emplace(entries[i].uuid, i);
            }
        }
    }

    // Resolves `text`, a field of entry `entry` (`field` < 0 for a custom
    // field, which nothing can refer to), into `out`.
    int resolve(size_t entry, int field, const SecretString& text, SecretString& out) {
        // Each call starts a fresh chain with the field being resolved as frame 0, so a reference
        // leading back to it, directly or through others, counts as a cycle; a custom field's -1
        // never equals a reference's field.
        out.clear();
        m_depth = 0;
        push(entry, field);
        return expand(text, 1, out);
    }

private:
    struct Frame {
        size_t entry;
        int field;
    };

    // The stack holds frame 0 plus one frame per followed level, at most kMaxReferenceLevel + 1,
    // since expand pushes only while level is at most kMaxReferenceLevel.
    void push(size_t entry, int field) { m_stack[m_depth++] = {entry, field}; }

    // Scans the current path only: the same target may be expanded again by a sibling reference,
    // so the work counter, not this check, stops references that multiply.
    bool beingResolved(size_t entry, int field) const {
        for (int i = 0; i < m_depth; ++i) {
            if (m_stack[i].entry == entry && m_stack[i].field == field) {
                return true;
            }
        }
        return false;
    }

    // Counts n as work even when refusing; refuses when the output would pass kMaxMappedText or
    // the shared work would pass kMaxReferenceWork, leaving out unchanged.
    int append(SecretString& out, const char* p, size_t n) {
        m_work += n;
        if (out.size() + n > kMaxMappedText || m_work > kMaxReferenceWork) {
            return KPL_KDBX_VALUE_TOO_LARGE;
        }
        out.append(p, n);
        return KPL_SUCCESS;
    }

    // References written in `text` are at `level`.
    int expand(const SecretString& text, int level, SecretString& out) {
        const char* p = text.data();
        const char* end = p + text.size();
        // Scanning counts as work too, on top of the bytes append copies.
        m_work += text.size();
        while (p < end) {
            const char* brace = static_cast<const char*>(std::memchr(p, '{', static_cast<size_t>(end - p)));
            if (brace == nullptr) {
                return append(out, p, static_cast<size_t>(end - p));
            }
            if (const int st = append(out, p, static_cast<size_t>(brace - p)); st != KPL_SUCCESS) {
                return st;
            }
            p = brace;
            int field = -1;
            std::array<uint8_t, 16> uuid{};
            // A '{' that starts no valid reference, or sits too close to the end for one, is
            // copied alone and the scan resumes right after it, so "{{REF:...}" still finds the
            // reference at the second brace.
            if (static_cast<size_t>(end - p) < kRefSize || !parseRef(p, field, uuid)) {
                if (const int st = append(out, p, 1); st != KPL_SUCCESS) {
                    return st;
                }
                ++p;
                continue;
            }
            // Level counts nesting: the field's own text is level 1 and a target's text one more,
            // so ten nested references resolve and one found at level 11 is copied.
            const auto target = m_index.find(uuid);
            if (level > kMaxReferenceLevel || target == m_index.end() || beingResolved(target->second, field)) {
                // Too deep, unknown, or a cycle: the reference stays as written.
                if (const int st = append(out, p, kRefSize); st != KPL_SUCCESS) {
                    return st;
                }
            } else {
                // Following a reference costs kReferenceCost on top of its bytes, so chains of
                // empty targets still count; the target's stored text is expanded straight into
                // out, and its frame is popped before any error returns.
                m_work += kReferenceCost;
                push(target->second, field);
                const int st = expand(standardField(m_entries[target->second], field), level + 1, out);
                --m_depth;
                if (st != KPL_SUCCESS) {
                    return st;
                }
            }
            // A followed and a copied reference both consume exactly 42 characters.
            p += kRefSize;
        }
        return KPL_SUCCESS;
    }

    const std::vector<EntryTexts>& m_entries;
    std::unordered_map<std::array<uint8_t, 16>, size_t, UuidHash> m_index;
    Frame m_stack[kMaxReferenceLevel + 2]{};
    int m_depth = 0;
    // Bytes scanned, bytes appended and per-reference costs since construction.
    uint64_t m_work = 0;
};

// One resolved text waiting to be swapped in; custom is read only when field is -1.
struct Replacement {
    size_t entry;
    int field;     // standard field, or -1 for a custom one
    size_t custom; // index of the custom field
    SecretString text;
};

// Writable counterpart of standardField; for -1 it reaches custom[custom].value, so custom must be
// in range then.
SecretString& fieldRef(EntryTexts& e, int field, size_t custom) {
    switch (field) {
    case kTitle:
        return e.title;
    case kUserName:
        return e.username;
    case kPassword:
        return e.password;
    case kUrl:
        return e.url;
    case kNotes:
        return e.notes;
    default:
        return e.custom[custom].value;
    }
}

// A time as the reader keeps it (seconds since 0001-01-01 UTC, plus 1) in
// UTC: "YYYY-MM-DD", and " HH:MM" after it when withMinute.
void appendUtcTime(SecretString& out, uint64_t stored, bool withMinute) {
    // Stored 0 and 1 both give 0001-01-01 00:00.
    const uint64_t seconds = stored > 0 ? stored - 1 : 0;
    // Days since 0000-03-01, a year that starts after its leap day (0001-01-01 is day 306).
    const uint64_t z = seconds / 86400 + 306;
    // Counts in 400-year eras of 146097 days; yoe is the year of the era, doy the day from March
    // 1, mp the month with March as 0. Example: stored 1 gives seconds 0, z 306, doe 306, yoe 0,
    // doy 306, mp 10, day 1, month 1, year 1.
    const uint64_t era = z / 146097;
    const uint64_t doe = z - era * 146097;
    const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const uint64_t mp = (5 * doy + 2) / 153;
    const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    const uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const uint64_t minutes = seconds % 86400 / 60;
    // 48 bytes hold the output even with 20-digit years; a negative snprintf result appends
    // nothing.
    char text[48];
    const int n =
        withMinute ? std::snprintf(text, sizeof text, "%04llu-%02llu-%02llu %02llu:%02llu",
                                   static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                                   static_cast<unsigned long long>(day), static_cast<unsigned long long>(minutes / 60),
                                   static_cast<unsigned long long>(minutes % 60))
                   : std::snprintf(text, sizeof text, "%04llu-%02llu-%02llu", static_cast<unsigned long long>(year),
                                   static_cast<unsigned long long>(month), static_cast<unsigned long long>(day));
    out.append(text, n > 0 ? static_cast<size_t>(n) : 0);
}
// Byte-wise prefix test, case-sensitive.
bool startsWith(const SecretString& s, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return s.size() >= n && std::memcmp(s.data(), prefix, n) == 0;
}

// Key prefix of the passkey fields that the single summary line replaces.
constexpr char kPasskeyPrefix[] = "KPEX_PASSKEY_";

// First custom field whose key equals key exactly, or null.
const CustomField* findField(const EntryTexts& e, const char* key) {
    for (const CustomField& f : e.custom) {
        if (f.key == key) {
            return &f;
        }
    }
    return nullptr;
}

// Rule 5d: the History versions, newest first, whose password is not empty
// and is neither the entry's own nor a newer version's.
std::vector<const PreviousPassword*> previousPasswords(const EntryTexts& e) {
    std::vector<const PreviousPassword*> order;
    order.reserve(e.history.size());
    // KeePass keeps History oldest first: of two versions with the same time,
    // the later one stored is the newer.
    for (auto it = e.history.rbegin(); it != e.history.rend(); ++it) {
        order.push_back(&*it);
    }
    // Newest first; the stable sort keeps the reversed stored order among equal times. Example:
    // history A@t1, B@t2, A@t3 with current password B gives A@t3 only, since B is the current one
    // and the older A repeats.
    std::stable_sort(order.begin(), order.end(),
                     [](const PreviousPassword* a, const PreviousPassword* b) { return a->modified > b->modified; });
    // Looked up by hash: a file may give one entry any number of versions.
    std::unordered_set<std::string_view> seen;
    seen.reserve(order.size() + 1);
    // Seeded with the current password so it is never listed; the views point into e, which is not
    // changed while they are used.
    seen.emplace(e.password.data(), e.password.size());
    std::vector<const PreviousPassword*> out;
    for (const PreviousPassword* p : order) {
        // emplace fails for a password already seen, so only its newest version is kept.
        if (!p->password.empty() && seen.emplace(p->password.data(), p->password.size()).second) {
            out.push_back(p);
        }
    }
    return out;
}

void foldNotes(EntryTexts& e, uint32_t choices) {
    // TOTP conversion runs only with custom fields; otherwise totp stays empty and the entry's
    // TOTP flags keep their values.
    TotpConversion totp;
    if (!e.custom.empty()) {
        totp = convertTotp(e.custom, e.title, e.username);
        e.totpConflict = totp.conflict;
        e.totpUnreadable = totp.unreadable;
    }
    const bool leaveProtected = (choices & KPL_MAP_LEAVE_PROTECTED_FIELDS) != 0;
    // Non-null only when passkeys are not carried and the field exists; then every KPEX_PASSKEY_
    // field collapses into one summary line.
    const CustomField* relyingParty =
        (choices & KPL_MAP_CARRY_PASSKEYS) != 0 ? nullptr : findField(e, "KPEX_PASSKEY_RELYING_PARTY");
    const std::vector<const PreviousPassword*> previous =
        (choices & KPL_MAP_HISTORY_PASSWORDS) != 0 ? previousPasswords(e) : std::vector<const PreviousPassword*>();
    // An entry without custom fields has no TOTP or passkey lines either, so with nothing else to
    // add the notes stay as they are.
    if (e.custom.empty() && e.tags.empty() && e.expiry == 0 && previous.empty()) {
        return;
    }
    SecretString expires;
    if (e.expiry != 0) {
        appendUtcTime(expires, e.expiry, true);
    }
    // Size estimate for one reserve, covering prefixes, separators and values; appending past it
    // still works.
    size_t extra = 0;
    for (const SecretString& l : totp.lines) {
        extra += l.size() + 1;
    }
    for (const CustomField& f : e.custom) {
        extra += f.key.size() + 2 + f.value.size() + 1;
    }
    for (const PreviousPassword* p : previous) {
        extra += 32 + p->password.size();
    }
    extra += expires.size() + 10 + e.tags.size() + 8;
    e.notes.reserve(e.notes.size() + 2 + extra);
    bool first = true;
    // The first added line is set off from existing notes by a blank line, or by nothing if notes
    // were empty; later ones by one newline. Example: notes "hi" with lines a and b give
    // "hi\n\na\nb".
    auto line = [&](const char* prefix, size_t prefixSize, const SecretString& value) {
        if (first) {
            if (!e.notes.empty()) {
                e.notes.append("\n\n", 2);
            }
            first = false;
        } else {
            e.notes.push_back('\n');
        }
        e.notes.append(prefix, prefixSize);
        e.notes.append(value);
    };
    // Appended in this order: TOTP, passkey, custom fields, expiry, previous passwords, tags.
    for (const SecretString& l : totp.lines) {
        line("", 0, l);
    }
    if (relyingParty != nullptr) {
        SecretString passkey = relyingParty->value;
        const CustomField* user = findField(e, "KPEX_PASSKEY_USERNAME");
        if (user != nullptr && !user->value.empty()) {
            passkey.append(" (", 2);
            passkey.append(user->value);
            passkey.push_back(')');
        }
        static const char kNotCarried[] = " - not carried: register a new passkey with this site";
        passkey.append(kNotCarried, sizeof kNotCarried - 1);
        line("Passkey: ", 9, passkey);
        // Temporary copies holding secret text are wiped before they go out of scope.
        wipeText(passkey);
    }
    // `taken` is ascending: one pass leaves the TOTP fields out.
    auto taken = totp.taken.begin();
    for (size_t i = 0; i < e.custom.size(); ++i) {
        if (taken != totp.taken.end() && *taken == i) {
            ++taken;
            continue;
        }
        const CustomField& f = e.custom[i];
        if (relyingParty != nullptr && startsWith(f.key, kPasskeyPrefix)) {
            continue;
        }
        // Recorded by name whether its value is written or left out.
        if (f.isProtected) {
            e.protectedNames.push_back(f.key);
            if (leaveProtected) {
                continue;
            }
        }
        SecretString prefix = f.key;
        prefix.append(": ", 2);
        line(prefix.data(), prefix.size(), f.value);
        wipeText(prefix);
    }
    if (!expires.empty()) {
        line("Expires: ", 9, expires);
    }
    for (const PreviousPassword* p : previous) {
        // 19 is the length of "Previous password ("; this date has no minute.
        SecretString prefix("Previous password (", 19);
        appendUtcTime(prefix, p->modified, false);
        prefix.append("): ", 3);
        line(prefix.data(), prefix.size(), p->password);
    }
    if (!e.tags.empty()) {
        line("Tags: ", 6, e.tags);
    }
    // The conversion's texts are wiped before totp goes out of scope.
    totp.wipeAll();
}

} // namespace

// Wipes every text the entry holds and empties its vectors; uuid, hasUuid, expiry and the TOTP
// flags are left as they are.
void EntryTexts::wipeAll() {
    wipeText(title);
    wipeText(url);
    wipeText(username);
    wipeText(password);
    wipeText(notes);
    for (CustomField& f : custom) {
        wipeText(f.key);
        wipeText(f.value);
    }
    custom.clear();
    wipeText(tags);
    for (PreviousPassword& p : history) {
        wipeText(p.password);
    }
    history.clear();
    for (SecretString& name : protectedNames) {
        wipeText(name);
    }
    protectedNames.clear();
}

// On an error in the first pass entries are unchanged; an oversized notes text stops the second
// pass with the entries up to it already folded.
int mapEntries(std::vector<EntryTexts>& entries, uint32_t choices) {
    // Every reference reads its target as stored, so all replacements are
    // computed before any is put in place.
    std::vector<Replacement> replacements;
    {
        // The Resolver and its UUID index are built only when the first text that may hold a
        // reference is met.
        Resolver* resolver = nullptr;
        std::unique_ptr<Resolver> owner;
        auto consider = [&](size_t entry, int field, size_t custom, const SecretString& text) -> int {
            if (!mayHoldReference(text)) {
                return KPL_SUCCESS;
            }
            if (resolver == nullptr) {
                owner = std::make_unique<Resolver>(entries);
                resolver = owner.get();
            }
            // Standard fields pass custom 0, which fieldRef ignores for them.
            Replacement r{entry, field, custom, {}};
            if (const int st = resolver->resolve(entry, field, text, r.text); st != KPL_SUCCESS) {
                wipeText(r.text);
                return st;
            }
            // Every text that passed mayHoldReference gets a replacement, even if resolving left
            // it unchanged.
            replacements.push_back(std::move(r));
            return KPL_SUCCESS;
        };
        for (size_t i = 0; i < entries.size(); ++i) {
            const EntryTexts& e = entries[i];
            for (int f = 0; f < kStandardCount; ++f) {
                if (const int st = consider(i, f, 0, standardField(e, f)); st != KPL_SUCCESS) {
                    return st;
                }
            }
            for (size_t c = 0; c < e.custom.size(); ++c) {
                if (const int st = consider(i, -1, c, e.custom[c].value); st != KPL_SUCCESS) {
                    return st;
                }
            }
        }
    }
    for (Replacement& r : replacements) {
        // The stored text is wiped, then swapped for the resolved one, leaving the wiped buffer in
        // r.text.
        SecretString& target = fieldRef(entries[r.entry], r.field, r.custom);
        wipeText(target);
        target.swap(r.text);
    }
    for (EntryTexts& e : entries) {
        foldNotes(e, choices);
        // Folding has no limit of its own, so notes are checked here even when every resolved text
        // passed kMaxMappedText.
        if (e.notes.size() > kMaxMappedText) {
            return KPL_KDBX_VALUE_TOO_LARGE;
        }
    }
    return KPL_SUCCESS;
}

} // namespace kdb::kdbx
