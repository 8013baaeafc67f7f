/*
 * Loads the server's starting state from CONFIG.json text and carries it across runs through a
 * JSON state file. readConfig adds users and the safebox tree to the store and hands faults and
 * switches to the test controls; readStateFile then replaces users, tree and records with saved
 * ones, and stateFileText with writeStateFile produce the layout readStateFile reads. The tree
 * lives as boxes keyed by id plus ordered id lists (store.top for the top level, each box's
 * children inside the box), which parseTree fills and treeJson walks.
 */
#include "Config.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vlt::testserver {

namespace {

// Reads the whole file as raw bytes; false only when it cannot be opened.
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

// Adds the boxes of a JSON tree to the store, their ids in order to `into`.
bool parseTree(Store& store, const Json& boxes, std::vector<int>* into, std::string& error) {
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
        // type defaults to SAFEBOX and ownerName to empty; a member present with the wrong type
        // makes value throw, which the callers catch as a JSON exception.
        box.type = b.value("type", std::string("SAFEBOX"));
        box.ownerName = b.value("ownerName", std::string());
        // Ids must be unique across the whole tree, not just among siblings, because store.boxes
        // is keyed by id alone; one repeat fails the whole read.
        if (store.boxes.count(box.id) != 0) {
            error = "safebox id " + std::to_string(box.id) + " appears twice";
            return false;
        }
        // The box is stored and its id listed before its children are read, so the children fill
        // the stored box's own list and a parent precedes its descendants; error carries the first
        // failure up through the recursion.
        store.boxes[box.id] = box;
        into->push_back(box.id);
        if (b.contains("children") && !parseTree(store, b["children"], &store.boxes[box.id].children, error)) {
            return false;
        }
    }
    return true;
}

// The inverse of parseTree: every id listed must be in store.boxes, or at throws; children is
// written only when non-empty, which parseTree reads back as no children.
Json treeJson(const Store& store, const std::vector<int>& ids) {
    Json out = Json::array();
    for (int id : ids) {
        const Box& box = store.boxes.at(id);
        Json b = {{"id", box.id}, {"name", box.name}, {"type", box.type}, {"ownerName", box.ownerName}};
        if (!box.children.empty()) {
            b["children"] = treeJson(store, box.children);
        }
        out.push_back(std::move(b));
    }
    return out;
}

} // namespace

bool readConfig(const std::string& text, Store& store, TestApi& test, std::string& error) {
    // Parsing without exceptions yields a discarded value for malformed text, so bad JSON and a
    // non-object top level get the same error.
    Json config = Json::parse(text, nullptr, false);
    if (config.is_discarded() || !config.is_object()) {
        error = "the configuration is not a JSON object";
        return false;
    }
    try {
        // Users are appended to those already in the store; domain defaults to System and
        // accessKey to empty, while a missing username or password makes at throw, caught below.
        for (const auto& u : config.value("users", Json::array())) {
            store.users.push_back(User{u.value("domain", std::string("System")), u.at("username").get<std::string>(),
                                       u.at("password").get<std::string>(), u.value("accessKey", std::string())});
        }
        if (config.contains("safeboxes") && !parseTree(store, config["safeboxes"], &store.top, error)) {
            return false;
        }
        if (config.contains("faults") && !test.setFaults(config["faults"], error)) {
            return false;
        }
        // Both switches default to true when absent.
        test.setLogBodies(config.value("logBodies", true));
        store.keepUploadData = config.value("keepUploadData", true);
    } catch (const Json::exception& e) {
        error = std::string("bad configuration: ") + e.what();
        return false;
    }
    return true;
}

bool readStateFile(const std::string& path, Store& store, std::string& error) {
    std::string text;
    // Returns true with error untouched, leaving the configuration's users and tree in place.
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
    try {
        // Unlike the configuration, every user member is required here, and the file's users,
        // boxes and records replace the store's rather than add to them.
        store.users.clear();
        for (const auto& u : state.at("users")) {
            store.users.push_back(User{u.at("domain").get<std::string>(), u.at("username").get<std::string>(),
                                       u.at("password").get<std::string>(), u.at("accessKey").get<std::string>()});
        }
        store.boxes.clear();
        store.top.clear();
        if (!parseTree(store, state.at("safeboxes"), &store.top, error)) {
            return false;
        }
        store.clearRecords();
        for (const auto& r : state.at("records")) {
            Record rec;
            rec.id = r.at("id").get<std::int64_t>();
            rec.safeboxId = r.at("safeboxId").get<int>();
            rec.kind = r.at("kind").get<std::string>();
            rec.body = r.at("body").get<std::string>();
            // fields is rebuilt from the stored body here, not read from the file.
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
                // A body that fails to decode stops the whole read, naming the record's id.
                auto data = base64Decode(u.at("dataBase64").get<std::string>());
                if (!data) {
                    error = "bad dataBase64 in record " + std::to_string(rec.id);
                    return false;
                }
                up.data = std::move(*data);
                rec.upload = std::move(up);
            }
            store.addRecord(std::move(rec));
        }
        // When the file has no nextRecordId, the value the store holds at this point is kept.
        store.nextRecordId = state.value("nextRecordId", store.nextRecordId);
    } catch (const Json::exception& e) {
        error = path + ": " + e.what();
        return false;
    }
    return true;
}

std::string stateFileText(const Store& store) {
    Json users = Json::array();
    for (const auto& u : store.users) {
        users.push_back(
            {{"domain", u.domain}, {"username", u.username}, {"password", u.password}, {"accessKey", u.accessKey}});
    }
    Json records = Json::array();
    for (const auto& r : store.records) {
        Json rec = {{"id", r.id}, {"safeboxId", r.safeboxId}, {"kind", r.kind}, {"body", r.body}};
        // Upload bytes go out as base64 so binary data fits in JSON text; part headers keep their
        // order as [name, value] pairs.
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
    Json state = {{"users", users},
                  {"safeboxes", treeJson(store, store.top)},
                  {"records", records},
                  {"nextRecordId", store.nextRecordId}};
    // One-space indent, non-ASCII written as is, and invalid UTF-8 replaced instead of throwing,
    // so any stored body text can be saved.
    return state.dump(1, ' ', false, Json::error_handler_t::replace);
}

bool writeStateFile(const std::string& path, const std::string& text, std::string& error) {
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
    // On POSIX the rename replaces any existing file at path in one step, so a reader finds either
    // the old state or the new one.
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        error = "cannot rename " + temp + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace vlt::testserver
