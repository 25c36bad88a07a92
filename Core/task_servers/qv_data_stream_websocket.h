// The WebSocket stream's network sink and session: the sink writes each result of one session
// as a binary MessagePack message on its connection, with the back-pressure of the frames in
// flight; the session holds the job of one connection. Used by the HTTP task server only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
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
#include "qv_in_flight_bytes.h"
#include "qv_model_parameters.h"
#include "qv_pipeline_processor.h"
#include "qv_task_server.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(CoreTaskServerHttp);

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
  // ledger: the bytes of the frames in flight.
  DataStreamWebSocket(std::weak_ptr<WebSocketConnection> connection, size_t inFlightMax,
                      std::shared_ptr<InFlightLedger> ledger)
      : m_connection(std::move(connection)), m_inFlightMax(inFlightMax), m_ledger(std::move(ledger)) {}

  bool frameRead(std::vector<BasicTensor>&, int*) override { QV_ERROR(ErrorCode::NotSupported, "Not supported"); }

  void resultWrite(nlohmann::json& result, int frameNumber) override {
    QV_TRACE_SCOPE(CoreTaskServerHttp, "CoreTaskServerHttp::resultWrite", Detailed, "frame = %d", frameNumber);
    const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(result);
    std::function<void()> sent;
    if (frameNumber >= 0) {
      // The frame's bytes go with its message: given back once it has left, or when the message
      // is dropped, whichever way (the connection's end, or no connection any more).
      auto held = std::make_shared<InFlightBytes::Lease>(m_ledger->frameTake(frameNumber));
      sent = [stream = weak_from_this(), held] {
        held->release();
        if (const auto alive = stream.lock())
          alive->frameLeft();
      };
    }
    if (const auto connection = m_connection.lock())
      connection->send(std::string(bytes.begin(), bytes.end()), true, std::move(sent));
    else if (sent)
      sent();
  }

  // Takes the slot of the frame the session numbers next.
  void slotTake() { m_inFlight.fetch_add(1); }

  const std::shared_ptr<InFlightLedger>& ledgerGet() const { return m_ledger; }

  // Why the session must read no further message now: its frames fill its queue; empty when it
  // may read on. On a pause the sink resumes the connection once a result has left.
  std::string pauseReasonGet(double timeout_ms) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_inFlight.load() < m_inFlightMax)
      return std::string();
    m_paused = true;
    return "the frames in flight got no result within " + std::to_string(static_cast<long long>(timeout_ms)) + " ms";
  }

 private:
  void frameLeft() {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_inFlight.fetch_sub(1);
      if (!m_paused || m_inFlight.load() >= m_inFlightMax)
        return;
      m_paused = false;
    }
    if (const auto connection = m_connection.lock())
      connection->receiveResume();
  }

  std::weak_ptr<WebSocketConnection> m_connection;  // a result after the connection is gone is dropped
  const size_t m_inFlightMax;
  std::atomic<size_t> m_inFlight{0};
  std::mutex m_mutex;     // guards m_paused against the count it was decided on
  bool m_paused = false;  // the session paused its reading for this sink
  const std::shared_ptr<InFlightLedger> m_ledger;
};

// One WebSocket connection's inference job. Its own mutex is held through each handler of the
// connection, so one slow open (a cloud download, an agent that takes long to start) holds up
// only its own connection.
struct WebSocketSession {
  ~WebSocketSession() { finish(); }

  // Waits for the frames in flight and ends the job; the processor goes with the session. The
  // connection is closed by then, so the frames' results have nowhere to go: the stream is cut
  // off, which ends their simulated time.
  void finish() {
    if (!configured)
      return;
    configured = false;
    stream->cutOff();
    try {
      processor->finish();
    } catch (const std::exception&) {
      // The processor traced and logged its failure; the session ends either way.
    }
    ordered.reset();
    stream->ledgerGet()->clear();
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
