// A fixed set of worker threads running queued, type-erased tasks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qv_fair_lock.h"
#include "qv_limited_queue.h"

namespace QV {

// Workers take tasks in queue order, through the queue's fair lock, and run them concurrently.
// Held by std::shared_ptr; dropping the last reference stops the pool. The last reference must
// not be dropped on one of the pool's own workers (a thread cannot join itself).
class MicroThreadPool {
 public:
  struct TaskBase {
    virtual void run() = 0;
    virtual ~TaskBase() = default;
  };

  // Owns the callable and its own copies of the arguments. A task runs once, so the stored
  // arguments are handed over as rvalues when the callable accepts them (frames and result
  // containers are moved, never copied), and as lvalues otherwise.
  template <class F, class... Args>
  struct Task : TaskBase {
    template <class G, class... A>
    explicit Task(G&& callable, A&&... arguments)
        : callable(std::forward<G>(callable)), arguments(std::forward<A>(arguments)...) {}

    void run() override {
      if constexpr (std::is_invocable_v<F&, Args&&...>)
        std::apply(callable, std::move(arguments));
      else
        std::apply(callable, arguments);
    }

    F callable;
    std::tuple<Args...> arguments;
  };

  // Starts threadCount workers over a task queue of queueCapacity tasks (0 = unlimited). A
  // worker that cannot be started raises OperationFailed naming it (what: whose pool, "the task
  // runner's") and the thread limits to look at; the ones already started are stopped first.
  MicroThreadPool(size_t threadCount, int queueCapacity, const std::string& what = "a");
  MicroThreadPool(const MicroThreadPool&) = delete;
  MicroThreadPool& operator=(const MicroThreadPool&) = delete;
  ~MicroThreadPool();

  // Queues callable(arguments...), waiting for room as long as needed. False when the pool has
  // stopped: the task is then destroyed without running, and a caller that owes somebody the
  // task's outcome reports it in its place.
  template <class F, class... Args>
  bool enqueue(F&& callable, Args&&... arguments) {
    std::unique_ptr<TaskBase> task =
        std::make_unique<Task<std::decay_t<F>, std::decay_t<Args>...>>(std::forward<F>(callable),
                                                                        std::forward<Args>(arguments)...);
    return tasks.push(std::move(task), -1.0);
  }

  // Ends every worker after the tasks queued so far: from its start enqueue refuses new tasks (a
  // task of the pool's own among them), so that every task it accepted runs. Does nothing once
  // stopped. Called from one of the pool's own tasks it throws std::system_error
  // (resource_deadlock_would_occur) when it comes to join the calling worker.
  void stop();

 private:
  void workerThread();

  using TaskQueue = LimitedQueue<std::unique_ptr<TaskBase>, FairLock>;

  std::vector<std::thread> workers;
  // Pending tasks, oldest first; an empty pointer asks one worker to end. Every worker takes the
  // front, so a task wakes one idle worker, not all of them.
  TaskQueue tasks;
};

}  // namespace QV
