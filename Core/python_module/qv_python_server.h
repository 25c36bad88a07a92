// The Python class Server: a task server of the core module run in the Python program's process,
// on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

#include "qv_platform.h"
#include "qv_task_server.h"

namespace QV {

class CoreTaskServer;

// Every start from idle makes a new server object: a stopped server is never started again.
// Every call holds from any thread, at any moment and in any order: the serving state has one
// owner (State), and every wait for the server's thread waits on one outcome they all share.
// The interpreter lock is released while a call waits. In a forked child the parent's server is
// not there: its threads are the parent's.
class Server {
 public:
  // A negative port means 8778; 0 lets the system choose one once the server listens. The
  // protocol "" or "asio" is the TCP server, "http" the HTTP server with the WebSocket stream.
  // options: the host listened on, the trusted proxies, the TCP server's metrics port and
  // whether other computers may read the metrics (ServerOptions); trusted proxies that are no
  // addresses or networks are refused here.
  Server(int32_t port, const std::string& zooDirectory, const std::string& protocol,
         const ServerOptions& options = ServerOptions());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts a new server and waits up to 3000 ms for it to run; raises the server's own failure
  // to come up (a port in use) once its thread ended with it.
  void start();
  // Waits for the server's thread; raises the error that ended it (each wait that began before
  // a wait or stop collected it). Does not stop the server.
  // Ctrl-C (any signal handler that raises) ends the wait with its exception and changes
  // nothing: the server keeps running.
  void wait();
  void stop(bool doWait);
  // Drains the current server (ServerOperatorFace::drainStart) and waits, in slices that look for
  // signals, until its streams and the requests and commands in progress have ended or seconds
  // have passed; then stops that server (not one another thread started meanwhile) and waits for it.
  // The streams that the deadline's stop ends read that it did (ServerOperatorFace::drainDeadlineMark).
  void drain(double seconds);
  // Serving and not draining (ServerOperatorFace::readyGet).
  bool readinessGet() const;
  // The port of "/metrics" and "/v1/ready" (CoreTaskServer::metricsPortGet); 0 without one.
  int32_t metricsPortGet() const;
  // The metrics text (ServerOperatorFace::metricsExpositionGet); None without a current server.
  pybind11::object metricsGet() const;
  bool isRunning() const;
  // The names the running server's local zoo serves (ModelZooLocal::namesGet); none when it
  // does not run.
  std::vector<std::string> modelNamesGet() const;
  // How many files of its zoo the running server left out with a line in the error log; 0 when
  // not running.
  size_t modelsLeftOutGet() const;
  // The port served on: the one the system chose for port 0 once the server listens.
  int32_t portGet() const;
  // A read-only view of what clients hold of the current server, from its own counters
  // (CoreTaskServer::accountingGet), for tests and monitoring; None without a current server.
  pybind11::object accountingGet() const;
  // How the current server's connections, streams and frames ended and what it refused, by kind
  // (CoreTaskServer::endCountsGet); after a stop, the stopped server's until the next start
  // (what the stop itself ended included); None before the first start.
  pybind11::object endCountsGet() const;
  void contextExit();

 private:
  // What one start made: the server, the outcome of the thread it serves on, which every waiter
  // shares, and whether a wait or stop has collected it.
  struct Serving {
    std::shared_ptr<CoreTaskServer> server;
    std::shared_future<void> task;
    std::atomic<bool> stopAsked{false};
    // Seen running by a start: from then on its end is a stop or a client's shutdown, never a
    // failure to come up. Read and written under State::startMutex.
    bool ran = false;
    bool collected = false;  // guarded by State::mutex
  };
  // The one owner of the serving state, whichever thread calls. The interpreter lock is never
  // taken while mutex is held, so any thread may take mutex with the interpreter lock held.
  struct State {
    std::mutex mutex;  // guards current, endCountsStopped and each Serving's collected
    std::mutex startMutex;  // one start at a time; waited for without the interpreter lock
    std::shared_ptr<Serving> current;
    nlohmann::json endCountsStopped;  // the table of the server stop() dropped; null before
  };

  std::shared_ptr<Serving> servingGet() const;
  // Waits for serving's thread to end: in slices that look for signals, but in the destructor.
  void taskAwait(const Serving& serving) const;
  // Waits up to 3000 ms for a server just started to run; raises its failure to come up.
  void runningAwait(const std::shared_ptr<Serving>& serving);
  // Stops serving, and with doWait waits for it, collects it and drops it as the current one;
  // raises its error when this call collected it.
  void servingStop(const std::shared_ptr<Serving>& serving, bool doWait);

  int32_t m_port;
  std::string m_zooDirectory;
  int32_t m_type;
  ServerOptions m_options;
  // A forked child's access lets go of the parent's server without stopping or awaiting it (its
  // threads are the parent's) and finds none.
  Platform::ProcessOwned<State> m_state;
  // Set by the destructor, whose waits do not look for signals.
  std::atomic<bool> m_ending{false};
};

// Registers the class Server in `module`.
void serverClassRegister(pybind11::module_& module);

}  // namespace QV
