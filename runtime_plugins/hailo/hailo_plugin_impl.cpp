/*
 * Turns a task into one asynchronous HailoRT inference and lists the Hailo devices it can run on.
 * A task's model context is acquired first, then its inputs and a fresh output buffer are bound,
 * and the job starts once the model has room for a frame; the completion later builds tensor views
 * over that buffer and delivers or fails the frame. The handler and its completions share only the
 * in-flight counter, which the idle waits watch. Device lists are filled by a scan during
 * construction and grouped by architecture, and a device's position in its group is its index.
 */
#include "hailo_plugin_impl.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

#include "qv_error_handling.h"
#include "qv_platform.h"
#include "qv_plugin_exports.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(Brivane);

namespace {

const std::string kPrefix = "Hailo Async Runtime: ";
constexpr double kIdleWaitMs = 2500.0;
// Bounds the wait for room in the model's queue, so a stalled pipeline fails the frame instead of
// blocking the handler's thread for good.
constexpr std::chrono::milliseconds kReadyWait{5000};

std::string statusText(hailo_status status) { return ", status = " + hailoStatusName(status) + "."; }

// The element type of a stream's format type; false for a type without one.
bool elementTypeGet(hailo_format_type_t type, QVType& qvType, size_t& size) {
  switch (type) {
    case HAILO_FORMAT_TYPE_UINT8: qvType = QV_UINT8; size = 1; return true;
    case HAILO_FORMAT_TYPE_UINT16: qvType = QV_UINT16; size = 2; return true;
    case HAILO_FORMAT_TYPE_FLOAT32: qvType = QV_FLT; size = 4; return true;
    default: return false;
  }
}

// The shape an input tensor must have for the stream; empty for an order without one.
std::vector<size_t> hailoInputShapeGet(const hailo_vstream_info_t& info) {
  const size_t h = info.shape.height, w = info.shape.width, f = info.shape.features;
  switch (info.format.order) {
    case HAILO_FORMAT_ORDER_NHWC:
    case HAILO_FORMAT_ORDER_F8CR: return {1, h, w, f};
    case HAILO_FORMAT_ORDER_NHCW: return {1, h, f, w};
    case HAILO_FORMAT_ORDER_FCR: return {1, h * w, f};
    case HAILO_FORMAT_ORDER_NHW:
    case HAILO_FORMAT_ORDER_BAYER_RGB:
    case HAILO_FORMAT_ORDER_12_BIT_BAYER_RGB: return {1, h, w, 1};
    case HAILO_FORMAT_ORDER_NC: return {1, f};
    case HAILO_FORMAT_ORDER_NCHW: return {1, f, h, w};
    default: return {};
  }
}

std::string dimensionsText(const std::vector<size_t>& shape) {
  std::string text;
  for (const size_t dimension : shape)
    text += std::to_string(dimension) + " ";
  return text;
}

// What one started inference needs at its completion; it owns all of it, so a completion that
// comes after the handler and the model context are gone touches nothing freed.
struct HailoCompletionState {
  std::shared_ptr<AsyncCompletion> frame;
  std::shared_ptr<hailort::ConfiguredInferModel::Bindings> bindings;
  std::vector<hailo_vstream_info_t> outputInfos;
  std::vector<size_t> offsets;
  std::vector<std::string> outputNames;
};

// Runs on a thread of the runtime, so every exception is caught here and turned into text; none
// may leave the callback. The output bytes are already in the buffer that outputsBind set up, and
// what remains is to describe them as tensors. The loop relies on outputNames, outputInfos and
// offsets having the same length and order, which outputsBind ensures.
void hailoCompletion(const HailoCompletionState& state, hailo_status status) {
  // A frame whose start was reported failed has ended already; a completion the runtime still
  // delivers for it has nothing left to complete.
  const AsyncTaskPtr& held = state.frame->taskGet();
  if (!held)
    return;
  AsyncTask& task = *held;
  QV_TRACE_SCOPE(Brivane, "Brivane::HailoDeviceHandler::hailo_callback", Full, "Callback for %zu",
                 static_cast<size_t>(task.taskId));
  std::string errorText;
  try {
    // Raising inside the try sends a failed inference down the same path as a failed tensor
    // construction, to the single fail call at the end.
    if (status != HAILO_SUCCESS)
      QV_CRITICAL(ErrorCode::OperationFailed, kPrefix + "Async inference returned error" + statusText(status));
    RuntimeAgentIf::TensorContainer& outputs = task.outputs;
    outputs.tensors.reserve(state.outputNames.size());
    QV_TRACE_SCOPE(Brivane, "Brivane::ConstructOutputQVViews", Full);
    for (size_t i = 0; i < state.outputNames.size(); ++i) {
      const hailo_vstream_info_t& info = state.outputInfos[i];
      const std::string& name = state.outputNames[i];
      QVType qvType = QV_FLT;
      size_t elementSize = 0;
      if (!elementTypeGet(info.format.type, qvType, elementSize))
        QV_ERROR(ErrorCode::NotSupported, kPrefix + "Unsupported type in callback tensor construction for " + name);
      const std::vector<size_t> shape = hailoOutputShapeGet(info, name, elementSize);
      QuantParams quant;
      // One scale and one zero point describe the whole tensor, so no axis is named. HailoRT holds
      // the zero point as a float, and the cast drops any fraction.
      quant.axis = -1;
      quant.entries = {QuantScaleZero{}};
      quant.entries[0].scale = info.quant_info.qp_scale;
      quant.entries[0].zero = static_cast<int32_t>(info.quant_info.qp_zp);
      // The tensor is a view into the task's buffer and nothing is copied, so the data is valid
      // only while that buffer lives. Both travel together when task.outputs is moved on delivery.
      unsigned char* data = static_cast<unsigned char*>(outputs.buffer.get()) + state.offsets[i];
      outputs.tensors.emplace_back(static_cast<int32_t>(i), name, shape, qvType, quant, data);
    }
  } catch (const std::exception& e) {
    errorText = std::string("Output processing error: ") + e.what();
  } catch (...) {
    errorText = "Unknown output processing error";
  }
  // Exactly one of the two calls ends the frame. An empty errorText is the mark of success, which
  // works because both handlers above assign non-empty text.
  if (errorText.empty())
    state.frame->deliver(std::move(task.outputs));
  else
    state.frame->fail(kPrefix + errorText);
}

}  // namespace

