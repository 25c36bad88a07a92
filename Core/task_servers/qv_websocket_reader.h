// The reader of a WebSocket channel (qv_websocket_channel.h): its messages read piece by piece into
// the storage they are handed on in, each piece held in the request budget (and, once the stream
// is configured, in the bound of frames in flight) as it arrives; each piece of a message begun,
// and the next message of a frame begun, within the read time-out; its pauses (the handler's, and
// the wait for room in the bound), during which the peer's end is watched, as no read is under way
// to see it. On the connection's executor only. Included by the channel's files only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "qv_http_server_parts.h"
#include "qv_in_flight_bytes.h"
#include "qv_platform_socket.h"
#include "qv_read_deadline.h"
#include "qv_request_budget.h"
#include "qv_websocket_message_text.h"

namespace QV {
namespace HttpParts {

class WebSocketChannel;

class WebSocketReader {
 public:
  explicit WebSocketReader(WebSocketChannel& channel);
  WebSocketReader(const WebSocketReader&) = delete;
  WebSocketReader& operator=(const WebSocketReader&) = delete;

  // The limit a message is held to, and the stream's own backstop above it: the reader checks the
  // limit itself, so that the close can give the reason.
  void messageMaxSet(size_t bytes);
  // The next message is read, unless the reading is paused or the send queue full.
  void read();

  // WebSocketConnection::receivePause and receiveResume.
  void pause(std::chrono::milliseconds limit, std::string reason);
  void resume();
  // A message left the send queue: a read held behind its bound goes on.
  void sendQueueFreed();
  // WebSocketConnection::inFlightLedgerSet.
  void ledgerSet(std::shared_ptr<InFlightLedger> ledger, std::chrono::milliseconds limit);

  // The connection closes: nothing more is read, and no timer of the reader waits any longer.
  void stop();
  // What the reader holds goes back: the bytes of the message being read, its room waiter.
  void release();
  // The frame being read is no more the reader's (after the close handler ran).
  void ledgerDrop() { m_ledger.reset(); }

  Platform::SocketHandle socketHandleGet();
  // The socket's receive low-water mark back at 1 byte, when the reader raised it.
  void markClear();

 private:
  void pieceRead();
  void received(beast::error_code ec, size_t count);
  void pieceHeld();
  // Closes the connection for the message being read (WebSocketCloser::messageRefuse).
  void refuse(const char* endKind, const std::string& logKind, const std::string& why, websocket::close_code code);

  void readDeadlineWatch();
  void readTimerSet();
  // The message is whole, or the server itself stops reading it for a while.
  void readTimerStop();
  void readDeadlineStop();

  void roomWait();
  void roomCheck();
  // Charges what came of the message to the frame being read; false while the bound has no room
  // for it (nothing charged then), or when the frame is refused (the connection is closed then).
  bool inFlightCharge();

  bool pausedIs() const { return m_reading == Reading::Paused || m_reading == Reading::PausedHeld; }
  void peerWatch();

  WebSocketChannel& m_channel;
  MessageText m_buffer{std::numeric_limits<size_t>::max()};
  bool m_marked = false;         // the socket's receive low-water mark is above 1 byte
  RequestBudget::Lease m_lease;  // the bytes of the message being read
  size_t m_messageMax = 0;       // the limit of a message, before or after the opening exchange
  // Once the stream is configured: the frame being read holds the bytes of the message in flight,
  // m_charged of them so far (its pieces and the rest of the frame under way).
  std::shared_ptr<InFlightLedger> m_ledger;
  uint64_t m_charged = 0;
  std::chrono::milliseconds m_roomLimit{0};           // the longest wait for room in the bound
  std::optional<InFlightBytes::Waiter> m_roomWaiter;  // while the reading waits for room

  net::steady_timer m_pauseTimer;  // the limit of a pause, or of a wait for room
  net::steady_timer m_watchTimer;  // the next look for the peer's end while no read is under way
  net::steady_timer m_readTimer;   // the read deadline of the message begun
  ReadDeadline m_readDeadline;
  uint64_t m_readSetting = 0;   // the current setting of m_readTimer; older expiries are stale
  bool m_messageBegun = false;  // a message is being read, its deadline watched
  // How the reading stands (once the connection closes, nothing more is read, whatever it says).
  enum class Reading {
    Running,     // a read is under way, or the message handler runs
    Paused,      // the handler paused it (receivePause); no read is due yet
    PausedHeld,  // paused, and the read that came due waits for receiveResume
    Held,        // the read that came due waits for the queued sends to fall below their bound
    RoomWait,    // the message being read waits for room in the bound of frames in flight
  };
  Reading m_reading = Reading::Running;
  std::string m_pauseReason;
};

}  // namespace HttpParts
}  // namespace QV
