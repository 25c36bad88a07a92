/*
 * Builds a cache key from a parameter collection: validation supplies the two type names, the
 * caller the device mask, and the model settings enter only as a hash.
 */
#include "qv_agent_cache_key.h"

#include <string>

#include <nlohmann/json.hpp>

#include "qv_device_type_check.h"
#include "qv_model_parameters.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(CoreProcessorHelper);

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

}  // namespace

CoreAgentCache::CacheKey keyParamsDeduce(const ModelParamsReadAccess& params, uint64_t deviceMask) {
  QV_TRACE_SCOPE(CoreProcessorHelper, "CoreProcessorHelper::keyParamsDeduce", Detailed);
  const auto [agent, device] = deviceTypeValidate(params);
  return CoreAgentCache::CacheKey{agent, device, deviceMask, modelParamsHash(params)};
}

size_t modelParamsHash(const ModelParamsReadAccess& params) {
  const nlohmann::json& cfg = params.jsonGet();
  // A collection without a MODEL_PARAMETERS entry hashes as one with an empty entry.
  nlohmann::json section = nlohmann::json::object();
  const auto found = cfg.is_object() ? cfg.find("MODEL_PARAMETERS") : cfg.end();
  if (cfg.is_object() && found != cfg.end() && found->is_array() && !found->empty() && (*found)[0].is_object())
    section = (*found)[0];
  // The section is a copy, so this leaves the caller's collection alone; a Checksum already in it
  // is replaced.
  if (params.Checksum_defined(0))
    section["Checksum"] = params.Checksum_get(0);
  // Strings that are not valid UTF-8 make the dump throw, so no key results.
  const std::string text = section.dump();
  uint64_t hash = kFnvOffsetBasis;
  for (const char c : text) {
    // Without the cast, a signed char 0xC3 would sign-extend and flip the hash's upper 56 bits
    // too.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return static_cast<size_t>(hash);
}

}  // namespace QV
