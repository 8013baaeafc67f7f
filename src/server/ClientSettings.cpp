/*
 * Keeps one process-wide ClientSettings behind a mutex: setClientSettings overwrites it whole, and
 * clientSettings returns a copy taken under the same lock.
 */
#include "server/Vlt.h"

#include <mutex>

namespace vlt {

namespace {
std::mutex settingsMutex;
ClientSettings& currentSettings() {
    static ClientSettings settings;
    return settings;
}
} // namespace

void setClientSettings(const ClientSettings& settings) {
    std::lock_guard<std::mutex> guard(settingsMutex);
    currentSettings() = settings;
}

ClientSettings clientSettings() {
    std::lock_guard<std::mutex> guard(settingsMutex);
    return currentSettings();
}

} // namespace vlt
