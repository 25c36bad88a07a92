// A pipeline processor's reusable pre- and post-processors: made from the model's parameters when
// a frame finds none free, lent to one frame at a time, and kept for the next one.
#pragma once

#include <memory>
#include <utility>

#include "qv_limited_queue.h"

namespace QV {

class ModelParamsReadAccess;
class Postprocess;
class Preprocess;

// The pools (unbounded): one object serves one frame at a time, and a pool grows to the most
// frames that were in that stage at once.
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

// New, configured processors of the model; NotInitialized when none results.
std::shared_ptr<Preprocess> preprocessorCreateAndConfigure(const ModelParamsReadAccess& params);
std::shared_ptr<Postprocess> postprocessorCreateAndConfigure(const ModelParamsReadAccess& params);

// One from the pool without waiting, else a new one; it joins the pool when released.
std::shared_ptr<Preprocess> preprocessorGet(PreprocessorPool& pool, const ModelParamsReadAccess& params);
void preprocessorRelease(PreprocessorPool& pool, std::shared_ptr<Preprocess> preprocessor);
std::shared_ptr<Postprocess> postprocessorGet(PostprocessorPool& pool, const ModelParamsReadAccess& params);
void postprocessorRelease(PostprocessorPool& pool, std::shared_ptr<Postprocess> postprocessor);

// preprocessorGet or postprocessorGet, held by a lease that releases it.
inline PreprocessorLease preprocessorLease(PreprocessorPool& pool, const ModelParamsReadAccess& params) {
  return PreprocessorLease(pool, preprocessorGet(pool, params));
}
inline PostprocessorLease postprocessorLease(PostprocessorPool& pool, const ModelParamsReadAccess& params) {
  return PostprocessorLease(pool, postprocessorGet(pool, params));
}

}  // namespace QV
