/*
 * Takes a frame through pre-processing, inference and post-processing and writes the result, or an
 * error, into the job's stream. The asynchronous kind spreads this over two pool tasks with the
 * agent's callback between them and holds one agent from start to finish; the synchronous kind
 * does it in one task and borrows an agent for each frame. Both count a frame up in forward,
 * before it is queued, and down once it has ended, and finish waits on that counter. init has to
 * come before start, because start and the frame tasks read the parameters, mask and stream it
 * sets.
 */
#include "qv_pipeline_processor.h"

#include <chrono>
#include <exception>
#include <utility>

#include "qv_agent_acquisition.h"
#include "qv_agent_cache_key.h"
#include "qv_data_stream.h"
#include "qv_error_drop.h"
#include "qv_error_handling.h"
#include "qv_error_log.h"
#include "qv_frame_stage.h"
#include "qv_postprocess.h"
#include "qv_preprocess_base.h"
#include "qv_resource_allocator.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(CorePipelineProcessorAsync);
QV_TRACE_GROUP_DEFINE(CorePipelineProcessorSync);

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a stage cannot distort a
// duration.
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Summed in 32 bits, as the statistic is defined; the wrap is done unsigned.
int32_t frameByteSizeGet(const std::vector<BasicTensor>& frame) {
  uint32_t size = 0;
  for (const BasicTensor& tensor : frame)
    size += static_cast<uint32_t>(tensor.byteSizeGet());
  // A sum of 3000000000 bytes comes out as -1294967296, and one of exactly 4 GiB as 0.
  return static_cast<int32_t>(size);
}

// Shared by every copy of one frame's callback, which the agent may copy and destroy as it likes.
// Whoever ends the frame first settles it: the callback's call, a failed submission, or the
// destruction of the last copy without a call.
class AsyncFrameTicket {
 public:
  AsyncFrameTicket(std::weak_ptr<CorePipelineProcessorAsync> processor, int frame, int job)
      : m_processor(std::move(processor)), m_frame(frame), m_job(job) {}
  // Runs when the last copy of the callback goes. After an answer or a failed submission the frame
  // is settled and nothing happens here; otherwise the frame would stay counted and finish would
  // wait out its whole limit.
  ~AsyncFrameTicket() {
    if (settle())
      if (const auto processor = m_processor.lock())
        processor->frameAbandon(m_frame);
  }
  AsyncFrameTicket(const AsyncFrameTicket&) = delete;
  AsyncFrameTicket& operator=(const AsyncFrameTicket&) = delete;

  // True for the first caller only.
  bool settle() { return !m_settled.exchange(true); }

  // The agent's answer, under the numbers the frame was submitted with whatever the agent wrote
  // into them.
  void answer(RuntimeAgentIf::TensorContainer&& outputs, RuntimeAgentIf::TaskInfo&& info) {
    // A second call of the callback, or one that comes after the submission was reported as
    // failed, stops here; it would otherwise count the same frame down twice.
    if (!settle())
      return;
    info.frame = m_frame;
    info.job = m_job;
    if (const auto processor = m_processor.lock())
      processor->resultCallback(std::move(outputs), std::move(info));
  }

 private:
  std::weak_ptr<CorePipelineProcessorAsync> m_processor;
  int m_frame;
  int m_job;
  // Atomic because the submitting pool thread, the agent's thread and whichever thread drops the
  // last copy can try to settle the frame at the same time.
  std::atomic<bool> m_settled{false};
};

}  // namespace

void timingAttach(const nlohmann::json& statistics, nlohmann::json& result) {
  if (result.is_object()) {
    // A "Timing" entry that the result already has is overwritten.
    result[kTimingKey] = statistics;
  } else if (result.is_array() && result.empty()) {
    result.push_back({{kTimingKey, statistics}});
  } else if (result.is_array() && result.front().is_object()) {
    result.front()[kTimingKey] = statistics;
  }
}

// ---- CorePipelineProcessorIf ----

CorePipelineProcessorIf::CorePipelineProcessorIf(const CoreJobContext& context)
    : m_context(context),
      m_params(std::make_unique<ModelParams<ModelParamsWriteAccess, 0>>(nlohmann::json::object())),
      m_preprocessors(std::string(), 0, false),
      m_postprocessors(std::string(), 0, false) {}

CorePipelineProcessorIf::~CorePipelineProcessorIf() = default;

