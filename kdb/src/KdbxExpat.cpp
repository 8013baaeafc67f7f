/*
 * Builds expat parsers that wipe every block before freeing it and stop the parse at any DTD
 * content. ExpatParser's constructor ties the handler to the parser as user data, clears its DTD
 * flags and installs the callbacks. Those callbacks read allowDoctype only when expat calls them
 * during a parse, so it must be set before parsing. Freeing the parser returns its buffers through
 * wipingFree.
 */
#include "KdbxExpat.h"

#include "Crypto.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace kdb::kdbx {
namespace {

void* wipingMalloc(size_t size) {
    return std::malloc(size);
}

void wipingFree(void* p) {
    if (p != nullptr) {
        wipe(p, malloc_usable_size(p));
        std::free(p);
    }
}

// realloc would free the old block unwiped; move by hand instead.
void* wipingRealloc(void* p, size_t size) {
    if (p == nullptr) {
        return std::malloc(size);
    }
    // The usable size can exceed what was asked for, so a shrink, or a growth that fits that
    // slack, keeps the block as it is.
    const size_t old = malloc_usable_size(p);
    if (size <= old) {
        return p;
    }
    void* fresh = std::malloc(size);
    if (fresh == nullptr) {
        return nullptr;
    }
    std::memcpy(fresh, p, old);
    wipingFree(p);
    return fresh;
}

const XML_Memory_Handling_Suite kWipingMemory = {wipingMalloc, wipingRealloc, wipingFree};

// With allowDoctype set, the DOCTYPE is only noted. Otherwise sawDtd lets the caller tell this
// stop apart from a syntax error.
void XMLCALL refuseDoctype(void* userData, const XML_Char* /*name*/, const XML_Char* /*sysid*/,
                           const XML_Char* /*pubid*/, int /*hasInternalSubset*/) {
    auto* h = static_cast<ExpatHandler*>(userData);
    if (h->allowDoctype) {
        h->sawDoctype = true;
        return;
    }
    h->sawDtd = true;
    XML_StopParser(h->parser, XML_FALSE);
}

void XMLCALL refuseEntity(void* userData, const XML_Char* /*name*/, int /*isParameter*/, const XML_Char* /*value*/,
                          int /*valueLength*/, const XML_Char* /*base*/, const XML_Char* /*systemId*/,
                          const XML_Char* /*publicId*/, const XML_Char* /*notationName*/) {
    auto* h = static_cast<ExpatHandler*>(userData);
    h->sawDtd = true;
    XML_StopParser(h->parser, XML_FALSE);
}

} // namespace

ExpatParser::ExpatParser(ExpatHandler& handler) {
    m_parser = XML_ParserCreate_MM(nullptr, &kWipingMemory, nullptr);
    // On failure the handler is left as it was, and ok() reports false.
    if (m_parser == nullptr) {
        return;
    }
    handler.parser = m_parser;
    handler.sawDtd = false;
    handler.sawDoctype = false;
    XML_SetUserData(m_parser, &handler);
    XML_SetStartDoctypeDeclHandler(m_parser, refuseDoctype);
    XML_SetEntityDeclHandler(m_parser, refuseEntity);
    // Parameter entities are never parsed, so no external DTD subset is read.
    XML_SetParamEntityParsing(m_parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

ExpatParser::~ExpatParser() {
    if (m_parser != nullptr) {
        XML_ParserFree(m_parser);
    }
}

} // namespace kdb::kdbx
