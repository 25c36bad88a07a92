// The WebSocket stream's network sink and session: the sink writes each result of one session
// as a binary MessagePack message on its connection, with the back-pressure of the frames in
// flight; the session holds the job of one connection. Used by the HTTP task server only.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_data_stream.h"
#include "qv_error_handling.h"
#include "qv_http_server.h"
#include "qv_model_parameters.h"
#include "qv_pipeline_processor.h"
#include "qv_task_server.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(CoreTaskServerHttp);

// The sink of one WebSocket session's results: each leaves as one binary message holding its
// MessagePack encoding. Frames are pushed by the session, never read.
class DataStreamWebSocket : public CoreDataStreamIf,
                            public std::enable_shared_from_this<DataStreamWebSocket> {
 public:
  // inFlightMax: frames whose results have not left, beyond which the session reads no more.
  DataStreamWebSocket(std::weak_ptr<WebSocketConnection> connection, size_t inFlightMax)
      : m_connection(std::move(connection)), m_inFlightMax(inFlightMax) {}

  bool frameRead(std::vector<BasicTensor>&, int*) override { QV_ERROR(ErrorCode::NotSupported, "Not supported"); }

  void resultWrite(nlohmann::json& result, int frameNumber) override {
    QV_TRACE_SCOPE(CoreTaskServerHttp, "CoreTaskServerHttp::resultWrite", Detailed, "frame = %d", frameNumber);
    const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(result);
    std::function<void()> sent;
    if (frameNumber >= 0)
      sent = [stream = weak_from_this()] {
        if (const auto alive = stream.lock())
          alive->slotFree();
      };
    if (const auto connection = m_connection.lock())
      connection->send(std::string(bytes.begin(), bytes.end()), true, std::move(sent));
  }

  // Takes the slot of the frame the session numbers next; false when that was the last one: the
  // session then pauses its reading until a result has left. Only the connection's handlers take
  // slots, and results free them on the connection's executor, so the two never race.
  bool slotTake() { return m_inFlight.fetch_add(1) + 1 < m_inFlightMax; }

 private:
  void slotFree() {
    if (m_inFlight.fetch_sub(1) == m_inFlightMax)
      if (const auto connection = m_connection.lock())
        connection->receiveResume();
  }

  std::weak_ptr<WebSocketConnection> m_connection;  // a result after the connection is gone is dropped
  const size_t m_inFlightMax;
  std::atomic<size_t> m_inFlight{0};
};

// One WebSocket connection's inference job. Its own mutex is held through each handler of the
// connection, so one slow open (a cloud download, an agent that takes long to start) holds up
// only its own connection.
struct WebSocketSession {
  ~WebSocketSession() { finish(); }

  // Waits for the frames in flight and ends the job; the processor goes with the session.
  void finish() {
    if (!configured)
      return;
    configured = false;
    try {
      processor->finish();
    } catch (const std::exception&) {
      // The processor traced and logged its failure; the session ends either way.
    }
    ordered.reset();
    stream.reset();
    params.reset();
  }

  std::mutex mutex;
  bool configured = false;
  std::shared_ptr<DataStreamWebSocket> stream;
  std::shared_ptr<CoreDataStreamOrdered> ordered;
  std::shared_ptr<CorePipelineProcessorIf> processor;
  std::shared_ptr<ModelParams<ModelParamsWriteAccess, 0>> params;
  int nextFrame = 0;
  size_t inputs = 1;  // messages per frame
  double sendTimeout_ms = ServerLimits::kSendTimeoutDefault_ms;  // of the results, and of a paused reading
  std::deque<WebSocketMessage> pending;
};

using SessionTable = std::map<const WebSocketConnection*, std::shared_ptr<WebSocketSession>>;

}  // namespace QV
