// One Python post-processor worker process as Kestrum sees it: the process it started, the
// endpoint the process serves (a Unix-domain socket in the pool's private directory, or a
// loopback port), the 0MQ REQ socket connected to it and the lock that keeps one request at a
// time on that socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_worker_channel.h"

namespace zmq {
class context_t;
class socket_t;
}  // namespace zmq

namespace QV {

class BasicTensor;
struct OutgoingBlock;
namespace Platform {
class ChildProcess;
}

// Ports the workers may bind: [first, end). Over "ipc" a port only names the worker's socket
// file in the pool's private directory.
constexpr int32_t kPythonWorkerPortFirst = 6120;
constexpr int32_t kPythonWorkerPortEnd = 6220;

// A run that has not answered this long past the worker's time limit never will: its code
// swallowed the signal that ends a run, or never returns to where it is looked at.
constexpr double kPythonWorkerGraceSec = 1.0;

// Over "ipc" only this user's processes can hold a worker's socket: a start that finds no
// worker of its own after this many attempts will not find one further on.
constexpr int kPythonWorkerIpcAttempts = 3;

// The environment variable that hands a worker its pool's secret.
constexpr const char* kPythonWorkerSecretVariable = "QV_PP_WORKER_SECRET";

// The size of a message's tag (WorkerChannel tells what it covers).
constexpr size_t kPythonWorkerTagSize = kWorkerTagSize;
// Hands a worker the nonce its requests must lie above: none recorded before its start counts.
constexpr const char* kPythonWorkerNonceFloorVariable = "QV_PP_WORKER_NONCE_FLOOR";
// Hands a worker the largest frame its socket takes (0MQ drops a peer that sends a larger one
// before reading it): Kestrum sends none larger.
constexpr const char* kPythonWorkerFrameLimitVariable = "QV_PP_WORKER_FRAME_LIMIT";

// The largest frame of a worker under a memory limit (MiB, 0 or less: none): half of what it
// may hold, so that a tensor leaves its post-processor room to work; 1 GiB without a limit.
int64_t pythonWorkerFrameLimitGet(int32_t memoryLimitMB);

// What every worker of a pool shares.
struct PythonWorkerSettings {
  // "ipc": a Unix-domain socket in ipcDirectory, which only this user may enter; "tcp": a
  // loopback port (WorkerTransport). The text goes to the worker's command line as it is.
  std::string protocol = "tcp";
  std::string ipcDirectory = "tmp";
  int32_t memoryLimitMB = 2048;
  // Seconds a run of the user's code (a load, a frame) may take: any positive value, however small;
  // 0 or less, or not a finite number: none.
  double timeLimitSec = 4.0;
  double socketTimeoutSec = 8.0;
  // Keys the tags of every request and reply; a worker answers nothing else. Never on a
  // command line, on the wire or in a trace.
  std::string secret;
};

// The reply Kestrum makes itself for a request whose worker was found dead.
nlohmann::json workerDeadReplyGet();

// What became of a request beside its reply: the start of the worker it met, and whether that
// process had already ended before it was sent or ended while it ran.
struct WorkerRequestOutcome {
  // PostprocessorWorker::generationGet when the request was made.
  uint64_t generation = 0;
  // Nothing was sent: the request is still to be made, to the worker's replacement.
  bool unsent = false;
  // The process ended while it ran the request.
  bool ended = false;
};

// The "tensor_list" record and the "details_list" record of one output tensor; the data
// record's "data" is the count of the tensor's bytes, which travel in a frame of their own.
nlohmann::json tensorDataRecordGet(const BasicTensor& tensor);
nlohmann::json tensorDetailRecordGet(const BasicTensor& tensor);

class PostprocessorWorker {
 public:
  PostprocessorWorker(zmq::context_t& context, const PythonWorkerSettings& settings, int32_t port);
  ~PostprocessorWorker();
  PostprocessorWorker(const PostprocessorWorker&) = delete;
  PostprocessorWorker& operator=(const PostprocessorWorker&) = delete;

  // Starts a process when none is started: ends the previous one first, so a restart finds
  // its port free again, then tries port, port + step, ... below the end of the range until
  // the process answering there is the one it created; over "ipc" at most
  // kPythonWorkerIpcAttempts of them, in a socket directory that must still be there, and a
  // failed start leaves the port where the worker's first start began. Holds the worker's lock
  // throughout, so no request meets a half-replaced socket.
  // The names start_worker, TerminateWorker, stop_worker, check_worker, get_python_pid,
  // delete_postprocessor, send_request and set_socket_options are kept as callers know them;
  // not to be renamed.
  void start_worker(const std::string& pythonExecutable, const std::string& workerScript, int32_t portStep);
  // Kills and collects the process of the last start; false when there was none left to end.
  bool TerminateWorker();
  void stop_worker(bool closeSocket);
  // Started, process alive, and answering "get_info" with "OK" and a bound address.
  bool check_worker();
  // The pid the worker reports; 0 when its reply is not "OK".
  int64_t get_python_pid();
  // The "add_pp" reply. A process that ended, before or during the load, gives err_code 4 with
  // how it ended as "msg"; a load with no reply by the time limit and the grace (when the
  // socket time-out lies beyond them) ends the process and gives err_code 1.
  nlohmann::json configure(const std::string& pythonFile, const nlohmann::json& modelParams,
                           WorkerRequestOutcome* outcome = nullptr);
  // A process that ended while computing the frame gives err_code 1 with how it ended.
  nlohmann::json forward(const std::string& ppId, const std::vector<BasicTensor>& tensors,
                         WorkerRequestOutcome* outcome = nullptr);
  void delete_postprocessor(const std::string& ppId);

