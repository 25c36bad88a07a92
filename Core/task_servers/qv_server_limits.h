// The limits of both task servers: what a client may make them hold or wait for (ServerLimits,
// with the lingering close's LingerLimits), and the objects that hold every client of the process
// to them: the request budget, the bound of the bytes of frames in flight and the connection
// gate. The HTTP server's and the TCP stream's own limit structs are built from ServerLimits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_in_flight_bytes.h"
#include "qv_model_parameters.h"
#include "qv_request_budget.h"
#include "qv_server_guards.h"

namespace QV {

// What a lingering close drops and waits for (lingeringClose; ServerLimits holds both servers'
// values).
struct LingerLimits {
  // How long it waits for the client's end; zero: it drops only what is there already, for a
  // thread that must not wait (one that accepts connections).
  std::chrono::milliseconds wait{0};
  // The most it drops, so that a client that keeps sending cannot hold the thread.
  uint64_t bytesMax = uint64_t{1} << 20;
};

// What both task servers let a client make them hold or wait for.
struct ServerLimits {
  // A TCP command frame, the WebSocket's opening (configuration) message, a REST request body:
  // all of them JSON commands.
  static constexpr uint64_t kCommandSizeMax = uint64_t{1} << 20;
  // One input of a frame, over TCP and WebSocket alike: room for a raw 4K picture of float32
  // (about 100 MB) and for a camera's JPEG, whatever the model's own input size.
  static constexpr uint64_t kDataFrameSizeMax = uint64_t{128} << 20;
  // The bytes of every request still arriving, all connections of both servers together
  // (requestBudgetGet); a request beyond it is refused at once.
  static constexpr uint64_t kRequestBytesBudget = uint64_t{256} << 20;
  // How long a result may wait to leave, and a frame for a free slot, when the job's
  // DEVICE DeviceTimeout_ms sets no time-out.
  static constexpr double kSendTimeoutDefault_ms = 100000.0;
  // The longest sleep a client may ask for.
  static constexpr double kSleepMax_ms = 60000.0;
  // A connection refused or cut off after its reply drops what its client still sends for this
  // long before it closes (lingeringClose), so that the client reads the reply instead of a
  // reset. kLingerNow drops only what is there: for a connection beyond the cap, closed on the
  // accepting thread, and for one closed before any command was read (a command frame beyond
  // kCommandSizeMax, a PROXY header refused or naming a client beyond the cap).
  static constexpr LingerLimits kLinger{std::chrono::milliseconds(1000), uint64_t{64} << 20};
  static constexpr LingerLimits kLingerNow{std::chrono::milliseconds(0), uint64_t{1} << 20};
  // A stop lets what a stream made leave for kStopGrace (over TCP its results and its error
  // result, over the WebSocket its queued messages and its close frame): a client that does not
  // read holds the stop no longer. A stream cut off at the drain's deadline whose client took some
  // of it during the last grace (acknowledged bytes, Platform::socketBytesAckedGet) gets one more,
  // up to kStopDeliveryMax after the stop began: a slow reader still gets its results, and the
  // stop stays bounded.
  static constexpr std::chrono::milliseconds kStopGrace{300};
  static constexpr std::chrono::milliseconds kStopDeliveryMax{3000};
  // A WebSocket whose queued messages hold this many bytes, or are this many, reads no further
  // until they have left, so that a client that does not read cannot make it queue without bound.
  static constexpr uint64_t kWebSocketSendQueueBytesMax = uint64_t{1} << 20;
  static constexpr size_t kWebSocketSendQueueMessagesMax = 64;
  // A WebSocket's handshakes (the upgrade's reply, the closing exchange) must be done within this.
  // Until its stream is configured, a quiet WebSocket is pinged (kWebSocketOpeningPings) before
  // the opening time-out closes it; once configured, the server sends no pings of its own.
  static constexpr std::chrono::milliseconds kWebSocketHandshakeTimeout{30000};
  static constexpr bool kWebSocketOpeningPings = true;
  // Replies of the HTTP server made on threads of their own at once (a cloud model's label
  // dictionary); more get 503.
  static constexpr size_t kDeferredMax = 8;

  // The range of every time limit below that QV_SERVER_LIMITS sets, in whole milliseconds: the top
  // (about 24.8 days) is what every wait of both servers holds as it stands, an int of
  // milliseconds included; below 1 ms no wait can be held.
  static constexpr double kTimeMin_ms = 1.0;
  static constexpr double kTimeMax_ms = 2147483647.0;

