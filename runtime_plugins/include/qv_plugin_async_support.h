// The asynchronous agent framework of the runtime-agent plug-ins. The host's agent calls become
// tasks in one process-wide queue; every physical device has a handler thread of its own that
// picks tasks by score and starts their inference without waiting for it. The device library's
// completion thread hands the result to the host's callback.
//
// A plug-in supplies two subclasses: its runtime (AsyncRuntimeBase) and its device handler
// (DeviceHandlerBase). The agents the host receives (AsyncRuntimeAgent) are the framework's.
//
// A handler's forwardAsync ends each frame through the completion protocol below: an
// InFlightToken counts the started inference, a RequestLease holds the device slot it runs in,
// and an AsyncCompletion, made just before the start, takes both over and ends the frame exactly
// once, with its result or with an error, in the order slot back, host callback, count out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_limited_queue.h"
#include "qv_model_parameters.h"
#include "qv_platform_named_mutex.h"
#include "qv_plugin_interface.h"
#include "qv_tensor_structs.h"
#include "qv_waitable_counter.h"

namespace QV {

using AsyncResultCallback =
    std::function<void(RuntimeAgentIf::TensorContainer&&, RuntimeAgentIf::TaskInfo&&)>;

// The identity of a model's files (Platform::fileIdentityGet of each, in order): what an agent
// takes at configure time and a device library that reads the files later checks them against.
std::string modelFilesIdentityGet(const std::vector<std::string>& files);

// One frame on its way to a device; shared by the queue, the handler and the completion.
struct AsyncTask {
  AsyncTask() = default;
  AsyncTask(const AsyncTask&) = delete;
  AsyncTask& operator=(const AsyncTask&) = delete;

  uint64_t taskId = 0;  // push sequence number of the task queue
  std::string deviceType;
  int64_t deviceMask = -1;  // bit i allows device index i of the type; -1 allows all
  size_t eagerBatchSize = 1;  // tasks of this model a device prefers to run in a row
  std::string modelPath;
  // The identities of the model's files (Platform::fileIdentityGet) when its agent was
  // configured: a device keeps a loaded model per version of its files, so an agent made after
  // the files were replaced never runs the model of the old ones.
  std::string modelIdentity;
  // Shared by all tasks of an agent; null for a runtime that reads the files by their paths
  // (AsyncRuntimeBase::modelBytesUsed).
  std::shared_ptr<const std::vector<unsigned char>> modelData;
  std::shared_ptr<const ModelParams<ModelParamsReadAccess, 0>> modelParams;
  std::vector<BasicTensor> inputs;
  RuntimeAgentIf::TaskInfo taskInfo;
  // Called once with the outputs and the task information (error set on failure), by whichever
  // end of the frame claims it first.
  AsyncResultCallback resultCallback;
  RuntimeAgentIf::TensorContainer outputs;  // a handler may bind output tensors here

  // The frame's one exactly-once guard: every end of the frame (an AsyncCompletion's, or
  // asyncTaskFail) claims it before it calls the host, and only the first claim succeeds, so a
  // failure path that runs after a delivery cannot hand the host the same frame twice. Shared,
  // so that a completion that has let the task go still reads it.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  // True for the first caller only.
  bool endClaim() { return !ended->exchange(true); }
};

using AsyncTaskPtr = std::shared_ptr<AsyncTask>;
using AsyncTaskQueue = LimitedQueue<AsyncTaskPtr, FairLock>;

// Counts one started inference in its device's in-flight counter for as long as it lives (or
// until release): the device's clean-up waits for the counter, so a count of zero means every
// host callback of the device has returned. Move-only.
class InFlightToken {
 public:
  InFlightToken() = default;
  // Counts in at once.
  explicit InFlightToken(std::shared_ptr<WaitableCounter> counter);
  InFlightToken(InFlightToken&& other) noexcept : counter(std::move(other.counter)) {}
  InFlightToken& operator=(InFlightToken&& other) noexcept;
  InFlightToken(const InFlightToken&) = delete;
  InFlightToken& operator=(const InFlightToken&) = delete;
  ~InFlightToken() { release(); }

  // Counts out; later calls do nothing.
  void release() noexcept;
  bool held() const { return counter != nullptr; }

