// The agent cache: its memory budget (environment, settings file, the process's own use), each
// concurrency mode's admission by agent and by device, devices locked elsewhere, eviction of idle
// agents, creation failures, dump and clear, and plug-in agents configured once.
#include <gtest/gtest.h>

#include "qv_test_env.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_test_support.h"
#include "qv_agent_cache.h"
#include "qv_file_utilities.h"
#include "qv_lock_holder_client.h"
#include "qv_platform.h"
#include "qv_relocated_test.h"
#include "qv_resource_allocator.h"
#include "qv_test_errors.h"
#include "qv_test_wait.h"
#include "qv_trace.h"

namespace QV {
QV_TRACE_GROUP_DECLARE(CoreAgentCache);
}

using nlohmann::json;
using QV::CoreAgentCache;
using QV::CoreResourceAllocator;
using QV::ErrorCode;
using QV::RuntimeAgentIf;

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr double kLongWaitMs = 20000;
// "QVAgentCachePlanner" as the system keeps it: thread names are cut to 15 characters.
constexpr const char* kPlannerThreadName = "QVAgentCachePla";

CoreAgentCache::CacheKey dummyKey(uint64_t mask, size_t hash) { return {"DUMMY", "DUMMY", mask, hash}; }

const json& noParams() {
  static const json params = json::object();
  return params;
}

bool freeForOtherProcess(int device) {
  return QVTest::lockHolderRun({"mutex", "qv_mutex_DUMMY-DUMMY_" + std::to_string(device), "try", "0"}) == 0;
}

// Acquires on a thread of its own, keeps the agent until told to release, then releases there:
// device locks belong to the thread that took them.
class Holder {
 public:
  Holder(CoreAgentCache& cache, CoreAgentCache::CacheKey key, double timeoutMs)
      : m_thread([this, &cache, key, timeoutMs] {
          std::shared_ptr<RuntimeAgentIf> agent;
          try {
            agent = cache.agentAcquire(7, key, noParams(), "model", timeoutMs, 0);
          } catch (...) {
          }
          m_acquired.set_value(agent);
          m_release.get_future().wait();
          if (agent)
            cache.agentRelease(key, true);
        }) {}
  ~Holder() {
    release();
    m_thread.join();
  }

  // The agent once the acquisition ended (null: it timed out), or false when it did not end
  // within the wait.
  bool agentAwait(std::shared_ptr<RuntimeAgentIf>& agent, double waitMs = kLongWaitMs) {
    if (m_future.wait_for(std::chrono::milliseconds(static_cast<int>(waitMs))) != std::future_status::ready)
      return false;
    agent = m_future.get();
    return true;
  }
  void release() {
    if (!m_released) {
      m_released = true;
      m_release.set_value();
    }
  }

 private:
  std::promise<std::shared_ptr<RuntimeAgentIf>> m_acquired;
  std::future<std::shared_ptr<RuntimeAgentIf>> m_future = m_acquired.get_future();
  std::promise<void> m_release;
  bool m_released = false;
  std::thread m_thread;
};

// A fresh current directory holding qv.json with the given text.
std::unique_ptr<QVTest::CurrentDirectory> settingsDirectoryMake(const std::string& settings) {
  const std::string directory = QVTest::scratchDirectoryMake();
  std::ofstream(directory + "/qv.json") << settings;
  return std::make_unique<QVTest::CurrentDirectory>(directory);
}

class AgentCache : public ::testing::Test {
 protected:
  QVTest::PluginsExcluded m_noPlugins;
};

}  // namespace

