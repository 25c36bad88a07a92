// Simulated Hailo devices and models for the agent's tests: device lists and HEF descriptions
// written to a temporary folder, tasks and their deliveries.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hailo_plugin_impl.h"
#include "hailort_standin.h"

namespace QVTest {

using HailoParams = QV::ModelParams<QV::ModelParamsReadAccess, 0>;

inline nlohmann::json hailoDevice(const std::string& id, const std::string& architecture) {
  return {{"id", id},
          {"architecture", architecture},
          {"board_name", "Board " + id},
          {"serial_number", "SN-" + id},
          {"part_number", "PN-1"},
          {"product_name", "Product " + architecture},
          {"firmware", {4, 20, 1}}};
}

// A folder of HEF files with their descriptions, removed with the object.
class HailoModelFolder {
 public:
  HailoModelFolder() {
    folder = std::filesystem::temp_directory_path() /
             ("qv_hailo_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
              std::to_string(counter()++));
    std::filesystem::create_directories(folder);
  }
  ~HailoModelFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  HailoModelFolder(const HailoModelFolder&) = delete;
  HailoModelFolder& operator=(const HailoModelFolder&) = delete;

  std::string add(const std::string& name, const nlohmann::json& description) {
    const std::string path = (folder / (name + ".hef")).string();
    std::ofstream(path) << "HEF";
    std::ofstream(path + ".json") << description.dump();
    return path;
  }
  // The model's files replaced by renaming new ones over them (new inodes), as an installer does.
  std::string replace(const std::string& name, const nlohmann::json& description) {
    const std::string path = (folder / (name + ".hef")).string();
    std::ofstream(path + ".new") << "HEF";
    std::ofstream(path + ".json.new") << description.dump();
    std::filesystem::rename(path + ".new", path);
    std::filesystem::rename(path + ".json.new", path + ".json");
    return path;
  }
  std::string pathGet(const std::string& name) const { return (folder / name).string(); }

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }
  std::filesystem::path folder;
};

// One NHWC uint8 input of 2x2x3 and two outputs: NC uint8 of 8 features and NHWC float32 of
// 1x1x4.
inline nlohmann::json hailoSmallModel(int delayMs = 1, int queueSize = 2) {
  return {{"async_queue_size", queueSize},
          {"delay_ms", delayMs},
          {"inputs", {{{"name", "in"}, {"type", "UINT8"}, {"order", "NHWC"}, {"shape", {2, 2, 3}}}}},
          {"outputs",
           {{{"name", "classes"}, {"type", "UINT8"}, {"order", "NC"}, {"shape", {1, 1, 8}},
             {"quant", {{"scale", 0.5}, {"zero_point", 3.7}}}},
            {{"name", "boxes"}, {"type", "FLOAT32"}, {"order", "NHWC"}, {"shape", {1, 1, 4}}}}}};
}

inline std::shared_ptr<const HailoParams> hailoParams(const nlohmann::json& json = nlohmann::json::object()) {
  return std::make_shared<const HailoParams>(json);
}

// Deliveries of tasks, in arrival order; callbacks may come from any thread.
class HailoDeliveries {
 public:
  struct Delivery {
    QV::RuntimeAgentIf::TensorContainer outputs;
    QV::RuntimeAgentIf::TaskInfo info;
  };

  QV::AsyncResultCallback callbackMake() {
    return [this](QV::RuntimeAgentIf::TensorContainer&& outputs, QV::RuntimeAgentIf::TaskInfo&& info) {
      std::lock_guard<std::mutex> lock(mutex);
      list.push_back({std::move(outputs), std::move(info)});
      arrived.notify_all();
    };
  }
  bool await(size_t count, double limitMs = 20000.0) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::duration<double, std::milli>(limitMs),
                            [&] { return list.size() >= count; });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return list.size();
  }
  Delivery& at(size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    return list.at(index);
  }

 private:
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Delivery> list;
};

inline QV::BasicTensor hailoInput(uint8_t seed, std::vector<size_t> shape = {1, 2, 2, 3}) {
  QV::BasicTensor tensor(0, "in", shape, QV::QV_UINT8, QV::QuantParams{});
  for (size_t i = 0; i < tensor.byteSizeGet(); ++i)
    static_cast<uint8_t*>(tensor.data)[i] = static_cast<uint8_t>(seed + i);
  return tensor;
}

inline QV::AsyncTaskPtr hailoTask(const std::string& modelPath, std::shared_ptr<const HailoParams> params,
                                  std::vector<QV::BasicTensor> inputs, QV::AsyncResultCallback callback,
                                  int frame = 0) {
  auto task = std::make_shared<QV::AsyncTask>();
  task->modelPath = modelPath;
  task->modelParams = std::move(params);
  task->inputs = std::move(inputs);
  task->taskInfo.frame = frame;
  task->taskInfo.job = 1;
  task->resultCallback = std::move(callback);
  return task;
}

inline size_t hailoVDevicesCreated() {
  size_t count = 0;
  for (const hailort::standin::VDeviceRequest& request : hailort::standin::vdeviceRequestsGet())
    count += request.status == HAILO_SUCCESS ? 1 : 0;
  return count;
}

// Starts one frame of one input made from seed on the handler.
inline void hailoFrameStart(QV::HailoDeviceHandler& handler, const std::string& modelPath,
                            std::shared_ptr<const HailoParams> params, uint8_t seed, HailoDeliveries& deliveries,
                            int frame = 0) {
  std::vector<QV::BasicTensor> inputs;
  inputs.push_back(hailoInput(seed));
  handler.forwardAsync(hailoTask(modelPath, std::move(params), std::move(inputs), deliveries.callbackMake(), frame));
}

// Resets the simulation around each test and gives it two HAILO8 devices and one HAILO8L.
class HailoStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hailort::standin::reset();
    devicesSet({hailoDevice("0000:01:00.0", "HAILO8"), hailoDevice("0000:02:00.0", "HAILO8L"),
                hailoDevice("0000:03:00.0", "HAILO8")});
  }
  void TearDown() override {
    // Nothing of one test may complete into the next.
    for (int i = 0; i < 2000 && hailort::standin::inferencesPendingGet() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    hailort::standin::reset();
  }
  // One device in braces is that device's object, not a list of it.
  static void devicesSet(const nlohmann::json& devices, bool service = false) {
    const nlohmann::json list = devices.is_array() ? devices : nlohmann::json::array({devices});
    hailort::standin::devicesSet(nlohmann::json{{"multi_process_service", service}, {"devices", list}}.dump());
  }

  HailoModelFolder models;
};

}  // namespace QVTest
