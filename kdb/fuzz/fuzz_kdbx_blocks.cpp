// libFuzzer target over the block streams of a KeePass 2 file: the input's plain
// payload (4.x: inner header and XML; 3.x: the XML) is sealed into a whole file
// on the fly, in blocks of the size the mode byte picks, each with a valid
// HMAC (4.x) or hash (3.x), encrypted with the outer cipher the mode picks, so
// that mutations get past the block checks and reach decompression, the inner
// header and the XML. The file is opened through the C entry points, as a
// front end opens it.

#include "KdbxFuzzCommon.h"
#include "KdbxWriter.h"

#include <KeePassLibC.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

struct Opener {
    void* manager = nullptr;
    int fd = -1;
    std::string path;
    Opener() {
        (void)InitManager(&manager, 0);
        (void)SetMasterKey(manager, kdbxfuzz::kPassword, 0, nullptr, nullptr, 0);
        fd = memfd_create("kdbx", 0);
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    int open(const std::string& bytes) const {
        if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            return -1;
        }
        return OpenDatabase(manager, path.c_str(), nullptr);
    }
};

size_t walk(void* manager) {
    size_t sum = 0;
    for (uint32_t i = 0; i < GetNumberOfEntries(manager); ++i) {
        PPwEntry e = GetEntry(manager, i);
        sum += std::strlen(PE_GetTitle(e)) + std::strlen(PE_GetURL(e)) + std::strlen(PE_GetUserName(e)) +
               std::strlen(PE_GetPasswordPtr(e)) + std::strlen(PE_GetNotes(e));
        for (uint32_t b = 0; b < PE_GetBinaryCount(e); ++b) {
            const uint32_t n = PE_GetBinaryDataLengthN(e, b);
            const uint8_t* bytes = PE_GetBinaryDataN(e, b);
            sum += std::strlen(PE_GetBinaryDescN(e, b)) + (n != 0 && bytes != nullptr ? bytes[n - 1] : 0);
        }
        sum += GetGroupById(manager, PE_GetGroupID(e)) != nullptr ? 1 : 0;
    }
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static const Opener opener;
    const uint8_t mode = data[0];
    const std::string plain(reinterpret_cast<const char*>(data + 1), size - 1);

    kdbxwriter::Options o;
    o.major = (mode & kdbxfuzz::kBlocksV3) != 0 ? 3 : 4;
    o.minor = 1;
    o.password = kdbxfuzz::kPassword;
    o.aesRounds = 1;
    o.blockSize = kdbxfuzz::kBlockSizes[mode & 3];
    o.cipher = static_cast<kdbxwriter::Cipher>(kdbxfuzz::blocksCipher(mode));
    o.innerStream = kdbxwriter::InnerStream::Salsa20; // 3.x header; 4.x takes it from the payload
    o.innerStreamKey = kdbxfuzz::streamKey32();
    o.headerHash = false;
    const bool gzip = (mode & kdbxfuzz::kBlocksGzip) != 0;
    o.compression = gzip ? kdbxwriter::Compression::Gzip : kdbxwriter::Compression::None;
    o.payload = gzip ? kdbxwriter::gzip(plain) : plain;
    o.xml = std::string(); // the payload above stands for it
    const std::string file = kdbxwriter::write(kdbxwriter::Database{}, o);
    if (!file.empty() && opener.open(file) == KPL_SUCCESS) {
        volatile size_t sink = walk(opener.manager);
        (void)sink;
    }
    return 0;
}
