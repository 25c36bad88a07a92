/*
 * Runs one inference job per WebSocket connection. The table finds or makes the connection's
 * session under its own lock, then runs the step under the session's lock. A text message opens
 * the job; binary messages gather until they make a frame, which takes an in-flight slot and goes
 * to the processor under the next number. Replies of an open job pass through the ordered stream
 * into the sink, which encodes and sends them. The sink's sent call then frees the frame's bytes
 * and slot, and may resume a paused connection. Closing cuts the stream off before it finishes the
 * processor.
 */
#include "qv_websocket_session.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include "qv_core_system.h"
#include "qv_error_handling.h"
#include "qv_frame_stage.h"
#include "qv_json_helpers.h"
#include "qv_model_request.h"
#include "qv_result_records.h"
#include "qv_server_context.h"
#include "qv_socket.h"
#include "qv_stream_open.h"
#include "qv_task_runner.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(CoreTaskServerHttp);

namespace {

// What every opening of a WebSocket stream tells streamOpen, and what counts one refused before it.
StreamOpening webSocketOpening(EndCounts* endCounts, const std::function<bool()>& stopping) {
  StreamOpening opening;
  opening.server = "HTTP AI server";
  opening.refusedKind = "websocket.opening_refused";
  opening.endCounts = endCounts;
  opening.stopping = stopping;
  opening.start = true;
  return opening;
}

}  // namespace

DataStreamWebSocket::DataStreamWebSocket(std::weak_ptr<WebSocketConnection> connection, size_t inFlightMax,
                                         std::shared_ptr<InFlightLedger> ledger, EndCounts* endCounts)
    : m_connection(std::move(connection)),
      m_inFlightMax(inFlightMax),
      m_ledger(std::move(ledger)),
      m_endCounts(endCounts) {}

bool DataStreamWebSocket::frameRead(std::vector<BasicTensor>&, int*) {
  QV_ERROR(ErrorCode::NotSupported, "Not supported");
}

// A negative number marks a reply that belongs to no frame, such as the answer to the opening: it
// took no slot and no bytes, so it gets no sent call and changes no count.
void DataStreamWebSocket::resultWrite(nlohmann::json& result, int frameNumber) {
  QV_TRACE_SCOPE(CoreTaskServerHttp, "CoreTaskServerHttp::resultWrite", Detailed, "frame = %d", frameNumber);
  const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(result);
  std::function<void(bool)> sent;
  if (frameNumber >= 0) {
    // The frame's bytes go with its message: given back once it has left, or when the message
    // is dropped, whichever way (the connection's end, or no connection any more). Only a
    // message written counts as a result sent.
    auto held = std::make_shared<InFlightBytes::Lease>(m_ledger->frameTake(frameNumber));
    // The call may run after the session has let go of the sink, so it holds the sink weakly and
    // keeps its own share of the lease and the meter. The failed flag is worked out now, while the
    // result is at hand.
    sent = [stream = weak_from_this(), held, meter = m_meter, endCounts = m_endCounts,
            failed = errorResultIs(result)](bool written) {
      held->release();
      if (meter && written)
        meter->resultSent(failed);
      else if (meter)
        meter->resultDropped();
      if (written && endCounts != nullptr)
        endCounts->count("frame.result_sent");
      if (const auto alive = stream.lock())
        alive->frameLeft();
    };
  }
  if (frameNumber >= 0)
    QV_FRAME_STAGE("resultEncoded");
  // With the connection gone nobody else would make the sent call, so it is made here with false;
  // otherwise the frame's slot and bytes would stay taken.
  if (const auto connection = m_connection.lock())
    connection->send(std::string(bytes.begin(), bytes.end()), true, std::move(sent));
  else if (sent)
    sent(false);
}

// The count is checked and the pause noted under one lock. Without it the last result could leave
// between the two, find no pause to lift, and the reading would stay paused with nothing left to
// resume it. With a maximum of 4, the fourth frame in flight pauses and the return to 3 resumes.
std::string DataStreamWebSocket::pauseReasonGet(double timeout_ms) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_inFlight.load() < m_inFlightMax)
    return std::string();
  m_paused = true;
  return "the frames in flight got no result within " + std::to_string(static_cast<long long>(timeout_ms)) + " ms";
}

