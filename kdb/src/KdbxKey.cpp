#include "KdbxKey.h"

#include "FileReading.h"
#include "KdbxExpat.h"
#include "KdbxUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace kdb::kdbx {
namespace {

// Decodes exactly 2 * size hex digits (white space skipped); false otherwise.
template <typename S> bool decodeHex(const S& text, uint8_t* out, size_t size) {
    size_t digits = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isXmlSpace(c)) {
            continue;
        }
        const int v = hexDigit(c);
        if (v < 0 || digits == 2 * size) {
            return false;
        }
        out[digits / 2] = static_cast<uint8_t>(digits % 2 == 0 ? v << 4 : out[digits / 2] | v);
        ++digits;
    }
    return digits == 2 * size;
}

// KeyFile/Meta/Version and KeyFile/Key/Data (with its Hash attribute).
struct KeyFileXml : ExpatHandler {
    int depth = 0;
    bool rootOk = false;
    bool inMeta = false;
    bool inKey = false;
    SecretString* collecting = nullptr;
    SecretString version;
    SecretString data;
    SecretString hash;
    bool sawData = false;
    bool sawHash = false;

    ~KeyFileXml() {
        wipeText(version);
        wipeText(data);
        wipeText(hash);
    }

    static void XMLCALL start(void* ud, const XML_Char* name, const XML_Char** atts) {
        auto* self = static_cast<KeyFileXml*>(ud);
        ++self->depth;
        self->collecting = nullptr;
        if (self->depth == 1) {
            self->rootOk = std::strcmp(name, "KeyFile") == 0;
        } else if (self->depth == 2) {
            self->inMeta = std::strcmp(name, "Meta") == 0;
            self->inKey = std::strcmp(name, "Key") == 0;
        } else if (self->depth == 3 && self->inMeta && std::strcmp(name, "Version") == 0) {
            self->version.clear();
            self->collecting = &self->version;
        } else if (self->depth == 3 && self->inKey && std::strcmp(name, "Data") == 0) {
            self->data.clear();
            self->sawData = true;
            self->sawHash = false;
            for (const XML_Char** a = atts; *a != nullptr; a += 2) {
                if (std::strcmp(a[0], "Hash") == 0 && std::strlen(a[1]) < 16) {
                    self->hash.assign(a[1]); // short: fits the string itself, never allocates
                    self->sawHash = true;
                }
            }
            self->collecting = &self->data;
        }
    }
    static void XMLCALL end(void* ud, const XML_Char* /*name*/) {
        auto* self = static_cast<KeyFileXml*>(ud);
        --self->depth;
        self->collecting = nullptr;
    }
    static void XMLCALL text(void* ud, const XML_Char* s, int len) {
        auto* self = static_cast<KeyFileXml*>(ud);
        if (self->collecting != nullptr && self->collecting->size() < kMaxXmlKeyFileSize) {
            try {
                self->collecting->append(s, static_cast<size_t>(len));
            } catch (...) {
                // No exception may cross expat: the key data is dropped, and
                // with it the file counts as any other file.
                self->collecting->clear();
                XML_StopParser(self->parser, XML_FALSE);
            }
        }
    }
};

// Major number of a version text such as "1.00" or "2.0"; -1 if none.
int majorVersion(const SecretString& v) {
    size_t i = 0;
    while (i < v.size() && isXmlSpace(static_cast<unsigned char>(v[i]))) {
        ++i;
    }
    int major = -1;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && major < 1000) {
        major = (major < 0 ? 0 : major * 10) + (v[i] - '0');
        ++i;
    }
    return i < v.size() && v[i] != '.' && !isXmlSpace(static_cast<unsigned char>(v[i])) ? -1 : major;
}

