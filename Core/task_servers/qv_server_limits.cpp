#include "qv_server_limits.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "qv_error_handling.h"
#include "qv_platform.h"
#include "qv_string_utilities.h"

namespace QV {

double ServerLimits::sendTimeoutGet(const ModelParamsReadAccess& params) {
  const double timeout = params.DeviceTimeout_ms_get(0);
  return timeout > 0.0 ? timeout : kSendTimeoutDefault_ms;
}

ServerLimits::StreamLimits ServerLimits::streamLimitsGet(const ModelParamsReadAccess* params) const {
  const double slot = params != nullptr ? sendTimeoutGet(*params) : kSendTimeoutDefault_ms;
  StreamLimits limits;
  limits.inFlightMax = params != nullptr ? inFlightMaxGet(*params) : 0;
  limits.resultSendTimeout_ms = std::min(slot, resultSendTimeoutMax_ms);
  limits.slotWait_ms = std::min(slot, slotWaitMax_ms);
  limits.roomWait_ms = std::min(slot, roomWaitMax_ms);
  return limits;
}

namespace {

// The name of every limit QV_SERVER_LIMITS may set, with its field: times in whole milliseconds
// (ServerLimits::kTimeMin_ms to kTimeMax_ms) and counts of connections or bytes (whole numbers; 0
// only where it names the default share).
struct LimitKeys {
  std::pair<const char*, double ServerLimits::*> times[7] = {
      {"read_timeout_ms", &ServerLimits::readTimeout_ms},
      {"command_idle_timeout_ms", &ServerLimits::commandIdleTimeout_ms},
      {"command_send_timeout_ms", &ServerLimits::commandSendTimeout_ms},
      {"result_send_timeout_max_ms", &ServerLimits::resultSendTimeoutMax_ms},
      {"slot_wait_max_ms", &ServerLimits::slotWaitMax_ms},
      {"room_wait_max_ms", &ServerLimits::roomWaitMax_ms},
      {"websocket_opening_timeout_ms", &ServerLimits::webSocketOpeningTimeout_ms},
  };
  // The count's field, and whether 0 (an eighth of the total) may be given.
  struct Count {
    const char* name;
    uint64_t ServerLimits::*field;
    bool zeroIsShare;
  };
  Count counts[6] = {
      {"connections_max", &ServerLimits::connectionsMax, false},
      {"connections_per_peer_max", &ServerLimits::connectionsPerPeerMax, true},
      {"request_bytes_budget", &ServerLimits::requestBytesBudget, false},
      {"request_bytes_per_peer_max", &ServerLimits::requestBytesPerPeerMax, true},
      {"in_flight_bytes_max", &ServerLimits::inFlightBytesMax, false},
      {"in_flight_bytes_per_peer_max", &ServerLimits::inFlightBytesPerPeerMax, true},
  };
};

// A value as JSON text (ASCII, so that a cut splits no character), cut so that a long one keeps
// the message to one line.
std::string limitValueText(const nlohmann::json& value) {
  constexpr size_t kShownMax = 60;
  const std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return text.size() > kShownMax ? text.substr(0, kShownMax) + "..." : text;
}

[[noreturn]] void limitRefuse(const std::string& what) {
  QV_ERROR(ErrorCode::IncorrectParameter, "Server limits (QV_SERVER_LIMITS): " + what + "; the known keys: " +
                                              ServerLimits::keysText());
}

ServerLimits serverLimitsRead() {
  ServerLimits read;
  const std::string text = Platform::envGet("QV_SERVER_LIMITS");
  if (text.empty())
    return read;
  const nlohmann::json given = nlohmann::json::parse(text, nullptr, false);
  if (!given.is_object())
    limitRefuse("'" + textQuote(text) + "' is " + (given.is_discarded() ? "no JSON text" : "no JSON object") +
                " of limits by key");
  const LimitKeys keys;
  for (const auto& [key, value] : given.items()) {
    const std::string named = "'" + textQuote(key) + "' = " + limitValueText(value);
    bool known = false;
    for (const auto& [name, field] : keys.times) {
      if (key != name)
        continue;
      known = true;
      // A boolean is no number here, whatever the JSON library makes of it. Every wait takes a
      // whole number of milliseconds up to the range's top as it stands, a socket's too.
      const double number = value.is_number() ? value.get<double>() : -1.0;
      if (!value.is_number() || !(number >= ServerLimits::kTimeMin_ms && number <= ServerLimits::kTimeMax_ms) ||
          std::floor(number) != number)
        limitRefuse(named + ": not a whole number of milliseconds from " +
                    std::to_string(static_cast<long long>(ServerLimits::kTimeMin_ms)) + " to " +
                    std::to_string(static_cast<long long>(ServerLimits::kTimeMax_ms)));
      read.*field = number;
    }
    for (const auto& count : keys.counts) {
      if (key != count.name)
        continue;
      known = true;
      // A whole number written as a float (1e9) is taken; at most 2^62, so that no sum of them
      // made later wraps.
      constexpr uint64_t kCountMax = uint64_t{1} << 62;
      const double number = value.is_number() ? value.get<double>() : -1.0;
      const bool whole = value.is_number_unsigned() ||
                         (value.is_number_float() && number >= 0.0 && std::floor(number) == number);
      if (!whole || (number == 0.0 && !count.zeroIsShare))
        limitRefuse(named + ": not a whole number " +
                    (count.zeroIsShare ? "of 0 (an eighth of the total) or more" : "above 0"));
      if (value.is_number_unsigned() ? value.get<uint64_t>() > kCountMax : number > static_cast<double>(kCountMax))
        limitRefuse(named + ": beyond the largest count taken, 2^62");
      const uint64_t taken = value.is_number_unsigned() ? value.get<uint64_t>() : static_cast<uint64_t>(number);
      read.*count.field = taken;
    }
    if (!known)
      limitRefuse("unknown key " + named);
  }
  return read;
}

}  // namespace

std::string ServerLimits::keysText() {
  const LimitKeys keys;
  std::string text;
  for (const auto& entry : keys.times)
    text += (text.empty() ? "" : ", ") + std::string(entry.first);
  for (const auto& entry : keys.counts)
    text += ", " + std::string(entry.name);
  return text;
}

nlohmann::json ServerLimits::defaultsGet() {
  const LimitKeys keys;
  const ServerLimits defaults;
  nlohmann::json table = nlohmann::json::array();
  for (const auto& [name, field] : keys.times)
    table.push_back({name, static_cast<uint64_t>(defaults.*field)});
  for (const auto& count : keys.counts)
    table.push_back({count.name, defaults.*count.field});
  return table;
}

const ServerLimits& ServerLimits::get() {
  static Platform::ProcessLocal<ServerLimits> limits;
  return limits.get(serverLimitsRead);
}

size_t ServerLimits::inFlightMaxGet(const ModelParamsReadAccess& params) {
  // Beyond this a client's depth only moves its frames from its own queue into the server's
  // memory.
  constexpr size_t kDepthMax = 64;
  const size_t depth = params.FrameQueueDepth_get(0);
  return depth == 0 ? kDepthMax : std::min(depth, kDepthMax);
}

RequestBudget& requestBudgetGet() {
  static Platform::ProcessLocal<RequestBudget> budget;
  return budget.get([] {
    // One address may hold an eighth, and at least what its largest request needs: a frame's
    // input and a command beside it.
    const ServerLimits& limits = ServerLimits::get();
    return RequestBudget(limits.requestBytesBudget,
                         limits.requestBytesPerPeerMax > 0
                             ? limits.requestBytesPerPeerMax
                             : std::max(limits.requestBytesBudget / 8,
                                        ServerLimits::kDataFrameSizeMax + ServerLimits::kCommandSizeMax));
  });
}

InFlightBytes& inFlightBytesGet() {
  static Platform::ProcessLocal<InFlightBytes> bound;
  return bound.get([] {
    const ServerLimits& limits = ServerLimits::get();
    return InFlightBytes(limits.inFlightBytesMax,
                         limits.inFlightBytesPerPeerMax > 0 ? limits.inFlightBytesPerPeerMax : limits.inFlightBytesMax / 8);
  });
}

ConnectionGate& connectionGateGet() {
  static Platform::ProcessLocal<ConnectionGate> gate;
  return gate.get([] {
    const ServerLimits& limits = ServerLimits::get();
    // A stream or a WebSocket holds its socket and an event loop of its own (three descriptors),
    // and a thread; the rest of the process keeps a reserve of both.
    constexpr uint64_t kDescriptorsPerConnection = 4;
    constexpr uint64_t kReserve = 128;
    uint64_t total = limits.connectionsMax;
    const uint64_t descriptors = Platform::descriptorLimitRaise();
    if (descriptors > 0)
      total = std::min(total, descriptors > kReserve ? (descriptors - kReserve) / kDescriptorsPerConnection : 1);
    const uint64_t tasks = Platform::taskLimitGet();
    if (tasks > 0) {
      const uint64_t used = Platform::processThreadsGet() + kReserve;
      total = std::min(total, tasks > used ? tasks - used : 1);
    }
    total = std::max<uint64_t>(total, 1);
    const uint64_t perPeer = limits.connectionsPerPeerMax > 0 ? std::min(limits.connectionsPerPeerMax, total)
                                                              : std::max<uint64_t>(total / 8, 1);
    return ConnectionGate(total, perPeer);
  });
}

}  // namespace QV
