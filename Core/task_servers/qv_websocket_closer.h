// The close paths of a WebSocket channel (qv_websocket_channel.h): every way the connection ends
// takes one of three verbs, and all three reach the one end that gives back what the connection
// holds and runs its close handler once:
// - end: at once, without a close frame (the peer has gone, a write failed or missed its deadline,
//   the server stops);
// - closeWith: a close frame and its exchange, the socket closed at the latest kCloseGrace later;
// - messageRefuse: a message being read is refused, its close frame written as it stands.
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
  // What the connection's end gives back, once however often it is reached: the bytes of the
  // message being read, the messages still queued (their sent calls run), its timers, and the
  // session through the close handler.
  void closed();

  WebSocketChannel& m_channel;
  bool m_closing = false;
  net::steady_timer m_closeTimer;  // the grace of a close exchange
};

}  // namespace HttpParts
}  // namespace QV