// True when the bytes are an XML key file whose key decodes; fills `out`.
bool xmlKeyFile(const uint8_t* data, size_t size, KeyFileKey& out) {
    if (size > kMaxXmlKeyFileSize) {
        return false;
    }
    KeyFileXml h;
    ExpatParser parser(h);
    if (!parser.ok()) {
        return false;
    }
    XML_SetElementHandler(parser.get(), KeyFileXml::start, KeyFileXml::end);
    XML_SetCharacterDataHandler(parser.get(), KeyFileXml::text);
    if (XML_Parse(parser.get(), reinterpret_cast<const char*>(data), static_cast<int>(size), XML_TRUE) !=
            XML_STATUS_OK ||
        h.sawDtd || !h.rootOk || !h.sawData) {
        return false;
    }
    const int major = majorVersion(h.version);
    if (major == 1) {
        SecretByteVector key;
        Base64Decoder b64(true);
        if (!b64.feed(h.data.data(), h.data.size(), key) || !b64.finish(key) || key.size() != 32) {
            return false;
        }
        std::memcpy(out.key.data(), key.data(), 32);
        return true;
    }
    if (major == 2) {
        if (!decodeHex(h.data, out.key.data(), 32)) {
            return false;
        }
        if (h.sawHash) {
            // The Hash attribute is the first four bytes of SHA-256 of the key.
            uint8_t want[4];
            const Key32 digest = sha256(out.key.data(), 32);
            if (!decodeHex(h.hash, want, 4) || std::memcmp(want, digest.data(), 4) != 0) {
                out.status = KPL_KDBX_KEYFILE_HASH;
            }
        }
        return true;
    }
    return false;
}

} // namespace

void KeyFileKey::clear() {
    wipe(key.data(), key.size());
    present = false;
    status = KPL_SUCCESS;
}

void keyFileKeyFromBytes(const uint8_t* data, size_t size, KeyFileKey& out) {
    out.clear();
    out.present = true;
    if (xmlKeyFile(data, size, out)) {
        return;
    }
    out.status = KPL_SUCCESS;
    if (size == 32) {
        std::memcpy(out.key.data(), data, 32);
        return;
    }
    if (size == 64 && decodeHex(std::string_view(reinterpret_cast<const char*>(data), size), out.key.data(), 32)) {
        return;
    }
    out.key = sha256(data, size);
}

int readKeyFile(const char* path, const Key32& wholeFileHash, KeyFileKey& out) {
    out.clear();
    if (path == nullptr || *path == 0) {
        return KPL_INVALID_PARAM;
    }
    const Fd fd(path);
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return KPL_NOFILEACCESS_READ_KEY;
    }
    const auto size = static_cast<size_t>(st.st_size);
    if (size > kMaxXmlKeyFileSize) {
        out.present = true;
        out.key = wholeFileHash;
        return KPL_SUCCESS;
    }
    SecretByteVector bytes(size);
    if (!readAll(fd.get(), bytes.data(), size)) {
        return KPL_NOFILEACCESS_READ_KEY;
    }
    keyFileKeyFromBytes(bytes.data(), size, out);
    return KPL_SUCCESS;
}

CompositeKeys::~CompositeKeys() {
    for (Key32& k : keys) {
        wipe(k.data(), k.size());
    }
}

void compositeKeys(const MasterKey& master, const KeyFileKey& keyFile, CompositeKeys& out) {
    for (Key32& k : out.keys) {
        wipe(k.data(), k.size());
    }
    out.keys.clear();
    out.keys.reserve(2);
    const bool withFile = keyFile.present;
    if (master.hasPassword) {
        Key32 pw = sha256(master.password.data(), master.password.size());
        out.keys.push_back(withFile ? sha256(pw.data(), 32, keyFile.key.data(), 32) : sha256(pw.data(), 32));
        wipe(pw.data(), pw.size());
        return;
    }
    if (!withFile) {
        return;
    }
    out.keys.push_back(sha256(keyFile.key.data(), 32));
    Key32 empty = sha256("", 0);
    out.keys.push_back(sha256(empty.data(), 32, keyFile.key.data(), 32));
}

} // namespace kdb::kdbx