TEST(MemoryLimit, EnvironmentValueWithSuffixClampedToOneGiBAndPhysicalMemory) {
  const uint64_t physical = QV::Platform::physicalMemoryGet();
  ASSERT_GT(physical, 0u);
  struct Case {
    const char* value;  // null: unset
    uint64_t expected;
  };
  const Case cases[] = {
      {nullptr, physical},
      {"", physical},
      {"512M", kGiB},
      {"4G", std::min<uint64_t>(4 * kGiB, physical)},
      {"2g", std::min<uint64_t>(2 * kGiB, physical)},
      {"3000000000", std::min<uint64_t>(3000000000ULL, physical)},
      {"1048577k", std::min<uint64_t>(1048577ULL << 10, physical)},
      {"1048576K", kGiB},
      {"abc", kGiB},
      {"2000000000T", std::min<uint64_t>(2000000000ULL, physical)},  // an unknown suffix is ignored
      {"99999999999G", physical},                                    // too large: saturates, never wraps
  };
  for (const Case& c : cases) {
    std::unique_ptr<QVTest::EnvOverride> env;
    if (c.value != nullptr)
      env = std::make_unique<QVTest::EnvOverride>("QV_MEMORY_LIMIT_BYTES", c.value);
    EXPECT_EQ(QV::memoryLimitGet(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(AgentCache, ModeThreeSharesOneAgentAndStartsThePlannerOnFirstUse) {
  CoreResourceAllocator allocator(3);
  const size_t plannersBefore = QVTest::threadCountNamed(kPlannerThreadName);
  {
    CoreAgentCache cache(allocator);
    EXPECT_EQ(QVTest::threadCountNamed(kPlannerThreadName), plannersBefore);
    EXPECT_EQ(cache.budgetGet(), 0u);

    const auto first = cache.agentAcquire(1, dummyKey(1, 5), noParams(), "model", -1, 0);
    Holder second(cache, dummyKey(1, 5), kLongWaitMs);
    std::shared_ptr<RuntimeAgentIf> agent;
    ASSERT_TRUE(second.agentAwait(agent));
    EXPECT_EQ(agent, first);
    EXPECT_EQ(cache.cacheDump()["AgentCacheSize"], 1);
    EXPECT_EQ(QVTest::threadCountNamedAwait(kPlannerThreadName, plannersBefore + 1), plannersBefore + 1);
    EXPECT_GT(cache.budgetGet(), 0u);
    second.release();
    EXPECT_TRUE(cache.agentRelease(dummyKey(1, 5), true));
  }
  EXPECT_EQ(QVTest::threadCountNamedAwait(kPlannerThreadName, plannersBefore), plannersBefore);
}

TEST_F(AgentCache, ModeZeroServesOverlappingDevicesOneHolderAtATime) {
  CoreResourceAllocator allocator(0);
  CoreAgentCache cache(allocator);
  const auto held = cache.agentAcquire(1, dummyKey(1, 1), noParams(), "a", -1, 0);
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(freeForOtherProcess(0));

  struct Case {
    uint64_t mask;
    size_t hash;
    bool served;
  };
  const Case cases[] = {
      {3, 2, false},  // another model on an overlapping mask
      {1, 1, false},  // the same agent
      {2, 3, true},   // devices nobody uses
  };
  for (const Case& c : cases) {
    Holder other(cache, dummyKey(c.mask, c.hash), 100);
    std::shared_ptr<RuntimeAgentIf> agent;
    ASSERT_TRUE(other.agentAwait(agent));
    EXPECT_EQ(agent != nullptr, c.served) << c.mask << "/" << c.hash;
  }

  // A waiting request is served once the holder releases.
  Holder waiting(cache, dummyKey(3, 2), -1);
  std::shared_ptr<RuntimeAgentIf> agent;
  EXPECT_FALSE(waiting.agentAwait(agent, 50));
  EXPECT_TRUE(cache.agentRelease(dummyKey(1, 1), true));
  ASSERT_TRUE(waiting.agentAwait(agent));
  EXPECT_NE(agent, nullptr);
  EXPECT_FALSE(freeForOtherProcess(1)) << "the waiting thread locked its devices";
}

TEST_F(AgentCache, ModesOneAndTwoAdmitByAgentAndByDevice) {
  struct Case {
    uint64_t mode;
    uint64_t mask;
    size_t hash;
    bool served;
  };
  const Case cases[] = {
      {1, 1, 1, false},  // mode 1: the agent in use is not shared
      {1, 1, 2, true},   // another agent on the same devices is fine
      {2, 3, 2, false},  // mode 2: another agent on overlapping devices is not
      {2, 1, 1, true},   // the agent in use is shared
      {2, 2, 2, true},   // devices nobody uses
  };
  for (const Case& c : cases) {
    CoreResourceAllocator allocator(c.mode);
    CoreAgentCache cache(allocator);
    const auto held = cache.agentAcquire(1, dummyKey(1, 1), noParams(), "a", -1, 0);
    Holder other(cache, dummyKey(c.mask, c.hash), 100);
    std::shared_ptr<RuntimeAgentIf> agent;
    ASSERT_TRUE(other.agentAwait(agent));
    EXPECT_EQ(agent != nullptr, c.served) << "mode " << c.mode << ", " << c.mask << "/" << c.hash;
    EXPECT_EQ(agent != nullptr && agent == held, c.served && c.hash == 1);
    cache.agentRelease(dummyKey(1, 1), true);
  }
}

// In mode 2 a job keeps its devices for up to its eager batch size of requests in a row; then a
// request queued before for those devices goes first.
TEST_F(AgentCache, ModeTwoEndsABatchForARequestWaitingForItsDevices) {
  struct Case {
    int eagerBatchSize;
    bool served;
  };
  const Case cases[] = {{1, false}, {8, true}};
  for (const Case& c : cases) {
    CoreResourceAllocator allocator(2);
    CoreAgentCache cache(allocator);
    const json params = {{"DEVICE", json::array({{{"EagerBatchSize", c.eagerBatchSize}}})}};
    const auto key = dummyKey(1, 1);
    ASSERT_NE(cache.agentAcquire(1, key, params, "a", -1, 0), nullptr);

    // Another job's request waits for the same device; the planner's trace tells when it has
    // seen it.
    QVTrace::TracingFacility* facility = QVTrace::tracingFacilityGet();
    facility->flush(true);
    const uint64_t traced = facility->traceFileRead(0, ~uint64_t{0}).size();
    const int level = QV::qvTraceGroup_CoreAgentCache;
    QV::qvTraceGroup_CoreAgentCache = static_cast<int>(QVTrace::TraceLevel::Full);
    auto waiting = std::async(std::launch::async, [&cache] {
      return cache.agentAcquire(2, dummyKey(1, 2), noParams(), "b", -1, 0) != nullptr;
    });
    const auto seen = [facility, traced] {
      facility->flush(true);
      return facility->traceFileRead(traced, ~uint64_t{0}).find("device busy: DUMMY/DUMMY:1, 2") != std::string::npos;
    };
    EXPECT_TRUE(QVTest::conditionAwait(seen));
    QV::qvTraceGroup_CoreAgentCache = level;

    // One that is to be served is given time enough on a loaded machine; one that is not waits
    // out a short time.
    const auto again = cache.agentAcquire(1, key, params, "a", c.served ? kLongWaitMs : 100, 0);
    EXPECT_EQ(again != nullptr, c.served) << "eager batch size " << c.eagerBatchSize;
    cache.agentRelease(key, true);
    if (again)
      cache.agentRelease(key, true);
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(static_cast<int>(kLongWaitMs))), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
  }
}

TEST_F(AgentCache, ARequestThatCannotBeServedAtOnceWithTimeoutZeroGetsNothing) {
  CoreResourceAllocator allocator(0);
  CoreAgentCache cache(allocator);
  ASSERT_NE(cache.agentAcquire(1, dummyKey(1, 1), noParams(), "a", -1, 0), nullptr);
  Holder other(cache, dummyKey(1, 2), 0);
  std::shared_ptr<RuntimeAgentIf> agent;
  ASSERT_TRUE(other.agentAwait(agent));
  EXPECT_EQ(agent, nullptr);
  // The dropped request does not take the devices later.
  EXPECT_TRUE(cache.agentRelease(dummyKey(1, 1), true));
  EXPECT_EQ(cache.cacheDump()["AgentCacheSize"], 1);
}

TEST_F(AgentCache, CreationFailuresReachTheCallerWithTheirText) {
  CoreResourceAllocator allocator(3);
  CoreAgentCache cache(allocator);
  const QVTest::RaisedError failed =
      QVTest::expectRaise([&] { cache.agentAcquire(1, dummyKey(1, 1), noParams(), "FAIL", -1, 0); },
                          ErrorCode::OperationFailed, "Simulated error");
  ASSERT_TRUE(failed.raised);
  EXPECT_EQ(failed.head, "[ERROR]Simulated error (for tests)");

  EXPECT_TRUE(
      QVTest::locationIsIn(failed, "qv_resource_allocator.cpp", "{anonymous}::RuntimeAgentDummy::RuntimeAgentDummy"));
  EXPECT_EQ(cache.cacheDump()["AgentCacheSize"], 0);

  QVTest::expectRaise([&] { cache.agentAcquire(1, {"OPENVINO", "CPU", 1, 1}, noParams(), "m", -1, 0); },
                      ErrorCode::IncorrectParameter, "CoreResourceAllocator: not supported device type 1");
}

TEST_F(AgentCache, DevicesLockedElsewhereTimeOutAndDropTheNewAgent) {
  CoreResourceAllocator allocator(0);
  CoreAgentCache cache(allocator);
  auto holder = QVTest::lockHolderStart({"mutex", "qv_mutex_DUMMY-DUMMY_1", "hold"});
  ASSERT_NE(holder, nullptr);
  QVTest::expectRaise([&] { cache.agentAcquire(1, dummyKey(3, 1), noParams(), "m", 100, 0); }, ErrorCode::Timeout,
                      "Fail to lock device type DUMMY, group 0x3 during 100 ms");
  EXPECT_EQ(cache.cacheDump()["AgentCacheSize"], 0);
  EXPECT_TRUE(freeForOtherProcess(0)) << "device 0 was given back";

  // The same request goes through once the other process is gone.
  QVTest::lockHolderKill(*holder);
  ASSERT_NE(cache.agentAcquire(1, dummyKey(3, 1), noParams(), "m", 100, 0), nullptr);
  EXPECT_TRUE(cache.agentRelease(dummyKey(3, 1), true));
}

TEST_F(AgentCache, ReleasingAKeyWithoutEntryStillUnlocksItsDevices) {
  CoreResourceAllocator allocator(0);
  CoreAgentCache cache(allocator);
  ASSERT_TRUE(allocator.deviceLock(QV::DeviceTypeIndex(0), 2, 0));
  EXPECT_FALSE(cache.agentRelease(dummyKey(2, 9), false));
  EXPECT_TRUE(freeForOtherProcess(1));
}

// With a budget of 0 every creation first evicts the idle agents, least recently used first;
// agents in use stay, or the next request for them would load a second copy.
TEST_F(AgentCache, EvictionBeforeACreationTakesIdleAgentsOnly) {
  const auto cwd = settingsDirectoryMake(R"({"cache_memory_bytes": 0})");
  CoreResourceAllocator allocator(3);
  CoreAgentCache cache(allocator);
  const auto a = cache.agentAcquire(1, dummyKey(1, 1), noParams(), "a", -1, 0);
  EXPECT_EQ(cache.budgetGet(), 0u);
  cache.agentRelease(dummyKey(1, 1), true);
  const auto b = cache.agentAcquire(1, dummyKey(1, 2), noParams(), "b", -1, 0);
  json dump = cache.cacheDump();
  ASSERT_EQ(dump["AgentCacheSize"], 1);
  EXPECT_EQ(dump["AgentList"][0]["ModelPath"], "b");

  // b is in use: a new model does not evict it, and b is still served from the cache.
  const auto c = cache.agentAcquire(1, dummyKey(1, 3), noParams(), "c", -1, 0);
  dump = cache.cacheDump();
  ASSERT_EQ(dump["AgentCacheSize"], 2);
  EXPECT_EQ(dump["AgentList"][0]["ModelPath"], "b");
  EXPECT_EQ(dump["AgentList"][1]["ModelPath"], "c");
  EXPECT_EQ(cache.agentAcquire(1, dummyKey(1, 2), noParams(), "b", -1, 0), b);
}

TEST_F(AgentCache, ABudgetFromTheSettingsFile) {
  const auto cwd = settingsDirectoryMake(R"({"cache_memory_bytes": 123456789012})");
  CoreResourceAllocator allocator(3);
  CoreAgentCache cache(allocator);
  cache.agentAcquire(1, dummyKey(1, 1), noParams(), "a", -1, 0);
  EXPECT_EQ(cache.budgetGet(), 123456789012u);
}

// A budget that is present but unusable is refused, not wrapped around to one that never evicts.
TEST_F(AgentCache, AnUnusableBudgetInTheSettingsFileIsRefused) {
  // The settings, and the JSON library's error that names the file (in its place here "%s").
  const std::pair<const char*, std::string> cases[] = {
      {R"({"cache_memory_bytes": -1})",
       "[json.exception.out_of_range.406] setting \"cache_memory_bytes\" of %s is -1, outside 0 to "
       "18446744073709551615"},
      {R"({"cache_memory_bytes": "1G"})",
       "[json.exception.type_error.302] setting \"cache_memory_bytes\" of %s must be an integer, but is string"},
  };
  for (const auto& [settings, text] : cases) {
    SCOPED_TRACE(settings);
    const auto cwd = settingsDirectoryMake(settings);
    CoreResourceAllocator allocator(3);
    CoreAgentCache cache(allocator);
    std::string expected = text;
    expected.replace(expected.find("%s"), 2, (fs::current_path() / "qv.json").string());
    QVTest::expectRaise<json::exception>([&] { cache.agentAcquire(1, dummyKey(1, 1), noParams(), "a", -1, 0); },
                                         expected);
    EXPECT_EQ(cache.budgetGet(), 0u);
  }
}

// A process that already uses more than half the limit gets no budget, not a wrapped-around one
// under which nothing would ever be evicted.
TEST_F(AgentCache, TheBudgetIsZeroWhenTheProcessAlreadyUsesMoreThanHalfTheLimit) {
  if (QV::Platform::physicalMemoryGet() < 4 * kGiB)
    GTEST_SKIP() << "needs 4 GiB of memory";
  QVTest::EnvOverride limit("QV_MEMORY_LIMIT_BYTES", "1G");
  const std::vector<char> ballast(600u << 20, 1);
  ASSERT_GT(QV::processMemoryUsageGet(), kGiB / 2);
  CoreResourceAllocator allocator(3);
  CoreAgentCache cache(allocator);
  cache.agentAcquire(1, dummyKey(1, 1), noParams(), "a", -1, 0);
  EXPECT_EQ(cache.budgetGet(), 0u);
  EXPECT_EQ(ballast[ballast.size() - 1], 1);
}

TEST_F(AgentCache, DumpListsTheAgentsInKeyOrder) {
  CoreResourceAllocator allocator(3);
  CoreAgentCache cache(allocator);
  json dump = cache.cacheDump();
  EXPECT_EQ(dump["AgentCacheSize"], 0);
  EXPECT_EQ(dump["AgentList"], json::array());
  EXPECT_EQ(dump["TotalSystemMemory_MB"], QV::memoryLimitGet() >> 20);
  EXPECT_TRUE(dump["CurrentlyUsedMemory_MB"].is_number_unsigned());

  const std::string directory = QVTest::scratchDirectoryMake();
  const std::string big = directory + "/big.bin";
  const std::string gone = directory + "/gone.bin";
  std::ofstream(big).close();
  fs::resize_file(big, (3u << 20) + 5);
  std::ofstream(gone) << "x";
  cache.agentAcquire(1, dummyKey(2, 1), noParams(), gone, -1, 0);
  cache.agentAcquire(1, dummyKey(1, 9), noParams(), big, -1, 0);
  fs::remove(gone);

  dump = cache.cacheDump();
  ASSERT_EQ(dump["AgentCacheSize"], 2);
  const json& list = dump["AgentList"];
  EXPECT_EQ(list[0]["ModelPath"], big);
  EXPECT_EQ(list[0]["DeviceMask"], 1);
  EXPECT_EQ(list[0]["ModelSize_MB"], 3);
  EXPECT_EQ(list[0]["AgentType"], "DUMMY");
  EXPECT_EQ(list[0]["DeviceType"], "DUMMY");
  // A model file deleted meanwhile does not break the dump.
  EXPECT_EQ(list[1]["ModelPath"], gone);
  EXPECT_EQ(list[1]["ModelSize_MB"], 0);
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  for (const json& entry : list)
    EXPECT_TRUE(std::regex_match(entry["Timestamp"].get<std::string>(), stamp)) << entry["Timestamp"];
}

// Plug-in agents: configured by the acquiring thread, the synchronous kind with the request's
// own device mask; failures of creation and configuration.
TEST(AgentCacheWithPlugins, PluginAgentsAreConfiguredOnceAndFailuresDropThem) {
  const std::string types = R"({"types": [{"agent": "FAKE", "device": "SYNC", "count": 2, "flags": 3},
                                          {"agent": "FAKE", "device": "ASYNC", "count": 2, "flags": 7}]})";
  if (!QVTest::testRelocate({{"qv_fake_plugin", "Fake--1.0.qvp", types}}))
    return;
  CoreResourceAllocator allocator(0);
  CoreAgentCache cache(allocator);
  const json params = json::parse(R"({"DEVICE": [{"DeviceMask": 3}]})");
  const CoreAgentCache::CacheKey sync{"FAKE", "SYNC", 2, 1};
  const CoreAgentCache::CacheKey async{"FAKE", "ASYNC", 2, 1};
  const auto s = cache.agentAcquire(1, sync, params, "s.bin", -1, 0);
  EXPECT_EQ(cache.agentAcquire(2, sync, params, "s.bin", -1, 0), s);
  cache.agentAcquire(1, async, params, "a.bin", -1, 0);
  const std::vector<std::string> events = QVTest::pluginEventsOf("Fake--1.0");
  EXPECT_EQ(std::count(events.begin(), events.end(), "create s.bin"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "configure s.bin mask=2"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "configure a.bin mask=3"), 1);

  QVTest::expectRaise([&] { cache.agentAcquire(1, {"FAKE", "SYNC", 1, 2}, params, "NULL", -1, 0); },
                      ErrorCode::OperationFailed, "Fail to create runtime agent for device FAKE/SYNC");
  // The plug-in's own text, as it stands.
  const QVTest::RaisedError thrown = QVTest::expectRaise(
      [&] { cache.agentAcquire(1, {"FAKE", "SYNC", 1, 3}, params, "THROW", -1, 0); }, ErrorCode::OperationFailed,
      "agent creation failed");
  EXPECT_EQ(thrown.text, "agent creation failed");

  // A configuration that fails removes the new agent, which goes through its plug-in.
  const json failing = json::parse(R"({"ConfigureFails": true})");
  QVTest::expectRaise<std::runtime_error>(
      [&] { cache.agentAcquire(1, {"FAKE", "SYNC", 1, 4}, failing, "f.bin", -1, 0); }, "configure failed");
  const std::vector<std::string> after = QVTest::pluginEventsOf("Fake--1.0");
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2], "configure f.bin mask=1");
  EXPECT_EQ(after.back(), "free");
  EXPECT_EQ(cache.cacheDump()["AgentCacheSize"], 2);
}

