// What a network client's model request may ask of a task server: the model it names resolved
// over the server's zoos, with the overrides of its "config" judged against the model's own
// values (its code, its cloud service, its device), and model parameters that leave the server
// without their CloudToken. The same policy for both servers' streams and commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_model_parameters.h"
#include "qv_model_zoo_base.h"

namespace QV {

class ModelZooLocal;
class ModelZooCloud;

// The model a network client asks for ({"name", "config"}), resolved over the server's zoos. A
// network client's "config" may not point the model at other code or another service than its
// own: a PythonFile other than the model's own file, or a CloudURL outside cloudUrlsAllowedGet,
// is refused (IncorrectParameter). Nor may it move the model off its own device: a DEVICE
// RuntimeAgent/DeviceType other than the model's own is refused for a model without a
// SupportedDeviceTypes list (the job checks a listed model's), and the DUMMY device's simulation
// switches (SimulateTime_ms, ...) for a model whose own DeviceType is not DUMMY. The collection
// comes back without any CloudToken, so nothing a job sends its client can hold the token. bounds:
// what a cloud model's request may take of the cloud.
std::shared_ptr<ModelParams<ModelParamsWriteAccess, 0>> modelRequestResolve(
    const nlohmann::json& request, std::shared_ptr<ModelZooLocal>& localZoo, std::shared_ptr<ModelZooCloud>& cloudZoo,
    const CloudFetchBounds& bounds = CloudFetchBounds());

// The cloud service addresses a network client may name: QV_CLOUD_URLS_ALLOWED (comma-separated),
// else the array "cloud_urls_allowed" of qv.json, else the cloud zoo's configured address alone
// (QV_CLOUD_URL, else "cloud_url" of qv.json), else none.
std::vector<std::string> cloudUrlsAllowedGet();

// A model-parameter object as it may leave the server: without its CloudToken (nor a copy of it
// in a section entry).
nlohmann::json modelParamsPublicGet(nlohmann::json params);

}  // namespace QV