 private:
  std::shared_ptr<WaitableCounter> counter;
};

// One slot of a device's request pool, taken for one frame. The slot goes back when the lease
// ends, so every failure before the start returns it; a lease handed to the frame's
// AsyncCompletion goes back when the frame ends. Move-only.
class RequestLease {
 public:
  // Gives a slot back to its pool. Called at most once per lease; must not throw (a failure is
  // reported as a warning). A pool that may be gone first captures itself weakly.
  using GiveBack = std::function<void(size_t slot)>;

  RequestLease() = default;
  RequestLease(size_t slot, GiveBack giveBack) : slot(slot), giveBack(std::move(giveBack)) {}
  RequestLease(RequestLease&& other) noexcept : slot(other.slot), giveBack(std::move(other.giveBack)) {
    other.giveBack = nullptr;
  }
  RequestLease& operator=(RequestLease&& other) noexcept;
  RequestLease(const RequestLease&) = delete;
  RequestLease& operator=(const RequestLease&) = delete;
  ~RequestLease() { release(); }

  size_t slotGet() const { return slot; }
  bool held() const { return giveBack != nullptr; }
  // Gives the slot back now; later calls do nothing.
  void release() noexcept;

 private:
  size_t slot = 0;
  GiveBack giveBack;
};

// The way back of one started frame: owns the task, the lease of its slot (if the device pools
// them) and its in-flight token. The first of deliver and fail ends the frame: the slot goes back
// (the next frame may use it while the host works), the host's callback runs (a callback that
// raises is reported as a warning, never called again), the task is let go, and the token counts
// out last. Later calls do nothing, so a device library that reports one inference twice, or a
// start that fails after the completion was registered, cannot deliver a frame twice. A
// completion destroyed before either drops the frame without a call (the host reports it as
// dropped) and still returns the slot and counts out. Shared between the handler thread and the
// device library's completion thread; deliver and fail may race. The guard is the task's own
// (AsyncTask::endClaim): a frame that asyncTaskFail ended first is not ended again here, and its
// slot and token go back when the completion is destroyed.
class AsyncCompletion {
 public:
  AsyncCompletion(AsyncTaskPtr task, InFlightToken inFlight, RequestLease lease = RequestLease());
  AsyncCompletion(const AsyncCompletion&) = delete;
  AsyncCompletion& operator=(const AsyncCompletion&) = delete;

  // The frame's result.
  void deliver(RuntimeAgentIf::TensorContainer&& outputs);
  // The frame failed: errorText goes into its error, the host gets the outputs the task holds
  // (tensors bound or built for it so far).
  void fail(const std::string& errorText);
  // Runs the device library's start of the inference. When the start raises a standard
  // exception, the frame ends with its text as error and an empty container (nothing was
  // computed); returns whether the start succeeded. Other exceptions pass through to the handler
  // loop, which ends the frame and the handler.
  bool start(const std::function<void()>& inferenceStart);

  // The frame until it has ended, then null.
  const AsyncTaskPtr& taskGet() const { return task; }
  // The slot of the lease handed over.
  size_t slotGet() const { return lease.slotGet(); }
  bool ended() const { return endedFlag->load(); }

 private:
  // True for the first caller only.
  bool end() { return !endedFlag->exchange(true); }
  void finish(RuntimeAgentIf::TensorContainer&& outputs, const std::string* errorText);

  // Declared in the order of release at destruction: task first, then the slot, the token last.
  InFlightToken inFlight;
  RequestLease lease;
  AsyncTaskPtr task;
  const std::shared_ptr<std::atomic<bool>> endedFlag;  // the task's guard, AsyncTask::ended
};

class AsyncRuntimeBase;

// The agent the host receives from createRuntimeAgent: one model, its frames queued as tasks.
class AsyncRuntimeAgent : public RuntimeAgentIf {
 public:
  // runtime: the plug-in's runtime, which outlives every agent (the host frees agents first).
  AsyncRuntimeAgent(std::string modelPath, AsyncRuntimeBase* runtime);
  // Gives back the version of the model's files it holds (AsyncRuntimeBase::modelVersionHold).
  ~AsyncRuntimeAgent() override;
  AsyncRuntimeAgent(const AsyncRuntimeAgent&) = delete;
  AsyncRuntimeAgent& operator=(const AsyncRuntimeAgent&) = delete;

