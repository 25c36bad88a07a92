// What the pipeline processors make of a model-parameter collection: the device type it runs
// on, the agent-cache key of its agent, the acquisition and release of that agent, and its pre-
// and post-processors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "qv_agent_cache.h"
#include "qv_job_context.h"
#include "qv_limited_queue.h"
#include "qv_runtime_device_descriptor.h"

namespace QV {

class ModelParamsReadAccess;
class Postprocess;
class Preprocess;

// A pipeline processor's reusable pre- or post-processors (unbounded): one object serves one
// frame at a time, and the pool grows to the most frames that were in that stage at once.
using PreprocessorPool = LimitedQueue<std::shared_ptr<Preprocess>>;
using PostprocessorPool = LimitedQueue<std::shared_ptr<Postprocess>>;

// A pooled processor on loan to one frame: it goes back to its pool when the lease ends, also
// when the frame's stage fails with it, so that a failing frame costs the job no processor.
template <class T>
class PoolLease {
 public:
  PoolLease(LimitedQueue<std::shared_ptr<T>>& pool, std::shared_ptr<T> object)
      : m_pool(pool), m_object(std::move(object)) {}
  ~PoolLease() {
    try {
      m_pool.push(std::move(m_object), -1.0);
    } catch (...) {
      // Out of memory: the processor is dropped, and a later frame builds another.
    }
  }
  PoolLease(const PoolLease&) = delete;
  PoolLease& operator=(const PoolLease&) = delete;

  T& operator*() const { return *m_object; }
  T* operator->() const { return m_object.get(); }

 private:
  LimitedQueue<std::shared_ptr<T>>& m_pool;
  std::shared_ptr<T> m_object;  // never null
};

using PreprocessorLease = PoolLease<Preprocess>;
using PostprocessorLease = PoolLease<Postprocess>;

// Stateless apart from the process-wide base directory of model files, which is fixed by the
// first relative model path resolved. Every function may run on several threads at once. The
// device table and the agent cache are those of the job context given.
class CoreProcessorHelper {
 public:
  CoreProcessorHelper() = delete;

  // DEVICE[0].RuntimeAgent and DeviceType, checked against DEVICE[0].SupportedDeviceTypes
  // when that list is not empty (IncorrectParameter when it does not allow them).
  static std::tuple<std::string, std::string> deviceTypeValidate(const ModelParamsReadAccess& params);

  // The device table index of the validated pair (IncorrectParameter when the system lacks it);
  // the device type goes to deviceTypeOut when given.
  static DeviceTypeIndex deviceTypeGet(const CoreJobContext& context, const ModelParamsReadAccess& params,
                                       std::string* deviceTypeOut);

  static CoreAgentCache::CacheKey keyParamsDeduce(const ModelParamsReadAccess& params, uint64_t deviceMask);

  // 64-bit FNV-1a of the compact, key-sorted JSON of MODEL_PARAMETERS[0] with the top-level
  // Checksum added: the same model with other device settings hashes the same.
  static size_t modelParamsHash(const ModelParamsReadAccess& params);

  // The key's agent from the context's agent cache, within DEVICE[0].DeviceTimeout_ms; a relative
  // ModelPath is taken below the base directory. Never null: a time-out raises Timeout.
  static std::shared_ptr<RuntimeAgentIf> runtimeAgentAcquire(const CoreJobContext& context, int job,
                                                             const CoreAgentCache::CacheKey& key,
                                                             const ModelParamsReadAccess& params);

  // Gives the key's agent back to the context's agent cache, waking its planner.
  static void runtimeAgentRelease(const CoreJobContext& context, const CoreAgentCache::CacheKey& key);

  // New, configured processors of the model; NotInitialized when none results.
  static std::shared_ptr<Preprocess> preprocessorCreateAndConfigure(const ModelParamsReadAccess& params);
  static std::shared_ptr<Postprocess> postprocessorCreateAndConfigure(const ModelParamsReadAccess& params);

  // One from the pool without waiting, else a new one; it joins the pool when released.
  static std::shared_ptr<Preprocess> preprocessorGet(PreprocessorPool& pool, const ModelParamsReadAccess& params);
  static void preprocessorRelease(PreprocessorPool& pool, std::shared_ptr<Preprocess> preprocessor);
  static std::shared_ptr<Postprocess> postprocessorGet(PostprocessorPool& pool, const ModelParamsReadAccess& params);
  static void postprocessorRelease(PostprocessorPool& pool, std::shared_ptr<Postprocess> postprocessor);

  // preprocessorGet or postprocessorGet, held by a lease that releases it.
  static PreprocessorLease preprocessorLease(PreprocessorPool& pool, const ModelParamsReadAccess& params) {
    return PreprocessorLease(pool, preprocessorGet(pool, params));
  }
  static PostprocessorLease postprocessorLease(PostprocessorPool& pool, const ModelParamsReadAccess& params) {
    return PostprocessorLease(pool, postprocessorGet(pool, params));
  }

 private:
  // MODEL_PARAMETERS[0].ModelPath, below the base directory when relative.
  static std::string modelPathResolve(const ModelParamsReadAccess& params);
};

}  // namespace QV
