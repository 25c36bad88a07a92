// LimitedQueue: bounded pushes with time-outs, drop-oldest, close, ended pushes, filtered and
// best-scored pops and their waits, how many takers an element wakes, copies and moves of
// elements, and many producers and consumers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qv_limited_queue.h"
#include "qv_test_errors.h"
#include "qv_test_wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using StringQueue = QV::LimitedQueue<std::string, QV::FairLock>;
using IntQueue = QV::LimitedQueue<int, QV::FairLock>;

const size_t kUnset = 999;  // a sequence number no test reaches
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Bounds waits that a passing test ends much earlier by a push, pop or close.
const double kLongWaitMs = 20000.0;

bool acceptAll(const std::string&) { return true; }

// Takes whatever is at hand, without waiting.
template <class T>
std::vector<T> drain(QV::LimitedQueue<T, QV::FairLock>& queue) {
  std::vector<T> out;
  T item{};
  while (queue.pop(item, 0.0, [](const T&) { return true; }))
    out.push_back(std::move(item));
  return out;
}

StringQueue::Filter rejectFirst(const std::string& rejected, std::atomic<int>* calls = nullptr) {
  return [rejected, calls](const std::string& front) {
    if (calls != nullptr)
      calls->fetch_add(1);
    return front != rejected;
  };
}

// Counts copies, so a test can tell moved elements from copied ones.
struct Tracked {
  static std::atomic<int> copies;
  Tracked() = default;
  Tracked(const Tracked&) { copies.fetch_add(1); }
  Tracked(Tracked&&) noexcept = default;
  Tracked& operator=(const Tracked&) {
    copies.fetch_add(1);
    return *this;
  }
  Tracked& operator=(Tracked&&) noexcept = default;
};
std::atomic<int> Tracked::copies{0};

}  // namespace

TEST(LimitedQueue, UnlimitedQueueAcceptsAndNumbersEveryPush) {
  StringQueue queue("", 0, false);
  for (size_t i = 0; i < 100; ++i) {
    size_t sequence = kUnset;
    ASSERT_TRUE(queue.push(std::to_string(i), 0.0, &sequence));
    EXPECT_EQ(sequence, i);
  }
  EXPECT_TRUE(queue.push(std::string("unnumbered"), 0.0));
  const auto items = drain(queue);
  ASSERT_EQ(items.size(), 101u);
  for (size_t i = 0; i < 100; ++i)
    EXPECT_EQ(items[i], std::to_string(i));
  EXPECT_EQ(items.back(), "unnumbered");
}

TEST(LimitedQueue, PushOnFullQueueFailsWhenTheTimeOutRunsOut) {
  const struct {
    double timeoutMs;
    double minimumMs;
  } cases[] = {{0.0, 0.0}, {kNaN, 0.0}, {30.0, 30.0}};
  for (const auto& c : cases) {
    StringQueue queue("", 2, false);
    ASSERT_TRUE(queue.push(std::string("A"), 0.0));
    ASSERT_TRUE(queue.push(std::string("B"), 0.0));
    size_t sequence = kUnset;
    auto item = std::make_unique<std::string>("C");
    QV::LimitedQueue<std::unique_ptr<std::string>, QV::FairLock> owners("", 1, false);
    ASSERT_TRUE(owners.push(std::make_unique<std::string>("held"), 0.0));

    const auto start = Clock::now();
    EXPECT_FALSE(queue.push(std::string("C"), c.timeoutMs, &sequence)) << c.timeoutMs;
    EXPECT_GE(QVTest::msSince(start), c.minimumMs) << c.timeoutMs;
    EXPECT_EQ(sequence, kUnset);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"A", "B"}));

    // A refused rvalue is not moved from: its owner still holds it.
    EXPECT_FALSE(owners.push(std::move(item), c.timeoutMs));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(*item, "C");
  }
}

TEST(LimitedQueue, PushOnFullQueueSucceedsWhenAPopMakesRoom) {
  StringQueue queue("", 2, false);
  ASSERT_TRUE(queue.push(std::string("A"), 0.0));
  ASSERT_TRUE(queue.push(std::string("B"), 0.0));
  for (double timeoutMs : {-1.0, kLongWaitMs}) {
    size_t sequence = kUnset;
    bool pushed = false;
    std::thread producer([&] { pushed = queue.push(std::string("C"), timeoutMs, &sequence); });
    std::string front;
    EXPECT_TRUE(queue.pop(front, 0.0, acceptAll));
    producer.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(sequence, timeoutMs < 0 ? 2u : 3u);
  }
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"C", "C"}));
}

