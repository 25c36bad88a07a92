#include "qv_postprocess_client.h"

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <zmq.hpp>

#include "qv_error_handling.h"
#include "qv_file_utilities.h"
#include "qv_platform.h"
#include "qv_platform_file.h"
#include "qv_platform_socket.h"
#include "qv_tensor_structs.h"
#include "qv_trace.h"

QV_TRACE_GROUP_DEFINE(PostprocessClient);

namespace QV {

using json = nlohmann::json;

namespace {

// Guards worker restarts, the round robin and the final check of the pool start. Re-entrant:
// forward holds it while configure_worker may take it again. Always taken before a worker's lock.
// Each process its own, as the pool: a thread of the parent may have held it at a fork.
// Never destroyed: a thread may still be in a call as the program's exit runs.
std::recursive_mutex& tableLockGet() {
  static auto& lock = *new Platform::ProcessLocal<std::recursive_mutex>();
  return lock.get();
}

std::mutex& hostExecutableLockGet() {
  static std::mutex lock;
  return lock;
}

std::string& hostExecutableGet() {
  static std::string executable;
  return executable;
}

// 256 bits from the system's secure source, in hex: the pool's secret, new for every pool.
std::string secretMake() {
  uint8_t bytes[32];
  Platform::randomBytesSecure(bytes, sizeof bytes);
  static const char digits[] = "0123456789abcdef";
  std::string secret;
  for (const uint8_t byte : bytes) {
    secret += digits[byte >> 4];
    secret += digits[byte & 0xF];
  }
  return secret;
}

// The folder the pool's private directory is made in: "tmp" (what every caller passes) or
// nothing names the system's folder for temporary files, when that is an absolute path, else
// /tmp: 0MQ reads a socket path that begins with "@" as one of the abstract namespace, which
// any user may reach.
std::string ipcParentGet(const std::string& ipcDirectory) {
  if (!ipcDirectory.empty() && ipcDirectory != "tmp")
    return ipcDirectory;
  std::error_code error;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  return error || !temporary.is_absolute() ? std::string("/tmp") : temporary.string();
}

// Makes the directory, or refuses clearly.
void ipcDirectoryMake(Platform::PrivateDirectory& directory, const std::string& parent) {
  if (!directory.create(parent, "qv-pproc-"))
    QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: cannot create a private directory in " + parent +
                                             ": " + Platform::osErrorText(Platform::osErrorLast()));
}

// The pool of the process, built by the first call that finds none; none is built once the
// program's exit has begun.
struct PoolSlot {
  std::mutex mutex;
  std::unique_ptr<PostprocessClient> pool;
  bool exited = false;
};

// Each process its own pool: a forked child's copy holds the parent's workers, directory and
// 0MQ threads, none of which the child may use or end. Never destroyed: a thread may still
// reach for the pool as the program's exit runs, and the pool is kept when a call outlives the
// exit's bound.
PoolSlot& poolSlotGet() {
  static auto& slot = *new Platform::ProcessLocal<PoolSlot>();
  return slot.get();
}

// Closes the pool at the end of the process, before the objects made before it are destroyed.
struct PoolExit {
  PoolExit() = default;
  PoolExit(const PoolExit&) = delete;
  PoolExit& operator=(const PoolExit&) = delete;
  ~PoolExit() { PostprocessClient::processExit(); }
};

std::string replyTextGet(const json& reply, const char* key) {
  return reply.at(key).get<std::string>();
}

}  // namespace

void pythonHostExecutableSet(const std::string& executable) {
  std::lock_guard<std::mutex> guard(hostExecutableLockGet());
  hostExecutableGet() = executable;
}

std::string get_python_executable() {
  std::lock_guard<std::mutex> guard(hostExecutableLockGet());
  return hostExecutableGet().empty() ? std::string("python3") : hostExecutableGet();
}

