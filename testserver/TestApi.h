#pragma once

// The test side of the server: the request log, the injected faults, and the /__test/ endpoints that read
// the records and the log and replace the faults. The endpoints themselves are never logged, counted or
// faulted.
#include "Message.h"
#include "Routes.h"
#include "Store.h"

#include <optional>
#include <string>
#include <vector>

namespace vlt::testserver {

struct Fault {
    int nth = 1;
    int times = 1;
    std::string pathContains;
    std::optional<int> status;
    std::string body;
    std::string contentType;
    HeaderList headers; // sent with a status answer (Retry-After, say)
    std::string action; // drop, delay, hang, fileRecordWithoutId, fileRecordIdAsText, endSession, endSessionRedirect
    int ms = 0;
    int seen = 0; // matching requests so far
};

struct LoggedRequest {
    std::string method;
    std::string path;
    HeaderList headers;
    std::string body;
};

// What the faults do to one request of the web interface.
struct FaultEffect {
    std::optional<Outgoing> answer; // a status, a drop or a hang, given instead of the route's answer
    int delayMs = 0;
    IdAnswer idAnswer = IdAnswer::Number;
    // The request's session is forgotten first, so it is answered as not logged in: by the route (403), or
    // with a redirect to the login page.
    enum class EndSession { No, Refuse, Redirect } endSession = EndSession::No;
};

class TestApi {
public:
    // Replaces the faults with a JSON array of them, counters restarted; on an error they stay as they were.
    [[nodiscard]] bool setFaults(const Json& faults, std::string& error);
    // Off: the log keeps no request bodies, for long runs with large files.
    void setLogBodies(bool on) { m_logBodies = on; }

    // Logs one request of the web interface and gives what the faults do to it.
    [[nodiscard]] FaultEffect intercept(const Incoming& request);

    // Answers one /__test/ request.
    [[nodiscard]] Outgoing answer(Store& store, const Incoming& request);

private:
    const Fault* matchFault(const std::string& path);

    std::vector<Fault> m_faults;
    std::vector<LoggedRequest> m_requests;
    bool m_logBodies = true;
};

} // namespace vlt::testserver
