// The core as the zoo sees it, faked: the device-support check answers from a table of the runtime
// agent and device type pairs a system has, and the agent cache's commands act on a count of
// cached agents and log their calls (the label registry's clearing too). So the zoo's tests run on the zoo alone.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_model_parameters.h"
#include "qv_model_zoo_base.h"
#include "qv_server_zoo.h"

namespace QVTest {

class FakeCore {
 public:
  // The pairs (RuntimeAgent, DeviceType) whose models the system runs.
  explicit FakeCore(std::set<std::pair<std::string, std::string>> devices = {{"DUMMY", "DUMMY"}})
      : m_devices(std::move(devices)) {}
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  // Valid while this object lives.
  QV::ModelSupportCheck supportCheckGet() {
    return [this](const QV::ModelParamsReadAccess& params) {
      return m_devices.count({params.RuntimeAgent_get(0), params.DeviceType_get(0)}) > 0;
    };
  }
  QV::AgentCacheCommands agentCacheCommandsGet() {
    return {[this] {
              m_calls.push_back("cacheClear");
              agentsCached = 0;
            },
            [this] {
              m_calls.push_back("cacheDump");
              return reportGet();
            },
            [this] { m_calls.push_back("labelsClear"); }};
  }

  // The cache's report as the commands hand it out.
  nlohmann::json reportGet() const { return {{"AgentCacheSize", agentsCached}, {"AgentList", nlohmann::json::array()}}; }

  // The agent cache commands called since the last take, in order.
  std::vector<std::string> cacheCallsTake() { return std::exchange(m_calls, {}); }

  size_t agentsCached = 0;

 private:
  const std::set<std::pair<std::string, std::string>> m_devices;
  std::vector<std::string> m_calls;
};

}  // namespace QVTest
