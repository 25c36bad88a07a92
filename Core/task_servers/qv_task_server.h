// The task servers: what the TCP task server and the HTTP task server share. A task server
// serves the models of a model zoo to remote clients and answers their management requests; the
// core module's Server class drives either kind through CoreTaskServer (made by serverCreate).
// Both hold clients to the same limits (ServerLimits and the process's budget, bound and gate,
// qv_server_limits.h) and make the same checks of network clients (qv_server_guards.h; what a
// client's model request may override, qv_model_request.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_server_limits.h"
#include "qv_server_operator.h"

namespace QV {

class CoreSystem;

// What the clients of every server of the process hold of it now: {"request_bytes_used",
// "request_bytes_budget", "in_flight_bytes_used", "in_flight_bytes_bound", "connections_open",
// "connections_by_peer" (address text to count), "connections_max", and of the system's DUMMY
// devices "dummy_frames_waiting", "dummy_frames_running", "dummy_devices_held" (a count),
// "dummy_devices"}. At rest every used, open, waiting, running and held count is 0.
nlohmann::json processAccountingGet(CoreSystem& system);

// How one server is reached and who may speak for its clients, beside the process's limits:
// given when the server is made.
struct ServerOptions {
  // The address listened on (IPv4 or IPv6); empty: every IPv4 address.
  std::string host;
  // The proxies whose connections begin with a PROXY header naming the client (TrustedProxies of
  // qv_proxy_header.h: addresses or networks); empty, the default: no header is read from anyone.
  std::vector<std::string> trustedProxies;
  // The TCP server's HTTP port of its own for "/metrics" and "/v1/ready", on host; -1: none, 0:
  // one the system chooses. The HTTP server answers both on its own port.
  int metricsPort = -1;
  // "/metrics" answers clients of other computers too; by default only this computer's.
  bool metricsRemote = false;
};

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
  bool isRunning() { return operatorGet().servingGet(); }
  // The port the server listens on: the one it was made with, or the one the system chose for
  // port 0 once it is listening (0 until then).
  virtual int portGet() = 0;

  // A read-only view of what clients hold of the server now, from the server's own counters, for
  // tests and monitoring: {"process": what all servers of the process share
  // (processAccountingGet), "server": this server's own connections, sessions and threads}.
  // Changes nothing; any thread, also while the server starts or stops.
  nlohmann::json accountingGet() { return operatorGet().accountingGet(); }
  // A read-only table of how the server's connections, streams and frames ended and what it
  // refused since it was made: {kind: count} of every kind of its list (qv_end_counts.h), for tests
  // and monitoring. Any thread.
  nlohmann::json endCountsGet() { return operatorGet().endCountsGet(); }

  // The server's operator face (qv_server_operator.h): readiness, the drain (drainStart, then the
  // caller stops the server once workOpenGet is 0 or its deadline has come) and the metrics'
  // exposition. Any thread.
  virtual ServerOperatorFace& operatorGet() = 0;
  // The port of "/metrics" and "/v1/ready": the HTTP server's own, the TCP server's metrics port
  // (0 without one).
  virtual int metricsPortGet() = 0;

  // type kTypeAsio or kTypeHttp; an empty pointer for any other type. The zoo directory's empty
  // text stands for ".". With startNow the server serves before this returns, until stopped.
  // Raises what making the core, the zoos and the directory scan raise.
  static std::shared_ptr<CoreTaskServer> serverCreate(int type, int port, bool startNow, const std::string& zooDirectory,
                                                      const ServerOptions& options = ServerOptions());
};

}  // namespace QV