  // Reads the model file, takes the identity of the model's files and calls onConfigure. Frames wait until the first configure has
  // ended, successfully or not: a failed one releases them too.
  void configure(const ModelParamsReadAccess& params) override;
  // Queues the frame and returns; the callback runs later on a plug-in thread. Takes over the
  // inputs and the statistics and error of taskInfo.
  void forwardAsync(std::vector<BasicTensor>& inputs, RuntimeAgentIf::TaskInfo& taskInfo,
                    const ModelParamsReadAccess& params, AsyncResultCallback resultCallback) override;
  void jobFinish(int job) override;

 protected:
  virtual void onConfigure(const ModelParamsReadAccess& params) { (void)params; }

 private:
  std::string modelPath;
  std::string modelIdentity;
  std::shared_ptr<const std::vector<unsigned char>> modelData;
  std::mutex mutex;  // guards modelData, modelIdentity, versionHeld and the wait for loaded
  std::condition_variable loadedChanged;
  std::atomic<bool> loaded{false};
  bool versionHeld = false;  // modelIdentity is counted in the runtime's versions held
  AsyncRuntimeBase* runtime;
};

// One physical device. The handler thread calls forwardAsync for each task it picks and keeps
// the fields below (they steer taskScore) to itself.
class DeviceHandlerBase {
 public:
  DeviceHandlerBase(std::string deviceType, size_t deviceIndex);
  DeviceHandlerBase(const DeviceHandlerBase&) = delete;
  DeviceHandlerBase& operator=(const DeviceHandlerBase&) = delete;

  // Starts the task's inference and returns without waiting for it. Every failure, before or
  // after the start, ends in the task's callback with an error text instead of an exception.
  // May block while the device has no free inference slot (back-pressure of the handler).
  virtual void forwardAsync(const AsyncTaskPtr& task) = 0;
  // Runs on the handler thread once the queue is closed; waits, bounded, for the inferences in
  // flight.
  virtual void inferenceLoopCleanup() {}
  virtual ~DeviceHandlerBase() = default;
  // Score of a queued candidate (LimitedQueue::popBest): 0 for a task this device may not run;
  // otherwise the earliest task wins, unless a later one of the same job and model has a smaller
  // frame number, or the device is in an eager batch of the candidate's model and the best so
  // far belongs to another model.
  virtual int taskScore(const AsyncTaskPtr& candidate, const AsyncTaskPtr& best, int bestScore) const;

  // Bookkeeping after a task was started: a new model starts a new batch.
  void taskAccount(const AsyncTask& task);

  const std::string& deviceTypeGet() const { return deviceType; }
  size_t deviceIndexGet() const { return deviceIndex; }
  uint64_t deviceMaskBitGet() const { return deviceMaskBit; }

 protected:
  std::string deviceType;
  size_t deviceIndex;
  uint64_t deviceMaskBit;  // 1 << (deviceIndex % 64)
  std::string currentModelPath;
  size_t currentEagerBatchSize = 1;
  size_t consecutiveCount = 0;  // tasks of the current model run after its first one
};

// Which handler threads are still serving; tasks that none of them can take are ended with an
// error result instead of waiting in the queue until shutdown.
class DeviceHandlerRoster {
 public:
  DeviceHandlerRoster() = default;
  DeviceHandlerRoster(const DeviceHandlerRoster&) = delete;
  DeviceHandlerRoster& operator=(const DeviceHandlerRoster&) = delete;

  // Returns the slot of the new handler.
  size_t handlerAdd(const std::string& deviceType, uint64_t deviceMaskBit);
  void handlerEnd(size_t slot);
  // Whether a serving handler of the task's device type is allowed by its device mask.
  bool taskRunnable(const AsyncTask& task) const;
  // How many handlers have ended so far; a change tells an enqueue that raced with an ending.
  uint64_t endingsGet() const { return endings.load(); }

