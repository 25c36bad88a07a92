/*
 * Carries a host's frame from the agent call to its result callback. An agent waits for its first
 * configure, packs the frame into a task and passes it to the runtime, which checks the roster for
 * a serving handler before it queues the task. Each device's loop pops the task that scores best
 * for it and starts it, and the completion later returns the slot, calls the host and counts out.
 * Delivery, failed starts, handler crashes and orphan sweeps all compete for the task's single
 * ended flag. Shutdown closes the queue first, then joins the threads.
 */
#include "qv_plugin_async_support.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <type_traits>
#include <utility>

#include "qv_error_handling.h"
#include "qv_error_log.h"
#include "qv_file_utilities.h"
#include "qv_platform.h"
#include "qv_platform_file.h"

namespace QV {

namespace {

// A framework error's full text (tag, code, message, location), also traced and logged, for
// failures that travel to the host as a frame's error text rather than as an exception.
std::string frameErrorText(ErrorCode code, const std::string& message) { return QV_ERROR_TEXT(code, message); }

std::string unrunnableText(const AsyncTask& task) {
  std::ostringstream message;
  // The mask is printed as unsigned, so the default of -1 shows as 0xffffffffffffffff.
  message << "No running device handler of type " << task.deviceType << " matches device mask 0x" << std::hex
          << static_cast<uint64_t>(task.deviceMask);
  return frameErrorText(ErrorCode::DeviceNotFound, message.str());
}

// The host's callback for a frame that has ended; what it raises stays on this side.
void resultHand(AsyncTask& task, RuntimeAgentIf::TensorContainer&& outputs) {
  // Copied first, because the call below moves taskInfo away and the warnings still need the
  // number.
  const int frame = task.taskInfo.frame;
  if (!task.resultCallback)
    return;
  try {
    task.resultCallback(std::move(outputs), std::move(task.taskInfo));
  } catch (const std::exception& e) {
    QV_WARNING(ErrorCode::OperationFailed, "Result callback of frame " + std::to_string(frame) + " raised: " + e.what());
  } catch (...) {
    QV_WARNING(ErrorCode::OperationFailed, "Result callback of frame " + std::to_string(frame) +
                                               " raised an unknown exception");
  }
}

}  // namespace

// ---- InFlightToken ----

InFlightToken::InFlightToken(std::shared_ptr<WaitableCounter> counter) : counter(std::move(counter)) {
  // Here counter without this-> would name the parameter, which the initializer has already moved
  // from and left null.
  if (this->counter)
    this->counter->increment();
}

InFlightToken& InFlightToken::operator=(InFlightToken&& other) noexcept {
  // On self-assignment, release would count out an inference that is still running and lose the
  // counter.
  if (this != &other) {
    release();
    counter = std::move(other.counter);
  }
  return *this;
}

void InFlightToken::release() noexcept {
  // The member is emptied before the decrement, so a second release, such as the destructor's
  // after an explicit one, finds null and does nothing.
  if (const std::shared_ptr<WaitableCounter> held = std::move(counter))
    held->decrement();
}

// ---- RequestLease ----

RequestLease& RequestLease::operator=(RequestLease&& other) noexcept {
  if (this != &other) {
    release();
    // The slot held so far goes back first; overwriting giveBack without this would lose that slot
    // for its pool.
    slot = other.slot;
    giveBack = std::move(other.giveBack);
    // A moved-from std::function has an unspecified state. Without the explicit null, the other
    // lease's destructor could give the same slot back a second time.
    other.giveBack = nullptr;
  }
  return *this;
}

void RequestLease::release() noexcept {
  if (!giveBack)
    return;
  // The function is taken out and the member cleared before the call, so the lease counts as
  // released even if the call raises or comes back to this lease.
  const GiveBack back = std::move(giveBack);
  giveBack = nullptr;
  // An exception leaving this noexcept function would end the process, so a failed return becomes
  // a warning.
  try {
    back(slot);
  } catch (const std::exception& e) {
    QV_WARNING(ErrorCode::OperationFailed, "Request slot " + std::to_string(slot) + " was not given back: " + e.what());
  } catch (...) {
    QV_WARNING(ErrorCode::OperationFailed, "Request slot " + std::to_string(slot) + " was not given back");
  }
}

// ---- AsyncCompletion ----

AsyncCompletion::AsyncCompletion(AsyncTaskPtr task, InFlightToken inFlight, RequestLease lease)
    : inFlight(std::move(inFlight)),
      lease(std::move(lease)),
      task(std::move(task)),
      endedFlag(this->task ? this->task->ended : std::make_shared<std::atomic<bool>>(false)) {}

// Whoever loses the claim returns with its outputs untouched; the winner alone reaches finish, so
// finish may use the task without a lock.
void AsyncCompletion::deliver(RuntimeAgentIf::TensorContainer&& outputs) {
  if (end())
    finish(std::move(outputs), nullptr);
}

void AsyncCompletion::fail(const std::string& errorText) {
  if (!end())
    return;
  // Taken out here because finish lets the task go and expects the outputs as a separate argument.
  RuntimeAgentIf::TensorContainer outputs = std::move(task->outputs);
  finish(std::move(outputs), &errorText);
}

bool AsyncCompletion::start(const std::function<void()>& inferenceStart) {
  try {
    inferenceStart();
    return true;
  } catch (const std::exception& e) {
    const std::string errorText = e.what();
    // The library may have reported the frame through its completion before the start raised. Then
    // the claim fails, the host gets no second call, and the caller still learns from false that
    // the start failed.
    if (end())
      finish(RuntimeAgentIf::TensorContainer(), &errorText);
    return false;
  }
}

void AsyncCompletion::finish(RuntimeAgentIf::TensorContainer&& outputs, const std::string* errorText) {
  // Whatever still refers to this completion (a request keeps its callback until it is started
  // again) no longer keeps the frame, or the host objects its callback holds, alive.
  AsyncTaskPtr frame = std::move(task);
  // The slot goes back before the host's callback, so a slow callback does not keep the device
  // from taking its next frame.
  lease.release();
  if (errorText != nullptr)
    frame->taskInfo.error = *errorText;
  resultHand(*frame, std::move(outputs));
  // Drops this reference to the frame before the token, so that clean-up waiting for a count of
  // zero does not overtake it.
  frame.reset();
  // The token goes last: once the device's count is zero, no host callback of it still runs.
  inFlight.release();
}

// Joins the identities in list order, each closed by a semicolon: two files with identities A and
// B give "A;B;". The same files in another order therefore count as another version.
std::string modelFilesIdentityGet(const std::vector<std::string>& files) {
  std::string identity;
  for (const std::string& file : files)
    identity += Platform::fileIdentityGet(file) + ";";
  return identity;
}

// ---- AsyncRuntimeAgent ----

AsyncRuntimeAgent::AsyncRuntimeAgent(std::string modelPath, AsyncRuntimeBase* runtime)
    : modelPath(std::move(modelPath)), runtime(runtime) {}

AsyncRuntimeAgent::~AsyncRuntimeAgent() {
  // An agent that was never configured, or whose configure failed before the hold, has nothing to
  // give back.
  if (versionHeld)
    runtime->modelVersionRelease(modelPath, modelIdentity);
}

void AsyncRuntimeAgent::configure(const ModelParamsReadAccess& params) {
  std::unique_lock<std::mutex> lock(mutex);
  // Frames waiting in forwardAsync are released however configure ends.
  struct LoadedGuard {
    AsyncRuntimeAgent& agent;
    std::unique_lock<std::mutex>& lock;
    // Also runs when a step below raises. The mutex is unlocked before the notification so that
    // woken frames can take it at once.
    ~LoadedGuard() {
      agent.loaded = true;
      lock.unlock();
      agent.loadedChanged.notify_all();
    }
  } guard{*this, lock};
  // Taken before the bytes are read: files replaced meanwhile give a later agent another
  // identity, never this one the new bytes under the old identity's name alone.
  std::string identity = modelFilesIdentityGet(runtime->modelFilesGet(modelPath));
  // The new version is held before the old one is released. When the files are unchanged, the
  // count goes 1, 2, 1 and never touches zero, so no other thread sees the version as unheld in
  // between.
  runtime->modelVersionHold(modelPath, identity);
  if (versionHeld)
    runtime->modelVersionRelease(modelPath, modelIdentity);
  modelIdentity = std::move(identity);
  versionHeld = true;
  if (runtime->modelBytesUsed()) {
    modelData = std::make_shared<const std::vector<unsigned char>>(FileHelper::file2vector(modelPath));
  } else {
    FileHelper::fileReadableCheck(modelPath);
    modelData.reset();
  }
  // Runs with the agent's mutex still locked: an override that calls this agent's forwardAsync on
  // the same thread would block itself.
  onConfigure(params);
}

void AsyncRuntimeAgent::forwardAsync(std::vector<BasicTensor>& inputs, RuntimeAgentIf::TaskInfo& taskInfo,
                                     const ModelParamsReadAccess& params, AsyncResultCallback resultCallback) {
  std::shared_ptr<const std::vector<unsigned char>> data;
  std::string identity;
  {
    std::unique_lock<std::mutex> lock(mutex);
    // loaded is never set back, so this wait matters only before the first configure ends. During
    // a later configure, frames are held up by the mutex instead.
    loadedChanged.wait(lock, [this] { return loaded.load(); });
    // Bytes and identity are copied under one lock, so a frame cannot pair the bytes of one
    // configure with the identity of another.
    data = modelData;
    identity = modelIdentity;
  }
  auto task = std::make_shared<AsyncTask>();
  task->deviceType = params.DeviceType_defined(0) ? params.DeviceType_get(0) : std::string("CPU");
  task->deviceMask = params.DeviceMask_defined(0) ? static_cast<int64_t>(params.DeviceMask_get(0)) : -1;
  // Without the parameter the batch is 8; a larger request is cut to kEagerBatchSizeMax.
  task->eagerBatchSize = std::min(params.EagerBatchSize_defined(0) ? params.EagerBatchSize_get(0) : size_t(8),
                                  kEagerBatchSizeMax);
  task->modelPath = modelPath;
  task->modelIdentity = std::move(identity);
  task->modelData = std::move(data);
  // The task runs after this call has returned, so it gets parameters of its own, rebuilt from the
  // JSON, instead of a reference to the caller's.
  task->modelParams = std::make_shared<const ModelParams<ModelParamsReadAccess, 0>>(params.jsonGet());
  task->inputs = std::move(inputs);
  inputs.clear();
  task->taskInfo.frame = taskInfo.frame;
  task->taskInfo.job = taskInfo.job;
  task->taskInfo.context = taskInfo.context;
  task->taskInfo.statistics = std::move(taskInfo.statistics);
  taskInfo.statistics = nullptr;
  task->taskInfo.error = std::move(taskInfo.error);
  taskInfo.error.clear();
  task->resultCallback = std::move(resultCallback);
  runtime->enqueue(std::move(task));
}

void AsyncRuntimeAgent::jobFinish(int job) { runtime->jobFinish(job); }

// ---- DeviceHandlerBase ----

DeviceHandlerBase::DeviceHandlerBase(std::string deviceType, size_t deviceIndex)
    : deviceType(std::move(deviceType)), deviceIndex(deviceIndex), deviceMaskBit(uint64_t{1} << (deviceIndex % 64)) {}

// Example with current model A, eager batch size 3 and a queue of B, then A. B scores 1 as the
// first candidate; A scores 2 while consecutiveCount is 0 or 1. At 2 the test 2 + 1 < 3 fails, A
// only ties with 1, and the earlier B wins: three tasks of A ran in a row.
int DeviceHandlerBase::taskScore(const AsyncTaskPtr& candidate, const AsyncTaskPtr& best, int bestScore) const {
  if (candidate->deviceType != deviceType || (static_cast<uint64_t>(candidate->deviceMask) & deviceMaskBit) == 0)
    return 0;
  // A best score of 0 means nothing is chosen yet, so this test has to come before the first use
  // of best.
  if (bestScore == 0)
    return 1;
  // Frames of one job leave in frame order even when they were queued out of order.
  if (candidate->modelPath == best->modelPath && candidate->taskInfo.job == best->taskInfo.job &&
      candidate->taskInfo.frame < best->taskInfo.frame)
    return bestScore + 1;
  // Another model gets no bonus; its 1 cannot beat the score of an earlier candidate.
  if (candidate->modelPath != currentModelPath)
    return 1;
  // The device keeps its current model for an eager batch before it serves another model.
  if (best->modelPath != candidate->modelPath && consecutiveCount + 1 < currentEagerBatchSize)
    return bestScore + 1;
  return 1;
}

// The batch size comes from the first task of a run of one model; later tasks of that run do not
// change it. The first task leaves the count at 0, the second makes it 1.
void DeviceHandlerBase::taskAccount(const AsyncTask& task) {
  if (task.modelPath != currentModelPath) {
    currentModelPath = task.modelPath;
    currentEagerBatchSize = task.eagerBatchSize;
    consecutiveCount = 0;
  } else {
    ++consecutiveCount;
  }
}

// ---- DeviceHandlerRoster ----

size_t DeviceHandlerRoster::handlerAdd(const std::string& deviceType, uint64_t deviceMaskBit) {
  std::lock_guard<std::mutex> lock(mutex);
  // Slots are only marked as ended, never erased, so an index handed out stays valid for the
  // roster's life.
  slots.push_back({deviceType, deviceMaskBit, true});
  return slots.size() - 1;
}

void DeviceHandlerRoster::handlerEnd(size_t slot) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (slot < slots.size())
      slots[slot].serving = false;
  }
  // Raised after the slot is marked, so an enqueue that sees the new count also finds the handler
  // no longer serving.
  ++endings;
}

