/*
 * Loads models onto one selected Hailo device and keeps the configured results in a cache that
 * owns them. acquireModel is the way in: it hashes the parameters that matter, returns the cached
 * context when the hash still matches, and otherwise builds a new one through contextLoad. That
 * goes from device selection to virtual device, infer model and finally stream infos and bindings,
 * each step using what the one before stored in the context. A first failed load empties the cache
 * and is tried once more. Contexts are dropped after waiting for the owner to be idle, since
 * running inferences use them.
 */
#include "hailo_model_context_manager.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "hailo_plugin_impl.h"
#include "qv_error_handling.h"
#include "qv_plugin_async_support.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(Brivane);

namespace {

const std::string kPrefix = "Hailo Async Runtime: ";
const std::string kBatchSizeKey = "HAILO_BATCH_SIZE";
// Parameters whose change makes a cached context stale. The batch size counts too, because it sits
// inside ExtraDeviceParams. A parameter that affects loading must be listed here, or a change to
// it would go on returning the old context.
const char* const kHashedParamKeys[] = {"ExtraDeviceParams", "Checksum",      "OutputConfThreshold",
                                        "OutputNMSThreshold", "MaxDetections", "MaxDetectionsPerClass"};
// Upper bound on the wait in streamsPrepare for a freshly configured model to accept work; running
// past it fails the load.
constexpr std::chrono::milliseconds kReadyWait{5000};
const std::string kGroupIdPrefix = "QV_HAILO_";
constexpr uint64_t kMaxBatchSize = std::numeric_limits<uint16_t>::max();

// Builds the common tail of error messages: HAILO_TIMEOUT gives ", status = HAILO_TIMEOUT.".
std::string statusText(hailo_status status) { return ", status = " + hailoStatusName(status) + "."; }

bool hashedKey(const std::string& key) {
  for (const char* listed : kHashedParamKeys)
    if (key == listed)
      return true;
  return false;
}

// Appends "key:value" for the listed keys at whatever depth they occur, depth first. Other keys
// add nothing themselves but are still searched: {"a": {"Checksum": "x"}, "b": 1} yields
// Checksum:"x". Scalars end the recursion.
void hashTextWalk(const nlohmann::json& json, std::string& text) {
  if (json.is_object()) {
    std::vector<std::string> keys;
    keys.reserve(json.size());
    for (auto it = json.begin(); it != json.end(); ++it)
      keys.push_back(it.key());
    // Sorting makes the text, and so the hash, independent of the order in which the object yields
    // its members.
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
      const nlohmann::json& value = json.at(key);
      if (hashedKey(key)) {
        text += key;
        text += ':';
        // The replace handler substitutes invalid UTF-8; the default handler would throw, and an
        // odd byte in a parameter would then stop the model from loading.
        text += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      // Descends into listed values as well, so a listed key nested in one adds its text a second
      // time. That is harmless for the comparison, as equal input still gives equal text.
      hashTextWalk(value, text);
    }
  } else if (json.is_array()) {
    for (const nlohmann::json& element : json)
      hashTextWalk(element, text);
  }
}

// The runtime's batch size is 16 bits wide: a larger request (a negative one read as unsigned
// included) would silently become another size.
void batchSizeCheck(uint64_t size) {
  // Without this bound, the cast to uint16_t in handleBatchSize would turn 65536 into 0 and 65537
  // into 1.
  if (size > kMaxBatchSize)
    QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + kBatchSizeKey + " (" + std::to_string(size) +
                                                ") is too high: the accelerator's batch size is at most " +
                                                std::to_string(kMaxBatchSize));
}

// The batch size asked for in ExtraDeviceParams; 0 when none is.
uint64_t requestedBatchSizeGet(const ModelParamsReadAccess& params) {
  // Extra parameters that are not a JSON object count as holding no batch size rather than as an
  // error.
  const nlohmann::json extra = params.ExtraDeviceParams_get(0);
  if (!extra.is_object())
    return 0;
  const auto found = extra.find(kBatchSizeKey);
  if (found == extra.end())
    return 0;
  // True for signed and unsigned JSON integers alike; 8.0 and "8" are refused.
  if (!found->is_number_integer())
    QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + "Invalid type for " + kBatchSizeKey + " (must be integer)");
  // A negative number is read as signed and then wraps: -1 becomes 18446744073709551615, which
  // batchSizeCheck rejects as too high.
  const uint64_t size = found->is_number_unsigned() ? found->get<uint64_t>()
                                                    : static_cast<uint64_t>(found->get<int64_t>());
  // Zero is this function's answer for "none asked for", so an explicit 0 is refused instead of
  // being taken for a missing setting.
  if (size == 0)
    QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + kBatchSizeKey + " must be >= 1");
  batchSizeCheck(size);
  return size;
}

// Statuses after which the runtime's own model limit is the likely cause of a failed reload.
bool modelLimitStatus(hailo_status status) {
  return status == HAILO_INVALID_OPERATION || status == HAILO_FW_CONTROL_FAILURE || status == HAILO_OUT_OF_FW_MEMORY;
}

}  // namespace

