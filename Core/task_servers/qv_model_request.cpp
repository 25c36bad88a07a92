#include "qv_model_request.h"

#include <algorithm>

#include "qv_error_handling.h"
#include "qv_model_zoo_local.h"
#include "qv_platform.h"
#include "qv_server_zoo.h"
#include "qv_settings.h"
#include "qv_string_utilities.h"

namespace QV {

namespace {

// The file-name part of a path as the zoo takes it: the text after the last '/' or '\'.
std::string fileNamePartGet(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The entry of a section that the zoo's finalisation reads index 0 from (PythonFile of
// POST_PROCESS, the device of DEVICE): element 0 of the array, or the section itself when it is
// an object.
nlohmann::json* sectionFirstGet(nlohmann::json& config, const char* name) {
  auto section = config.find(name);
  if (section == config.end())
    return nullptr;
  if (section->is_object())
    return &*section;
  if (section->is_array() && !section->empty() && (*section)[0].is_object())
    return &(*section)[0];
  return nullptr;
}

}  // namespace

std::vector<std::string> cloudUrlsAllowedGet() {
  std::vector<std::string> allowed;
  if (Platform::envIsSet("QV_CLOUD_URLS_ALLOWED")) {
    // A comma-separated list, blanks around each item dropped.
    for (const std::string& piece : stringSplit(Platform::envGet("QV_CLOUD_URLS_ALLOWED"), ","))
      if (std::string url = blanksTrim(piece); !url.empty())
        allowed.push_back(std::move(url));
    return allowed;
  }
  const Settings settings = Settings::load();
  if (const auto listed = settings.stringListGet(kSettingCloudUrlsAllowed)) {
    for (const std::string& url : *listed)
      if (!url.empty())
        allowed.push_back(url);
    return allowed;
  }
  // The cloud zoo's own address, read as the zoo reads it.
  const std::string configured = settings.environmentOrStringGet("QV_CLOUD_URL", kSettingCloudUrl).value_or(std::string());
  if (!configured.empty())
    allowed.push_back(configured);
  return allowed;
}

namespace {

// The DEVICE keys of a network client's overrides that are judged against the model's own device:
// where the model runs, and the DUMMY device's simulation switches, whose simulated time holds a
// device of the server.
constexpr const char* kDeviceMoveKeys[] = {"RuntimeAgent", "DeviceType"};
constexpr const char* kSimulationKeys[] = {"SimulateAbort", "SimulateFail", "SimulateParams", "SimulateTime_ms",
                                           "SimulatePreprocessor"};

// The model's own device is the one it lists: without SupportedDeviceTypes only its own pair
// (the job's own check refuses pairs outside a list, with the text it has); the DUMMY device type,
// which answers under any agent type and runs nothing, and its simulation only for a model whose
// own device is DUMMY, whatever its list allows (a wildcard of an agent names DUMMY too).
void deviceOverridesCheck(const std::string& name, const ModelParamsReadAccess& own, const nlohmann::json& judged) {
  const std::string ownAgent = own.RuntimeAgent_get(0);
  const std::string ownDevice = own.DeviceType_get(0);
  const nlohmann::json askedConfig = {{"DEVICE", nlohmann::json::array({judged})}};
  const ModelParamsReadAccess asked(askedConfig);
  const std::string agent = asked.RuntimeAgent_defined(0) ? asked.RuntimeAgent_get(0) : ownAgent;
  const std::string device = asked.DeviceType_defined(0) ? asked.DeviceType_get(0) : ownDevice;
  const bool moved = agent != ownAgent || device != ownDevice;
  if (moved && own.SupportedDeviceTypes_get(0).empty())
    QV_ERROR(ErrorCode::IncorrectParameter, "AI server: the model '" + textQuote(name) + "' runs on " + ownAgent + "/" +
                                                ownDevice + " only; a network client cannot move it to " +
                                                textQuote(agent) + "/" + textQuote(device));
  if (moved && device == "DUMMY" && ownDevice != "DUMMY")
    QV_ERROR(ErrorCode::IncorrectParameter, "AI server: the model '" + textQuote(name) + "' runs on " + ownAgent + "/" +
                                                ownDevice + "; a network client cannot move it to the DUMMY device (" +
                                                textQuote(agent) + "/DUMMY)");
  for (const char* key : kSimulationKeys)
    if (judged.contains(key) && ownDevice != "DUMMY")
      QV_ERROR(ErrorCode::IncorrectParameter, "AI server: the simulation parameter " + std::string(key) +
                                                  " is only for models of the DUMMY device; the model '" +
                                                  textQuote(name) + "' runs on " + ownAgent + "/" + ownDevice);
}

std::shared_ptr<ModelParams<ModelParamsWriteAccess, 0>> modelOverridesResolve(const nlohmann::json& request,
                                                                              std::shared_ptr<ModelZooLocal>& localZoo,
                                                                              std::shared_ptr<ModelZooCloud>& cloudZoo,
                                                                              const CloudFetchBounds& bounds) {
  const auto config = request.is_object() ? request.find("config") : request.end();
  if (!request.is_object() || config == request.end() || !config->is_object())
    return ModelZooKeeper::modelInfoGet(request, localZoo, cloudZoo, bounds);

  const ModelParamsReadAccess overrides(*config);
  if (overrides.CloudURL_defined(0)) {
    const std::string url = overrides.CloudURL_get(0);
    const std::vector<std::string> allowed = cloudUrlsAllowedGet();
    if (std::find(allowed.begin(), allowed.end(), url) == allowed.end())
      QV_ERROR(ErrorCode::IncorrectParameter, "AI server: the cloud service address '" + textQuote(url) +
                                                  "' is not among the server's allowed addresses");
  }
  // The model is resolved without the overrides that are judged against its own values: the
  // client's PythonFile, which may then only confirm the model's own file or switch the Python
  // post-processor off, and the device keys above, merged back once allowed.
  nlohmann::json stripped = request;
  nlohmann::json judged = nlohmann::json::object();
  if (nlohmann::json* device = sectionFirstGet(stripped["config"], "DEVICE")) {
    const auto take = [&](const char* key) {
      const auto found = device->find(key);
      if (found != device->end()) {
        judged[key] = *found;
        device->erase(found);
      }
    };
    for (const char* key : kDeviceMoveKeys)
      take(key);
    for (const char* key : kSimulationKeys)
      take(key);
  }
  if (!overrides.PythonFile_defined(0) && judged.empty())
    return ModelZooKeeper::modelInfoGet(request, localZoo, cloudZoo, bounds);

  if (overrides.PythonFile_defined(0))
    sectionFirstGet(stripped["config"], "POST_PROCESS")->erase("PythonFile");
  auto params = ModelZooKeeper::modelInfoGet(stripped, localZoo, cloudZoo, bounds);
  if (!judged.empty()) {
    deviceOverridesCheck(request.value("name", std::string()), *params, judged);
    const nlohmann::json allowed = {{"DEVICE", nlohmann::json::array({judged})}};
    params->merge(ModelParamsReadAccess(allowed));
  }
  if (!overrides.PythonFile_defined(0))
    return params;
  const std::string requested = fileNamePartGet(overrides.PythonFile_get(0));
  if (requested.empty())
    params->PythonFile_set(std::string(), 0);
  else if (fileNamePartGet(params->PythonFile_get(0)) != requested)
    QV_ERROR(ErrorCode::IncorrectParameter, "AI server: the model's PythonFile cannot be replaced by '" +
                                                textQuote(requested) + "' from a network client");
  return params;
}

}  // namespace

std::shared_ptr<ModelParams<ModelParamsWriteAccess, 0>> modelRequestResolve(const nlohmann::json& request,
                                                                            std::shared_ptr<ModelZooLocal>& localZoo,
                                                                            std::shared_ptr<ModelZooCloud>& cloudZoo,
                                                                            const CloudFetchBounds& bounds) {
  auto params = modelOverridesResolve(request, localZoo, cloudZoo, bounds);
  // A client's overrides are named as a zoo file's keys are, once each, when the model resolved.
  const auto config = request.find("config");
  if (config != request.end() && config->is_object())
    modelParamsUnknownKeysWarn(*config, "a client's overrides for model '" +
                                            textQuote(request.value("name", std::string())) + "'");
  // The token has done its work once the model is resolved (a cloud model is downloaded by
  // then); a job that never holds it cannot echo it to its client (the DUMMY device's simulated
  // parameters, for one).
  params->jsonReplace(modelParamsPublicGet(params->jsonGet()));
  return params;
}

nlohmann::json modelParamsPublicGet(nlohmann::json params) {
  if (!params.is_object())
    return params;
  params.erase("CloudToken");
  // Only the top level's counts, but a copy in a section entry is a token all the same.
  for (auto& section : params.items())
    if (section.value().is_array())
      for (nlohmann::json& entry : section.value())
        if (entry.is_object())
          entry.erase("CloudToken");
  return params;
}

}  // namespace QV
