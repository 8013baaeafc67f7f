#include "import/SafeboxLookup.h"

#include "import/FrontEnd.h"
#include "server/Vlt.h"

namespace importer {

namespace {

// Restores the cursor on every path of the picker's listing.
class BusyGuard {
public:
    explicit BusyGuard(FrontEnd& frontEnd) : m_frontEnd(frontEnd) { m_frontEnd.setBusy(true); }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    ~BusyGuard() {
        try {
            m_frontEnd.setBusy(false);
        } catch (...) {
        }
    }

private:
    FrontEnd& m_frontEnd;
};

// The last entry for which fits(entry) holds, or -1.
template <typename Fits> int lastMatch(const SafeboxEntries& list, Fits fits) {
    int found = -1;
    for (int i = 0; i < list.size(); ++i) {
        if (fits(list.at(i))) {
            found = i;
        }
    }
    return found;
}

} // namespace

SafeboxEntries ListSafeboxes(vlt::Vlt& session, FrontEnd& frontEnd) {
    vlt::SafeboxList boxes;
    frontEnd.runBlocking([&] { (void)session.GetSafeboxList(boxes); });
    SafeboxEntries listing;
    for (const auto& box : boxes) {
        listing.append(SafeboxEntry{box.name, box.id});
    }
    return listing;
}

std::optional<SafeboxEntry> FindSafebox(const SafeboxEntries& listing, const QString& name, const TargetRules& rules) {
    const SafeboxChoice choice = ChooseSafebox(listing, name, rules);
    if (choice.index < 0) {
        return std::nullopt;
    }
    return listing.at(choice.index);
}

SafeboxChoice ChooseSafebox(const SafeboxEntries& list, const QString& name, const TargetRules& rules) {
    if (name.isEmpty()) {
        return {};
    }
    // A name the picker put into the target field is an entry's text exactly;
    // a typed one may be the name without its leading "/".
    const QString rooted = QLatin1Char('/') + name;
    int found = lastMatch(list, [&](const SafeboxEntry& box) { return box.name == rooted || box.name == name; });
    if (found >= 0) {
        return {found, SafeboxMatch::Exact};
    }
    // A name typed in another case means that safebox, not some other one
    // whose longer name merely contains it. Upper-casing (not case folding)
    // is what the containment step below has always compared by.
    const QString upperName = name.toUpper();
    const QString upperRooted = rooted.toUpper();
    found = lastMatch(list, [&](const SafeboxEntry& box) {
        const QString upper = box.name.toUpper();
        return upper == upperRooted || upper == upperName;
    });
    if (found >= 0) {
        return {found, SafeboxMatch::CaseInsensitive};
    }
    if (rules.acceptId) {
        bool isNumber = true;
        for (const QChar c : name) {
            isNumber = isNumber && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        }
        bool fits = false;
        const int id = isNumber ? name.toInt(&fits) : 0;
        if (fits) {
            found = lastMatch(list, [&](const SafeboxEntry& box) { return box.id == id; });
            if (found >= 0) {
                return {found, SafeboxMatch::Id};
            }
        }
    }
    if (rules.acceptContainment) {
        found = lastMatch(list, [&](const SafeboxEntry& box) { return box.name.toUpper().contains(upperName); });
        if (found >= 0) {
            return {found, SafeboxMatch::Containment};
        }
    }
    return {};
}

SafeboxEntries ContainingSafeboxes(const SafeboxEntries& list, const QString& name) {
    SafeboxEntries out;
    if (name.isEmpty()) {
        return out;
    }
    const QString upperName = name.toUpper();
    for (const SafeboxEntry& box : list) {
        if (box.name.toUpper().contains(upperName)) {
            out.append(box);
        }
    }
    return out;
}

PickerListing ListSafeboxesForPicker(const ServerSettings& settings, FrontEnd& frontEnd) {
    PickerListing listing;
    BusyGuard busy(frontEnd);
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
        return QStringLiteral("Cannot find \"%1\" safebox?").arg(name);
    }
    // One substitution for both: a "%1" inside the name must not take the failure.
    return QStringLiteral("Cannot find \"%1\" safebox?\n%2").arg(name, listingFailure);
}

QString ListingErrorText(int code, const QString& message) {
    return QStringLiteral("Listing error (%1): %2").arg(QString::number(code), message);
}

} // namespace importer
