// Drives the loopback stand-in for the cloud model zoo service (tests/fixtures/qv_cloud_stand_in.py)
// from a test: started on an ephemeral port in its own process, scripted through its state
// folder, read back through its request log, stopped with the object. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../core_test_support.h"
#include "qv_platform_process.h"

namespace QVTest {

constexpr double kStandInWaitMs = 20000;

class CloudStandIn {
 public:
  CloudStandIn() : m_directory(scratchDirectoryMake()) {
    m_child = std::make_unique<QV::Platform::ChildProcess>(
        QV_TEST_PYTHON, std::vector<std::string>{QV_TEST_CLOUD_STAND_IN, "serve", m_directory});
    const std::string portFile = m_directory + "/port";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(kStandInWaitMs));
    while (!std::filesystem::exists(portFile)) {
      if (m_child->wait(0) || std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the cloud stand-in did not start";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_url = "http://127.0.0.1:" + fileRead(portFile);
  }
  ~CloudStandIn() { stop(); }
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  // The service goes away: later requests find no one listening.
  void stop() {
    if (m_child && !m_child->hasEnded()) {
      m_child->signalSend(QV::Platform::ProcessSignal::Kill);
      m_child->wait(kStandInWaitMs);
    }
  }

  const std::string& urlGet() const { return m_url; }

  void scriptSet(const nlohmann::json& script) {
    const std::string path = m_directory + "/script.json";
    std::ofstream(path + ".partial") << script.dump();
    std::filesystem::rename(path + ".partial", path);
  }

  // Every request so far, oldest first.
  std::vector<nlohmann::json> requestsGet() const {
    std::vector<nlohmann::json> requests;
    for (const std::string& line : linesRead(m_directory + "/requests.jsonl"))
      requests.push_back(nlohmann::json::parse(line));
    return requests;
  }

  // Requests of one route ("check" or "download") so far.
  size_t countGet(const std::string& route) const {
    size_t count = 0;
    for (const nlohmann::json& request : requestsGet())
      count += request["route"] == route ? 1 : 0;
    return count;
  }

 private:
  std::string m_directory;
  std::unique_ptr<QV::Platform::ChildProcess> m_child;
  std::string m_url;
};

// The archive spec of a model folder named folder holding files (name to text).
inline nlohmann::json archiveOf(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& [name, text] : files)
    entries.push_back({{"name", folder.empty() ? name : folder + "/" + name}, {"text", text}});
  return {{"entries", entries}};
}

// Writes the archive the spec describes (see the stand-in) to path.
inline void zipMake(const nlohmann::json& spec, const std::string& path) {
  const std::string specFile = path + ".spec.json";
  std::ofstream(specFile) << spec.dump();
  QV::Platform::ChildProcess maker(QV_TEST_PYTHON, {QV_TEST_CLOUD_STAND_IN, "zip", specFile, path});
  ASSERT_TRUE(maker.wait(kStandInWaitMs));
  ASSERT_EQ(maker.exitGet().code, 0);
}

// A cloud model's parameter file for the DUMMY device type, with its model file beside it.
inline nlohmann::json dummyCloudModelMake(const std::string& checksum) {
  return {{"ConfigVersion", 11},
          {"Checksum", checksum},
          {"DEVICE", {{{"RuntimeAgent", "DUMMY"}, {"DeviceType", "DUMMY"}}}},
          {"MODEL_PARAMETERS", {{{"ModelPath", "dummy.model"}}}}};
}

// The archive of a DUMMY cloud model whose model part is folder.
inline nlohmann::json dummyArchiveMake(const std::string& folder, const std::string& checksum) {
  return archiveOf(folder, {{folder + ".json", dummyCloudModelMake(checksum).dump()}, {"dummy.model", checksum}});
}

}  // namespace QVTest
