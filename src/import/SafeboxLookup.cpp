#include "import/SafeboxLookup.h"

#include "import/FrontEnd.h"
#include "server/Vlt.h"

namespace importer {

namespace {

// The indexes of the entries for which fits(entry) holds, in list order.
template <typename Fits> QList<int> matching(const SafeboxEntries& list, Fits fits) {
    QList<int> found;
    for (int i = 0; i < list.size(); ++i) {
        if (fits(list.at(i))) {
            found.append(i);
        }
    }
    return found;
}

// The letters a to z as A to Z, every other character as it is. Qt's own
// case mapping would make "ſ" an "S" and "ı" an "I", and a look-alike name
// would then stand for a Latin one.
QString asciiUpper(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) {
            c = QChar(c.unicode() - u'a' + u'A');
        }
    }
    return out;
}

// What follows the last "/" of a display name (a safebox inside containers
// is listed with their names in front of its own).
QString lastPart(const QString& displayName) {
    return displayName.mid(displayName.lastIndexOf(QLatin1Char('/')) + 1);
}

bool isDecimal(const QString& text) {
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    return !text.isEmpty();
}

// Unicode's format characters (Cf) and the other characters that show
// nothing or change the direction of what follows. The common ones are named
// here, Cf ones included, so that a name is shown the same whatever Unicode
// version Qt knows.
bool isInvisible(char32_t c) {
    const struct {
        char32_t first, last;
    } ranges[] = {
        {0x00AD, 0x00AD},   // soft hyphen
        {0x034F, 0x034F},   // combining grapheme joiner
        {0x061C, 0x061C},   // Arabic letter mark
        {0x115F, 0x1160},   // Hangul fillers
        {0x17B4, 0x17B5},   // Khmer inherent vowels
        {0x180B, 0x180F},   // Mongolian variation selectors and vowel separator
        {0x200B, 0x200F},   // zero-width space, joiners, direction marks
        {0x2028, 0x202E},   // line and paragraph separators, embeddings and overrides
        {0x2060, 0x206F},   // word joiner, invisible operators, isolates
        {0x3164, 0x3164},   // Hangul filler
        {0xFE00, 0xFE0F},   // variation selectors
        {0xFEFF, 0xFEFF},   // zero-width no-break space
        {0xFFA0, 0xFFA0},   // halfwidth Hangul filler
        {0xFFF9, 0xFFFB},   // interlinear annotation
        {0x1BCA0, 0x1BCA3}, // shorthand format controls
        {0xE0000, 0xE0FFF}, // tags and variation selectors supplement
    };
    for (const auto& range : ranges) {
        if (c >= range.first && c <= range.last) {
            return true;
        }
    }
    return QChar::category(c) == QChar::Other_Format;
}

