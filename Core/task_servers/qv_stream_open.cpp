/*
 * Opens a stream for a request in a fixed order: drain check, connection, model, limits,
 * processor, meter. A failure after the drain check is counted once here and thrown on to the
 * caller.
 */
#include "qv_stream_open.h"

#include <exception>
#include <string>

#include "qv_core_system.h"
#include "qv_server_context.h"
#include "qv_task_runner.h"

namespace QV {

void streamDrainCheck(ServerContext& context, const StreamOpening& opening) {
  if (!context.drainingGet())
    return;
  if (opening.endCounts != nullptr)
    opening.endCounts->count("refused.draining");
  throw StreamDrainRefusal(drainRefusalText(opening.server, "streams"));
}

StreamJob streamOpen(ServerContext& context, const nlohmann::json& request, const StreamOpening& opening) {
  // Stands outside the try: a drain refusal has its own count and must not also count as a stream
  // error under refusedKind.
  streamDrainCheck(context, opening);
  try {
    if (opening.connectionTake)
      opening.connectionTake();
    // A cloud model is fetched on the connection's thread: one call of each exchange, none left
    // once the server stops, whose stop waits for that thread.
    CloudFetchBounds cloudBounds;
    cloudBounds.attempts = 1;
    cloudBounds.cancelled = opening.stopping;
    StreamJob job;
    job.params = context.modelResolve(request, cloudBounds);
    job.limits = ServerLimits::get().streamLimitsGet(job.params.get());
    // sinkMake receives the job with its params and limits already set, but before it has a
    // processor or a meter.
    job.processor = context.systemGet().taskRunner.processorCreate(opening.sinkMake(job), *job.params);
    if (opening.start)
      job.processor->start();
    // Made last, so a name that failed to resolve never takes one of the bounded model labels.
    job.meter = context.metricsGet().streamMeterMake(request.value("name", std::string()));
    return job;
  } catch (const std::exception&) {
    streamOpeningRefusalCount(context, opening);
    throw;
  }
}

void streamOpeningRefusalCount(ServerContext& context, const StreamOpening& opening) {
  context.metricsGet().errorAdd("stream");
  if (opening.endCounts != nullptr)
    opening.endCounts->count(opening.refusedKind);
}

}  // namespace QV
