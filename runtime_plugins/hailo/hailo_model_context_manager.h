// The loaded models of one Hailo device: per model path and identity of its files a virtual
// device bound to the physical device, the configured infer model with its stream descriptions
// and prepared bindings, kept until the parameters that matter to the device change, 32 models
// are loaded or a load fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <hailo/hailort.hpp>

#include "qv_model_parameters.h"

namespace QV {

class HailoDeviceHandler;

using HailoModelParamsPtr = std::shared_ptr<const ModelParams<ModelParamsReadAccess, 0>>;

// The runtime's enumerator name of a status; empty for a value it does not name.
std::string hailoStatusName(int status);
// The runtime's enumerator name of a format order; empty for a value outside its list.
std::string hailoFormatOrderName(int order);
// The architecture text of a device id; empty when the device cannot be opened or identified or
// reports no architecture.
std::string deviceArchitectureText(const std::string& deviceId);

// One loaded model. Members are released in reverse order: the configured model before the
// infer model, the infer model before its virtual device.
struct HailoModelContext {
  hailort::ConfiguredInferModel::Bindings bindings;
  std::vector<hailo_vstream_info_t> inputInfos;
  std::vector<hailo_vstream_info_t> outputInfos;
  std::unordered_map<std::string, hailo_vstream_info_t> inputInfoByName;
  std::unordered_map<std::string, hailo_vstream_info_t> outputInfoByName;
  std::unique_ptr<hailort::VDevice> vdevice;
  std::shared_ptr<hailort::InferModel> inferModel;
  std::unique_ptr<hailort::ConfiguredInferModel> configuredModel;
  int32_t asyncQueueSize = 0;
  std::vector<std::string> inputNames;
  std::vector<std::string> outputNames;
  std::string deviceId;
  uint64_t paramsHash = 0;
  std::string modelIdentity;  // of the files it was loaded from (AsyncTask::modelIdentity)
};

// Used by its handler's thread only, between two tasks: no lock.
class HailoModelContextManager {
 public:
  static constexpr size_t maxModelsPerDevice = 32;

  // owner: the handler whose in-flight inferences a purge waits for (none when null).
  HailoModelContextManager(HailoDeviceHandler* owner, size_t deviceIndex, std::string deviceType);
  HailoModelContextManager(const HailoModelContextManager&) = delete;
  HailoModelContextManager& operator=(const HailoModelContextManager&) = delete;

  // The context of the model path and identity for these parameters, loaded when missing or
  // when the parameters that matter to the device changed. A load reads the file by its path: it
  // is refused (InconsistentData) when the file is not the one of modelIdentity, before the load
  // or after it, so a device never runs a replaced file under an older agent. Owned by the
  // manager; valid until the next acquireModel or purge.
  // Name kept as callers know it; not to be renamed.
  HailoModelContext* acquireModel(const std::string& modelPath, const HailoModelParamsPtr& params,
                                  const std::string& modelIdentity = std::string());
  // FNV-1a of the listed keys and their compact values, walked over the collection filled with
  // its defaults.
  uint64_t hashModelParams(const HailoModelParamsPtr& params) const;
  // The text that hashModelParams hashes.
  static std::string hashTextMake(const nlohmann::json& json);
  // The names handleBatchSize and handleNMSParams are kept as callers know them; not to be renamed.
  void handleBatchSize(HailoModelContext& context, uint64_t requestedBatchSize);
  void handleNMSParams(HailoModelContext& context, const HailoModelParamsPtr& params);
  // Waits (bounded) for the device's inferences in flight, then unloads every model.
  void purgeDeviceContexts();

  size_t contextCountGet() const { return contexts.size(); }

 private:
  std::unique_ptr<HailoModelContext> contextLoad(const std::string& modelPath, const HailoModelParamsPtr& params,
                                                 uint64_t requestedBatchSize, size_t attempt, hailo_status& recordedStatus);
  // The stages of contextLoad. The device of this manager's type and index among those scanned.
  hailo_device_id_t deviceSelect() const;
  // The virtual device on it, through the multi-process service where one runs.
  void vdeviceCreate(HailoModelContext& context, hailo_device_id_t& deviceId);
  // The model on the virtual device, with its NMS settings and batch size, configured; a failure
  // the caller may retry after a purge leaves its status in recordedStatus.
  void inferModelCreate(HailoModelContext& context, const std::string& modelPath, const HailoModelParamsPtr& params,
                        uint64_t requestedBatchSize, hailo_status& recordedStatus);
  // The stream infos by name, the bindings, and the wait until the model takes frames.
  void streamsPrepare(HailoModelContext& context);
  void ownerIdleWait();
  // Raises when the model's file is no longer the one of modelIdentity (none: no check).
  static void identityCheck(const std::string& modelPath, const std::string& modelIdentity);

  HailoDeviceHandler* owner;
  size_t deviceIndex;
  std::string deviceType;
  std::unordered_map<std::string, std::unique_ptr<HailoModelContext>> contexts;
};

}  // namespace QV
