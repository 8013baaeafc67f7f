#pragma once

// What the engine's tests share: the settings that reach the test server as
// its one user, and attachment bytes kept alive as the KeePass library keeps
// them while its database is open.

#include "TestServer.h"
#include "TextHelpers.h"
#include "import/Session.h"
#include "keepass/Account.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace enginetest {

// Points settings at the server, logged in as the test server's user with
// its access key.
inline void useTestServer(importer::ServerSettings& settings, const testsupport::TestServer& server) {
    settings.url = testsupport::q(server.baseUrl());
    settings.domain = QString::fromLatin1(testsupport::kDomain);
    settings.userName = QString::fromLatin1(testsupport::kUser);
    settings.password = QString::fromLatin1(testsupport::kPassword);
    settings.accessKey = QString::fromLatin1(testsupport::kAccessKey);
}

// Attachment bytes live here, as they would in the KeePass library's memory.
class Buffers {
public:
    const std::string& add(std::string bytes) { return m_store.emplace_back(std::move(bytes)); }

private:
    std::deque<std::string> m_store;
};

inline void addFile(keepass::KeePass2VltEntry& account, Buffers& buffers, const QString& name, std::string bytes) {
    const std::string& kept = buffers.add(std::move(bytes));
    account.AddDataFile(std::make_unique<keepass::DataFileEntry>(name, static_cast<qint64>(kept.size()),
                                                                 reinterpret_cast<const uint8_t*>(kept.data())));
}

} // namespace enginetest