  // One exchange; the caller holds the lock. The request is tagged for the process of the
  // current start, and a reply that does not carry that process's tag fails.
  nlohmann::json send_request(nlohmann::json request);
  void set_socket_options(double timeoutSec);

  // The program's exit: from now on no request is sent, and one that would be fails, saying so.
  void close() { m_closed.store(true); }

  bool isStarted() const { return m_started; }
  // Before a restart: the next start_worker replaces the process. Under the worker's lock, as
  // every read of it is: a frame of another caller may be inside forward.
  void startedClear() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_started = false;
  }
  // Over "ipc": where the next start puts the worker's socket.
  void ipcDirectorySet(const std::string& directory);
  int32_t portGet() const { return m_port; }
  int64_t pidGet() const { return m_pid; }
  // Counts the starts that succeeded: a request that met a dead process replaces it only while
  // no other thread has done so since.
  uint64_t generationGet() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_generation;
  }
  const std::string& endpointGet() const { return m_endpoint; }
  std::recursive_mutex& lockGet() { return m_lock; }

 private:
  enum class ExchangeEnd { Reply, NotAuthentic, TimedOut, ProcessEnded };
  // Sends and waits for the reply, the time-out, or (when the process is watched) the end of
  // the process, whichever comes first. The time-out is the socket's, or for a run of the
  // user's code (userRun: "add_pp", "forward") the time limit and the grace when the socket's
  // lies beyond them. The tensors' bytes follow the request, one frame each.
  // action: the request's action as the error texts name it.
  ExchangeEnd exchange(const WorkerRequestFrames& sealed, const std::string& action,
                       const std::vector<BasicTensor>& tensors, nlohmann::json* reply, bool userRun);
  // Whether a run with no reply by its time limit and kPythonWorkerGraceSec is over (the
  // socket time-out lies beyond them), and the text that says so.
  bool runLimitEnforced() const;
  std::string runLimitText() const;
  // How the worker's process ended ("the worker ended with status N", "... by signal N"),
  // collecting it.
  std::string processEndText();
  // The tensor's bytes in a block of m_blocks that 0MQ no longer holds, sent from there.
  void tensorFrameSend(const BasicTensor& tensor, bool more);
  // The "forward" request of the tensors for the post-processor ppId, encoded with the nonce;
  // its records are encoded again only when the tensors' descriptions change.
  std::vector<uint8_t> forwardHeaderGet(const std::string& ppId, const std::vector<BasicTensor>& tensors,
                                        uint64_t nonce);
  [[noreturn]] void timeoutRaise(const std::string& action) const;
  [[noreturn]] void notAuthenticRaise(const std::string& action) const;
  void socketOpen();
  bool processAlive();
  // One attempt of a start, at m_port: a fresh socket connected there and a new process, kept
  // when the process answering there is that one.
  bool startAttempt(const std::string& pythonExecutable, const std::string& workerScript);
  // The worker's options on its command line; the script is its first argument.
  std::vector<std::string> argumentsGet(const std::string& workerScript) const;

  zmq::context_t* m_context;
  PythonWorkerSettings m_settings;
  const WorkerTransport m_transport;
  const WorkerChannel m_channel;
  bool m_started = false;
  std::atomic<bool> m_closed{false};
  uint64_t m_generation = 0;
  int64_t m_pid = 0;
  int32_t m_port;
  const int32_t m_portFirst;
  std::string m_endpoint;
  std::unique_ptr<zmq::socket_t> m_socket;
  std::unique_ptr<Platform::ChildProcess> m_process;
  // Blocks for the tensors' bytes, kept from frame to frame: no frame allocates (and faults in)
  // megabytes anew.
  std::vector<std::shared_ptr<OutgoingBlock>> m_blocks;
  // The encoded "tensor_list" and "details_list" of the last "forward", and the tensors'
  // descriptions they were made of: a model's outputs are described alike frame after frame.
  struct ForwardRecords;
  std::unique_ptr<ForwardRecords> m_forwardRecords;
  // Held for every exchange on m_socket, every liveness check and every (re)start.
  std::recursive_mutex m_lock;
};

}  // namespace QV