PostprocessClient& PostprocessClient::instance(int workerCount, const std::string& protocol,
                                               const std::string& ipcDirectory, int memoryLimitMB,
                                               double timeLimitSec, double socketTimeoutSec) {
  PoolSlot& own = poolSlotGet();
  std::lock_guard<std::mutex> guard(own.mutex);
  if (own.exited)
    closedRaise("start");
  // A construction that throws leaves the slot empty for the next call.
  if (!own.pool) {
    own.pool = std::make_unique<PostprocessClient>(workerCount, protocol, ipcDirectory, memoryLimitMB, timeLimitSec,
                                                   socketTimeoutSec);
    static PoolExit exitHook;
  }
  return *own.pool;
}

void PostprocessClient::processExit() {
  PostprocessClient* pool = nullptr;
  {
    PoolSlot& own = poolSlotGet();
    std::lock_guard<std::mutex> guard(own.mutex);
    own.exited = true;
    pool = own.pool.get();
  }
  if (pool == nullptr)
    return;
  pool->close();
  // The pool itself stays: a thread may hold it between its look-up and its call, which then
  // meets the closed pool. Only its workers end, once no call uses them.
  if (!pool->callsAwait(pool->exitBoundSecGet())) {
    QV_TRACE_POINT(PostprocessClient, "PostprocessClient::processExit", Basic,
                   "calls still in progress after %g s: the workers are left to end with the process",
                   pool->exitBoundSecGet());
    return;
  }
  pool->workersEnd();
}

class PostprocessClient::Call {
 public:
  Call(PostprocessClient& pool, const char* operation) : m_pool(pool) {
    std::lock_guard<std::mutex> guard(pool.m_callsLock);
    if (pool.m_closed)
      closedRaise(operation);
    ++pool.m_calls;
  }
  ~Call() {
    std::lock_guard<std::mutex> guard(m_pool.m_callsLock);
    if (--m_pool.m_calls == 0)
      m_pool.m_callsDone.notify_all();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  PostprocessClient& m_pool;
};

void PostprocessClient::closedRaise(const char* operation) {
  QV_ERROR(ErrorCode::OperationFailed,
           std::string("Python postprocessor: ") + operation + ": the pool is closed, as the program exits");
}

bool PostprocessClient::closedGet() {
  std::lock_guard<std::mutex> guard(m_callsLock);
  return m_closed;
}

void PostprocessClient::close() {
  {
    std::lock_guard<std::mutex> guard(m_callsLock);
    m_closed = true;
  }
  // A request waiting for its worker behind another is not sent: it fails at once.
  for (auto& [index, worker] : m_workers)
    worker->close();
}

bool PostprocessClient::callsAwait(double seconds) {
  std::unique_lock<std::mutex> guard(m_callsLock);
  return m_callsDone.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return m_calls == 0; });
}

double PostprocessClient::exitBoundSecGet() const {
  const double runSec = m_settings.timeLimitSec + kPythonWorkerGraceSec;
  const bool runLimited = m_settings.timeLimitSec > 0 && m_settings.socketTimeoutSec >= runSec;
  return (runLimited ? runSec : m_settings.socketTimeoutSec) + 1.0;
}

PostprocessClient::PostprocessClient(int workerCount, const std::string& protocol, const std::string& ipcDirectory,
                                     int memoryLimitMB, double timeLimitSec, double socketTimeoutSec,
                                     const std::string& workerScript)
    : m_workerScript(workerScript) {
  m_context = std::make_unique<zmq::context_t>();
  m_context->set(zmq::ctxopt::io_threads, 6);
  m_context->set(zmq::ctxopt::max_sockets, 1023);
  m_settings.protocol = protocol;
  m_settings.ipcDirectory = ipcDirectory;
  m_transport = workerTransportParse(protocol);
  if (m_transport == WorkerTransport::Ipc) {
    // The workers' sockets live where only this user can enter: the kernel refuses every
    // other user's connection before a byte is read.
    m_ipcParent = ipcParentGet(ipcDirectory);
    ipcDirectoryMake(m_ipcDirectory, m_ipcParent);
    m_settings.ipcDirectory = m_ipcDirectory.pathGet();
    // The longest of the workers' socket paths, checked before any worker meets it.
    const std::string longest = m_ipcDirectory.pathGet() + "/" + std::to_string(kPythonWorkerPortEnd - 1);
    if (longest.size() > Platform::unixSocketPathMaxGet())
      QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: the workers' socket path " + longest + " is " +
                                               std::to_string(longest.size()) + " bytes long, over the limit of " +
                                               std::to_string(Platform::unixSocketPathMaxGet()) +
                                               " bytes: a shorter folder for temporary files (TMPDIR) is needed");
  }
  m_settings.memoryLimitMB = memoryLimitMB;
  m_settings.timeLimitSec = timeLimitSec;
  m_settings.socketTimeoutSec = socketTimeoutSec;
  m_settings.secret = secretMake();
  if (workerCount < 0)
    workerCount = static_cast<int>(std::thread::hardware_concurrency() / 2);
  start_workers(workerCount);
}