void DataStreamWebSocket::frameLeft() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_inFlight.fetch_sub(1);
    // The slot is given back in either case; only the result that brings a paused stream below its
    // maximum goes on to resume the reading.
    if (!m_paused || m_inFlight.load() >= m_inFlightMax)
      return;
    // Cleared under the lock, so that one pause leads to one resume even when several results
    // leave together.
    m_paused = false;
  }
  // Called after the lock is released, so the connection's code never runs with this mutex held.
  if (const auto connection = m_connection.lock())
    connection->receiveResume();
}

void WebSocketSession::finish() {
  if (!configured)
    return;
  // Cleared first, so a second call, as from the destructor after a close, returns at once.
  configured = false;
  stream->cutOff();
  try {
    processor->finish();
  } catch (const std::exception&) {
    // The processor traced and logged its failure; the session ends either way.
  }
  // The ordered stream and the sink are let go only after the processor has finished, since
  // results may still pass through them until then. The ledger is cleared after that too, so late
  // results can still take their own frame's bytes.
  ordered.reset();
  stream->ledgerGet()->clear();
  stream.reset();
  params.reset();
}

bool WebSocketSession::jobOpen(ServerContext& context, const std::shared_ptr<WebSocketConnection>& connection,
                               const WebSocketMessage& message, const std::function<bool()>& stopping) {
  StreamOpening opening = webSocketOpening(endCounts, stopping);
  size_t frameInputs = 1;
  std::shared_ptr<InFlightLedger> ledger;
  // Runs inside streamOpen, once the job's parameters and limits are known. It captures this
  // function's locals by reference, so it must not be called after jobOpen returns. Should the
  // opening fail later on, the streams made here stay behind with configured still false, and the
  // next opening replaces them.
  opening.sinkMake = [&](const StreamJob& job) -> std::shared_ptr<CoreDataStreamIf> {
    frameInputs = CoreTaskRunner::frameInputsGet(*job.params);
    ledger = std::make_shared<InFlightLedger>(&inFlightBytesGet(), connection->peerGet());
    stream = std::make_shared<DataStreamWebSocket>(connection, job.limits.inFlightMax, ledger, endCounts);
    ordered = std::make_shared<CoreDataStreamOrdered>(stream);
    return ordered;
  };
  StreamJob job;
  try {
    // The drain first: a message that does not parse is an opening the drain refuses too.
    streamDrainCheck(context, opening);
    nlohmann::json request;
    try {
      request = QV_JSON_PARSE(message.text());
    } catch (const std::exception&) {
      // streamOpen counts its own refusals, but a message that does not parse never reaches it, so
      // it is counted here and passed on to be answered by messageTake.
      streamOpeningRefusalCount(context, opening);
      throw;
    }
    job = streamOpen(context, request, opening);
  } catch (const StreamDrainRefusal& e) {
    connection->closeRefuse(e.what());
    return false;
  }
  // From here on the opening has succeeded. The session's job fields are filled only now, so a
  // refused opening leaves configured false and the client may send another.
  params = std::move(job.params);
  processor = std::move(job.processor);
  stream->meterSet(std::move(job.meter));
  nextFrame = 0;
  inputs = frameInputs;
  configured = true;
  pauseLimit_ms = job.limits.slotWait_ms;
  // The cast drops a fraction of a millisecond: 2500.9 becomes 2500.
  connection->sendTimeoutSet(std::chrono::milliseconds(static_cast<int64_t>(job.limits.resultSendTimeout_ms)));
  connection->establishedSet();
  connection->inFlightLedgerSet(std::move(ledger),
                                std::chrono::milliseconds(static_cast<int64_t>(job.limits.roomWait_ms)));
  nlohmann::json reply = {{"success", true}, {"model_params", modelParamsPublicGet(params->defaultsFill())}};
  ordered->resultWrite(reply, -1);
  return true;
}

