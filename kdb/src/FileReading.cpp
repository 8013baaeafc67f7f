#include "FileReading.h"

#include "Crypto.h"

#include <KeePassLibC.h>

#include <sys/stat.h>

#include <new>

namespace kdb {

int readWholeFile(const char* path, FileBytes& out) {
    out = FileBytes{};
    if (path == nullptr || *path == 0) {
        return KPL_INVALID_PARAM;
    }
    Fd fd(path);
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return KPL_NOFILEACCESS_READ;
    }
    const auto fileSize = static_cast<uint64_t>(st.st_size);
    if (fileSize > kMaxDatabaseFileSize) {
        return KPL_NO_MEMORY;
    }
    const auto size = static_cast<size_t>(fileSize);
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
    if (!data) {
        return KPL_NO_MEMORY;
    }
    if (!readAll(fd.get(), data.get(), size)) {
        wipe(data.get(), size);
        return KPL_NOFILEACCESS_READ;
    }
    out.data = std::move(data);
    out.size = size;
    return KPL_SUCCESS;
}

} // namespace kdb