bool DeviceHandlerRoster::taskRunnable(const AsyncTask& task) const {
  std::lock_guard<std::mutex> lock(mutex);
  return std::any_of(slots.begin(), slots.end(), [&](const Slot& slot) {
    // The mask bit repeats every 64 devices: index 1 and index 65 both answer to mask 0x2.
    return slot.serving && slot.deviceType == task.deviceType &&
           (static_cast<uint64_t>(task.deviceMask) & slot.deviceMaskBit) != 0;
  });
}

// ---- frame failures ----

void asyncTaskFail(AsyncTask& task, const std::string& errorText) {
  // The frame may have been delivered before its handler failed; then its error and outputs are
  // left alone.
  if (!task.endClaim())
    return;
  task.taskInfo.error = errorText;
  RuntimeAgentIf::TensorContainer outputs = std::move(task.outputs);
  resultHand(task, std::move(outputs));
}

void orphanTasksEnd(AsyncTaskQueue& taskQueue, const DeviceHandlerRoster& roster) {
  // -1 takes an orphan at once; 0 never selects, so a queue without orphans answers false.
  const AsyncTaskQueue::Score orphanScore = [&roster](const AsyncTaskPtr& candidate, const AsyncTaskPtr&, int) {
    return roster.taskRunnable(*candidate) ? 0 : -1;
  };
  AsyncTaskPtr orphan;
  while (taskQueue.popBest(orphan, orphanScore, 0)) {
    asyncTaskFail(*orphan, unrunnableText(*orphan));
    // Lets go of the ended frame and its inputs before the next search.
    orphan.reset();
  }
}

