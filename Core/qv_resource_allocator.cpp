/*
 * Keeps one table of device types, the plug-ins' entries first and the built-in DUMMY entry last,
 * and a parallel list of named mutexes, so that a single index finds both a type's functions and
 * its locks. Callers turn an agent and device name into that index, then create agents or lock
 * devices with it. Status and control requests lock the type's addressable devices, call the
 * plug-in, turn its text into JSON and only then free the text and unlock. Model support is
 * decided from the same table, by the model's own pair or by its list of supported types.
 */
#include "qv_resource_allocator.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "qv_error_handling.h"
#include "qv_json_helpers.h"
#include "qv_model_parameters.h"
#include "qv_platform.h"
#include "qv_runtime_agent_external.h"
#include "qv_string_utilities.h"
#include "qv_trace.h"

namespace {

// The agent of the built-in DUMMY device type: it loads and runs nothing; the simulated
// behaviour of that type lives in its pipeline processor.
class RuntimeAgentDummy : public QV::RuntimeAgentIf {
 public:
  explicit RuntimeAgentDummy(const std::string& modelPath) : m_modelPath(modelPath) {
    // The test hook for a failing agent creation.
    if (m_modelPath == "FAIL")
      QV_ERROR(QV::ErrorCode::SimulatedError, "Simulated error");
  }

  void configure(const QV::ModelParamsReadAccess&) override {}

 private:
  std::string m_modelPath;
};

}  // namespace

namespace QV {

QV_TRACE_GROUP_DEFINE(CoreResourceAllocator);

namespace {

constexpr int kBuiltinDeviceCount = 3;
// Device masks are 64 bits wide: devices beyond that can never be named, so they get no mutex.
constexpr int32_t kAddressableDevicesMax = 64;

// A negative count becomes 0 and a count of 100 becomes 64, so the result can size a mutex list
// and bound the shifts of a 64-bit mask.
size_t addressableCountGet(int32_t deviceCount) {
  return static_cast<size_t>(std::clamp(deviceCount, 0, kAddressableDevicesMax));
}

// One bit per device: 3 devices give (1 << 3) - 1 = 7. The case of 64 is separate because shifting
// a 64-bit value by 64 is undefined.
uint64_t fullMaskGet(size_t deviceCount) {
  return deviceCount >= 64 ? ~uint64_t{0} : (uint64_t{1} << deviceCount) - 1;
}

[[noreturn]] void unsupportedTypeRaise(const DeviceTypeIndex& index) {
  QV_ERROR(ErrorCode::IncorrectParameter, "CoreResourceAllocator: not supported device type " + std::to_string(index));
}

// A text a plug-in handed out, released through the same plug-in whatever happens meanwhile.
class PluginText {
 public:
  PluginText(char* text, FreeDeviceStatusFunction release) : m_text(text), m_release(release) {}
  ~PluginText() {
    if (m_text != nullptr && m_release != nullptr)
      m_release(m_text);
  }
  // A copy would release the same text a second time.
  PluginText(const PluginText&) = delete;
  PluginText& operator=(const PluginText&) = delete;

  const char* get() const { return m_text; }