// Gathers messages until one frame is complete. With inputs = 2, the first message waits in
// pending and the second sends both on as two tensors in order of arrival, leaving pending empty.
void WebSocketSession::inputTake(WebSocketMessage&& message, bool& slotTaken) {
  if (message.size == 0)
    QV_ERROR(ErrorCode::IncorrectParameter, "HTTP AI server: empty data is received: ignoring");
  stream->ledgerGet()->inputEnd();
  pending.push_back(std::move(message));
  if (pending.size() < inputs)
    return;
  // Files the bytes under the number the result will carry, which is how resultWrite and frameDrop
  // find them again.
  stream->ledgerGet()->frameComplete(nextFrame);
  QV_FRAME_STAGE("serverFrameRead");
  std::vector<BasicTensor> tensors(inputs);
  for (BasicTensor& tensor : tensors) {
    WebSocketMessage& input = pending.front();
    main_protocol::byteTensorAdopt(tensor, std::move(input.bytes), input.size);
    pending.pop_front();
  }
  // Set before the hand-over, so that if forward throws, failureReply does not take a second slot
  // for the same frame.
  slotTaken = true;
  // The slot must be taken before forward: a result may leave before forward returns, and
  // subtracting from an unsigned count of 0 would wrap to the largest value and pause the reading.
  stream->slotTake();
  if (ServerMetrics::StreamMeter* meter = stream->meterGet())
    meter->frameArrived();
  processor->forward(std::move(tensors), nextFrame);
  QV_FRAME_STAGE("frameHanded");
  // Reached only when forward did not throw; after a failure failureReply moves the number on
  // instead.
  ++nextFrame;
}

void WebSocketSession::messageTake(ServerContext& context, const std::shared_ptr<WebSocketConnection>& connection,
                                   WebSocketMessage&& message, bool binary, const std::function<bool()>& stopping) {
  QV_TRACE_POINT(CoreTaskServerHttp, "CoreTaskServerHttp::onmessage", Detailed,
                 "Received %s message (size %zu bytes) from %s (%p)", binary ? "binary" : "text", message.size,
                 connection->peerGet().c_str(), static_cast<const void*>(connection.get()));
  // Fixed before the step runs, because jobOpen may set configured and then fail while replying.
  // The -1 still tells failureReply that the message was an opening and not a frame.
  const int frame = configured ? nextFrame : -1;
  bool slotTaken = false;  // the slot of frame
  try {
    if (binary && !configured)
      QV_ERROR(ErrorCode::NotInitialized,
               "HTTP AI server: socket connection is not configured (JSON initial configuration message was not "
               "received)");
    if (!binary && configured)
      QV_ERROR(ErrorCode::NotInitialized,
               "HTTP AI server: socket connection is already configured (JSON initial configuration message is "
               "received second time)");
    if (binary)
      inputTake(std::move(message), slotTaken);
    else if (!jobOpen(context, connection, message, stopping))
      return;
  } catch (const std::exception& e) {
    failureReply(context, connection, errorResponseCreate(e.what(), nullptr), frame, slotTaken, binary);
  }
  // The client's next frames stay in its own TCP window until results have left.
  if (!configured)
    return;
  // Checked after a failure as well, since an error reply also occupies a slot until it has left.
  const std::string pause = stream->pauseReasonGet(pauseLimit_ms);
  if (!pause.empty())
    connection->receivePause(std::chrono::milliseconds(static_cast<int64_t>(pauseLimit_ms)), pause);
}

