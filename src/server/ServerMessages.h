#pragma once

#include <QString>

namespace vlt::detail {

struct ServerMessage {
    const char* key;
    const char* text;
};

inline constexpr int ServerMessageCount = 19;

// The catalogue in its table order (index = position).
[[nodiscard]] const ServerMessage* serverMessageTable();

// Index into the table of `key`, found without regard to letter case; -1 when it is no key.
[[nodiscard]] int findServerMessage(const QString& key);

// The keys in their case-insensitive sorted order (for tests of the lookup list).
[[nodiscard]] QStringList sortedServerMessageKeys();

} // namespace vlt::detail
