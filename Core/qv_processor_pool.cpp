/*
 * Hands out pre- and post-processors to frames and takes them back for reuse. Each get function
 * tries the caller's pool first and builds a processor from the parameters only when the pool has
 * none to give; the release functions push it back. No state is kept here: the pools belong to the
 * callers, and a processor that is not released is simply missing from its pool.
 */
#include "qv_processor_pool.h"

#include "qv_error_handling.h"
#include "qv_model_parameters.h"
#include "qv_postprocess.h"
#include "qv_postprocess_factory.h"
#include "qv_preprocess_base.h"
#include "qv_trace.h"

namespace QV {

// The trace group of the frame path's building blocks (processors, agent keys, agent
// acquisition); its name is the one users set in the tracing settings.
QV_TRACE_GROUP_DEFINE(CoreProcessorHelper);

namespace {

// One from the pool without waiting, else what create makes of the parameters.
template <class T>
std::shared_ptr<T> pooledOrCreated(LimitedQueue<std::shared_ptr<T>>& pool, const ModelParamsReadAccess& params,
                                   std::shared_ptr<T> (*create)(const ModelParamsReadAccess&)) {
  // The predicate accepts any entry and the time-out is 0, so a frame never waits for another
  // frame's processor. A pooled entry is returned without a look at the parameters, so a pool must
  // not be shared between models.
  std::shared_ptr<T> taken;
  if (pool.pop(taken, 0, [](const std::shared_ptr<T>&) { return true; }))
    return taken;
  return create(params);
}

}  // namespace

std::shared_ptr<Preprocess> preprocessorCreateAndConfigure(const ModelParamsReadAccess& params) {
  QV_TRACE_SCOPE(CoreProcessorHelper, "CoreProcessorHelper::preprocessorCreateAndConfigure", Basic);
  std::shared_ptr<Preprocess> preprocessor = std::make_shared<Preprocess>(params);
  if (!preprocessor)
    QV_ERROR(ErrorCode::NotInitialized, "Fail to create pre-processor");
  return preprocessor;
}

std::shared_ptr<Postprocess> postprocessorCreateAndConfigure(const ModelParamsReadAccess& params) {
  QV_TRACE_SCOPE(CoreProcessorHelper, "CoreProcessorHelper::postprocessorCreateAndConfigure", Basic);
  std::shared_ptr<Postprocess> postprocessor(postprocessorCreate(params));
  // Raised here, so a null post-processor reaches neither a frame nor, through a later release,
  // the pool.
  if (!postprocessor)
    QV_ERROR(ErrorCode::NotInitialized, "Fail to create post-processor");
  return postprocessor;
}

std::shared_ptr<Preprocess> preprocessorGet(PreprocessorPool& pool, const ModelParamsReadAccess& params) {
  return pooledOrCreated(pool, params, &preprocessorCreateAndConfigure);
}

// The processor must not be null: pooledOrCreated would pass a null entry on to a later frame as
// it is.
void preprocessorRelease(PreprocessorPool& pool, std::shared_ptr<Preprocess> preprocessor) {
  pool.push(std::move(preprocessor), -1.0);
}

std::shared_ptr<Postprocess> postprocessorGet(PostprocessorPool& pool, const ModelParamsReadAccess& params) {
  return pooledOrCreated(pool, params, &postprocessorCreateAndConfigure);
}

// The caller gives up its use of the processor with this call, since another frame may take it
// immediately.
void postprocessorRelease(PostprocessorPool& pool, std::shared_ptr<Postprocess> postprocessor) {
  pool.push(std::move(postprocessor), -1.0);
}

}  // namespace QV