// ---- handler threads ----

void deviceHandlerLoop(std::shared_ptr<DeviceHandlerBase> handler, AsyncTaskQueue& taskQueue,
                       std::shared_ptr<DeviceHandlerRoster> roster, size_t rosterSlot) {
  Platform::threadNameSet("QVDeviceHandler");
  DeviceHandlerBase* const device = handler.get();
  // The raw pointer is enough, since the handler parameter keeps the device alive until the loop
  // returns.
  const AsyncTaskQueue::Score score = [device](const AsyncTaskPtr& candidate, const AsyncTaskPtr& best,
                                               int bestScore) { return device->taskScore(candidate, best, bestScore); };
  for (;;) {
    AsyncTaskPtr task;
    if (!taskQueue.popBest(task, score, -1)) {
      handler->inferenceLoopCleanup();
      return;
    }
    // The host turns this stamp into the inference duration when the result arrives.
    nlohmann::json& statistics = task->taskInfo.statistics;
    // Indexing by key turns null into an object but raises on other JSON types such as arrays, and
    // that would end this thread. Such statistics go without the stamp.
    if (statistics.is_null() || statistics.is_object())
      statistics[kInferenceStartKey] = inferenceClockMsGet();
    try {
      handler->forwardAsync(task);
    } catch (const std::exception& e) {
      // Must come before the sweep below: while this handler still counts as serving, its queued
      // tasks would look runnable and stay behind.
      roster->handlerEnd(rosterSlot);
      std::ostringstream message;
      message << "Device handler " << device->deviceTypeGet() << "[" << device->deviceIndexGet()
              << "] failed: " << e.what();
      asyncTaskFail(*task, frameErrorText(ErrorCode::OperationFailed, message.str()));
      orphanTasksEnd(taskQueue, *roster);
      // The exception is kept in the thread's future, where shutdown picks it up and logs it.
      throw;
    } catch (...) {
      roster->handlerEnd(rosterSlot);
      std::ostringstream message;
      message << "Device handler " << device->deviceTypeGet() << "[" << device->deviceIndexGet()
              << "] failed with an unknown exception";
      asyncTaskFail(*task, frameErrorText(ErrorCode::OperationFailed, message.str()));
      orphanTasksEnd(taskQueue, *roster);
      throw;
    }
    // The frame may already have ended on another thread. That is harmless here, because ending it
    // moves out taskInfo and outputs but not the model path or batch size read for the account.
    handler->taskAccount(*task);
  }
}