void CorePipelineProcessorIf::init(int job, const ModelParamsReadAccess& params,
                                   std::shared_ptr<CoreDataStreamIf> stream, uint64_t deviceMask) {
  m_job = job;
  m_params = std::make_unique<ModelParams<ModelParamsWriteAccess, 0>>(params.jsonGet());
  // The mask is kept twice: in the copied parameters, for whatever reads those, and in
  // m_deviceMask, from which the asynchronous agent key and the synchronous device cursor are
  // made.
  m_params->DeviceMask_set(static_cast<size_t>(deviceMask), 0);
  m_stream = std::move(stream);
  m_deviceMask = deviceMask;
}

std::shared_ptr<Preprocess> CorePipelineProcessorIf::preprocessorGet() {
  return QV::preprocessorGet(m_preprocessors, *m_params);
}

std::vector<BasicTensor> CorePipelineProcessorIf::preprocessStage(std::vector<BasicTensor>&& frame,
                                                                  nlohmann::json& statistics) {
  // The clock starts before the lease is taken and is read after the lease has ended, so the
  // duration includes obtaining the pre-processor.
  const auto t0 = Clock::now();
  std::vector<BasicTensor> inputs;
  {
    const PreprocessorLease preprocessor = preprocessorLease(m_preprocessors, *m_params);
    // Measured before forward, which is given the frame to move from and may leave it empty.
    statistics[kInputFrameSizeKey] = frameByteSizeGet(frame);
    inputs = preprocessor->forward(std::move(frame));
  }
  statistics[kPreprocessDurationKey] = msSince(t0);
  return inputs;
}

nlohmann::json CorePipelineProcessorIf::postprocessStage(std::vector<BasicTensor>& outputs,
                                                         nlohmann::json& statistics) {
  const auto t0 = Clock::now();
  nlohmann::json result;
  {
    const PostprocessorLease postprocessor = postprocessorLease(m_postprocessors, *m_params);
    result = postprocessor->forward(outputs);
  }
  // Has to be set before timingAttach copies the statistics into the result, or the duration would
  // be missing there.
  statistics[kPostprocessDurationKey] = msSince(t0);
  if (m_params->MeasureTime_get())
    timingAttach(statistics, result);
  return result;
}

void CorePipelineProcessorIf::errorResultWrite(const std::string& text, int frameNumber) noexcept {
  try {
    nlohmann::json error = errorResponseCreate(text, m_params.get());
    m_stream->resultWrite(error, frameNumber);
  } catch (...) {
    // An exception leaving this noexcept method would end the process. It is recorded instead, and
    // the caller can still count the frame down.
    errorDropRecord("writing the error result of a frame");
  }
}

void CorePipelineProcessorIf::failureResultWrite(const std::string& message, int frameNumber) noexcept {
  try {
    // The text is built before errorResultWrite is entered, so that method's own catch does not
    // cover it; this is why there is a second try block here.
    errorResultWrite(QV_ERROR_TEXT(ErrorCode::OperationFailed, message), frameNumber);
  } catch (...) {
    // No memory for the text: the frame is still counted down by the caller.
  }
}

// ---- CorePipelineProcessorAsync ----

void CorePipelineProcessorAsync::start() {
  QV_TRACE_SCOPE(CorePipelineProcessorAsync, "CorePipelineProcessorAsync::start", Basic, "job=%d", m_job);
  // Kept in a member because finish must give the agent back under the key it was acquired with.
  m_key = keyParamsDeduce(*m_params, m_deviceMask);
  // Acquired before the lock is taken, which only has to cover the pointer. If this throws,
  // m_agent stays empty and a later finish has no agent to end or release.
  std::shared_ptr<RuntimeAgentIf> agent = runtimeAgentAcquire(m_context, m_job, m_key, *m_params);
  std::lock_guard<std::mutex> guard(m_agentMutex);
  m_agent = std::move(agent);
}

void CorePipelineProcessorAsync::forward(std::vector<BasicTensor>&& frame, int frameNumber) {
  QV_TRACE_SCOPE(CorePipelineProcessorAsync, "CorePipelineProcessorAsync::forward", Detailed, "job=%d, frame=%d",
                 m_job, frameNumber);
  // Counted before queueing, because the task can run and count down before frameTaskQueue has
  // returned. A frame that the pool refuses is counted down inside frameTaskQueue.
  m_tasks.increment();
  frameTaskQueue(
      m_tasks, frameNumber,
      [](const std::shared_ptr<CorePipelineProcessorAsync>& processor, std::vector<BasicTensor>&& f, int number) {
        processor->frameProcess(std::move(f), number);
      },
      std::static_pointer_cast<CorePipelineProcessorAsync>(shared_from_this()), std::move(frame), frameNumber);
}

