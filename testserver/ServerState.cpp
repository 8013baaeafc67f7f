#include "ServerState.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace vlt::testserver {

namespace {

constexpr const char* kSessionCookie = "VLTSESSION";
constexpr const char* kAccessHeader = "VLT-Access-Code";
constexpr const char* kAccessPart = "KQD-Access-Code";
constexpr const char* kFailedLoginLocation = "/static/login.page?failed=1";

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

Outgoing jsonAnswer(int status, const Json& body) {
    Outgoing out;
    out.status = status;
    out.body = dumpJson(body);
    return out;
}

// The server's structured refusal: the client reads the first element's severity, subject and message.
Outgoing msgError(int status, const std::string& subject, const std::string& message) {
    Json element = Json::object();
    element["severity"] = "ERROR";
    element["subject"] = subject;
    element["message"] = message;
    Json body = Json::object();
    body["msg"] = Json::array({element});
    return jsonAnswer(status, body);
}

Outgoing textAnswer(int status, const std::string& text, const std::string& type = "text/plain") {
    Outgoing out;
    out.status = status;
    out.contentType = type;
    out.body = text;
    return out;
}

Outgoing redirect(const std::string& location) {
    Outgoing out = textAnswer(303, "");
    out.headers.emplace_back("Location", location);
    return out;
}

bool isSafeboxType(const std::string& type) {
    return equalsIgnoreCase(type, "SAFEBOX") || equalsIgnoreCase(type, "REGULAR");
}

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

} // namespace

// ---- loading and saving ----

bool ServerState::parseTree(const Json& boxes, std::vector<int>* into, std::string& error) {
    if (!boxes.is_array()) {
        error = "\"safeboxes\" must be an array";
        return false;
    }
    for (const auto& b : boxes) {
        if (!b.is_object() || !b.contains("id") || !b["id"].is_number_integer() || !b.contains("name") ||
            !b["name"].is_string()) {
            error = "every safebox needs an integer \"id\" and a string \"name\": " + dumpJson(b);
            return false;
        }
        Box box;
        box.id = b["id"].get<int>();
        box.name = b["name"].get<std::string>();
        box.type = b.value("type", std::string("SAFEBOX"));
        box.ownerName = b.value("ownerName", std::string());
        if (m_boxes.count(box.id) != 0) {
            error = "safebox id " + std::to_string(box.id) + " appears twice";
            return false;
        }
        m_boxes[box.id] = box;
        into->push_back(box.id);
        if (b.contains("children") && !parseTree(b["children"], &m_boxes[box.id].children, error)) {
            return false;
        }
    }
    return true;
}

Json ServerState::treeJson(const std::vector<int>& ids) const {
    Json out = Json::array();
    for (int id : ids) {
        const Box& box = m_boxes.at(id);
        Json b = {{"id", box.id}, {"name", box.name}, {"type", box.type}, {"ownerName", box.ownerName}};
        if (!box.children.empty()) {
            b["children"] = treeJson(box.children);
        }
        out.push_back(std::move(b));
    }
    return out;
}

