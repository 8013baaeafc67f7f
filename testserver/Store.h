#pragma once

// What the server holds: users and their sessions, the safebox tree, and the records sent to it. Plain
// data with no lock of its own; ServerState holds one lock around every use.
#include "Codecs.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vlt::testserver {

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

struct Store {
    std::vector<User> users;
    std::map<int, Box> boxes;
    std::vector<int> top; // ids of the top level, in order
    std::vector<Record> records;
    std::map<std::int64_t, std::size_t> recordIndex;
    std::set<std::pair<int, std::string>> names; // (safebox id, record name): runs store thousands
    std::int64_t nextRecordId = 1001;
    std::map<std::string, std::size_t> sessions; // cookie value -> user index
    bool keepUploadData = true;

    // Keeps the record and its name, and indexes it by id.
    void addRecord(Record record);
    // Forgets every record and its name; users, tree, sessions and the next id stay.
    void clearRecords();
};

} // namespace vlt::testserver
