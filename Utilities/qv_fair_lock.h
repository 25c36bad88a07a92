// A lock that grants itself in the order in which threads asked for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace QV {

// Ticket lock: every caller of lock draws a ticket and waits until that ticket is served, so
// contending threads get the lock first come, first served. Satisfies BasicLockable, which is
// all std::unique_lock and std::condition_variable_any need; there is no try-lock.
class FairLock {
 public:
  FairLock() = default;
  FairLock(const FairLock&) = delete;
  FairLock& operator=(const FairLock&) = delete;

  void lock();
  void unlock();

 protected:  // a subclass may look at the counters (the tests watch threads queue up)
  std::mutex mutex;                       // guards the wait for one's turn
  std::condition_variable turnChanged;    // signalled whenever the lock is passed on
  std::atomic<int> nextTicket{0};         // next ticket to hand out
  std::atomic<int> nowServing{0};         // ticket that holds the lock
  // Both counters wrap around alike; only their equality is ever looked at.
};

}  // namespace QV