// ---- AsyncRuntimeBase ----

RuntimeDeviceType AsyncRuntimeBase::RuntimeDeviceTypeVector::find(const std::string& deviceType) const {
  for (const RuntimeDeviceType& record : *this)
    if (record.deviceType == deviceType)
      return record;
  QV_ERROR(ErrorCode::IncorrectParameter, "Unrecognized device type " + deviceType);
}

AsyncRuntimeBase::AsyncRuntimeBase()
    : taskQueue("AsyncRuntimeTasks", 0, false), roster(std::make_shared<DeviceHandlerRoster>()) {}

// The subclass part is already destroyed, so an override of shutdown cannot run from here; the
// qualified name makes that plain.
AsyncRuntimeBase::~AsyncRuntimeBase() { AsyncRuntimeBase::shutdown(); }

void AsyncRuntimeBase::modelVersionHold(const std::string& modelPath, const std::string& identity) {
  std::lock_guard<std::mutex> lock(versionsMutex);
  ++versionsHeld[{modelPath, identity}];
}

void AsyncRuntimeBase::modelVersionRelease(const std::string& modelPath, const std::string& identity) {
  std::lock_guard<std::mutex> lock(versionsMutex);
  const auto found = versionsHeld.find({modelPath, identity});
  // The entry goes with its last holder, because modelVersionHeld tests only for presence.
  // Releasing an unknown version does nothing.
  if (found != versionsHeld.end() && --found->second == 0)
    versionsHeld.erase(found);
}

