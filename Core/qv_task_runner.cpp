/*
 * Makes jobs and drives them. A job begins in processorCreate, which checks the parameters, picks
 * the devices and hands the stream to a new processor; run then takes that processor, feeds it the
 * stream's frames from the calling thread and sees it through to its last result. The jobs of one
 * runner share its pool and simulated device through the job context, so the constructor has both
 * ready before a job can be made.
 */
#include "qv_task_runner.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qv_core_thread_marks.h"
#include "qv_data_stream.h"
#include "qv_device_type_check.h"
#include "qv_error_drop.h"
#include "qv_error_handling.h"
#include "qv_frame_stage.h"
#include "qv_model_parameters.h"
#include "qv_pipeline_processor.h"
#include "qv_pipeline_processor_dummy.h"
#include "qv_resource_allocator.h"
#include "qv_simulated_device.h"
#include "qv_trace.h"
#include "qv_waitable_counter.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(CoreTaskRunner);

namespace {

// Shared by all runners of the process and atomic, so jobs created at the same time on different
// threads still get distinct numbers.
std::atomic<int32_t> g_jobCounter{0};

// The pipeline factory: the processor of the kind the model's device type asks for: Dummy for the
// built-in dummy type, Async for asynchronous agents, Sync otherwise.
std::shared_ptr<CorePipelineProcessorIf> processorOfTypeMake(const CoreJobContext& context,
                                                            const RuntimeDeviceType& type) {
  // Tested first, so a type that carries both flags gets the dummy processor.
  if ((type.flags & DummyDevice) != 0)
    return std::make_shared<CorePipelineProcessorDummy>(context);
  if ((type.flags & AsyncAgent) != 0)
    return std::make_shared<CorePipelineProcessorAsync>(context);
  return std::make_shared<CorePipelineProcessorSync>(context);
}

uint64_t lowBitsMaskGet(int32_t count) {
  // A count of 3 gives binary 111, which is 7. From 64 on the shift would be undefined for a
  // 64-bit value, so the full mask is returned directly.
  return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
}

}  // namespace

size_t CoreTaskRunner::workerCountGet(unsigned hardwareThreads) {
  // 16 hardware threads give 8 workers; 3 give 1 by integer division, which is raised to 2.
  return std::max<size_t>(hardwareThreads / 2, 2);
}

CoreTaskRunner::CoreTaskRunner(CoreResourceAllocator& allocator, CoreAgentCache& agentCache)
    : m_allocator(allocator), m_agentCache(agentCache) {
  const size_t workers = workerCountGet(std::thread::hardware_concurrency());
  m_pool = std::make_shared<MicroThreadPool>(workers, 0, "the task runner's");
  // One marking task per worker: each waits until all of them run, so no worker can take two
  // and every worker is marked.
  auto running = std::make_shared<WaitableCounter>();
  const int count = static_cast<int>(workers);
  for (size_t i = 0; i < workers; ++i)
    m_pool->enqueue([running, count] {
      coreThreadMark();
      running->increment();
      running->waitFor(count, -1.0);
    });
  running->waitFor(count, -1.0);
  m_simulatedDevice = std::make_shared<CoreSimulatedDevice>(allocator);
}

CoreTaskRunner::~CoreTaskRunner() {
  // Goes before the pool stops, as the ends of simulated frames still need workers. The reset
  // destroys the device, and so joins its thread, only if no one else holds a reference.
  m_simulatedDevice.reset();
  m_pool->stop();
  m_pool.reset();
}

std::shared_ptr<CorePipelineProcessorIf> CoreTaskRunner::processorCreate(std::shared_ptr<CoreDataStreamIf> stream,
                                                                         const ModelParamsReadAccess& params) {
  QV_TRACE_SCOPE(CoreTaskRunner, "CoreTaskRunner::processorCreate", Basic);
  const int job = ++g_jobCounter;
  if (!std::dynamic_pointer_cast<CoreDataStreamOrdered>(stream))
    stream = std::make_shared<CoreDataStreamOrdered>(std::move(stream));
  params.versionCheck(true);

  const CoreJobContext context = jobContextGet();
  const DeviceTypeIndex index = deviceTypeGet(context, params, nullptr);
  const RuntimeDeviceType type = m_allocator.deviceTypeInfoGet(index);
  // A negative count is treated as no device and meets the same error.
  const int32_t count = std::max<int32_t>(type.deviceCount, 0);
  if (count == 0)
    QV_ERROR(ErrorCode::DeviceNotFound,
             "Requested inference device type '" + type.nameGet() + "' is not found in the system");
  const uint64_t full = lowBitsMaskGet(count);
  const uint64_t requested = params.DeviceMask_getOr(static_cast<size_t>(full), 0);
  // With 3 devices full is 7: a request of 10 (binary 1010) narrows to 2, silently dropping device
  // 3, while a request of 8 leaves 0 and is refused.
  const uint64_t mask = full & requested;
  if (mask == 0)
    QV_ERROR(ErrorCode::DeviceNotFound, "Requested inference device mask " + std::to_string(requested) +
                                            " does not refer to any device(s) found in the system");

  std::shared_ptr<CorePipelineProcessorIf> processor = processorOfTypeMake(context, type);
  processor->init(job, params, std::move(stream), mask);
  return processor;
}

size_t CoreTaskRunner::frameInputsGet(const ModelParamsReadAccess& params) {
  const size_t inputs = params.sectionSizeGet("PRE_PROCESS");
  if (inputs == 0)
    QV_ERROR(ErrorCode::IncorrectParameter, "The model has no inputs: its PRE_PROCESS section is empty");
  return inputs;
}

void CoreTaskRunner::run(const std::shared_ptr<CorePipelineProcessorIf>& processor) {
  QV_TRACE_SCOPE(CoreTaskRunner, "CoreTaskRunner::run", Basic);
  const std::shared_ptr<CoreDataStreamIf>& stream = processor->streamGet();
  std::string failure;
  try {
    processor->start();
    // Read inside the try, so that an empty section is reported on the stream like any other
    // failure.
    const size_t inputs = frameInputsGet(processor->paramsGet());
    for (;;) {
      int frameNumber = -1;
      // A new vector each round, since forward takes the previous one's tensors by move.
      std::vector<BasicTensor> frame(inputs);
      if (!stream->frameRead(frame, &frameNumber))
        break;
      processor->forward(std::move(frame), frameNumber);
      QV_FRAME_STAGE("frameHanded");
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    QV_TRACE_POINT(CoreTaskRunner, "CoreTaskRunner::run::error", Basic);
    // Reporting can itself throw; that is recorded and swallowed so that the job is still finished
    // below.
    try {
      nlohmann::json error = errorResponseCreate(failure, &processor->paramsGet());
      stream->errorReport(error);
    } catch (...) {
      errorDropRecord("reporting a job's failure on its stream");
    }
  }
  // Reached after a failure too, as frames forwarded earlier may still be under way. Finishing
  // comes before the flush: a socket stream's flush returns as soon as its queue is empty, so
  // results produced later would be missed.
  stream->finishWatch([&processor] { processor->finish(); });
  stream->resultsFlush();
}

}  // namespace QV
