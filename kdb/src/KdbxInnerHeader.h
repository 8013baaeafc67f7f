#pragma once

// The inner header of a KeePass 4.x payload, read from the payload stream
// before the XML document: the inner stream's algorithm and key, and the pool
// of binaries the document's attachments refer to by index.

#include "KdbxHeader.h"
#include "KdbxPayload.h"
#include "KdbxUtil.h"
#include "KdbxXml.h"

#include <cstdint>
#include <vector>

namespace kdb::kdbx {

struct InnerHeader {
    InnerStream stream = InnerStream::Salsa20;
    SecretByteVector streamKey;
};

// Reads the inner header up to its end field, appending each pool binary to
// `binaries` (in the file buffer when the payload is plain, owned when it is
// gzip, or only its size and SHA-256 above kMaxKeptAttachment) and adding its
// size to `retained`, which may not pass kMaxRetained. Statuses: KPL_SUCCESS,
// KPL_INVALID_FILESTRUCTURE (a field longer than the payload or than any field
// can be, no stream key), KPL_KDBX_UNKNOWN_INNER_STREAM (no stream ID, or one
// other than Salsa20 and ChaCha20), KPL_KDBX_PAYLOAD_TOO_LARGE, KPL_NO_MEMORY,
// KPL_CRYPT_ERROR, and the payload stream's own.
[[nodiscard]] int readInnerHeader(PayloadStream& payload, std::vector<BinaryData>& binaries, uint64_t& retained,
                                  InnerHeader& out);

} // namespace kdb::kdbx