void WebSocketSession::failureReply(ServerContext& context, const std::shared_ptr<WebSocketConnection>& connection,
                                    nlohmann::json reply, int frame, bool slotTaken, bool binary) {
  if (!configured) {
    // A frame before any opening is refused as an opening is; streamOpen counted its own.
    if (binary)
      streamOpeningRefusalCount(context, webSocketOpening(endCounts, nullptr));
    const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(reply);
    connection->send(std::string(bytes.begin(), bytes.end()), true);
    return;
  }
  // The reply takes a frame slot of its own: the next frame gets the number after it, so the
  // ordered stream neither drops that frame's result nor waits for it for ever.
  if (frame < 0) {
    // The job opened but its opening message failed afterwards; the error goes out without using
    // up a frame number.
    ordered->errorReport(reply);
    return;
  }
  // The message was refused before its frame was handed over, for instance an empty input or a
  // second text message. The reply needs a slot here because its sent call will give one back.
  if (!slotTaken) {
    stream->slotTake();
    // The refused frame's inputs go with it, and what they brought in with its reply: the
    // client's next message begins the next frame.
    pending.clear();
    stream->ledgerGet()->frameComplete(frame);
  }
  ordered->resultWrite(reply, frame);
  // If frame 7 is refused, its error leaves as result 7 and the next complete frame is number 8.
  nextFrame = frame + 1;
}

std::shared_ptr<WebSocketSession> WebSocketSessionTable::sessionMake() {
  auto session = std::make_shared<WebSocketSession>();
  session->endCounts = &m_endCounts;
  return session;
}

void WebSocketSessionTable::open(const std::shared_ptr<WebSocketConnection>& connection) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_sessions[connection.get()] = sessionMake();
  QV_TRACE_POINT(CoreTaskServerHttp, "CoreTaskServerHttp::onopen", Detailed,
                 "Opened connection from %s (%p). Total connections: %zu", connection->peerGet().c_str(),
                 static_cast<const void*>(connection.get()), m_sessions.size());
}

void WebSocketSessionTable::message(const std::shared_ptr<WebSocketConnection>& connection,
                                    WebSocketMessage&& message, bool binary) {
  std::shared_ptr<WebSocketSession> session;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // A message whose connection has no entry yet gets a session here, so the step does not depend
    // on open having run.
    std::shared_ptr<WebSocketSession>& entry = m_sessions[connection.get()];
    if (!entry)
      entry = sessionMake();
    // The copy keeps the session alive through the step, even if the entry is erased meanwhile.
    session = entry;
  }
  std::lock_guard<std::mutex> guard(session->mutex);
  session->messageTake(m_context, connection, std::move(message), binary, m_stopping);
}

void WebSocketSessionTable::close(const std::shared_ptr<WebSocketConnection>& connection) {
  std::shared_ptr<WebSocketSession> session;
  size_t remaining = 0;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = m_sessions.find(connection.get());
    if (found == m_sessions.end())
      return;
    // Taken out of the table first, so no later lookup finds it; finish then waits on the
    // session's mutex for a step still running, without holding up other connections.
    session = std::move(found->second);
    m_sessions.erase(found);
    remaining = m_sessions.size();
  }
  {
    std::lock_guard<std::mutex> guard(session->mutex);
    session->finish();
  }
  QV_TRACE_POINT(CoreTaskServerHttp, "CoreTaskServerHttp::onclose", Detailed,
                 "Closed connection from %s (%p). Remaining connections: %zu", connection->peerGet().c_str(),
                 static_cast<const void*>(connection.get()), remaining);
}

WebSocketSessionTable::Counts WebSocketSessionTable::countsGet() {
  Counts counts;
  std::lock_guard<std::mutex> guard(m_mutex);
  for (const auto& entry : m_sessions) {
    // A session's mutex is held through its steps, which may take long: one in use counts as
    // holding a job rather than being waited for.
    std::unique_lock<std::mutex> lock(entry.second->mutex, std::try_to_lock);
    // The flag is read only when the lock was gained. Three sessions, one idle, one with a job and
    // one busy in a step, give 3 sessions and 2 jobs.
    counts.jobs += !lock.owns_lock() || entry.second->configured ? 1 : 0;
  }
  counts.sessions = m_sessions.size();
  return counts;
}

void WebSocketSessionTable::clear() {
  std::map<const WebSocketConnection*, std::shared_ptr<WebSocketSession>> left;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The sessions are destroyed when left goes out of scope, after the table's lock is released,
    // so waiting for their frames does not block the table.
    left.swap(m_sessions);
  }
}

}  // namespace QV
