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

class SessionFrontEnd;

// One safebox as the server lists it: the display name and its id.
struct SafeboxEntry {
    QString name;
    int id = 0;
};
using SafeboxEntries = QList<SafeboxEntry>;

// Which step of the resolution matched the target name. Each step compares
// the letters A to Z without regard to case only where it says so, and every
// other character exactly: a look-alike from another script ("ſ", "ı", "ß")
// never stands in for a Latin letter.
enum class SafeboxMatch {
    None,
    Exact,           // the entry is the name, or "/" and the name, character for character
    CaseInsensitive, // the same, without regard to the case of A to Z
    Id,              // the name is the id of a listed entry
    LastPart,        // the part after the entry's last "/" is the name, without regard to the case of A to Z
    Containment,     // the entry contains the name, without regard to the case of A to Z
};

// What a resolution may accept besides an equal name.
struct TargetRules {
    // A name found only inside listed names is taken. The window allows it
    // because its confirmation names the chosen entry; a run without a
    // confirmation must not guess.
    bool acceptContainment = true;
    // A name of decimal digits may give the id of a listed safebox. A listed
    // name equal to it still wins.
    bool acceptId = false;
    // The id of the entry the picker chose under this name: only the entry
    // listed with this id and exactly this name fits, whatever else the
    // listing holds. None: the name is resolved step by step.
    std::optional<int> pickedId;
};

struct SafeboxChoice {
    int index = -1; // into the listing; -1 when nothing fits or the name is ambiguous
    SafeboxMatch match = SafeboxMatch::None;
    // Two or more entries matched at the step that decided (match): their
    // indexes in list order. None is taken.
    QList<int> ambiguous;
};

// What the server lists through a logged-in session, in server order; what
// the listing collected also after a failed level (the session's error state
// then tells).
[[nodiscard]] SafeboxEntries ListSafeboxes(vlt::Vlt& session, SessionFrontEnd& frontEnd);
// The choice over entries already listed, step by step: an entry that is
// "name" or "/name" exactly; then one equal to either without regard to the
// case of A to Z; then (rules.acceptId) the entry with that id; then one whose
// last part (after its last "/") is the name, without regard to the case of A
// to Z; then (rules.acceptContainment) one that contains the name, likewise.
// The first step with a match decides: one match is the choice, two or more
// are ambiguous and nothing is chosen. An empty name matches nothing.
[[nodiscard]] SafeboxChoice ChooseSafebox(const SafeboxEntries& list, const QString& name,
                                          const TargetRules& rules = {});
// The entries that contain name without regard to the case of A to Z, in list order.
[[nodiscard]] SafeboxEntries ContainingSafeboxes(const SafeboxEntries& list, const QString& name);

// A safebox name as it is shown wherever the user decides by it (questions,
// picker, dry run, reports, listings): a character that shows nothing or
// turns the direction of the text (Unicode's format characters and the other
// invisible ones) is written as \uXXXX, so two names that differ only in such
// a character never look the same. The name sent and compared stays as listed.
[[nodiscard]] QString DisplaySafeboxName(const QString& name);

// The picker's login and listing. The session gets no access key. On a failed
// login the engine has already shown the connection error or the TLS notice;
// the front end then shows no dialog.
struct PickerListing {
    bool connected = false;
    int errorCode = 0;
    QString errorMsg;
    SafeboxEntries boxes; // in server order; empty: show the no-safebox notice
};
[[nodiscard]] PickerListing ListSafeboxesForPicker(const ServerSettings& settings, SessionFrontEnd& frontEnd);

// A listing that failed (the session's error state after it) adds its own
// failure, ListingErrorText, as a second line. The name is shown as
// DisplaySafeboxName shows it.
[[nodiscard]] QString CannotFindText(const QString& name, const QString& listingFailure = {});
// A listing failure from a session's error state: "The server refused the
// access key" when the server answered with its access-code refusal, else
// "Listing error (<code>): <message>" (a message key of the server in words).
[[nodiscard]] QString ListingErrorText(int code, const QString& message);
// Why nothing is taken when several entries fit the name: the name, then one
// line per entry with its id.
[[nodiscard]] QString AmbiguousSafeboxText(const QString& name, const SafeboxEntries& entries);

} // namespace importer
