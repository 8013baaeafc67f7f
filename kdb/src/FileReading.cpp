#include "FileReading.h"

#include "Crypto.h"

#include <KeePassLibC.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <new>

namespace kdb {
namespace {

// The huge page size of x86-64 and arm64 (4 KiB base pages); where the
// kernel has none or keeps them off, the advice changes nothing.
constexpr size_t kHugePage = size_t{2} << 20;

} // namespace

FileBuffer& FileBuffer::operator=(FileBuffer&& o) noexcept {
    if (this != &o) {
        release();
        m_data = std::exchange(o.m_data, nullptr);
        m_size = std::exchange(o.m_size, 0);
        m_mapped = std::exchange(o.m_mapped, 0);
    }
    return *this;
}

bool FileBuffer::allocate(size_t size) {
    release();
    if (size < kHugePage) {
        m_data = new (std::nothrow) uint8_t[size == 0 ? 1 : size];
        m_size = m_data != nullptr ? size : 0;
        return m_data != nullptr;
    }
    if (size > SIZE_MAX - 2 * kHugePage) {
        return false;
    }
    // Mapped with a huge page to spare, then cut to a huge-page boundary at
    // both ends, so that every 2 MiB of it can be one huge page.
    const size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        return false;
    }
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned != start) {
        ::munmap(raw, aligned - start);
    }
    if (const size_t tail = kHugePage - (aligned - start); tail != 0) {
        ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    }
    m_data = reinterpret_cast<uint8_t*>(aligned);
    m_size = size;
    m_mapped = length;
    // Only advice: a kernel without transparent huge pages refuses it, and
    // the buffer then has ordinary pages.
    (void)::madvise(m_data, m_mapped, MADV_HUGEPAGE);
    return true;
}

void FileBuffer::release() {
    wipe(m_data, m_size);
    if (m_mapped != 0) {
        ::munmap(m_data, m_mapped);
    } else {
        delete[] m_data;
    }
    m_data = nullptr;
    m_size = 0;
    m_mapped = 0;
}

int readWholeFile(const char* path, FileBuffer& out) {
    out.release();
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
    if (!out.allocate(size)) {
        return KPL_NO_MEMORY;
    }
    if (!readAll(fd.get(), out.data(), size)) {
        out.release();
        return KPL_NOFILEACCESS_READ;
    }
    return KPL_SUCCESS;
}

} // namespace kdb