// Sizes {1000, 20000} give offsets 0 and 16384: the first output ends at 1000, which rounds up to
// 16384. The second ends at 36384, so bufferSize becomes 49152, three alignment units. When this
// raises, bufferSize keeps the caller's value.
std::vector<size_t> hailoOutputOffsetsMake(const std::vector<size_t>& sizes, size_t& bufferSize) {
  const auto alignUp = [](size_t value) {
    // Checked before the addition, because size_t would wrap silently and yield a small offset
    // that overlaps earlier outputs.
    if (value > std::numeric_limits<size_t>::max() - (kHailoOutputAlignment - 1))
      QV_ERROR(ErrorCode::OperationFailed, kPrefix + "Output buffer size overflows");
    return (value + kHailoOutputAlignment - 1) / kHailoOutputAlignment * kHailoOutputAlignment;
  };
  std::vector<size_t> offsets;
  offsets.reserve(sizes.size());
  size_t end = 0;
  for (size_t j = 0; j < sizes.size(); ++j) {
    const size_t offset = j == 0 ? 0 : alignUp(end);
    if (sizes[j] > std::numeric_limits<size_t>::max() - offset)
      QV_ERROR(ErrorCode::OperationFailed, kPrefix + "Output buffer size overflows");
    offsets.push_back(offset);
    end = offset + sizes[j];
  }
  bufferSize = sizes.empty() ? 0 : alignUp(end);
  return offsets;
}

// Spatial outputs are flattened, unlike inputs: NHWC with height 20, width 20 and 85 features
// becomes {1, 400, 85}. An NMS stream is described by its frame size instead of its dimensions, so
// a 4000-byte float32 frame becomes {1, 1000}. elementSize must not be 0; hailoCompletion passes
// the 1, 2 or 4 that elementTypeGet sets.
std::vector<size_t> hailoOutputShapeGet(const hailo_vstream_info_t& info, const std::string& name, size_t elementSize) {
  const size_t h = info.shape.height, w = info.shape.width, f = info.shape.features;
  switch (info.format.order) {
    case HAILO_FORMAT_ORDER_HAILO_NMS:
    case HAILO_FORMAT_ORDER_HAILO_NMS_BY_CLASS:
    case HAILO_FORMAT_ORDER_HAILO_NMS_BY_SCORE:
      return {1, hailort::HailoRTCommon::get_frame_size(info, info.format) / elementSize};
    case HAILO_FORMAT_ORDER_NHWC:
    case HAILO_FORMAT_ORDER_FCR: return {1, h * w, f};
    case HAILO_FORMAT_ORDER_NC: return {1, h, w, f};
    default:
      QV_ERROR(ErrorCode::NotSupported, kPrefix + "Unsupported format order in callback tensor construction for " + name);
  }
}