// Clearing by model path compares file names only; an agent a job still holds lives on, and its
// release then finds no entry.
TEST_F(AgentCache, ClearDropsAgentsByModelFileNameOrAll) {
  CoreResourceAllocator allocator(3);
  CoreAgentCache cache(allocator);
  for (const auto& [hash, path] : std::vector<std::pair<size_t, std::string>>{
           {1, "/zoo/x/a.bin"}, {2, "/zoo/y/a.bin"}, {3, "/zoo/x/b.bin"}, {4, "a.bin.old"}}) {
    ASSERT_NE(cache.agentAcquire(1, dummyKey(1, hash), noParams(), path, -1, 0), nullptr);
    if (hash != 2)
      cache.agentRelease(dummyKey(1, hash), false);
  }
  const auto listed = [&cache] {
    std::vector<std::string> paths;
    const json dump = cache.cacheDump();
    for (const json& agent : dump["AgentList"])
      paths.push_back(agent["ModelPath"].get<std::string>());
    return paths;
  };
  cache.cacheClear("/elsewhere/a.bin");
  EXPECT_EQ(listed(), (std::vector<std::string>{"/zoo/x/b.bin", "a.bin.old"}));
  EXPECT_FALSE(cache.agentRelease(dummyKey(1, 2), false));
  cache.cacheClear("");
  EXPECT_EQ(cache.cacheDump()["AgentCacheSize"], 0);
}