 private:
  struct Slot {
    std::string deviceType;
    uint64_t deviceMaskBit;
    bool serving;
  };
  mutable std::mutex mutex;  // guards slots
  std::vector<Slot> slots;
  std::atomic<uint64_t> endings{0};  // raised after a slot stops serving
};

// Ends the frame with an error result unless it has ended already (AsyncTask::endClaim): the
// text goes into the task's error, the callback gets the outputs the task has. A throwing host callback is reported as a warning, never rethrown.
void asyncTaskFail(AsyncTask& task, const std::string& errorText);

// Takes every queued task that no serving handler can take out of the queue and ends it with an
// error result.
void orphanTasksEnd(AsyncTaskQueue& taskQueue, const DeviceHandlerRoster& roster);

// The body of every handler thread (named "QVDeviceHandler"): picks tasks for its device until
// the queue is closed, then runs the handler's inferenceLoopCleanup. An exception escaping the
// handler's forwardAsync ends the frame with an error result, takes the handler off the roster,
// ends the queued frames that no other handler can take, and then ends the thread with it.
void deviceHandlerLoop(std::shared_ptr<DeviceHandlerBase> handler, AsyncTaskQueue& taskQueue,
                       std::shared_ptr<DeviceHandlerRoster> roster, size_t rosterSlot);

// The plug-in's process-wide runtime: device types, the task queue and the handler threads.
// Handler threads use only the queue, the roster and their handler: a subclass's own fields
// are gone before this destructor stops the threads.
class AsyncRuntimeBase {
 public:
  // Device-type records with a lookup by device-type name.
  class RuntimeDeviceTypeVector : public std::vector<RuntimeDeviceType> {
   public:
    // A copy of the first record of that device type; raises IncorrectParameter
    // "Unrecognized device type <name>" when there is none.
    RuntimeDeviceType find(const std::string& deviceType) const;
  };

  AsyncRuntimeBase();
  AsyncRuntimeBase(const AsyncRuntimeBase&) = delete;
  AsyncRuntimeBase& operator=(const AsyncRuntimeBase&) = delete;

  // Named after the plug-in's exports, as callers know them; not to be renamed.
  virtual std::vector<RuntimeDeviceType> getSupportedDeviceTypes() = 0;
  // A JSON array with one object per device of the type.
  virtual nlohmann::json getDeviceStatus(const std::string& deviceType) = 0;
  // A new AsyncRuntimeAgent for the model, owned by the caller.
  virtual RuntimeAgentIf* createRuntimeAgent(const std::string& modelPath);
  // Every file the device library reads for the model: the model file itself unless the
  // plug-in knows of more (an OpenVINO IR's weights beside it).
  virtual std::vector<std::string> modelFilesGet(const std::string& modelPath) const { return {modelPath}; }
  // Whether the device library builds a model from the bytes its agent read (AsyncTask::
  // modelData); a library that reads the files by their paths itself answers false, and its
  // agents keep no copy of the file for their whole life (they only check that it can be read).
  virtual bool modelBytesUsed() const { return true; }
  virtual nlohmann::json deviceCtrl(const nlohmann::json& request);
  virtual void jobFinish(int job);
  virtual std::shared_ptr<DeviceHandlerBase> deviceHandlerCreate(const std::string& deviceType,
                                                                 size_t deviceIndex) = 0;
  virtual ~AsyncRuntimeBase();
  // Queues the task. A task that no serving handler can take (its device type has no handler,
  // its mask names none of them) is ended at once with an error result. On a closed queue
  // (shutdown) the task is dropped without its callback.
  virtual void enqueue(AsyncTaskPtr task);
  // Starts one handler thread per device of every reported type; subclasses call it at the end
  // of their start-up.
  virtual void initialize();
  // Closes the queue and joins the handler threads, logging what ended one; safe to run twice.
  virtual void shutdown();

  // The versions of models that live agents hold: the model path and the identity of its files
  // (AsyncTask::modelIdentity) each agent took at its last configure. What a device loaded for
  // a version no agent holds can never run again but for a new agent of those very files. Any
  // thread.
  void modelVersionHold(const std::string& modelPath, const std::string& identity);
  void modelVersionRelease(const std::string& modelPath, const std::string& identity);
  bool modelVersionHeld(const std::string& modelPath, const std::string& identity) const;

 protected:
  AsyncTaskQueue taskQueue;
  std::vector<std::future<void>> handlerFutures;
  std::unique_ptr<Platform::NamedMutex> exclusiveMutex;  // held while exclusiveAccess is on
  bool exclusiveAccess = false;  // set by a subclass constructor: one process at a time

 private:
  std::shared_ptr<DeviceHandlerRoster> roster;
  mutable std::mutex versionsMutex;  // guards versionsHeld
  std::map<std::pair<std::string, std::string>, size_t> versionsHeld;  // agents per version
};

}  // namespace QV
