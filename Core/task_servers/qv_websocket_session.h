// The WebSocket stream's job: one inference job per connection of the HTTP task server's route
// "/v1/stream" (WebSocketSession), the sink its results leave through (DataStreamWebSocket),
// and the route's table of sessions, whose open, message and close steps are the route's
// handlers (WebSocketSessionTable). Used by the HTTP task server only.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_data_stream.h"
#include "qv_end_counts.h"
#include "qv_http_server.h"
#include "qv_in_flight_bytes.h"
#include "qv_model_parameters.h"
#include "qv_pipeline_processor.h"
#include "qv_server_metrics.h"
#include "qv_task_server.h"

namespace QV {

class ServerContext;

// The sink of one WebSocket session's results: each leaves as one binary message holding its
// MessagePack encoding. Frames are pushed by the session, never read. It holds the session's
// back-pressure on frames: their number in flight against the model's queue depth (the session
// pauses its reading when it is reached, pauseReasonGet, and the sink resumes it once a result
// has left); and their bytes, which the connection holds in the stream's ledger as each message
// arrives, in flight until the frame's result has left or was dropped.
class DataStreamWebSocket : public CoreDataStreamCuttable,
                            public std::enable_shared_from_this<DataStreamWebSocket> {
 public:
  // inFlightMax: frames whose results have not left, beyond which the session reads no more;
  // ledger: the bytes of the frames in flight; endCounts: the server's table of endings, which
  // counts each frame's result (none: not counted).
  DataStreamWebSocket(std::weak_ptr<WebSocketConnection> connection, size_t inFlightMax,
                      std::shared_ptr<InFlightLedger> ledger, EndCounts* endCounts = nullptr);
  DataStreamWebSocket(const DataStreamWebSocket&) = delete;
  DataStreamWebSocket& operator=(const DataStreamWebSocket&) = delete;

  bool frameRead(std::vector<BasicTensor>&, int*) override;
  void resultWrite(nlohmann::json& result, int frameNumber) override;
  // The frame's bytes in flight go back: it has ended without a result.
  void frameDrop(int frameNumber) override { m_ledger->frameTake(frameNumber); }

  // Takes the slot of the frame the session numbers next.
  void slotTake() { m_inFlight.fetch_add(1); }

  const std::shared_ptr<InFlightLedger>& ledgerGet() const { return m_ledger; }
  // The stream's metering; set before its first frame.
  void meterSet(std::shared_ptr<ServerMetrics::StreamMeter> meter) { m_meter = std::move(meter); }
  ServerMetrics::StreamMeter* meterGet() const { return m_meter.get(); }

  // Why the session must read no further message now: its frames fill its queue; empty when it
  // may read on. On a pause the sink resumes the connection once a result has left.
  std::string pauseReasonGet(double timeout_ms);

 private:
  void frameLeft();

  std::weak_ptr<WebSocketConnection> m_connection;  // a result after the connection is gone is dropped
  const size_t m_inFlightMax;
  std::atomic<size_t> m_inFlight{0};
  std::mutex m_mutex;     // guards m_paused against the count it was decided on
  bool m_paused = false;  // the session paused its reading for this sink
  const std::shared_ptr<InFlightLedger> m_ledger;
  std::shared_ptr<ServerMetrics::StreamMeter> m_meter;
  EndCounts* const m_endCounts;
};

// One WebSocket connection's inference job. Its own mutex is held through each step of the
// connection's handlers, so one slow open (a cloud download, an agent that takes long to start)
// holds up only its own connection.
struct WebSocketSession {
  WebSocketSession() = default;
  WebSocketSession(const WebSocketSession&) = delete;
  WebSocketSession& operator=(const WebSocketSession&) = delete;
  // A session still open when the table is cleared ends its job here; a closed one has ended it.
  ~WebSocketSession() { finish(); }

