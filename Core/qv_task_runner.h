// The task runner: the owner of the process-wide thread pool on which every job's
// pre-processing, agent calls, post-processing and result writing run, and the maker and driver
// of jobs.
#pragma once

#include <cstddef>
#include <memory>

#include "qv_job_context.h"
#include "qv_thread_pool.h"

namespace QV {

class CoreAgentCache;
class CoreDataStreamIf;
class CoreResourceAllocator;
class CorePipelineProcessorIf;
class CoreSimulatedDevice;
class ModelParamsReadAccess;

class CoreTaskRunner {
 public:
  // Starts the pool ("QVThreadPool", workerCountGet of the platform's hardware threads, unbounded
  // queue) and the simulated device of the DUMMY type. Every worker is marked as a thread of the
  // core system before the constructor returns. The allocator and the cache are the jobs' own,
  // and must outlive the runner.
  CoreTaskRunner(CoreResourceAllocator& allocator, CoreAgentCache& agentCache);
  // Ends the simulated device, whose frames end on the pool, then stops the pool: each worker
  // ends after the tasks queued before.
  virtual ~CoreTaskRunner();
  CoreTaskRunner(const CoreTaskRunner&) = delete;
  CoreTaskRunner& operator=(const CoreTaskRunner&) = delete;

  const std::shared_ptr<MicroThreadPool>& poolGet() const { return m_pool; }

  // What every job of this runner works with.
  CoreJobContext jobContextGet() const {
    return CoreJobContext{m_allocator, m_agentCache, m_pool, m_simulatedDevice};
  }

  // Half the hardware threads, at least 2 (0 stands for "unknown").
  static size_t workerCountGet(unsigned hardwareThreads);

  // A new job: the next job number of the process (the first is 1; a failed creation uses its
  // number up), the stream wrapped in a CoreDataStreamOrdered unless it is one, the collection's
  // version and device type checked, and the device mask narrowed to the devices present. The
  // processor is initialised but not started. Raises VersionNotSupported, IncorrectParameter
  // (device type) and DeviceNotFound (no device, or a mask naming none of them).
  std::shared_ptr<CorePipelineProcessorIf> processorCreate(std::shared_ptr<CoreDataStreamIf> stream,
                                                           const ModelParamsReadAccess& params);

  // The tensors of one frame of a stream: one per PRE_PROCESS entry, one without the section.
  // Raises IncorrectParameter for an empty section: a frame of no tensors is complete without
  // reading anything, so such a stream would never come to an end.
  static size_t frameInputsGet(const ModelParamsReadAccess& params);

  // Runs the job on the calling thread: starts it, reads frames of one tensor per PRE_PROCESS
  // entry (one without the section) until the stream ends, forwards each, and finishes the job.
  // A failure to start, to read or to forward becomes one error report on the stream, after
  // which the job is finished; nothing is raised. Returns once the job's results have left the
  // stream.
  void run(const std::shared_ptr<CorePipelineProcessorIf>& processor);

 private:
  CoreResourceAllocator& m_allocator;
  CoreAgentCache& m_agentCache;
  std::shared_ptr<MicroThreadPool> m_pool;
  std::shared_ptr<CoreSimulatedDevice> m_simulatedDevice;
};

}  // namespace QV