TEST(LimitedQueue, DropOldestDiscardsTheFrontWithoutNumbering) {
  StringQueue queue("", 2, true);
  size_t sequence = kUnset;
  ASSERT_TRUE(queue.push(std::string("A"), 0.0, &sequence));
  ASSERT_TRUE(queue.push(std::string("B"), 0.0, &sequence));
  ASSERT_EQ(sequence, 1u);
  sequence = kUnset;
  EXPECT_FALSE(queue.push(std::string("C"), -1.0, &sequence));
  EXPECT_EQ(sequence, kUnset);
  std::string front;
  ASSERT_TRUE(queue.pop(front, 0.0, acceptAll));
  EXPECT_EQ(front, "B");
  // The dropped-in element was not counted: numbering resumes at 2.
  EXPECT_TRUE(queue.push(std::string("D"), 0.0, &sequence));
  EXPECT_EQ(sequence, 2u);
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"C", "D"}));
}

TEST(LimitedQueue, ClosedQueueRefusesPushesAndHandsOutWhatIsLeft) {
  for (double timeoutMs : {-1.0, 0.0, kLongWaitMs}) {
    StringQueue queue("", 4, false);
    ASSERT_TRUE(queue.push(std::string("A"), 0.0));
    ASSERT_TRUE(queue.push(std::string("B"), 0.0));
    queue.close();
    queue.close();  // harmless
    size_t sequence = kUnset;
    std::string refused = "C";
    EXPECT_FALSE(queue.push(refused, timeoutMs, &sequence));
    EXPECT_EQ(sequence, kUnset);

    std::string out;
    EXPECT_TRUE(queue.pop(out, timeoutMs, acceptAll));
    EXPECT_EQ(out, "A");
    EXPECT_TRUE(queue.pop(out, timeoutMs, acceptAll));
    EXPECT_EQ(out, "B");
    // Nothing left: even an unlimited wait returns at once.
    const auto start = Clock::now();
    EXPECT_FALSE(queue.pop(out, timeoutMs, acceptAll));
    EXPECT_LT(QVTest::msSince(start), kLongWaitMs / 2);
  }
}

// Its end marks come behind what was queued, even in a full queue, a push waiting for room is
// released refused, and the pops take everything, where a closed queue would give false.
TEST(LimitedQueue, EndedPushesRefuseTheRestAndLeaveThePopsWhatIsQueued) {
  StringQueue queue("", 2, false);
  ASSERT_TRUE(queue.push(std::string("A"), 0.0));
  ASSERT_TRUE(queue.push(std::string("B"), 0.0));
  std::atomic<int> waiting{0};
  std::thread blocked([&] {
    waiting = 1;
    waiting = queue.push(std::string("C"), kLongWaitMs) ? 2 : 3;
  });
  while (waiting.load() == 0)
    std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // mostly waiting by now; either way refused
  const auto start = Clock::now();
  queue.pushesEnd(2);
  blocked.join();
  EXPECT_EQ(waiting.load(), 3);
  EXPECT_LT(QVTest::msSince(start), kLongWaitMs / 2);
  size_t sequence = kUnset;
  EXPECT_FALSE(queue.push(std::string("D"), 0.0, &sequence));
  EXPECT_EQ(sequence, kUnset);

  std::vector<std::string> taken;
  std::string out;
  while (queue.pop(out, 0.0, acceptAll))
    taken.push_back(out);
  EXPECT_EQ(taken, (std::vector<std::string>{"A", "B", "", ""}));
}

