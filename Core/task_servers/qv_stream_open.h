// The opening of an inference stream, the same steps for both servers (streamOpen): the drain's
// refusal, the model the request names resolved with one cloud attempt that the server's stop
// ends, the job's limits, its sink and processor, and the stream's meter; a failure counted once,
// as a stream error and as an opening refused. Each transport hands over the request it read and
// adds only what it alone does: taking its connection over, the sink, how it answers and refuses.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "qv_data_stream.h"
#include "qv_end_counts.h"
#include "qv_model_parameters.h"
#include "qv_pipeline_processor.h"
#include "qv_server_limits.h"
#include "qv_server_metrics.h"

namespace QV {

class ServerContext;

// A stream refused because its server drains; what() is drainRefusalText. Nothing is counted but
// "refused.draining": each transport words it its own way (TCP: the command's error reply;
// WebSocket: a close).
class StreamDrainRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The job of a stream that streamOpen opened.
struct StreamJob {
  std::shared_ptr<ModelParams<ModelParamsWriteAccess, 0>> params;
  ServerLimits::StreamLimits limits;  // ServerLimits::streamLimitsGet of params
  std::shared_ptr<CorePipelineProcessorIf> processor;
  // The stream's metering, which its transport gives its sink before the first frame.
  std::shared_ptr<ServerMetrics::StreamMeter> meter;
};

// What a transport tells streamOpen beside the request.
struct StreamOpening {
  const char* server = "";       // "ASIO AI server", "HTTP AI server": the drain refusal's words
  const char* refusedKind = "";  // the kind of an opening refused in endCounts
  EndCounts* endCounts = nullptr;  // the server's table of endings; none: not counted
  std::function<bool()> stopping;  // the server stops: a cloud model's fetch ends
  // Called once the drain has let the stream in, before the model is resolved: the transport takes
  // its connection over for the stream (TCP). May raise. None: nothing to take.
  std::function<void()> connectionTake;
  // The stream's sink for the job once its model and limits are known: the processor writes its
  // results there. May raise.
  std::function<std::shared_ptr<CoreDataStreamIf>(const StreamJob& job)> sinkMake;
  // Whether the processor starts here (a WebSocket's frames come one message at a time), rather
  // than in the task runner's run, which the TCP stream's thread drives.
  bool start = false;
};

// Refuses a stream while the server drains (StreamDrainRefusal), counted as "refused.draining" in
// opening.endCounts. streamOpen's first step, and a transport's before it reads the request: an
// opening that does not parse is refused by the drain as a good one is, not answered and left open.
void streamDrainCheck(ServerContext& context, const StreamOpening& opening);

// Opens a stream on request ({"name", "config"}): refuses it while the server drains
// (streamDrainCheck), else resolves the model the request names (ServerContext::modelResolve: one
// attempt of each cloud exchange, none once the server stops), and makes the job on it. A failure
// raises what failed, counted first (streamOpeningRefusalCount).
StreamJob streamOpen(ServerContext& context, const nlohmann::json& request, const StreamOpening& opening);

// Counts an opening refused: the metrics' "stream" error, and opening.refusedKind in its
// endCounts (none: not counted). streamOpen's own, and a transport's for an opening it refuses
// before streamOpen (a WebSocket's frame before any opening message).
void streamOpeningRefusalCount(ServerContext& context, const StreamOpening& opening);

}  // namespace QV
