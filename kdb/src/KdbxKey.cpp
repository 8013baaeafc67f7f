#include "KdbxKey.h"

#include "FileReading.h"
#include "KdbxExpat.h"
#include "KdbxUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    bool dataTooLong = false;
    bool sawEvent = false;

    ~KeyFileXml() {
        wipeText(version);
        wipeText(data);
        wipeText(hash);
    }

    static void XMLCALL start(void* ud, const XML_Char* name, const XML_Char** atts) {
        auto* self = static_cast<KeyFileXml*>(ud);
        self->sawEvent = true;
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
        self->sawEvent = true;
        --self->depth;
        self->collecting = nullptr;
    }
    static void XMLCALL text(void* ud, const XML_Char* s, int len) {
        auto* self = static_cast<KeyFileXml*>(ud);
        self->sawEvent = true;
        if (self->collecting == nullptr) {
            return;
        }
        if (self->collecting->size() + static_cast<size_t>(len) > kMaxKeyDataText) {
            // No key is that long: the file counts as any other file.
            self->dataTooLong = true;
            self->collecting = nullptr;
            XML_StopParser(self->parser, XML_FALSE);
            return;
        }
        try {
            self->collecting->append(s, static_cast<size_t>(len));
        } catch (...) {
            // No exception may cross expat: the key data is dropped, and
            // with it the file counts as any other file.
            self->dataTooLong = true;
            self->collecting = nullptr;
            XML_StopParser(self->parser, XML_FALSE);
        }
    }
    static void XMLCALL comment(void* ud, const XML_Char* /*text*/) { static_cast<KeyFileXml*>(ud)->sawEvent = true; }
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

// expat holds an unfinished token (a comment, say) whole; one that runs this
// long makes the file any other file rather than a memory hog.
constexpr uint64_t kMaxQuietKeyFileBytes = uint64_t{64} << 20;

// A key file read as XML, fed in pieces.
class KeyFileParser {
public:
    KeyFileParser() : m_parser((m_h.allowDoctype = true, m_h)) {
        if (m_parser.ok()) {
            XML_SetElementHandler(m_parser.get(), KeyFileXml::start, KeyFileXml::end);
            XML_SetCharacterDataHandler(m_parser.get(), KeyFileXml::text);
            XML_SetCommentHandler(m_parser.get(), KeyFileXml::comment);
        }
        m_going = m_parser.ok();
    }

    // False once the bytes cannot be an XML key file: feed no more.
    bool feed(const uint8_t* data, size_t size, bool last) {
        if (!m_going) {
            return false;
        }
        m_h.sawEvent = false;
        m_going = XML_Parse(m_parser.get(), reinterpret_cast<const char*>(data), static_cast<int>(size),
                            last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK &&
                  !m_h.sawDtd && !m_h.dataTooLong;
        m_quiet = m_h.sawEvent ? 0 : m_quiet + size;
        m_going = m_going && m_quiet <= kMaxQuietKeyFileBytes;
        m_done = m_going && last;
        return m_going;
    }

    [[nodiscard]] bool sawDoctype() const { return m_h.sawDoctype; }

    // After the last piece: true when the file is an XML key file whose key
    // decodes; fills `out.key` (and an alternative for an XML 1.0 key of
    // another size than 32 bytes).
    bool result(KeyFileKey& out) {
        if (!m_done || !m_h.rootOk || !m_h.sawData) {
            return false;
        }
        const int major = majorVersion(m_h.version);
        if (major == 1) {
            SecretByteVector key;
            Base64Decoder b64(true);
            if (!b64.feed(m_h.data.data(), m_h.data.size(), key) || !b64.finish(key) || key.empty()) {
                return false;
            }
            // KeePassXC keeps the first 32 bytes (zero-padded); KeePass 2
            // hashes all of them into the composite key.
            out.key.fill(0);
            std::memcpy(out.key.data(), key.data(), std::min<size_t>(key.size(), 32));
            if (key.size() != 32) {
                out.alternatives.push_back(std::move(key));
            }
            return true;
        }
        if (major == 2) {
            if (!decodeHex(m_h.data, out.key.data(), 32)) {
                return false;
            }
            if (m_h.sawHash) {
                // The Hash attribute is the first four bytes of SHA-256 of the key.
                uint8_t want[4];
                const Key32 digest = sha256(out.key.data(), 32);
                if (!decodeHex(m_h.hash, want, 4) || std::memcmp(want, digest.data(), 4) != 0) {
                    out.status = KPL_KDBX_KEYFILE_HASH;
                }
            }
            return true;
        }
        return false;
    }

private:
    KeyFileXml m_h;
    ExpatParser m_parser;
    bool m_going = false;
    bool m_done = false;
    uint64_t m_quiet = 0;
};

// The key of a file that is no XML key file: 32 bytes, 64 hex digits, or its
// SHA-256.
Key32 rawKeyFileKey(const uint8_t* data, size_t size) {
    Key32 key{};
    if (size == 32) {
        std::memcpy(key.data(), data, 32);
        return key;
    }
    if (size == 64 && decodeHex(std::string_view(reinterpret_cast<const char*>(data), size), key.data(), 32)) {
        return key;
    }
    return sha256(data, size);
}

void addAlternative(KeyFileKey& out, const Key32& key) {
    out.alternatives.emplace_back(key.begin(), key.end());
}

} // namespace

