/*
 * Turns a model's parameters into a hold on a runtime agent and ends that hold again. The model
 * path is resolved first, then the job waits in the context's agent cache for the agent of its
 * key. Each successful acquire needs one release with the same key, because until then the agent
 * counts as in use and its device stays locked.
 */
#include "qv_agent_acquisition.h"

#include <filesystem>
#include <sstream>
#include <string>

#include "qv_error_handling.h"
#include "qv_model_parameters.h"
#include "qv_settings.h"
#include "qv_trace.h"

namespace fs = std::filesystem;

namespace QV {

QV_TRACE_GROUP_DECLARE(CoreProcessorHelper);

namespace {

// In double quotes, with every double quote and backslash escaped.
std::string quotedText(const std::string& text) {
  // For example, a"b becomes "a\"b".
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// MODEL_PARAMETERS[0].ModelPath, below the base directory when relative.
std::string modelPathResolve(const ModelParamsReadAccess& params) {
  // A missing ModelPath gives an empty relative path, which resolves to the base directory itself.
  fs::path path(params.ModelPath_defined(0) ? params.ModelPath_get(0) : std::string());
  // The platform's own rule decides what is absolute.
  if (!path.is_absolute())
    path = fs::path(basePathCachedGet()) / path;
  return path.string();
}

}  // namespace

std::shared_ptr<RuntimeAgentIf> runtimeAgentAcquire(const CoreJobContext& context, int job,
                                                    const CoreAgentCache::CacheKey& key,
                                                    const ModelParamsReadAccess& params) {
  QV_TRACE_SCOPE(CoreProcessorHelper, "CoreProcessorHelper::runtimeAgentAcquire", Basic);
  const double timeout = params.DeviceTimeout_ms_get(0);
  const std::string path = modelPathResolve(params);
  std::shared_ptr<RuntimeAgentIf> agent =
      context.agentCache.agentAcquire(job, key, params.jsonGet(), path, timeout, 0);
  // Null means only that the queue wait ran out; failures to create, lock or configure are raised
  // inside agentAcquire.
  if (!agent) {
    // A stream prints 1000 as "1000", where std::to_string would give "1000.000000".
    std::ostringstream timeoutText;
    timeoutText << timeout;
    QV_ERROR(ErrorCode::Timeout, "Fail to acquire runtime agent for model '" + quotedText(path) +
                                     "' (agent type = " + key.agentType + ", device type = " + key.deviceType +
                                     ", device mask = " + std::to_string(key.deviceMask) +
                                     ", timeout, ms = " + timeoutText.str() + ")");
  }
  return agent;
}

void runtimeAgentRelease(const CoreJobContext& context, const CoreAgentCache::CacheKey& key) {
  context.agentCache.agentRelease(key, true);
}

}  // namespace QV