// No conversion takes place, so type and shape must match the stream exactly and a mismatch raises
// rather than being adapted. The returned view points at the tensor's own memory, which therefore
// has to stay valid until the inference has completed.
hailort::MemoryView to_hailo_tensor(BasicTensor& tensor, const hailo_vstream_info_t& info) {
  QVType expectedType = QV_FLT;
  size_t elementSize = 0;
  if (!elementTypeGet(info.format.type, expectedType, elementSize))
    QV_ERROR(ErrorCode::NotSupported, kPrefix + "Unsupported format type in to_hailo_tensor");
  if (tensor.typeGet() != expectedType)
    QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + "Input QV Tensor type " + qvType2String(tensor.typeGet()) +
                                                " does not match Hailo input type " + qvType2String(expectedType));
  const std::vector<size_t> expectedShape = hailoInputShapeGet(info);
  if (expectedShape.empty())
    QV_ERROR(ErrorCode::NotSupported,
             kPrefix + "Unsupported format order in to_hailo_tensor: " + hailoFormatOrderName(info.format.order));
  if (tensor.shape != expectedShape)
    QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + "Tensor shape mismatch. Expected: [" +
                                                dimensionsText(expectedShape) + "], Actual: [" +
                                                dimensionsText(tensor.shape) + "]");
  if (tensor.data == nullptr)
    QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + "Input tensor data is null");
  // A matching shape does not settle the byte count, since HailoRT works out the frame size from
  // the format itself. For a uint8 NHWC input of 640 x 640 x 3 both sides come to 1228800 bytes.
  // Without this check the device could read past the end of the tensor.
  const size_t frameSize = hailort::HailoRTCommon::get_frame_size(info, info.format);
  if (frameSize != tensor.byteSizeGet())
    QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + "Tensor size mismatch. Expected: " + std::to_string(frameSize) +
                                                ", Got: " + std::to_string(tensor.byteSizeGet()));
  return hailort::MemoryView(tensor.data, frameSize);
}