TEST(LimitedQueue, PopOnEmptyQueueWaitsAsTheTimeOutSays) {
  const struct {
    double timeoutMs;
    double minimumMs;
  } cases[] = {{0.0, 0.0}, {kNaN, 0.0}, {25.0, 25.0}};
  for (const auto& c : cases) {
    StringQueue queue("", 0, false);
    std::string out = "untouched";
    const auto start = Clock::now();
    EXPECT_FALSE(queue.pop(out, c.timeoutMs, acceptAll)) << c.timeoutMs;
    EXPECT_GE(QVTest::msSince(start), c.minimumMs);
    EXPECT_EQ(out, "untouched");
  }
  // Unlimited and very long waits end with the element that arrives.
  for (double timeoutMs : {-1.0, 1e300, std::numeric_limits<double>::infinity()}) {
    StringQueue queue("", 0, false);
    std::thread producer([&] { queue.push(std::string("late"), 0.0); });
    std::string out;
    EXPECT_TRUE(queue.pop(out, timeoutMs, acceptAll)) << timeoutMs;
    EXPECT_EQ(out, "late");
    producer.join();
  }
}

TEST(LimitedQueue, CloseReleasesBlockedPushAndPop) {
  StringQueue full("", 1, false);
  ASSERT_TRUE(full.push(std::string("A"), 0.0));
  StringQueue empty("", 0, false);
  std::atomic<int> results{0};
  std::atomic<int> falses{0};
  std::vector<std::thread> threads;
  for (double timeoutMs : {-1.0, kLongWaitMs}) {
    threads.emplace_back([&, timeoutMs] {
      falses += full.push(std::string("B"), timeoutMs) ? 0 : 1;
      ++results;
    });
    threads.emplace_back([&, timeoutMs] {
      std::string out;
      falses += empty.pop(out, timeoutMs, acceptAll) ? 0 : 1;
      ++results;
    });
  }
  const auto start = Clock::now();
  full.close();
  empty.close();
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(results.load(), 4);
  EXPECT_EQ(falses.load(), 4);
  EXPECT_LT(QVTest::msSince(start), kLongWaitMs / 2);
}

TEST(LimitedQueue, FilterSeesOnlyTheFrontElement) {
  StringQueue queue("", 0, false);
  ASSERT_TRUE(queue.push(std::string("A"), 0.0));
  ASSERT_TRUE(queue.push(std::string("B"), 0.0));
  std::string out = "untouched";
  EXPECT_FALSE(queue.pop(out, 0.0, rejectFirst("A")));
  const auto start = Clock::now();
  EXPECT_FALSE(queue.pop(out, 20.0, rejectFirst("A")));
  EXPECT_GE(QVTest::msSince(start), 20.0);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"A", "B"}));
  // The filter is needed only once there is a front element to judge.
  ASSERT_TRUE(queue.push(std::string("C"), 0.0));
  QVTest::expectRaise<std::bad_function_call>([&] { queue.pop(out, 0.0, StringQueue::Filter()); }, "bad_function_call");
}

// The waiter's filter has judged the front before anyone else can change the queue (it runs
// under the queue's lock), so these tests know the waiter is really blocked when they act.
TEST(LimitedQueue, WaitingPopTakesTheFrontOnceItIsAccepted) {
  for (double timeoutMs : {-1.0, kLongWaitMs}) {
    StringQueue queue("", 0, false);
    ASSERT_TRUE(queue.push(std::string("A"), 0.0));
    ASSERT_TRUE(queue.push(std::string("B"), 0.0));
    std::atomic<int> calls{0};
    bool taken = false;
    std::string out;
    std::thread consumer([&] { taken = queue.pop(out, timeoutMs, rejectFirst("A", &calls)); });
    ASSERT_TRUE(QVTest::conditionAwait([&] { return calls.load() > 0; }));
    const auto start = Clock::now();
    std::string front;
    ASSERT_TRUE(queue.pop(front, 0.0, acceptAll));
    consumer.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(out, "B");
    EXPECT_LT(QVTest::msSince(start), kLongWaitMs / 2);
  }
}

TEST(LimitedQueue, PopThatHadToWaitFailsOnceClosedEvenWithAnAcceptedElement) {
  StringQueue queue("", 0, false);
  ASSERT_TRUE(queue.push(std::string("A"), 0.0));
  ASSERT_TRUE(queue.push(std::string("B"), 0.0));
  std::atomic<int> calls{0};
  bool taken = true;
  std::string out = "untouched";
  std::thread consumer([&] { taken = queue.pop(out, -1.0, rejectFirst("A", &calls)); });
  ASSERT_TRUE(QVTest::conditionAwait([&] { return calls.load() > 0; }));
  queue.close();
  consumer.join();
  EXPECT_FALSE(taken);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"A", "B"}));
}

