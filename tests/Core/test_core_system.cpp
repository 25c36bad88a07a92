// The core system's lifetime: one instance for concurrent callers, what construction starts, a
// failed construction, teardown on the last reference (also on a pool worker or a plug-in's
// callback thread) with plug-ins really unloaded, and the task runner's worker count.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_test_support.h"
#include "qv_core_system.h"
#include "qv_core_thread_marks.h"
#include "qv_model_parameters.h"
#include "qv_relocated_test.h"
#include "qv_test_errors.h"

using nlohmann::json;
using QV::CoreAgentCache;
using QV::CoreSystem;
using QV::RuntimeAgentIf;

namespace {

// Exercises the lifetime of the shared core system through outside effects: thread counts by name,
// weak references that expire, raised errors, and the event list and memory mapping of a fake
// plug-in. A typical test takes the system from instance(), gives it an agent or a pool task,
// drops the last reference and checks what is gone. A further instance() call then proves that a
// new system can be built, and where the teardown runs on another thread it also waits for that to
// end. Promises and futures fix the order between the test thread and the workers or callbacks.
constexpr auto kLongWait = std::chrono::seconds(20);
// Thread names as the system keeps them: cut to 15 characters.
constexpr const char* kPoolThreadName = "QVThreadPool";
// This name and the two below are exactly 15 characters long, because Linux keeps 15 plus the
// terminating null. The pool's name has 12 and stays whole.
constexpr const char* kSystemPlannerThreadName = "QVAgentCachePla";
constexpr const char* kReporterThreadName = "QVStatusReporte";
constexpr const char* kSimulatedDeviceThreadName = "QVSimulatedDevi";

// The agent and device names must match the cache keys built in both plug-in tests and the
// "FAKE/ASYNC" entry looked up in the device list.
const char* const kAsyncType = R"({"types": [{"agent": "FAKE", "device": "ASYNC", "count": 1, "flags": 7}]})";

// Owns a system reference and reports, from its destructor, once that reference is gone and on
// which kind of thread it went.
struct LastReference {
  // Keeps only a pointer to the promise, so the promise must outlive this object on whatever
  // thread it ends.
  LastReference(std::shared_ptr<CoreSystem> system, std::promise<bool>& dropped)
      : system(std::move(system)), dropped(&dropped) {}
  // The source's pointer is cleared so that its destructor reports nothing. A second set_value on
  // the same promise would throw, and out of a destructor that ends the process.
  LastReference(LastReference&& other) noexcept : system(std::move(other.system)), dropped(other.dropped) {
    other.dropped = nullptr;
  }
  ~LastReference() {
    if (dropped == nullptr)
      return;
    // The mark belongs to the running thread, so it is read here, where the reference is dropped,
    // and not by the test that waits.
    const bool marked = QV::coreThreadIsMarked();
    // Reset comes before set_value: a waiter that sees the promise fulfilled can then rely on this
    // reference being gone and check that its weak pointer has expired.
    system.reset();
    dropped->set_value(marked);
  }

  std::shared_ptr<CoreSystem> system;
  std::promise<bool>* dropped;
};

class CoreSystemTest : public ::testing::Test {
 protected:
  // Built before the test body and destroyed after it, so it also covers the release of system
  // references that are locals of the body.
  QVTest::PluginsExcluded m_noPlugins;
};

}  // namespace

TEST(CoreTaskRunner, HalfTheHardwareThreadsAndAtLeastTwoWorkers) {
  // The rule is max(2, hardware / 2) with integer division: 5 gives 2, 7 gives 3, 16 gives 8. Zero
  // is included because hardware_concurrency() may return it when the count is unknown.
  const std::pair<unsigned, size_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {16, 8}};
  for (const auto& [hardware, workers] : cases)
    EXPECT_EQ(QV::CoreTaskRunner::workerCountGet(hardware), workers) << hardware;
}

TEST_F(CoreSystemTest, ConcurrentCallersShareOneSystem) {
  constexpr int kCallers = 8;
  // A starting gate: all callers block on the shared future until set_value, which makes their
  // first calls to instance() likely to overlap.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  // Each future keeps its returned reference until get(), so an early caller's system cannot be
  // torn down before a late caller asks for it.
  std::vector<std::future<std::shared_ptr<CoreSystem>>> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.push_back(std::async(std::launch::async, [start] {
      start.wait();
      return CoreSystem::instance();
    }));
  go.set_value();
  const std::shared_ptr<CoreSystem> first = callers[0].get();
  for (int i = 1; i < kCallers; ++i)
    EXPECT_EQ(callers[i].get(), first);
  EXPECT_EQ(CoreSystem::instance(), first);
}

