#include "qv_thread_pool.h"

#include <string>
#include <system_error>
#include <thread>

#include "qv_error_handling.h"
#include "qv_platform.h"

namespace QV {

namespace {

size_t queueCapacityChecked(int queueCapacity) {
  if (queueCapacity < 0)
    QV_ERROR(ErrorCode::IncorrectParameter,
             "Thread pool queue capacity must not be negative: " + std::to_string(queueCapacity));
  return static_cast<size_t>(queueCapacity);
}

}  // namespace

MicroThreadPool::MicroThreadPool(size_t threadCount, int queueCapacity)
    : capacity(queueCapacityChecked(queueCapacity)) {
  try {
    // The workers use this pool until they are joined, which stop does before the members go.
    for (size_t i = 0; i < threadCount; ++i)
      workers.emplace_back([this] { workerThread(); });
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
  // Appended behind every task queued so far: each worker ends only after those ran.
  for (size_t i = 0; i < workers.size(); ++i)
    taskPush(std::unique_ptr<TaskBase>());
  for (auto& worker : workers) {
    if (!worker.joinable())
      continue;
    // Joining oneself is not left to the thread library, where it is undefined.
    if (worker.get_id() == std::this_thread::get_id())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                              "MicroThreadPool::stop called from one of its own workers");
    worker.join();
  }
  {
    std::lock_guard<std::mutex> guard(tasksMutex);
    closed = true;
  }
  roomFreed.notify_all();
}

bool MicroThreadPool::taskPush(std::unique_ptr<TaskBase> task) {
  {
    std::unique_lock<std::mutex> guard(tasksMutex);
    roomFreed.wait(guard, [this] { return closed || capacity == 0 || tasks.size() < capacity; });
    if (closed)
      return false;
    tasks.push_back(std::move(task));
  }
  taskQueued.notify_one();
  return true;
}

void MicroThreadPool::workerThread() {
  Platform::threadNameSet("QVThreadPool");
  for (;;) {
    std::unique_ptr<TaskBase> task;
    {
      std::unique_lock<std::mutex> guard(tasksMutex);
      taskQueued.wait(guard, [this] { return !tasks.empty(); });
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    if (capacity != 0)
      roomFreed.notify_one();
    if (!task)
      return;
    // Tasks that must report failures turn them into error results themselves; whatever still
    // escapes is dropped so that the worker keeps serving.
    try {
      task->run();
    } catch (...) {
    }
  }
}

}  // namespace QV