 private:
  char* m_text;
  FreeDeviceStatusFunction m_release;
};

// The plug-in's text as JSON; a missing text is reported as such instead of being read.
nlohmann::json pluginTextParse(const PluginText& text, const std::string& what, const char* functionSignature) {
  if (text.get() == nullptr)
    QV_ERROR(ErrorCode::OperationFailed, "The plugin returned no text for " + what);
  return jsonParse(text.get(), __FILE__, QV_LINE_TEXT, functionSignature);
}

}  // namespace

CoreResourceAllocator::CoreResourceAllocator(uint64_t extraFlags) {
  QV_TRACE_SCOPE(CoreResourceAllocator, "CoreResourceAllocator::constructor", Detailed);
  m_deviceTable = m_plugins.loadPlugins();
  RuntimeDeviceDescriptor builtin;
  builtin.agentType = "DUMMY";
  builtin.deviceType = "DUMMY";
  builtin.deviceCount = kBuiltinDeviceCount;
  builtin.flags = DummyDevice | extraFlags;
  // The table must be complete before the mutexes are made, as they are built from its entries in
  // table order.
  m_deviceTable.push_back(builtin);
  // On failure the members go in reverse order: the mutexes made so far, then the plug-ins.
  deviceMutexesCreate();
}

CoreResourceAllocator::~CoreResourceAllocator() {
  // Only the mutexes this thread owns are released; for the others the call fails harmlessly.
  for (auto& mutexes : m_deviceMutexes)
    for (auto& mutex : mutexes)
      if (mutex.handle)
        mutex.handle->release();
  m_plugins.unloadPlugins();
  m_deviceMutexes.clear();
  m_deviceTable.clear();
}

// Every table entry gets a list, an empty one when it has no devices, so that
// m_deviceMutexes[index] belongs to m_deviceTable[index].
void CoreResourceAllocator::deviceMutexesCreate() {
  m_deviceMutexes.reserve(m_deviceTable.size());
  for (const RuntimeDeviceDescriptor& entry : m_deviceTable) {
    std::vector<NamedDeviceMutex> mutexes;
    const size_t count = addressableCountGet(entry.deviceCount);
    mutexes.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      NamedDeviceMutex mutex;
      // The built-in type's three devices get "qv_mutex_DUMMY-DUMMY_0" to
      // "qv_mutex_DUMMY-DUMMY_2". Processes meet at a device only through equal names, so a change
      // here ends the exclusion against processes that still use the old form.
      mutex.name = "qv_mutex_" + entry.agentType + "-" + entry.deviceType + "_" + std::to_string(i);
      mutex.handle = std::make_unique<Platform::NamedMutex>(mutex.name);
      mutexes.push_back(std::move(mutex));
    }
    m_deviceMutexes.push_back(std::move(mutexes));
  }
}

DeviceTypeIndex CoreResourceAllocator::deviceTypeIndexGet(const std::string& agentType,
                                                         const std::string& deviceType) const {
  for (size_t i = 0; i < m_deviceTable.size(); ++i) {
    const RuntimeDeviceDescriptor& entry = m_deviceTable[i];
    if ((entry.agentType == agentType && entry.deviceType == deviceType) ||
        (entry.deviceType == "DUMMY" && deviceType == "DUMMY"))
      return DeviceTypeIndex(i);
  }
  return DeviceTypeIndex(m_deviceTable.size());
}

// The copy returned is cut down to the RuntimeDeviceType part: the plug-in's function pointers
// stay in the table.
RuntimeDeviceType CoreResourceAllocator::deviceTypeInfoGet(const DeviceTypeIndex& index) const {
  if (index >= m_deviceTable.size())
    unsupportedTypeRaise(index);
  return m_deviceTable[index];
}

RuntimeAgentIf* CoreResourceAllocator::createRuntimeAgent(const DeviceTypeIndex& index,
                                                          const std::string& modelPath) const {
  QV_TRACE_SCOPE(CoreResourceAllocator, "CoreResourceAllocator::createRuntimeAgent", Detailed);
  if (index >= m_deviceTable.size())
    unsupportedTypeRaise(index);
  const RuntimeDeviceDescriptor& entry = m_deviceTable[index];
  // Both are required because RuntimeAgentExternal calls the one in its constructor and the other
  // in its destructor without checking them again.
  if (entry.createRuntimeAgent != nullptr && entry.freeRuntimeAgent != nullptr)
    return new RuntimeAgentExternal(entry, modelPath);
  return new RuntimeAgentDummy(modelPath);
}

// Stricter than deviceTypeInfoGet: an entry without devices is refused too. The reference stays
// usable because the table keeps its size after construction.
const RuntimeDeviceDescriptor& CoreResourceAllocator::deviceEntryGet(const DeviceTypeIndex& index) const {
  if (index >= m_deviceTable.size() || m_deviceTable[index].deviceCount < 1)
    unsupportedTypeRaise(index);
  return m_deviceTable[index];
}

