/*
 * Stamps outgoing JSON messages with the protocol version and refuses incoming ones whose version
 * is missing or out of range; both directions share one key and one range, so a version added here
 * passes the check here.
 */
#include "qv_protocol_envelope.h"

#include <string>

#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_json_helpers.h"

namespace QV {
namespace {

// Both ends are inclusive: the range {4, 4} gives "[4, 4]".
std::string versionRangeText() {
  return "[" + std::to_string(kProtocolVersionRange.first) + ", " + std::to_string(kProtocolVersionRange.second) + "]";
}

}  // namespace

nlohmann::json messagePrepareJson(const nlohmann::json& in) {
  QV_CHECK(in.is_object());
  nlohmann::json out = in;
  // A version the caller set is not checked here: 3 stays 3, and versionCheck would refuse it.
  if (!out.contains(kProtocolVersionKey))
    out[kProtocolVersionKey] = kProtocolVersionRange.second;
  return out;
}

void versionCheck(const nlohmann::json& message) {
  if (!message.is_object() || !message.contains(kProtocolVersionKey)) {
    QV_ERROR(ErrorCode::VersionNotSupported,
             "ASIO AI server: Protocol version data is missing in the client message header. Please upgrade your "
             "client software to the most recent version.");
  }
  // The presence test must come first, as operator[] on a const object requires an existing key.
  // With the range 4 to 4, 4.9 reads as 4 and passes, while true reads as 1 and is refused as
  // older.
  const int version = jsonIntegerGet<int>(message[kProtocolVersionKey]);
  if (version < kProtocolVersionRange.first) {
    QV_ERROR(ErrorCode::VersionNotSupported,
             "ASIO AI server: Client protocol version '" + std::to_string(version) +
                 "' is older than server-supported version range " + versionRangeText() +
                 ". Please upgrade your client software to the most recent version.");
  }
  if (version > kProtocolVersionRange.second) {
    QV_ERROR(ErrorCode::VersionNotSupported,
             "ASIO AI server: Client protocol version '" + std::to_string(version) +
                 "' is newer than server-supported version range " + versionRangeText() +
                 ". Please upgrade your server software to the most recent version.");
  }
}

}  // namespace QV
