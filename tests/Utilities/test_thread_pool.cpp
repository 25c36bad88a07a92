// MicroThreadPool: queue order, tasks at destruction, after stop and racing it, throwing tasks, a
// stop from its own task, arguments the task owns, enqueues from any thread, idle workers reached,
// and a refused capacity.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "qv_error_handling.h"
#include "qv_test_env.h"
#include "qv_test_errors.h"
#include "qv_test_wait.h"
#include "qv_thread_pool.h"
#include "qv_waitable_counter.h"

namespace {

const double kPoolLongWaitMs = 20000.0;

// Copies are counted; moves are free.
struct PoolTracked {
  static std::atomic<int> copies;
  PoolTracked() = default;
  PoolTracked(const PoolTracked&) { copies.fetch_add(1); }
  PoolTracked(PoolTracked&&) noexcept = default;
};
std::atomic<int> PoolTracked::copies{0};

struct Run {
  int index;
  std::thread::id thread;
  std::string threadName;
};

// Records the tasks that ran; shared by the tasks and the test.
struct RunLog {
  std::mutex mutex;
  std::vector<Run> runs;  // guarded by mutex

  void add(int index) {
    std::lock_guard<std::mutex> guard(mutex);
    runs.push_back({index, std::this_thread::get_id(), QVTest::fileRead("/proc/thread-self/comm")});
  }
  std::vector<Run> get() {
    std::lock_guard<std::mutex> guard(mutex);
    return runs;
  }
};

}  // namespace

TEST(MicroThreadPool, DestructionRunsEveryQueuedTaskFirst) {
  auto log = std::make_shared<RunLog>();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto pool = std::make_shared<QV::MicroThreadPool>(2, 0);
  // The first two tasks hold both workers, so most of the rest is still queued when the pool
  // goes; the test holds whatever the timing.
  for (int i = 0; i < 10; ++i)
    pool->enqueue(
        [log, opened](int index) {
          if (index < 2)
            opened.wait();
          log->add(index);
        },
        i);
  std::thread opener([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.set_value();
  });
  pool.reset();
  opener.join();

  const auto runs = log->get();
  ASSERT_EQ(runs.size(), 10u);
  std::map<std::thread::id, int> lastOnThread;
  std::vector<bool> ran(10, false);
  for (const auto& run : runs) {
    ran[run.index] = true;
    EXPECT_NE(run.thread, std::this_thread::get_id());
    EXPECT_EQ(run.threadName, "QVThreadPool\n");
    // Each worker takes its tasks in queue order.
    auto last = lastOnThread.find(run.thread);
    if (last != lastOnThread.end()) {
      EXPECT_LT(last->second, run.index);
    }
    lastOnThread[run.thread] = run.index;
  }
  EXPECT_EQ(ran, std::vector<bool>(10, true));
  EXPECT_LE(lastOnThread.size(), 2u);
}

TEST(MicroThreadPool, SingleWorkerRunsTasksInQueueOrder) {
  auto log = std::make_shared<RunLog>();
  {
    QV::MicroThreadPool pool(1, 0);
    for (int i = 0; i < 20; ++i)
      pool.enqueue([log, i] { log->add(i); });
  }
  const auto runs = log->get();
  ASSERT_EQ(runs.size(), 20u);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(runs[i].index, i);
}

TEST(MicroThreadPool, ThrowingTaskDoesNotEndItsWorker) {
  const std::vector<std::function<void()>> throwers = {
      [] { throw std::runtime_error("task failed"); },
      [] { throw QVException("task failed", static_cast<int>(QV::ErrorCode::OperationFailed), 2); },
      [] { throw 42; },
  };
  for (size_t t = 0; t < throwers.size(); ++t) {
    auto log = std::make_shared<RunLog>();
    {
      QV::MicroThreadPool pool(1, 0);
      pool.enqueue([log] { log->add(0); });
      pool.enqueue(throwers[t]);
      pool.enqueue([log] { log->add(1); });
    }
    const auto runs = log->get();
    ASSERT_EQ(runs.size(), 2u) << t;
    EXPECT_EQ(runs[1].index, 1);
    EXPECT_EQ(runs[0].thread, runs[1].thread) << t;
  }
}

