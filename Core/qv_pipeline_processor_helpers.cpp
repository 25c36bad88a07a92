/*
 * Turns a model-parameter collection into what a pipeline processor needs to run: a checked device
 * type, a cache key, an agent and the pre- and post-processors. The device type is validated
 * first, both for the device table lookup and for the key; the key then serves to acquire the
 * agent and later to release it. Processors are taken from the caller's pool or built when it has
 * none, and go back to it after use. Problems are raised as errors rather than returned, so
 * callers need not test for null.
 */
#include "qv_pipeline_processor_helpers.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "qv_error_handling.h"
#include "qv_model_parameters.h"
#include "qv_postprocess.h"
#include "qv_postprocess_factory.h"
#include "qv_preprocess_base.h"
#include "qv_resource_allocator.h"
#include "qv_settings.h"
#include "qv_trace.h"

namespace fs = std::filesystem;

namespace QV {

QV_TRACE_GROUP_DEFINE(CoreProcessorHelper);

namespace {

// Starting value and multiplier of the hash in modelParamsHash. Changing either one changes the
// hash part of the agent-cache keys.
constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Takes whatever entry the pool offers, since the predicate accepts each one, and does not wait
// for a busy one to come back. Null tells the caller to build a processor.
template <class T>
std::shared_ptr<T> pooledTake(LimitedQueue<std::shared_ptr<T>>& pool) {
  std::shared_ptr<T> taken;
  if (pool.pop(taken, 0, [](const std::shared_ptr<T>&) { return true; }))
    return taken;
  return nullptr;
}

// In double quotes, with every double quote and backslash escaped.
std::string quotedText(const std::string& text) {
  // The text a"b becomes "a\"b", and the path C:\m becomes "C:\\m", so the end of the quoted text
  // stays unambiguous.
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::tuple<std::string, std::string> CoreProcessorHelper::deviceTypeValidate(const ModelParamsReadAccess& params) {
  const std::string agent = params.RuntimeAgent_get(0);
  const std::string device = params.DeviceType_get(0);
  const std::string list = params.SupportedDeviceTypes_get(0);
  // A model that lists no supported types accepts any pair; whether the system has the device is a
  // separate question, answered in deviceTypeGet.
  if (list.empty())
    return {agent, device};
  // An empty first element of the match means that no entry of the list allows this agent and
  // device.
  if (deviceTypeListMatch(agent, device, list).first.empty())
    QV_ERROR(ErrorCode::IncorrectParameter, "Device type " + agent + "/" + device + " is not supported by model " +
                                                params.ModelPath_get(0) + ". Supported device types are: " + list);
  return {agent, device};
}

DeviceTypeIndex CoreProcessorHelper::deviceTypeGet(const CoreJobContext& context, const ModelParamsReadAccess& params,
                                                   std::string* deviceTypeOut) {
  const auto [agent, device] = deviceTypeValidate(params);
  const DeviceTypeIndex index = context.allocator.deviceTypeIndexGet(agent, device);
  // An index at or past the end of the table stands for an unknown type: with 3 entries, 0 to 2
  // are valid and 3 or more is refused.
  if (index >= context.allocator.deviceTableGet().size()) {
    // The Hailo plug-in is built against the simulated HailoRT library by default, which has no
    // device until it is told of some.
    const std::string hint =
        agent == "HAILORT" ? " (no Hailo device of that type was found; the simulated HailoRT library that the Hailo "
                             "plug-in is built against by default simulates the devices of the JSON file named by "
                             "QV_HAILO_STANDIN_DEVICES)"
                           : std::string();
    QV_ERROR(ErrorCode::IncorrectParameter,
             "Device type " + agent + "/" + device + " is not supported by the system" + hint);
  }
  // Written only after both checks have passed, so a caller's string is left as it was when an
  // error is raised.
  if (deviceTypeOut != nullptr)
    *deviceTypeOut = device;
  return index;
}

CoreAgentCache::CacheKey CoreProcessorHelper::keyParamsDeduce(const ModelParamsReadAccess& params,
                                                              uint64_t deviceMask) {
  QV_TRACE_SCOPE(CoreProcessorHelper, "CoreProcessorHelper::keyParamsDeduce", Detailed);
  const auto [agent, device] = deviceTypeValidate(params);
  // Two jobs get equal keys only when agent, device type, device mask and model hash all agree.
  // The mask goes in as given, so the same model on masks 1 and 3 has two different keys.
  return CoreAgentCache::CacheKey{agent, device, deviceMask, modelParamsHash(params)};
}

size_t CoreProcessorHelper::modelParamsHash(const ModelParamsReadAccess& params) {
  const nlohmann::json& cfg = params.jsonGet();
  // A collection without a MODEL_PARAMETERS entry hashes as one with an empty entry.
  nlohmann::json section = nlohmann::json::object();
  // Only the first entry of the array counts, and only if it is an object; other shapes leave the
  // section empty instead of raising an error. The section is a copy, so adding the checksum below
  // does not alter the job's parameters.
  const auto found = cfg.is_object() ? cfg.find("MODEL_PARAMETERS") : cfg.end();
  if (cfg.is_object() && found != cfg.end() && found->is_array() && !found->empty() && (*found)[0].is_object())
    section = (*found)[0];
  // Lets two models with the same parameters but different checksums hash differently, so that
  // they do not share a key.
  if (params.Checksum_defined(0))
    section["Checksum"] = params.Checksum_get(0);
  // The JSON library keeps object keys sorted, so the order in which the parameters were written
  // does not affect the text or the hash.
  const std::string text = section.dump();
  uint64_t hash = kFnvOffsetBasis;
  for (const char c : text) {
    // The cast keeps a byte of 0x80 or more from being sign-extended where char is signed: 0xE9
    // would otherwise flip the upper 56 bits of the hash too. The XOR must come before the
    // multiplication, which wraps modulo 2^64 as unsigned arithmetic does.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  // Where size_t has 32 bits, only the lower half of the hash is kept.
  return static_cast<size_t>(hash);
}

std::string CoreProcessorHelper::modelPathResolve(const ModelParamsReadAccess& params) {
  // Without a ModelPath the empty path counts as relative, and the result is the base directory
  // itself. The base directory is asked for only when a relative path needs it.
  fs::path path(params.ModelPath_defined(0) ? params.ModelPath_get(0) : std::string());
  // The platform's own rule decides what is absolute.
  if (!path.is_absolute())
    path = fs::path(basePathCachedGet()) / path;
  return path.string();
}

std::shared_ptr<RuntimeAgentIf> CoreProcessorHelper::runtimeAgentAcquire(const CoreJobContext& context, int job,
                                                                         const CoreAgentCache::CacheKey& key,
                                                                         const ModelParamsReadAccess& params) {
  QV_TRACE_SCOPE(CoreProcessorHelper, "CoreProcessorHelper::runtimeAgentAcquire", Basic);
  const double timeout = params.DeviceTimeout_ms_get(0);
  const std::string path = modelPathResolve(params);
  std::shared_ptr<RuntimeAgentIf> agent =
      context.agentCache.agentAcquire(job, key, params.jsonGet(), path, timeout, 0);
  if (!agent) {
    // A stream prints 5000 as 5000, where std::to_string would give 5000.000000.
    std::ostringstream timeoutText;
    timeoutText << timeout;
    QV_ERROR(ErrorCode::Timeout, "Fail to acquire runtime agent for model '" + quotedText(path) +
                                     "' (agent type = " + key.agentType + ", device type = " + key.deviceType +
                                     ", device mask = " + std::to_string(key.deviceMask) +
                                     ", timeout, ms = " + timeoutText.str() + ")");
  }
  return agent;
}

// The cache finds the agent by its key, so this must be the same key that runtimeAgentAcquire was
// given.
void CoreProcessorHelper::runtimeAgentRelease(const CoreJobContext& context, const CoreAgentCache::CacheKey& key) {
  context.agentCache.agentRelease(key, true);
}

std::shared_ptr<Preprocess> CoreProcessorHelper::preprocessorCreateAndConfigure(const ModelParamsReadAccess& params) {
  QV_TRACE_SCOPE(CoreProcessorHelper, "CoreProcessorHelper::preprocessorCreateAndConfigure", Basic);
  std::shared_ptr<Preprocess> preprocessor = std::make_shared<Preprocess>(params);
  if (!preprocessor)
    QV_ERROR(ErrorCode::NotInitialized, "Fail to create pre-processor");
  return preprocessor;
}

std::shared_ptr<Postprocess> CoreProcessorHelper::postprocessorCreateAndConfigure(const ModelParamsReadAccess& params) {
  QV_TRACE_SCOPE(CoreProcessorHelper, "CoreProcessorHelper::postprocessorCreateAndConfigure", Basic);
  std::shared_ptr<Postprocess> postprocessor(postprocessorCreate(params));
  // Checked here so that the callers, including postprocessorGet, can use the result without a
  // null test.
  if (!postprocessor)
    QV_ERROR(ErrorCode::NotInitialized, "Fail to create post-processor");
  return postprocessor;
}

std::shared_ptr<Preprocess> CoreProcessorHelper::preprocessorGet(PreprocessorPool& pool,
                                                                 const ModelParamsReadAccess& params) {
  // The parameters are used only when a new processor is built. A pooled one keeps the
  // configuration it was made with, so one pool must serve a single parameter collection.
  if (std::shared_ptr<Preprocess> pooled = pooledTake(pool))
    return pooled;
  return preprocessorCreateAndConfigure(params);
}

void CoreProcessorHelper::preprocessorRelease(PreprocessorPool& pool, std::shared_ptr<Preprocess> preprocessor) {
  pool.push(std::move(preprocessor), -1.0);
}

std::shared_ptr<Postprocess> CoreProcessorHelper::postprocessorGet(PostprocessorPool& pool,
                                                                   const ModelParamsReadAccess& params) {
  if (std::shared_ptr<Postprocess> pooled = pooledTake(pool))
    return pooled;
  return postprocessorCreateAndConfigure(params);
}

// The caller must have finished with the processor, as the next postprocessorGet on another thread
// may take it at once.
void CoreProcessorHelper::postprocessorRelease(PostprocessorPool& pool, std::shared_ptr<Postprocess> postprocessor) {
  pool.push(std::move(postprocessor), -1.0);
}

}  // namespace QV
