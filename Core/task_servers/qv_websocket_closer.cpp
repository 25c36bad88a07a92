/*
 * Ends a WebSocket connection, either at once or after a close frame. Whichever path is taken sets
 * m_closing, stops the reader and leads to end(), directly, from a finished close exchange or from
 * an expired timer. The pending handlers hold the channel through shared_from_this, so it outlives
 * the wait. closed() runs again from end() after closeFrameSend has already run it, so what it
 * calls must bear repetition.
 */
#include "qv_websocket_closer.h"

#include <cstdint>

#include "qv_platform_socket.h"
#include "qv_websocket_channel.h"

namespace QV {
namespace HttpParts {

WebSocketCloser::WebSocketCloser(WebSocketChannel& channel)
    : m_channel(channel), m_closeTimer(channel.streamGet().get_executor()) {}

void WebSocketCloser::end() {
  socketClose();
  closed();
}

void WebSocketCloser::closeWith(const std::string& reason, websocket::close_code code) {
  if (m_closing)
    return;
  if (m_channel.sendQueueGet().writingIs()) {
    end();
    return;
  }
  m_closing = true;
  m_channel.readerGet().stop();
  closeFrameSend(reason, code, std::chrono::steady_clock::now() + kCloseGrace);
}

void WebSocketCloser::closeAfterSends(const std::string& reason, std::chrono::steady_clock::time_point by) {
  if (m_closing)
    return;
  m_closing = true;
  m_channel.readerGet().stop();
  if (!m_channel.sendQueueGet().writingIs()) {
    closeFrameSend(reason, websocket::close_code::going_away, by);
    return;
  }
  m_afterSends = true;
  m_afterSendsReason = reason;
  m_afterSendsBy = by;
  // by is taken as the stop's start plus kStopGrace. With a grace of 2 s and a maximum of 10 s,
  // say, a by of start + 2 s gives a last of start + 10 s.
  m_afterSendsLast = by - kStopGrace + ServerLimits::kStopDeliveryMax;
  Platform::socketBytesAckedGet(beast::get_lowest_layer(m_channel.streamGet()).socket().native_handle(),
                                &m_afterSendsAcked);
  afterSendsWait();
}

void WebSocketCloser::afterSendsWait() {
  m_closeTimer.expires_at(m_afterSendsBy);
  m_closeTimer.async_wait([self = m_channel.shared_from_this()](beast::error_code ec) {
    if (!ec)
      self->closerGet().afterSendsLook();
  });
}

void WebSocketCloser::afterSendsLook() {
  uint64_t acked = m_afterSendsAcked;
  const bool taken =
      Platform::socketBytesAckedGet(beast::get_lowest_layer(m_channel.streamGet()).socket().native_handle(), &acked) &&
      acked != m_afterSendsAcked;
  // A stop called again (HttpServer::stopHasten) gives no more.
  const bool more = !m_channel.serverGet().m_stopHastened && m_afterSendsBy + kStopGrace <= m_afterSendsLast;
  // m_afterSends is already false if the queue emptied while this expiry was waiting to run; by
  // has passed then, so the connection ends.
  if (m_afterSends && taken && more) {
    m_afterSendsAcked = acked;
    m_afterSendsBy += kStopGrace;
    afterSendsWait();
    return;
  }
  end();
}

void WebSocketCloser::sendsDone() {
  if (!m_afterSends)
    return;
  // Cleared first, so that a further sendsDone starts no second close frame.
  m_afterSends = false;
  closeFrameSend(m_afterSendsReason, websocket::close_code::going_away, m_afterSendsBy);
}

void WebSocketCloser::closeFrameSend(const std::string& reason, websocket::close_code code,
                                     std::chrono::steady_clock::time_point by) {
  // Setting the expiry cancels a wait left by afterSendsWait; its handler gets an error and does
  // nothing.
  m_closeTimer.expires_at(by);
  m_closeTimer.async_wait([self = m_channel.shared_from_this()](beast::error_code ec) {
    if (!ec)
      self->closerGet().end();
  });
  // A control frame carries at most 125 bytes, 2 of them the code, which leaves 123 for the
  // reason.
  m_channel.streamGet().async_close(websocket::close_reason(code, reason.substr(0, 123)),
                                    [self = m_channel.shared_from_this()](beast::error_code) { self->closerGet().end(); });
  closed();
}

void WebSocketCloser::messageRefuse(const std::string& kind, const std::string& why, websocket::close_code code) {
  refusalLog(kind, "HTTP AI server: WebSocket of " + m_channel.peerGet() + " closed: " + why);
  // The frame bypasses the stream, so it would land inside a message still being written.
  if (!m_channel.sendQueueGet().writingIs()) {
    const std::string reason = why.substr(0, 123);
    // FIN with the close opcode, the unmasked length, then the code high byte first: 1009 goes out
    // as 0x03 0xF1.
    std::string frame = {static_cast<char>(0x88), static_cast<char>(reason.size() + 2),
                         static_cast<char>(static_cast<uint16_t>(code) >> 8), static_cast<char>(code & 0xFF)};
    frame += reason;
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(m_channel.streamGet()).socket();
    // A full send buffer then fails the write instead of blocking the executor's thread.
    socket.non_blocking(true, ignored);
    socket.write_some(net::buffer(frame), ignored);
  }
  end();
}

void WebSocketCloser::refuse(const std::string& reason) {
  if (m_closing)
    return;
  refusalLog("HTTP AI server WebSockets", "HTTP AI server: WebSocket of " + m_channel.peerGet() + " closed: " + reason);
  closeWith(reason, websocket::close_code::try_again_later);
}

void WebSocketCloser::socketClose() {
  m_closing = true;
  m_afterSends = false;
  m_channel.sendQueueGet().deadlineStop();
  m_channel.readerGet().stop();
  // A timer left waiting would keep the channel alive until it fires.
  m_closeTimer.cancel();
  m_channel.openingEnd();
  beast::error_code ec;
  beast::get_lowest_layer(m_channel.streamGet()).socket().close(ec);
}

void WebSocketCloser::closed() {
  m_channel.readerGet().release();
  m_channel.sendQueueGet().close();
  m_channel.openingEnd();
  m_channel.closeHandlerRun();
  // Dropped last, so the ledger is still held while the close handler runs.
  m_channel.readerGet().ledgerDrop();
}

}  // namespace HttpParts
}  // namespace QV