TEST(MicroThreadPool, PoolWithoutWorkersRunsNothing) {
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    QV::MicroThreadPool pool(0, 0);
    pool.enqueue([held, &ran] { ++ran; });
    pool.stop();
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(MicroThreadPool, TasksQueuedAfterStopNeverRun) {
  auto held = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  {
    QV::MicroThreadPool pool(2, 0);
    EXPECT_TRUE(pool.enqueue([&ran] { ++ran; }));
    pool.stop();
    EXPECT_EQ(ran.load(), 1);
    pool.stop();  // already stopped: nothing to do
    // Refused, so that the caller knows the task is gone; the task went at once.
    EXPECT_FALSE(pool.enqueue([held, &ran] { ++ran; }));
    EXPECT_EQ(held.use_count(), 1);
  }
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(held.use_count(), 1);
}

// Every task enqueue accepted runs, however close to stop it came: producers queue without a
// pause while the pool stops, through an unlimited queue and through a full one (where a push
// waits for room as stop begins), and each task accepted has run once stop has returned.
TEST(MicroThreadPool, EveryTaskAcceptedAsItStopsRuns) {
  for (const int capacity : {0, 4}) {
    for (int round = 0; round < 100; ++round) {
      SCOPED_TRACE("capacity " + std::to_string(capacity) + ", round " + std::to_string(round));
      auto ran = std::make_shared<std::atomic<int>>(0);
      std::atomic<int> accepted{0};
      std::atomic<int> queuing{0};
      int ranWhenStopped = 0;
      {
        QV::MicroThreadPool pool(2, capacity);
        std::vector<std::thread> producers;
        for (int p = 0; p < 3; ++p)
          producers.emplace_back([&pool, &accepted, &queuing, ran] {
            ++queuing;
            for (int i = 0; i < 100000 && pool.enqueue([ran] { ++*ran; }); ++i)
              ++accepted;
          });
        while (queuing.load() < 3)
          std::this_thread::yield();
        pool.stop();
        ranWhenStopped = ran->load();
        for (auto& producer : producers)
          producer.join();
      }
      ASSERT_EQ(ranWhenStopped, accepted.load());
      ASSERT_EQ(ran->load(), accepted.load());
    }
  }
}

TEST(MicroThreadPool, StopFromOwnTaskReportsDeadlock) {
  auto pool = std::make_shared<QV::MicroThreadPool>(2, 0);
  std::weak_ptr<QV::MicroThreadPool> weak = pool;
  std::promise<std::error_code> caught;
  pool->enqueue([weak, &caught] {
    try {
      weak.lock()->stop();
      caught.set_value(std::error_code());
    } catch (const std::system_error& e) {
      caught.set_value(e.code());
    }
  });
  auto result = caught.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::milliseconds(static_cast<int>(kPoolLongWaitMs))), std::future_status::ready);
  EXPECT_EQ(result.get(), std::errc::resource_deadlock_would_occur);
  pool.reset();  // the joins left over are done here, from outside the pool
}

TEST(MicroThreadPool, TaskOwnsItsArgumentsAndGetsThemMoved) {
  PoolTracked::copies = 0;
  std::promise<std::string> done;
  auto result = done.get_future();
  {
    QV::MicroThreadPool pool(1, 0);
    PoolTracked copied;
    std::string text = "before";
    pool.enqueue(
        [&done](std::unique_ptr<int> owned, PoolTracked /*moved*/, PoolTracked /*fromCopy*/, std::string textCopy) {
          done.set_value(std::to_string(*owned) + " " + textCopy);
        },
        std::make_unique<int>(5), PoolTracked(), copied, text);
    text = "after";  // the task holds its own copy
  }
  EXPECT_EQ(result.get(), "5 before");
  // Only the lvalue was copied, once, into the task.
  EXPECT_EQ(PoolTracked::copies.load(), 1);

  // A callable that takes its argument by reference works on the task's copy.
  std::promise<std::string> changed;
  auto changedResult = changed.get_future();
  {
    QV::MicroThreadPool pool(1, 0);
    pool.enqueue(
        [&changed](std::string& text) {
          text += "!";
          changed.set_value(text);
        },
        std::string("hello"));
  }
  EXPECT_EQ(changedResult.get(), "hello!");
}

TEST(MicroThreadPool, AnyThreadMayEnqueueIncludingTasks) {
  auto pool = std::make_shared<QV::MicroThreadPool>(3, 0);
  auto pending = std::make_shared<QV::WaitableCounter>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<QV::MicroThreadPool> weak = pool;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([=] {
      for (int i = 0; i < 100; ++i) {
        pending->increment();
        pool->enqueue([=] {
          // Every task queues one follow-up task, counted before this one ends.
          pending->increment();
          weak.lock()->enqueue([=] {
            ++*ran;
            pending->decrement();
          });
          ++*ran;
          pending->decrement();
        });
      }
    });
  for (auto& t : producers)
    t.join();
  EXPECT_TRUE(pending->waitFor(0, kPoolLongWaitMs));
  pool.reset();
  EXPECT_EQ(ran->load(), 800);
}

// A task wakes one idle worker only: each task must still find its own while the others are
// busy, whether the tasks come in a burst or one by one while the workers sleep.
TEST(MicroThreadPool, EachTaskReachesAnIdleWorkerWhileTheOthersAreBusy) {
  for (const int spacingMs : {0, 20}) {
    SCOPED_TRACE(spacingMs);
    constexpr int kWorkers = 3;
    auto pool = std::make_shared<QV::MicroThreadPool>(kWorkers, 0);
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto together = std::make_shared<int>(0);  // tasks running at once, guarded by state->first
    auto met = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kWorkers; ++i) {
      pool->enqueue([state, together, met] {
        std::unique_lock<std::mutex> guard(state->first);
        ++*together;
        state->second.notify_all();
        // Each task holds its worker until all of them run side by side (bounded).
        if (state->second.wait_for(guard, std::chrono::milliseconds(static_cast<int>(kPoolLongWaitMs)),
                                   [&] { return *together == kWorkers; }))
          ++*met;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(spacingMs));
    }
    pool.reset();
    EXPECT_EQ(met->load(), kWorkers);
  }
}

TEST(MicroThreadPool, NegativeQueueCapacityIsRefused) {
  QVTest::expectRaise([] { QV::MicroThreadPool pool(1, -1); }, QV::ErrorCode::IncorrectParameter,
                      "Thread pool queue capacity must not be negative: -1");
}
