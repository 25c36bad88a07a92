// The close paths of a WebSocket channel (qv_websocket_channel.h): every way the connection ends
// takes one of three verbs, and all three reach the one end that gives back what the connection
// holds and runs its close handler once:
// - end: at once, without a close frame (the peer has gone, a write failed or missed its deadline,
//   the server stops);
// - closeWith: a close frame and its exchange, the socket closed at the latest kCloseGrace later;
// - messageRefuse: a message being read is refused, its close frame written as it stands;
// and one for the server's stop at the drain's deadline, closeAfterSends: the messages queued
// leave first, then a close frame, all of it within the stop's bound.
// On the connection's executor only. Included by the channel's files only.
#pragma once

#include <chrono>
#include <string>

#include "qv_http_server_parts.h"
#include "qv_server_limits.h"

namespace QV {
namespace HttpParts {

class WebSocketChannel;

class WebSocketCloser {
 public:
  // A connection the server closes with a close frame waits this long at most for the peer's
  // answer, as a lingering close waits for the peer's end.
  static constexpr std::chrono::milliseconds kCloseGrace = ServerLimits::kLinger.wait;
  // What a stop leaves a stream to tell its client why it ends, as the TCP server's stop lets
  // the replies and results under way leave.
  static constexpr std::chrono::milliseconds kStopGrace = ServerLimits::kStopGrace;

  explicit WebSocketCloser(WebSocketChannel& channel);
  WebSocketCloser(const WebSocketCloser&) = delete;
  WebSocketCloser& operator=(const WebSocketCloser&) = delete;

  // The connection is being closed: nothing more is read.
  bool closingIs() const { return m_closing; }

  // The one end of the connection, whatever its reading and writing were doing (a read under way,
  // paused, waiting for room, held behind its sends): the socket closes and what the connection
  // holds goes back.
  void end();
  // Ends the connection with a close frame. The session ends at once, as the peer's answer may
  // never come; the socket closes once the close exchange is over, or after kCloseGrace: a peer
  // that does not answer holds its connection slot and thread no longer than a lingering close's
  // wait. A close frame would only queue behind a write under way: the connection ends at once
  // then.
  void closeWith(const std::string& reason, websocket::close_code code = websocket::close_code::try_again_later);
  // Ends the connection once the messages queued have left (those queued meanwhile too), with a
  // close frame of code 1001 (going away) and reason; nothing more is read. By the time by, the
  // connection ends at once, whatever is left: a client that does not read holds no stop. One
  // that took some of it meanwhile gets another kStopGrace, and so on, up to kStopDeliveryMax
  // after the stop (as the TCP server's stop at the drain's deadline).
  void closeAfterSends(const std::string& reason, std::chrono::steady_clock::time_point by);
  // The send queue has nothing left to write: a closeAfterSends waiting for it goes on.
  void sendsDone();
  // Closes the connection for a refused message with its close code and reason (cut to what a
  // close frame holds), the error log naming it under kind. The close frame goes out as it stands,
  // without waiting for the peer's answer: a peer still sending its message would otherwise be
  // read (and its bytes dropped) until it ends.
  void messageRefuse(const std::string& kind, const std::string& why, websocket::close_code code);
  // Refuses the connection (WebSocketConnection::closeRefuse): code 1013 and reason, the error log
  // naming it.
  void refuse(const std::string& reason);

 private:
  void socketClose();
  // closeAfterSends' wait until m_afterSendsBy, then afterSendsLook.
  void afterSendsWait();
  // At m_afterSendsBy: one more grace for a client that took some of what is left, else the end.
  void afterSendsLook();
  // The close frame and its exchange, the socket closed by the time by at the latest.
  void closeFrameSend(const std::string& reason, websocket::close_code code,
                      std::chrono::steady_clock::time_point by);
  // What the connection's end gives back, once however often it is reached: the bytes of the
  // message being read, the messages still queued (their sent calls run), its timers, and the
  // session through the close handler.
  void closed();

  WebSocketChannel& m_channel;
  bool m_closing = false;
  net::steady_timer m_closeTimer;  // the grace of a close exchange
  // closeAfterSends waits for the send queue: its reason and bound.
  bool m_afterSends = false;
  std::string m_afterSendsReason;
  std::chrono::steady_clock::time_point m_afterSendsBy;
  std::chrono::steady_clock::time_point m_afterSendsLast;  // the last by that a reading client gets
  uint64_t m_afterSendsAcked = 0;  // the client's acknowledged bytes at the last look
};

}  // namespace HttpParts
}  // namespace QV
