#pragma once

// A scriptable stand-in for the KeePass library, built as a loadable module, so
// tests reach what no real database shows: null entries, missing groups, a
// 4 GiB attachment length, and the exact arguments the reader passes. Some
// builds also export the optional entry points of a KeePass 2 library.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fakekp {

struct Binary {
    std::string desc;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
};

struct Entry {
    bool null = false; // GetEntry gives null at this index
    std::string title, url, userName, password, notes;
    uint32_t groupId = 0;
    // What the 1.x attachment functions give.
    std::string binaryDesc;
    uint32_t binaryLength = 0;
    const uint8_t* binaryData = nullptr;
    // What the optional functions give: kept apart from the above, so a test
    // sees which of the two the reader used.
    std::vector<Binary> binaries;
    std::array<uint8_t, 16> uuid{};
    bool uuidNull = false;
    bool inRecycleBin = false;
};

struct Group {
    uint32_t id = 0;
    std::string name;
};

struct State {
    // Script
    int32_t setMasterKeyStatus = 1;
    int32_t openDatabaseStatus = 1;
    std::vector<Entry> entries;
    std::vector<Group> groups;
    // Record
    int initManagerCalls = 0;
    int setMasterKeyCalls = 0;
    bool passwordWasNull = false;
    std::string password;
    int32_t diskDrive = -1;
    std::string secondKey;
    bool pathWasNull = false;
    std::string path;
    int unlockCalls = 0;
    int groupByIdCalls = 0;
};

} // namespace fakekp

// The module exports "FakeKeePass_State" of this type; tests look it up with dlsym.
using FakeStateFn = fakekp::State* (*)();
