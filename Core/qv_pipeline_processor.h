// Pipeline processors: one job's frame processor. It accepts frames one at a time, runs each on
// the core's thread pool through pre-processing, inference on a runtime agent and
// post-processing, and writes each result, or an error result in its place, into the job's data
// stream under the frame's number.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_agent_cache.h"
#include "qv_data_stream.h"
#include "qv_job_context.h"
#include "qv_trace_groups.h"
#include "qv_model_parameters.h"
#include "qv_plugin_interface.h"
#include "qv_processor_pool.h"
#include "qv_thread_pool.h"
#include "qv_waitable_counter.h"

namespace QV {

// Keys of a frame's statistics object (RuntimeAgentIf::TaskInfo::statistics); with MeasureTime
// the object is attached to the result under kTimingKey. Durations are milliseconds.
inline const std::string kInputFrameSizeKey = "CoreInputFrameSize_bytes";
inline const std::string kPreprocessDurationKey = "CorePreprocessDuration_ms";
// kInferenceStartKey and kInferenceDurationKey come with the plug-in boundary: plug-ins stamp
// the start too.
inline const std::string kPostprocessDurationKey = "CorePostprocessDuration_ms";
inline const std::string kTimingKey = "Timing";

// Attaches statistics to a result: an object gets them as its "Timing"; an empty array gets one
// object {"Timing": statistics}; a non-empty array whose first element is an object gives that
// element a "Timing"; anything else stays as it is.
void timingAttach(const nlohmann::json& statistics, nlohmann::json& result);

// Held by shared pointer: its pool tasks own a reference while they run or wait, so no task ever
// meets a destroyed processor. Life: create, init, start, any number of forward calls from one
// thread at a time, finish, destruction; destruction does not finish the job.
//
// The owner of a job holds a core system reference until finish has returned: the processor
// holds none, so that the last reference is never dropped by one of its tasks on a pool worker
// (the teardown joins the workers). Once finish has returned, the tasks left hold nothing that
// the teardown unloads. That reference is also what keeps the parts of the processor's job
// context alive.
class CorePipelineProcessorIf : public std::enable_shared_from_this<CorePipelineProcessorIf> {
 public:
  explicit CorePipelineProcessorIf(const CoreJobContext& context);
  CorePipelineProcessorIf(const CorePipelineProcessorIf&) = delete;
  CorePipelineProcessorIf& operator=(const CorePipelineProcessorIf&) = delete;
  virtual ~CorePipelineProcessorIf();

  // Keeps a copy of params whose DEVICE[0].DeviceMask is the effective mask.
  void init(int job, const ModelParamsReadAccess& params, std::shared_ptr<CoreDataStreamIf> stream,
            uint64_t deviceMask);

  // Begins the job; called once, before the first frame.
  virtual void start() = 0;
  // Queues the frame's processing and returns. Frames are numbered 0, 1, 2, ... in call order.
  // Never fails: a frame that cannot be queued gets an error result.
  virtual void forward(std::vector<BasicTensor>&& frame, int frameNumber) = 0;
  // Ends the job once the accepted frames are done, within the limits of the kind. May be called
  // again; later calls find nothing to end.
  virtual void finish() = 0;

  // A pre-processor of the job's pool (a new one when none is free). The frame stages below hold
  // theirs by lease instead, which gives it back.
  std::shared_ptr<Preprocess> preprocessorGet();

  int jobGet() const { return m_job; }
  const ModelParamsReadAccess& paramsGet() const { return *m_params; }
  const std::shared_ptr<CoreDataStreamIf>& streamGet() const { return m_stream; }
  uint64_t deviceMaskGet() const { return m_deviceMask; }

 protected:
  // The frame stages every kind runs. Pre-processing: the frame's input size and the stage's
  // duration go into statistics.
  std::vector<BasicTensor> preprocessStage(std::vector<BasicTensor>&& frame, nlohmann::json& statistics);
  // Post-processing of the agent's outputs: the stage's duration goes into statistics, which
  // with MeasureTime are attached to the result.
  nlohmann::json postprocessStage(std::vector<BasicTensor>& outputs, nlohmann::json& statistics);

  // Writes the error result {"success": false, "msg": text + the model's name} under the frame's
  // number; a failure to write it is swallowed.
  void errorResultWrite(const std::string& text, int frameNumber) noexcept;
  // Writes the full text of an OperationFailed error with the message as the frame's error
  // result; the error is traced and logged like a raised one.
  void failureResultWrite(const std::string& message, int frameNumber) noexcept;

  // Queues a frame task that owns this processor; when the pool refuses it, the frame gets an
  // error result and is counted down at once.
  template <class F, class... Args>
  void frameTaskQueue(WaitableCounter& tasks, int frameNumber, F&& task, Args&&... arguments);