// Returns a copy of the pointer, so a frame that has fetched the agent keeps the object alive even
// if finish empties m_agent right afterwards.
std::shared_ptr<RuntimeAgentIf> CorePipelineProcessorAsync::agentGet() {
  std::lock_guard<std::mutex> guard(m_agentMutex);
  return m_agent;
}

void CorePipelineProcessorAsync::frameProcess(std::vector<BasicTensor>&& frame, int frameNumber) {
  QV_TRACE_SCOPE(CorePipelineProcessorAsync, "CorePipelineProcessorAsync::frameProcess", Detailed,
                 "job=%d, frame=%d", m_job, frameNumber);
  QV_FRAME_STAGE("preprocessBegin");
  const ClientErrorScope clientErrors(std::string(), m_stream->clientIs());
  // Created before any stage runs, so that each later way out goes through the same settle step.
  // The number and job stored here are the ones the answer is filed under.
  const auto ticket = std::make_shared<AsyncFrameTicket>(
      std::static_pointer_cast<CorePipelineProcessorAsync>(shared_from_this()), frameNumber, m_job);
  // Unless the agent has taken the frame over.
  const auto frameFail = [&](const std::string& text) {
    // If forwardAsync calls the callback and then throws, settle returns false here, and the frame
    // gets neither a second result nor a second count-down.
    if (ticket->settle()) {
      // The error is written before the count goes down: finish may return as soon as the count
      // reaches 0, and the owner may then let go of the core system.
      errorResultWrite(text, frameNumber);
      m_tasks.decrement();
    }
  };
  try {
    RuntimeAgentIf::TaskInfo info;
    info.frame = frameNumber;
    info.job = m_job;
    std::vector<BasicTensor> inputs;
    {
      QV_TRACE_SCOPE(CorePipelineProcessorAsync, "CorePipelineProcessorAsync::frameProcess::preprocess", Full);
      inputs = preprocessStage(std::move(frame), info.statistics);
    }
    QV_FRAME_STAGE("preprocessEnd");
    {
      QV_TRACE_SCOPE(CorePipelineProcessorAsync, "CorePipelineProcessorAsync::frameProcess::inference", Full);
      // Stamped before submission, so unless the agent puts in its own stamp, the inference
      // duration includes the time a frame waits inside the agent.
      info.statistics[kInferenceStartKey] = inferenceClockMsGet();
      const std::shared_ptr<RuntimeAgentIf> agent = agentGet();
      // After a time-out finish takes the agent away while frames may still be queued or in
      // pre-processing; those frames arrive here without one.
      if (!agent) {
        frameFail(QV_ERROR_TEXT(ErrorCode::OperationFailed, "The job has no runtime agent: frame " +
                                                                std::to_string(frameNumber) + " was not submitted"));
        return;
      }
      // The callback shares the ticket with this function. An agent that destroys the callback and
      // then throws therefore gets its own error text written by frameFail, not the message for a
      // dropped frame, since the ticket outlives the catch block.
      agent->forwardAsync(inputs, info, *m_params,
                          [ticket](RuntimeAgentIf::TensorContainer&& outputs, RuntimeAgentIf::TaskInfo&& taskInfo) {
                            ticket->answer(std::move(outputs), std::move(taskInfo));
                          });
    }
  } catch (const std::exception& e) {
    frameFail(e.what());
  }
}

