#pragma once

// Everything the test server knows, and how it answers one request. Kept apart from the HTTP library so
// that the front end only moves bytes. One lock guards the store and the test controls; the rules of the
// web interface live in Routes, the test endpoints and faults in TestApi, the files in Config.
#include "Message.h"
#include "Store.h"
#include "TestApi.h"

#include <mutex>
#include <string>

namespace vlt::testserver {

class ServerState {
public:
    // CONFIG.json text: users, safeboxes, faults, and the switches logBodies / keepUploadData.
    [[nodiscard]] bool loadConfig(const std::string& text, std::string& error);
    // --state file: replaces users, tree and records when the file exists.
    [[nodiscard]] bool loadStateFile(const std::string& path, std::string& error);
    [[nodiscard]] bool saveStateFile(const std::string& path, std::string& error);

    [[nodiscard]] Outgoing handle(const Incoming& request);

private:
    std::mutex m_mutex;
    Store m_store;
    TestApi m_test;
};

} // namespace vlt::testserver
