// The task servers: what the TCP task server and the HTTP task server share. A task server
// serves the models of a model zoo to remote clients and answers their management requests; the
// core module's Server class drives either kind through CoreTaskServer (made by serverCreate).
// Both hold clients to the same limits (ServerLimits: constant ones and the running process's,
// which QV_SERVER_LIMITS may lower; the process-wide bounds on request bytes and on the bytes of
// stream frames in flight) and make the same checks of network clients: operations and traces
// kept to local clients, what a client's model request may override, and model parameters that
// leave without their CloudToken.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_model_parameters.h"
#include "qv_in_flight_bytes.h"
#include "qv_model_zoo_base.h"
#include "qv_request_budget.h"

namespace QV {

class CoreSystem;
class ModelZooLocal;
class ModelZooCloud;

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
  // reset; a thread that accepts connections drops only what is there.
  static constexpr LingerLimits kLinger{std::chrono::milliseconds(1000), uint64_t{64} << 20};
  static constexpr LingerLimits kLingerNow{std::chrono::milliseconds(0), uint64_t{1} << 20};

  // The limits below are the running process's, the same for both servers: the defaults here,
  // each replaced by the number under its name in the JSON object of QV_SERVER_LIMITS (read
  // once, at the first get), so that a test can scale them down.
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

  static const ServerLimits& get();

  // The send time-out of a job: its device time-out, else the default above.
  static double sendTimeoutGet(const ModelParamsReadAccess& params);
  // The time-out of a job's results to leave: sendTimeoutGet, at most resultSendTimeoutMax_ms.
  double resultSendTimeoutGet(const ModelParamsReadAccess& params) const;
  // The waits of a job's frame for a slot and for room: sendTimeoutGet, at most slotWaitMax_ms and
  // roomWaitMax_ms.
  double slotWaitGet(const ModelParamsReadAccess& params) const;
  double roomWaitGet(const ModelParamsReadAccess& params) const;
  // The bound on a stream's frames in flight: the job's FrameQueueDepth, at most 64 (also for 0,
  // which elsewhere sets no bound), so that a client's override cannot lift it.
  static size_t inFlightMaxGet(const ModelParamsReadAccess& params);
};

// The process-wide budget of ServerLimits::kRequestBytesBudget.
RequestBudget& requestBudgetGet();
// The process-wide bound of ServerLimits::inFlightBytesMax, with its share per address.
InFlightBytes& inFlightBytesGet();

// What the clients of every server of the process hold of it now: {"request_bytes_used",
// "request_bytes_budget", "in_flight_bytes_used", "in_flight_bytes_bound", "connections_open",
// "connections_by_peer" (address text to count), "connections_max", and of the system's DUMMY
// devices "dummy_frames_waiting", "dummy_frames_running", "dummy_devices_held" (a count),
// "dummy_devices"}. At rest every used, open, waiting, running and held count is 0.
nlohmann::json processAccountingGet(CoreSystem& system);

class CoreTaskServer {
 public:
  // The server kinds of serverCreate.
  static constexpr int kTypeAsio = 1;
  static constexpr int kTypeHttp = 2;

  CoreTaskServer() = default;
  virtual ~CoreTaskServer() = default;
  CoreTaskServer(const CoreTaskServer&) = delete;
  CoreTaskServer& operator=(const CoreTaskServer&) = delete;

  // Serves on the calling thread until stopped. A stopped server is never started again.
  virtual void start() = 0;
  // Asks the server to stop and returns at once; callable from any thread, also from one of the
  // server's own (a client's shutdown request). A stop before the server listens makes start
  // return right after it has come up.
  virtual void stop() = 0;
  virtual bool isRunning() = 0;
  // The port the server listens on: the one it was made with, or the one the system chose for
  // port 0 once it is listening (0 until then).
  virtual int portGet() = 0;

  // A read-only view of what clients hold of the server now, from the server's own counters, for
  // tests and monitoring: {"process": what all servers of the process share
  // (processAccountingGet), "server": this server's own connections, sessions and threads}.
  // Changes nothing; any thread, also while the server starts or stops.
  virtual nlohmann::json accountingGet() = 0;
  // A read-only table of how the server's connections, streams and frames ended and what it
  // refused since it was made: {kind: count} of every kind of its list (qv_end_counts.h), for tests
  // and monitoring. Any thread.
  virtual nlohmann::json endCountsGet() = 0;

  // type kTypeAsio or kTypeHttp; an empty pointer for any other type. The zoo directory's empty
  // text stands for ".". With startNow the server serves before this returns, until stopped.
  // Raises what making the core, the zoos and the directory scan raise.
  static std::shared_ptr<CoreTaskServer> serverCreate(int type, int port, bool startNow, const std::string& zooDirectory);

  // Keeps an operation to local clients: refuses (NotSupported, "Server " + operation + " from
  // remote client is prohibited") a peer whose address text does not name 127.0.0.1.
  static void checkRemote(const std::string& peerAddress, const char* operation);
};

// The host name the servers report: QV_SERVER_HOSTNAME when it is set (also when empty) or when
// only the variable is asked for ("" when absent), else the computer's name.
std::string hostNameGet(bool environmentOnly);

// The model a network client asks for ({"name", "config"}), resolved over the server's zoos. A
// network client's "config" may not point the model at other code or another service than its
// own: a PythonFile other than the model's own file, or a CloudURL outside cloudUrlsAllowedGet,
// is refused (IncorrectParameter). Nor may it move the model off its own device: a DEVICE
// RuntimeAgent/DeviceType other than the model's own is refused for a model without a
// SupportedDeviceTypes list (the job checks a listed model's), and the DUMMY device's simulation
// switches (SimulateTime_ms, ...) for a model whose own DeviceType is not DUMMY. The collection
// comes back without any CloudToken, so nothing a job sends its client can hold the token. bounds:
// what a cloud model's request may take of the cloud.
std::shared_ptr<ModelParams<ModelParamsWriteAccess, 0>> modelRequestResolve(
    const nlohmann::json& request, std::shared_ptr<ModelZooLocal>& localZoo, std::shared_ptr<ModelZooCloud>& cloudZoo,
    const CloudFetchBounds& bounds = CloudFetchBounds());

// The cloud service addresses a network client may name: QV_CLOUD_URLS_ALLOWED (comma-separated),
// else the array "cloud_urls_allowed" of qv.json, else the cloud zoo's configured address alone
// (QV_CLOUD_URL, else "cloud_url" of qv.json), else none.
std::vector<std::string> cloudUrlsAllowedGet();

// A model-parameter object as it may leave the server: without its CloudToken (nor a copy of it
// in a section entry).
nlohmann::json modelParamsPublicGet(nlohmann::json params);

// The error reply of both servers to a client: errorResponseCreate without model parameters, its
// bytes that are not UTF-8 (a parse error quotes the client's own) replaced by U+FFFD, so that it
// can always be sent as JSON text.
nlohmann::json errorReplyCreate(const std::string& text);

// The access records of both servers: a point of the group "AIServer" whose message is the
// record's compact JSON text.
void accessRecordTrace(const char* name, const nlohmann::json& record, bool failed);

}  // namespace QV