// Looks the name up by position, so the order of the entries must follow the numeric values of the
// runtime's status enum. Takes an int and returns empty text for a value outside the table.
std::string hailoStatusName(int status) {
  // The runtime's statuses 0 to 91, by value.
  static const char* const kNames[] = {
      "HAILO_SUCCESS",
      "HAILO_UNINITIALIZED",
      "HAILO_INVALID_ARGUMENT",
      "HAILO_OUT_OF_HOST_MEMORY",
      "HAILO_TIMEOUT",
      "HAILO_INSUFFICIENT_BUFFER",
      "HAILO_INVALID_OPERATION",
      "HAILO_NOT_IMPLEMENTED",
      "HAILO_INTERNAL_FAILURE",
      "HAILO_DATA_ALIGNMENT_FAILURE",
      "HAILO_CHUNK_TOO_LARGE",
      "HAILO_INVALID_LOGGER_LEVEL",
      "HAILO_CLOSE_FAILURE",
      "HAILO_OPEN_FILE_FAILURE",
      "HAILO_FILE_OPERATION_FAILURE",
      "HAILO_UNSUPPORTED_CONTROL_PROTOCOL_VERSION",
      "HAILO_UNSUPPORTED_FW_VERSION",
      "HAILO_INVALID_CONTROL_RESPONSE",
      "HAILO_FW_CONTROL_FAILURE",
      "HAILO_ETH_FAILURE",
      "HAILO_ETH_INTERFACE_NOT_FOUND",
      "HAILO_ETH_RECV_FAILURE",
      "HAILO_ETH_SEND_FAILURE",
      "HAILO_INVALID_FIRMWARE",
      "HAILO_INVALID_CONTEXT_COUNT",
      "HAILO_INVALID_FRAME",
      "HAILO_INVALID_HEF",
      "HAILO_PCIE_NOT_SUPPORTED_ON_PLATFORM",
      "HAILO_INTERRUPTED_BY_SIGNAL",
      "HAILO_START_VDMA_CHANNEL_FAIL",
      "HAILO_SYNC_VDMA_BUFFER_FAIL",
      "HAILO_STOP_VDMA_CHANNEL_FAIL",
      "HAILO_CLOSE_VDMA_CHANNEL_FAIL",
      "HAILO_ATR_TABLES_CONF_VALIDATION_FAIL",
      "HAILO_EVENT_CREATE_FAIL",
      "HAILO_READ_EVENT_FAIL",
      "HAILO_DRIVER_OPERATION_FAILED",
      "HAILO_INVALID_FIRMWARE_MAGIC",
      "HAILO_INVALID_FIRMWARE_CODE_SIZE",
      "HAILO_INVALID_KEY_CERTIFICATE_SIZE",
      "HAILO_INVALID_CONTENT_CERTIFICATE_SIZE",
      "HAILO_MISMATCHING_FIRMWARE_BUFFER_SIZES",
      "HAILO_INVALID_FIRMWARE_CPU_ID",
      "HAILO_CONTROL_RESPONSE_MD5_MISMATCH",
      "HAILO_GET_CONTROL_RESPONSE_FAIL",
      "HAILO_GET_D2H_EVENT_MESSAGE_FAIL",
      "HAILO_MUTEX_INIT_FAIL",
      "HAILO_OUT_OF_DESCRIPTORS",
      "HAILO_UNSUPPORTED_OPCODE",
      "HAILO_USER_MODE_RATE_LIMITER_NOT_SUPPORTED",
      "HAILO_RATE_LIMIT_MAXIMUM_BANDWIDTH_ERROR",
      "HAILO_ANSI_TO_UTF16_CONVERSION_FAILED",
      "HAILO_UTF16_TO_ANSI_CONVERSION_FAILED",
      "HAILO_UNEXPECTED_INTERFACE_INFO_FAILURE",
      "HAILO_UNEXPECTED_ARP_TABLE_FAILURE",
      "HAILO_MAC_ADDRESS_NOT_FOUND",
      "HAILO_NO_IPV4_INTERFACES_FOUND",
      "HAILO_SHUTDOWN_EVENT_SIGNALED",
      "HAILO_THREAD_ALREADY_ACTIVATED",
      "HAILO_THREAD_NOT_ACTIVATED",
      "HAILO_THREAD_NOT_JOINABLE",
      "HAILO_NOT_FOUND",
      "HAILO_COMMUNICATION_CLOSED",
      "HAILO_STREAM_ABORT",
      "HAILO_DRIVER_NOT_INSTALLED",
      "HAILO_NOT_AVAILABLE",
      "HAILO_TRAFFIC_CONTROL_FAILURE",
      "HAILO_INVALID_SECOND_STAGE",
      "HAILO_INVALID_PIPELINE",
      "HAILO_NETWORK_GROUP_NOT_ACTIVATED",
      "HAILO_VSTREAM_PIPELINE_NOT_ACTIVATED",
      "HAILO_OUT_OF_FW_MEMORY",
      "HAILO_STREAM_NOT_ACTIVATED",
      "HAILO_DEVICE_IN_USE",
      "HAILO_OUT_OF_PHYSICAL_DEVICES",
      "HAILO_INVALID_DEVICE_ARCHITECTURE",
      "HAILO_INVALID_DRIVER_VERSION",
      "HAILO_RPC_FAILED",
      "HAILO_INVALID_SERVICE_VERSION",
      "HAILO_NOT_SUPPORTED",
      "HAILO_NMS_BURST_INVALID_DATA",
      "HAILO_OUT_OF_HOST_CMA_MEMORY",
      "HAILO_QUEUE_IS_FULL",
      "HAILO_DMA_MAPPING_ALREADY_EXISTS",
      "HAILO_CANT_MEET_BUFFER_REQUIREMENTS",
      "HAILO_DRIVER_INVALID_RESPONSE",
      "HAILO_DRIVER_INVALID_IOCTL",
      "HAILO_DRIVER_TIMEOUT",
      "HAILO_DRIVER_INTERRUPTED",
      "HAILO_CONNECTION_REFUSED",
      "HAILO_DRIVER_WAIT_CANCELED",
      "HAILO_STATUS_COUNT"};
  // The table also names HAILO_STATUS_COUNT itself, hence the + 1. A runtime header that adds or
  // removes a status stops the build here; a reordering that keeps the count would not be noticed.
  static_assert(std::size(kNames) == HAILO_STATUS_COUNT + 1);
  // The sign is tested before the conversion to size_t.
  return status >= 0 && static_cast<size_t>(status) < std::size(kNames) ? kNames[status] : "";
}