TEST_F(CoreSystemTest, ConstructionStartsThePoolAndNothingElse) {
  // Both variables are in place before the system is built; even so, no reporter thread may exist
  // after construction.
  QVTest::EnvOverride url("QV_SERVER_PING_URL", "http://127.0.0.1:9/ping");
  QVTest::EnvOverride interval("QV_SERVER_PING_INTERVAL", "1");
  // Counts are taken relative to this one, so pool threads that already exist do not disturb the
  // check. With 8 hardware threads the expected count is poolBefore + 4.
  const size_t poolBefore = QVTest::threadCountNamed(kPoolThreadName);
  std::shared_ptr<CoreSystem> system = CoreSystem::instance();
  const size_t poolStarted = poolBefore + QV::CoreTaskRunner::workerCountGet(std::thread::hardware_concurrency());
  EXPECT_EQ(QVTest::threadCountNamedAwait(kPoolThreadName, poolStarted), poolStarted);
  EXPECT_EQ(QVTest::threadCountNamed(kSystemPlannerThreadName), 0u);
  EXPECT_EQ(QVTest::threadCountNamed(kReporterThreadName), 0u);
  EXPECT_EQ(system->agentCache.cacheDump()["AgentCacheSize"], 0);
  EXPECT_EQ(system->systemInfo(), system->allocator.systemInfo());

  // The first acquisition is what brings up the planner thread: the count was 0 after construction
  // and must be 1 now.
  system->agentCache.agentAcquire(1, {"DUMMY", "DUMMY", 1, 1}, json::object(), "m", -1, 0);
  EXPECT_EQ(QVTest::threadCountNamedAwait(kSystemPlannerThreadName, 1), 1u);
  system->agentCache.agentRelease({"DUMMY", "DUMMY", 1, 1}, true);
  system.reset();
  EXPECT_EQ(QVTest::threadCountNamedAwait(kPoolThreadName, poolBefore), poolBefore);
  EXPECT_EQ(QVTest::threadCountNamedAwait(kSystemPlannerThreadName, 0), 0u);
}

TEST_F(CoreSystemTest, TheSimulatedDeviceRunsUnderItsNameWhileTheSystemLives) {
  const size_t before = QVTest::threadCountNamed(kSimulatedDeviceThreadName);
  std::shared_ptr<CoreSystem> system = CoreSystem::instance();
  // The thread names itself once it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (QVTest::threadCountNamed(kSimulatedDeviceThreadName) == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(QVTest::threadCountNamed(kSimulatedDeviceThreadName), before + 1);
  system.reset();
  // Read once with no polling, so the device thread must already be gone when reset() returns.
  EXPECT_EQ(QVTest::threadCountNamed(kSimulatedDeviceThreadName), before);
}

TEST_F(CoreSystemTest, DroppingTheLastReferenceTearsDownAndTheNextCallBuildsAnew) {
  std::shared_ptr<CoreSystem> system = CoreSystem::instance();
  system->agentCache.agentAcquire(1, {"DUMMY", "DUMMY", 1, 1}, json::object(), "m", -1, 0);
  system->agentCache.agentRelease({"DUMMY", "DUMMY", 1, 1}, true);
  // A weak pointer shows the end of the old system reliably. Comparing addresses would not, since
  // the new system may be allocated at the same place.
  const std::weak_ptr<CoreSystem> old = system;
  system.reset();
  EXPECT_TRUE(old.expired());
  system = CoreSystem::instance();
  EXPECT_EQ(system->agentCache.cacheDump()["AgentCacheSize"], 0);
}

TEST_F(CoreSystemTest, AFailingConstructionRaisesEachTimeUntilTheCauseIsGone) {
  // Every lock folder unusable: the runtime folder, the temporary one and the application data
  // folder's, each a file.
  const std::string notADirectory = QVTest::testRootGet() + "/not-a-directory";
  // A regular file where a folder is expected makes every path below it fail with "Not a
  // directory", even for a privileged user, whom permission bits would not stop.
  std::ofstream(notADirectory) << "file";
  const std::string locks = QV::appDataDirGet() + "locks";
  std::ofstream(locks) << "file";
  {
    QVTest::EnvOverride runtimeDir("XDG_RUNTIME_DIR", notADirectory);
    QVTest::EnvOverride tempDir("TMPDIR", notADirectory);
    // The second attempt shows that a failed construction leaves nothing behind that would change
    // the next call: the same full message must come again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      QVTest::expectRaise<std::runtime_error>(
          [&] { CoreSystem::instance(); },
          "Fail to create mutex 'qv_mutex_DUMMY-DUMMY_0': no lock folder can be used: '" + notADirectory +
              "/quorvan' (XDG_RUNTIME_DIR): Not a directory; '" + notADirectory + "/quorvan-" +
              std::to_string(::geteuid()) + "': Not a directory; '" + locks +
              "' (the application data folder): Not a directory");
    }
  }
  // The environment overrides ended with the block above, and this removes the last obstacle, so
  // the next call can succeed.
  std::filesystem::remove(locks);
  EXPECT_NE(CoreSystem::instance(), nullptr);
}

