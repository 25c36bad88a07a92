// The task runner: the owner of the process-wide thread pool on which every job's
// pre-processing, agent calls, post-processing and result writing run.
#pragma once

#include <cstddef>
#include <memory>

#include "qv_thread_pool.h"

namespace QV {

class CoreTaskRunner {
 public:
  // Starts the pool ("QVThreadPool", workerCountGet of the platform's hardware threads, unbounded
  // queue). Every worker is marked as a thread of the core system before the constructor returns.
  CoreTaskRunner();
  // Stops the pool: each worker ends after the tasks queued before.
  virtual ~CoreTaskRunner();
  CoreTaskRunner(const CoreTaskRunner&) = delete;
  CoreTaskRunner& operator=(const CoreTaskRunner&) = delete;

  const std::shared_ptr<MicroThreadPool>& poolGet() const { return m_pool; }

  // Half the hardware threads, at least 2 (0 stands for "unknown").
  static size_t workerCountGet(unsigned hardwareThreads);

 private:
  std::shared_ptr<MicroThreadPool> m_pool;
};

}  // namespace QV