void CorePipelineProcessorAsync::resultCallback(RuntimeAgentIf::TensorContainer&& outputs,
                                                RuntimeAgentIf::TaskInfo&& taskInfo) {
  QV_TRACE_SCOPE(CorePipelineProcessorAsync, "CorePipelineProcessorAsync::resultCallback", Full, "job=%d, frame=%d",
                 m_job, taskInfo.frame);
  QV_FRAME_STAGE("inferenceEnd");
  // Read first, because taskInfo may already have been moved from when an error below needs the
  // number.
  const int frameNumber = taskInfo.frame;
  try {
    // The agent may have stamped the start itself; either way the stamp becomes the duration.
    if (taskInfo.statistics.is_object()) {
      nlohmann::json& statistics = taskInfo.statistics;
      const auto stamp = statistics.find(kInferenceStartKey);
      if (stamp != statistics.end()) {
        // Taken out before the erase, which ends the life of the element. A stamp of 1000.0 met at
        // clock 1012.5 becomes a duration of 12.5 ms; a stamp that is not a number is removed and
        // leaves no duration.
        const nlohmann::json start = std::move(*stamp);
        statistics.erase(stamp);
        if (start.is_number())
          statistics[kInferenceDurationKey] = inferenceClockMsGet() - start.get<double>();
      }
    }
    const std::shared_ptr<MicroThreadPool> pool = m_context.pool.lock();
    const bool queued = pool && pool->enqueue(
        [](const std::shared_ptr<CorePipelineProcessorAsync>& processor, RuntimeAgentIf::TensorContainer&& o,
           RuntimeAgentIf::TaskInfo&& i) { processor->resultProcess(std::move(o), std::move(i)); },
        std::static_pointer_cast<CorePipelineProcessorAsync>(shared_from_this()), std::move(outputs),
        std::move(taskInfo));
    // Once queued, the frame belongs to resultProcess, which counts it down. The decrement at the
    // end of this method is for frames that got no result task.
    if (queued)
      return;
    failureResultWrite(
        "The thread pool has stopped: the result of frame " + std::to_string(frameNumber) + " was not processed",
        frameNumber);
  } catch (const std::exception& e) {
    // Nothing may leave the agent's thread.
    errorResultWrite(e.what(), frameNumber);
  }
  m_tasks.decrement();
}

void CorePipelineProcessorAsync::resultProcess(RuntimeAgentIf::TensorContainer&& outputs,
                                               RuntimeAgentIf::TaskInfo&& taskInfo) {
  const int frameNumber = taskInfo.frame;
  QV_TRACE_SCOPE(CorePipelineProcessorAsync, "CorePipelineProcessorAsync::resultCallback::result_processing_task",
                 Detailed, "job=%d, frame=%d", m_job, frameNumber);
  QV_FRAME_STAGE("postprocessBegin");
  const ClientErrorScope clientErrors(std::string(), m_stream->clientIs());
  try {
    // A failure reported by the agent skips post-processing: its text becomes the frame's error
    // result and the outputs are not looked at.
    if (!taskInfo.error.empty()) {
      QV_TRACE_POINT(CorePipelineProcessorAsync, "CorePipelineProcessorAsync::resultCallback::error", Full);
      errorResultWrite(taskInfo.error, frameNumber);
    } else {
      nlohmann::json result;
      {
        QV_TRACE_SCOPE(CorePipelineProcessorAsync, "CorePipelineProcessorAsync::resultCallback::Postprocess", Full);
        result = postprocessStage(outputs.tensors, taskInfo.statistics);
      }
      QV_FRAME_STAGE("postprocessEnd");
      QV_TRACE_SCOPE(CorePipelineProcessorAsync, "CorePipelineProcessorAsync::resultCallback::resultWrite", Full);
      // If this write throws, the catch below tries to write an error under the same frame number.
      m_stream->resultWrite(result, frameNumber);
    }
  } catch (const std::exception& e) {
    QV_TRACE_POINT(CorePipelineProcessorAsync, "CorePipelineProcessorAsync::resultCallback::error", Full);
    errorResultWrite(e.what(), frameNumber);
  }
  // Comes after the write, so that when finish sees the count at 0 the frame's result or error has
  // already been handed to the stream.
  m_tasks.decrement();
}

// Called from the ticket's destructor, on whatever thread drops the last copy of the callback, so
// nothing may be thrown from here.
void CorePipelineProcessorAsync::frameAbandon(int frameNumber) noexcept {
  failureResultWrite("The runtime agent dropped frame " + std::to_string(frameNumber) + " without a result",
                     frameNumber);
  m_tasks.decrement();
}

