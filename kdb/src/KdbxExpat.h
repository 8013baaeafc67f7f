#pragma once

// expat set up for hostile input: no DTD of any kind (a DOCTYPE or entity
// declaration stops the parse; a key file may keep a DOCTYPE line, never an
// entity), so no entity can be defined or expanded, and
// every buffer expat releases is wiped first, since it held decrypted text.

#include <expat.h>

namespace kdb::kdbx {

// Base of every handler object given to an ExpatParser as user data.
struct ExpatHandler {
    XML_Parser parser = nullptr;
    // A DOCTYPE or entity declaration was seen; the parse was stopped.
    bool sawDtd = false;
    // Set before the parser is made: a DOCTYPE line is let through (and
    // noted in sawDoctype), an entity declaration still stops the parse. Key
    // files only, which KeePassXC reads with their DOCTYPE.
    bool allowDoctype = false;
    bool sawDoctype = false;
};

class ExpatParser {
public:
    // False from ok() when expat could not allocate its parser.
    explicit ExpatParser(ExpatHandler& handler);
    ~ExpatParser();
    ExpatParser(const ExpatParser&) = delete;
    ExpatParser& operator=(const ExpatParser&) = delete;

    [[nodiscard]] bool ok() const { return m_parser != nullptr; }
    [[nodiscard]] XML_Parser get() const { return m_parser; }

private:
    XML_Parser m_parser = nullptr;
};

} // namespace kdb::kdbx
