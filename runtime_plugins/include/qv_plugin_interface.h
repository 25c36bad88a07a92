// The contract between the core module and its runtime-agent plug-ins: everything that crosses
// the boundary is declared here and nowhere else. Host and plug-ins are built from this header
// with one compiler, one C++ library and one heap, so objects with virtual operations,
// std::string, std::vector, std::function, JSON values and exceptions pass it as they are.
//
// Ownership across the boundary: an agent made by createRuntimeAgent is destroyed only by the
// same plug-in's freeRuntimeAgent; a text returned by getDeviceStatus or deviceCtrl only by its
// freeDeviceStatus; an output block of a TensorContainer by whichever module destroys the
// container (aligned blocks of the C heap that every module shares).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_platform.h"
#include "qv_tensor_structs.h"

namespace QVTrace {
class TracingFacility;
}

namespace QV {

class ModelParamsReadAccess;

// Raised whenever a declaration of this header changes in a way that a plug-in built from the
// old one would misread (a record's layout, an export's signature, the order of the agent's
// virtual operations, the meaning of a flag). The loader refuses a plug-in built for another
// version before it calls anything else of it.
inline constexpr uint32_t kPluginInterfaceVersion = 2;

// The C++ library's string ABI of this build: std::string crosses the boundary, so a plug-in
// built with the other one would corrupt every text it touches.
inline constexpr int kPluginCxxAbi = _GLIBCXX_USE_CXX11_ABI;

// The statistics key of a frame's inference start, in milliseconds of inferenceClockMsGet: the
// host stamps it when it submits the frame, the plug-in again when a device starts the frame, so
// both sides must read the same clock. It never reaches a result: when the result arrives, the
// host replaces it by the elapsed time under kInferenceDurationKey.
inline const std::string kInferenceStartKey = "CoreInferenceStart_ms";
// The statistics key of a frame's inference duration in milliseconds.
inline const std::string kInferenceDurationKey = "CoreInferenceDuration_ms";

// Milliseconds of the steady clock since its epoch: the clock of the inference-time stamp.
inline double inferenceClockMsGet() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Releases a TensorContainer's block. The block may come from another module: the C heap is
// shared, so any module's release is right.
struct _AlignedDeleter {
  virtual void operator()(void* block) const { Platform::alignedFree(block); }
};

// One model loaded for one device type.
class RuntimeAgentIf {
 public:
  // Travels with one asynchronous inference and comes back with its result.
  struct TaskInfo {
    int32_t frame = -1;
    int32_t job = -1;
    int64_t context = 0;  // carried back unchanged; nobody reads it
    nlohmann::json statistics;  // per-frame statistics object, null until the first entry
    std::string error;          // non-empty: the frame failed, with this text
  };

  // The outputs of one asynchronous inference. Tensors whose data lies in `buffer` are views
  // into it (not owned): moving the container keeps them valid, destroying it frees the block
  // once.
  struct TensorContainer {
    std::vector<BasicTensor> tensors;
    std::unique_ptr<void, _AlignedDeleter> buffer;
    size_t bufferSize = 0;
    size_t bufferAlignment = 0;

    TensorContainer() = default;
    TensorContainer(TensorContainer&&) = default;
    TensorContainer& operator=(TensorContainer&&) = default;
    TensorContainer(const TensorContainer&) = delete;
    TensorContainer& operator=(const TensorContainer&) = delete;
  };

  // Called once per frame, on a thread of the agent; must not throw.
  using ResultCallback = std::function<void(TensorContainer&&, TaskInfo&&)>;

  RuntimeAgentIf() = default;
  RuntimeAgentIf(const RuntimeAgentIf&) = delete;
  RuntimeAgentIf& operator=(const RuntimeAgentIf&) = delete;

  // The order of these operations is the layout of the virtual table both sides rely on.
  virtual ~RuntimeAgentIf() = default;

  // Once, before the first inference, with the collection of the job that first acquired the
  // agent; a plug-in agent loads its model here.
  virtual void configure(const ModelParamsReadAccess& params) = 0;

  // Synchronous inference on the calling thread. statistics is the frame's statistics object
  // when measuring, else null.
  virtual std::vector<BasicTensor> forward(std::vector<BasicTensor>& inputs, nlohmann::json* statistics) {
    (void)inputs;
    (void)statistics;
    return {};
  }