  // The message step, under mutex: the text message opens the job on the model it names (a cloud
  // model's fetch ends once stopping says so), the binary ones are the inputs of its frames. A
  // failure is answered with the client's error reply (in frame order once the job is open, under
  // the number of the frame it refuses, whose inputs come before it are dropped with it) and the
  // connection stays open.
  void messageTake(ServerContext& context, const std::shared_ptr<WebSocketConnection>& connection,
                   WebSocketMessage&& message, bool binary, const std::function<bool()>& stopping);
  // The close step, under mutex: waits for the frames in flight and ends the job; the processor
  // goes with the session. The connection is closed by then, so the frames' results have nowhere
  // to go: the stream is cut off, which ends their simulated time.
  void finish();

  std::mutex mutex;
  // The job, guarded by mutex.
  bool configured = false;
  std::shared_ptr<DataStreamWebSocket> stream;
  std::shared_ptr<CoreDataStreamOrdered> ordered;
  std::shared_ptr<CorePipelineProcessorIf> processor;
  std::shared_ptr<ModelParams<ModelParamsWriteAccess, 0>> params;
  int nextFrame = 0;  // guarded by mutex
  size_t inputs = 1;  // messages per frame; guarded by mutex
  // The longest a paused reading waits for a result to leave (StreamLimits::slotWait_ms); guarded
  // by mutex.
  double pauseLimit_ms = ServerLimits::kSendTimeoutDefault_ms;
  std::deque<WebSocketMessage> pending;  // inputs of the frame not yet complete; guarded by mutex
  EndCounts* endCounts = nullptr;  // the server's table of endings; set when the session is made

 private:
  // Opens the job on the model the opening message names (streamOpen) and answers with its
  // parameters; refused before the job exists, the session stays open for another opening message.
  // False when the drain refused it: the connection is closed then.
  bool jobOpen(ServerContext& context, const std::shared_ptr<WebSocketConnection>& connection,
               const WebSocketMessage& message, const std::function<bool()>& stopping);
  // One input of the frame numbered next; a complete frame goes to the processor, holding its slot
  // (slotTaken) from then on.
  void inputTake(WebSocketMessage&& message, bool& slotTaken);
  // Answers a message's failure: in frame order under frame once the job is open, else at once.
  void failureReply(ServerContext& context, const std::shared_ptr<WebSocketConnection>& connection,
                    nlohmann::json reply, int frame, bool slotTaken, bool binary);
};

// The sessions of the stream route, one per open connection: the route's handlers call its open,
// message and close steps, from the connections' threads, several connections at a time. It must
// outlive the server whose handlers call it.
class WebSocketSessionTable {
 public:
  // stopping: whether the server stops, which ends a cloud model's fetch for an opening message;
  // endCounts: the server's table of endings (kHttpEndKinds), which the sessions count in.
  WebSocketSessionTable(ServerContext& context, std::function<bool()> stopping, EndCounts& endCounts)
      : m_context(context), m_stopping(std::move(stopping)), m_endCounts(endCounts) {}
  WebSocketSessionTable(const WebSocketSessionTable&) = delete;
  WebSocketSessionTable& operator=(const WebSocketSessionTable&) = delete;
  ~WebSocketSessionTable() { clear(); }

  void open(const std::shared_ptr<WebSocketConnection>& connection);
  void message(const std::shared_ptr<WebSocketConnection>& connection, WebSocketMessage&& message, bool binary);
  void close(const std::shared_ptr<WebSocketConnection>& connection);

  struct Counts {
    size_t sessions = 0;
    size_t jobs = 0;  // sessions with a job, or busy in a step
  };
  Counts countsGet();

  // Ends every session left, once no handler runs any more.
  void clear();

 private:
  // A session made for a connection, counting in the table's endings.
  std::shared_ptr<WebSocketSession> sessionMake();

  ServerContext& m_context;
  const std::function<bool()> m_stopping;
  EndCounts& m_endCounts;
  std::mutex m_mutex;  // guards m_sessions only, never held while a session works
  std::map<const WebSocketConnection*, std::shared_ptr<WebSocketSession>> m_sessions;
};

}  // namespace QV