void PostprocessClient::start_workers(int workerCount) {
  QV_TRACE_SCOPE(PostprocessClient, "PostprocessClient::start_workers", Detailed);
  m_pythonExecutable = get_python_executable();
  if (m_workerScript.empty()) {
    std::string directory;
    FileHelper::modulePathGet(&directory, nullptr);
    if (!directory.empty() && directory.back() != '/')
      directory += '/';
    m_workerScript = directory + "pproc_worker" + ".py";
  }

  std::vector<std::future<std::unique_ptr<PostprocessorWorker>>> tasks;
  for (int i = 0; i < workerCount; ++i) {
    tasks.push_back(std::async(std::launch::async, [this, i, workerCount] {
      QV_TRACE_SCOPE(PostprocessClient, "PostprocessClient::start_workers::async", Detailed, "%s %s",
                     m_pythonExecutable.c_str(), m_workerScript.c_str());
      try {
        auto worker = std::make_unique<PostprocessorWorker>(*m_context, m_settings, kPythonWorkerPortFirst + i);
        worker->start_worker(m_pythonExecutable, m_workerScript, workerCount);
        return worker;
      } catch (const std::exception& e) {
        QV_ERROR(ErrorCode::OperationFailed,
                 "Python postprocessor: worker #" + std::to_string(i) + " creation failed: " + e.what());
      }
    }));
  }
  std::string errors;
  for (int i = 0; i < workerCount; ++i) {
    try {
      m_workers[i] = tasks[static_cast<size_t>(i)].get();
    } catch (const std::exception& e) {
      errors += "\n";
      errors += e.what();
    }
  }

  std::lock_guard<std::recursive_mutex> guard(tableLockGet());
  const auto first = m_workers.find(0);
  if (first == m_workers.end() || !first->second->check_worker()) {
    // The workers that did start end with the table: none outlives a failed pool.
    m_workers.clear();
    QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: cannot start any Python worker:" + errors);
  }
}

PostprocessClient::~PostprocessClient() {
  QV_TRACE_SCOPE(PostprocessClient, "PostprocessClient::destructor", Detailed);
  close();
  callsAwait(exitBoundSecGet());
  workersEnd();
}

void PostprocessClient::workersEnd() {
  QV_TRACE_SCOPE(PostprocessClient, "PostprocessClient::stop_workers", Detailed);
  try {
    for (auto& [index, worker] : m_workers)
      worker->stop_worker(true);
  } catch (const std::exception& e) {
    QV_TRACE_POINT(PostprocessClient, "PostprocessClient::stop_workers", Detailed,
                   "PostprocessClient: destructor: stop workers: %s", e.what());
  }
  // Destroying a worker kills and collects a process that is still there.
  m_workers.clear();
  // Then their sockets' directory goes, also when the pool itself is kept at the exit.
  m_ipcDirectory.remove();
}

PostprocessorWorker* PostprocessClient::workerGet(int32_t workerIndex) const {
  const auto found = m_workers.find(workerIndex);
  return found == m_workers.end() ? nullptr : found->second.get();
}

PostprocessorWorker& PostprocessClient::workerFind(int32_t workerIndex, const char* operation) const {
  PostprocessorWorker* worker = workerGet(workerIndex);
  if (worker == nullptr)
    QV_ERROR(ErrorCode::IncorrectParameter,
             std::string("Python postprocessor: ") + operation + ": wrong worker_id");
  return *worker;
}

