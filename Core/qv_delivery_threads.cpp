#include "qv_delivery_threads.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "qv_error_drop.h"
#include "qv_platform.h"
#include "qv_thread_start.h"

namespace QV {

namespace {

// One thread's hand-over point; lives as long as its thread, that is until the process ends.
struct DeliveryWorker {
  std::mutex mutex;  // guards work
  std::condition_variable assigned;
  std::function<void()> work;  // empty while idle
};

struct DeliveryThreads {
  std::mutex mutex;                   // guards idle
  std::vector<DeliveryWorker*> idle;  // waiting for work, the latest last
};

// Never destroyed: idle threads wait on their workers until the process ends.
DeliveryThreads& deliveryThreadsGet() {
  static auto* threads = new Platform::ProcessLocal<DeliveryThreads>();
  return threads->get();
}

void deliveryWorkerRun(DeliveryThreads* threads, DeliveryWorker* worker) {
  Platform::threadNameSet("QVDelivery");
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> lock(worker->mutex);
      worker->assigned.wait(lock, [worker] { return static_cast<bool>(worker->work); });
      work.swap(worker->work);
    }
    try {
      work();
    } catch (...) {
      errorDropRecord("delivering the results of a runtime");
    }
    // What the work held goes before the thread can be handed to another runtime.
    work = nullptr;
    std::lock_guard<std::mutex> guard(threads->mutex);
    threads->idle.push_back(worker);
  }
}

}  // namespace

void deliveryThreadRun(std::function<void()> work) {
  DeliveryThreads& threads = deliveryThreadsGet();
  DeliveryWorker* worker = nullptr;
  {
    std::lock_guard<std::mutex> guard(threads.mutex);
    if (!threads.idle.empty()) {
      worker = threads.idle.back();
      threads.idle.pop_back();
    }
  }
  if (worker != nullptr) {
    {
      std::lock_guard<std::mutex> guard(worker->mutex);
      worker->work = std::move(work);
    }
    worker->assigned.notify_one();
    return;
  }
  auto* fresh = new DeliveryWorker();
  fresh->work = std::move(work);
  try {
    threadStart("a result delivery thread (\"QVDelivery\")", [&threads, fresh] { deliveryWorkerRun(&threads, fresh); })
        .detach();
  } catch (...) {
    delete fresh;
    throw;
  }
}

}  // namespace QV
