/*
 * Applies the header's two memory settings on Linux through setrlimit and prctl; both calls are
 * made even when the first fails, and true needs both.
 */
#include "import/ProcessGuard.h"

#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

namespace importer {

bool ProtectProcessMemory() {
#if defined(__linux__)
    const rlimit noCore{0, 0};
    const bool coreOff = setrlimit(RLIMIT_CORE, &noCore) == 0;
    const bool undumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return coreOff && undumpable;
#else
    return false;
#endif
}

} // namespace importer
