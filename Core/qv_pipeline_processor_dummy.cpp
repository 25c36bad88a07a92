/*
 * Runs a frame through a simulated inference and answers it with a result built from its own input
 * or parameters. A frame that is not dropped goes to the simulated device together with its data
 * and its hold; when the simulated time is over, resultMake writes either the result or an error.
 * That step runs directly in frameProcess or as a second pool task queued by simulatedEnd, so the
 * frame's state travels in a shared Pending rather than in members of the processor.
 */
#include "qv_pipeline_processor_dummy.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "qv_error_handling.h"
#include "qv_error_log.h"
#include "qv_json_helpers.h"
#include "qv_preprocess_base.h"
#include "qv_simulated_device.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(CorePipelineProcessorDummy);

// The base class runs start, forward and finish, so it is given this class's trace group and
// names, under which those inherited steps then appear.
CorePipelineProcessorDummy::CorePipelineProcessorDummy(const CoreJobContext& context)
    : CorePipelineProcessorSync(context, TraceNames{&QV_TRACE_GROUP_VAR(CorePipelineProcessorDummy),
                                                    "CorePipelineProcessorDummy::start",
                                                    "CorePipelineProcessorDummy::forward",
                                                    "CorePipelineProcessorDummy::finish"}) {}

namespace {

// A longer time is the same as a very long one, and stays within the clock's range.
constexpr double kSimulatedTimeMax_ms = 1e12;

}  // namespace

void CorePipelineProcessorDummy::frameProcess(std::vector<BasicTensor>&& frame, int frameNumber, uint64_t deviceBit) {
  QV_TRACE_SCOPE(CorePipelineProcessorDummy, "CorePipelineProcessorDummy::frameProcess", Detailed,
                 "job=%d, frame=%d, dev_mask=%llu", m_job, frameNumber, static_cast<unsigned long long>(deviceBit));
  const ModelParamsReadAccess& params = *m_params;
  try {
    // Tested before anything is taken: a dropped frame reaches neither the pre-processor nor the
    // device.
    if (params.SimulateAbort_get(0)) {
      m_stream->frameDrop(frameNumber);
      return;
    }
    if (params.SimulatePreprocessor_get(0)) {
      // Not given back: every such frame builds a pre-processor of its own. It runs on copies,
      // so the frame itself still makes the result.
      const std::shared_ptr<Preprocess> preprocessor = preprocessorGet();
      std::vector<BasicTensor> copies;
      copies.reserve(frame.size());
      for (const BasicTensor& tensor : frame)
        copies.push_back(tensor.copy());
      // The output of forward is discarded. The step only adds its running time, and an exception
      // from it ends the frame as an error result before the device sees it.
      preprocessor->forward(std::move(copies));
    }
    const std::shared_ptr<CoreSimulatedDevice> device = m_context.simulatedDevice.lock();
    if (!device) {
      failureResultWrite("The simulated device has stopped: frame " + std::to_string(frameNumber) +
                             " was not processed",
                         frameNumber);
      return;
    }
    const double simulated = params.SimulateTime_ms_get(0);
    // Cut to whole milliseconds: 0.9 gives 0, 2.7 gives 2, and 1e15 is capped at 1e12 before the
    // cast. A NaN fails the comparison and also gives 0. A time of 0 still goes through the
    // device, so the frame still takes its devices.
    const std::chrono::milliseconds time(
        simulated >= 1.0 ? static_cast<long long>(std::min(simulated, kSimulatedTimeMax_ms)) : 0);
    auto pending = std::make_shared<Pending>();
    pending->frame = std::move(frame);
    pending->frameNumber = frameNumber;
    // Taken before the submission, because frameProcess may return long before the result exists;
    // it stays in Pending until resultMake moves it out.
    pending->hold = frameHold();
    // The callback owns a reference to the processor and to the pending frame, so both outlive
    // this task while the device has the frame. This needs the processor itself to be owned by a
    // shared_ptr.
    const std::optional<double> ranMs =
        device->frameSubmit(m_deviceMask, time, m_stream,
                            [self = std::static_pointer_cast<CorePipelineProcessorDummy>(shared_from_this()),
                             pending](double heldMs, const std::string& error) {
                              self->simulatedEnd(pending, heldMs, error);
                            });
    // A value means the frame has already had its devices during the call, so the result is made
    // here. Without one, simulatedEnd takes over and nothing more may be written for the frame
    // here.
    if (ranMs)
      resultMake(*pending, *ranMs, std::string());
  } catch (const std::exception& e) {
    errorResultWrite(e.what(), frameNumber);
  }
}