bool ServerState::parseFaults(const Json& faults, std::vector<Fault>& into, std::string& error) const {
    if (!faults.is_array()) {
        error = "faults must be a JSON array";
        return false;
    }
    std::vector<Fault> out;
    for (const auto& f : faults) {
        try {
            Fault fault;
            fault.nth = f.value("nth", 1);
            fault.times = f.value("times", 1);
            fault.pathContains = f.value("pathContains", std::string());
            if (f.contains("status")) {
                fault.status = f["status"].get<int>();
            }
            fault.body = f.value("body", std::string());
            fault.contentType = f.value("contentType", std::string());
            fault.action = f.value("action", std::string());
            fault.ms = f.value("ms", 0);
            static const std::vector<std::string> actions = {
                "", "drop", "delay", "hang", "fileRecordWithoutId", "fileRecordIdAsText"};
            if (std::find(actions.begin(), actions.end(), fault.action) == actions.end()) {
                error = "unknown fault action \"" + fault.action + "\"";
                return false;
            }
            if (!fault.status && fault.action.empty()) {
                error = "a fault needs \"status\" or \"action\": " + dumpJson(f);
                return false;
            }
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
    into = std::move(out);
    return true;
}

bool ServerState::loadConfig(const std::string& text, std::string& error) {
    Json config = Json::parse(text, nullptr, false);
    if (config.is_discarded() || !config.is_object()) {
        error = "the configuration is not a JSON object";
        return false;
    }
    std::lock_guard lock(m_mutex);
    try {
        for (const auto& u : config.value("users", Json::array())) {
            m_users.push_back(User{u.value("domain", std::string("System")), u.at("username").get<std::string>(),
                                   u.at("password").get<std::string>(), u.value("accessKey", std::string())});
        }
        if (config.contains("safeboxes") && !parseTree(config["safeboxes"], &m_top, error)) {
            return false;
        }
        if (config.contains("faults") && !parseFaults(config["faults"], m_faults, error)) {
            return false;
        }
        m_logBodies = config.value("logBodies", true);
        m_keepUploadData = config.value("keepUploadData", true);
    } catch (const Json::exception& e) {
        error = std::string("bad configuration: ") + e.what();
        return false;
    }
    return true;
}

Json ServerState::stateJson() const {
    Json users = Json::array();
    for (const auto& u : m_users) {
        users.push_back(
            {{"domain", u.domain}, {"username", u.username}, {"password", u.password}, {"accessKey", u.accessKey}});
    }
    Json records = Json::array();
    for (const auto& r : m_records) {
        Json rec = {{"id", r.id}, {"safeboxId", r.safeboxId}, {"kind", r.kind}, {"body", r.body}};
        if (r.upload) {
            Json parts = Json::array();
            for (const auto& [name, headers] : r.upload->partHeaders) {
                parts.push_back({{"name", name}, {"headers", headerListJson(headers)}});
            }
            rec["upload"] = {{"filename", r.upload->filename},
                             {"contentType", r.upload->contentType},
                             {"accessCode", r.upload->accessCode},
                             {"size", r.upload->size},
                             {"sha256", r.upload->sha256},
                             {"parts", parts},
                             {"dataBase64", base64Encode(r.upload->data)}};
        }
        records.push_back(std::move(rec));
    }
    return {{"users", users}, {"safeboxes", treeJson(m_top)}, {"records", records}, {"nextRecordId", m_nextRecordId}};
}

bool ServerState::saveStateFile(const std::string& path, std::string& error) {
    std::string text;
    {
        std::lock_guard lock(m_mutex);
        text = stateJson().dump(1, ' ', false, Json::error_handler_t::replace);
    }
    // Write beside and rename, so that a kill mid-write never leaves half a state behind.
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            error = "cannot write " + temp;
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        error = "cannot rename " + temp + ": " + ec.message();
        return false;
    }
    return true;
}

bool ServerState::loadStateFile(const std::string& path, std::string& error) {
    std::string text;
    if (!std::filesystem::exists(path)) {
        return true; // first run: the configuration stands
    }
    if (!readFile(path, text)) {
        error = "cannot read " + path;
        return false;
    }
    Json state = Json::parse(text, nullptr, false);
    if (state.is_discarded() || !state.is_object()) {
        error = path + " is not a JSON object";
        return false;
    }
    std::lock_guard lock(m_mutex);
    try {
        m_users.clear();
        for (const auto& u : state.at("users")) {
            m_users.push_back(User{u.at("domain").get<std::string>(), u.at("username").get<std::string>(),
                                   u.at("password").get<std::string>(), u.at("accessKey").get<std::string>()});
        }
        m_boxes.clear();
        m_top.clear();
        if (!parseTree(state.at("safeboxes"), &m_top, error)) {
            return false;
        }
        m_records.clear();
        m_recordIndex.clear();
        m_names.clear();
        for (const auto& r : state.at("records")) {
            Record rec;
            rec.id = r.at("id").get<std::int64_t>();
            rec.safeboxId = r.at("safeboxId").get<int>();
            rec.kind = r.at("kind").get<std::string>();
            rec.body = r.at("body").get<std::string>();
            rec.fields = memberTexts(Json::parse(rec.body, nullptr, false));
            if (r.contains("upload") && r["upload"].is_object()) {
                const Json& u = r["upload"];
                Upload up;
                up.filename = u.at("filename").get<std::string>();
                up.contentType = u.value("contentType", std::string());
                up.accessCode = u.at("accessCode").get<std::string>();
                up.size = u.at("size").get<std::uint64_t>();
                up.sha256 = u.at("sha256").get<std::string>();
                for (const auto& p : u.value("parts", Json::array())) {
                    HeaderList headers;
                    for (const auto& h : p.at("headers")) {
                        headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
                    }
                    up.partHeaders.emplace_back(p.at("name").get<std::string>(), std::move(headers));
                }
                auto data = base64Decode(u.at("dataBase64").get<std::string>());
                if (!data) {
                    error = "bad dataBase64 in record " + std::to_string(rec.id);
                    return false;
                }
                up.data = std::move(*data);
                rec.upload = std::move(up);
            }
            addRecord(std::move(rec));
        }
        m_nextRecordId = state.value("nextRecordId", m_nextRecordId);
    } catch (const Json::exception& e) {
        error = path + ": " + e.what();
        return false;
    }
    return true;
}

// ---- requests ----

Outgoing ServerState::handle(const Incoming& request) {
    if (request.path.starts_with("/__test/")) {
        return handleTest(request);
    }
    std::lock_guard lock(m_mutex);
    LoggedRequest logged{request.method, request.query.empty() ? request.path : request.path + "?" + request.query,
                         request.headers, m_logBodies ? request.body : std::string()};
    m_requests.push_back(std::move(logged));

    bool fileWithoutId = false;
    bool idAsText = false;
    int delayMs = 0;
    if (const Fault* fault = matchFault(request.path)) {
        if (fault->status) {
            return textAnswer(*fault->status, fault->body,
                              !fault->contentType.empty()    ? fault->contentType
                              : fault->body.starts_with("{") ? "application/json"
                                                             : "text/plain");
        }
        if (fault->action == "drop" || fault->action == "hang") {
            Outgoing out;
            out.action = fault->action == "drop" ? Action::Drop : Action::Hang;
            return out;
        }
        delayMs = fault->action == "delay" ? fault->ms : 0;
        fileWithoutId = fault->action == "fileRecordWithoutId";
        idAsText = fault->action == "fileRecordIdAsText";
    }
    Outgoing out = handleApp(request, fileWithoutId, idAsText);
    out.delayMs = delayMs;
    return out;
}

const Fault* ServerState::matchFault(const std::string& path) {
    // Every fault counts its own matching requests, so one request can advance several counters; the
    // first fault in the list whose window it falls in answers it.
    const Fault* hit = nullptr;
    for (auto& fault : m_faults) {
        if (path.find(fault.pathContains) == std::string::npos) {
            continue;
        }
        ++fault.seen;
        if (!hit && fault.seen >= fault.nth && fault.seen < fault.nth + fault.times) {
            hit = &fault;
        }
    }
    return hit;
}

Outgoing ServerState::handleTest(const Incoming& request) {
    std::lock_guard lock(m_mutex);
    if (request.method == "GET" && request.path == "/__test/records") {
        const bool withData = queryValue(request.query, "data") != "0";
        Json out = Json::array();
        for (const auto& r : m_records) {
            Json rec = {{"id", r.id},     {"safeboxId", r.safeboxId}, {"kind", r.kind},
                        {"body", r.body}, {"fields", r.fields},       {"upload", nullptr}};
            if (r.upload) {
                Json parts = Json::object();
                for (const auto& [name, headers] : r.upload->partHeaders) {
                    parts[name] = headerListJson(headers);
                }
                rec["upload"] = {
                    {"filename", r.upload->filename}, {"contentType", r.upload->contentType}, {"size", r.upload->size},
                    {"sha256", r.upload->sha256},     {"accessCode", r.upload->accessCode},   {"partHeaders", parts}};
                if (withData) {
                    rec["upload"]["dataBase64"] = base64Encode(r.upload->data);
                }
            }
            out.push_back(std::move(rec));
        }
        return jsonAnswer(200, out);
    }
    if (request.method == "GET" && request.path == "/__test/requests") {
        const bool withBodies = queryValue(request.query, "bodies") != "0";
        Json out = Json::array();
        for (const auto& r : m_requests) {
            Json req = {{"method", r.method}, {"path", r.path}, {"headers", headerListJson(r.headers)}};
            if (withBodies) {
                req["bodyBase64"] = base64Encode(r.body);
            }
            out.push_back(std::move(req));
        }
        return jsonAnswer(200, out);
    }
    if (request.method == "POST" && request.path == "/__test/reset") {
        m_records.clear();
        m_recordIndex.clear();
        m_names.clear();
        m_requests.clear();
        for (auto& f : m_faults) {
            f.seen = 0;
        }
        return jsonAnswer(200, Json::object());
    }
    if (request.method == "POST" && request.path == "/__test/faults") {
        Json faults = Json::parse(request.body, nullptr, false);
        std::string error;
        if (faults.is_discarded() || !parseFaults(faults, m_faults, error)) {
            return textAnswer(400, "err, " + (error.empty() ? std::string("not JSON") : error));
        }
        return jsonAnswer(200, Json::object());
    }
    return textAnswer(404, "err, no such test endpoint");
}

const User* ServerState::sessionUser(const Incoming& request) const {
    for (const auto& cookieHeader : headerValues(request.headers, "Cookie")) {
        std::size_t start = 0;
        while (start < cookieHeader.size()) {
            std::size_t semi = cookieHeader.find(';', start);
            std::string item = cookieHeader.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
            std::size_t b = item.find_first_not_of(' ');
            item = b == std::string::npos ? std::string() : item.substr(b);
            std::size_t eq = item.find('=');
            if (eq != std::string::npos && item.substr(0, eq) == kSessionCookie) {
                auto it = m_sessions.find(item.substr(eq + 1));
                if (it != m_sessions.end()) {
                    return &m_users[it->second];
                }
            }
            if (semi == std::string::npos) {
                break;
            }
            start = semi + 1;
        }
    }
    return nullptr;
}

std::optional<Outgoing> ServerState::checkAccessKey(const Incoming& request, const User& user, bool required) const {
    auto values = headerValues(request.headers, kAccessHeader);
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

Outgoing ServerState::handleApp(const Incoming& request, bool& fileWithoutId, bool& idAsText) {
    const std::string& path = request.path;
    if (path == "/api/login") {
        if (request.method != "POST") {
            return textAnswer(405, "err, login needs POST");
        }
        return login(request);
    }
    if (request.method == "GET" && (path == "/" || path == "/static/login.page")) {
        return textAnswer(200, "<html><body>Vaultora test server</body></html>", "text/html");
    }

    static const std::regex boxesRe(R"(^/safe/boxes(?:/(\d{1,9})/boxes)?$)");
    static const std::regex recordRe(R"(^/safe/boxes/(\d{1,9})/records/(account|account-sec|file)$)");
    static const std::regex uploadRe(R"(^/safe/records/(\d{1,18})/upload/file$)");
    std::smatch m;
    enum { Boxes, CreateRecord, UploadFile, None } route = None;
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
    const User* user = sessionUser(request);
    if (user == nullptr) {
        return msgError(403, "", "m:access.denied");
    }
    if (auto refusal = checkAccessKey(request, *user, route != Boxes)) {
        return *refusal;
    }
    switch (route) {
    case Boxes:
        return listBoxes(request, *user, m[1].matched ? std::stoi(m[1].str()) : -1);
    case CreateRecord:
        return createRecord(request, *user, std::stoi(m[1].str()), m[2].str(), fileWithoutId, idAsText);
    case UploadFile:
        return uploadFile(request, *user, std::stoll(m[1].str()));
    case None:
        break;
    }
    return textAnswer(404, "err, no such page");
}

Outgoing ServerState::login(const Incoming& request) {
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
        if (u == nullptr || *login != *d + "\\" + *u) {
            return redirect(kFailedLoginLocation);
        }
        domain = *d;
        username = *u;
    } else {
        username = *login;
    }
    for (std::size_t i = 0; i < m_users.size(); ++i) {
        const User& u = m_users[i];
        if (equalsIgnoreCase(u.domain, domain) && u.username == username && u.password == *password) {
            const std::string token = randomToken();
            m_sessions[token] = i;
            Outgoing out = redirect("/");
            out.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly");
            return out;
        }
    }
    return redirect(kFailedLoginLocation);
}

Outgoing ServerState::listBoxes(const Incoming&, const User&, int containerId) {
    const std::vector<int>* ids = &m_top;
    if (containerId >= 0) {
        auto it = m_boxes.find(containerId);
        if (it == m_boxes.end()) {
            return msgError(404, "", "m:access.denied");
        }
        ids = &it->second.children;
    }
    Json list = Json::array();
    for (int id : *ids) {
        const Box& b = m_boxes.at(id);
        list.push_back({{"name", b.name}, {"ownerName", b.ownerName}, {"id", b.id}, {"type", b.type}});
    }
    return jsonAnswer(200, Json{{"safeboxes", list}});
}

void ServerState::addRecord(Record record) {
    m_names.emplace(record.safeboxId, record.fields.value("name", std::string()));
    m_recordIndex[record.id] = m_records.size();
    m_records.push_back(std::move(record));
}

Outgoing ServerState::createRecord(const Incoming& request, const User&, int boxId, const std::string& kind,
                                   bool fileWithoutId, bool idAsText) {
    auto box = m_boxes.find(boxId);
    if (box == m_boxes.end() || !isSafeboxType(box->second.type)) {
        return msgError(404, "", "m:access.denied");
    }
    Json parsed = Json::parse(request.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return textAnswer(400, "err, the body is not a JSON object");
    }
    Json fields = memberTexts(parsed);
    const bool isFile = kind == "file";
    const std::string templ = fields.value("template", std::string());
    if (templ != (isFile ? "file" : "account")) {
        return msgError(400, "template", "m:field.is.required");
    }
    const std::string name = fields.value("name", std::string());
    if (name.empty()) {
        return msgError(400, "name", "m:account.name");
    }
    if (m_names.count({boxId, name}) != 0) {
        return msgError(400, "name", isFile ? "m:file.duplicate" : "m:account.duplicate");
    }
    Record rec;
    rec.id = m_nextRecordId++;
    rec.safeboxId = boxId;
    rec.kind = kind;
    rec.body = request.body;
    rec.fields = std::move(fields);
    addRecord(std::move(rec));
    const std::int64_t id = m_records.back().id;
    if (fileWithoutId) {
        return jsonAnswer(201, Json{{"result", "created"}});
    }
    if (idAsText) {
        return jsonAnswer(201, Json{{"id", std::to_string(id)}});
    }
    return jsonAnswer(201, Json{{"id", id}});
}

Outgoing ServerState::uploadFile(const Incoming& request, const User& user, std::int64_t recordId) {
    auto idx = m_recordIndex.find(recordId);
    if (idx == m_recordIndex.end() || m_records[idx->second].kind != "file") {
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
    if (equalsIgnoreCase(access->header("Content-Transfer-Encoding"), "quoted-printable")) {
        code = decodeQuotedPrintable(code);
    }
    if (code != user.accessKey) {
        return msgError(403, "", "m:AccessCodeValidator.invalid.password");
    }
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
    up.size = file->content.size();
    up.sha256 = sha256Hex(file->content);
    if (m_keepUploadData) {
        up.data = std::string(file->content);
    }
    m_records[idx->second].upload = std::move(up);
    return jsonAnswer(200, Json{{"id", recordId}});
}

} // namespace vlt::testserver
