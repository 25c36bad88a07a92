#include "qv_core_runtime_async.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "qv_core_system.h"
#include "qv_data_stream.h"
#include "qv_delivery_threads.h"
#include "qv_error_handling.h"
#include "qv_json_helpers.h"
#include "qv_limited_queue.h"
#include "qv_pipeline_processor.h"
#include "qv_model_zoo_cloud.h"
#include "qv_server_zoo.h"
#include "qv_trace.h"
#include "qv_waitable_counter.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(CoreRuntime);

struct CoreRuntimeAsync::State {
  State(ResultCallback resultCallback, size_t frameQueueDepth, double timeout_ms)
      : inferenceTimeout_ms(timeout_ms),
        callback(std::make_shared<const ResultCallback>(std::move(resultCallback))),
        frameSlots(std::string(), frameQueueDepth, false),
        frameInfos(std::string(), 0, false),
        deliveries(std::string(), 0, false) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::shared_ptr<const ResultCallback> callbackGet() {
    std::lock_guard<std::mutex> guard(callbackMutex);
    return callback;
  }

  void callbackSet(ResultCallback resultCallback) {
    auto replacement = std::make_shared<const ResultCallback>(std::move(resultCallback));
    std::lock_guard<std::mutex> guard(callbackMutex);
    callback.swap(replacement);
  }

  // The result sink, on a pool worker: one call at a time, in frame order (the ordered stream
  // calls it under its write mutex). It only queues the result for the delivery thread, so that
  // no pool worker waits on the callback; once the runtime is gone the result is dropped.
  void resultQueue(nlohmann::json& result, int frameNumber) {
    deliveries.push(Delivery{std::move(result), frameNumber}, 0.0);
  }

  // The delivery thread's work: every queued result in turn, until the destructor closed the
  // queue and it is empty.
  void deliveriesRun() {
    const auto any = [](const Delivery&) { return true; };
    Delivery next;
    for (;;) {
      // A waiting pop that the close wakes gives up even when results came just before it: those
      // are taken without waiting.
      if (!deliveries.pop(next, -1.0, any) && !deliveries.pop(next, 0.0, any))
        return;
      resultDeliver(std::move(next.result), next.frameNumber);
    }
  }

  // On the delivery thread, one result at a time, in frame order.
  void resultDeliver(nlohmann::json&& result, int frameNumber) {
    QV_TRACE_SCOPE(CoreRuntime, "CoreRuntime::result_callback", Detailed, "frame = %d", frameNumber);
    // Every submitted frame queued its info before it was forwarded, so the info of the oldest
    // undelivered frame is there without waiting. An error report belongs to no frame.
    std::string info;
    if (frameNumber >= 0) {
      frameInfos.pop(info, 0, [](const std::string&) { return true; });
      char slot = 0;
      frameSlots.pop(slot, 0, [](char) { return true; });
    }
    // Read before the callback sees the result, whatever the callback does with it.
    const std::string error = JsonHelper::errorCheck(result, std::string(), false);
    {
      const std::shared_ptr<const ResultCallback> current = callbackGet();
      if (current && *current) {
        try {
          (*current)(std::move(result), info);
        } catch (...) {
          // The callback's failures are its own; the pipeline goes on.
        }
      }
    }
    if (error.empty()) {
      if (frameNumber >= 0)
        outstanding.decrement();
      return;
    }
    std::lock_guard<std::mutex> guard(predictMutex);
    stopped = true;
    frameSlots.close();  // a predict waiting for room gives up
    if (frameNumber >= 0)
      outstanding.decrement();
    QV_TRACE_POINT(CoreRuntime, "CoreRuntime::result_callback::error", Detailed);
  }

  const double inferenceTimeout_ms;  // negative: no limit
  std::mutex callbackMutex;          // guards callback (not held while it runs)
  std::shared_ptr<const ResultCallback> callback;
  std::mutex predictMutex;  // serialises the stop test, the counting, the numbering and the forward
  std::atomic<bool> stopped{false};
  WaitableCounter outstanding;  // frames submitted and not yet delivered
  std::atomic<int> frameCounter{0};
  // One slot per frame in flight: the bound on them. The infos of frames in flight, in frame
  // order, are queued apart from their slots, so that the wait for a slot holds no lock.
  LimitedQueue<char> frameSlots;
  LimitedQueue<std::string> frameInfos;
  // Results waiting for the delivery thread, in frame order. A frame keeps its slot until its
  // result is delivered, so the queue holds no more than the frame-queue depth (and the rare
  // error report of no frame).
  struct Delivery {
    nlohmann::json result;
    int frameNumber = -1;
  };
  LimitedQueue<Delivery> deliveries;
  WaitableCounter deliveryRunning;  // 1 while the delivery thread serves this runtime
};

