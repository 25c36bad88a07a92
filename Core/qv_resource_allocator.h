// The device inventory of the process and the arbiter of device use: the plug-ins, the device
// table with the built-in DUMMY type, one named mutex per device, agent creation, device locks,
// system information and device control.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_platform_named_mutex.h"
#include "qv_runtime_device_descriptor.h"
#include "qv_runtime_plugins.h"

namespace QV {

class ModelParamsReadAccess;

// A device's mutex, shared by every process that uses the device type:
// "qv_mutex_" + agent type + "-" + device type + "_" + device number.
struct NamedDeviceMutex {
  std::string name;
  std::unique_ptr<Platform::NamedMutex> handle;
};

// The table and the mutex lists do not change after construction, so every operation may run on
// any thread. Device locks belong to the locking thread: the same thread unlocks them.
class CoreResourceAllocator {
 public:
  // Loads the plug-ins and builds the table; the built-in type gets DummyDevice | extraFlags.
  // Raises std::runtime_error "Fail to create mutex '<name>': <system text>" when a device mutex
  // cannot be made (the plug-ins are unloaded again).
  explicit CoreResourceAllocator(uint64_t extraFlags);
  // Releases the device mutexes the destroying thread holds and unloads the plug-ins. Every
  // agent must be gone before.
  ~CoreResourceAllocator();
  CoreResourceAllocator(const CoreResourceAllocator&) = delete;
  CoreResourceAllocator& operator=(const CoreResourceAllocator&) = delete;

  // The first entry of exactly this pair, or the DUMMY device type under any agent type (a model
  // of the default agent runs on it too; a network client is kept off it by the servers' own
  // check, deviceOverridesCheck). The table size when there is none.
  DeviceTypeIndex deviceTypeIndexGet(const std::string& agentType, const std::string& deviceType) const;

  // Raises IncorrectParameter for an index outside the table.
  RuntimeDeviceType deviceTypeInfoGet(const DeviceTypeIndex& index) const;

  // A new agent the caller owns: the plug-in's (through RuntimeAgentExternal) when the entry
  // has both createRuntimeAgent and freeRuntimeAgent, else the built-in one.
  // Name kept as callers know it; not to be renamed.
  RuntimeAgentIf* createRuntimeAgent(const DeviceTypeIndex& index, const std::string& modelPath) const;

  // Takes the mutexes of the devices in mask for types of concurrency mode 0 (other modes take
  // nothing and return true). Each device waits up to timeout_ms (negative: without limit);
  // false on a time-out, with the devices taken in this call released again.
  bool deviceLock(const DeviceTypeIndex& index, uint64_t mask, double timeout_ms);
  void deviceUnlock(const DeviceTypeIndex& index, uint64_t mask);

  // {"Software Version", "Devices"}: each type's device status as its plug-in reports it.
  nlohmann::json systemInfo();
  // Passes request["args"] to the device control of the maker's own device type.
  nlohmann::json deviceCtrl(const nlohmann::json& request);

  // Whether some device type of the table can run the model.
  bool modelSupportCheck(const ModelParamsReadAccess& params) const;

  const std::vector<RuntimeDeviceDescriptor>& deviceTableGet() const { return m_deviceTable; }
  const std::vector<std::vector<NamedDeviceMutex>>& deviceMutexesGet() const { return m_deviceMutexes; }

 private:
  void deviceMutexesCreate();
  // The entry, after the index and device-count checks every device operation makes.
  const RuntimeDeviceDescriptor& deviceEntryGet(const DeviceTypeIndex& index) const;

  CoreRuntimePlugins m_plugins;
  std::vector<RuntimeDeviceDescriptor> m_deviceTable;
  std::vector<std::vector<NamedDeviceMutex>> m_deviceMutexes;
};

// Unlocks index and mask at the end of a scope.
class DeviceLockGuard {
 public:
  DeviceLockGuard(CoreResourceAllocator& allocator, const DeviceTypeIndex& index, uint64_t mask)
      : m_allocator(allocator), m_index(index), m_mask(mask) {}
  ~DeviceLockGuard() { m_allocator.deviceUnlock(m_index, m_mask); }
  DeviceLockGuard(const DeviceLockGuard&) = delete;
  DeviceLockGuard& operator=(const DeviceLockGuard&) = delete;

 private:
  CoreResourceAllocator& m_allocator;
  DeviceTypeIndex m_index;
  uint64_t m_mask;
};

// The pair itself when it matches one piece of the list (pieces split at ",", ";" and " ";
// "agent/device" with "*" for any name; a piece without "/" means "agent/*"), else two empty
// texts.
std::pair<std::string, std::string> deviceTypeListMatch(const std::string& agentType, const std::string& deviceType,
                                                        const std::string& list);

}  // namespace QV