void CorePipelineProcessorAsync::finish() {
  QV_TRACE_SCOPE(CorePipelineProcessorAsync, "CorePipelineProcessorAsync::finish", Basic, "job=%d, tasks=%d", m_job,
                 m_tasks.get());
  const double deviceTimeout = m_params->DeviceTimeout_ms_get(0);
  // Read once, so the limit does not shrink while frames end. With 3 frames outstanding and a
  // device time-out of 500 ms it is 2 x 3 x 500 = 3000 ms.
  const int outstanding = m_tasks.get();
  const double limit = deviceTimeout > 0.0 ? static_cast<double>(2 * outstanding) * deviceTimeout : 100000.0;
  if (!m_tasks.waitFor(0, limit))
    QV_TRACE_POINT_FORCED("CorePipelineProcessorAsync::finish() timeout", None, "job=%d, outstanding tasks=%d", m_job,
                          m_tasks.get());
  std::shared_ptr<RuntimeAgentIf> agent;
  {
    std::lock_guard<std::mutex> guard(m_agentMutex);
    // Moved out under the lock, so a repeated finish finds no agent and returns; jobFinish and the
    // release below then run once per acquired agent.
    agent = std::move(m_agent);
    m_agent.reset();
  }
  if (!agent)
    return;
  try {
    agent->jobFinish(m_job);
  } catch (const std::exception& e) {
    // The agent goes back to the cache all the same.
    QV_WARNING(ErrorCode::OperationFailed, "Ending job " + std::to_string(m_job) + " failed: " + e.what());
  }
  // This reference is dropped before the cache is told that the agent is free; from here on only
  // m_key identifies it.
  agent.reset();
  runtimeAgentRelease(m_context, m_key);
}

// ---- CorePipelineProcessorSync ----

namespace {

// Gives the agent of key back to the cache when the frame is done with it, however it ends.
class AgentReleaseGuard {
 public:
  AgentReleaseGuard(const CoreJobContext& context, const CoreAgentCache::CacheKey& key)
      : m_context(context), m_key(key) {}
  ~AgentReleaseGuard() {
    // An exception leaving a destructor would end the process, and this one may run while an
    // exception of the frame is already unwinding.
    try {
      runtimeAgentRelease(m_context, m_key);
    } catch (...) {
      errorDropRecord("giving back the runtime agent of a frame");
    }
  }
  AgentReleaseGuard(const AgentReleaseGuard&) = delete;
  AgentReleaseGuard& operator=(const AgentReleaseGuard&) = delete;

 private:
  // Both members are references, so the context and the key must outlive the guard; frameProcess
  // declares its key ahead of it for that reason.
  const CoreJobContext& m_context;
  const CoreAgentCache::CacheKey& m_key;
};

// Counts a frame down when its task ends, however the frame's processing ends.
class FrameCountDown {
 public:
  explicit FrameCountDown(WaitableCounter& tasks) : m_tasks(tasks) {}
  ~FrameCountDown() { m_tasks.decrement(); }
  FrameCountDown(const FrameCountDown&) = delete;
  FrameCountDown& operator=(const FrameCountDown&) = delete;

 private:
  WaitableCounter& m_tasks;
};

}  // namespace

CorePipelineProcessorSync::CorePipelineProcessorSync(const CoreJobContext& context)
    : CorePipelineProcessorSync(context, TraceNames{&QV_TRACE_GROUP_VAR(CorePipelineProcessorSync),
                                                    "CorePipelineProcessorSync::start",
                                                    "CorePipelineProcessorSync::forward",
                                                    "CorePipelineProcessorSync::finish"}) {}

// Lets a derived kind trace under its own names. They are stored as plain pointers, so the strings
// must live as long as the processor, as literals do.
CorePipelineProcessorSync::CorePipelineProcessorSync(const CoreJobContext& context, const TraceNames& names)
    : CorePipelineProcessorIf(context), m_names(names) {}

void CorePipelineProcessorSync::start() {
  const QVTrace::TraceScope scope(nullptr, m_names.group, m_names.start, QVTrace::TraceLevel::Basic, "job=%d", m_job);
  // deviceBitNext refills the cursor only after taking a bit. Without this first fill, the first
  // frame would be given the device bit 0, which is no device.
  m_deviceCursor = m_deviceMask;
}

