/*
 * Keeps the request log and the fault list behind the web interface. intercept logs each request;
 * matchFault then advances the counter of every fault whose pathContains occurs in the path and
 * returns the first whose window covers it. intercept turns that fault into a FaultEffect for
 * ServerState to apply. answer serves the /__test/ endpoints: dumping records and the log,
 * resetting, and replacing faults through parseFaults.
 */
#include "TestApi.h"

#include <algorithm>

namespace vlt::testserver {

namespace {

bool parseFaults(const Json& faults, std::vector<Fault>& into, std::string& error) {
    // Entries are built into a local list and copied out only when all pass, so one bad entry
    // leaves the current faults untouched.
    if (!faults.is_array()) {
        error = "faults must be a JSON array";
        return false;
    }
    std::vector<Fault> out;
    for (const auto& f : faults) {
        try {
            Fault fault;
            // The defaults make a fault hit the first matching request once; an empty pathContains
            // occurs in every path.
            fault.nth = f.value("nth", 1);
            fault.times = f.value("times", 1);
            fault.pathContains = f.value("pathContains", std::string());
            if (f.contains("status")) {
                fault.status = f["status"].get<int>();
            }
            fault.body = f.value("body", std::string());
            fault.contentType = f.value("contentType", std::string());
            const Json headers = f.value("headers", Json::object());
            for (const auto& [name, value] : headers.items()) {
                const std::string text = value.get<std::string>();
                // A header name with no CR, LF or colon and a value with no CR or LF keep each one
                // a single header line.
                if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
                    text.find_first_of("\r\n") != std::string::npos) {
                    error = "bad fault header: " + dumpJson(f);
                    return false;
                }
                fault.headers.emplace_back(name, text);
            }
            fault.action = f.value("action", std::string());
            fault.ms = f.value("ms", 0);
            // The empty action is listed so that a status-only fault passes this check.
            static const std::vector<std::string> actions = {"",
                                                             "drop",
                                                             "delay",
                                                             "hang",
                                                             "fileRecordWithoutId",
                                                             "fileRecordIdAsText",
                                                             "endSession",
                                                             "endSessionRedirect"};
            if (std::find(actions.begin(), actions.end(), fault.action) == actions.end()) {
                error = "unknown fault action \"" + fault.action + "\"";
                return false;
            }
            if (!fault.status && fault.action.empty()) {
                error = "a fault needs \"status\" or \"action\": " + dumpJson(f);
                return false;
            }
            // nth and times start at 1, and a status must have three digits, 100 to 999.
            if (fault.nth < 1 || fault.times < 1 || (fault.status && (*fault.status < 100 || *fault.status > 999))) {
                error = "bad fault: " + dumpJson(f);
                return false;
            }
            out.push_back(std::move(fault));
        } catch (const Json::exception& e) {
            error = std::string("bad fault: ") + e.what();
            return false;
        }
    }
    // New Fault objects start with seen at 0, so counting restarts.
    into = std::move(out);
    return true;
}

Json recordsJson(const Store& store, bool withData) {
    Json out = Json::array();
    for (const auto& r : store.records) {
        Json rec = {{"id", r.id},     {"safeboxId", r.safeboxId}, {"kind", r.kind},
                    {"body", r.body}, {"fields", r.fields},       {"upload", nullptr}};
        if (r.upload) {
            Json parts = Json::object();
            for (const auto& [name, headers] : r.upload->partHeaders) {
                // Part headers are keyed by part name, so of two parts with one name only the
                // later one's headers appear.
                parts[name] = headerListJson(headers);
            }
            rec["upload"] = {
                {"filename", r.upload->filename}, {"contentType", r.upload->contentType}, {"size", r.upload->size},
                {"sha256", r.upload->sha256},     {"accessCode", r.upload->accessCode},   {"partHeaders", parts}};
            if (withData) {
                // Empty in the dump when keepUploadData was off.
                rec["upload"]["dataBase64"] = base64Encode(r.upload->data);
            }
        }
        out.push_back(std::move(rec));
    }
    return out;
}

Json requestsJson(const std::vector<LoggedRequest>& requests, bool withBodies) {
    Json out = Json::array();
    for (const auto& r : requests) {
        Json req = {{"method", r.method}, {"path", r.path}, {"headers", headerListJson(r.headers)}};
        if (withBodies) {
            req["bodyBase64"] = base64Encode(r.body);
        }
        out.push_back(std::move(req));
    }
    return out;
}

} // namespace