TEST(LimitedQueue, DropOldestWakesWaitersWhoseFrontChanged) {
  StringQueue queue("", 2, true);
  ASSERT_TRUE(queue.push(std::string("A"), 0.0));
  ASSERT_TRUE(queue.push(std::string("B"), 0.0));
  std::atomic<int> calls{0};
  bool taken = false;
  std::string out;
  std::thread consumer([&] { taken = queue.pop(out, kLongWaitMs, rejectFirst("A", &calls)); });
  ASSERT_TRUE(QVTest::conditionAwait([&] { return calls.load() > 0; }));
  const auto start = Clock::now();
  EXPECT_FALSE(queue.push(std::string("C"), 0.0));  // drops A
  consumer.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(out, "B");
  EXPECT_LT(QVTest::msSince(start), kLongWaitMs / 2);
}

TEST(LimitedQueue, MovesRvaluesAndCopiesLvaluesOnce) {
  QV::LimitedQueue<Tracked, QV::FairLock> queue("", 0, false);
  Tracked::copies = 0;
  ASSERT_TRUE(queue.push(Tracked(), 0.0));
  Tracked out;
  ASSERT_TRUE(queue.pop(out, 0.0, [](const Tracked&) { return true; }));
  EXPECT_EQ(Tracked::copies.load(), 0);
  const Tracked kept;
  ASSERT_TRUE(queue.push(kept, 0.0));
  ASSERT_TRUE(queue.pop(out, 0.0, [](const Tracked&) { return true; }));
  EXPECT_EQ(Tracked::copies.load(), 1);
}

TEST(LimitedQueue, DestructorDestroysQueuedElements) {
  auto sentinel = std::make_shared<int>(7);
  {
    QV::LimitedQueue<std::shared_ptr<int>, QV::FairLock> queue("", 0, false);
    ASSERT_TRUE(queue.push(sentinel, 0.0));
    ASSERT_TRUE(queue.push(sentinel, 0.0));
    EXPECT_EQ(sentinel.use_count(), 3);
  }
  EXPECT_EQ(sentinel.use_count(), 1);
}

// Producers and consumers meeting at a small queue: every item arrives exactly once, numbered
// without gaps, and each consumer sees each producer's items in the order they were pushed.
namespace {

// For either kind of takers: nothing is lost or taken twice, and each producer's items keep their
// order.
void manyProducersAndConsumersRun(QV::LimitedQueue<std::pair<int, int>, QV::FairLock>::Takers takers) {
  constexpr int kProducers = 4;
  constexpr int kItems = 300;
  constexpr int kConsumers = 3;
  using Item = std::pair<int, int>;  // producer, index
  QV::LimitedQueue<Item, QV::FairLock> queue("", 3, false, takers);
  std::vector<std::vector<size_t>> sequences(kProducers);
  std::vector<std::vector<Item>> received(kConsumers + 1);

  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&, c] {
      Item item;
      while (queue.pop(item, -1.0, [](const Item&) { return true; }))
        received[c].push_back(item);
    });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        size_t sequence = 0;
        ASSERT_TRUE(queue.push(Item(p, i), -1.0, &sequence));
        sequences[p].push_back(sequence);
      }
    });
  for (auto& t : producers)
    t.join();
  queue.close();
  for (auto& t : consumers)
    t.join();
  // A consumer that had to wait gives up on the closed queue; the rest is still there.
  received[kConsumers] = drain(queue);

  std::set<Item> seen;
  for (const auto& items : received) {
    std::map<int, int> lastIndex;
    for (const auto& item : items) {
      EXPECT_TRUE(seen.insert(item).second);
      auto last = lastIndex.find(item.first);
      if (last != lastIndex.end()) {
        EXPECT_LT(last->second, item.second);
      }
      lastIndex[item.first] = item.second;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProducers * kItems));
  std::set<size_t> numbers;
  for (const auto& list : sequences)
    numbers.insert(list.begin(), list.end());
  ASSERT_EQ(numbers.size(), static_cast<size_t>(kProducers * kItems));
  EXPECT_EQ(*numbers.rbegin(), static_cast<size_t>(kProducers * kItems - 1));
}

}  // namespace

