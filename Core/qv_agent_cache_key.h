// The agent-cache key of a model-parameter collection: its agent and device type, the devices it
// may run on and a hash of its model settings, so that jobs of the same model on the same devices
// share one agent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qv_agent_cache.h"

namespace QV {

class ModelParamsReadAccess;

// The key of the validated device type (deviceTypeValidate) on the devices of deviceMask.
CoreAgentCache::CacheKey keyParamsDeduce(const ModelParamsReadAccess& params, uint64_t deviceMask);

// 64-bit FNV-1a of the compact, key-sorted JSON of MODEL_PARAMETERS[0] with the top-level
// Checksum added: the same model with other device settings hashes the same.
size_t modelParamsHash(const ModelParamsReadAccess& params);

}  // namespace QV
