/*
 * Builds the Outgoing values handlers return: JSON, plain text, a redirect, and the structured
 * error.
 */
#include "Message.h"

namespace vlt::testserver {

Outgoing jsonAnswer(int status, const Json& body) {
    Outgoing out;
    out.status = status;
    out.body = dumpJson(body);
    return out;
}

Outgoing textAnswer(int status, const std::string& text, const std::string& type) {
    Outgoing out;
    out.status = status;
    out.contentType = type;
    out.body = text;
    return out;
}

Outgoing redirect(const std::string& location) {
    // Takes text/plain as its content type; the body stays empty.
    Outgoing out = textAnswer(303, "");
    out.headers.emplace_back("Location", location);
    return out;
}

Outgoing msgError(int status, const std::string& subject, const std::string& message) {
    Json element = Json::object();
    element["severity"] = "ERROR";
    element["subject"] = subject;
    element["message"] = message;
    Json body = Json::object();
    // The body is {"msg":[{"severity":"ERROR","subject":...,"message":...}]}, with exactly one
    // element.
    body["msg"] = Json::array({element});
    return jsonAnswer(status, body);
}

} // namespace vlt::testserver