bool AsyncRuntimeBase::modelVersionHeld(const std::string& modelPath, const std::string& identity) const {
  std::lock_guard<std::mutex> lock(versionsMutex);
  return versionsHeld.count({modelPath, identity}) != 0;
}

RuntimeAgentIf* AsyncRuntimeBase::createRuntimeAgent(const std::string& modelPath) {
  return new AsyncRuntimeAgent(modelPath, this);
}

nlohmann::json AsyncRuntimeBase::deviceCtrl(const nlohmann::json& request) {
  (void)request;
  return nullptr;
}

void AsyncRuntimeBase::jobFinish(int job) { (void)job; }

void AsyncRuntimeBase::enqueue(AsyncTaskPtr task) {
  // Read before the roster check, so that an ending at any later moment shows up as a difference
  // after the push.
  const uint64_t endings = roster->endingsGet();
  if (!roster->taskRunnable(*task)) {
    asyncTaskFail(*task, unrunnableText(*task));
    return;
  }
  static_assert(std::is_same<decltype(AsyncTask::taskId), size_t>::value, "taskId takes the queue's numbering");
  // The queue numbers the task under its lock, before any handler can see it.
  size_t* const sequence = &task->taskId;
  // The sequence pointer survives the move: only the shared pointer changes hands, the task stays
  // where it is.
  if (!taskQueue.push(std::move(task), -1.0, sequence))
    return;  // closed: the runtime is shutting down
  // A handler that ended between the check above and the push may have left the task to
  // nobody; its own clean-up of the queue ran before the task was in it.
  if (roster->endingsGet() != endings)
    orphanTasksEnd(taskQueue, *roster);
}

