// The asynchronous runtime: one model run in-process for a caller that submits frames one at a
// time and receives every result through a callback, paired with a text the caller gave for the
// frame (its frame info).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_model_parameters.h"
#include "qv_tensor_structs.h"

namespace QV {

class CoreDataStreamMemory;
class CorePipelineProcessorIf;
class CoreSystem;

// Back-pressure comes from a bounded number of frames in flight: a frame enters only when there
// is room for it, and its room is given back when the frame's result is delivered. The first error
// result stops the runtime: later predictions are refused, results of frames already submitted
// are still delivered.
//
// The callback runs on a thread the runtime has to itself (deliveryThreadRun), one result at a
// time, in frame order; exceptions it throws are swallowed. Pool workers only queue results for
// it, so a callback that blocks (also on another runtime it runs to its end) holds up no other
// job: its own frames wait for room instead. It is never called once the destructor has
// returned: results that arrive later (the job's agent answered after the finish gave up) are
// dropped. The runtime must not be destroyed from inside its own callback.
class CoreRuntimeAsync {
 public:
  using ResultCallback = std::function<void(nlohmann::json&& result, const std::string& frameInfo)>;

  // Parses the model-parameter collection, makes the job for it with the caller's time-out as
  // DEVICE[0].DeviceTimeout_ms and starts it. frameQueueDepth 0: no bound on frames in flight;
  // inferenceTimeout_ms negative: no time limit. A collection naming a cloud model
  // (CloudModelName organisation/zoo/model) is replaced by the cloud zoo's collection of that
  // model, with this one's overridable parameters merged in; updateIfNewer asks the cloud whether
  // a cached copy is current, and the cloud zoo's errors are raised.
  // Raises ParseError for a text that is not JSON, and whatever creating or starting the job
  // raises.
  CoreRuntimeAsync(const std::string& modelParamsJson, ResultCallback callback, size_t frameQueueDepth,
                   double inferenceTimeout_ms, bool updateIfNewer);
  // Finishes the job: waits for the frames in flight within the job's limits (their results are
  // delivered meanwhile), ends the job and gives its agent back, then waits for the delivery of
  // the results queued by then.
  ~CoreRuntimeAsync();
  CoreRuntimeAsync(const CoreRuntimeAsync&) = delete;
  CoreRuntimeAsync& operator=(const CoreRuntimeAsync&) = delete;

  // Submits the frame (taken over) under the next frame number; false once the runtime has
  // stopped. Waits up to the inference time-out for room in the frame-info queue and raises
  // Timeout "Timeout waiting for space in inference queue" when none came; raises
  // OperationFailed when no callback is set. Frames of concurrent callers are numbered in the
  // order their infos entered the queue, so every result comes back with its own info.
  bool predict(std::vector<BasicTensor>& frame, const std::string& frameInfo);
  // The same with the caller's limit in milliseconds on the wait for room (0: none, negative:
  // no limit) in place of the inference time-out.
  bool predict(std::vector<BasicTensor>& frame, const std::string& frameInfo, double roomTimeout_ms);

  // Returns once no frame is outstanding; raises Timeout "Timeout waiting for inference
  // completion" after 2 x outstanding frames x the inference time-out. A poll function is
  // called about every 50 ms while the wait lasts; what it throws ends the wait.
  void wait(const std::function<void()>& poll = nullptr);

  // Closes the runtime to new frames, as an error result does: later predicts return false and
  // a predict waiting for room gives up. Frames in flight go on and are delivered. Any thread.
  void close();

  // Replaces the callback; meant for moments when no frame is outstanding.
  void resultCallbackSet(ResultCallback callback);

  // Frames submitted whose results have not been delivered yet.
  int outstandingCountGet() const;

  // What results reach; shared with the result sink, which holds it only weakly.
  struct State;

 private:
  std::shared_ptr<State> m_state;
  std::shared_ptr<CoreSystem> m_system;
  std::shared_ptr<ModelParams<ModelParamsWriteAccess, 0>> m_params;
  std::shared_ptr<CoreDataStreamMemory> m_stream;
  std::shared_ptr<CorePipelineProcessorIf> m_processor;
};

}  // namespace QV
