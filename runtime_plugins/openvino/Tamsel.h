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

// OpenVINO's name of one device: the type, a dot and OpenVINO's id ("GPU.1"); the bare type for
// an empty id, which OpenVINO gives a type that has a single device.
std::string concreteDeviceNameMake(const std::string& deviceType, const std::string& id);

// A lease of one infer request of the entry. It holds the entry weakly: a request of an entry that
// is gone has no pool to go back to.
RequestLease requestLeaseMake(const std::weak_ptr<ModelCacheEntry>& entry, size_t index);

class OpenVinoDeviceHandler : public DeviceHandlerBase {
 public:
  // versionHeld: whether a live agent of the runtime holds a version of a model's files.
  OpenVinoDeviceHandler(std::string deviceType, size_t deviceIndex, std::string deviceName,
                        std::shared_ptr<ov::Core> core,
                        OpenVinoModelContextManager::VersionHeld versionHeld = OpenVinoModelContextManager::VersionHeld());
  ~OpenVinoDeviceHandler() override = default;

  void forwardAsync(const AsyncTaskPtr& task) override;
  void inferenceLoopCleanup() override;
  // Waits up to 2500 ms until no inference of this device is in flight; true when none is.
  // Name kept as callers know it; not to be renamed.
  bool waitUntilIdle();

  // What one started inference needs at its completion. The completion may run after the
  // handler is gone (a shutdown that stopped waiting), so it owns everything it touches; the
  // request it is registered with keeps it until the request starts again, but not the frame.
  struct Completion {
    Completion(AsyncTaskPtr task, InFlightToken inFlight, RequestLease request, std::weak_ptr<ModelCacheEntry> entry,
               bool dynamicOutputs)
        : frame(std::move(task), std::move(inFlight), std::move(request)),
          entry(std::move(entry)),
          dynamicOutputs(dynamicOutputs) {}

    AsyncCompletion frame;  // the task, the lease of its infer request, its in-flight token
    std::weak_ptr<ModelCacheEntry> entry;
    bool dynamicOutputs;
  };
  // Runs on OpenVINO's completion thread: delivers the frame exactly once, as a result or as an
  // error result, and then counts it out of the device's in-flight number.
  static void callback(Completion& completion, std::exception_ptr failure);

  OpenVinoModelContextManager& contextManagerGet() { return contextManager; }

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
  std::vector<std::string> modelFilesGet(const std::string& modelPath) const override;
  // OpenVINO reads the model's files by their paths.
  bool modelBytesUsed() const override { return false; }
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
