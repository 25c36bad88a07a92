// The process-wide pool of Python post-processor worker processes: starts them, assigns them to
// post-processor objects round robin, loads, runs and unloads the users' post-processors in
// them, and restarts a worker that died.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_platform_file.h"
#include "qv_python_worker.h"
#include "qv_worker_channel.h"

namespace QV {

class BasicTensor;

// The interpreter that hosts this process, when there is one (the core module sets it at
// import); the workers run on it, since it is the one known to have the packages they need.
void pythonHostExecutableSet(const std::string& executable);
// The host interpreter, else "python3" from the search path.
// Name kept as callers know it; not to be renamed.
std::string get_python_executable();

class PostprocessClient {
 public:
  // The pool, built by the first call with that call's arguments; later calls ignore theirs.
  // A failed construction reaches the caller, and the next call tries again.
  static PostprocessClient& instance(int workerCount, const std::string& protocol, const std::string& ipcDirectory,
                                     int memoryLimitMB, double timeLimitSec, double socketTimeoutSec);

  // A negative worker count is half the hardware threads. An empty worker script is the
  // pproc_worker.py beside the core module. Protocol "ipc" puts the workers' sockets in a new
  // directory only this user may enter, made inside the IPC directory ("tmp": the system's
  // folder for temporary files when that is an absolute path, else /tmp); "tcp" puts them on
  // loopback ports.
  PostprocessClient(int workerCount, const std::string& protocol, const std::string& ipcDirectory, int memoryLimitMB,
                    double timeLimitSec, double socketTimeoutSec, const std::string& workerScript = std::string());
  // Closes the pool to new work and waits, within the exit's bound, for the calls in progress.
  ~PostprocessClient();
  PostprocessClient(const PostprocessClient&) = delete;
  PostprocessClient& operator=(const PostprocessClient&) = delete;

  // -1 when no worker is healthy (after restarting those that were not).
  // The names assign_worker, configure_worker, delete_postprocessor and start_workers are kept as
  // callers know them; not to be renamed.
  int32_t assign_worker();
  // The loaded post-processor's id; empty when the worker failed and it was not loaded, with
  // the cause (how the worker ended, the time limit it ran past) in *failure when given.
  std::string configure_worker(int32_t workerIndex, const std::string& pythonFile, const nlohmann::json& modelParams,
                               std::string* failure = nullptr);
  // ppId is replaced when the post-processor had to be loaded again.
  nlohmann::json forward(int32_t workerIndex, std::string& ppId, const std::string& pythonFile,
                         const nlohmann::json& modelParams, const std::vector<BasicTensor>& tensors);
  void delete_postprocessor(int32_t workerIndex, const std::string& ppId);

  // The program's exit: the pool of this process, if there is one, takes no new work from now
  // on and replaces no worker; the calls in progress are waited for within the exit's bound
  // (exitBoundSecGet). A pool still in use after it is left as it is, for the process to end
  // with; else its workers are ended. Runs again at the end of the process, at the latest.
  static void processExit();

  // Takes no new work and replaces no worker from now on: a call made later fails, saying so.
  void close();
  // Waits until no call is in progress or the seconds have passed; true when none is.
  bool callsAwait(double seconds);
  // How long a call in progress may still take once the pool is closed: one request to a worker,
  // as long as its time limit and grace (or its socket time-out, when that comes first), and a
  // second to spare.
  double exitBoundSecGet() const;

  size_t workerCountGet() const { return m_workers.size(); }
  // For inspection (tests): the worker of an index, null when there is none.
  PostprocessorWorker* workerGet(int32_t workerIndex) const;

 private:
  // A call of the pool, counted in while it runs; refused once the pool is closed.
  class Call;
  // Throws the error of a call that meets the closed pool.
  [[noreturn]] static void closedRaise(const char* operation);
  bool closedGet();

  void start_workers(int workerCount);
  // Stops and ends every worker, collecting its process.
  void workersEnd();
  void workerRestart(PostprocessorWorker& worker);
  PostprocessorWorker& workerFind(int32_t workerIndex, const char* operation) const;
  // Restarts the worker whose process of that generation a request found ended, stopped or (with
  // healthyKept false) no longer to be used, unless another thread has replaced it since or
  // (healthyKept) it answers healthy. Takes the table lock.
  void workerReplace(PostprocessorWorker& worker, uint64_t generation, bool healthyKept);

  std::string m_pythonExecutable;
  std::string m_workerScript;
  // Declared before the workers, so their sockets (which never linger) are closed before it.
  std::unique_ptr<zmq::context_t> m_context;
  // Over "ipc": where the directory of the workers' sockets is made.
  std::string m_ipcParent;
  // Over "ipc": the directory of the workers' sockets, mode 0700, made again by the restart that
  // finds it gone; removed after the workers have ended, also when the pool fails to start.
  Platform::PrivateDirectory m_ipcDirectory;
  std::map<int32_t, std::unique_ptr<PostprocessorWorker>> m_workers;
  PythonWorkerSettings m_settings;
  WorkerTransport m_transport = WorkerTransport::Tcp;
  int32_t m_roundRobin = -1;
  // The calls in progress and whether the pool is closed, under m_callsLock.
  std::mutex m_callsLock;
  std::condition_variable m_callsDone;
  int m_calls = 0;
  bool m_closed = false;
};

}  // namespace QV
