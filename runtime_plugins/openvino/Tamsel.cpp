#include "Tamsel.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "qv_error_handling.h"
#include "qv_platform.h"
#include "qv_plugin_cache_manager.h"
#include "qv_plugin_exports.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(Tamsel);

namespace {

const std::string kPrefix = "Tamsel: ";
const char* const kDeviceTypes[] = {"CPU", "GPU", "NPU", "MYRIAD"};
constexpr double kIdleWaitMs = 2500.0;
constexpr size_t kOutputAlignment = 8;

// OpenVINO's compiled-model cache, shared by every runtime of the process and trimmed at each
// runtime start and after each model compiled. Each process's own (ProcessLocal): a forked
// child's copy would wait on the parent's lock file, which the child closed at the fork.
struct CompiledModelCache {
  std::mutex mutex;  // guards manager, warned and trimWarned
  std::unique_ptr<PluginCacheManager> manager;
  bool warned = false;
  bool trimWarned = false;
};

CompiledModelCache& compiledModelCacheGet() {
  static Platform::ProcessLocal<CompiledModelCache> caches;
  return caches.get();
}

// A failure of the compiled-model cache, which only saves compilations, warned of the first time
// of its kind (warned) in the process; the reason goes first, as a re-raise chains it.
void cacheFailureWarn(bool& warned, const std::string& message, const std::exception& e) {
  if (warned)
    return;
  warned = true;
  warningReport(__FILE__, QV_LINE_TEXT, __PRETTY_FUNCTION__, static_cast<int>(ErrorCode::OperationFailed),
                kPrefix + message, e.what());
}

// Points the core at the compiled-model cache, trimmed first. The cache only saves compilations:
// when its folder cannot be used or another process holds its lock past 5000 ms, the runtime
// starts without it, with a warning the first time in the process.
void compiledModelCacheUse(ov::Core& core) {
  CompiledModelCache& cache = compiledModelCacheGet();
  std::lock_guard<std::mutex> guard(cache.mutex);
  try {
    if (!cache.manager)
      cache.manager = std::make_unique<PluginCacheManager>("openvino_cache", 1073741824ull, 5000.0);
    std::string cacheDir;
    {
      std::lock_guard<PluginCacheManager> lock(*cache.manager);
      cacheDir = cache.manager->cacheDirGet().string();
    }
    core.set_property(ov::AnyMap{{"CACHE_DIR", cacheDir}});
  } catch (const std::exception& e) {
    cacheFailureWarn(cache.warned, "Starting without the compiled-model cache", e);
  }
}

// Trims the compiled-model cache to its bound again, after OpenVINO may have added a compiled
// model to it. A failure costs no frame: it is warned of once in the process.
void compiledModelCacheTrim() {
  CompiledModelCache& cache = compiledModelCacheGet();
  std::lock_guard<std::mutex> guard(cache.mutex);
  if (!cache.manager)
    return;
  try {
    std::lock_guard<PluginCacheManager> lock(*cache.manager);
    cache.manager->cacheDirGet();
  } catch (const std::exception& e) {
    cacheFailureWarn(cache.trimWarned, "The compiled-model cache could not be trimmed to its bound", e);
  }
}

}  // namespace

std::string concreteDeviceNameMake(const std::string& deviceType, const std::string& id) {
  return id.empty() ? deviceType : deviceType + "." + id;
}

RequestLease requestLeaseMake(const std::weak_ptr<ModelCacheEntry>& entry, size_t index) {
  return RequestLease(index, [entry](size_t slot) {
    if (const std::shared_ptr<ModelCacheEntry> owner = entry.lock())
      owner->return_request(slot);
  });
}

std::vector<std::string> availableDevicesGet(ov::Core& core, const std::string& deviceType) {
  std::vector<std::string> names;
  try {
    const auto ids = core.get_property(deviceType, "AVAILABLE_DEVICES").as<std::vector<std::string>>();
    for (const std::string& id : ids)
      names.push_back(concreteDeviceNameMake(deviceType, id));
    if (deviceType == "GPU" && names.size() >= 2) {
      const auto type = core.get_property(names.front(), "DEVICE_TYPE").as<ov::device::Type>();
      if (type == ov::device::Type::INTEGRATED)
        names.erase(names.begin());
    }
  } catch (...) {
    // A device type OpenVINO cannot list is simply not offered.
  }
  if (names.empty() && deviceType == "CPU")
    names.push_back("CPU");
  return names;
}