// The teardown joins the pool's workers: the last reference dropped on one of them hands it to
// a thread of its own.
TEST_F(CoreSystemTest, TheLastReferenceMayBeDroppedOnAPoolWorker) {
  std::shared_ptr<CoreSystem> system = CoreSystem::instance();
  const std::weak_ptr<CoreSystem> old = system;
  std::promise<bool> dropped;
  std::future<bool> result = dropped.get_future();
  {
    // A separate handle keeps the pool object alive through enqueue(): the system is moved into
    // the task, and a worker may drop it before enqueue() returns here.
    const std::shared_ptr<QV::MicroThreadPool> pool = system->taskRunner.poolGet();
    // The task body is empty on purpose. The reference goes when the finished task's closure is
    // destroyed, which happens on the worker.
    pool->enqueue([keep = std::make_shared<LastReference>(std::move(system), dropped)] {});
  }
  ASSERT_EQ(result.wait_for(kLongWait), std::future_status::ready);
  EXPECT_TRUE(result.get()) << "pool workers are marked";
  EXPECT_TRUE(old.expired());
  // Waits for the teardown on the other thread, then builds a new system.
  EXPECT_NE(CoreSystem::instance(), nullptr);
}

// A pool task still running while the system is torn down cannot wait for that teardown (which
// joins it): asking for the system there raises instead.
TEST_F(CoreSystemTest, APoolTaskAskingForTheSystemDuringItsTeardownIsRefused) {
  std::shared_ptr<CoreSystem> system = CoreSystem::instance();
  const std::weak_ptr<CoreSystem> current = system;
  std::promise<void> started;
  std::promise<std::string> outcome;
  // Captures the weak pointer, since a strong one would keep the system alive and the teardown
  // would never begin. The promises are captured by reference and outlive the task because the
  // test waits for the outcome.
  system->taskRunner.poolGet()->enqueue([current, &started, &outcome] {
    started.set_value();
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    // Expiry means the last reference is gone while this worker is still running, so a teardown
    // that joins it cannot have finished. If the deadline passes first, "served" or another text
    // fails the comparison.
    while (!current.expired() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    try {
      CoreSystem::instance();
      outcome.set_value("served");
    } catch (const QVException& e) {
      outcome.set_value(QVTest::errorMessageGet(e));
    }
  });
  // Waits until the task runs, so that the teardown meets a busy worker and not a task still in
  // the queue.
  started.get_future().wait();
  system.reset();
  EXPECT_EQ(outcome.get_future().get(), "The core system is being shut down");
}

// Every plug-in agent is freed through its plug-in before the plug-in is cleaned up and
// unloaded; the next system loads the plug-in again.
TEST(CoreSystemWithPlugins, TeardownFreesAgentsBeforeCleanupAndReallyUnloads) {
  if (!QVTest::testRelocate({{"qv_fake_plugin", "Fake--1.0.qvp", kAsyncType}}))
    return;
  const CoreAgentCache::CacheKey key{"FAKE", "ASYNC", 1, 1};
  std::shared_ptr<CoreSystem> system = CoreSystem::instance();
  EXPECT_TRUE(system->systemInfo()["Devices"].contains("FAKE/ASYNC"));
  system->agentCache.agentAcquire(1, key, json::object(), "model", -1, 0);
  system->agentCache.agentRelease(key, true);
  system.reset();

  std::vector<std::string> events = QVTest::pluginEventsOf("Fake--1.0");
  // Guards the end() - 4 below, which would be undefined for a shorter list.
  ASSERT_GE(events.size(), 4u);
  // Only the last four events are compared, so whatever the plug-in logged earlier does not
  // matter, but the order of the shutdown does.
  EXPECT_EQ(std::vector<std::string>(events.end() - 4, events.end()),
            (std::vector<std::string>{"free", "cleanup", "runtime-stop", "unmapped"}));
  EXPECT_FALSE(QVTest::moduleIsMapped(QVTest::pluginPathGet("Fake--1.0.qvp")));

  system = CoreSystem::instance();
  EXPECT_TRUE(QVTest::moduleIsMapped(QVTest::pluginPathGet("Fake--1.0.qvp")));
  EXPECT_EQ(system->allocator.deviceTableGet().front().nameGet(), "FAKE/ASYNC");
  EXPECT_EQ(system->agentCache.cacheDump()["AgentCacheSize"], 0);
  events = QVTest::pluginEventsOf("Fake--1.0");
  // The event list spans both systems: one mapping for each. A count of 1 would mean that the
  // second system reused a module that had stayed loaded.
  EXPECT_EQ(std::count(events.begin(), events.end(), "mapped HAILORT_CONSOLE_LOGGER_LEVEL=unset"), 2);
}

// A result callback that owns the last reference: it is dropped on the plug-in's own thread,
// which the teardown must neither join nor unload under itself.
TEST(CoreSystemWithPlugins, TheLastReferenceMayBeDroppedOnAPluginCallbackThread) {
  if (!QVTest::testRelocate({{"qv_fake_plugin", "Fake--1.0.qvp", kAsyncType}}))
    return;
  const CoreAgentCache::CacheKey key{"FAKE", "ASYNC", 1, 1};
  std::shared_ptr<CoreSystem> system = CoreSystem::instance();
  const std::weak_ptr<CoreSystem> old = system;
  std::shared_ptr<RuntimeAgentIf> agent = system->agentCache.agentAcquire(1, key, json::object(), "model", -1, 0);
  system->agentCache.agentRelease(key, true);

  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::promise<std::string> delivered;
  std::future<std::string> report = delivered.get_future();
  std::promise<bool> dropped;
  std::future<bool> droppedMarked = dropped.get_future();
  std::vector<QV::BasicTensor> inputs;
  RuntimeAgentIf::TaskInfo info;
  info.frame = 0;
  info.job = 1;
  const json paramsJson = json::object();
  agent->forwardAsync(inputs, info, QV::ModelParamsReadAccess(paramsJson),
                      [keep = std::make_shared<LastReference>(std::move(system), dropped), released, &delivered](
                          RuntimeAgentIf::TensorContainer&& outputs, RuntimeAgentIf::TaskInfo&& task) {
                        // Holds the callback until the test thread has left forwardAsync() and
                        // dropped its agent pointer, so that the closure's reference decides when
                        // the teardown begins.
                        released.wait();
                        std::string text = QV::coreThreadIsMarked() ? "marked" : "unmarked";
                        text += " frame=" + std::to_string(task.frame);
                        // Index 15 needs at least 16 bytes of output. If there is no tensor or no
                        // data, the part is left out and the text comparison fails instead of a
                        // null pointer being read.
                        if (outputs.tensors.size() == 1 && outputs.tensors[0].dataGet<uint8_t>() != nullptr)
                          text += " data=" + std::to_string(outputs.tensors[0].dataGet<uint8_t>()[15]);
                        // Fulfilled while the closure still exists, so this report is ready before
                        // the one from LastReference; the test waits for them in that order.
                        delivered.set_value(text);
                      });
  agent.reset();
  go.set_value();
  ASSERT_EQ(report.wait_for(kLongWait), std::future_status::ready);
  EXPECT_EQ(report.get(), "marked frame=0 data=7");
  ASSERT_EQ(droppedMarked.wait_for(kLongWait), std::future_status::ready);
  EXPECT_TRUE(droppedMarked.get()) << "the callback's last reference went on a marked thread";
  EXPECT_TRUE(old.expired());

  // Waits until the teardown on its own thread has ended.
  system = CoreSystem::instance();
  const std::vector<std::string> events = QVTest::pluginEventsOf("Fake--1.0");
  // Gives the first position of an event, or the list's size if it is absent.
  const auto at = [&events](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  EXPECT_LT(at("callback"), at("free"));
  EXPECT_LT(at("free"), at("cleanup"));
  EXPECT_LT(at("cleanup"), at("unmapped"));
  // Completes the chain: as "unmapped" lies inside the list and the others come before it, all
  // four events are proved present as well as ordered.
  EXPECT_LT(at("unmapped"), static_cast<std::ptrdiff_t>(events.size()));
  EXPECT_EQ(std::count(events.begin(), events.end(), "mapped HAILORT_CONSOLE_LOGGER_LEVEL=unset"), 2);
}
