// The message envelope of the task protocol: every JSON message that servers and clients
// exchange carries the protocol version under "VERSION"; stream results carry none.
#pragma once

#include <utility>

#include <nlohmann/json.hpp>

namespace QV {

// Key of the protocol version in every command and reply.
inline constexpr const char* kProtocolVersionKey = "VERSION";

// Versions this software speaks, lowest and highest; messages it makes carry the highest.
inline constexpr std::pair<int, int> kProtocolVersionRange{4, 4};

// A copy of the message ready to send: a "VERSION" it already has is kept as it is, otherwise
// the highest version is added. A message that is not a JSON object fails the check
// in.is_object().
nlohmann::json messagePrepareJson(const nlohmann::json& in);

// Raises VersionNotSupported unless the message is an object whose "VERSION" lies in the
// supported range. The version is read as an int (jsonIntegerGet), so a boolean counts as 0 or
// 1, a floating value is truncated and any other kind raises the JSON library's type error.
void versionCheck(const nlohmann::json& message);

}  // namespace QV