// ---- OpenVinoDeviceHandler ----

OpenVinoDeviceHandler::OpenVinoDeviceHandler(std::string deviceType, size_t deviceIndex, std::string deviceName,
                                             std::shared_ptr<ov::Core> core,
                                             OpenVinoModelContextManager::VersionHeld versionHeld)
    : DeviceHandlerBase(std::move(deviceType), deviceIndex),
      inFlight(std::make_shared<WaitableCounter>()),
      contextManager(std::move(deviceName), std::move(core), std::move(versionHeld), compiledModelCacheTrim) {}

void OpenVinoDeviceHandler::forwardAsync(const AsyncTaskPtr& task) {
  const int inFlightBefore = inFlight->get();
  QV_TRACE_SCOPE(Tamsel, "Tamsel::OpenVinoDeviceHandler::forwardAsync", Basic, "job=%d, frame=%d, task_id=%d, in_process:%d",
                 task->taskInfo.job, task->taskInfo.frame, static_cast<int>(task->taskId), inFlightBefore);
  try {
    const std::shared_ptr<ModelCacheEntry> entry = contextManager.getModel(task->modelPath, *task->modelParams, task->modelIdentity);
    // Back to the pool on every failure before the completion takes it over.
    RequestLease lease = requestLeaseMake(entry, entry->get_request());
    ov::InferRequest& request = entry->request_at(lease.slotGet());

    const std::vector<ModelCacheEntry::InputInfo>& modelInputs = entry->inputsGet();
    {
      QV_TRACE_SCOPE(Tamsel, "Tamsel::PrepareInputTensors", Detailed);
      if (task->inputs.size() != modelInputs.size())
        QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + "Input tensor count " + std::to_string(task->inputs.size()) +
                                                    " does not match model expected input count " +
                                                    std::to_string(modelInputs.size()));
      for (size_t i = 0; i < modelInputs.size(); ++i) {
        BasicTensor& input = task->inputs[i];
        if (input.typeGet() != modelInputs[i].qvType)
          QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + "Input QV Tensor type " + qvType2String(input.typeGet()) +
                                                      " does not match OpenVINO expected input type " +
                                                      qvType2String(modelInputs[i].qvType));
        // The request reads the host's memory in place; the task keeps it alive until completion.
        request.set_tensor(modelInputs[i].port,
                           ov::Tensor(modelInputs[i].elementType, ov::Shape(input.shape), input.data));
      }
    }

    if (!entry->dynamicOutputsGet()) {
      QV_TRACE_SCOPE(Tamsel, "Tamsel::PrepareOutputTensors", Detailed);
      RuntimeAgentIf::TensorContainer& outputs = task->outputs;
      const size_t bytes = entry->staticOutputBytesGet();
      outputs.tensors.clear();
      outputs.buffer.reset();
      outputs.bufferSize = 0;
      if (bytes > 0) {
        void* block = Platform::alignedAlloc(bytes, kOutputAlignment);
        if (block == nullptr)
          QV_ERROR(ErrorCode::OutOfMemory, kPrefix + "Cannot allocate " + std::to_string(bytes) + " bytes of outputs");
        outputs.buffer.reset(block);
        outputs.bufferSize = bytes;
      }
      outputs.bufferAlignment = kOutputAlignment;
      const std::vector<ModelCacheEntry::OutputInfo>& modelOutputs = entry->outputsGet();
      outputs.tensors.reserve(modelOutputs.size());
      size_t offset = 0;
      for (size_t k = 0; k < modelOutputs.size(); ++k) {
        const ModelCacheEntry::OutputInfo& output = modelOutputs[k];
        // OpenVINO writes the result straight into the frame's block.
        void* data = static_cast<unsigned char*>(outputs.buffer.get()) + offset;
        outputs.tensors.emplace_back(static_cast<int32_t>(modelInputs.size() + k), output.name, output.shape,
                                     output.qvType, QuantParams{}, data);
        request.set_tensor(output.port, ov::Tensor(output.elementType, output.ovShape, data));
        offset += output.byteSize;
      }
    }

    QV_TRACE_SCOPE(Tamsel, "Tamsel::TriggerInference", Full);
    // From here the completion ends the frame, also when the start fails.
    auto completion = std::make_shared<Completion>(task, InFlightToken(inFlight), std::move(lease), entry,
                                                   entry->dynamicOutputsGet());
    completion->frame.start([&request, &completion] {
      request.set_callback([completion](std::exception_ptr failure) { callback(*completion, failure); });
      request.start_async();
    });
  } catch (const std::exception& e) {
    // Nothing started: the frame gets an empty container.
    task->outputs = RuntimeAgentIf::TensorContainer();
    asyncTaskFail(*task, e.what());
  }
}

