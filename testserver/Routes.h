#pragma once

// The web interface the tool speaks: login, the safebox listing, record creation and file upload, behind
// the session cookie and the access key.
#include "Message.h"
#include "Store.h"

namespace vlt::testserver {

// How a created record's id is answered. The faults bend it, so that tests reach the client's handling of
// an answer without an id or with the id as text.
enum class IdAnswer { Number, Missing, Text };

// Answers one request of the web interface, reading and changing the store.
[[nodiscard]] Outgoing answerRoute(Store& store, const Incoming& request, IdAnswer idAnswer);

// Forgets the session of the request's cookie, as a server does whose session expired: from then on that
// cookie is not logged in. Returns the redirect to the login page with which a server may refuse it.
Outgoing endSession(Store& store, const Incoming& request);

} // namespace vlt::testserver
