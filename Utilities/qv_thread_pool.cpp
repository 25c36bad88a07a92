#include "qv_thread_pool.h"

#include <string>
#include <system_error>
#include <thread>

#include "qv_error_drop.h"
#include "qv_error_handling.h"
#include "qv_platform.h"
#include "qv_thread_start.h"

namespace QV {

namespace {

size_t queueCapacityChecked(int queueCapacity) {
  if (queueCapacity < 0)
    QV_ERROR(ErrorCode::IncorrectParameter,
             "Thread pool queue capacity must not be negative: " + std::to_string(queueCapacity));
  return static_cast<size_t>(queueCapacity);
}

}  // namespace

MicroThreadPool::MicroThreadPool(size_t threadCount, int queueCapacity, const std::string& what)
    : tasks(std::string(), queueCapacityChecked(queueCapacity), false, TaskQueue::Takers::Uniform) {
  try {
    // The workers use this pool until they are joined, which stop does before the members go.
    for (size_t i = 0; i < threadCount; ++i)
      workers.push_back(threadStart("worker thread " + std::to_string(i + 1) + " of " + std::to_string(threadCount) +
                                        " (\"QVThreadPool\") of " + what + " thread pool",
                                    [this] { workerThread(); }));
  } catch (...) {
    // Joinable threads left in the vector would terminate the process when it is destroyed.
    stop();
    throw;
  }
}

MicroThreadPool::~MicroThreadPool() { stop(); }

void MicroThreadPool::stop() {
  bool running = false;
  for (const auto& worker : workers)
    running = running || worker.joinable();
  if (!running)
    return;
  // One end mark per worker behind every task queued so far, in the step that refuses the tasks
  // after them: each worker ends only after those ran, and none is accepted that would not run.
  tasks.pushesEnd(workers.size());
  for (auto& worker : workers) {
    if (!worker.joinable())
      continue;
    // Joining oneself is not left to the thread library, where it is undefined.
    if (worker.get_id() == std::this_thread::get_id())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                              "MicroThreadPool::stop called from one of its own workers");
    worker.join();
  }
  tasks.close();
}

void MicroThreadPool::workerThread() {
  Platform::threadNameSet("QVThreadPool");
  const TaskQueue::Filter anyTask = [](const std::unique_ptr<TaskBase>&) {
    return true;
  };
  for (;;) {
    std::unique_ptr<TaskBase> task;
    if (!tasks.pop(task, -1.0, anyTask) || !task)
      return;
    // Tasks that must report failures turn them into error results themselves; whatever still
    // escapes is dropped so that the worker keeps serving.
    try {
      task->run();
    } catch (...) {
      errorDropRecord("running a pool task");
    }
  }
}

}  // namespace QV
