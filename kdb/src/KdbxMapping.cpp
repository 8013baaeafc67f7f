#include "KdbxMapping.h"

#include "KdbxTotp.h"

#include <KeePassLibC.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace kdb::kdbx {
namespace {

enum Field : int { kTitle, kUserName, kPassword, kUrl, kNotes, kStandardCount };

// {REF:X@I:H}: 5 + 1 + 3 + 32 + 1 characters.
constexpr size_t kRefSize = 42;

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

struct UuidHash {
    size_t operator()(const std::array<uint8_t, 16>& u) const {
        uint64_t a = 0;
        uint64_t b = 0;
        std::memcpy(&a, u.data(), 8);
        std::memcpy(&b, u.data() + 8, 8);
        return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
    }
};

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

bool mayHoldReference(const SecretString& s) {
    if (s.size() < kRefSize) {
        return false;
    }
    const char* p = s.data();
    const char* end = p + s.size() - kRefSize + 1;
    while ((p = static_cast<const char*>(std::memchr(p, '{', static_cast<size_t>(end - p)))) != nullptr) {
        if ((p[1] | 0x20) == 'r' && (p[2] | 0x20) == 'e' && (p[3] | 0x20) == 'f' && p[4] == ':') {
            return true;
        }
        ++p;
    }
    return false;
}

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

    void push(size_t entry, int field) { m_stack[m_depth++] = {entry, field}; }

    bool beingResolved(size_t entry, int field) const {
        for (int i = 0; i < m_depth; ++i) {
            if (m_stack[i].entry == entry && m_stack[i].field == field) {
                return true;
            }
        }
        return false;
    }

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
            if (static_cast<size_t>(end - p) < kRefSize || !parseRef(p, field, uuid)) {
                if (const int st = append(out, p, 1); st != KPL_SUCCESS) {
                    return st;
                }
                ++p;
                continue;
            }
            const auto target = m_index.find(uuid);
            if (level > kMaxReferenceLevel || target == m_index.end() || beingResolved(target->second, field)) {
                // Too deep, unknown, or a cycle: the reference stays as written.
                if (const int st = append(out, p, kRefSize); st != KPL_SUCCESS) {
                    return st;
                }
            } else {
                m_work += kReferenceCost;
                push(target->second, field);
                const int st = expand(standardField(m_entries[target->second], field), level + 1, out);
                --m_depth;
                if (st != KPL_SUCCESS) {
                    return st;
                }
            }
            p += kRefSize;
        }
        return KPL_SUCCESS;
    }

    const std::vector<EntryTexts>& m_entries;
    std::unordered_map<std::array<uint8_t, 16>, size_t, UuidHash> m_index;
    Frame m_stack[kMaxReferenceLevel + 2]{};
    int m_depth = 0;
    uint64_t m_work = 0;
};

struct Replacement {
    size_t entry;
    int field;     // standard field, or -1 for a custom one
    size_t custom; // index of the custom field
    SecretString text;
};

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

// "YYYY-MM-DD HH:MM" in UTC of a time as the reader keeps it (seconds since
// 0001-01-01, plus 1).
SecretString expiryText(uint64_t stored) {
    const uint64_t seconds = stored - 1;
    // Days since 0000-03-01, a year that starts after its leap day.
    const uint64_t z = seconds / 86400 + 306;
    const uint64_t era = z / 146097;
    const uint64_t doe = z - era * 146097;
    const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const uint64_t mp = (5 * doy + 2) / 153;
    const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
    const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const uint64_t minutes = seconds % 86400 / 60;
    char text[48];
    const int n =
        std::snprintf(text, sizeof text, "%04llu-%02llu-%02llu %02llu:%02llu", static_cast<unsigned long long>(year),
                      static_cast<unsigned long long>(month), static_cast<unsigned long long>(day),
                      static_cast<unsigned long long>(minutes / 60), static_cast<unsigned long long>(minutes % 60));
    return SecretString(text, n > 0 ? static_cast<size_t>(n) : 0);
}

void foldNotes(EntryTexts& e) {
    TotpConversion totp;
    if (!e.custom.empty()) {
        totp = convertTotp(e.custom, e.title, e.username);
        e.totpConflict = totp.conflict;
        e.totpUnreadable = totp.unreadable;
    }
    if (e.custom.empty() && e.tags.empty() && e.expiry == 0) {
        return;
    }
    const SecretString expires = e.expiry != 0 ? expiryText(e.expiry) : SecretString();
    size_t extra = 0;
    for (const SecretString& l : totp.lines) {
        extra += l.size() + 1;
    }
    for (const CustomField& f : e.custom) {
        extra += f.key.size() + 2 + f.value.size() + 1;
    }
    extra += expires.size() + 10 + e.tags.size() + 8;
    e.notes.reserve(e.notes.size() + 2 + extra);
    bool first = true;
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
    for (const SecretString& l : totp.lines) {
        line("", 0, l);
    }
    // `taken` is ascending: one pass leaves the TOTP fields out.
    auto taken = totp.taken.begin();
    for (size_t i = 0; i < e.custom.size(); ++i) {
        if (taken != totp.taken.end() && *taken == i) {
            ++taken;
            continue;
        }
        const CustomField& f = e.custom[i];
        SecretString prefix = f.key;
        prefix.append(": ", 2);
        line(prefix.data(), prefix.size(), f.value);
        wipeText(prefix);
    }
    if (!expires.empty()) {
        line("Expires: ", 9, expires);
    }
    if (!e.tags.empty()) {
        line("Tags: ", 6, e.tags);
    }
    totp.wipeAll();
}

} // namespace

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
}

int mapEntries(std::vector<EntryTexts>& entries) {
    // Every reference reads its target as stored, so all replacements are
    // computed before any is put in place.
    std::vector<Replacement> replacements;
    {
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
            Replacement r{entry, field, custom, {}};
            if (const int st = resolver->resolve(entry, field, text, r.text); st != KPL_SUCCESS) {
                wipeText(r.text);
                return st;
            }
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
        SecretString& target = fieldRef(entries[r.entry], r.field, r.custom);
        wipeText(target);
        target.swap(r.text);
    }
    for (EntryTexts& e : entries) {
        foldNotes(e);
        if (e.notes.size() > kMaxMappedText) {
            return KPL_KDBX_VALUE_TOO_LARGE;
        }
    }
    return KPL_SUCCESS;
}

} // namespace kdb::kdbx
