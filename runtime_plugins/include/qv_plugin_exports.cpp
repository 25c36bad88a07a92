/*
 * Forwards the host's C calls to the one runtime object of this process. Exports that need the
 * runtime fetch it through runtimeInstance, which creates it on demand, and hold their own
 * reference until they return. JSON answers leave as heap texts, device types as records filled in
 * the caller's array. The two free functions work on the pointer alone and never touch the
 * runtime.
 */
#include "qv_plugin_exports.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace QV {

namespace {

// Texts handed to the host live on the C heap that all modules share; freeDeviceStatus frees them.
char* hostTextMake(const nlohmann::json& value) {
  // The host receives JSON text, so a string value arrives with its quotes and a null value as the
  // word null.
  const std::string text = value.dump();
  char* copy = strdup(text.c_str());
  if (copy == nullptr)
    throw std::bad_alloc();
  return copy;
}

}  // namespace

std::shared_ptr<AsyncRuntimeBase> runtimeInstance(bool reset) {
  // Each process its own: a forked child's copy of the parent's runtime has none of its device
  // handler threads, and destroying it would wait for them.
  static Platform::ProcessLocal<std::shared_ptr<AsyncRuntimeBase>> runtimes;
  // A reference to the stored slot, so the reset and the assignment below change what later calls
  // see.
  std::shared_ptr<AsyncRuntimeBase>& instance = runtimes.get();
  if (reset) {
    instance.reset();
    return instance;
  }
  if (!instance)
    instance = pluginRuntimeCreate();
  return instance;
}

}  // namespace QV

extern "C" {

// An export that needs the runtime after this would create a new one.
void cleanupPlugin() { QV::runtimeInstance(true); }

QV::RuntimeAgentIf* createRuntimeAgent(const char* modelPath) {
  const std::shared_ptr<QV::AsyncRuntimeBase> runtime = QV::runtimeInstance(false);
  return runtime->createRuntimeAgent(std::string(modelPath));
}

char* deviceCtrl(const char* request) {
  const std::shared_ptr<QV::AsyncRuntimeBase> runtime = QV::runtimeInstance(false);
  // Malformed text throws here, before the runtime sees a request.
  const nlohmann::json parsed = nlohmann::json::parse(request);
  return QV::hostTextMake(runtime->deviceCtrl(parsed));
}

void freeDeviceStatus(char* text) { std::free(text); }

void freeRuntimeAgent(QV::RuntimeAgentIf* agent) { delete agent; }

char* getDeviceStatus(const char* deviceType) {
  const std::shared_ptr<QV::AsyncRuntimeBase> runtime = QV::runtimeInstance(false);
  return QV::hostTextMake(runtime->getDeviceStatus(std::string(deviceType)));
}

int getNumberOfSupportedDeviceTypes() {
  const std::shared_ptr<QV::AsyncRuntimeBase> runtime = QV::runtimeInstance(false);
  return static_cast<int>(runtime->getSupportedDeviceTypes().size());
}

// The records must already be constructed, because their strings are assigned to. With three types
// and capacity 2, two are written and 2 is returned; getNumberOfSupportedDeviceTypes gives the
// full count.
size_t getSupportedDeviceTypes(QV::RuntimeDeviceType* records, size_t capacity) {
  const std::shared_ptr<QV::AsyncRuntimeBase> runtime = QV::runtimeInstance(false);
  const std::vector<QV::RuntimeDeviceType> types = runtime->getSupportedDeviceTypes();
  const size_t count = std::min(types.size(), capacity);
  for (size_t i = 0; i < count; ++i) {
    records[i].agentType = types[i].agentType;
    records[i].deviceType = types[i].deviceType;
    records[i].deviceCount = types[i].deviceCount;
    // The added bits are 0x3 | 0x4 = 0x7, so the concurrency mode becomes unrestricted whatever
    // the runtime reported, while higher bits survive: 0x8000 becomes 0x8007.
    records[i].flags = types[i].flags | QV::kPluginDeviceFlags;
  }
  return count;
}
}
