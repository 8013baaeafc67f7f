#include "CurlHandles.h"

#include <array>
#include <mutex>

namespace vlt::detail {

namespace {

std::mutex readyMutex;
bool curlReady = false;

// One mutex per kind of shared data, so that a DNS look-up does not wait for the connection pool.
std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) {
    shareLocks.at(static_cast<size_t>(data)).lock();
}
void unlockShare(CURL*, curl_lock_data data, void*) {
    shareLocks.at(static_cast<size_t>(data)).unlock();
}

struct ShareOwner {
    CURLSH* share = nullptr;
    ShareOwner() {
        share = curl_share_init();
        if (!share) {
            return;
        }
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        // Cookies are deliberately not shared: every session logs in with its own cookie jar.
    }
    ~ShareOwner() {
        // Fails (and leaks the handle) only if a session outlives the process's static objects.
        if (share) {
            curl_share_cleanup(share);
        }
    }
    ShareOwner(const ShareOwner&) = delete;
    ShareOwner& operator=(const ShareOwner&) = delete;
};

} // namespace

bool ensureCurlReady() {
    std::lock_guard<std::mutex> guard(readyMutex);
    if (curlReady) {
        return true;
    }
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        return false;
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || (info->features & CURL_VERSION_SSL) == 0) {
        curl_global_cleanup();
        return false;
    }
    curlReady = true;
    return true;
}

CURLSH* sharedHandle() {
    static ShareOwner owner;
    return owner.share;
}

bool appendHeader(SlistHandle& list, const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (!grown) {
        return false;
    }
    (void)list.release();
    list.reset(grown);
    return true;
}

} // namespace vlt::detail
