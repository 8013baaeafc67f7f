/*
 * Answers the web interface from the Store, taking no lock; ServerState::handle holds one around
 * each call. answerRoute takes login and the landing page by exact path and matches the other
 * pages by regex. It then checks the method, turns the session cookie into a user and checks the
 * access-key header before a handler runs. login puts a random token into store.sessions, mapped
 * to the user's index, and sessionToken reads it back.
 */
#include "Routes.h"
#include "Multipart.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

namespace vlt::testserver {

namespace {

constexpr const char* kSessionCookie = "VLTSESSION";
constexpr const char* kAccessHeader = "VLT-Access-Code";
constexpr const char* kAccessPart = "KQD-Access-Code";
constexpr const char* kFailedLoginLocation = "/static/login.page?failed=1";

// Sixteen bytes from OpenSSL's generator become 32 lowercase hex digits; %02x pads, so byte 0x0a
// gives "0a", and hex has room for two digits and the terminator.
std::string randomToken() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::abort(); // a predictable session id would be worse than no server
    }
    std::string out;
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

bool isSafeboxType(const std::string& type) {
    // Only these two types hold records, compared ignoring ASCII case, so "Safebox" counts too;
    // any other box type is answered as access denied.
    return equalsIgnoreCase(type, "SAFEBOX") || equalsIgnoreCase(type, "REGULAR");
}

// The session id of the request's cookie when the store knows it, else empty.
std::string sessionToken(const Store& store, const Incoming& request) {
    // Each Cookie header is split on ';' and each item loses its leading spaces only; the name
    // must be exactly VLTSESSION. An unknown value is skipped rather than final, so
    // "VLTSESSION=old; VLTSESSION=abc" still finds abc when only abc is a session.
    for (const auto& cookieHeader : headerValues(request.headers, "Cookie")) {
        std::size_t start = 0;
        while (start < cookieHeader.size()) {
            std::size_t semi = cookieHeader.find(';', start);
            std::string item = cookieHeader.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
            std::size_t b = item.find_first_not_of(' ');
            item = b == std::string::npos ? std::string() : item.substr(b);
            std::size_t eq = item.find('=');
            if (eq != std::string::npos && item.substr(0, eq) == kSessionCookie) {
                auto it = store.sessions.find(item.substr(eq + 1));
                if (it != store.sessions.end()) {
                    return it->first;
                }
            }
            if (semi == std::string::npos) {
                break;
            }
            start = semi + 1;
        }
    }
    return {};
}

const User* sessionUser(const Store& store, const Incoming& request) {
    const std::string token = sessionToken(store, request);
    return token.empty() ? nullptr : &store.users[store.sessions.at(token)];
}

std::optional<Outgoing> checkAccessKey(const Incoming& request, const User& user, bool required) {
    auto values = headerValues(request.headers, kAccessHeader);
    // Without the header, only a route that requires it refuses; with it, the value is checked
    // even where it is optional, so a wrong key fails the listing as well.
    if (values.empty()) {
        if (required) {
            return msgError(403, "", "m:AccessCodeValidator.missing");
        }
        return std::nullopt;
    }
    // A key sent twice is refused even when both copies match: the client must send it once.
    if (values.size() != 1 || values.front() != user.accessKey) {
        return msgError(403, "", "m:AccessCodeValidator.invalid.password");
    }
    return std::nullopt;
}

Outgoing login(Store& store, const Incoming& request) {
    // Every failure here (missing fields, a mismatch or no such user) ends in the same redirect to
    // the failed login page, never in an error status.
    auto fields = formFields(request.body);
    auto field = [&](const char* name) -> const std::string* {
        auto it = fields.find(name);
        return it == fields.end() ? nullptr : &it->second;
    };
    std::string domain = "System";
    std::string username;
    const std::string* login = field("login");
    const std::string* password = field("password");
    if (login == nullptr || password == nullptr) {
        return redirect(kFailedLoginLocation);
    }
    if (const std::string* d = field("domain"); d != nullptr && !d->empty()) {
        // With a domain the form carries it three times; they must agree.
        const std::string* u = field("username");
        // The literal is one backslash: domain "Corp" and username "ann" need login "Corp\ann".
        if (u == nullptr || *login != *d + "\\" + *u) {
            return redirect(kFailedLoginLocation);
        }
        domain = *d;
        username = *u;
    } else {
        username = *login;
    }
    // The first user in order matches; the domain ignores ASCII case, while username and password
    // must match exactly. Each login makes a new token and leaves earlier sessions alive.
    for (std::size_t i = 0; i < store.users.size(); ++i) {
        const User& u = store.users[i];
        if (equalsIgnoreCase(u.domain, domain) && u.username == username && u.password == *password) {
            const std::string token = randomToken();
            store.sessions[token] = i;
            Outgoing out = redirect("/");
            out.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly");
            return out;
        }
    }
    return redirect(kFailedLoginLocation);
}

// The top level when containerId is negative.
Outgoing listBoxes(const Store& store, int containerId) {
    const std::vector<int>* ids = &store.top;
    // A container id the store lacks is answered like a denial, with 404 and m:access.denied.
    if (containerId >= 0) {
        auto it = store.boxes.find(containerId);
        if (it == store.boxes.end()) {
            return msgError(404, "", "m:access.denied");
        }
        ids = &it->second.children;
    }
    Json list = Json::array();
    for (int id : *ids) {
        const Box& b = store.boxes.at(id);
        list.push_back({{"name", b.name}, {"ownerName", b.ownerName}, {"id", b.id}, {"type", b.type}});
    }
    return jsonAnswer(200, Json{{"safeboxes", list}});
}

Outgoing createRecord(Store& store, const Incoming& request, int boxId, const std::string& kind, IdAnswer idAnswer) {
    auto box = store.boxes.find(boxId);
    if (box == store.boxes.end() || !isSafeboxType(box->second.type)) {
        return msgError(404, "", "m:access.denied");
    }
    Json parsed = Json::parse(request.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return textAnswer(400, "err, the body is not a JSON object");
    }
    Json fields = memberTexts(parsed);
    const bool isFile = kind == "file";
    const std::string templ = fields.value("template", std::string());
    // Kind file needs template "file"; both account kinds, account-sec included, need "account".
    if (templ != (isFile ? "file" : "account")) {
        return msgError(400, "template", "m:field.is.required");
    }
    const std::string name = fields.value("name", std::string());
    if (name.empty()) {
        return msgError(400, "name", "m:account.name");
    }
    // Names are unique per safebox only: the key is the pair of box id and name.
    if (store.names.count({boxId, name}) != 0) {
        return msgError(400, "name", isFile ? "m:file.duplicate" : "m:account.duplicate");
    }
    Record rec;
    // Ids come from one counter across all boxes and kinds, 1001 first in a fresh store;
    // clearRecords leaves the counter as it is.
    rec.id = store.nextRecordId++;
    rec.safeboxId = boxId;
    rec.kind = kind;
    rec.body = request.body;
    rec.fields = std::move(fields);
    store.addRecord(std::move(rec));
    const std::int64_t id = store.records.back().id;
    // For id 1001: Number answers {"id":1001}, Text {"id":"1001"}, and Missing only
    // {"result":"created"}.
    switch (idAnswer) {
    case IdAnswer::Missing:
        return jsonAnswer(201, Json{{"result", "created"}});
    case IdAnswer::Text:
        return jsonAnswer(201, Json{{"id", std::to_string(id)}});
    case IdAnswer::Number:
        break;
    }
    return jsonAnswer(201, Json{{"id", id}});
}

Outgoing uploadFile(Store& store, const Incoming& request, const User& user, std::int64_t recordId) {
    auto idx = store.recordIndex.find(recordId);
    // Only a record of kind file takes an upload; answerRoute has already required the access-key
    // header, so the code is needed both there and in its own part below.
    if (idx == store.recordIndex.end() || store.records[idx->second].kind != "file") {
        return msgError(404, "", "m:access.denied");
    }
    auto contentType = headerValues(request.headers, "Content-Type");
    auto boundary = multipartBoundary(contentType.empty() ? std::string() : contentType.front());
    if (!boundary) {
        return textAnswer(400, "err, expected multipart/form-data with a boundary");
    }
    auto parts = parseMultipart(request.body, *boundary);
    if (!parts) {
        return textAnswer(400, "err, malformed multipart body");
    }
    const MultipartPart* access = nullptr;
    const MultipartPart* file = nullptr;
    // The first part of each name is used; later parts of those names are ignored here, but their
    // headers are still recorded below.
    for (const auto& p : *parts) {
        if (p.name == kAccessPart && access == nullptr) {
            access = &p;
        } else if (p.name == "file" && file == nullptr) {
            file = &p;
        }
    }
    if (access == nullptr) {
        return msgError(403, "", "m:AccessCodeValidator.missing");
    }
    std::string code(access->content);
    // The code part may be quoted-printable encoded, as that part's own header says; it is decoded
    // before the exact comparison.
    if (equalsIgnoreCase(access->header("Content-Transfer-Encoding"), "quoted-printable")) {
        code = decodeQuotedPrintable(code);
    }
    if (code != user.accessKey) {
        return msgError(403, "", "m:AccessCodeValidator.invalid.password");
    }
    // The code is checked before the file, so a request lacking both is refused with 403, not 400.
    if (file == nullptr) {
        return msgError(400, "file", "m:field.is.required");
    }
    Upload up;
    up.filename = file->filename;
    up.contentType = file->header("Content-Type");
    up.accessCode = code;
    for (const auto& p : *parts) {
        up.partHeaders.emplace_back(p.name, p.headers);
    }
    // content points into request.body, so the hash is taken and the bytes copied now; with
    // keepUploadData off, the size and hash stay but the data does not. A later upload to the same
    // record replaces this one.
    up.size = file->content.size();
    up.sha256 = sha256Hex(file->content);
    if (store.keepUploadData) {
        up.data = std::string(file->content);
    }
    store.records[idx->second].upload = std::move(up);
    return jsonAnswer(200, Json{{"id", recordId}});
}

} // namespace

