/*
 * Changes and tests of the count share one mutex, and each change wakes all waiters, since their
 * targets may differ.
 */
#include "qv_waitable_counter.h"

#include <chrono>

#include "qv_wait_deadline.h"

namespace QV {

void WaitableCounter::increment() {
  std::lock_guard<std::mutex> guard(mutex);
  ++count;
  countChanged.notify_all();
}

void WaitableCounter::decrement() {
  std::lock_guard<std::mutex> guard(mutex);
  --count;
  countChanged.notify_all();
}

int WaitableCounter::get() const {
  std::lock_guard<std::mutex> guard(mutex);
  return count;
}

bool WaitableCounter::waitFor(const int& target, double timeoutMs) {
  // Taken before locking, so time spent waiting for the mutex counts against the time-out.
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> guard(mutex);
  const auto reached = [&] { return count == target; };
  if (timeoutMs < 0.0) {
    countChanged.wait(guard, reached);
    return true;
  }
  // Negated so that not-a-number, which fails both comparisons, also returns here without waiting.
  if (!(timeoutMs > 0.0))
    return reached();
  return countChanged.wait_until(guard, waitDeadlineGet<std::chrono::nanoseconds>(timeoutMs, start), reached);
}

}  // namespace QV
