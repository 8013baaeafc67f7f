#pragma once

// One request as the HTTP front end hands it over, one answer as it sends it back, and the shapes of the
// answers every part of the server gives.
#include "Codecs.h"

#include <string>

namespace vlt::testserver {

struct Incoming {
    std::string method;
    std::string path;  // decoded path, without the query
    std::string query; // raw query text after '?', may be empty
    HeaderList headers;
    std::string body;
};

// What the front end does with a request besides answering it.
enum class Action { Answer, Drop, Hang };

struct Outgoing {
    int status = 200;
    std::string contentType = "application/json";
    HeaderList headers; // extra headers (Location, Set-Cookie)
    std::string body;
    Action action = Action::Answer;
    int delayMs = 0;
};

[[nodiscard]] Outgoing jsonAnswer(int status, const Json& body);
[[nodiscard]] Outgoing textAnswer(int status, const std::string& text, const std::string& type = "text/plain");
// 303 to `location`, with an empty body.
[[nodiscard]] Outgoing redirect(const std::string& location);
// The server's structured refusal: the client reads the first element's severity, subject and message.
[[nodiscard]] Outgoing msgError(int status, const std::string& subject, const std::string& message);

} // namespace vlt::testserver