bool CoreResourceAllocator::deviceLock(const DeviceTypeIndex& index, uint64_t mask, double timeout_ms) {
  QV_TRACE_SCOPE(CoreResourceAllocator, "CoreResourceAllocator::deviceLock", Detailed, "type = %d, mask = %llu",
                 static_cast<int>(index), static_cast<unsigned long long>(mask));
  const RuntimeDeviceDescriptor& entry = deviceEntryGet(index);
  // This comes before the mask check, so a mask naming absent devices raises nothing for these
  // types. deviceUnlock makes the same test, which keeps the two symmetrical.
  if ((entry.flags & ConcurrencyMask) != 0)
    return true;
  const size_t count = addressableCountGet(entry.deviceCount);
  // The full mask is a run of ones from bit 0, so one comparison finds any bit above it: with 3
  // devices it is 7, and a mask of 8 (device 3) is refused.
  if (mask > fullMaskGet(count))
    QV_ERROR(ErrorCode::IncorrectParameter,
             "CoreResourceAllocator: device mask " + std::to_string(mask) + " specifies non existent devices");

  // Any negative time becomes -1, and fractions of a millisecond are dropped: 1.9 waits as 1 and
  // 0.5 as 0.
  const double wait = timeout_ms < 0.0 ? -1.0 : std::trunc(timeout_ms);
  std::vector<NamedDeviceMutex>& mutexes = m_deviceMutexes[index];
  uint64_t taken = 0;
  // Devices are taken in ascending order whatever the mask. Two callers with overlapping masks
  // therefore cannot each hold a device that the other is waiting for within this loop.
  for (size_t i = 0; i < count; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    if ((mask & bit) == 0)
      continue;
    bool owned = false;
    try {
      owned = mutexes[i].handle->wait(wait);
    } catch (...) {
      deviceUnlock(index, taken);
      throw;
    }
    if (!owned) {
      // Only the devices in taken go back, not the one that timed out. With mask 5, if device 0 is
      // taken and device 2 times out, taken is 1 and device 0 alone is released.
      deviceUnlock(index, taken);
      return false;
    }
    taken |= bit;
  }
  return true;
}

void CoreResourceAllocator::deviceUnlock(const DeviceTypeIndex& index, uint64_t mask) {
  QV_TRACE_SCOPE(CoreResourceAllocator, "CoreResourceAllocator::deviceUnlock", Detailed, "type = %d, mask = %llu",
                 static_cast<int>(index), static_cast<unsigned long long>(mask));
  const RuntimeDeviceDescriptor& entry = deviceEntryGet(index);
  if ((entry.flags & ConcurrencyMask) != 0)
    return;
  std::vector<NamedDeviceMutex>& mutexes = m_deviceMutexes[index];
  // Counts down from the last device to device 0, the reverse of locking; the test before the
  // decrement lets the unsigned index stop at 0. Mask bits beyond the list are ignored here,
  // whereas deviceLock raises for them.
  for (size_t i = mutexes.size(); i-- > 0;)
    if ((mask & (uint64_t{1} << i)) != 0 && mutexes[i].handle)
      mutexes[i].handle->release();
}

nlohmann::json CoreResourceAllocator::systemInfo() {
  QV_TRACE_SCOPE(CoreResourceAllocator, "CoreResourceAllocator::systemInfo", Detailed);
  // The null turns into an object when the first device type is assigned by name.
  nlohmann::json reply = {{"Software Version", "1.4.0"}, {"Devices", nullptr}};
  for (size_t i = 0; i < m_deviceTable.size(); ++i) {
    const RuntimeDeviceDescriptor& entry = m_deviceTable[i];
    if (entry.deviceCount < 1)
      continue;
    const std::string name = entry.nameGet();
    // Types lacking either function are left out of the reply, except DUMMY, which is listed below
    // without asking a plug-in.
    if (entry.getDeviceStatus != nullptr && entry.freeDeviceStatus != nullptr) {
      const DeviceTypeIndex index(i);
      const uint64_t mask = fullMaskGet(addressableCountGet(entry.deviceCount));
      // Without a time limit a lock cannot time out, so the result is not tested. The guard is
      // made only after the lock succeeded: if deviceLock raises, it has already released what it
      // took.
      deviceLock(index, mask, -1.0);
      DeviceLockGuard guard(*this, index, mask);
      // Declared after the guard and so destroyed before it: the text goes back to the plug-in
      // while the devices are still locked.
      const PluginText text(entry.getDeviceStatus(entry.deviceType.c_str()), entry.freeDeviceStatus);
      reply["Devices"][name] = pluginTextParse(text, "the device status of " + name, __PRETTY_FUNCTION__);
    } else if (entry.deviceType == "DUMMY") {
      nlohmann::json devices = nlohmann::json::array();
      for (int32_t d = 0; d < entry.deviceCount; ++d)
        devices.push_back({{"@Index", d}});
      reply["Devices"][name] = devices;
    }
  }
  return reply;
}

