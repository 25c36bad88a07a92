// A counter that threads can wait on until it reaches a given value.
#pragma once

#include <condition_variable>
#include <mutex>

namespace QV {

// Counts outstanding work (tasks of a job, inferences in flight). Any thread may change it or
// wait on it. A waiter may destroy the counter as soon as its wait has returned true: changes
// wake the waiters while still holding the mutex, so no changing thread touches the counter
// after a waiter can have seen the new value.
class WaitableCounter {
 public:
  WaitableCounter() = default;
  WaitableCounter(const WaitableCounter&) = delete;
  WaitableCounter& operator=(const WaitableCounter&) = delete;

  void increment();
  void decrement();
  int get() const;

  // True when the count equals target. timeoutMs: negative waits without limit, 0 or not a
  // number does not wait, a positive value waits at most that many milliseconds on the steady
  // clock. target is read through the reference at every test.
  // Name kept as callers know it; not to be renamed.
  bool waitFor(const int& target, double timeoutMs);

 private:
  int count = 0;
  mutable std::mutex mutex;  // guards count
  std::condition_variable countChanged;
};

}  // namespace QV