// Positional like hailoStatusName: 1 gives HAILO_FORMAT_ORDER_NHWC and 23, the last entry,
// HAILO_FORMAT_ORDER_HAILO_NMS_BY_SCORE. From 24 on, and for negatives, the result is empty. No
// compile-time check ties this table to the enum, so a new order has to be added by hand at its
// own value.
std::string hailoFormatOrderName(int order) {
  static const char* const kNames[] = {
      "HAILO_FORMAT_ORDER_AUTO",        "HAILO_FORMAT_ORDER_NHWC",
      "HAILO_FORMAT_ORDER_NHCW",        "HAILO_FORMAT_ORDER_FCR",
      "HAILO_FORMAT_ORDER_F8CR",        "HAILO_FORMAT_ORDER_NHW",
      "HAILO_FORMAT_ORDER_NC",          "HAILO_FORMAT_ORDER_BAYER_RGB",
      "HAILO_FORMAT_ORDER_12_BIT_BAYER_RGB", "HAILO_FORMAT_ORDER_HAILO_NMS",
      "HAILO_FORMAT_ORDER_RGB888",      "HAILO_FORMAT_ORDER_NCHW",
      "HAILO_FORMAT_ORDER_YUY2",        "HAILO_FORMAT_ORDER_NV12",
      "HAILO_FORMAT_ORDER_NV21",        "HAILO_FORMAT_ORDER_HAILO_YYUV",
      "HAILO_FORMAT_ORDER_HAILO_YYVU",  "HAILO_FORMAT_ORDER_RGB4",
      "HAILO_FORMAT_ORDER_I420",        "HAILO_FORMAT_ORDER_HAILO_YYYYUV",
      "HAILO_FORMAT_ORDER_HAILO_NMS_WITH_BYTE_MASK", "HAILO_FORMAT_ORDER_HAILO_NMS_ON_CHIP",
      "HAILO_FORMAT_ORDER_HAILO_NMS_BY_CLASS", "HAILO_FORMAT_ORDER_HAILO_NMS_BY_SCORE"};
  return order >= 0 && static_cast<size_t>(order) < std::size(kNames) ? kNames[order] : "";
}

// Opens the device to ask for its identity and closes it again on return. deviceSelect compares
// the text with the wanted device type.
std::string deviceArchitectureText(const std::string& deviceId) {
  // A device that cannot be opened or identified is no device of any architecture: it is left
  // out instead of being listed under an architecture it may not have.
  auto device = hailort::Device::create(deviceId);
  if (!device)
    return "";
  auto identity = device.value()->identify();
  if (!identity || identity.value().device_architecture == HAILO_ARCH_MAX_ENUM)
    return "";
  return hailort::HailoRTCommon::get_device_arch_str(identity.value().device_architecture);
}

// Stores the settings without touching the hardware; devices are scanned when a model is loaded.
// The index counts among devices of the given type, not among those found by the scan. The owner
// may be null.
HailoModelContextManager::HailoModelContextManager(HailoDeviceHandler* owner, size_t deviceIndex, std::string deviceType)
    : owner(owner), deviceIndex(deviceIndex), deviceType(std::move(deviceType)) {}

std::string HailoModelContextManager::hashTextMake(const nlohmann::json& json) {
  std::string text;
  hashTextWalk(json, text);
  return text;
}

