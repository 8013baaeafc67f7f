#pragma once

// The server's start and its memory across runs: CONFIG.json (users, safebox tree, faults, switches) and
// the --state file (users, tree, records) that is read at start and written at exit.
#include "Store.h"
#include "TestApi.h"

#include <string>

namespace vlt::testserver {

// Reads CONFIG.json text into the store and the test controls.
[[nodiscard]] bool readConfig(const std::string& text, Store& store, TestApi& test, std::string& error);

// Replaces users, tree and records with those of the state file; a missing file is a first run and changes
// nothing.
[[nodiscard]] bool readStateFile(const std::string& path, Store& store, std::string& error);

// The state file's text for the store.
[[nodiscard]] std::string stateFileText(const Store& store);
// Writes beside and renames, so that a kill mid-write never leaves half a state behind.
[[nodiscard]] bool writeStateFile(const std::string& path, const std::string& text, std::string& error);

} // namespace vlt::testserver