Outgoing endSession(Store& store, const Incoming& request) {
    // With no known session cookie the token is empty, and since login never stores an empty
    // token, nothing is erased.
    store.sessions.erase(sessionToken(store, request));
    return redirect("/static/login.page");
}

Outgoing answerRoute(Store& store, const Incoming& request, IdAnswer idAnswer) {
    const std::string& path = request.path;
    if (path == "/api/login") {
        if (request.method != "POST") {
            return textAnswer(405, "err, login needs POST");
        }
        return login(store, request);
    }
    if (request.method == "GET" && (path == "/" || path == "/static/login.page")) {
        return textAnswer(200, "<html><body>Vaultora test server</body></html>", "text/html");
    }

    // Compiled once. The digit limits keep ids inside int for stoi (9 digits) and inside int64 for
    // stoll (18); "/safe/boxes" lists the top, "/safe/boxes/12/boxes" the children of box 12.
    static const std::regex boxesRe(R"(^/safe/boxes(?:/(\d{1,9})/boxes)?$)");
    static const std::regex recordRe(R"(^/safe/boxes/(\d{1,9})/records/(account|account-sec|file)$)");
    static const std::regex uploadRe(R"(^/safe/records/(\d{1,18})/upload/file$)");
    std::smatch m;
    enum { Boxes, CreateRecord, UploadFile, None } route = None;
    // The chain stops at the first match, so m holds that route's captures.
    if (std::regex_match(path, m, boxesRe)) {
        route = Boxes;
    } else if (std::regex_match(path, m, recordRe)) {
        route = CreateRecord;
    } else if (std::regex_match(path, m, uploadRe)) {
        route = UploadFile;
    }
    if (route == None) {
        return textAnswer(404, "err, no such page: " + path);
    }
    const char* wanted = route == Boxes ? "GET" : "POST";
    if (request.method != wanted) {
        return textAnswer(405, std::string("err, this page needs ") + wanted);
    }
    const User* user = sessionUser(store, request);
    if (user == nullptr) {
        return msgError(403, "", "m:access.denied");
    }
    // The access key is required for record creation and upload, and optional for the listing.
    if (auto refusal = checkAccessKey(request, *user, route != Boxes)) {
        return *refusal;
    }
    switch (route) {
    case Boxes:
        return listBoxes(store, m[1].matched ? std::stoi(m[1].str()) : -1);
    case CreateRecord:
        return createRecord(store, request, std::stoi(m[1].str()), m[2].str(), idAnswer);
    case UploadFile:
        return uploadFile(store, request, *user, std::stoll(m[1].str()));
    case None:
        break;
    }
    return textAnswer(404, "err, no such page");
}

} // namespace vlt::testserver
