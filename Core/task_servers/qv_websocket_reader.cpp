#include "qv_websocket_reader.h"

#include <algorithm>
#include <utility>

#include "qv_frame_stage.h"
#include "qv_platform.h"
#include "qv_socket.h"
#include "qv_websocket_channel.h"

namespace QV {
namespace HttpParts {

namespace {

// A message is read piece by piece, each held in the request budget before the next is read.
constexpr size_t kPiece = ReadDeadline::kPiece;
// The stream's own reads (frame headers with what follows them, and its hint between frames).
constexpr size_t kStreamReadSize = 1536;
// Beyond this, the stream's read size hint is the rest of the frame under way.
constexpr size_t kExactHintMin = 4096;

}  // namespace

WebSocketReader::WebSocketReader(WebSocketChannel& channel)
    : m_channel(channel),
      m_lease(channel.serverGet().m_limits.budget, channel.peerGet()),
      m_pauseTimer(channel.streamGet().get_executor()),
      m_watchTimer(channel.streamGet().get_executor()),
      m_readTimer(channel.streamGet().get_executor()),
      m_readDeadline(static_cast<double>(channel.serverGet().m_limits.webSocketReadTimeout.count())) {}

void WebSocketReader::messageMaxSet(size_t bytes) {
  m_messageMax = bytes;
  m_channel.streamGet().read_message_max(bytes > std::numeric_limits<size_t>::max() / 2 ? bytes
                                                                                        : 2 * bytes + 2 * kPiece);
}

void WebSocketReader::read() {
  if (m_channel.closerGet().closingIs())
    return;
  // A client that does not read what its messages make the server send is not read either.
  const bool backlog = m_channel.sendQueueGet().fullIs();
  if (pausedIs() || backlog) {
    m_reading = pausedIs() ? Reading::PausedHeld : Reading::Held;
    return;
  }
  // A frame of several messages begun goes on within the read time-out, as a message does: its
  // next message is due from now (the server's own waits above do not count).
  if (!m_messageBegun && m_ledger != nullptr && m_ledger->pendingGet() > 0) {
    m_readDeadline.begin(0);
    readTimerSet();
  }
  pieceRead();
}

void WebSocketReader::pieceRead() {
  m_channel.streamGet().async_read_some(m_buffer, kPiece,
                                        [self = m_channel.shared_from_this()](beast::error_code ec, size_t count) {
                                          self->readerGet().received(ec, count);
                                        });
}

void WebSocketReader::refuse(const char* endKind, const std::string& logKind, const std::string& why,
                             websocket::close_code code) {
  m_channel.serverGet().endCount(endKind);
  markClear();
  m_channel.closerGet().messageRefuse(logKind, why, code);
}

void WebSocketReader::received(beast::error_code ec, size_t count) {
  HttpServer::Impl& server = m_channel.serverGet();
  const bool closing = m_channel.closerGet().closingIs();
  if (ec == websocket::error::message_too_big)
    refusalLog("HTTP AI server WebSocket messages",
               "HTTP AI server: WebSocket of " + m_channel.peerGet() + " closed: a frame beyond the server's limit of " +
                   std::to_string(m_messageMax) + " bytes per message (close code 1009)");
  if (ec) {
    // A read the server's own close ended is none of the client's endings.
    if (!closing)
      server.endCount(ec == websocket::error::message_too_big ? "websocket.message_too_big"
                      : ec == websocket::error::closed        ? "websocket.client_closed"
                      : ec == beast::error::timeout           ? "websocket.opening_timeout"
                                                              : "websocket.client_left");
    m_channel.closerGet().end();
    return;
  }
  // A read that completed while the connection was being closed.
  if (closing)
    return;
  if (!m_messageBegun)
    QV_FRAME_STAGE("serverFrameBegin");
  if (!m_lease.grow(count)) {
    refuse("websocket.budget_refused", "HTTP AI server request budget", "message refused: " + m_lease.refusalTextGet(),
           websocket::close_code::try_again_later);
    return;
  }
  auto& stream = m_channel.streamGet();
  const size_t rest = stream.is_message_done() ? 0 : stream.read_size_hint(m_buffer);
  if (m_buffer.size() > m_messageMax || rest > m_messageMax - m_buffer.size()) {
    refuse("websocket.message_too_big", "HTTP AI server WebSocket messages",
           "message beyond the server's limit of " + std::to_string(m_messageMax) + " bytes",
           websocket::close_code::too_big);
    return;
  }
  if (!stream.is_message_done())
    readDeadlineWatch();
  pieceHeld();
}

// Once a message has begun, each piece of it within the read time-out: a client that stops
// half-way would keep what it sent held in the budgets for as long as it keeps the connection.
void WebSocketReader::readDeadlineWatch() {
  if (!m_messageBegun) {
    m_messageBegun = true;
    m_readDeadline.begin(m_buffer.size());
  } else if (!m_readDeadline.progress(m_buffer.size())) {
    return;
  }
  readTimerSet();
}

void WebSocketReader::readTimerSet() {
  const auto due = m_readDeadline.dueGet();
  if (!due)
    return;
  const uint64_t setting = ++m_readSetting;
  m_readTimer.expires_at(*due);
  m_readTimer.async_wait([weak = m_channel.weak_from_this(), setting](beast::error_code ec) {
    const auto self = weak.lock();
    if (ec || !self)
      return;
    WebSocketReader& reader = self->readerGet();
    if (setting != reader.m_readSetting || self->closerGet().closingIs())
      return;
    const std::string what = reader.m_messageBegun ? "a message" : "a frame's next message";
    reader.refuse("websocket.read_timeout", "HTTP AI server WebSocket read time-outs",
                  reader.m_readDeadline.lateTextGet(reader.m_buffer.size(), std::nullopt, what),
                  websocket::close_code::policy_error);
  });
}

void WebSocketReader::readTimerStop() {
  ++m_readSetting;
  m_readTimer.cancel();
}

void WebSocketReader::readDeadlineStop() {
  m_messageBegun = false;
  readTimerStop();
}

// The bound of frames in flight has no room for the message being read: nothing more is read
// until frames of this stream or of others go, at most the limit of a pause.
void WebSocketReader::roomWait() {
  m_reading = Reading::RoomWait;
  readTimerStop();
  // The wake-up runs under the bound's lock: it only posts, holding the connection weakly.
  m_roomWaiter.emplace(*m_ledger->boundGet(),
                       [executor = m_channel.streamGet().get_executor(), weak = m_channel.weak_from_this()] {
                         net::post(executor, [weak] {
                           if (const auto self = weak.lock())
                             self->readerGet().roomCheck();
                         });
                       });
  // With no read under way, the limit's wait is what keeps the connection alive meanwhile, and
  // the peer's end is looked for.
  peerWatch();
  m_pauseTimer.expires_after(m_roomLimit);
  m_pauseTimer.async_wait([self = m_channel.shared_from_this()](beast::error_code ec) {
    WebSocketReader& reader = self->readerGet();
    if (ec || reader.m_reading != Reading::RoomWait || self->closerGet().closingIs())
      return;
    reader.refuse("websocket.room_timeout", "HTTP AI server paused WebSockets",
                  reader.m_ledger->roomTimeoutTextGet(static_cast<double>(reader.m_roomLimit.count())),
                  websocket::close_code::try_again_later);
  });
  // Room that came before the waiter was there wakes nobody.
  roomCheck();
}

void WebSocketReader::roomCheck() {
  if (m_reading != Reading::RoomWait || m_channel.closerGet().closingIs())
    return;
  if (!inFlightCharge())
    return;
  m_roomWaiter.reset();
  m_pauseTimer.cancel();
  m_watchTimer.cancel();
  m_reading = Reading::Running;
  if (m_messageBegun) {
    m_readDeadline.begin(m_buffer.size());
    readTimerSet();
  }
  pieceHeld();
}

bool WebSocketReader::inFlightCharge() {
  if (m_ledger == nullptr || m_buffer.size() <= m_charged)
    return true;
  const InFlightBytes::Growth growth = m_ledger->pendingGrow(m_buffer.size() - m_charged);
  if (growth == InFlightBytes::Growth::Refused) {
    refuse("websocket.in_flight_refused", "HTTP AI server WebSocket frames in flight",
           "message refused: " + m_ledger->fullTextGet(), websocket::close_code::too_big);
    return false;
  }
  if (growth == InFlightBytes::Growth::Full)
    return false;
  m_charged = m_buffer.size();
  return true;
}

// The piece that came is held in the request budget: in flight too, then the message goes on.
void WebSocketReader::pieceHeld() {
  auto& stream = m_channel.streamGet();
  const size_t rest = stream.is_message_done() ? 0 : stream.read_size_hint(m_buffer);
  // What came is charged, not what a frame header announces: a client that announces much and
  // sends little holds little.
  if (!inFlightCharge()) {
    if (!m_channel.closerGet().closingIs())
      roomWait();
    return;
  }
  if (!stream.is_message_done()) {
    // The rest of the frame whose header came with this piece: the text is sized for it, and the
    // loop is woken once the next piece is whole rather than once per arriving segment.
    m_buffer.reserve(m_buffer.size() + rest);
    // Only a hint beyond the stream's own small read size is the exact rest of a frame, and up to
    // one such read of it may already sit in the stream's buffer: a mark beyond the bytes still to
    // come from the socket would wake nobody.
    if (rest > kExactHintMin)
      m_marked = Platform::socketReceiveLowWaterSet(socketHandleGet(), std::min(rest - kStreamReadSize, kPiece)) ||
                 m_marked;
    else
      markClear();
    pieceRead();
    return;
  }
  markClear();
  readDeadlineStop();
  WebSocketMessage message = m_buffer.take();
  m_lease.release();
  m_charged = 0;
  m_channel.messageHandle(std::move(message), stream.got_binary());
  read();
}

void WebSocketReader::pause(std::chrono::milliseconds limit, std::string reason) {
  // A message read before the close can still be handled after it: a pause timer armed then
  // would hold the connection, its thread and the server's stop until it fires.
  if (m_channel.closerGet().closingIs())
    return;
  m_reading = Reading::Paused;
  m_pauseReason = std::move(reason);
  peerWatch();
  m_pauseTimer.expires_after(limit);
  m_pauseTimer.async_wait([self = m_channel.shared_from_this()](beast::error_code ec) {
    WebSocketReader& reader = self->readerGet();
    if (ec || !reader.pausedIs() || self->closerGet().closingIs())
      return;
    // A close frame would only queue behind a write that does not leave: the send time-out's own
    // close comes first then.
    if (self->sendQueueGet().writingIs())
      return;
    refusalLog("HTTP AI server paused WebSockets",
               "HTTP AI server: WebSocket of " + self->peerGet() + " closed: " + reader.m_pauseReason);
    self->serverGet().endCount("websocket.pause_timeout");
    self->closerGet().closeWith(reader.m_pauseReason);
  });
}

void WebSocketReader::resume() {
  if (!pausedIs())
    return;
  const bool held = m_reading == Reading::PausedHeld;
  m_reading = Reading::Running;
  m_pauseTimer.cancel();
  m_watchTimer.cancel();
  if (held)
    read();
}

void WebSocketReader::sendQueueFreed() {
  if (m_reading != Reading::Held)
    return;
  m_reading = Reading::Running;
  read();
}

void WebSocketReader::ledgerSet(std::shared_ptr<InFlightLedger> ledger, std::chrono::milliseconds limit) {
  m_ledger = std::move(ledger);
  m_roomLimit = limit;
}

// While the reading is paused or waits for room no read is under way to find the peer's end (its
// close, reset or half-close), so it is looked for every slice, as the TCP stream does while it
// waits for a slot: a client that has gone holds its session, job and slot no longer.
void WebSocketReader::peerWatch() {
  m_watchTimer.expires_after(main_protocol::kWaitSlice);
  // Weakly: the limit's timer is what keeps the connection alive through the wait.
  m_watchTimer.async_wait([weak = m_channel.weak_from_this()](beast::error_code ec) {
    const auto self = weak.lock();
    if (ec || !self || self->closerGet().closingIs())
      return;
    WebSocketReader& reader = self->readerGet();
    if (!(reader.pausedIs() || reader.m_reading == Reading::RoomWait))
      return;
    if (Platform::socketPeerEnded(reader.socketHandleGet())) {
      self->serverGet().endCount("websocket.client_left");
      self->closerGet().end();
      return;
    }
    reader.peerWatch();
  });
}

Platform::SocketHandle WebSocketReader::socketHandleGet() {
  return beast::get_lowest_layer(m_channel.streamGet()).socket().native_handle();
}

void WebSocketReader::markClear() {
  if (m_marked)
    m_marked = !Platform::socketReceiveLowWaterSet(socketHandleGet(), 1);
}

void WebSocketReader::stop() {
  m_pauseTimer.cancel();
  m_watchTimer.cancel();
  readTimerStop();
  m_roomWaiter.reset();
}

void WebSocketReader::release() {
  m_lease.release();
  m_charged = 0;
  m_roomWaiter.reset();
  // A timer left waiting would hold the connection (and its thread) until it fires.
  m_pauseTimer.cancel();
  m_watchTimer.cancel();
}

}  // namespace HttpParts
}  // namespace QV