bool TestApi::setFaults(const Json& faults, std::string& error) {
    return parseFaults(faults, m_faults, error);
}

FaultEffect TestApi::intercept(const Incoming& request) {
    // The request is logged before any fault applies, so dropped, hung and faulted requests appear
    // too, with the query appended to the path.
    LoggedRequest logged{request.method, request.query.empty() ? request.path : request.path + "?" + request.query,
                         request.headers, m_logBodies ? request.body : std::string()};
    m_requests.push_back(std::move(logged));

    FaultEffect effect;
    const Fault* fault = matchFault(request.path);
    if (fault == nullptr) {
        return effect;
    }
    // A status wins over any action set alongside it. Without contentType, a body starting with
    // "{" is sent as application/json and any other as text/plain.
    if (fault->status) {
        effect.answer = textAnswer(*fault->status, fault->body,
                                   !fault->contentType.empty()    ? fault->contentType
                                   : fault->body.starts_with("{") ? "application/json"
                                                                  : "text/plain");
        // The fault's list replaces the answer's whole header list.
        effect.answer->headers = fault->headers;
    } else if (fault->action == "drop" || fault->action == "hang") {
        Outgoing out;
        out.action = fault->action == "drop" ? Action::Drop : Action::Hang;
        effect.answer = std::move(out);
    } else if (fault->action == "delay") {
        // A delay still routes the request; ServerState puts the time on the route's answer.
        effect.delayMs = fault->ms;
    } else if (fault->action == "fileRecordWithoutId") {
        effect.idAnswer = IdAnswer::Missing;
    } else if (fault->action == "fileRecordIdAsText") {
        effect.idAnswer = IdAnswer::Text;
    } else if (fault->action == "endSession" || fault->action == "endSessionRedirect") {
        effect.endSession =
            fault->action == "endSession" ? FaultEffect::EndSession::Refuse : FaultEffect::EndSession::Redirect;
    }
    return effect;
}

const Fault* TestApi::matchFault(const std::string& path) {
    // Every fault counts its own matching requests, so one request can advance several counters; the
    // first fault in the list whose window it falls in answers it.
    const Fault* hit = nullptr;
    for (auto& fault : m_faults) {
        if (path.find(fault.pathContains) == std::string::npos) {
            continue;
        }
        ++fault.seen;
        // The window is nth to nth+times-1 matching requests: nth 2 with times 3 answers the 2nd,
        // 3rd and 4th.
        if (!hit && fault.seen >= fault.nth && fault.seen < fault.nth + fault.times) {
            hit = &fault;
        }
    }
    return hit;
}

Outgoing TestApi::answer(Store& store, const Incoming& request) {
    if (request.method == "GET" && request.path == "/__test/records") {
        // Only data=0 leaves the upload bytes out; likewise bodies=0 for the log.
        return jsonAnswer(200, recordsJson(store, queryValue(request.query, "data") != "0"));
    }
    if (request.method == "GET" && request.path == "/__test/requests") {
        return jsonAnswer(200, requestsJson(m_requests, queryValue(request.query, "bodies") != "0"));
    }
    if (request.method == "POST" && request.path == "/__test/reset") {
        // Reset keeps the faults themselves, users, boxes, sessions and the next record id; only
        // records, the log and the fault counters start over.
        store.clearRecords();
        m_requests.clear();
        for (auto& f : m_faults) {
            f.seen = 0;
        }
        return jsonAnswer(200, Json::object());
    }
    if (request.method == "POST" && request.path == "/__test/faults") {
        Json faults = Json::parse(request.body, nullptr, false);
        std::string error;
        // A parse failure leaves error empty, which is reported as not JSON.
        if (faults.is_discarded() || !setFaults(faults, error)) {
            return textAnswer(400, "err, " + (error.empty() ? std::string("not JSON") : error));
        }
        return jsonAnswer(200, Json::object());
    }
    return textAnswer(404, "err, no such test endpoint");
}

} // namespace vlt::testserver