void PostprocessClient::workerRestart(PostprocessorWorker& worker) {
  if (closedGet())
    closedRaise("restart");
  if (m_transport == WorkerTransport::Ipc && !std::filesystem::is_directory(m_ipcDirectory.pathGet())) {
    // Removed from under the pool (a cleaner of old temporary files): a new one, as private as
    // the first. The workers still running keep their connections; each restart moves there.
    ipcDirectoryMake(m_ipcDirectory, m_ipcParent);
    m_settings.ipcDirectory = m_ipcDirectory.pathGet();
    for (auto& [index, each] : m_workers)
      each->ipcDirectorySet(m_ipcDirectory.pathGet());
  }
  worker.startedClear();
  worker.start_worker(m_pythonExecutable, m_workerScript, static_cast<int32_t>(m_workers.size()));
}

int32_t PostprocessClient::assign_worker() {
  const Call call(*this, "assign_worker");
  std::lock_guard<std::recursive_mutex> guard(tableLockGet());
  std::vector<int32_t> healthy;
  for (auto& [index, worker] : m_workers) {
    if (!worker->check_worker()) {
      workerRestart(*worker);
      if (!worker->check_worker())
        continue;
    }
    healthy.push_back(index);
  }
  if (healthy.empty())
    return -1;
  m_roundRobin = (m_roundRobin + 1) % static_cast<int32_t>(healthy.size());
  return healthy[static_cast<size_t>(m_roundRobin)];
}

void PostprocessClient::workerReplace(PostprocessorWorker& worker, uint64_t generation, bool healthyKept) {
  std::lock_guard<std::recursive_mutex> guard(tableLockGet());
  // Once the program's exit has begun no worker is started again.
  if (closedGet())
    return;
  // Another thread has replaced the process meanwhile: frames may already run in the new one.
  if (worker.generationGet() != generation)
    return;
  if (healthyKept && worker.check_worker())
    return;
  workerRestart(worker);
}

std::string PostprocessClient::configure_worker(int32_t workerIndex, const std::string& pythonFile,
                                                const json& modelParams, std::string* failure) {
  QV_TRACE_SCOPE(PostprocessClient, "PostprocessClient::configure_worker", Detailed, "worker_id: %i", workerIndex);
  const Call call(*this, "configure_worker");
  if (pythonFile.empty())
    QV_ERROR(ErrorCode::IncorrectParameter, "Python postprocessor: configure_worker: Python file is not specified");
  PostprocessorWorker& worker = workerFind(workerIndex, "configure_worker");
  WorkerRequestOutcome outcome;
  json reply = worker.configure(pythonFile, modelParams, &outcome);
  if (outcome.unsent) {
    // Its process ended before the load was sent (since the worker was assigned, or under a
    // frame of another post-processor): the load goes to the replacement.
    workerReplace(worker, outcome.generation, true);
    outcome = WorkerRequestOutcome();
    reply = worker.configure(pythonFile, modelParams, &outcome);
  }
  const std::string rv = replyTextGet(reply, "rv");
  if (rv == "OK") {
    if (!reply.contains("data"))
      QV_ERROR(ErrorCode::OperationFailed,
               "Python postprocessor: configure_worker: 'data' key is missing in returned JSON");
    const json& data = reply["data"];
    if (!data.is_object() || !data.contains("pp_id"))
      QV_ERROR(ErrorCode::OperationFailed,
               "Python postprocessor: configure_worker: 'pp_id' key is missing in returned JSON");
    return data["pp_id"].get<std::string>();
  }
  if (rv == "Err") {
    if (!reply.contains("msg"))
      QV_ERROR(ErrorCode::OperationFailed,
               "Python postprocessor: configure_worker: error reported, but 'msg' key is missing in returned JSON");
    const std::string msg = replyTextGet(reply, "msg");
    const int code = reply.at("err_code").get<int>();
    if (code != 1 && code != 4)
      QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: configure_worker exception: " + msg);
    QV_TRACE_POINT(PostprocessClient, "PostprocessClient::configure_worker", Detailed,
                   "Python postprocessor: configure_worker: terminated or socket timeout");
    if (failure != nullptr)
      *failure = msg;
    // A load its worker's own alarm stopped leaves the worker serving.
    workerReplace(worker, outcome.generation, true);
    return std::string();
  }
  QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: configure_worker: unknown post-processor error");
}