void CorePipelineProcessorDummy::simulatedEnd(const std::shared_ptr<Pending>& pending, double heldMs,
                                              const std::string& error) noexcept {
  const int frameNumber = pending->frameNumber;
  try {
    if (const std::shared_ptr<MicroThreadPool> pool = m_context.pool.lock()) {
      // Parsing and writing the result are left to the pool, which keeps them off the device's
      // thread. Once the task is queued it alone answers for the frame, hence the return; a pool
      // that is gone or refuses the task leads to the failure result below.
      const bool queued = pool->enqueue(
          [](const std::shared_ptr<CorePipelineProcessorDummy>& processor, const std::shared_ptr<Pending>& frame,
             double ms, const std::string& text) { processor->resultMake(*frame, ms, text); },
          std::static_pointer_cast<CorePipelineProcessorDummy>(shared_from_this()), pending, heldMs, error);
      if (queued)
        return;
    }
    failureResultWrite("The thread pool has stopped: frame " + std::to_string(frameNumber) + " was not processed",
                       frameNumber);
  } catch (const std::exception& e) {
    errorResultWrite(e.what(), frameNumber);
  }
}

void CorePipelineProcessorDummy::resultMake(Pending& pending, double heldMs, const std::string& error) {
  const int frameNumber = pending.frameNumber;
  QV_TRACE_SCOPE(CorePipelineProcessorDummy, "CorePipelineProcessorDummy::resultMake", Detailed, "job=%d, frame=%d",
                 m_job, frameNumber);
  const ClientErrorScope clientErrors(std::string(), m_stream->clientIs());
  // However the result goes, the frame ends when this task does.
  const std::shared_ptr<void> hold = std::move(pending.hold);
  const ModelParamsReadAccess& params = *m_params;
  try {
    // An error reported by the device comes before the simulated failures, so its text is the one
    // the client gets.
    if (!error.empty()) {
      errorResultWrite(error, frameNumber);
      return;
    }
    nlohmann::json statistics;
    statistics[kInferenceDurationKey] = heldMs;

    // 1 and 2 are tested first and hit every frame, so frames 1 and 2 cannot be picked out singly:
    // 7 fails only frame 7, while 2 fails frame 7 as well. 0 means no failure.
    const int fail = params.SimulateFail_get(0);
    std::string failure;
    if (fail == 1)
      failure = QV_ERROR_TEXT(ErrorCode::SimulatedError, "Simulated error");
    else if (fail == 2)
      failure = QV_CRITICAL_TEXT(ErrorCode::SimulatedError, "Simulated critical error");
    else if (fail != 0 && fail == frameNumber)
      failure = QV_CRITICAL_TEXT(ErrorCode::SimulatedError, "Simulated critical error " + std::to_string(fail));
    if (!failure.empty()) {
      errorResultWrite(failure, frameNumber);
      return;
    }

    const std::vector<BasicTensor>& frame = pending.frame;
    nlohmann::json result = nlohmann::json::array();
    if (params.SimulateParams_get(0)) {
      result = params.jsonGet();
    } else {
      for (const BasicTensor& tensor : frame) {
        // The length comes from the tensor's byte size, so the text needs no terminating zero. One
        // tensor holding {"a":1} gives that object itself; two holding 1 and 2 give [1,2].
        const std::string text =
            tensor.data != nullptr ? std::string(static_cast<const char*>(tensor.data), tensor.byteSizeGet())
                                   : std::string();
        nlohmann::json value = QV_JSON_PARSE(text);
        if (frame.size() == 1)
          result = std::move(value);
        else
          result.push_back(std::move(value));
      }
    }
    if (params.MeasureTime_get())
      timingAttach(statistics, result);
    m_stream->resultWrite(result, frameNumber);
  } catch (const std::exception& e) {
    errorResultWrite(e.what(), frameNumber);
  }
}

}  // namespace QV
