#include "qv_pipeline_processor_dummy.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "qv_error_handling.h"
#include "qv_json_helpers.h"
#include "qv_preprocess_base.h"
#include "qv_resource_allocator.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(CorePipelineProcessorDummy);

CorePipelineProcessorDummy::CorePipelineProcessorDummy(const CoreJobContext& context)
    : CorePipelineProcessorSync(context, TraceNames{&QV_TRACE_GROUP_VAR(CorePipelineProcessorDummy),
                                                    "CorePipelineProcessorDummy::start",
                                                    "CorePipelineProcessorDummy::forward",
                                                    "CorePipelineProcessorDummy::finish"}) {}

void CorePipelineProcessorDummy::frameProcess(std::vector<BasicTensor>&& frame, int frameNumber, uint64_t deviceBit) {
  QV_TRACE_SCOPE(CorePipelineProcessorDummy, "CorePipelineProcessorDummy::frameProcess", Detailed,
                 "job=%d, frame=%d, dev_mask=%llu", m_job, frameNumber, static_cast<unsigned long long>(deviceBit));
  const ModelParamsReadAccess& params = *m_params;
  try {
    if (params.SimulateAbort_get(0))
      return;
    if (params.SimulatePreprocessor_get(0)) {
      // Not given back: every such frame builds a pre-processor of its own. It runs on copies,
      // so the frame itself still makes the result.
      const std::shared_ptr<Preprocess> preprocessor = preprocessorGet();
      std::vector<BasicTensor> copies;
      copies.reserve(frame.size());
      for (const BasicTensor& tensor : frame)
        copies.push_back(tensor.copy());
      preprocessor->forward(std::move(copies));
    }

    nlohmann::json statistics;
    {
      CoreResourceAllocator& allocator = m_context.allocator;
      const DeviceTypeIndex index = allocator.deviceTypeIndexGet("", "DUMMY");
      allocator.deviceLock(index, m_deviceMask, -1.0);
      const DeviceLockGuard unlock(allocator, index, m_deviceMask);
      const auto t0 = std::chrono::steady_clock::now();
      const double simulated = params.SimulateTime_ms_get(0);
      if (simulated > 0.0 && std::trunc(simulated) > 0.0) {
        QV_TRACE_SCOPE(CorePipelineProcessorDummy, "CorePipelineProcessorDummy::run::sleep", Full);
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(simulated)));
      }
      statistics[kInferenceDurationKey] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }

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

    nlohmann::json result = nlohmann::json::array();
    if (params.SimulateParams_get(0)) {
      result = params.jsonGet();
    } else {
      for (const BasicTensor& tensor : frame) {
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