json PostprocessClient::forward(int32_t workerIndex, std::string& ppId, const std::string& pythonFile,
                                const json& modelParams, const std::vector<BasicTensor>& tensors) {
  const Call call(*this, "forward");
  QV_TRACE_SCOPE(PostprocessClient, "PostprocessClient::forward", Detailed);
  PostprocessorWorker& worker = workerFind(workerIndex, "forward");
  // A frame that no process began to compute goes to the worker's replacement (and its
  // post-processor is loaded there); only the frame a process was computing fails with it.
  // Each pass replaces a dead process or reloads once: a few suffice unless the workers keep
  // dying.
  constexpr int kPasses = 4;
  bool reloaded = false;
  for (int pass = 1;; ++pass) {
    // A frame that met a dead worker during the exit finds no replacement.
    if (closedGet())
      closedRaise("forward");
    if (pass > kPasses)
      QV_ERROR(ErrorCode::OperationFailed,
               "Python postprocessor: forward: the worker kept ending before the frame could be computed");
    WorkerRequestOutcome outcome;
    json reply = worker.forward(ppId, tensors, &outcome);
    const std::string rv = replyTextGet(reply, "rv");
    if (rv == "OK")
      return std::move(reply["data"]);
    if (rv != "Err")
      QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: forward: unknown JSON format returned");
    const std::string msg = replyTextGet(reply, "msg");
    const int code = reply.at("err_code").get<int>();
    if (outcome.unsent) {
      QV_TRACE_POINT(PostprocessClient, "PostprocessClient::forward", Detailed,
                     "PostprocessClient::forward: process ended before the frame was sent on port %i",
                     worker.portGet());
      workerReplace(worker, outcome.generation, true);
      continue;
    }
    switch (code) {
      case 1:
        QV_TRACE_POINT(PostprocessClient, "PostprocessClient::forward", Detailed,
                       "PostprocessClient::forward: terminated on port %i: %s", worker.portGet(), msg.c_str());
        // The next frame meets the new process, which answers err_code 2 and so reloads.
        workerReplace(worker, outcome.generation, false);
        if (outcome.ended)
          QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: forward: post-processor failed to compute: " + msg);
        QV_ERROR(ErrorCode::OperationFailed,
                 "Python postprocessor: forward: pp timeout: post-processor failed to compute: " + msg);
      case 2: {
        QV_TRACE_POINT(PostprocessClient, "PostprocessClient::forward", Detailed,
                       "PostprocessClient::forward: postprocessor missing on port %i: %s", worker.portGet(),
                       msg.c_str());
        if (reloaded)
          QV_ERROR(ErrorCode::OperationFailed,
                   "Python postprocessor: forward: post-processor reconfigured, but still returned error");
        std::string failure;
        ppId = configure_worker(workerIndex, pythonFile, modelParams, &failure);
        if (ppId.empty())
          QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: forward: unable to load post-processor" +
                                                   (failure.empty() ? std::string() : ": " + failure));
        reloaded = true;
        continue;
      }
      case 4:
        // Said by the worker itself, which does not answer so: it is replaced when it is not
        // healthy, else the frame timed out.
        QV_TRACE_POINT(PostprocessClient, "PostprocessClient::forward", Detailed,
                       "PostprocessClient::forward: socket timeout on port %i: %s", worker.portGet(), msg.c_str());
        if (worker.check_worker())
          QV_ERROR(ErrorCode::Timeout, "Python postprocessor: forward: socket timeout: processor failed to compute");
        workerReplace(worker, outcome.generation, true);
        continue;
      default:
        QV_ERROR(ErrorCode::OperationFailed, "Python postprocessor: forward: " + msg);
    }
  }
}

void PostprocessClient::delete_postprocessor(int32_t workerIndex, const std::string& ppId) {
  const Call call(*this, "delete_postprocessor");
  QV_TRACE_SCOPE(PostprocessClient, "PostprocessClient::delete_postprocessor", Detailed);
  workerFind(workerIndex, "delete_postprocessor").delete_postprocessor(ppId);
}

}  // namespace QV
