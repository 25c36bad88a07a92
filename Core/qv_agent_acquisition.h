// A job's hold on the agent of its cache key: taken from the job context's agent cache within the
// model's device time-out, and given back so that the cache's planner may hand it on or free it.
#pragma once

#include <memory>

#include "qv_agent_cache.h"
#include "qv_job_context.h"

namespace QV {

class ModelParamsReadAccess;

// The key's agent from the context's agent cache, within DEVICE[0].DeviceTimeout_ms; a relative
// ModelPath is taken below the settings' base directory of model files. Never null: a time-out
// raises Timeout.
std::shared_ptr<RuntimeAgentIf> runtimeAgentAcquire(const CoreJobContext& context, int job,
                                                    const CoreAgentCache::CacheKey& key,
                                                    const ModelParamsReadAccess& params);

// Gives the key's agent back to the context's agent cache, waking its planner.
void runtimeAgentRelease(const CoreJobContext& context, const CoreAgentCache::CacheKey& key);

}  // namespace QV
