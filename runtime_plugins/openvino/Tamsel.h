// The OpenVINO agent: the runtime of the plug-in (its devices, OpenVINO's compiled-model cache
// directory) and the handler of one OpenVINO device, which binds a task's inputs to an infer
// request without copying, lets OpenVINO write fixed-size outputs straight into the frame's
// output block and hands the result to the host from OpenVINO's completion thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <openvino/openvino.hpp>

#include "openvino_model_context_manager.h"
#include "qv_plugin_async_support.h"
#include "qv_waitable_counter.h"

namespace QV {

// Concrete device names of an OpenVINO device type ("CPU" is always offered, as "CPU" when
// OpenVINO lists none). A machine with an integrated GPU first and further GPUs offers only the
// others. Failures of OpenVINO end the listing silently.
std::vector<std::string> availableDevicesGet(ov::Core& core, const std::string& deviceType);

class OpenVinoDeviceHandler : public DeviceHandlerBase {
 public:
  OpenVinoDeviceHandler(std::string deviceType, size_t deviceIndex, std::string deviceName,
                        std::shared_ptr<ov::Core> core);
  ~OpenVinoDeviceHandler() override = default;

  void forwardAsync(const AsyncTaskPtr& task) override;
  void inferenceLoopCleanup() override;
  // Waits up to 2500 ms until no inference of this device is in flight; true when none is.
  bool waitUntilIdle();

  // What one started inference needs at its completion. The completion may run after the
  // handler is gone (a shutdown that stopped waiting), so it owns everything it touches.
  struct Completion {
    AsyncTaskPtr task;  // taken by the completion: the request keeps no frame alive afterwards
    std::weak_ptr<ModelCacheEntry> entry;
    size_t requestIndex;
    bool dynamicOutputs;
    std::shared_ptr<WaitableCounter> inFlight;
  };
  // Runs on OpenVINO's completion thread: delivers the frame exactly once, as a result or as an
  // error result, and then counts it out of inFlight.
  static void callback(Completion& completion, std::exception_ptr failure);

 private:
  // Started inferences whose completion has not ended yet.
  std::shared_ptr<WaitableCounter> inFlight;
  OpenVinoModelContextManager contextManager;
};

class TamselImpl : public AsyncRuntimeBase {
 public:
  // Prepares the compiled-model cache directory, lists the devices and starts their handlers.
  TamselImpl();
  ~TamselImpl() override;

  std::vector<RuntimeDeviceType> getSupportedDeviceTypes() override;
  nlohmann::json getDeviceStatus(const std::string& deviceType) override;
  std::shared_ptr<DeviceHandlerBase> deviceHandlerCreate(const std::string& deviceType, size_t deviceIndex) override;
  void initialize() override;

 private:
  RuntimeDeviceTypeVector deviceTypes;
  std::unordered_map<std::string, std::vector<std::string>> concreteDevices;
  const std::vector<std::string> noDevices;
  std::shared_ptr<ov::Core> core;
};

}  // namespace QV