TEST(LimitedQueue, ManyProducersAndConsumersLoseNothing) {
  using Queue = QV::LimitedQueue<std::pair<int, int>, QV::FairLock>;
  for (const Queue::Takers takers : {Queue::Takers::Choosing, Queue::Takers::Uniform}) {
    SCOPED_TRACE(takers == Queue::Takers::Uniform ? "uniform takers" : "choosing takers");
    manyProducersAndConsumersRun(takers);
  }
}

namespace {

// A lock that counts its acquisitions: a taker woken from its wait takes the lock again.
struct CountedLock {
  static std::atomic<int> acquisitions;
  void lock() {
    mutex.lock();
    acquisitions.fetch_add(1);
  }
  void unlock() { mutex.unlock(); }
  std::mutex mutex;
};
std::atomic<int> CountedLock::acquisitions{0};

}  // namespace

TEST(LimitedQueue, AnElementWakesOneUniformTakerAndEveryChoosingOne) {
  using Queue = QV::LimitedQueue<int, CountedLock>;
  constexpr int kTakers = 4;
  for (const Queue::Takers takers : {Queue::Takers::Choosing, Queue::Takers::Uniform}) {
    const bool uniform = takers == Queue::Takers::Uniform;
    SCOPED_TRACE(uniform ? "uniform takers" : "choosing takers");
    CountedLock::acquisitions = 0;
    Queue queue("", 0, false, takers);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kTakers; ++t)
      threads.emplace_back([&] {
        int item = 0;
        if (queue.pop(item, kLongWaitMs, [](const int&) { return true; }))
          taken.fetch_add(1);
      });
    // Each taker holds the lock from its first acquisition until its wait lets it go, so the
    // push below, which takes the lock, comes once every taker waits.
    ASSERT_TRUE(QVTest::conditionAwait([&] { return CountedLock::acquisitions.load() == kTakers; }));
    ASSERT_TRUE(queue.push(1, 0.0));
    ASSERT_TRUE(QVTest::conditionAwait([&] { return taken.load() == 1; }));
    const int pushAndTaker = 2;
    if (uniform) {
      // Time for a wake-up of the others to show, were there one.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_LT(CountedLock::acquisitions.load() - kTakers - pushAndTaker, kTakers - 1);
    } else {
      EXPECT_TRUE(QVTest::conditionAwait(
          [&] { return CountedLock::acquisitions.load() - kTakers - pushAndTaker >= kTakers - 1; }));
    }
    for (int t = 1; t < kTakers; ++t)
      ASSERT_TRUE(queue.push(t, 0.0));
    for (auto& thread : threads)
      thread.join();
    EXPECT_EQ(taken.load(), kTakers);
  }
}

