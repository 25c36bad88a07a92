#include "qv_model_query.h"

#include <exception>
#include <vector>

#include "qv_client.h"
#include "qv_string_utilities.h"

namespace QV {

namespace {

// The time-outs of a module function's client, in milliseconds.
constexpr size_t kConnectionTimeoutMs = 10000;
constexpr size_t kInferenceTimeoutMs = 180000;

// A tri-state criterion on a property the model has or lacks.
bool triStateMatch(ModelQuery::TriState wanted, bool has) {
  if (wanted == ModelQuery::TriState::Dont_care) return true;
  return wanted == ModelQuery::TriState::Yes ? has : !has;
}

// Reading a parameter of the wrong JSON kind throws; modelFind skips that model.
bool modelMatch(const ModelInfo& model, const ModelQuery& query) {
  if (model.name.empty()) return false;
  if (stringToUpper(model.name).find(stringToUpper(query.model_name)) == std::string::npos) return false;
  const auto& params = model.extended_params;
  if (!query.device_type.empty() && stringToUpper(params.DeviceType_get()) != stringToUpper(query.device_type))
    return false;
  if (!query.runtime_agent.empty() &&
      stringToUpper(params.RuntimeAgent_get()) != stringToUpper(query.runtime_agent))
    return false;
  if (!triStateMatch(query.model_quantized, params.InputQuantEn_get())) return false;
  return triStateMatch(query.model_pruned, model.name.find("pruned") != std::string::npos);
}

}  // namespace

const char* triStateWordGet(ModelQuery::TriState value) {
  switch (value) {
    case ModelQuery::TriState::Yes:
      return "Yes";
    case ModelQuery::TriState::No:
      return "No";
    default:
      return "Don`t Care";
  }
}

std::string ModelQuery::textGet() const {
  return "ModelQuery: {'model_name': '" + model_name + "', 'device_type': '" + device_type +
         "', 'runtime_agent': '" + runtime_agent + "', 'model_quantized': '" + triStateWordGet(model_quantized) +
         "', 'model_pruned': '" + triStateWordGet(model_pruned) + "'}";
}

ModelInfo modelFind(const std::string& serverUrl, const ModelQuery& query) {
  try {
    std::vector<ModelInfo> models;
    {
      const auto client = clientCreate(serverUrl, kConnectionTimeoutMs, kInferenceTimeoutMs);
      if (!client) return ModelInfo();
      client->modelzooListGet(models);
    }
    for (const ModelInfo& model : models) {
      try {
        if (modelMatch(model, query)) return model;
      } catch (const std::exception&) {
        // A parameter of another JSON kind ("InputQuantEn": "no") makes this one model
        // unreadable, not the models after it: a server may serve it all the same.
      }
    }
  } catch (...) {
    // Callers test the name: no server and a failed reply mean "none".
  }
  return ModelInfo();
}

}  // namespace QV
