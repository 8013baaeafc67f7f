/*
 * Serializes the whole server behind one mutex: each config and state load, and each request.
 * handle sends /__test/ paths straight to TestApi, unlogged and unfaulted. Other requests are
 * logged and checked against the faults first, then routed, with any fault delay carried on the
 * answer.
 */
#include "ServerState.h"
#include "Config.h"
#include "Routes.h"

namespace vlt::testserver {

bool ServerState::loadConfig(const std::string& text, std::string& error) {
    std::lock_guard lock(m_mutex);
    return readConfig(text, m_store, m_test, error);
}

bool ServerState::loadStateFile(const std::string& path, std::string& error) {
    std::lock_guard lock(m_mutex);
    return readStateFile(path, m_store, error);
}

bool ServerState::saveStateFile(const std::string& path, std::string& error) {
    std::string text;
    {
        std::lock_guard lock(m_mutex);
        // Only building the text holds the lock; the file is written after release.
        text = stateFileText(m_store);
    }
    return writeStateFile(path, text, error);
}

Outgoing ServerState::handle(const Incoming& request) {
    std::lock_guard lock(m_mutex);
    if (request.path.starts_with("/__test/")) {
        return m_test.answer(m_store, request);
    }
    FaultEffect effect = m_test.intercept(request);
    if (effect.answer) {
        return std::move(*effect.answer);
    }
    // Refuse still routes, so the route finds no session and answers 403.
    if (effect.endSession != FaultEffect::EndSession::No) {
        Outgoing toLoginPage = endSession(m_store, request);
        if (effect.endSession == FaultEffect::EndSession::Redirect) {
            return toLoginPage;
        }
    }
    Outgoing out = answerRoute(m_store, request, effect.idAnswer);
    out.delayMs = effect.delayMs;
    return out;
}

} // namespace vlt::testserver
