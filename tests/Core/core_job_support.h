// Shared pieces of the tests that run jobs: model-parameter collections, frames made of JSON
// texts, and a collector of delivered results that tests can wait on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_data_stream.h"
#include "qv_tensor_structs.h"

namespace QVTest {

// Far above any wait a passing test needs; only keeps a broken test from hanging.
constexpr double kJobWaitMs = 20000;

// A collection for the DUMMY device type; device settings are merged into DEVICE[0].
inline nlohmann::json dummyModelMake(const nlohmann::json& device = nlohmann::json::object(),
                                     const std::string& modelPath = "dummy.model") {
  nlohmann::json entry = {{"RuntimeAgent", "DUMMY"}, {"DeviceType", "DUMMY"}};
  entry.update(device);
  return {{"ConfigVersion", 11},
          {"DEVICE", nlohmann::json::array({entry})},
          {"MODEL_PARAMETERS", nlohmann::json::array({{{"ModelPath", modelPath}}})}};
}

// A collection for a fake plug-in's device type whose frames are flat byte prompts, so the agent
// receives the frame's bytes as they are.
inline nlohmann::json fakeModelMake(const std::string& deviceType,
                                    const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json model = {{"ConfigVersion", 11},
                          {"DEVICE", {{{"RuntimeAgent", "FAKE"}, {"DeviceType", deviceType}}}},
                          {"PRE_PROCESS", {{{"InputType", "Prompt"}}}},
                          {"MODEL_PARAMETERS", {{{"ModelPath", "/models/fake.bin"}}}}};
  model.update(extra);
  return model;
}

// One byte tensor holding text.
inline QV::BasicTensor textTensor(const std::string& text) {
  QV::BasicTensor tensor(0, "", std::vector<size_t>{text.size()}, QV::QV_UINT8, QV::QuantParams{});
  std::copy(text.begin(), text.end(), static_cast<char*>(tensor.data));
  return tensor;
}

inline std::vector<QV::BasicTensor> textFrame(const std::vector<std::string>& texts) {
  std::vector<QV::BasicTensor> frame;
  for (const std::string& text : texts)
    frame.push_back(textTensor(text));
  return frame;
}

inline std::vector<QV::BasicTensor> textFrame(const std::string& text) {
  return textFrame(std::vector<std::string>{text});
}

// The bytes of a tensor record's "data" (a binary value) as text.
inline std::string recordDataText(const nlohmann::json& record) {
  const auto& bytes = record.at("data").get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// Results as they are delivered, with the frame info or frame number they came with.
class ResultLog {
 public:
  struct Entry {
    nlohmann::json result;
    std::string info;
    int frame = -2;
  };

  void add(nlohmann::json result, std::string info, int frame = -2) {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_entries.push_back({std::move(result), std::move(info), frame});
    }
    m_changed.notify_all();
  }

  // True once count entries arrived (within kJobWaitMs).
  bool await(size_t count, double limitMs = kJobWaitMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::microseconds(static_cast<long long>(limitMs * 1000)),
                              [&] { return m_entries.size() >= count; });
  }

  std::vector<Entry> entriesGet() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_entries;
  }

  size_t sizeGet() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_entries.size();
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Entry> m_entries;
};

// A stream that keeps what reaches it, in arrival order; error reports have frame -1.
class RecordingStream : public QV::CoreDataStreamIf {
 public:
  bool frameRead(std::vector<QV::BasicTensor>&, int*) override { return false; }
  void resultWrite(nlohmann::json& result, int frameNumber) override { log.add(result, std::string(), frameNumber); }

  ResultLog log;
};

// The "msg" of an error result, or the empty text for anything else.
inline std::string errorMessageOf(const nlohmann::json& result) {
  if (result.is_object() && result.value("success", true) == false)
    return result.value("msg", std::string());
  return std::string();
}

}  // namespace QVTest
