// The pipeline processor of the built-in DUMMY device type: no model runs. Each frame simulates
// an inference under the test switches of DEVICE[0] (SimulateAbort, SimulatePreprocessor,
// SimulateTime_ms, SimulateFail, SimulateParams), so that the pipeline, the ordered results, the
// device locks and the error paths can be exercised without a plug-in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qv_pipeline_processor.h"

namespace QV {

// Start, forward and finish are those of the synchronous kind. The simulated inference of a frame
// holds the named mutexes of every device of the job's mask, so frames on overlapping masks run
// one after the other, also across processes; the rest of a frame runs in parallel. The
// simulated time, and the wait for the devices, run on the core's simulated device and hold no
// worker of the pool; a frame's time ends early once its stream is cut off (its server stops),
// and the frame then ends as if the time were over.
class CorePipelineProcessorDummy : public CorePipelineProcessorSync {
 public:
  explicit CorePipelineProcessorDummy(const CoreJobContext& context);

  // The frame worker, on a pool thread: hands the frame to the simulated device, after whose time
  // a second pool task makes the result (this task itself, when a frame of no simulated time
  // could take its devices at once). The result is the frame's input tensors parsed as JSON
  // texts (one tensor: its value; several: an array of them; none: an empty array), or the
  // processor's collection with SimulateParams. SimulateFail 1 fails every frame, 2 every frame
  // critically, any other non-zero value v only frame v, critically. SimulateAbort drops the frame
  // without a result, telling its stream (CoreDataStreamIf::frameDrop).
  void frameProcess(std::vector<BasicTensor>&& frame, int frameNumber, uint64_t deviceBit) override;

 private:
  // The frame's data while the simulated device has it.
  struct Pending {
    std::vector<BasicTensor> frame;
    int frameNumber = 0;
    std::shared_ptr<void> hold;  // frameHold's
  };
  // On the simulated device's thread: queues resultMake.
  void simulatedEnd(const std::shared_ptr<Pending>& pending, double heldMs, const std::string& error) noexcept;
  // On a pool thread: the frame's result, or its error result.
  void resultMake(Pending& pending, double heldMs, const std::string& error);
};

}  // namespace QV