void CorePipelineProcessorSync::forward(std::vector<BasicTensor>&& frame, int frameNumber) {
  const QVTrace::TraceScope scope(nullptr, m_names.group, m_names.forward, QVTrace::TraceLevel::Detailed,
                                  "job=%d, frame=%d", m_job, frameNumber);
  // Picked here and not in the pool task, because the cursor has no lock and forward runs on one
  // thread at a time. With mask 5 (binary 101) successive frames get the bits 1, 4, 1, 4.
  const uint64_t bit = deviceBitNext(m_deviceCursor);
  m_tasks.increment();
  frameTaskQueue(
      m_tasks, frameNumber,
      [](const std::shared_ptr<CorePipelineProcessorSync>& processor, std::vector<BasicTensor>&& f, int number,
         uint64_t deviceBit) {
        // Declared first and so destroyed last: the count goes down after frameProcess has
        // returned or thrown and the error scope has closed.
        const FrameCountDown ended(processor->m_tasks);
        const ClientErrorScope clientErrors(std::string(), processor->m_stream->clientIs());
        processor->frameProcess(std::move(f), number, deviceBit);
      },
      std::static_pointer_cast<CorePipelineProcessorSync>(shared_from_this()), std::move(frame), frameNumber, bit);
}

std::shared_ptr<void> CorePipelineProcessorSync::frameHold() {
  const auto self = std::static_pointer_cast<CorePipelineProcessorSync>(shared_from_this());
  // To be called while frameProcess still runs. The frame's own count is then still in place, so
  // the counter cannot touch 0 in between and let finish return early.
  self->m_tasks.increment();
  // A shared pointer made with a deleter runs it even though the pointer is null, when the last
  // copy goes. The captured self keeps the processor alive until then.
  return std::shared_ptr<void>(nullptr, [self](void*) { self->m_tasks.decrement(); });
}

void CorePipelineProcessorSync::frameProcess(std::vector<BasicTensor>&& frame, int frameNumber, uint64_t deviceBit) {
  QV_TRACE_SCOPE(CorePipelineProcessorSync, "CorePipelineProcessorSync::frameProcess", Detailed,
                 "job=%d, frame=%d, dev_mask=%llu", m_job, frameNumber, static_cast<unsigned long long>(deviceBit));
  try {
    // Built from the one device of this frame, not from the job's whole mask.
    const CoreAgentCache::CacheKey key = keyParamsDeduce(*m_params, deviceBit);
    const bool measure = m_params->MeasureTime_get();
    nlohmann::json statistics;
    std::vector<BasicTensor> inputs;
    {
      QV_TRACE_SCOPE(CorePipelineProcessorSync, "CorePipelineProcessorSync::run::Preprocess", Full);
      // Done before an agent is acquired, just as post-processing waits until it is given back, so
      // that a frame occupies an agent for the inference alone.
      inputs = preprocessStage(std::move(frame), statistics);
    }
    std::vector<BasicTensor> outputs;
    {
      std::shared_ptr<RuntimeAgentIf> agent;
      {
        QV_TRACE_SCOPE(CorePipelineProcessorSync, "CorePipelineProcessorSync::run::AgentAcquire", Full);
        agent = runtimeAgentAcquire(m_context, m_job, key, *m_params);
      }
      // Set up only once the agent has been acquired: when acquiring throws, there is nothing to
      // give back.
      const AgentReleaseGuard release(m_context, key);
      QV_TRACE_SCOPE(CorePipelineProcessorSync, "CorePipelineProcessorSync::run::AgentForward", Full);
      // Starts after the acquisition, so the time spent getting an agent does not count as
      // inference.
      const auto t0 = Clock::now();
      // The agent is handed the statistics only with MeasureTime. The durations measured here are
      // recorded either way, but postprocessStage attaches them to the result only with that
      // setting.
      outputs = agent->forward(inputs, measure ? &statistics : nullptr);
      statistics[kInferenceDurationKey] = msSince(t0);
    }
    nlohmann::json result;
    {
      QV_TRACE_SCOPE(CorePipelineProcessorSync, "CorePipelineProcessorSync::run::Postprocess", Full);
      result = postprocessStage(outputs, statistics);
    }
    QV_TRACE_SCOPE(CorePipelineProcessorSync, "CorePipelineProcessorSync::run::resultWrite", Full);
    m_stream->resultWrite(result, frameNumber);
  } catch (const std::exception& e) {
    errorResultWrite(e.what(), frameNumber);
  }
}

void CorePipelineProcessorSync::finish() {
  const QVTrace::TraceScope scope(nullptr, m_names.group, m_names.finish, QVTrace::TraceLevel::Basic,
                                  "job=%d, tasks=%d", m_job, m_tasks.get());
  // Nothing has to follow the wait, because each frame has given back its own agent.
  m_tasks.waitFor(0, -1.0);
}

}  // namespace QV
