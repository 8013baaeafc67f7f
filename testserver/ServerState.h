#pragma once

// Everything the test server knows, and how it answers one request. Kept apart from the HTTP library so
// that the front end only moves bytes; every rule of the web interface lives here.
#include "Multipart.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

struct User {
    std::string domain;
    std::string username;
    std::string password;
    std::string accessKey;
};

struct Box {
    int id = 0;
    std::string name;
    std::string type;
    std::string ownerName;
    std::vector<int> children; // ids, in order
};

struct Upload {
    std::string filename;
    std::string contentType;
    std::string accessCode;
    std::vector<std::pair<std::string, HeaderList>> partHeaders;
    std::uint64_t size = 0;
    std::string sha256; // hex
    std::string data;   // empty when keepUploadData is off
};

struct Record {
    std::int64_t id = 0;
    int safeboxId = 0;
    std::string kind; // account, account-sec, file
    std::string body;
    Json fields;
    std::optional<Upload> upload;
};

struct Fault {
    int nth = 1;
    int times = 1;
    std::string pathContains;
    std::optional<int> status;
    std::string body;
    std::string contentType;
    std::string action; // drop, delay, hang, fileRecordWithoutId, fileRecordIdAsText
    int ms = 0;
    int seen = 0; // matching requests so far
};

struct LoggedRequest {
    std::string method;
    std::string path;
    HeaderList headers;
    std::string body;
};

class ServerState {
public:
    // CONFIG.json text: users, safeboxes, faults, and the switches logBodies / keepUploadData.
    [[nodiscard]] bool loadConfig(const std::string& text, std::string& error);
    // --state file: replaces users, tree and records when the file exists.
    [[nodiscard]] bool loadStateFile(const std::string& path, std::string& error);
    [[nodiscard]] bool saveStateFile(const std::string& path, std::string& error);

    [[nodiscard]] Outgoing handle(const Incoming& request);

private:
    Outgoing handleTest(const Incoming& request);
    Outgoing handleApp(const Incoming& request, bool& fileWithoutId, bool& idAsText);
    Outgoing login(const Incoming& request);
    Outgoing listBoxes(const Incoming& request, const User& user, int containerId);
    Outgoing createRecord(const Incoming& request, const User& user, int boxId, const std::string& kind,
                          bool fileWithoutId, bool idAsText);
    Outgoing uploadFile(const Incoming& request, const User& user, std::int64_t recordId);

    const User* sessionUser(const Incoming& request) const;
    std::optional<Outgoing> checkAccessKey(const Incoming& request, const User& user, bool required) const;
    bool parseTree(const Json& boxes, std::vector<int>* into, std::string& error);
    Json treeJson(const std::vector<int>& ids) const;
    Json stateJson() const;
    bool parseFaults(const Json& faults, std::vector<Fault>& into, std::string& error) const;
    const Fault* matchFault(const std::string& path);
    void addRecord(Record record);

    mutable std::mutex m_mutex;
    std::vector<User> m_users;
    std::map<int, Box> m_boxes;
    std::vector<int> m_top;
    std::vector<Record> m_records;
    std::map<std::int64_t, std::size_t> m_recordIndex;
    std::set<std::pair<int, std::string>> m_names; // (safebox id, record name): runs store thousands
    std::int64_t m_nextRecordId = 1001;
    std::map<std::string, std::size_t> m_sessions; // cookie value -> user index
    std::vector<Fault> m_faults;
    std::vector<LoggedRequest> m_requests;
    bool m_logBodies = true;
    bool m_keepUploadData = true;
};

} // namespace vlt::testserver