void OpenVinoDeviceHandler::callback(Completion& completion, std::exception_ptr failure) {
  // The entry's last reference may go here (see ModelCacheEntry).
  const ModelCacheEntry::CompletionScope scope;
  if (completion.frame.ended())
    return;  // a request reports each start once; nothing is left to deliver
  AsyncTask& task = *completion.frame.taskGet();
  QV_TRACE_SCOPE(Tamsel, "Tamsel::OpenVinoDeviceHandler::callback", Detailed, "Callback for task_id=%d",
                 static_cast<int>(task.taskId));
  const std::shared_ptr<ModelCacheEntry> entry = completion.entry.lock();
  if (!entry) {
    // The model was dropped while the frame ran (only when a shutdown stopped waiting): the frame
    // still gets its answer.
    completion.frame.fail(kPrefix + "Model cache entry was released before the inference completed");
    return;
  }
  try {
    if (failure)
      std::rethrow_exception(failure);
    if (!completion.dynamicOutputs) {
      QV_TRACE_POINT(Tamsel, "Tamsel::ReturnStaticOutputQVViews", Basic, "%s", "");
      completion.frame.deliver(std::move(task.outputs));
      return;
    }
    QV_TRACE_SCOPE(Tamsel, "Tamsel::ConstructDynamicOutputQVViews", Full);
    RuntimeAgentIf::TensorContainer container;
    ov::InferRequest& request = entry->request_at(completion.frame.slotGet());
    const std::vector<ModelCacheEntry::OutputInfo>& outputs = entry->outputsGet();
    container.tensors.reserve(outputs.size());
    for (size_t k = 0; k < outputs.size(); ++k) {
      ov::Tensor result = request.get_tensor(outputs[k].port);
      const ov::Shape shape = result.get_shape();
      BasicTensor tensor(static_cast<int32_t>(task.inputs.size() + k), outputs[k].name,
                         std::vector<size_t>(shape.begin(), shape.end()), outputs[k].qvType, QuantParams{});
      if (tensor.byteSizeGet() != result.get_byte_size())
        QV_ERROR(ErrorCode::InconsistentData, "output " + outputs[k].name + " holds " +
                                                  std::to_string(result.get_byte_size()) + " bytes instead of " +
                                                  std::to_string(tensor.byteSizeGet()));
      if (tensor.byteSizeGet() > 0)
        std::memcpy(tensor.data, result.data(), tensor.byteSizeGet());
      container.tensors.push_back(std::move(tensor));
    }
    completion.frame.deliver(std::move(container));
  } catch (const std::exception& e) {
    completion.frame.fail(kPrefix + "Callback output processing error: " + e.what());
  } catch (...) {
    completion.frame.fail(kPrefix + "Unknown error in callback");
  }
}

bool OpenVinoDeviceHandler::waitUntilIdle() {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::OpenVinoDeviceHandler::waitUntilIdle", Full);
  QV_TRACE_POINT(Tamsel, "Tamsel::NumTasksWaiting", Full, "Waiting for %zu tasks to finish...",
                 static_cast<size_t>(inFlight->get()));
  static const int kIdle = 0;
  return inFlight->waitFor(kIdle, kIdleWaitMs);
}

void OpenVinoDeviceHandler::inferenceLoopCleanup() {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::inferenceLoopCleanup", Basic);
  try {
    if (!waitUntilIdle())
      throw std::runtime_error("Timeout while waiting for outstanding tasks (timeout=" + std::string("2500") + " ms)");
  } catch (const std::exception& e) {
    QV_WARNING(ErrorCode::OperationFailed, kPrefix + "Exception during inferenceLoopCleanup: " + e.what());
  }
}

