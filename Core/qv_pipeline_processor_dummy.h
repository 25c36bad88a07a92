// The pipeline processor of the built-in DUMMY device type: no model runs. Each frame simulates
// an inference under the test switches of DEVICE[0] (SimulateAbort, SimulatePreprocessor,
// SimulateTime_ms, SimulateFail, SimulateParams), so that the pipeline, the ordered results, the
// device locks and the error paths can be exercised without a plug-in.
#pragma once

#include <cstdint>
#include <vector>

#include "qv_pipeline_processor.h"

namespace QV {

// Start, forward and finish are those of the synchronous kind. The simulated inference of a frame
// holds the named mutexes of every device of the job's mask, so frames on overlapping masks run
// one after the other, also across processes; the rest of a frame runs in parallel.
class CorePipelineProcessorDummy : public CorePipelineProcessorSync {
 public:
  explicit CorePipelineProcessorDummy(const CoreJobContext& context);

  // The frame worker, on a pool thread. The result is the frame's input tensors parsed as JSON
  // texts (one tensor: its value; several: an array of them; none: an empty array), or the
  // processor's collection with SimulateParams. SimulateFail 1 fails every frame, 2 every frame
  // critically, any other non-zero value v only frame v, critically. SimulateAbort drops the frame
  // without a result.
  void frameProcess(std::vector<BasicTensor>&& frame, int frameNumber, uint64_t deviceBit) override;
};

}  // namespace QV