  // Starts one inference and returns; the agent calls resultCallback once, later, on its own
  // thread. The agent may take over the inputs and the task information's contents.
  virtual void forwardAsync(std::vector<BasicTensor>& inputs, TaskInfo& taskInfo, const ModelParamsReadAccess& params,
                            ResultCallback resultCallback) {
    (void)inputs;
    (void)taskInfo;
    (void)params;
    (void)resultCallback;
  }

  // The job with this number has ended.
  virtual void jobFinish(int job) { (void)job; }
};

// Bits of RuntimeDeviceType::flags.
enum RuntimeDeviceFlags : uint64_t {
  // Concurrency mode, the two low bits.
  ConcurrencyMask = 0x3,
  // Every use locks the named mutex of each device it uses; one user of overlapping devices.
  ConcurrencyDeviceLocked = 0x0,
  // One user per agent.
  ConcurrencyAgentExclusive = 0x1,
  // One agent per device, a job keeping the devices for an eager batch of its requests.
  ConcurrencyDeviceExclusive = 0x2,
  // No restriction: the plug-in queues and schedules everything itself.
  ConcurrencyUnrestricted = 0x3,
  AsyncAgent = 0x4,       // driven through forwardAsync
  DummyDevice = 0x8000,   // the core's built-in simulated device type
};

// What a plug-in on the asynchronous agent framework adds to every device type it reports.
inline constexpr uint64_t kPluginDeviceFlags = ConcurrencyUnrestricted | AsyncAgent;

// One device type as a plug-in reports it. The host constructs the records (empty texts, count
// and flags 0) and the plug-in fills them in.
struct RuntimeDeviceType {
  std::string agentType;   // "OPENVINO", "HAILORT", "DUMMY"
  std::string deviceType;  // "CPU", "GPU", "DUMMY"
  int32_t deviceCount = 0;
  uint64_t flags = 0;  // RuntimeDeviceFlags

  // The form in which every message names a device type.
  std::string nameGet() const { return agentType + "/" + deviceType; }
};

// The exports of a plug-in, resolved by these names.
using CreateRuntimeAgentFunction = RuntimeAgentIf* (*)(const char* modelPath);
using FreeRuntimeAgentFunction = void (*)(RuntimeAgentIf* agent);
using GetSupportedDeviceTypesFunction = size_t (*)(RuntimeDeviceType* records, size_t capacity);
using GetNumberOfSupportedDeviceTypesFunction = int (*)();
using GetDeviceStatusFunction = char* (*)(const char* deviceTypeName);
using FreeDeviceStatusFunction = void (*)(char* text);
using DeviceCtrlFunction = char* (*)(const char* request);
using CleanupPluginFunction = void (*)();
using ManageTracingFacilityFunction = QVTrace::TracingFacility* (*)(QVTrace::TracingFacility* facility);
// The two probes the loader calls first, before anything else of the plug-in: they return
// kPluginInterfaceVersion and kPluginCxxAbi as the plug-in was built.
using PluginInterfaceVersionFunction = uint32_t (*)();
using PluginCxxAbiFunction = int (*)();

}  // namespace QV

// The plug-in side declares its exports through these prototypes, so a signature that drifts
// from the host's function types fails to compile. manageTracingFacility is declared with the
// tracing facility (qv_trace.h): every module exports it.
// The exports' names are what every host and plug-in looks up: not to be renamed.
extern "C" {
QV_EXPORT QV::RuntimeAgentIf* createRuntimeAgent(const char* modelPath);
QV_EXPORT void freeRuntimeAgent(QV::RuntimeAgentIf* agent);
QV_EXPORT size_t getSupportedDeviceTypes(QV::RuntimeDeviceType* records, size_t capacity);
QV_EXPORT int getNumberOfSupportedDeviceTypes();
QV_EXPORT char* getDeviceStatus(const char* deviceTypeName);
QV_EXPORT void freeDeviceStatus(char* text);
QV_EXPORT char* deviceCtrl(const char* request);
QV_EXPORT void cleanupPlugin();
// Every plug-in gets these two from the plug-in build helper (qv_runtime_plugin).
QV_EXPORT uint32_t pluginInterfaceVersionGet();
QV_EXPORT int pluginCxxAbiGet();
}