nlohmann::json CoreResourceAllocator::deviceCtrl(const nlohmann::json& request) {
  QV_TRACE_SCOPE(CoreResourceAllocator, "CoreResourceAllocator::devCtrl", Detailed);
  // The later request["args"] reads a const object, where a missing key is not allowed, so its
  // presence is settled here.
  if (!request.is_object() || !request.contains("args"))
    return {{"status", "No valid args"}};
  // The device type is fixed, so a request cannot choose another. A missing type or missing
  // control function gives a status reply, whereas a plug-in that returns no text raises an error.
  const DeviceTypeIndex index = deviceTypeIndexGet("K7R", "ZEPH1");
  if (index >= m_deviceTable.size() || m_deviceTable[index].deviceCount < 1) {
    const nlohmann::json reply = {{"status", "device not found"}};
    QV_WARNING(ErrorCode::IncorrectParameter, reply.dump());
    return reply;
  }
  const RuntimeDeviceDescriptor& entry = m_deviceTable[index];
  if (entry.deviceCtrl == nullptr) {
    const nlohmann::json reply = {{"status", "device control not supported"}};
    QV_WARNING(ErrorCode::IncorrectParameter, reply.dump());
    return reply;
  }
  const uint64_t mask = fullMaskGet(addressableCountGet(entry.deviceCount));
  deviceLock(index, mask, -1.0);
  DeviceLockGuard guard(*this, index, mask);
  // The plug-in receives JSON text, so a plain string keeps its quotes: reset arrives as "reset".
  // The named string keeps the characters alive during the call.
  const std::string args = request["args"].dump();
  const PluginText text(entry.deviceCtrl(args.c_str()), entry.freeDeviceStatus);
  return {{"response", pluginTextParse(text, "the device control of " + entry.nameGet(), __PRETTY_FUNCTION__)}};
}

bool CoreResourceAllocator::modelSupportCheck(const ModelParamsReadAccess& params) const {
  const std::string agent = params.RuntimeAgent_get(0);
  const std::string device = params.DeviceType_get(0);
  const std::string list = params.SupportedDeviceTypes_get(0);
  for (const RuntimeDeviceDescriptor& entry : m_deviceTable) {
    if (entry.agentType == agent && entry.deviceType == device && entry.deviceCount > 0)
      return true;
    // A listed type counts whatever its device count.
    if (!deviceTypeListMatch(entry.agentType, entry.deviceType, list).first.empty())
      return true;
  }
  return false;
}

// ---- free functions ----

std::pair<std::string, std::string> deviceTypeListMatch(const std::string& agentType, const std::string& deviceType,
                                                        const std::string& list) {
  for (const std::string& piece : stringSplit(list, ",; ")) {
    std::vector<std::string> parts = stringSplit(piece, "/");
    if (parts.empty())
      continue;
    if (parts.size() == 1)
      parts.push_back("*");
    // Names are compared exactly, including case, and parts after the second are ignored: "A/B/C"
    // matches as "A/B" does.
    if ((parts[0] == "*" || parts[0] == agentType) && (parts[1] == "*" || parts[1] == deviceType))
      return {agentType, deviceType};
  }
  // modelSupportCheck recognises a failed match by the empty first text.
  return {};
}

}  // namespace QV