void appendEscaped(QString& out, char16_t unit) {
    out += QLatin1StringView("\\u");
    out += QString::number(static_cast<uint>(unit), 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

} // namespace

SafeboxEntries ListSafeboxes(vlt::Vlt& session, SessionFrontEnd& frontEnd) {
    vlt::SafeboxList boxes;
    frontEnd.runBlocking([&] { (void)session.GetSafeboxList(boxes); });
    SafeboxEntries listing;
    for (const auto& box : boxes) {
        listing.append(SafeboxEntry{box.name, box.id});
    }
    return listing;
}

SafeboxChoice ChooseSafebox(const SafeboxEntries& list, const QString& name, const TargetRules& rules) {
    if (name.isEmpty()) {
        return {};
    }
    const auto decide = [](const QList<int>& found, SafeboxMatch match) {
        SafeboxChoice choice;
        choice.match = match;
        if (found.size() == 1) {
            choice.index = found.first();
        } else {
            choice.ambiguous = found;
        }
        return choice;
    };
    if (rules.pickedId) {
        // The picker listed this very entry; another one listed under the
        // same name is not what the user picked, and a name that has since
        // gone is not looked for elsewhere.
        const QList<int> found =
            matching(list, [&](const SafeboxEntry& box) { return box.id == *rules.pickedId && box.name == name; });
        return found.isEmpty() ? SafeboxChoice{} : decide(found.mid(0, 1), SafeboxMatch::Exact);
    }
    // A name the picker put into the target field is an entry's text exactly;
    // a typed one may be the name without its leading "/". A safebox inside a
    // container and one whose own name holds the same "/" are listed alike,
    // so both match here, and the name is ambiguous.
    const QString rooted = QLatin1Char('/') + name;
    QList<int> found = matching(list, [&](const SafeboxEntry& box) { return box.name == rooted || box.name == name; });
    if (!found.isEmpty()) {
        return decide(found, SafeboxMatch::Exact);
    }
    // A name typed in another case means that safebox, not some other one
    // whose longer name merely contains it.
    const QString upperName = asciiUpper(name);
    const QString upperRooted = asciiUpper(rooted);
    found = matching(list, [&](const SafeboxEntry& box) {
        const QString upper = asciiUpper(box.name);
        return upper == upperRooted || upper == upperName;
    });
    if (!found.isEmpty()) {
        return decide(found, SafeboxMatch::CaseInsensitive);
    }
    if (rules.acceptId && isDecimal(name)) {
        bool fits = false;
        const int id = name.toInt(&fits);
        if (fits) {
            found = matching(list, [&](const SafeboxEntry& box) { return box.id == id; });
            if (!found.isEmpty()) {
                return decide(found, SafeboxMatch::Id);
            }
        }
    }
    // "Apollo" for "Projects/Apollo": the safebox's own name without the
    // containers it lies in. Only a whole part counts, so "pollo" does not.
    found = matching(list, [&](const SafeboxEntry& box) { return asciiUpper(lastPart(box.name)) == upperName; });
    if (!found.isEmpty()) {
        return decide(found, SafeboxMatch::LastPart);
    }
    if (rules.acceptContainment) {
        found = matching(list, [&](const SafeboxEntry& box) { return asciiUpper(box.name).contains(upperName); });
        if (!found.isEmpty()) {
            return decide(found, SafeboxMatch::Containment);
        }
    }
    return {};
}

SafeboxEntries ContainingSafeboxes(const SafeboxEntries& list, const QString& name) {
    SafeboxEntries out;
    if (name.isEmpty()) {
        return out;
    }
    const QString upperName = asciiUpper(name);
    for (const SafeboxEntry& box : list) {
        if (asciiUpper(box.name).contains(upperName)) {
            out.append(box);
        }
    }
    return out;
}

QString DisplaySafeboxName(const QString& name) {
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar unit = name.at(i);
        if (unit.isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            const QChar low = name.at(i + 1);
            ++i;
            if (isInvisible(QChar::surrogateToUcs4(unit, low))) {
                appendEscaped(out, unit.unicode());
                appendEscaped(out, low.unicode());
            } else {
                out += unit;
                out += low;
            }
        } else if (unit.isSurrogate() || isInvisible(unit.unicode())) {
            // A lone half of a pair shows as a replacement mark at best.
            appendEscaped(out, unit.unicode());
        } else {
            out += unit;
        }
    }
    return out;
}

PickerListing ListSafeboxesForPicker(const ServerSettings& settings, SessionFrontEnd& frontEnd) {
    PickerListing listing;
    const BusyCursor busy(frontEnd);
    // No access key: the picker lists before the key field has to be filled.
    auto session = NewSession(settings);
    if (!ConnectSession(*session, frontEnd)) {
        listing.errorCode = session->ErrorCode();
        listing.errorMsg = session->ErrorMsg();
        ShowConnectionError(*session, frontEnd);
        return listing;
    }
    listing.connected = true;
    listing.boxes = ListSafeboxes(*session, frontEnd);
    listing.errorCode = session->ErrorCode();
    listing.errorMsg = session->ErrorMsg();
    return listing;
}

QString CannotFindText(const QString& name, const QString& listingFailure) {
    if (listingFailure.isEmpty()) {
        return QStringLiteral("Cannot find \"%1\" safebox?").arg(DisplaySafeboxName(name));
    }
    // One substitution for both: a "%1" inside the name must not take the failure.
    return QStringLiteral("Cannot find \"%1\" safebox?\n%2").arg(DisplaySafeboxName(name), listingFailure);
}

QString ListingErrorText(int code, const QString& message) {
    // The server's answer to a listing with a wrong access key; right after a
    // good login it is the one thing the user has to fix.
    if (code == 403 &&
        message.compare(QLatin1StringView("m:AccessCodeValidator.invalid.password"), Qt::CaseInsensitive) == 0) {
        return QStringLiteral("The server refused the access key");
    }
    // A message key of the server reads better in words; a status line or a
    // failure of our own is shown as it is.
    const QString translated = vlt::TranslateServerMessage(message, QString(), QString(), -1);
    const QString words = translated == QStringLiteral("Error: ") + message ? message : translated;
    return QStringLiteral("Listing error (%1): %2").arg(QString::number(code), words);
}

QString AmbiguousSafeboxText(const QString& name, const SafeboxEntries& entries) {
    QString text = QStringLiteral("\"%1\" fits more than one safebox; none is taken:").arg(DisplaySafeboxName(name));
    for (const SafeboxEntry& box : entries) {
        text += QStringLiteral("\n\"%1\" (id %2)").arg(DisplaySafeboxName(box.name), QString::number(box.id));
    }
    return text;
}

} // namespace importer