namespace {

// Every input tensor of the task bound to its node, as the node's stream info reads it.
void inputsBind(const HailoModelContext& context, AsyncTask& task, hailort::ConfiguredInferModel::Bindings& bindings) {
  QV_TRACE_SCOPE(Brivane, "Brivane::PrepareInputTensors", Full);
  // Tensors are paired with nodes by position, not by name: input i goes to inputNames[i]. The
  // caller has to supply them in the context's order, and equal counts are what make the indexing
  // below valid.
  if (task.inputs.size() != context.inputNames.size())
    QV_ERROR(ErrorCode::IncorrectParameter,
             kPrefix + "Number of input QV tensors does not match number of Hailo nodes.");
  for (size_t i = 0; i < context.inputNames.size(); ++i) {
    const std::string& name = context.inputNames[i];
    const auto info = context.inputInfoByName.find(name);
    if (info == context.inputInfoByName.end())
      QV_ERROR(ErrorCode::IncorrectParameter, "No vstream info found for input node " + name);
    const hailort::MemoryView view = to_hailo_tensor(task.inputs[i], info->second);
    auto stream = bindings.input(name);
    // The ternary folds two failures into one status: the stream not being found, and the stream
    // refusing the buffer.
    const hailo_status status = stream ? stream.value().set_buffer(view) : stream.status();
    if (status != HAILO_SUCCESS)
      QV_CRITICAL(ErrorCode::OperationFailed, kPrefix + "Failed to set infer input buffer" + statusText(status));
  }
}

// One aligned buffer in the task's outputs for every output node, each node bound to its part;
// the state gets the nodes' infos and offsets.
void outputsBind(const HailoModelContext& context, HailoCompletionState& state, AsyncTask& task,
                 hailort::ConfiguredInferModel::Bindings& bindings) {
  QV_TRACE_SCOPE(Brivane, "Brivane::PrepareOutputTensors", Full);
  std::vector<size_t> sizes;
  for (const std::string& name : state.outputNames) {
    const auto info = context.outputInfoByName.find(name);
    if (info == context.outputInfoByName.end())
      QV_ERROR(ErrorCode::IncorrectParameter, "No vstream info found for output node " + name);
    state.outputInfos.push_back(info->second);
    sizes.push_back(hailort::HailoRTCommon::get_frame_size(info->second, info->second.format));
  }
  size_t bufferSize = 0;
  state.offsets = hailoOutputOffsetsMake(sizes, bufferSize);
  RuntimeAgentIf::TensorContainer& outputs = task.outputs;
  outputs.tensors.clear();
  // Without output bytes no allocation is attempted and the buffer stays null, which is why the
  // check below treats null as a failure only when bufferSize is above 0.
  outputs.buffer.reset(bufferSize > 0 ? Platform::alignedAlloc(bufferSize, kHailoOutputAlignment) : nullptr);
  outputs.bufferSize = bufferSize;
  outputs.bufferAlignment = kHailoOutputAlignment;
  if (bufferSize > 0 && !outputs.buffer)
    QV_ERROR(ErrorCode::OperationFailed, "Failed to allocate linear output buffer of size " + std::to_string(bufferSize));
  for (size_t j = 0; j < state.outputNames.size(); ++j) {
    unsigned char* data = static_cast<unsigned char*>(outputs.buffer.get()) + state.offsets[j];
    auto stream = bindings.output(state.outputNames[j]);
    const hailo_status status =
        stream ? stream.value().set_buffer(hailort::MemoryView(data, sizes[j])) : stream.status();
    if (status != HAILO_SUCCESS)
      QV_CRITICAL(ErrorCode::OperationFailed, kPrefix + "Failed to set output buffer view" + statusText(status));
  }
}

}  // namespace

// ---- HailoDeviceHandler ----

HailoDeviceHandler::HailoDeviceHandler(std::string deviceType, size_t deviceIndex)
    : DeviceHandlerBase(deviceType, deviceIndex),
      inFlight(std::make_shared<WaitableCounter>()),
      contextManager(std::make_unique<HailoModelContextManager>(this, deviceIndex, std::move(deviceType))) {}

// The manager keeps a pointer to this handler, so it is released here, while the handler's other
// members still exist. The context pointer is cleared first because the manager owns what it
// points to.
HailoDeviceHandler::~HailoDeviceHandler() {
  currentContext = nullptr;
  contextManager.reset();
}

