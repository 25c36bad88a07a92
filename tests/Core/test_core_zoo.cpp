// The core system's own zoo keeper, wired to the system: a cloud model its keeper fetched is the one
// a runtime runs, and the management command reaches the system's agent cache. The zoo itself is
// tested on fakes of the core in tests/Core/model_zoo.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_job_support.h"
#include "core_test_support.h"
#include "model_zoo/cloud_stand_in.h"
#include "qv_core_runtime_async.h"
#include "qv_core_system.h"
#include "qv_env_override.h"
#include "qv_model_zoo_cloud.h"
#include "qv_server_zoo.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kCoreZooCloudName = "org/zoo/det";

class ModelZooCloudTest : public ::testing::Test {
 protected:
  // Tests run in one process share its application data folder: each starts from an empty cache.
  void SetUp() override {
    for (const auto& item : fs::directory_iterator(m_system->zooKeeper.cloudZooGet()->cacheDirectoryGet()))
      fs::remove_all(item.path());
    m_service.scriptSet(
        {{"models", {{kCoreZooCloudName, {{"checksum", "v1"}, {"archive", QVTest::dummyArchiveMake("det", "v1")}}}}},
         {"rules", json::array()}});
  }

  QVTest::PluginsExcluded m_noPlugins;
  std::shared_ptr<QV::CoreSystem> m_system = QV::CoreSystem::instance();
  QVTest::CloudStandIn m_service;
};

TEST_F(ModelZooCloudTest, TheKeeperAlwaysChecksAndTheRuntimeRunsTheCachedModel) {
  QV::ModelZooKeeper& keeper = m_system->zooKeeper;
  const json request = {{"name", kCoreZooCloudName},
                        {"config", {{"CloudURL", m_service.urlGet()}, {"CloudToken", "tok"}}}};
  EXPECT_EQ(QV::ModelZooKeeper::modelInfoGet(request, nullptr, keeper.cloudZooGet())->CloudModelName_get(0),
            kCoreZooCloudName);
  QV::ModelZooKeeper::modelInfoGet(request, nullptr, keeper.cloudZooGet());
  EXPECT_EQ(m_service.countGet("check"), 2u);
  EXPECT_EQ(m_service.countGet("download"), 1u);

  // The runtime's own collection names only the model; the configured address finds it.
  const QVTest::EnvOverride address("QV_CLOUD_URL", m_service.urlGet());
  QVTest::ResultLog log;
  {
    QV::CoreRuntimeAsync runtime(
        json({{"CloudModelName", kCoreZooCloudName}}).dump(),
        [&log](json&& result, const std::string& info) { log.add(std::move(result), info); }, 0, QVTest::kJobWaitMs,
        true);
    std::vector<QV::BasicTensor> frame = QVTest::textFrame("[3, 4]");
    ASSERT_TRUE(runtime.predict(frame, "cloud"));
    runtime.wait();
  }
  ASSERT_EQ(log.sizeGet(), 1u);
  EXPECT_EQ(log.entriesGet()[0].result, json::parse("[3, 4]"));
  EXPECT_EQ(m_service.countGet("check"), 3u);  // update-if-newer asked once
  EXPECT_EQ(m_service.countGet("download"), 1u);
}

TEST(CoreSystemZoo, ManagementReportsAndClearsTheSystemsAgentCache) {
  const QVTest::PluginsExcluded noPlugins;
  const std::shared_ptr<QV::CoreSystem> system = QV::CoreSystem::instance();
  const json report = QV::zooManage(system->zooKeeper, {{"cache_dump", nullptr}});
  for (const char* key : {"TotalSystemMemory_MB", "CurrentlyUsedMemory_MB", "AgentCacheSize", "AgentList"})
    EXPECT_TRUE(report.contains(key)) << key;

  // An agent left in the cache by a finished job goes with the rescan.
  QV::CoreAgentCache& cache = system->agentCache;
  ASSERT_NE(cache.agentAcquire(1, {"DUMMY", "DUMMY", 1, 77}, json::object(), "m.bin", -1, 0), nullptr);
  cache.agentRelease({"DUMMY", "DUMMY", 1, 77}, false);
  EXPECT_EQ(QV::zooManage(system->zooKeeper, {{"cache_dump", true}}).at("AgentCacheSize"), 1);
  const json both = QV::zooManage(system->zooKeeper, {{"rescan", nullptr}, {"cache_dump", 0}});
  EXPECT_EQ(both.at("AgentCacheSize"), 0);
  EXPECT_EQ(cache.cacheDump().at("AgentCacheSize"), 0);
}

}  // namespace
