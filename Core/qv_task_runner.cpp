#include "qv_task_runner.h"

#include <algorithm>
#include <thread>

#include "qv_core_thread_marks.h"
#include "qv_waitable_counter.h"

namespace QV {

size_t CoreTaskRunner::workerCountGet(unsigned hardwareThreads) {
  return std::max<size_t>(hardwareThreads / 2, 2);
}

CoreTaskRunner::CoreTaskRunner() {
  const size_t workers = workerCountGet(std::thread::hardware_concurrency());
  m_pool = std::make_shared<MicroThreadPool>(workers, 0);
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
}

CoreTaskRunner::~CoreTaskRunner() {
  m_pool->stop();
  m_pool.reset();
}

}  // namespace QV