CoreRuntimeAsync::CoreRuntimeAsync(const std::string& modelParamsJson, ResultCallback callback,
                                   size_t frameQueueDepth, double inferenceTimeout_ms, bool updateIfNewer)
    : m_state(std::make_shared<State>(std::move(callback), frameQueueDepth, inferenceTimeout_ms)),
      m_system(CoreSystem::instance()) {
  QV_TRACE_SCOPE(CoreRuntime, "CoreRuntime::constructor", Basic);
  // A result arriving after this runtime is gone finds no state and is dropped.
  const std::weak_ptr<State> state = m_state;
  m_stream = std::make_shared<CoreDataStreamMemory>(
      [state](nlohmann::json& result, int frameNumber) {
        if (const std::shared_ptr<State> alive = state.lock())
          alive->resultQueue(result, frameNumber);
      },
      0);
  m_params = std::make_shared<ModelParams<ModelParamsWriteAccess, 0>>(modelParamsJson);
  modelParamsUnknownKeysWarn(m_params->jsonGet(), "a runtime's model parameters");
  if (m_params->CloudModelName_defined(0)) {
    const std::string name = m_params->CloudModelName_get(0);
    // The runtime's own collection overrides the cloud model's; a cached copy may run when the
    // cloud does not answer.
    if (modelNameKindGet(name) == 1)
      m_params = m_system->zooKeeper.cloudZooGet()->modelInfoGet(name, *m_params, true, updateIfNewer);
  }
  m_params->DeviceTimeout_ms_set(inferenceTimeout_ms, 0);
  m_processor = m_system->taskRunner.processorCreate(m_stream, *m_params);
  m_processor->start();
  m_state->deliveryRunning.increment();
  try {
    deliveryThreadRun([state = m_state] {
      state->deliveriesRun();
      state->deliveryRunning.decrement();
    });
  } catch (...) {
    m_state->deliveryRunning.decrement();
    try {
      m_processor->finish();
    } catch (...) {
      // The start's failure is the one to raise; no frame was accepted.
    }
    throw;
  }
}

CoreRuntimeAsync::~CoreRuntimeAsync() {
  QV_TRACE_SCOPE(CoreRuntime, "CoreRuntime::destructor", Basic, "outstanding=%d", m_state->outstanding.get());
  m_state->stopped = true;
  try {
    m_processor->finish();
  } catch (...) {
    // A destructor reports nothing; the finish traced and logged its failure.
  }
  // The results queued so far are still delivered; later ones (of frames the finish gave up on)
  // find the queue closed and are dropped.
  m_state->deliveries.close();
  m_state->deliveryRunning.waitFor(0, -1.0);
  m_params.reset();
  m_processor.reset();
  m_system.reset();
  m_state->frameSlots.close();
  m_state->frameInfos.close();
  m_stream.reset();
  // Destroyed here, on the caller's thread, rather than on a worker that still holds the state.
  m_state->callbackSet(nullptr);
}

bool CoreRuntimeAsync::predict(std::vector<BasicTensor>& frame, const std::string& frameInfo) {
  return predict(frame, frameInfo, m_state->inferenceTimeout_ms);
}

bool CoreRuntimeAsync::predict(std::vector<BasicTensor>& frame, const std::string& frameInfo,
                               double roomTimeout_ms) {
  QV_TRACE_SCOPE(CoreRuntime, "CoreRuntime::predict", Detailed);
  State& state = *m_state;
  const std::shared_ptr<const ResultCallback> callback = state.callbackGet();
  if (!callback || !*callback)
    QV_ERROR(ErrorCode::OperationFailed, "Cannot do asynchronous inference: result callback is not set");
  if (state.stopped)
    return false;
  if (!state.frameSlots.push('\0', roomTimeout_ms)) {
    if (state.stopped)
      return false;
    QV_ERROR(ErrorCode::Timeout, "Timeout waiting for space in inference queue");
  }
  // The info is queued and the frame numbered in one step: the delivery pairs the oldest info
  // with the lowest frame number.
  std::lock_guard<std::mutex> guard(state.predictMutex);
  if (state.stopped) {
    char slot = 0;
    state.frameSlots.pop(slot, 0, [](char) { return true; });
    return false;
  }
  state.frameInfos.push(frameInfo, 0);
  state.outstanding.increment();
  const int frameNumber = state.frameCounter++;
  m_processor->forward(std::move(frame), frameNumber);
  return true;
}

void CoreRuntimeAsync::wait(const std::function<void()>& poll) {
  QV_TRACE_SCOPE(CoreRuntime, "CoreRuntime::wait", Detailed);
  State& state = *m_state;
  const int outstanding = state.outstanding.get();
  const double limit = static_cast<double>(2 * outstanding) * state.inferenceTimeout_ms;
  if (!poll) {
    if (!state.outstanding.waitFor(0, limit < 0.0 ? -1.0 : limit))
      QV_ERROR(ErrorCode::Timeout, "Timeout waiting for inference completion");
    return;
  }
  constexpr double kPollInterval_ms = 50.0;
  const auto start = std::chrono::steady_clock::now();
  const auto spent = [start] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (;;) {
    const double slice = limit < 0.0 ? kPollInterval_ms : std::min(kPollInterval_ms, std::max(limit - spent(), 0.0));
    if (state.outstanding.waitFor(0, slice))
      return;
    if (!(limit < 0.0) && spent() >= limit)
      QV_ERROR(ErrorCode::Timeout, "Timeout waiting for inference completion");
    poll();
  }
}

void CoreRuntimeAsync::close() {
  State& state = *m_state;
  std::lock_guard<std::mutex> guard(state.predictMutex);
  state.stopped = true;
  state.frameSlots.close();  // a predict waiting for room gives up
}

void CoreRuntimeAsync::resultCallbackSet(ResultCallback callback) { m_state->callbackSet(std::move(callback)); }

int CoreRuntimeAsync::outstandingCountGet() const { return m_state->outstanding.get(); }

}  // namespace QV
