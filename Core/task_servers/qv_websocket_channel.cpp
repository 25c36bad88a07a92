// The WebSocket channel of HttpServer: one upgraded connection on a thread of its own, its
// messages read piece by piece into the storage they are handed on in, held in the request budget
// (and, once its stream is configured, in the bound of frames in flight) as they arrive, each
// piece of a message begun, and the next message of a frame begun, within the read time-out; its
// sends queued from any thread, each with its deadline, and bounded in bytes; the peer's end
// watched while no read is under way; one end that every way of closing it takes, through one of
// three verbs (end, closeWith, messageRefuse).
#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "qv_error_drop.h"
#include "qv_error_handling.h"
#include "qv_http_server_parts.h"
#include "qv_platform.h"
#include "qv_platform_socket.h"
#include "qv_read_deadline.h"
#include "qv_send_deadline.h"
#include "qv_server_limits.h"
#include "qv_socket.h"
#include "qv_websocket_message_text.h"

namespace QV {

namespace HttpParts {

namespace {

class WebSocketChannel : public WebSocketConnection, public ConnectionBase,
                         public std::enable_shared_from_this<WebSocketChannel> {
 public:
  using WorkGuard = net::executor_work_guard<net::io_context::executor_type>;

  // work: the context of a thread of the connection's own, kept at work while the connection lives.
  WebSocketChannel(HttpServer::Impl& server, tcp::socket&& socket, std::string peer, const WebSocketHandlers& handlers,
                   ConnectionGate::Admission admission, std::optional<WorkGuard> work = std::nullopt)
      : m_admission(std::move(admission)),
        m_work(std::move(work)),
        m_server(server),
        m_ws(std::move(socket)),
        m_peer(std::move(peer)),
        m_handlers(handlers),
        m_lease(server.m_limits.budget, m_peer),
        m_sendDeadline(m_ws.get_executor(), [this] { sendExpired(); }),
        m_pauseTimer(m_ws.get_executor()),
        m_watchTimer(m_ws.get_executor()),
        m_closeTimer(m_ws.get_executor()),
        m_openingTimer(m_ws.get_executor()),
        m_readTimer(m_ws.get_executor()),
        m_readDeadline(static_cast<double>(server.m_limits.webSocketReadTimeout.count())),
        m_sendTimeout_ms(server.m_limits.sendTimeout.count()) {}
  ~WebSocketChannel() override { m_server.connectionRemove(this); }

  void run(http::request<http::string_body>&& request) {
    m_server.connectionAdd(shared_from_this());
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = m_server.m_limits.webSocketHandshakeTimeout;
    timeouts.idle_timeout = m_server.m_limits.webSocketOpeningTimeout;
    timeouts.keep_alive_pings = m_server.m_limits.webSocketOpeningPings;
    m_ws.set_option(timeouts);
    messageMaxSet(m_server.m_limits.webSocketOpeningMessageMax);
    // Counted from the upgrade, whatever arrives meanwhile: a client that only answers pings is
    // not configuring its connection either.
    m_openingTimer.expires_after(m_server.m_limits.webSocketOpeningTimeout);
    m_openingTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->m_reading == Reading::Closing)
        return;
      const std::string why = "no configuration message within " +
                              std::to_string(self->m_server.m_limits.webSocketOpeningTimeout.count()) +
                              " ms of the upgrade";
      refusalLog("HTTP AI server unconfigured WebSockets", "HTTP AI server: WebSocket of " + self->m_peer + " closed: " + why);
      self->m_server.endCount("websocket.opening_timeout");
      self->closeWith(why, websocket::close_code::policy_error);
    });
    m_ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->accepted(ec); });
  }

  void send(std::string message, bool binary, std::function<void(bool)> sent) override {
    {
      std::lock_guard<std::mutex> guard(m_sendMutex);
      if (!m_sendClosed) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_sendTimeout_ms.load());
        m_outgoingBytes += message.size();
        m_outgoing.push_back(Outgoing{std::move(message), binary, deadline, std::move(sent)});
        if (m_writing == Writing::Idle) {
          m_writing = Writing::Posted;
          net::post(m_ws.get_executor(), [self = shared_from_this()] { self->writeNext(); });
        }
        return;
      }
    }
    if (sent)
      sent(false);
  }

  const std::string& peerGet() const override { return m_peer; }

  void sendTimeoutSet(std::chrono::milliseconds timeout) override { m_sendTimeout_ms = timeout.count(); }

  void establishedSet() override {
    websocket::stream_base::timeout timeouts;
    m_ws.get_option(timeouts);
    timeouts.idle_timeout = websocket::stream_base::none();
    m_ws.set_option(timeouts);
    m_openingTimer.cancel();
    messageMaxSet(m_server.m_limits.webSocketMessageMax);
  }

  void receivePause(std::chrono::milliseconds limit, std::string reason) override {
    // A message read before the close can still be handled after it: a pause timer armed then
    // would hold the connection, its thread and the server's stop until it fires.
    if (m_reading == Reading::Closing)
      return;
    m_reading = Reading::Paused;
    m_pauseReason = std::move(reason);
    peerWatch();
    m_pauseTimer.expires_after(limit);
    m_pauseTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->pausedIs())
        return;
      const bool writing = self->writingGet();
      // A close frame would only queue behind a write that does not leave: the send time-out's
      // own close comes first then.
      if (writing)
        return;
      refusalLog("HTTP AI server paused WebSockets",
                 "HTTP AI server: WebSocket of " + self->m_peer + " closed: " + self->m_pauseReason);
      self->m_server.endCount("websocket.pause_timeout");
      self->closeWith(self->m_pauseReason);
    });
  }

  // Inline when a result that left on the connection's executor frees the slot.
  void receiveResume() override {
    net::dispatch(m_ws.get_executor(), [self = shared_from_this()] {
      if (!self->pausedIs())
        return;
      const bool held = self->m_reading == Reading::PausedHeld;
      self->m_reading = Reading::Running;
      self->m_pauseTimer.cancel();
      self->m_watchTimer.cancel();
      if (held)
        self->read();
    });
  }

  void closeRefuse(std::string reason) override {
    net::post(m_ws.get_executor(), [self = shared_from_this(), reason = std::move(reason)] {
      if (self->m_reading == Reading::Closing)
        return;
      refusalLog("HTTP AI server WebSockets", "HTTP AI server: WebSocket of " + self->m_peer + " closed: " + reason);
      self->closeWith(reason, websocket::close_code::try_again_later);
    });
  }

  void post(std::function<void()> work) override {
    net::post(m_ws.get_executor(), [self = shared_from_this(), work = std::move(work)] { work(); });
  }

  // The server's stop.
  void closeNow() override {
    net::post(m_ws.get_executor(), [self = shared_from_this()] {
      if (self->m_reading != Reading::Closing)
        self->m_server.endCount("websocket.stopped");
      self->end();
    });
  }

  // A connection the server closes with a close frame waits this long at most for the peer's
  // answer, as a lingering close waits for the peer's end.
  static constexpr std::chrono::milliseconds kCloseGrace = ServerLimits::kLinger.wait;

  void inFlightLedgerSet(std::shared_ptr<InFlightLedger> ledger, std::chrono::milliseconds limit) override {
    m_ledger = std::move(ledger);
    m_roomLimit = limit;
  }

 private:
  struct Outgoing {
    std::string message;
    bool binary = true;
    std::chrono::steady_clock::time_point deadline;
    std::function<void(bool)> sent;
  };

  void accepted(beast::error_code ec) {
    if (ec)
      return;
    m_opened = true;
    handlerCall([&] { m_handlers.onOpen(shared_from_this()); });
    read();
  }

  void read() {
    bool backlog = false;
    {
      std::lock_guard<std::mutex> guard(m_sendMutex);
      // A client that does not read what its messages make the server send is not read either.
      backlog = m_outgoing.size() >= m_server.m_limits.webSocketSendQueueMessagesMax ||
                m_outgoingBytes >= m_server.m_limits.webSocketSendQueueBytesMax;
    }
    if (m_reading == Reading::Closing)
      return;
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

  // A message is read piece by piece, each held in the request budget before the next is read.
  static constexpr size_t kPiece = ReadDeadline::kPiece;
  // The stream's own reads (frame headers with what follows them, and its hint between frames).
  static constexpr size_t kStreamReadSize = 1536;
  // Beyond this, the stream's read size hint is the rest of the frame under way.
  static constexpr size_t kExactHintMin = 4096;
  void pieceRead() {
    m_ws.async_read_some(m_buffer, kPiece,
                         [self = shared_from_this()](beast::error_code ec, size_t count) { self->received(ec, count); });
  }

  // The limit a message is held to, and the stream's own backstop above it: the connection checks
  // the limit itself, so that its close can give the reason.
  void messageMaxSet(size_t bytes) {
    m_messageMax = bytes;
    m_ws.read_message_max(bytes > std::numeric_limits<size_t>::max() / 2 ? bytes : 2 * bytes + 2 * kPiece);
  }

  // Closes the connection for a refused message with its close code and reason (which it cuts to
  // what a close frame holds), the error log naming it.
  void messageRefuse(const std::string& kind, const std::string& why, websocket::close_code code) {
    refusalLog(kind, "HTTP AI server: WebSocket of " + m_peer + " closed: " + why);
    markClear();
    const bool writing = writingGet();
    // The close frame goes out as it stands, without waiting for the peer's answer: a peer still
    // sending its message would otherwise be read (and its bytes dropped) until it ends.
    if (!writing) {
      const std::string reason = why.substr(0, 123);
      std::string frame = {static_cast<char>(0x88), static_cast<char>(reason.size() + 2),
                           static_cast<char>(static_cast<uint16_t>(code) >> 8), static_cast<char>(code & 0xFF)};
      frame += reason;
      beast::error_code ignored;
      auto& socket = beast::get_lowest_layer(m_ws).socket();
      socket.non_blocking(true, ignored);
      socket.write_some(net::buffer(frame), ignored);
    }
    end();
  }

  void received(beast::error_code ec, size_t count) {
    if (ec == websocket::error::message_too_big)
      refusalLog("HTTP AI server WebSocket messages",
                 "HTTP AI server: WebSocket of " + m_peer + " closed: a frame beyond the server's limit of " +
                     std::to_string(m_messageMax) + " bytes per message (close code 1009)");
    if (ec) {
      // A read the server's own close ended is none of the client's endings.
      if (m_reading != Reading::Closing)
        m_server.endCount(ec == websocket::error::message_too_big ? "websocket.message_too_big"
                          : ec == websocket::error::closed        ? "websocket.client_closed"
                          : ec == beast::error::timeout           ? "websocket.opening_timeout"
                                                                  : "websocket.client_left");
      end();
      return;
    }
    // A read that completed while the connection was being closed.
    if (m_reading == Reading::Closing)
      return;
    if (!m_lease.grow(count)) {
      m_server.endCount("websocket.budget_refused");
      messageRefuse("HTTP AI server request budget", "message refused: " + m_lease.refusalTextGet(),
                    websocket::close_code::try_again_later);
      return;
    }
    const size_t rest = m_ws.is_message_done() ? 0 : m_ws.read_size_hint(m_buffer);
    if (m_buffer.size() > m_messageMax || rest > m_messageMax - m_buffer.size()) {
      m_server.endCount("websocket.message_too_big");
      messageRefuse("HTTP AI server WebSocket messages",
                    "message beyond the server's limit of " + std::to_string(m_messageMax) + " bytes",
                    websocket::close_code::too_big);
      return;
    }
    if (!m_ws.is_message_done())
      readDeadlineWatch();
    pieceHeld();
  }

  // Once a message has begun, each piece of it within the read time-out: a client that stops
  // half-way would keep what it sent held in the budgets for as long as it keeps the connection.
  void readDeadlineWatch() {
    if (!m_messageBegun) {
      m_messageBegun = true;
      m_readDeadline.begin(m_buffer.size());
    } else if (!m_readDeadline.progress(m_buffer.size())) {
      return;
    }
    readTimerSet();
  }
  void readTimerSet() {
    const auto due = m_readDeadline.dueGet();
    if (!due)
      return;
    const uint64_t setting = ++m_readSetting;
    m_readTimer.expires_at(*due);
    m_readTimer.async_wait([weak = weak_from_this(), setting](beast::error_code ec) {
      const auto self = weak.lock();
      if (ec || !self || setting != self->m_readSetting || self->m_reading == Reading::Closing)
        return;
      const std::string what = self->m_messageBegun ? "a message" : "a frame's next message";
      self->m_server.endCount("websocket.read_timeout");
      self->messageRefuse("HTTP AI server WebSocket read time-outs",
                          self->m_readDeadline.lateTextGet(self->m_buffer.size(), std::nullopt, what),
                          websocket::close_code::policy_error);
    });
  }
  // The message is whole, or the server itself stops reading it for a while.
  void readTimerStop() {
    ++m_readSetting;
    m_readTimer.cancel();
  }
  void readDeadlineStop() {
    m_messageBegun = false;
    readTimerStop();
  }

  // The bound of frames in flight has no room for the message being read: nothing more is read
  // until frames of this stream or of others go, at most the limit of a pause.
  void roomWait() {
    m_reading = Reading::RoomWait;
    readTimerStop();
    // The wake-up runs under the bound's lock: it only posts, holding the connection weakly.
    m_roomWaiter.emplace(*m_ledger->boundGet(), [executor = m_ws.get_executor(), weak = weak_from_this()] {
      net::post(executor, [weak] {
        if (const auto self = weak.lock())
          self->roomCheck();
      });
    });
    // With no read under way, the limit's wait is what keeps the connection alive meanwhile,
    // and the peer's end is looked for.
    peerWatch();
    m_pauseTimer.expires_after(m_roomLimit);
    m_pauseTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->m_reading != Reading::RoomWait)
        return;
      self->m_server.endCount("websocket.room_timeout");
      self->messageRefuse("HTTP AI server paused WebSockets",
                          self->m_ledger->roomTimeoutTextGet(static_cast<double>(self->m_roomLimit.count())),
                          websocket::close_code::try_again_later);
    });
    // Room that came before the waiter was there wakes nobody.
    roomCheck();
  }
  void roomCheck() {
    if (m_reading != Reading::RoomWait)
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

  // Charges what came of the message to the frame being read; false while the bound has no room
  // for it (nothing charged then), or when the frame is refused (the connection is closed then).
  bool inFlightCharge() {
    if (m_ledger == nullptr || m_buffer.size() <= m_charged)
      return true;
    const InFlightBytes::Growth growth = m_ledger->pendingGrow(m_buffer.size() - m_charged);
    if (growth == InFlightBytes::Growth::Refused) {
      m_server.endCount("websocket.in_flight_refused");
      messageRefuse("HTTP AI server WebSocket frames in flight", "message refused: " + m_ledger->fullTextGet(),
                    websocket::close_code::too_big);
      return false;
    }
    if (growth == InFlightBytes::Growth::Full)
      return false;
    m_charged = m_buffer.size();
    return true;
  }

  // The piece that came is held in the request budget: in flight too, then the message goes on.
  void pieceHeld() {
    const size_t rest = m_ws.is_message_done() ? 0 : m_ws.read_size_hint(m_buffer);
    // What came is charged, not what a frame header announces: a client that announces much and
    // sends little holds little.
    if (!inFlightCharge()) {
      if (m_reading != Reading::Closing)
        roomWait();
      return;
    }
    if (!m_ws.is_message_done()) {
      // The rest of the frame whose header came with this piece: the text is sized for it, and
      // the loop is woken once the next piece is whole rather than once per arriving segment.
      m_buffer.reserve(m_buffer.size() + rest);
      // Only a hint beyond the stream's own small read size is the exact rest of a frame, and
      // up to one such read of it may already sit in the stream's buffer: a mark beyond the
      // bytes still to come from the socket would wake nobody.
      if (rest > kExactHintMin)
        m_marked = Platform::socketReceiveLowWaterSet(socketHandleGet(),
                                                      std::min(rest - kStreamReadSize, kPiece)) ||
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
    const bool binary = m_ws.got_binary();
    handlerCall([&] { m_handlers.onMessage(shared_from_this(), std::move(message), binary); });
    read();
  }

  // Whether a chain of writes is under way: a close frame would queue behind it.
  bool writingGet() {
    std::lock_guard<std::mutex> guard(m_sendMutex);
    return m_writing != Writing::Idle;
  }

  bool pausedIs() const { return m_reading == Reading::Paused || m_reading == Reading::PausedHeld; }

  // While the reading is paused or waits for room no read is under way to find the peer's end
  // (its close, reset or half-close), so it is looked for every slice, as the TCP stream does
  // while it waits for a slot: a client that has gone holds its session, job and slot no longer.
  void peerWatch() {
    m_watchTimer.expires_after(main_protocol::kWaitSlice);
    // Weakly: the limit's timer is what keeps the connection alive through the wait.
    m_watchTimer.async_wait([weak = weak_from_this()](beast::error_code ec) {
      const auto self = weak.lock();
      if (ec || !self || !(self->pausedIs() || self->m_reading == Reading::RoomWait))
        return;
      if (Platform::socketPeerEnded(self->socketHandleGet())) {
        self->m_server.endCount("websocket.client_left");
        self->end();
        return;
      }
      self->peerWatch();
    });
  }

  Platform::SocketHandle socketHandleGet() { return beast::get_lowest_layer(m_ws).socket().native_handle(); }
  void markClear() {
    if (m_marked)
      m_marked = !Platform::socketReceiveLowWaterSet(socketHandleGet(), 1);
  }

  void socketClose() {
    m_reading = Reading::Closing;
    m_sendDeadline.stop();
    m_pauseTimer.cancel();
    m_watchTimer.cancel();
    m_closeTimer.cancel();
    m_openingTimer.cancel();
    readTimerStop();
    m_roomWaiter.reset();
    beast::error_code ec;
    beast::get_lowest_layer(m_ws).socket().close(ec);
  }

  // The connection's ends, each through one of three verbs:
  // - end: at once, without a close frame (the peer has gone, a write failed or missed its
  //   deadline, the server stops);
  // - closeWith: a close frame and its exchange, the socket closed at the latest kCloseGrace later;
  // - messageRefuse: a message being read is refused, its close frame written as it stands.

  // The one end of the connection, whatever its reading and writing were doing (a read under
  // way, paused, waiting for room, held behind its sends): the socket closes and closed runs.
  void end() {
    socketClose();
    closed();
  }

  // Ends the connection with a close frame. The session ends at once, as the peer's answer may
  // never come; the socket closes once the close exchange is over, or after kCloseGrace: a peer
  // that does not answer holds its connection slot and thread no longer than a lingering close's
  // wait. A close frame would only queue behind a write under way: the connection ends at once then.
  void closeWith(const std::string& reason, websocket::close_code code = websocket::close_code::try_again_later) {
    if (m_reading == Reading::Closing)
      return;
    if (writingGet()) {
      end();
      return;
    }
    m_reading = Reading::Closing;
    readTimerStop();
    m_roomWaiter.reset();
    m_closeTimer.expires_after(kCloseGrace);
    m_closeTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec)
        self->end();
    });
    m_ws.async_close(websocket::close_reason(code, reason.substr(0, 123)),
                     [self = shared_from_this()](beast::error_code) { self->end(); });
    closed();
  }

  // What the connection's end gives back, once however often it is reached: the bytes of the
  // message being read, the messages still queued (their sent calls run), its timers, and the
  // session through the close handler.
  void closed() {
    m_lease.release();
    m_charged = 0;
    m_roomWaiter.reset();
    std::deque<Outgoing> dropped;
    {
      std::lock_guard<std::mutex> guard(m_sendMutex);
      m_sendClosed = true;
      dropped.swap(m_outgoing);
      m_outgoingBytes = 0;
    }
    for (Outgoing& outgoing : dropped)
      if (outgoing.sent)
        outgoing.sent(false);
    // A timer left waiting would hold the connection (and its thread) until it fires; a write
    // still under way keeps its deadline, a close exchange its grace.
    m_pauseTimer.cancel();
    m_watchTimer.cancel();
    m_openingTimer.cancel();
    m_sendDeadline.stopIfIdle();
    const bool opened = m_opened;
    m_opened = false;
    if (opened && m_handlers.onClose)
      handlerCall([&] { m_handlers.onClose(shared_from_this()); });
    m_ledger.reset();
  }

  void writeNext() {
    bool ended = false;
    bool next = false;
    {
      std::lock_guard<std::mutex> guard(m_sendMutex);
      if (m_outgoing.empty() || m_sendClosed) {
        m_writing = Writing::Idle;
        ended = m_sendClosed;
      } else {
        m_current = std::move(m_outgoing.front());
        m_outgoing.pop_front();
        m_outgoingBytes -= m_current.message.size();
        m_writing = Writing::Busy;
        next = true;
      }
    }
    if (!next) {
      // The timer of the last write would hold the connection until it fires.
      if (ended)
        m_sendDeadline.stop();
      return;
    }
    m_sendDeadline.arm(m_current.deadline);
    m_ws.binary(m_current.binary);
    m_ws.async_write(net::buffer(m_current.message), [self = shared_from_this()](beast::error_code ec, size_t) {
      {
        std::lock_guard<std::mutex> guard(self->m_sendMutex);
        self->m_writing = Writing::Posted;  // the next is taken below, or the chain ends
      }
      self->m_sendDeadline.disarm();
      std::function<void(bool)> sent = std::move(self->m_current.sent);
      self->m_current = Outgoing();
      if (sent)
        sent(!ec);
      if (ec) {
        {
          std::lock_guard<std::mutex> guard(self->m_sendMutex);
          self->m_writing = Writing::Idle;
        }
        // Also when the reading is paused and no read would see the failure.
        if (self->m_reading != Reading::Closing)
          self->m_server.endCount("websocket.write_failed");
        self->end();
        return;
      }
      if (self->m_reading == Reading::Held) {
        self->m_reading = Reading::Running;
        self->read();
      }
      self->writeNext();
    });
  }

  // The message being written missed its deadline.
  void sendExpired() {
    QV_WARNING(ErrorCode::Timeout, "HTTP AI server: WebSocket of " + m_peer +
                                       " closed: its messages were not read within " +
                                       std::to_string(m_sendTimeout_ms.load()) + " ms");
    m_server.endCount("websocket.send_timeout");
    end();
  }

  // The handlers report their own failures; nothing they raise may end a serving thread.
  template <typename Call>
  static void handlerCall(Call&& call) {
    try {
      call();
    } catch (...) {
      errorDropRecord("running the handler of a WebSocket message");
    }
  }

  ConnectionGate::Admission m_admission;  // counted until the connection's thread is let go
  // It lets the connection's own thread end only once everything below is gone.
  std::optional<WorkGuard> m_work;
  HttpServer::Impl& m_server;
  websocket::stream<beast::tcp_stream> m_ws;
  MessageText m_buffer{std::numeric_limits<size_t>::max()};
  bool m_marked = false;  // the socket's receive low-water mark is above 1 byte
  std::string m_peer;
  // The route's entry in the server's table of WebSocket routes: written only before the server
  // listens, and a map's entries never move. It outlives the channel: the server's stop joins each
  // connection's own thread, which ends only once its channel is gone (m_work), and the table is
  // destroyed after the serving threads' context and any channel that context still holds.
  const WebSocketHandlers& m_handlers;
  RequestBudget::Lease m_lease;  // the bytes of the message being read
  size_t m_messageMax = 0;       // the limit of a message, before or after the opening exchange
  bool m_opened = false;  // the open handler ran and the close handler has not
  // Once the stream is configured: the frame being read holds the bytes of the message in flight,
  // m_charged of them so far (its pieces and the rest of the frame under way).
  std::shared_ptr<InFlightLedger> m_ledger;
  uint64_t m_charged = 0;
  std::chrono::milliseconds m_roomLimit{0};           // the longest wait for room in the bound
  std::optional<InFlightBytes::Waiter> m_roomWaiter;  // while the reading waits for room

  // On the connection's executor only.
  SendDeadline m_sendDeadline;      // of the message being written
  net::steady_timer m_pauseTimer;  // the limit of a pause
  net::steady_timer m_watchTimer;  // the next look for the peer's end while no read is under way
  net::steady_timer m_closeTimer;  // the grace of a close exchange
  net::steady_timer m_openingTimer;  // the limit of the opening exchange, from the upgrade
  net::steady_timer m_readTimer;     // the read deadline of the message begun
  ReadDeadline m_readDeadline;
  uint64_t m_readSetting = 0;        // the current setting of m_readTimer; older expiries are stale
  bool m_messageBegun = false;       // a message is being read, its deadline watched
  // How the reading stands.
  enum class Reading {
    Running,     // a read is under way, or the message handler runs
    Paused,      // the handler paused it (receivePause); no read is due yet
    PausedHeld,  // paused, and the read that came due waits for receiveResume
    Held,        // the read that came due waits for the queued sends to fall below their bound
    RoomWait,    // the message being read waits for room in the bound of frames in flight
    Closing,     // the connection is being closed: nothing more is read
  };
  Reading m_reading = Reading::Running;
  std::string m_pauseReason;

  std::atomic<int64_t> m_sendTimeout_ms;
  std::mutex m_sendMutex;  // guards the send queue and its flags; any thread sends
  std::deque<Outgoing> m_outgoing;
  size_t m_outgoingBytes = 0;  // of the messages in m_outgoing
  Outgoing m_current;  // the message being written
  // How the writing stands: Idle, or a chain of writes under way, Posted to the executor (or
  // between two writes) or Busy with one.
  enum class Writing { Idle, Posted, Busy };
  Writing m_writing = Writing::Idle;
  bool m_sendClosed = false;
};

}  // namespace

void webSocketStart(HttpServer::Impl& server, tcp::socket&& socket, const std::string& peer,
                    const WebSocketHandlers& handlers, http::request<http::string_body>&& request,
                    ConnectionGate::Admission admission) {
  server.connectionThreadsJoin(false);
  HttpServer::Impl::ConnectionThread* own = server.connectionThreadStart();
  if (own == nullptr) {
    std::make_shared<WebSocketChannel>(server, std::move(socket), peer, handlers, std::move(admission))
        ->run(std::move(request));
    return;
  }
  beast::error_code ec;
  tcp::socket moved(own->context);
  const tcp::socket::native_handle_type handle = socket.release(ec);
  if (!ec)
    moved.assign(tcp::v4(), handle, ec);
  if (ec) {
    own->starting.reset();
    return;
  }
  auto channel = std::make_shared<WebSocketChannel>(server, std::move(moved), peer, handlers, std::move(admission),
                                                    net::make_work_guard(own->context));
  net::post(own->context, [channel, request = std::move(request)]() mutable { channel->run(std::move(request)); });
  own->starting.reset();
}

}  // namespace HttpParts

}  // namespace QV
