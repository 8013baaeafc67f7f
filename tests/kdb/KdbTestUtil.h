/*
 * Wraps a library manager handle and a scratch directory in objects that clean up when they go out
 * of scope. Manager creates its handle on construction and deletes it on destruction. Each of its
 * open methods first sets the master key and returns that status if it is not KPL_SUCCESS;
 * otherwise it returns the status of OpenDatabase. TempDir creates a uniquely named directory
 * under the system temp path and removes it, with everything inside, in its destructor, so paths
 * from file() and write() are usable only while the object lives.
 */
#pragma once

// Small helpers shared by the library's tests: a manager that cleans up after
// itself, temporary files, and plain accessors over the C entry points.

#include <KeePassLibC.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kdbtest {

class Manager {
public:
    Manager() { (void)InitManager(&m_handle, 0); }
    ~Manager() { (void)DeleteManager(m_handle); }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    [[nodiscard]] void* get() const { return m_handle; }

    // Password only (null = none), as the GUI calls it.
    [[nodiscard]] int open(const std::string& path, const char* password) {
        const int st = SetMasterKey(m_handle, password, 0, nullptr, nullptr, 0);
        return st != KPL_SUCCESS ? st : OpenDatabase(m_handle, path.c_str(), nullptr);
    }
    [[nodiscard]] int openWithKeyFile(const std::string& path, const char* password, const std::string& keyFile) {
        // With no password, the key file path is passed in the password's place with flag 1 and no
        // second source; otherwise the password goes first and the key file path second.
        const int st = password == nullptr ? SetMasterKey(m_handle, keyFile.c_str(), 1, nullptr, nullptr, 0)
                                           : SetMasterKey(m_handle, password, 1, keyFile.c_str(), nullptr, 0);
        return st != KPL_SUCCESS ? st : OpenDatabase(m_handle, path.c_str(), nullptr);
    }

private:
    void* m_handle = nullptr;
};

// A null pointer becomes an empty string, so a field the library leaves unset compares equal to an
// empty expected value.
inline std::string str(const char* s) {
    return s != nullptr ? std::string(s) : std::string();
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kdbtest-XXXXXX").string();
        m_path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] std::string file(const std::string& name) const {
        return (std::filesystem::path(m_path) / name).string();
    }
    [[nodiscard]] std::string write(const std::string& name, const std::string& bytes) const {
        const std::string p = file(name);
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

private:
    std::string m_path;
};

} // namespace kdbtest