// Everything up to the creation of state->frame can fail without a completion being involved, and
// the catch block then ends the task. After that point the AsyncCompletion is responsible for
// ending it. The order of the steps keeps the two apart, so new checks that may raise belong
// before the frame is created.
void HailoDeviceHandler::forwardAsync(const AsyncTaskPtr& task) {
  const int inFlightBefore = inFlight->get();
  QV_TRACE_SCOPE(Brivane, "Brivane::HailoDeviceHandler::forwardAsync", Basic,
                 "job=%d, frame=%d, task_id=%d, in_process:%d", task->taskInfo.job, task->taskInfo.frame,
                 static_cast<int>(task->taskId), inFlightBefore);
  try {
    HailoModelContext* context = nullptr;
    {
      QV_TRACE_SCOPE(Brivane, "Brivane::AcquireModelContext", Full);
      if (!task->modelParams)
        QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + "model_params pointer is null!");
      // A failed acquisition may have purged the context this pointed to.
      currentContext = nullptr;
      currentContext = contextManager->acquireModel(task->modelPath, task->modelParams, task->modelIdentity);
      context = currentContext;
    }
    auto state = std::make_shared<HailoCompletionState>();
    state->outputNames = context->outputNames;
    // Each task works on its own Bindings object, made from the context's prepared one, because
    // the buffers set on it belong to this task alone while several inferences may be in flight on
    // the same context.
    state->bindings = std::make_shared<hailort::ConfiguredInferModel::Bindings>(context->bindings);
    hailort::ConfiguredInferModel::Bindings& bindings = *state->bindings;
    inputsBind(*context, *task, bindings);
    outputsBind(*context, *state, *task, bindings);
    {
      QV_TRACE_SCOPE(Brivane, "Brivane::RunAsyncInference", Full, "%s", "Waiting for model to be async-ready.");
      // Waits until the queue can take one more frame; starting a job on a full queue would fail
      // instead.
      const hailo_status status = context->configuredModel->wait_for_async_ready(kReadyWait, 1);
      if (status != HAILO_SUCCESS)
        QV_CRITICAL(ErrorCode::OperationFailed, kPrefix + "Pipeline not ready for async inference" + statusText(status));
    }
    // From here the completion ends the frame, also when the start fails.
    state->frame = std::make_shared<AsyncCompletion>(task, InFlightToken(inFlight));
    hailort::ConfiguredInferModel& configured = *context->configuredModel;
    state->frame->start([&configured, &state] {
      std::shared_ptr<const HailoCompletionState> held = state;
      // The callback copies held, so the state, with its bindings and its frame, lives as long as
      // the runtime keeps the callback, even after forwardAsync has returned.
      auto job = configured.run_async(*held->bindings, [held](const hailort::AsyncInferCompletionInfo& info) {
        hailoCompletion(*held, info.status);
      });
      if (!job)
        QV_CRITICAL(ErrorCode::OperationFailed, kPrefix + "Failed to start async infer job" + statusText(job.status()));
      // An AsyncInferJob that is not detached waits for the inference in its destructor, which
      // would make this call synchronous.
      job.value().detach();
    });
  } catch (const std::exception& e) {
    // Nothing started: the frame gets an empty container.
    task->outputs = RuntimeAgentIf::TensorContainer();
    asyncTaskFail(*task, e.what());
  }
}

bool HailoDeviceHandler::waitUntilIdle() {
  QV_TRACE_SCOPE(Brivane, "Brivane::HailoDeviceHandler::waitUntilIdle", Full);
  QV_TRACE_POINT(Brivane, "Brivane::NumTasksWaiting", Full, "Waiting for %zu tasks to finish...",
                 static_cast<size_t>(inFlight->get()));
  static const int kIdle = 0;
  return inFlight->waitFor(kIdle, kIdleWaitMs);
}

// A timeout is thrown locally so that it shares one handler with exceptions from the wait itself.
// Either way the result is only a warning, and the caller cannot tell that inferences are still
// running. Models are not unloaded here.
void HailoDeviceHandler::inferenceLoopCleanup() {
  QV_TRACE_SCOPE(Brivane, "Brivane::inferenceLoopCleanup", Basic);
  try {
    static const int kIdle = 0;
    if (!inFlight->waitFor(kIdle, kIdleWaitMs))
      throw std::runtime_error("Timeout while waiting for outstanding tasks");
  } catch (const std::exception& e) {
    QV_WARNING(ErrorCode::OperationFailed, kPrefix + "Exception during model context release: " + e.what());
  }
}

// ---- BrivaneImpl ----

BrivaneImpl::BrivaneImpl() {
  QV_TRACE_SCOPE(Brivane, "Brivane::constructor", Detailed);
  // The qualified name makes plain that this class's version runs: virtual dispatch does not reach
  // a derived override during construction.
  BrivaneImpl::initialize();
}

BrivaneImpl::~BrivaneImpl() {
  QV_TRACE_SCOPE(Brivane, "Brivane::destructor", Detailed);
  devicesByArchitecture.clear();
  deviceTypes.clear();
}

void BrivaneImpl::initialize() {
  QV_TRACE_SCOPE(Brivane, "Brivane::initialize", Detailed);
  enumerateDevices();
  AsyncRuntimeBase::initialize();
}