  // The limits below are the running process's, the same for both servers: the defaults here,
  // each replaced by the number under its name in the JSON object of QV_SERVER_LIMITS (read
  // once, at the first get that succeeds), so that a test can scale them down. A key not below or
  // a value its field cannot take is refused (IncorrectParameter) naming both and the known keys.
  //
  // "read_timeout_ms": once a request (a TCP command or frame, an HTTP request) has begun, each
  // piece of up to 1 MiB of it must arrive within this; a slower sender is cut off.
  double readTimeout_ms = 60000.0;
  // "command_idle_timeout_ms": a TCP connection that sends no command this long is closed (a
  // stream is not, however long it waits for frames).
  double commandIdleTimeout_ms = 60000.0;
  // "command_send_timeout_ms": the reply to a TCP command must have left within this.
  double commandSendTimeout_ms = 60000.0;
  // "result_send_timeout_max_ms": the longest a stream's result may wait to leave, whatever the
  // model's DeviceTimeout_ms says.
  double resultSendTimeoutMax_ms = kSendTimeoutDefault_ms;
  // "slot_wait_max_ms": the longest a stream's next frame waits for a slot of its frame-queue
  // depth (a TCP stream's frame reader, a WebSocket's paused reading), whatever the model's
  // DeviceTimeout_ms says.
  double slotWaitMax_ms = kSendTimeoutDefault_ms;
  // "room_wait_max_ms": the longest a stream's frame waits for room in the bound of bytes in
  // flight, whatever the model's DeviceTimeout_ms says.
  double roomWaitMax_ms = kSendTimeoutDefault_ms;
  // "request_bytes_budget": the bytes of every request still arriving, all connections of both
  // servers together (requestBudgetGet); one address may hold an eighth of it, and at least a
  // frame's input and a command. What arrives beyond is refused at once.
  uint64_t requestBytesBudget = kRequestBytesBudget;
  // "request_bytes_per_peer_max": what one address may hold of it; 0: an eighth, at least a frame's
  // input and a command.
  uint64_t requestBytesPerPeerMax = 0;
  // "websocket_opening_timeout_ms": a WebSocket that has not sent its configuration message this
  // long after its upgrade is closed, whatever else it sent.
  double webSocketOpeningTimeout_ms = 300000.0;
  // "connections_max": the connections of both servers together (a TCP connection, an HTTP one, a
  // WebSocket), at most what the process's descriptors and tasks leave room for (connectionGate);
  // one beyond is refused at once.
  uint64_t connectionsMax = 1024;
  // "connections_per_peer_max": those of one peer address; 0: an eighth of the connections.
  uint64_t connectionsPerPeerMax = 0;
  // "in_flight_bytes_max": the bytes of stream frames in flight, from their arrival until their
  // result has left, all TCP and WebSocket streams together (inFlightBytesGet); at the bound a
  // stream reads no more of its client's frames until results free room.
  uint64_t inFlightBytesMax = uint64_t{1} << 30;
  // "in_flight_bytes_per_peer_max": what one address may hold of it, so that one host cannot take
  // the whole bound from the others; 0: an eighth. An address that holds nothing may still send
  // one frame of any size.
  uint64_t inFlightBytesPerPeerMax = 0;

  // The process's limits, read at its first call there; a refused QV_SERVER_LIMITS raises at
  // every call until it is mended.
  static const ServerLimits& get();
  // The keys of QV_SERVER_LIMITS, comma-separated.
  static std::string keysText();
  // The keys of QV_SERVER_LIMITS in keysText's order, each with its default: [[key, value], ...]
  // (a whole number of milliseconds or a count), which the serve command's help lists.
  static nlohmann::json defaultsGet();

  // The send time-out of a job: its device time-out, else the default above.
  static double sendTimeoutGet(const ModelParamsReadAccess& params);
  // What one stream's job may make its server hold and wait for: its frames in flight and the
  // waits of its results and frames, each the slot time (sendTimeoutGet) within its maximum above.
  struct StreamLimits {
    size_t inFlightMax = 0;  // inFlightMaxGet; 0 before the model is known: no bound
    double resultSendTimeout_ms = kSendTimeoutDefault_ms;  // a result to leave
    double slotWait_ms = kSendTimeoutDefault_ms;           // a frame for a slot of its queue depth
    double roomWait_ms = kSendTimeoutDefault_ms;           // a frame for room in the bytes in flight
  };
  // The limits of a stream's job on params; before its model is known (none), those of the slot
  // time kSendTimeoutDefault_ms.
  StreamLimits streamLimitsGet(const ModelParamsReadAccess* params = nullptr) const;
  // The bound on a stream's frames in flight: the job's FrameQueueDepth, at most 64 (also for 0,
  // which elsewhere sets no bound), so that a client's override cannot lift it.
  static size_t inFlightMaxGet(const ModelParamsReadAccess& params);
};

// What the servers of one process share, one of each per process (Platform::ProcessLocal): a
// forked child that serves counts only its own clients, and never meets a lock that one of its
// parent's threads held at the fork.
//
// The process's budget of ServerLimits::requestBytesBudget.
RequestBudget& requestBudgetGet();
// The process's bound of ServerLimits::inFlightBytesMax, with its share per address.
InFlightBytes& inFlightBytesGet();
// The process's gate, made at the first call (each server's start): the descriptor soft limit is
// raised to the hard one first, and the caps of ServerLimits lowered to what the descriptors and
// tasks of the process leave room for.
ConnectionGate& connectionGateGet();

}  // namespace QV