void KeyFileKey::clear() {
    wipe(key.data(), key.size());
    alternatives.clear(); // the wiping allocator clears each
    present = false;
    status = KPL_SUCCESS;
}

void keyFileKeyFromBytes(const uint8_t* data, size_t size, KeyFileKey& out) {
    out.clear();
    out.present = true;
    KeyFileParser xml;
    if (xml.feed(data, size, true) && xml.result(out)) {
        if (xml.sawDoctype()) {
            Key32 raw = rawKeyFileKey(data, size);
            addAlternative(out, raw);
            wipe(raw.data(), raw.size());
        }
        return;
    }
    out.clear();
    out.present = true;
    out.key = rawKeyFileKey(data, size);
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
        // Read as XML in pieces; the whole-file hash stands for the rest.
        out.present = true;
        KeyFileParser xml;
        SecretByteVector chunk(size_t{64} << 10);
        bool going = true;
        while (going) {
            const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                out.clear();
                return KPL_NOFILEACCESS_READ_KEY;
            }
            going = xml.feed(chunk.data(), static_cast<size_t>(n), n == 0) && n != 0;
        }
        if (xml.result(out)) {
            if (xml.sawDoctype()) {
                addAlternative(out, wholeFileHash);
            }
            return KPL_SUCCESS;
        }
        out.clear();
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
    out.keys.reserve(2 * (1 + keyFile.alternatives.size()));
    const bool withFile = keyFile.present;
    // Each key the file may stand for, the agreed one first.
    auto eachFileKey = [&](auto&& use) {
        use(keyFile.key.data(), keyFile.key.size());
        for (const SecretByteVector& alt : keyFile.alternatives) {
            use(alt.data(), alt.size());
        }
    };
    if (master.hasPassword) {
        Key32 pw = sha256(master.password.data(), master.password.size());
        if (withFile) {
            eachFileKey([&](const uint8_t* k, size_t n) { out.keys.push_back(sha256(pw.data(), 32, k, n)); });
        } else {
            out.keys.push_back(sha256(pw.data(), 32));
        }
        wipe(pw.data(), pw.size());
        return;
    }
    if (!withFile) {
        return;
    }
    eachFileKey([&](const uint8_t* k, size_t n) { out.keys.push_back(sha256(k, n)); });
    Key32 empty = sha256("", 0);
    eachFileKey([&](const uint8_t* k, size_t n) { out.keys.push_back(sha256(empty.data(), 32, k, n)); });
}

} // namespace kdb::kdbx
