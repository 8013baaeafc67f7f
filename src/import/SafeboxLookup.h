#pragma once

// From a name to a safebox: the server's listing, the rules that pick an
// entry of it for the target name, and the picker's login and listing.

#include "import/Session.h"

#include <QList>
#include <QString>

#include <optional>

namespace vlt {
class Vlt;
}

namespace importer {

class FrontEnd;

// One safebox as the server lists it: the display name and its id.
struct SafeboxEntry {
    QString name;
    int id = 0;
};
using SafeboxEntries = QList<SafeboxEntry>;

// Which step of the resolution matched the target name.
enum class SafeboxMatch {
    None,
    Exact,           // the entry is the name, or "/" and the name, character for character
    CaseInsensitive, // the same, without regard to case
    Id,              // the name is the id of a listed entry
    Containment,     // the entry contains the name, without regard to case
};

// What a resolution may accept besides an equal name.
struct TargetRules {
    // A name found only inside listed names is taken (the last such entry).
    // The window allows it because its confirmation names the chosen entry;
    // a run without a confirmation must not guess.
    bool acceptContainment = true;
    // A name of decimal digits may give the id of a listed safebox. A listed
    // name equal to it still wins.
    bool acceptId = false;
};

struct SafeboxChoice {
    int index = -1; // into the listing; -1 when nothing fits
    SafeboxMatch match = SafeboxMatch::None;
};

// What the server lists through a logged-in session, in server order; what
// the listing collected also after a failed level (the session's error state
// then tells).
[[nodiscard]] SafeboxEntries ListSafeboxes(vlt::Vlt& session, FrontEnd& frontEnd);
// The entry of the listing that name resolves to (ChooseSafebox), or none.
[[nodiscard]] std::optional<SafeboxEntry> FindSafebox(const SafeboxEntries& listing, const QString& name,
                                                      const TargetRules& rules = {});
// The choice over entries already listed, step by step: an entry that is
// "name" or "/name" exactly; then one equal to either without regard to case;
// then (rules.acceptId) the entry with that id; then (rules.acceptContainment)
// one that contains name without regard to case. In each step the last
// matching entry wins. An empty name matches nothing.
[[nodiscard]] SafeboxChoice ChooseSafebox(const SafeboxEntries& list, const QString& name,
                                          const TargetRules& rules = {});
// The entries that contain name without regard to case, in list order.
[[nodiscard]] SafeboxEntries ContainingSafeboxes(const SafeboxEntries& list, const QString& name);

// The picker's login and listing. The session gets no access key. On a failed
// login the engine has already shown the connection error or the TLS notice;
// the front end then shows no dialog.
struct PickerListing {
    bool connected = false;
    int errorCode = 0;
    QString errorMsg;
    SafeboxEntries boxes; // in server order; empty: show the no-safebox notice
};
PickerListing ListSafeboxesForPicker(const ServerSettings& settings, FrontEnd& frontEnd);

// A listing that failed (the session's error state after it) adds its own
// failure, ListingErrorText, as a second line.
[[nodiscard]] QString CannotFindText(const QString& name, const QString& listingFailure = {});
// "Listing error (<code>): <message>" from a session's error state.
[[nodiscard]] QString ListingErrorText(int code, const QString& message);

} // namespace importer