// If the scan returns devices a, b and c with architectures X, Y and X, the result is type X with
// 2 devices and type Y with 1, and c has index 1 within X. Both lists are cleared first, so a
// repeated call replaces the earlier result.
void BrivaneImpl::enumerateDevices() {
  QV_TRACE_SCOPE(Brivane, "Brivane::enumerateDevices", Detailed);
  deviceTypes.clear();
  devicesByArchitecture.clear();
  try {
    auto scan = hailort::Device::scan();
    // A failed scan is treated like a machine without devices; both lists are already empty at
    // this point.
    if (!scan)
      return;
    // The map has no defined iteration order, so the architectures are also noted as they first
    // appear, which keeps the reported types in scan order.
    std::vector<std::string> order;
    for (const std::string& id : scan.value()) {
      const std::string architecture = deviceArchitectureText(id);
      if (architecture.empty())
        continue;
      std::vector<std::string>& ids = devicesByArchitecture[architecture];
      // The list is empty only for the first device of an architecture, so each architecture
      // enters order once.
      if (ids.empty())
        order.push_back(architecture);
      ids.push_back(id);
    }
    for (const std::string& architecture : order) {
      const int count = static_cast<int>(devicesByArchitecture[architecture].size());
      deviceTypes.push_back({"HAILORT", architecture, count, kPluginDeviceFlags});
      QV_TRACE_POINT(Brivane, "Brivane::enumerateDevices::found", Detailed, "Found %d device(s) of type %s", count,
                     architecture.c_str());
    }
  } catch (const std::exception&) {
    // A device that cannot be listed leaves the plug-in without devices rather than failing it.
    deviceTypes.clear();
    devicesByArchitecture.clear();
  }
}

std::vector<RuntimeDeviceType> BrivaneImpl::getSupportedDeviceTypes() { return deviceTypes; }

// Each call opens and identifies the devices anew, so the entries show their present state, while
// the set of ids comes from the last enumeration. An unknown type yields an empty array, not an
// error.
nlohmann::json BrivaneImpl::getDeviceStatus(const std::string& deviceType) {
  QV_TRACE_SCOPE(Brivane, "Brivane::getDeviceStatus", Detailed, "Type: %s", deviceType.c_str());
  nlohmann::json result = nlohmann::json::array();
  const auto found = devicesByArchitecture.find(deviceType);
  if (found == devicesByArchitecture.end())
    return result;
  // A device that cannot be opened or identified now (unplugged, reset) is left out: the others
  // are still reported.
  for (size_t index = 0; index < found->second.size(); ++index) {
    try {
      const std::string& id = found->second[index];
      auto device = hailort::Device::create(id);
      if (!device)
        continue;
      auto identity = device.value()->identify();
      if (!identity)
        continue;
      const hailo_device_identity_t& value = identity.value();
      if (value.device_architecture == HAILO_ARCH_MAX_ENUM)
        continue;
      // The identity fields are fixed-size character arrays, and the length is capped at the array
      // size in case one is filled without a terminating zero.
      const auto text = [](const char* field, size_t capacity) { return std::string(field, strnlen(field, capacity)); };
      nlohmann::json entry = nlohmann::json::object();
      // The index is the position in the enumerated list, not in the result. With three devices of
      // which the second cannot be opened, the entries carry 0 and 2, so they still match the
      // index given to deviceHandlerCreate.
      entry["@Index"] = index;
      entry["ID"] = id;
      entry["Board Name"] = text(value.board_name, sizeof(value.board_name));
      entry["Product Name"] = text(value.product_name, sizeof(value.product_name));
      entry["Part Number"] = text(value.part_number, sizeof(value.part_number));
      entry["Serial Number"] = text(value.serial_number, sizeof(value.serial_number));
      entry["Firmware Version"] = std::to_string(value.fw_version.major) + "." + std::to_string(value.fw_version.minor) +
                                  "." + std::to_string(value.fw_version.revision);
      entry["Device Architecture"] = hailort::HailoRTCommon::get_device_arch_str(value.device_architecture);
      result.push_back(std::move(entry));
    } catch (const std::exception&) {
      // Left out, as a device that cannot be opened.
    }
  }
  return result;
}

// The handler starts without a loaded model; its first forwardAsync triggers the load, so creating
// one is cheap and model errors show up on the task.
std::shared_ptr<DeviceHandlerBase> BrivaneImpl::deviceHandlerCreate(const std::string& deviceType, size_t deviceIndex) {
  QV_TRACE_SCOPE(Brivane, "Brivane::CreateDeviceHandler", Detailed);
  return std::make_shared<HailoDeviceHandler>(deviceType, deviceIndex);
}

// Constructing the runtime already scans for devices, so the returned object can report its device
// types at once.
std::shared_ptr<AsyncRuntimeBase> pluginRuntimeCreate() { return std::make_shared<BrivaneImpl>(); }

}  // namespace QV
