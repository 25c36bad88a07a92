// The Hailo agent: the runtime of the plug-in (the devices found, by architecture, and their
// status) and the handler of one physical device, which binds a task's inputs in place and one
// 16384-aligned output block per task and hands the result to the host from the runtime's
// completion thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <hailo/hailort.hpp>

#include "hailo_model_context_manager.h"
#include "qv_plugin_async_support.h"
#include "qv_waitable_counter.h"

namespace QV {

constexpr size_t kHailoOutputAlignment = 16384;

// Offsets of outputs of these byte sizes in one block, each aligned to 16384, and the block's
// size (the end of the last output rounded up; 0 without outputs). Raises on overflow.
std::vector<size_t> hailoOutputOffsetsMake(const std::vector<size_t>& sizes, size_t& bufferSize);
// The shape of an output tensor of the stream; raises for an order it does not support.
std::vector<size_t> hailoOutputShapeGet(const hailo_vstream_info_t& info, const std::string& name, size_t elementSize);
// Checks that the tensor matches the input stream and wraps its data without copying.
// Name kept as callers know it; not to be renamed.
hailort::MemoryView to_hailo_tensor(BasicTensor& tensor, const hailo_vstream_info_t& info);

class HailoDeviceHandler : public DeviceHandlerBase {
 public:
  HailoDeviceHandler(std::string deviceType, size_t deviceIndex);
  ~HailoDeviceHandler() override;

  void forwardAsync(const AsyncTaskPtr& task) override;
  void inferenceLoopCleanup() override;
  // Waits up to 2500 ms until no inference of this device is in flight; true when none is.
  // Name kept as callers know it; not to be renamed.
  bool waitUntilIdle();
  int inFlightGet() const { return inFlight->get(); }
  HailoModelContextManager& contextManagerGet() { return *contextManager; }
  HailoModelContext* currentContextGet() const { return currentContext; }

 private:
  HailoModelContext* currentContext = nullptr;
  // Shared with the completions, which may run after the handler is gone.
  std::shared_ptr<WaitableCounter> inFlight;
  std::unique_ptr<HailoModelContextManager> contextManager;
};

class BrivaneImpl : public AsyncRuntimeBase {
 public:
  BrivaneImpl();
  ~BrivaneImpl() override;

  std::vector<RuntimeDeviceType> getSupportedDeviceTypes() override;
  nlohmann::json getDeviceStatus(const std::string& deviceType) override;
  std::shared_ptr<DeviceHandlerBase> deviceHandlerCreate(const std::string& deviceType, size_t deviceIndex) override;
  // HailoRT reads the HEF file by its path (under the identity check of the context manager).
  bool modelBytesUsed() const override { return false; }
  void initialize() override;
  void enumerateDevices();

 private:
  RuntimeDeviceTypeVector deviceTypes;
  std::unordered_map<std::string, std::vector<std::string>> devicesByArchitecture;
};

}  // namespace QV
