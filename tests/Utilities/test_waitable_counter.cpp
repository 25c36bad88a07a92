// WaitableCounter: waits that end when the count reaches the target, changes from many threads,
// and destruction as soon as a wait returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "qv_test_wait.h"
#include "qv_waitable_counter.h"

namespace {

using Clock = std::chrono::steady_clock;
const double kCounterNaN = std::numeric_limits<double>::quiet_NaN();
const double kCounterLongWaitMs = 20000.0;

void countSet(QV::WaitableCounter& counter, int value) {
  while (counter.get() < value)
    counter.increment();
  while (counter.get() > value)
    counter.decrement();
}

}  // namespace

TEST(WaitableCounter, WaitWithoutChangesReportsWhetherTheTargetHolds) {
  const struct {
    int count;
    int target;
    double timeoutMs;
    bool reached;
    double minimumMs;
  } cases[] = {
      {0, 0, 0.0, true, 0.0},       {1, 0, 0.0, false, 0.0},   {0, 0, kCounterNaN, true, 0.0},
      {1, 0, kCounterNaN, false, 0.0},     {-2, -2, 0.0, true, 0.0},  {3, 3, -1.0, true, 0.0},
      {3, 3, 1e300, true, 0.0},     {1, 0, 20.0, false, 20.0}, {0, 1, 0.5, false, 0.5},
  };
  for (const auto& c : cases) {
    QV::WaitableCounter counter;
    countSet(counter, c.count);
    EXPECT_EQ(counter.get(), c.count);
    const auto start = Clock::now();
    EXPECT_EQ(counter.waitFor(c.target, c.timeoutMs), c.reached)
        << c.count << " " << c.target << " " << c.timeoutMs;
    EXPECT_GE(QVTest::msSince(start), c.minimumMs);
  }
}

TEST(WaitableCounter, WaitEndsWhenAnotherThreadReachesTheTarget) {
  for (double timeoutMs : {-1.0, kCounterLongWaitMs, std::numeric_limits<double>::infinity()}) {
    QV::WaitableCounter counter;
    counter.increment();
    std::thread worker([&] { counter.decrement(); });
    const auto start = Clock::now();
    EXPECT_TRUE(counter.waitFor(0, timeoutMs)) << timeoutMs;
    EXPECT_LT(QVTest::msSince(start), kCounterLongWaitMs / 2);
    worker.join();
  }
}

TEST(WaitableCounter, WaitReturnsOnlyOnceTheCountEqualsTheTarget) {
  QV::WaitableCounter counter;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_TRUE(counter.waitFor(3, -1.0));
    returned = true;
  });
  for (int i = 1; i <= 2; ++i) {
    counter.increment();
    EXPECT_FALSE(returned.load()) << "returned at count " << i;
  }
  // Passing the target and coming back to it.
  counter.increment();
  waiter.join();
  EXPECT_TRUE(returned.load());
}

TEST(WaitableCounter, CountsChangesFromManyThreads) {
  QV::WaitableCounter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        counter.increment();
      for (int i = 0; i < 1000; ++i)
        counter.decrement();
    });
  EXPECT_TRUE(counter.waitFor(4000, kCounterLongWaitMs));
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(counter.get(), 4000);
}

// Owners wait for zero and then tear the counter down, while the thread that brought it to zero
// may still be inside decrement: that thread must not touch the counter once the waiter can
// have seen the new value. The polling waiter below sees zero without needing the notification,
// so it frees the counter in that window whenever the scheduler opens it. What this catches is
// limited, and no build here catches the whole race: in the address-sanitizer build a read or
// write of the counter's own fields after the mutex is released is reported as a use after
// free, but only in a round where the free lands first, which is rare; a notification sent
// after the release goes through the uninstrumented standard library and is seen by nothing.
// The guarantee rests on decrement notifying under the mutex, which the header states.
TEST(WaitableCounter, MayBeDestroyedAsSoonAsTheWaitReturns) {
  for (int round = 0; round < 200; ++round) {
    auto counter = std::make_unique<QV::WaitableCounter>();
    counter->increment();
    QV::WaitableCounter* shared = counter.get();
    std::thread worker([shared] { shared->decrement(); });
    // A bounded wait re-tests the count on its own, without needing the notification.
    while (!counter->waitFor(0, 0.01)) {
    }
    counter.reset();
    worker.join();
  }
}