// A uniform taker whose time-out runs out just as a push wakes it: the element goes to it or to
// the other taker waiting, never sits beside a taker asleep. The impatient taker waits first (the
// one a single wake-up is likelier to reach), and the push lands at random points around the end
// of its wait, many rounds over.
TEST(LimitedQueue, UniformTakerTimingOutAsItIsWokenLeavesNoElementBehind) {
  using Queue = QV::LimitedQueue<int, QV::FairLock>;
  Queue queue("", 0, false, Queue::Takers::Uniform);
  const Queue::Filter any = [](const int&) { return true; };
  std::mt19937 random(7);
  constexpr int kRounds = 300;
  constexpr double kImpatientWaitMs = 0.5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> impatientGot{false};
    std::atomic<bool> patientGot{false};
    std::thread impatient([&] {
      int item = 0;
      impatientGot = queue.pop(item, kImpatientWaitMs, any);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::thread patient([&] {
      int item = 0;
      patientGot = queue.pop(item, kLongWaitMs, any);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(250 + random() % 500));
    ASSERT_TRUE(queue.push(2 * round, 0.0));
    impatient.join();
    // The patient taker gets the element the impatient one left, or this one.
    if (impatientGot) {
      ASSERT_TRUE(queue.push(2 * round + 1, 0.0));
    }
    const bool arrived = QVTest::conditionAwait([&] { return patientGot.load(); }, 5000.0);
    if (!arrived)
      queue.close();  // releases the patient taker
    patient.join();
    ASSERT_TRUE(arrived) << "an element was left while the patient taker slept";
  }
}

// Producers and consumers that give up their waits at random points (none, a few microseconds,
// a fraction of a millisecond, longer) and try again, at a queue of two places: every item
// arrives exactly once, for either kind of takers.
TEST(LimitedQueue, ProducersAndConsumersWithRandomTimeOutsLoseNothing) {
  using Queue = QV::LimitedQueue<int, QV::FairLock>;
  constexpr int kProducers = 3;
  constexpr int kItems = 1500;
  constexpr int kConsumers = 4;
  constexpr int kTotal = kProducers * kItems;
  const double timeOutsMs[] = {0.0, 0.005, 0.05, 0.3, 2.0};
  for (const Queue::Takers takers : {Queue::Takers::Choosing, Queue::Takers::Uniform}) {
    SCOPED_TRACE(takers == Queue::Takers::Uniform ? "uniform takers" : "choosing takers");
    Queue queue("", 2, false, takers);
    const Queue::Filter any = [](const int&) { return true; };
    std::vector<std::atomic<int>> arrivals(kTotal);
    std::atomic<int> received{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto inTime = [&] { return std::chrono::steady_clock::now() < deadline; };
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c)
      threads.emplace_back([&, c] {
        std::mt19937 random(100 + c);
        int item = 0;
        while (received.load() < kTotal && inTime()) {
          // One consumer waits without limit, so the last items need no retry to arrive.
          const double timeOutMs = c == 0 ? -1.0 : timeOutsMs[random() % 5];
          if (queue.pop(item, timeOutMs, any)) {
            arrivals[item].fetch_add(1);
            received.fetch_add(1);
          }
        }
      });
    for (int p = 0; p < kProducers; ++p)
      threads.emplace_back([&, p] {
        std::mt19937 random(p);
        for (int i = 0; i < kItems && inTime(); ++i)
          while (!queue.push(p * kItems + i, timeOutsMs[random() % 5]) && inTime()) {
          }
      });
    EXPECT_TRUE(QVTest::conditionAwait([&] { return received.load() == kTotal; }, 60000.0));
    // Releases the consumer that waits without limit, whatever was lost.
    queue.close();
    for (auto& thread : threads)
      thread.join();
    for (int i = 0; i < kTotal; ++i)
      ASSERT_EQ(arrivals[i].load(), 1) << "item " << i;
  }
}

// popBest: selection by score.

TEST(LimitedQueuePopBest, SelectsByScore) {
  const struct {
    const char* what;
    std::vector<int> scores;  // score of element i; elements are 0, 1, 2, ...
    int selected;             // -1: none
  } cases[] = {
      {"nothing eligible", {0, 0, 0}, -1},
      {"negative scores other than -1 never select", {-2, 0, -5}, -1},
      {"equal scores keep the earliest", {1, 1, 1}, 0},
      {"highest score wins", {1, 3, 2}, 1},
      {"a later higher score wins", {2, 0, 3}, 2},
      {"-1 selects at once", {5, -1, 9}, 1},
      {"-1 at the front", {-1, 7}, 0},
      {"only the last is eligible", {0, 0, 4}, 2},
  };
  for (const auto& c : cases) {
    IntQueue queue("", 0, false);
    for (size_t i = 0; i < c.scores.size(); ++i)
      ASSERT_TRUE(queue.push(static_cast<int>(i), 0.0));
    int out = -100;
    const bool taken = queue.popBest(
        out, [&](const int& candidate, const int&, int) { return c.scores[candidate]; }, 0.0);
    std::vector<int> rest = drain(queue);
    std::vector<int> expectedRest;
    for (size_t i = 0; i < c.scores.size(); ++i)
      if (static_cast<int>(i) != c.selected)
        expectedRest.push_back(static_cast<int>(i));
    EXPECT_EQ(taken, c.selected >= 0) << c.what;
    if (c.selected >= 0) {
      EXPECT_EQ(out, c.selected) << c.what;
    }
    EXPECT_EQ(rest, expectedRest) << c.what;
  }
}

TEST(LimitedQueuePopBest, PassesTheBestSoFarToTheScore) {
  IntQueue queue("", 0, false);
  for (int value : {10, 11, 12, 13})
    ASSERT_TRUE(queue.push(value, 0.0));
  const std::map<int, int> scores = {{10, 0}, {11, 2}, {12, 1}, {13, 3}};
  std::vector<std::tuple<int, int, int>> calls;
  int out = 0;
  ASSERT_TRUE(queue.popBest(
      out,
      [&](const int& candidate, const int& best, int bestScore) {
        calls.emplace_back(candidate, best, bestScore);
        return scores.at(candidate);
      },
      0.0));
  EXPECT_EQ(out, 13);
  // While nothing is selected the front stands in as the best element.
  const std::vector<std::tuple<int, int, int>> expected = {{10, 10, 0}, {11, 10, 0}, {12, 11, 2}, {13, 11, 2}};
  EXPECT_EQ(calls, expected);
}

TEST(LimitedQueuePopBest, ClosedQueueGivesNothing) {
  IntQueue queue("", 0, false);
  ASSERT_TRUE(queue.push(1, 0.0));
  ASSERT_TRUE(queue.push(2, 0.0));
  queue.close();
  int out = 0;
  EXPECT_FALSE(queue.popBest(out, [](const int&, const int&, int) { return 1; }, -1.0));
  EXPECT_EQ(out, 0);
  EXPECT_EQ(drain(queue), (std::vector<int>{1, 2}));
}

TEST(LimitedQueuePopBest, NothingSelectableWaitsAsTheTimeOutSays) {
  const struct {
    double timeoutMs;
    double minimumMs;
  } cases[] = {{0.0, 0.0}, {kNaN, 0.0}, {25.0, 25.0}};
  for (const auto& c : cases) {
    IntQueue queue("", 0, false);
    ASSERT_TRUE(queue.push(1, 0.0));
    int out = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(queue.popBest(out, [](const int&, const int&, int) { return 0; }, c.timeoutMs));
    EXPECT_GE(QVTest::msSince(start), c.minimumMs);
    EXPECT_EQ(drain(queue), (std::vector<int>{1}));
  }
}

// The waiter has scored the queue under its lock before the test changes it, so it is blocked.
TEST(LimitedQueuePopBest, WaiterIsWokenByPushesAndClose) {
  enum Action { Push, Close, DropOldestPush };
  const struct {
    const char* what;
    Action action;
    double timeoutMs;
    bool taken;
  } cases[] = {
      {"push, unlimited", Push, -1.0, true},
      {"push, bounded", Push, kLongWaitMs, true},
      {"close, unlimited", Close, -1.0, false},
      {"close, bounded", Close, kLongWaitMs, false},
      {"drop-oldest push, bounded", DropOldestPush, kLongWaitMs, true},
  };
  for (const auto& c : cases) {
    IntQueue queue("", 2, c.action == DropOldestPush);
    ASSERT_TRUE(queue.push(1, 0.0));
    ASSERT_TRUE(queue.push(2, 0.0));
    std::atomic<int> calls{0};
    bool taken = !c.taken;
    int out = 0;
    std::thread consumer([&] {
      taken = queue.popBest(
          out,
          [&](const int& candidate, const int&, int) {
            calls.fetch_add(1);
            return candidate == 3 ? 1 : 0;
          },
          c.timeoutMs);
    });
    ASSERT_TRUE(QVTest::conditionAwait([&] { return calls.load() > 0; })) << c.what;
    const auto start = Clock::now();
    if (c.action == Close) {
      queue.close();
    } else if (c.action == Push) {
      int front = 0;
      ASSERT_TRUE(queue.pop(front, 0.0, [](const int&) { return true; }));
      ASSERT_TRUE(queue.push(3, 0.0));
    } else {
      EXPECT_FALSE(queue.push(3, 0.0));
    }
    consumer.join();
    EXPECT_EQ(taken, c.taken) << c.what;
    EXPECT_EQ(out, c.taken ? 3 : 0) << c.what;
    EXPECT_LT(QVTest::msSince(start), kLongWaitMs / 2) << c.what;
  }
}