// ---- TamselImpl ----

TamselImpl::TamselImpl() {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::constructor", Detailed);
  TamselImpl::initialize();
}

TamselImpl::~TamselImpl() {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::destructor", Detailed);
  // The handler threads keep running on their own references to the core until the base
  // destructor stops them.
  core.reset();
  concreteDevices.clear();
  deviceTypes.clear();
}

void TamselImpl::initialize() {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::initialize", Detailed);
  core = std::make_shared<ov::Core>("");
  // Models and cached blobs are read into memory: a mapped file that is rewritten in place
  // leaves pages without backing, and the next inference would die of SIGBUS.
  core->set_property(ov::enable_mmap(false));
  compiledModelCacheUse(*core);

  deviceTypes.clear();
  concreteDevices.clear();
  for (const char* type : kDeviceTypes) {
    std::vector<std::string> names = availableDevicesGet(*core, type);
    if (names.empty())
      continue;
    deviceTypes.push_back({"OPENVINO", type, static_cast<int32_t>(names.size()), 0});
    concreteDevices[type] = std::move(names);
  }
  AsyncRuntimeBase::initialize();
}

std::vector<RuntimeDeviceType> TamselImpl::getSupportedDeviceTypes() { return deviceTypes; }

std::vector<std::string> TamselImpl::modelFilesGet(const std::string& modelPath) const {
  return openVinoModelFilesGet(modelPath);
}

nlohmann::json TamselImpl::getDeviceStatus(const std::string& deviceType) {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::getDeviceStatus", Detailed);
  const RuntimeDeviceType record = deviceTypes.find(deviceType);
  nlohmann::json result = nlohmann::json::array();
  const auto found = concreteDevices.find(deviceType);
  const std::vector<std::string>& names = found != concreteDevices.end() ? found->second : noDevices;
  const size_t count = std::min(names.size(), static_cast<size_t>(std::max(record.deviceCount, 0)));
  for (size_t index = 0; index < count; ++index) {
    nlohmann::json device = nlohmann::json::object();
    device["@Index"] = index;
    device["VERSION"] = ov::get_openvino_version().buildNumber;
    // The CPU's properties are the same for every index; they are listed once.
    if (!(deviceType == "CPU" && index > 0)) {
      try {
        const auto properties =
            core->get_property(names[index], "SUPPORTED_PROPERTIES", ov::AnyMap{}).as<std::vector<ov::PropertyName>>();
        for (const ov::PropertyName& property : properties) {
          if (property == "SUPPORTED_PROPERTIES")
            continue;
          try {
            ov::Any value = core->get_property(names[index], property, ov::AnyMap{});
            device[property] = value.empty() ? std::string() : value.as<std::string>();
          } catch (const std::exception&) {
            // A property that cannot be read is left out.
          }
        }
      } catch (const std::exception&) {
        // Without the property list the device reports its index and version only.
      }
    }
    result.push_back(std::move(device));
  }
  return result;
}

std::shared_ptr<DeviceHandlerBase> TamselImpl::deviceHandlerCreate(const std::string& deviceType, size_t deviceIndex) {
  QV_TRACE_SCOPE(Tamsel, "Tamsel::CreateDeviceHandler", Detailed);
  const auto found = concreteDevices.find(deviceType);
  if (found == concreteDevices.end() || deviceIndex >= found->second.size())
    QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + "Concrete device name for " + deviceType + "[" +
                                                std::to_string(deviceIndex) + "] is not available");
  // The base outlives the handler threads, which it stops in its destructor.
  AsyncRuntimeBase* base = this;
  return std::make_shared<OpenVinoDeviceHandler>(
      deviceType, deviceIndex, found->second[deviceIndex], core,
      [base](const std::string& modelPath, const std::string& identity) {
        return base->modelVersionHeld(modelPath, identity);
      });
}

std::shared_ptr<AsyncRuntimeBase> pluginRuntimeCreate() { return std::make_shared<TamselImpl>(); }

}  // namespace QV
