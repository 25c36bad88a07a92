#include "qv_server_limits.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "qv_platform.h"

namespace QV {

double ServerLimits::sendTimeoutGet(const ModelParamsReadAccess& params) {
  const double timeout = params.DeviceTimeout_ms_get(0);
  return timeout > 0.0 ? timeout : kSendTimeoutDefault_ms;
}

double ServerLimits::resultSendTimeoutGet(const ModelParamsReadAccess& params) const {
  return std::min(sendTimeoutGet(params), resultSendTimeoutMax_ms);
}

double ServerLimits::slotWaitGet(const ModelParamsReadAccess& params) const {
  return std::min(sendTimeoutGet(params), slotWaitMax_ms);
}

double ServerLimits::roomWaitGet(const ModelParamsReadAccess& params) const {
  return std::min(sendTimeoutGet(params), roomWaitMax_ms);
}

namespace {

ServerLimits serverLimitsRead() {
  ServerLimits read;
  const std::string text = Platform::envGet("QV_SERVER_LIMITS");
  if (text.empty())
    return read;
  const nlohmann::json given = nlohmann::json::parse(text, nullptr, false);
  const std::pair<const char*, double*> names[] = {
      {"read_timeout_ms", &read.readTimeout_ms},
      {"command_idle_timeout_ms", &read.commandIdleTimeout_ms},
      {"command_send_timeout_ms", &read.commandSendTimeout_ms},
      {"result_send_timeout_max_ms", &read.resultSendTimeoutMax_ms},
      {"slot_wait_max_ms", &read.slotWaitMax_ms},
      {"room_wait_max_ms", &read.roomWaitMax_ms},
      {"websocket_opening_timeout_ms", &read.webSocketOpeningTimeout_ms},
  };
  const std::pair<const char*, uint64_t*> counts[] = {
      {"connections_max", &read.connectionsMax},
      {"connections_per_peer_max", &read.connectionsPerPeerMax},
      {"request_bytes_budget", &read.requestBytesBudget},
      {"request_bytes_per_peer_max", &read.requestBytesPerPeerMax},
      {"in_flight_bytes_max", &read.inFlightBytesMax},
      {"in_flight_bytes_per_peer_max", &read.inFlightBytesPerPeerMax},
  };
  // A value is taken only when it is a positive number of the field's kind; anything else keeps
  // the default.
  const auto take = [&given](const auto& table, auto valid) {
    for (const auto& entry : table) {
      const auto value = given.is_object() ? given.find(entry.first) : given.end();
      using Field = std::remove_pointer_t<decltype(entry.second)>;
      if (value != given.end() && valid(*value) && value->template get<Field>() > Field(0))
        *entry.second = value->template get<Field>();
    }
  };
  take(names, [](const nlohmann::json& value) { return value.is_number(); });
  take(counts, [](const nlohmann::json& value) { return value.is_number_unsigned(); });
  return read;
}

}  // namespace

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