// Equal parameter text gives an equal hash, which acquireModel compares with the one stored in the
// cached context. The text is taken from the result of defaultsFill, not from the parameters as
// passed.
uint64_t HailoModelContextManager::hashModelParams(const HailoModelParamsPtr& params) const {
  const std::string text = hashTextMake(params->defaultsFill());
  QV_TRACE_POINT(Brivane, "Brivane::HashModelParams", Full, "Hashing model params: %s", text.c_str());
  // This is the 64-bit FNV-1a hash: XOR the byte in, then multiply, with unsigned overflow
  // wrapping modulo 2^64 as intended. Text without a listed key leaves the start value as the
  // hash.
  uint64_t hash = 0xcbf29ce484222325ull;
  // Bytes are read as unsigned because a signed char of 0x80 or above would be sign-extended and
  // flip the upper bits of the hash as well.
  for (const unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Must run before a context is destroyed. Without an owner there is nothing to wait for.
void HailoModelContextManager::ownerIdleWait() {
  if (owner != nullptr)
    owner->waitUntilIdle();
}

// The returned pointer stays owned by the cache. It is valid until its context is replaced after a
// parameter change or removed by a purge, and a later call for a different model can cause that
// purge.
HailoModelContext* HailoModelContextManager::acquireModel(const std::string& modelPath,
                                                          const HailoModelParamsPtr& params,
                                                          const std::string& modelIdentity) {
  // Read before the cache is touched, so an invalid batch size throws while the contexts loaded so
  // far stay in place.
  const uint64_t requestedBatchSize = requestedBatchSizeGet(*params);
  uint64_t hash = 0;
  {
    QV_TRACE_SCOPE(Brivane, "Brivane::HashModelParams", Full);
    hash = hashModelParams(params);
  }
  // A model is known by its path and the identity of its files when its agent read them: an
  // agent made after the files were replaced has contexts of its own beside the older agent's.
  const std::string key = modelPath + '\n' + modelIdentity;
  {
    QV_TRACE_SCOPE(Brivane, "Brivane::ContextCacheSearch", Full);
    // The key leaves the parameters out, so a model has one context at a time for a given path and
    // identity: asking in turn with two parameter sets reloads it at each change.
    const auto found = contexts.find(key);
    if (found != contexts.end()) {
      if (found->second->paramsHash == hash) {
        QV_TRACE_POINT(Brivane, "Brivane::ModelFoundInCache", Full,
                       "Model with key: %s found in cache (params unchanged). Cache size: %zu", modelPath.c_str(),
                       contexts.size());
        return found->second.get();
      }
      QV_TRACE_POINT(Brivane, "Brivane::ModelParamsChanged", Basic,
                     "Model parameters changed for key: %s. Invalidating cached context.", modelPath.c_str());
      // Inferences started on this model still use its configured model: wait for them as a
      // purge does before the context goes.
      ownerIdleWait();
      // The old context goes before the new one is built, so both do not hold the device together
      // and the old one does not count towards the model limit. If the load then fails, no context
      // is left under this key.
      contexts.erase(found);
    }
  }

  // The device library reads the model by its path: the files must still be the ones the agent
  // took, before the load and after it, or this device would run another model than the agent's.
  identityCheck(modelPath, modelIdentity);
  // Runs at most twice. A failure in attempt 1 purges and continues; attempt 2 ends by returning
  // or throwing.
  for (size_t attempt = 1;; ++attempt) {
    // Starts afresh in each attempt, so the check after the second failure judges that attempt's
    // status and not the first one's. It stays HAILO_SUCCESS when the failure came from a step
    // that records nothing.
    hailo_status recordedStatus = HAILO_SUCCESS;
    std::unique_ptr<HailoModelContext> context;
    try {
      context = contextLoad(modelPath, params, requestedBatchSize, attempt, recordedStatus);
    } catch (const QVException&) {
      if (attempt == 1) {
        QV_TRACE_POINT(Brivane, "Brivane::PurgeAndRetry", Full, "%s",
                       "First model load failed. Purging contexts and retrying...");
        // The purge follows a QVException of any cause, since the status is not looked at here. It
        // invalidates the pointers handed out earlier by acquireModel.
        purgeDeviceContexts();
        continue;
      }
      // Having already emptied this manager's own cache, a limit status now points to models held
      // elsewhere. Other failures are rethrown with their own message.
      if (modelLimitStatus(recordedStatus))
        QV_ERROR(ErrorCode::LoadModelFailed,
                 kPrefix + "Failed to load the model after purging previously loaded models. It is likely that the "
                           "internal HailoRT loaded model limit has been reached by another process. Please "
                           "stop/restart that process and try again.");
      throw;
    }
    // Stands outside the try block, so a replaced file is reported at once without purge or retry.
    // The new context is destroyed as the error leaves, before it could enter the cache.
    identityCheck(modelPath, modelIdentity);
    context->paramsHash = hash;
    context->modelIdentity = modelIdentity;
    // Taken before the move, which leaves the unique_ptr null.
    HailoModelContext* result = context.get();
    contexts[key] = std::move(context);
    return result;
  }
}

// An empty identity turns the check off. Otherwise the identity is computed anew from the path and
// must equal the given one exactly.
void HailoModelContextManager::identityCheck(const std::string& modelPath, const std::string& modelIdentity) {
  if (modelIdentity.empty() || modelFilesIdentityGet({modelPath}) == modelIdentity)
    return;
  QV_ERROR(ErrorCode::InconsistentData,
           kPrefix + "the model file '" + valueQuote(modelPath) +
               "' was replaced after this runtime read it, so this device cannot load the runtime's model: "
               "a runtime made after a rescan of the zoo, or in a new process, loads the new file");
}

// Builds a context without putting it into the cache; that is acquireModel's part. When a step
// throws, the unique_ptr releases whatever had been built. recordedStatus is handed on to
// inferModelCreate, the one step that sets it.
std::unique_ptr<HailoModelContext> HailoModelContextManager::contextLoad(const std::string& modelPath,
                                                                         const HailoModelParamsPtr& params,
                                                                         uint64_t requestedBatchSize, size_t attempt,
                                                                         hailo_status& recordedStatus) {
  QV_TRACE_POINT(Brivane, "Brivane::ModelNotFoundInCache", Full,
                 "Model not found in cache. Creating new model cache entry... (attempt: %zu/2)", attempt);
  auto context = std::make_unique<HailoModelContext>();

  hailo_device_id_t selected = deviceSelect();
  // The length is bounded by the array, so an identifier that fills it without a terminator is not
  // read past its end.
  context->deviceId.assign(selected.id, strnlen(selected.id, sizeof(selected.id)));
  // The + 1 counts the model about to be loaded. With a limit of 4, say, and 4 cached contexts, 5
  // > 4 empties the whole cache, and the new model is then the sole one.
  if (contexts.size() + 1 > maxModelsPerDevice) {
    QV_TRACE_POINT(Brivane, "Brivane::ModelDeviceOverload", Basic, "Device with ID %s exceeded %zu models; purging all.",
                   context->deviceId.c_str(), maxModelsPerDevice);
    purgeDeviceContexts();
  }

  vdeviceCreate(*context, selected);
  inferModelCreate(*context, modelPath, params, requestedBatchSize, recordedStatus);
  streamsPrepare(*context);
  return context;
}

// Scans anew for each load, so the choice follows the devices present now. With types A, B, A in
// scan order, a wanted type A and index 1, the third device is chosen. The result is a copy, as
// the list is local.
hailo_device_id_t HailoModelContextManager::deviceSelect() const {
  std::vector<std::string> scanned;
  {
    QV_TRACE_SCOPE(Brivane, "Brivane::LoadModelScanDevices", Full);
    auto scan = hailort::Device::scan();
    if (!scan)
      QV_CRITICAL(ErrorCode::OperationFailed, kPrefix + "Failed to scan devices" + statusText(scan.status()));
    scanned = scan.release();
  }
  std::vector<hailo_device_id_t> kept;
  {
    QV_TRACE_SCOPE(Brivane, "Brivane::DeviceFiltering", Full);
    for (const std::string& id : scanned) {
      if (deviceArchitectureText(id) != deviceType)
        continue;
      hailo_device_id_t deviceId{};
      // Copies at most one byte less than the array holds; together with the zero initialisation
      // this keeps the identifier terminated.
      std::memcpy(deviceId.id, id.data(), std::min(id.size(), sizeof(deviceId.id) - 1));
      kept.push_back(deviceId);
    }
    // Kept apart from the index check below so that the message tells a missing device type from
    // an index that is too high.
    if (kept.empty())
      QV_ERROR(ErrorCode::DeviceNotFound, kPrefix + "No devices found matching architecture: " + deviceType);
  }
  {
    QV_TRACE_SCOPE(Brivane, "Brivane::DeviceSelection", Full);
    if (deviceIndex >= kept.size())
      QV_ERROR(ErrorCode::DeviceNotFound, kPrefix + "Requested device index " + std::to_string(deviceIndex) +
                                              " is out of range (only " + std::to_string(kept.size()) +
                                              " device(s) found of the requested type).");
  }
  return kept[deviceIndex];
}

// The parameters hold plain pointers to deviceId and groupId, so both must outlive the two create
// calls. The reference parameter and the function-level string see to that.
void HailoModelContextManager::vdeviceCreate(HailoModelContext& context, hailo_device_id_t& deviceId) {
  hailo_vdevice_params_t vdeviceParams{};
  const std::string groupId = kGroupIdPrefix + context.deviceId;
  {
    QV_TRACE_SCOPE(Brivane, "Brivane::InitVDeviceParams", Full);
    // Fills in the runtime's defaults, so it has to come before the assignments below, which it
    // would otherwise overwrite.
    const hailo_status status = hailo_init_vdevice_params(&vdeviceParams);
    if (status != HAILO_SUCCESS)
      QV_CRITICAL(ErrorCode::OperationFailed, kPrefix + "Failed init vdevice_params" + statusText(status));
    vdeviceParams.device_count = 1;
    vdeviceParams.device_ids = &deviceId;
    vdeviceParams.scheduling_algorithm = HAILO_SCHEDULING_ALGORITHM_ROUND_ROBIN;
    // Derived from the device identifier, so the virtual devices that several cached models create
    // on one physical device share a group.
    vdeviceParams.group_id = groupId.c_str();
    vdeviceParams.multi_process_service = true;
  }
  {
    QV_TRACE_SCOPE(Brivane, "Brivane::VDeviceCreation", Detailed);
    auto vdevice = hailort::VDevice::create(vdeviceParams);
    // These two statuses lead to a second try without the service. Other failures skip the retry
    // and go to the general check below.
    if (vdevice.status() == HAILO_INVALID_OPERATION || vdevice.status() == HAILO_RPC_FAILED) {
      // No multi-process service here: the device is used by this process alone.
      vdeviceParams.multi_process_service = false;
      vdevice = hailort::VDevice::create(vdeviceParams);
      // Without the service, a device held by another process cannot be shared, so this case gets
      // a message saying how to allow it. Remaining errors of the retry fall through to the next
      // check.
      if (vdevice.status() == HAILO_DEVICE_IN_USE)
        QV_CRITICAL(ErrorCode::OperationFailed, kPrefix + "Hailo Device " + std::to_string(deviceIndex) +
                                                    " is currently in use. Please launch Hailo multi-process "
                                                    "service to use " +
                                                    "the device across multiple processes!");
    }
    if (!vdevice)
      QV_CRITICAL(ErrorCode::OperationFailed, kPrefix + "Failed to create VDevice: " + hailoStatusName(vdevice.status()));
    context.vdevice = vdevice.release();
    QV_TRACE_POINT(Brivane, "Brivane::VDeviceCreated", Detailed,
                   "VDevice created successfully with ID: %s, Multi-process service enabled: %s",
                   context.deviceId.c_str(), vdeviceParams.multi_process_service ? "true" : "false");
  }
}

// Needs the virtual device in the context. The two failures that may stem from the runtime's model
// limit, creating and configuring, leave their status in recordedStatus before throwing, as the
// exception itself is not examined for it.
void HailoModelContextManager::inferModelCreate(HailoModelContext& context, const std::string& modelPath,
                                                const HailoModelParamsPtr& params, uint64_t requestedBatchSize,
                                                hailo_status& recordedStatus) {
  auto inferModel = context.vdevice->create_infer_model(modelPath, "");
  if (!inferModel) {
    recordedStatus = inferModel.status();
    QV_CRITICAL(ErrorCode::LoadModelFailed, kPrefix + "Failed to create infer model" + statusText(inferModel.status()));
  }
  context.inferModel = inferModel.release();
  context.inferModel->set_power_mode(HAILO_POWER_MODE_ULTRA_PERFORMANCE);
  context.inputNames = context.inferModel->get_input_names();
  context.outputNames = context.inferModel->get_output_names();
  for (const std::string& name : context.inputNames)
    QV_TRACE_POINT(Brivane, "Brivane::NodeNames", Full, "Node name: %s", name.c_str());
  for (const std::string& name : context.outputNames)
    QV_TRACE_POINT(Brivane, "Brivane::NodeNames", Full, "Node name: %s", name.c_str());

  // Relies on the output names stored above. Both calls change settings of the infer model and
  // must precede configure(), which builds the configured model from them.
  handleNMSParams(context, params);
  handleBatchSize(context, requestedBatchSize);

  {
    QV_TRACE_SCOPE(Brivane, "Brivane::ConfigureModel", Detailed);
    auto configured = context.inferModel->configure();
    // Leaves recordedStatus alone, so that acquireModel does not mistake this for the model limit
    // and the advice about the batch size reaches the caller.
    if (configured.status() == HAILO_CANT_MEET_BUFFER_REQUIREMENTS)
      QV_ERROR(ErrorCode::IncorrectParameter, kPrefix + kBatchSizeKey + " (" + std::to_string(requestedBatchSize) +
                                                  ") is too high and cannot be handled by this accelerator for this "
                                                  "model. Please set it to a lower value.");
    if (!configured) {
      recordedStatus = configured.status();
      QV_CRITICAL(ErrorCode::LoadModelFailed, kPrefix + "Failed to configure infer model" + statusText(configured.status()));
    }
    context.configuredModel = std::make_unique<hailort::ConfiguredInferModel>(configured.release());
  }
}

// Runs last because bindings and the readiness wait need the configured model. The stream infos
// are kept both as lists, in the runtime's order, and as maps for lookup by name.
void HailoModelContextManager::streamsPrepare(HailoModelContext& context) {
  auto inputInfos = context.inferModel->hef().get_input_vstream_infos("");
  if (!inputInfos)
    QV_CRITICAL(ErrorCode::OperationFailed, kPrefix + "Failed to get input vstream infos" + statusText(inputInfos.status()));
  context.inputInfos = inputInfos.release();
  for (const hailo_vstream_info_t& info : context.inputInfos)
    context.inputInfoByName[info.name] = info;
  auto outputInfos = context.inferModel->hef().get_output_vstream_infos("");
  if (!outputInfos)
    QV_CRITICAL(ErrorCode::OperationFailed, kPrefix + "Failed to get output vstream infos" + statusText(outputInfos.status()));
  context.outputInfos = outputInfos.release();
  context.outputInfoByName.clear();
  for (const hailo_vstream_info_t& info : context.outputInfos)
    context.outputInfoByName[info.name] = info;

  {
    QV_TRACE_SCOPE(Brivane, "Brivane::PrepareBindings", Full);
    auto bindings = context.configuredModel->create_bindings();
    if (!bindings)
      QV_CRITICAL(ErrorCode::OperationFailed, kPrefix + "Failed to create infer bindings" + statusText(bindings.status()));
    context.bindings = bindings.release();
  }
  {
    QV_TRACE_SCOPE(Brivane, "Brivane::WaitForModelAsyncReady", Full);
    auto queueSize = context.configuredModel->get_async_queue_size();
    context.asyncQueueSize = static_cast<int32_t>(queueSize.value());
    // Asks for room for a whole queue of frames, so the load finishes once the model can take that
    // many. A size of 0 or below is raised to 1, since the negative would become huge as unsigned.
    const uint32_t frames = static_cast<uint32_t>(std::max<int32_t>(context.asyncQueueSize, 1));
    const hailo_status status = context.configuredModel->wait_for_async_ready(kReadyWait, frames);
    if (status != HAILO_SUCCESS)
      QV_CRITICAL(ErrorCode::OperationFailed,
                  kPrefix + "Failed to wait_for_async_ready for the model" + statusText(status));
  }
}

// A multi-context model gets the requested size, for example 8, or 0 when none was asked for. The
// request has no effect on a single-context model. Must be called before the model is configured.
void HailoModelContextManager::handleBatchSize(HailoModelContext& context, uint64_t requestedBatchSize) {
  QV_TRACE_SCOPE(Brivane, "Brivane::HandleBatchSize", Full);
  bool multiContext = false;
  {
    QV_TRACE_SCOPE(Brivane, "Brivane::CheckMultiContext", Full);
    auto groups = context.inferModel->hef().get_network_groups_infos();
    if (!groups)
      QV_CRITICAL(ErrorCode::OperationFailed,
                  kPrefix + "Failed to get network groups infos from HEF" + statusText(groups.status()));
    // One multi-context network group is enough to treat the whole model as such.
    for (const hailo_network_group_info_t& group : groups.value())
      multiContext = multiContext || group.is_multi_context;
  }
  uint64_t batchSize = 0;
  if (multiContext) {
    batchSize = requestedBatchSize;
    if (requestedBatchSize != 0)
      QV_TRACE_POINT(Brivane, "Brivane::ModelBatchSize", Full,
                     "Model is MULTI-CONTEXT. Setting requested batch size: %zu", static_cast<size_t>(batchSize));
    else
      QV_TRACE_POINT(Brivane, "Brivane::ModelBatchSize", Full,
                     "Model is MULTI-CONTEXT. Setting default batch size: %zu", static_cast<size_t>(batchSize));
  } else {
    QV_TRACE_POINT(Brivane, "Brivane::ModelBatchSize", Full, "%s", "Model is SINGLE-CONTEXT. Setting batch size to 1.");
  }
  // Guards the narrowing cast on the next line, whatever path the value came by.
  batchSizeCheck(batchSize);
  context.inferModel->set_batch_size(static_cast<uint16_t>(batchSize));
}

// Applies the caller's thresholds and detection limits to the outputs on which the runtime
// performs non-maximum suppression. A limit can lower what the model was built with but not raise
// it: with 100 boxes per class in the model, a request for 20 gives 20 and one for 500 gives 100.
void HailoModelContextManager::handleNMSParams(HailoModelContext& context, const HailoModelParamsPtr& params) {
  QV_TRACE_SCOPE(Brivane, "Brivane::HandleNMSParams", Full);
  for (const std::string& name : context.outputNames) {
    auto output = context.inferModel->output(name);
    if (!output)
      QV_CRITICAL(ErrorCode::OperationFailed, kPrefix + "Failed to get output stream" + statusText(output.status()));
    // Outputs without NMS have no such settings and are passed over.
    if (!output.value().is_nms())
      continue;
    const double confThreshold = params->OutputConfThreshold_get(0);
    const double nmsThreshold = params->OutputNMSThreshold_get(0);
    const uint32_t maxDetections = static_cast<uint32_t>(params->MaxDetections_get(0));
    const uint32_t maxPerClass = static_cast<uint32_t>(params->MaxDetectionsPerClass_get(0));
    auto shape = output.value().get_nms_shape();
    if (!shape)
      QV_CRITICAL(ErrorCode::OperationFailed, kPrefix + "Failed to get NMS shape" + statusText(shape.status()));
    const hailo_nms_shape_t& nms = shape.value();
    // The two flags record which limit was set; they serve just the trace text below.
    bool totalSet = false;
    bool perClassSet = false;
    uint32_t limit = 0;
    const char* orderText = nullptr;
    // The result order decides which limit applies: sorted by score, there is a total and
    // MaxDetectionsPerClass is not used; in hardware or class order the limit is per class and
    // MaxDetections is not used.
    switch (nms.order_type) {
      case HAILO_NMS_RESULT_ORDER_BY_SCORE:
        limit = std::min(nms.max_bboxes_total, maxDetections);
        output.value().set_nms_max_proposals_total(limit);
        totalSet = true;
        orderText = "Order type: HAILO_NMS_RESULT_ORDER_BY_SCORE";
        break;
      case HAILO_NMS_RESULT_ORDER_HW:
      case HAILO_NMS_RESULT_ORDER_BY_CLASS:
        limit = std::min(nms.max_bboxes_per_class, maxPerClass);
        output.value().set_nms_max_proposals_per_class(limit);
        perClassSet = true;
        orderText = nms.order_type == HAILO_NMS_RESULT_ORDER_HW ? "Order type: HAILO_NMS_RESULT_ORDER_HW"
                                                                 : "Order type: HAILO_NMS_RESULT_ORDER_BY_CLASS";
        break;
      // An order not handled above sets no limit, so the model keeps its own; the two thresholds
      // below are still applied.
      default:
        QV_WARNING(ErrorCode::NotSupported, kPrefix + "Unsupported NMS result order type: ");
        break;
    }
    // The thresholds do not depend on the result order, so they are set after the switch for each
    // NMS output.
    output.value().set_nms_score_threshold(static_cast<float>(confThreshold));
    output.value().set_nms_iou_threshold(static_cast<float>(nmsThreshold));

    // Tested once up front so that the text below is not assembled when nobody traces at this
    // level.
    if (QV_TRACE_ENABLED(Brivane, Full)) {
      QV_TRACE_POINT(Brivane, "Brivane::ModelNMSParams", Full,
                     "Requested Confidence Threshold: %f, NMS Threshold: %f, Max Detections: %u, Max Detections Per "
                     "Class: %u",
                     confThreshold, nmsThreshold, maxDetections, maxPerClass);
      QV_TRACE_POINT(Brivane, "Brivane::ModelNMSShapeInfoName", Full, "Model output node name: %s", name.c_str());
      QV_TRACE_POINT(Brivane, "Brivane::ModelNMSShapeInfoClasses", Full, "Default Number of classes: %u",
                     nms.number_of_classes);
      if (orderText != nullptr)
        QV_TRACE_POINT(Brivane, "Brivane::ModelNMSShapeInfoOrderType", Full, "%s", orderText);
      if (totalSet)
        QV_TRACE_POINT(Brivane, "Brivane::ModelNMSShapeInfoMaxBboxesTotal", Full, "Default Max bboxes total: %u",
                       nms.max_bboxes_total);
      if (perClassSet)
        QV_TRACE_POINT(Brivane, "Brivane::ModelNMSShapeInfoMaxBboxesPerClass", Full,
                       "Default Max bboxes per class: %u", nms.max_bboxes_per_class);
      QV_TRACE_POINT(Brivane, "Brivane::ModelNMSShapeInfoMaxAccumulatedMaskSize", Full,
                     "Default Max accumulated mask size: (only valid if HAILO_FORMAT_ORDER_HAILO_NMS_WITH_BYTE_MASK) %u",
                     nms.max_accumulated_mask_size);
      char number[64];
      std::string text = "Final NMS Parameters: ";
      // Printed with six decimals, so 0.3 appears as 0.300000; snprintf cuts off a longer number
      // instead of overrunning the buffer.
      std::snprintf(number, sizeof(number), "%f", confThreshold);
      text += std::string("ConfScore Thr: ") + number + " ";
      std::snprintf(number, sizeof(number), "%f", nmsThreshold);
      text += std::string("IoUNMS Thr: ") + number + " ";
      // Shows the limit actually set, after the minimum with the model's own, unlike the defaults
      // traced above.
      if (totalSet)
        text += "MaxDetTotal: " + std::to_string(limit) + " ";
      if (perClassSet)
        text += "MaxDetPerClass: " + std::to_string(limit) + " ";
      QV_TRACE_POINT(Brivane, "Brivane::ModelNMSFinalParams", Full, "%s", text.c_str());
    }
  }
}

// Empties the cache for a retry or when the model limit is passed. The wait comes first because
// clear() destroys the configured models that started inferences still use. Models loaded by other
// processes are not affected.
void HailoModelContextManager::purgeDeviceContexts() {
  QV_TRACE_SCOPE(Brivane, "Brivane::PurgeDeviceContexts", Full);
  ownerIdleWait();
  contexts.clear();
}

}  // namespace QV
