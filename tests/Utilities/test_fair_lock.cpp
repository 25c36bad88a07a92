// The fair lock: contending threads granted in arrival order, also across the counters'
// wrap-around, and exclusion under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "qv_fair_lock.h"
#include "qv_test_wait.h"

namespace {

// Shows how many tickets were drawn, so a test knows a thread has joined the line.
class ObservedFairLock : public QV::FairLock {
 public:
  int ticketsDrawn() const { return nextTicket.load(); }
  void countersSet(int value) {
    nextTicket.store(value);
    nowServing.store(value);
  }
};

// Starts `count` threads one after another while the lock is held, each only once the previous
// one has drawn its ticket, then releases the lock; returns the order in which they got it.
std::vector<int> arrivalOrderRecord(ObservedFairLock& lock, int count) {
  std::vector<int> order;  // written only while holding lock
  std::vector<std::thread> threads;
  lock.lock();
  const int first = lock.ticketsDrawn();
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&lock, &order, i] {
      std::lock_guard<ObservedFairLock> guard(lock);
      order.push_back(i);
    });
    // Unsigned arithmetic: the expected ticket wraps around like the lock's counter.
    const int drawn = static_cast<int>(static_cast<unsigned>(first) + static_cast<unsigned>(i) + 1u);
    EXPECT_TRUE(QVTest::conditionAwait([&] { return lock.ticketsDrawn() == drawn; }));
  }
  lock.unlock();
  for (auto& t : threads)
    t.join();
  return order;
}

}  // namespace

TEST(FairLock, GrantsContendingThreadsInArrivalOrder) {
  ObservedFairLock lock;
  EXPECT_EQ(arrivalOrderRecord(lock, 5), (std::vector<int>{0, 1, 2, 3, 4}));
}

// The ticket counters run for the life of a queue and wrap around; only equality may matter.
TEST(FairLock, KeepsArrivalOrderAcrossCounterWrapAround) {
  ObservedFairLock lock;
  lock.countersSet(INT_MAX - 2);
  EXPECT_EQ(arrivalOrderRecord(lock, 5), (std::vector<int>{0, 1, 2, 3, 4}));
  // Still usable after the wrap.
  lock.lock();
  lock.unlock();
}

TEST(FairLock, ExcludesUnderContention) {
  QV::FairLock lock;
  long total = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        std::unique_lock<QV::FairLock> guard(lock);
        ++total;
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(total, 4 * 5000);
}
