// libFuzzer target over the XML-to-entries step of the KeePass 2 reader: the
// decrypted payload (inner header of 4.x, then the XML document, plain or
// gzip) read as one stream into groups, entries and attachments, then the
// entries mapped (references resolved, notes folded). No crypto in the way:
// the input is the plain payload. The first byte is the mode (KdbxFuzzCommon.h).

#include "KdbxFuzzCommon.h"
#include "KdbxMapping.h"
#include "KdbxXml.h"

#include <KeePassLibC.h>

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || !kdb::cryptoReady()) {
        return 0;
    }
    const uint8_t mode = data[0];
    // Protected values are decrypted where they lie: the reader needs a buffer
    // it may write.
    std::vector<uint8_t> payload(data + 1, data + size);

    kdb::kdbx::Header header;
    header.major = (mode & kdbxfuzz::kXmlV4) != 0 ? 4 : 3;
    header.minor = 1;
    header.gzip = (mode & kdbxfuzz::kXmlGzip) != 0;
    header.innerStream =
        (mode & kdbxfuzz::kXmlChaCha) != 0 ? kdb::kdbx::InnerStream::ChaCha20 : kdb::kdbx::InnerStream::Salsa20;
    const std::string key = kdbxfuzz::streamKey32();
    header.protectedStreamKey.assign(key.begin(), key.end());
    // Stands for the outer header in the 3.x Meta/HeaderHash check.
    static const uint8_t outerHeader[64] = {0x03, 0xD9, 0xA2, 0x9A, 0x67, 0xFB, 0x4B, 0xB5};
    header.size = sizeof outerHeader;

    kdb::kdbx::PayloadStream stream;
    if (stream.open(payload.data(), payload.size(), header.gzip) != KPL_SUCCESS) {
        return 0;
    }
    kdb::kdbx::Document doc;
    if (kdb::kdbx::readDocument(stream, header, outerHeader, doc) != KPL_SUCCESS) {
        return 0;
    }
    if (kdb::kdbx::mapEntries(doc.texts) != KPL_SUCCESS) {
        return 0;
    }
    // Every attachment an entry keeps must name a binary that exists, whatever
    // index the file gave.
    for (const kdb::kdbx::EntryInfo& info : doc.info) {
        for (const kdb::kdbx::AttachmentRef& a : info.attachments) {
            if (a.binary >= doc.binaries.size()) {
                __builtin_trap();
            }
        }
    }
    volatile size_t sink = 0;
    for (const kdb::kdbx::EntryTexts& t : doc.texts) {
        sink = sink + t.title.size() + t.url.size() + t.username.size() + t.password.size() + t.notes.size();
    }
    for (const kdb::kdbx::BinaryData& b : doc.binaries) {
        const uint8_t* bytes = b.data != nullptr ? b.data : b.owned.data();
        for (size_t i = 0; i < b.size; i += 64) {
            sink = sink + bytes[i];
        }
    }
    (void)sink;
    return 0;
}