void AsyncRuntimeBase::initialize() {
  const std::vector<RuntimeDeviceType> deviceTypes = getSupportedDeviceTypes();
  if (exclusiveAccess) {
    std::string stem;
    FileHelper::modulePathGet(nullptr, &stem);
    // Named after the module's file stem, so plug-ins with different file names do not exclude
    // each other.
    exclusiveMutex = std::make_unique<Platform::NamedMutex>("qv_" + stem);
    if (!exclusiveMutex->wait(0))
      QV_CRITICAL(ErrorCode::OperationFailed, "Inference runtime " + stem + " does not support multi-process access");
  }
  for (const RuntimeDeviceType& record : deviceTypes) {
    for (int32_t index = 0; index < record.deviceCount; ++index) {
      std::shared_ptr<DeviceHandlerBase> handler = deviceHandlerCreate(record.deviceType, static_cast<size_t>(index));
      // Entered before the thread starts, so the thread knows its slot from the first task on and
      // can take itself off the roster.
      const size_t slot = roster->handlerAdd(handler->deviceTypeGet(), handler->deviceMaskBitGet());
      // The async policy forces a real thread; a deferred one would not run until shutdown called
      // get.
      handlerFutures.push_back(std::async(std::launch::async, deviceHandlerLoop, std::move(handler),
                                          std::ref(taskQueue), roster, slot));
    }
  }
}

void AsyncRuntimeBase::shutdown() {
  // Has to come first: handlers leave their loop only on a closed queue or an exception, so the
  // joins below would otherwise wait forever.
  taskQueue.close();
  for (std::future<void>& future : handlerFutures) {
    try {
      // Waits for the thread and raises again what ended it; catching per future lets the
      // remaining threads be joined too.
      future.get();
    } catch (const std::exception& e) {
      ErrorLog::instance().printf("Worker thread exception: %s\n", e.what());
    } catch (...) {
      ErrorLog::instance().printf("Worker thread exception: %s\n", "unknown exception");
    }
  }
  // A future can be read only once, so a second shutdown must find none.
  handlerFutures.clear();
  if (exclusiveMutex) {
    // Released after the joins, so another process cannot get in while a handler thread here is
    // still working.
    exclusiveMutex->release();
    exclusiveMutex.reset();
  }
}

}  // namespace QV
