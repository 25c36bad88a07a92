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
#include "qv_model_parameters.h"
#include "qv_pipeline_processor.h"
#include "qv_request_budget.h"
#include "qv_task_server.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(CoreTaskServerHttp);

// The sink of one WebSocket session's results: each leaves as one binary message holding its
// MessagePack encoding. Frames are pushed by the session, never read. It holds the session's
// back-pressure too: the frames in flight against the model's queue depth, and their bytes, from
// each input's arrival until its frame's result has left, against the process-wide bound. The
// session pauses its reading when either is reached (pauseReasonGet), and the sink resumes it
// once both have room again.
class DataStreamWebSocket : public CoreDataStreamCuttable,
                            public std::enable_shared_from_this<DataStreamWebSocket> {
 public:
  // inFlightMax: frames whose results have not left, beyond which the session reads no more;
  // bytes (optional): the bound of the bytes of frames in flight.
  DataStreamWebSocket(std::weak_ptr<WebSocketConnection> connection, size_t inFlightMax,
                      InFlightBytes* bytes = nullptr)
      : m_connection(std::move(connection)), m_inFlightMax(inFlightMax), m_bytes(bytes) {}
  ~DataStreamWebSocket() override { bytesRelease(); }

  bool frameRead(std::vector<BasicTensor>&, int*) override { QV_ERROR(ErrorCode::NotSupported, "Not supported"); }

  void resultWrite(nlohmann::json& result, int frameNumber) override {
    QV_TRACE_SCOPE(CoreTaskServerHttp, "CoreTaskServerHttp::resultWrite", Detailed, "frame = %d", frameNumber);
    const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(result);
    std::function<void()> sent;
    if (frameNumber >= 0)
      sent = [stream = weak_from_this(), frameNumber] {
        if (const auto alive = stream.lock())
          alive->frameLeft(frameNumber);
      };
    if (const auto connection = m_connection.lock())
      connection->send(std::string(bytes.begin(), bytes.end()), true, std::move(sent));
  }

  // Takes the slot of the frame the session numbers next.
  void slotTake() { m_inFlight.fetch_add(1); }

  // An input message of the frame the session reads arrived: its bytes are in flight.
  void inputArrived(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lastInput = bytes;
    if (m_bytes == nullptr)
      return;
    m_bytes->take(bytes);
    m_pendingHeld += bytes;
  }
  // The inputs that arrived make frame (its result, or its error reply, under that number): their
  // bytes stay in flight until that result has left.
  void frameComplete(int frame) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_pendingHeld > 0)
      m_heldByFrame[frame] = m_pendingHeld;
    m_pendingHeld = 0;
  }

  // Why the session must read no further message now: its frames fill its queue, or the frames
  // of all streams fill the bound with no room for an input as large as its last one (unless
  // nothing but its own frame under way is in flight); empty when it may read on. On a pause the
  // sink resumes the connection once both have room.
  std::string pauseReasonGet(double timeout_ms) {
    const std::string within = std::to_string(static_cast<long long>(timeout_ms)) + " ms";
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_inFlight.load() >= m_inFlightMax) {
      m_paused = true;
      return "the frames in flight got no result within " + within;
    }
    if (bytesRoom())
      return std::string();
    m_paused = true;
    waiterEnsure();
    return "Timeout waiting for space in inference queue: the server's bound of " +
           byteSizeText(m_bytes->boundGet()) + " of frames in flight stayed full for " + within;
  }

  // Gives back what the frames that never got a result hold; the session ends.
  void bytesRelease() {
    if (m_bytes == nullptr)
      return;
    uint64_t held = 0;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      waiterDrop();
      held = m_pendingHeld;
      for (const auto& frame : m_heldByFrame)
        held += frame.second;
      m_pendingHeld = 0;
      m_heldByFrame.clear();
    }
    m_bytes->give(held);
  }

 private:
  // Under m_mutex, as the three below.
  bool bytesRoom() const {
    return m_bytes == nullptr || m_bytes->hasRoom(std::max<uint64_t>(m_lastInput, 1), m_pendingHeld);
  }

  // Room comes as results leave, of this stream or of others: each wakes the connection (the
  // waiter runs under the bound's lock, so it only posts), which looks again.
  void waiterEnsure() {
    if (m_waiter != 0)
      return;
    m_waiter = m_bytes->waiterAdd([connection = m_connection, stream = weak_from_this()] {
      if (const auto alive = connection.lock())
        alive->post([stream] {
          if (const auto sink = stream.lock())
            sink->resumeCheck();
        });
    });
  }
  void waiterDrop() {
    if (m_waiter != 0)
      m_bytes->waiterRemove(m_waiter);
    m_waiter = 0;
  }

  void frameLeft(int frame) {
    uint64_t held = 0;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      const auto found = m_heldByFrame.find(frame);
      if (found != m_heldByFrame.end()) {
        held = found->second;
        m_heldByFrame.erase(found);
      }
    }
    m_inFlight.fetch_sub(1);
    if (m_bytes != nullptr)
      m_bytes->give(held);
    resumeCheck();
  }

  void resumeCheck() {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if (!m_paused || m_inFlight.load() >= m_inFlightMax)
        return;
      if (!bytesRoom()) {
        waiterEnsure();
        return;
      }
      waiterDrop();
      m_paused = false;
    }
    if (const auto connection = m_connection.lock())
      connection->receiveResume();
  }

  std::weak_ptr<WebSocketConnection> m_connection;  // a result after the connection is gone is dropped
  const size_t m_inFlightMax;
  std::atomic<size_t> m_inFlight{0};
  InFlightBytes* const m_bytes;
  // Guards what follows; taken before the bound's own lock, never after it.
  std::mutex m_mutex;
  uint64_t m_lastInput = 0;    // the size of the last input message
  bool m_paused = false;       // the session paused its reading for this sink
  uint64_t m_waiter = 0;       // the sink's waiter on the bound while it has no room; 0: none
  uint64_t m_pendingHeld = 0;  // in flight: the inputs of the frame not yet complete
  std::map<int, uint64_t> m_heldByFrame;  // in flight: each complete frame whose result has not left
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
    if (stream)
      stream->bytesRelease();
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