  // The next device of the mask for a frame, lowest first, pass after pass: takes the lowest bit
  // of cursor and starts a new pass once the cursor is empty.
  uint64_t deviceBitNext(uint64_t& cursor) const {
    const uint64_t bit = cursor & (~cursor + 1);
    cursor &= ~bit;
    if (cursor == 0)
      cursor = m_deviceMask;
    return bit;
  }

  const CoreJobContext m_context;
  int m_job = 0;
  // Never null; read by the pool tasks, replaced only by init, before the first of them.
  std::unique_ptr<ModelParams<ModelParamsWriteAccess, 0>> m_params;
  std::shared_ptr<CoreDataStreamIf> m_stream;
  uint64_t m_deviceMask = 0;
  PreprocessorPool m_preprocessors;
  PostprocessorPool m_postprocessors;
};

// For asynchronous agents: the agent is acquired at start and every frame goes to it with
// RuntimeAgentIf::forwardAsync; the agent's completion thread only queues a second pool task,
// which post-processes and writes the result.
//
// Every frame ends exactly once: with its result, with an error result when the agent reports a
// failure or submission fails, and with an error result as well when the agent destroys the
// frame's callback without calling it. A result that arrives after the processor is gone is
// dropped: the callback holds the processor only weakly.
class CorePipelineProcessorAsync : public CorePipelineProcessorIf {
 public:
  using CorePipelineProcessorIf::CorePipelineProcessorIf;

  void start() override;
  void forward(std::vector<BasicTensor>&& frame, int frameNumber) override;
  // Waits at most 2 x outstanding frames x DEVICE[0].DeviceTimeout_ms (100000 ms when that is not
  // positive), then ends the job on the agent and gives the agent back, also after a time-out.
  void finish() override;

  // The frame worker, on a pool thread.
  void frameProcess(std::vector<BasicTensor>&& frame, int frameNumber);
  // The agent's callback, on the agent's thread: stamps the inference time and queues the result
  // task.
  void resultCallback(RuntimeAgentIf::TensorContainer&& outputs, RuntimeAgentIf::TaskInfo&& taskInfo);
  // The error result and count-down of a frame whose callback the agent destroyed unused.
  void frameAbandon(int frameNumber) noexcept;

 private:
  void resultProcess(RuntimeAgentIf::TensorContainer&& outputs, RuntimeAgentIf::TaskInfo&& taskInfo);
  std::shared_ptr<RuntimeAgentIf> agentGet();

  CoreAgentCache::CacheKey m_key{"DUMMY", "DUMMY", 0, 0};
  std::mutex m_agentMutex;  // guards m_agent: frame tasks read it while finish drops it
  std::shared_ptr<RuntimeAgentIf> m_agent;
  WaitableCounter m_tasks;  // frames accepted and not yet ended
};

// For synchronous agents: every frame acquires an agent for one device of the mask (devices in
// ascending order, pass after pass), calls RuntimeAgentIf::forward and gives the agent back.
class CorePipelineProcessorSync : public CorePipelineProcessorIf {
 public:
  explicit CorePipelineProcessorSync(const CoreJobContext& context);

  void start() override;
  void forward(std::vector<BasicTensor>&& frame, int frameNumber) override;
  // Waits without limit until every accepted frame has ended.
  void finish() override;

  // The frame worker, on a pool thread, given the device of the frame. The frame counts as ended
  // when it returns, however it returns, unless it holds the frame on (frameHold).
  virtual void frameProcess(std::vector<BasicTensor>&& frame, int frameNumber, uint64_t deviceBit);

 protected:
  // For a frame whose processing goes on after frameProcess has returned: the frame still counts
  // (finish waits for it) and the processor stays alive until the last copy is dropped.
  std::shared_ptr<void> frameHold();

  // The trace records of start, forward and finish, which name the kind that runs them.
  struct TraceNames {
    const QVTrace::TraceGroupLevel* group;
    const char* start;
    const char* forward;
    const char* finish;
  };
  CorePipelineProcessorSync(const CoreJobContext& context, const TraceNames& names);

 private:
  const TraceNames m_names;
  WaitableCounter m_tasks;
  uint64_t m_deviceCursor = 0;  // devices of the mask not used yet in this pass; forward only
};

// ---- template ----

template <class F, class... Args>
void CorePipelineProcessorIf::frameTaskQueue(WaitableCounter& tasks, int frameNumber, F&& task, Args&&... arguments) {
  if (const std::shared_ptr<MicroThreadPool> pool = m_context.pool.lock())
    if (pool->enqueue(std::forward<F>(task), std::forward<Args>(arguments)...))
      return;
  failureResultWrite("The thread pool has stopped: frame " + std::to_string(frameNumber) + " was not processed",
                     frameNumber);
  tasks.decrement();
}

}  // namespace QV
