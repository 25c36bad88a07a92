#include "qv_http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <stdexcept>
#include <string>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "qv_error_handling.h"
#include "qv_platform.h"
#include "qv_platform_socket.h"

namespace QV {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; with plusIsSpace (query values) '+' stands for a blank.
std::string urlDecode(const std::string& text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> segmentsSplit(const std::string& path) {
  std::vector<std::string> segments;
  size_t begin = 0;
  while (begin < path.size()) {
    if (path[begin] == '/') {
      ++begin;
      continue;
    }
    const size_t end = std::min(path.find('/', begin), path.size());
    segments.push_back(path.substr(begin, end - begin));
    begin = end;
  }
  return segments;
}

bool isDouble(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
    return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

struct Route {
  std::string method;
  std::vector<std::string> segments;
  HttpServer::Handler handler;
};

// Matches the path's segments against a pattern; the parameters are collected on success.
bool routeMatch(const Route& route, const std::vector<std::string>& segments, std::vector<std::string>& parameters) {
  if (route.segments.size() != segments.size())
    return false;
  parameters.clear();
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& pattern = route.segments[i];
    if (pattern == "<str>") {
      parameters.push_back(urlDecode(segments[i], false));
    } else if (pattern == "<double>") {
      const std::string value = urlDecode(segments[i], false);
      if (!isDouble(value))
        return false;
      parameters.push_back(value);
    } else if (pattern != segments[i]) {
      return false;
    }
  }
  return true;
}

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection from the server's side; posted to the session's own executor.
  virtual void closeNow() = 0;
};

}  // namespace

class HttpServer::Impl {
 public:
  explicit Impl(HttpLimits limits) : m_limits(limits), m_acceptor(m_context) {}

  void accept();
  void acceptRetry();
  // Ends a connection beyond the connection cap at once, with 503 and text as its body.
  void connectionRefuse(tcp::socket& socket, const std::string& text);

  // A session that comes in while the server stops is closed at once, or it would keep the
  // serving threads busy until its idle time-out.
  void sessionAdd(const std::shared_ptr<SessionBase>& session) {
    std::lock_guard<std::mutex> guard(m_sessionsMutex);
    m_sessions[session.get()] = session;
    if (m_stopping)
      session->closeNow();
  }
  void sessionRemove(SessionBase* session) {
    std::lock_guard<std::mutex> guard(m_sessionsMutex);
    m_sessions.erase(session);
  }

  HttpResponse dispatch(HttpRequest& request, bool& matched);
  HttpResponse errorReply(const std::string& message) {
    if (m_errorMake)
      return m_errorMake(message);
    return HttpResponse{500, message, "text/plain"};
  }

  HttpLimits m_limits;
  std::vector<Route> m_routes;
  std::map<std::string, WebSocketHandlers> m_webSocketRoutes;
  Observer m_observer;
  std::function<HttpResponse(const std::string&)> m_errorMake;

  // Before the context: handlers it still holds when it is destroyed end sessions, whose
  // destructors take themselves out of the table.
  std::mutex m_sessionsMutex;  // guards m_sessions
  std::map<SessionBase*, std::weak_ptr<SessionBase>> m_sessions;

  net::io_context m_context;

  // Each WebSocket connection runs on a thread of its own: its reads, its writes and the results
  // queued for it follow each other there, instead of each step waking another of the serving
  // threads. A connection keeps its context at work until it is let go, so a thread ends once its
  // connection is gone; finished threads are joined as new connections come and at stop.
  struct ConnectionThread {
    net::io_context context{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> starting;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex m_connectionThreadsMutex;  // guards m_connectionThreads
  std::list<std::unique_ptr<ConnectionThread>> m_connectionThreads;
  // A thread with its context, kept at work until the caller lets `starting` go; none when the
  // system has no thread to give.
  ConnectionThread* connectionThreadStart();
  // Joins the threads that ended, or (all) every thread.
  void connectionThreadsJoin(bool all);

  // The threads of deferred replies, each holding the serving threads' context at work until it
  // has posted its reply, so the context outlives every post; joined as new ones start and at
  // stop, after the serving threads.
  struct DeferredThread {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex m_deferredMutex;  // guards m_deferred
  std::list<std::unique_ptr<DeferredThread>> m_deferred;
  // Runs work on a thread of its own; false when deferredMax run already or no thread can start.
  bool deferredStart(std::function<void()> work);
  void deferredJoin(bool all);

  tcp::acceptor m_acceptor;
  std::optional<net::steady_timer> m_retryTimer;
  int m_acceptFailures = 0;
  std::vector<std::thread> m_threads;
  std::atomic<int> m_threadsRunning{0};
  std::atomic<bool> m_stopping{false};
};

namespace {

// The incoming message as a dynamic buffer over the storage that is handed on whole: the bytes are
// read into their final place, with no copy out of a read buffer afterwards and no zero-fill
// before. reserve sizes the storage once the length of what is coming is known, so it is not
// regrown (and copied) as pieces arrive.
class MessageText {
 public:
  using const_buffers_type = net::const_buffer;
  using mutable_buffers_type = net::mutable_buffer;

  explicit MessageText(size_t max) : m_max(max) {}

  size_t size() const { return m_size; }
  size_t max_size() const { return m_max; }
  size_t capacity() const { return m_capacity; }
  const_buffers_type data() const { return {m_bytes.get(), m_size}; }
  mutable_buffers_type prepare(size_t n) {
    if (n > m_max - m_size)
      throw std::length_error("WebSocket message beyond its buffer's limit");
    if (n > m_capacity - m_size)
      grow(m_size + n);
    m_prepared = n;
    return {m_bytes.get() + m_size, n};
  }
  void commit(size_t n) {
    m_size += std::min(n, m_prepared);
    m_prepared = 0;
  }
  void consume(size_t n) {
    n = std::min(n, m_size);
    if (n < m_size)
      std::memmove(m_bytes.get(), m_bytes.get() + n, m_size - n);
    m_size -= n;
  }

  void reserve(size_t bytes) {
    if (bytes > m_capacity)
      grow(std::min(bytes, m_max), false);
  }
  // The message, leaving the buffer empty and without storage.
  WebSocketMessage take() {
    WebSocketMessage message{std::move(m_bytes), m_size};
    m_size = 0;
    m_capacity = 0;
    m_prepared = 0;
    return message;
  }

 private:
  // Storage of at least bytes, what was read moved over; growing for a piece at least doubles,
  // so a message whose length is not known ahead is not copied for every piece.
  void grow(size_t bytes, bool doubling = true) {
    size_t capacity = bytes;
    if (doubling)
      capacity = std::max(bytes, m_capacity > m_max / 2 ? m_max : m_capacity * 2);
    std::unique_ptr<uint8_t[]> larger(new uint8_t[capacity]);
    if (m_size > 0)
      std::memcpy(larger.get(), m_bytes.get(), m_size);
    m_bytes = std::move(larger);
    m_capacity = capacity;
  }

  std::unique_ptr<uint8_t[]> m_bytes;
  size_t m_size = 0;
  size_t m_capacity = 0;
  size_t m_prepared = 0;  // the bytes of the last prepare, of which commit counts what came
  size_t m_max;
};

void corsHeadersAdd(http::response<http::string_body>& response) {
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::access_control_allow_methods, "*");
  response.set(http::field::access_control_allow_headers, "*");
}

class WebSocketChannel : public WebSocketConnection, public SessionBase,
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
        m_sendTimer(m_ws.get_executor()),
        m_pauseTimer(m_ws.get_executor()),
        m_openingTimer(m_ws.get_executor()),
        m_sendTimeout_ms(server.m_limits.sendTimeout.count()) {}
  ~WebSocketChannel() override { m_server.sessionRemove(this); }

  void run(http::request<http::string_body>&& request) {
    m_server.sessionAdd(shared_from_this());
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = m_server.m_limits.webSocketIdleTimeout;
    m_ws.set_option(timeouts);
    messageMaxSet(m_server.m_limits.webSocketOpeningMessageMax);
    // Counted from the upgrade, whatever arrives meanwhile: a client that only answers pings is
    // not configuring its connection either.
    m_openingTimer.expires_after(m_server.m_limits.webSocketIdleTimeout);
    m_openingTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->m_closing)
        return;
      const std::string why = "no configuration message within " +
                              std::to_string(self->m_server.m_limits.webSocketIdleTimeout.count()) +
                              " ms of the upgrade";
      refusalLog("HTTP AI server unconfigured WebSockets", "HTTP AI server: WebSocket of " + self->m_peer + " closed: " + why);
      bool writing = false;
      {
        std::lock_guard<std::mutex> guard(self->m_sendMutex);
        writing = self->m_writing;
      }
      if (writing)
        self->socketClose();
      else
        self->closeWith(why, websocket::close_code::policy_error);
    });
    m_ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->accepted(ec); });
  }

  void send(std::string message, bool binary, std::function<void()> sent) override {
    {
      std::lock_guard<std::mutex> guard(m_sendMutex);
      if (!m_sendClosed) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_sendTimeout_ms.load());
        m_outgoing.push_back(Outgoing{std::move(message), binary, deadline, std::move(sent)});
        if (!m_writing) {
          m_writing = true;
          net::post(m_ws.get_executor(), [self = shared_from_this()] { self->writeNext(); });
        }
        return;
      }
    }
    if (sent)
      sent();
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
    m_paused = true;
    m_pauseReason = std::move(reason);
    m_pauseTimer.expires_after(limit);
    m_pauseTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->m_paused || self->m_closing)
        return;
      bool writing = false;
      {
        std::lock_guard<std::mutex> guard(self->m_sendMutex);
        writing = self->m_writing;
      }
      // A close frame would only queue behind a write that does not leave: the send time-out's
      // own close comes first then.
      if (writing)
        return;
      refusalLog("HTTP AI server paused WebSockets",
                 "HTTP AI server: WebSocket of " + self->m_peer + " closed: " + self->m_pauseReason);
      self->closeWith(self->m_pauseReason);
    });
  }

  // Inline when a result that left on the connection's executor frees the slot.
  void receiveResume() override {
    net::dispatch(m_ws.get_executor(), [self = shared_from_this()] {
      if (!self->m_paused)
        return;
      self->m_paused = false;
      self->m_pauseTimer.cancel();
      if (self->m_readHeld) {
        self->m_readHeld = false;
        self->read();
      }
    });
  }

  void post(std::function<void()> work) override {
    net::post(m_ws.get_executor(), [self = shared_from_this(), work = std::move(work)] { work(); });
  }

  void closeNow() override {
    net::post(m_ws.get_executor(), [self = shared_from_this()] { self->socketClose(); });
  }

 private:
  struct Outgoing {
    std::string message;
    bool binary = true;
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> sent;
  };

  void accepted(beast::error_code ec) {
    if (ec)
      return;
    m_opened = true;
    handlerCall([&] { m_handlers.onOpen(shared_from_this()); });
    read();
  }

  // A client that does not read what its messages make the server send is not read either.
  static constexpr size_t kOutgoingMax = 64;

  void read() {
    bool backlog = false;
    {
      std::lock_guard<std::mutex> guard(m_sendMutex);
      backlog = m_outgoing.size() >= kOutgoingMax;
    }
    if (m_paused || backlog) {
      m_readHeld = true;
      return;
    }
    pieceRead();
  }

  // A message is read piece by piece, each held in the request budget before the next is read.
  static constexpr size_t kPiece = size_t{1} << 20;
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
    bool writing = false;
    {
      std::lock_guard<std::mutex> guard(m_sendMutex);
      writing = m_writing;
    }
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
    socketClose();
    closed();
  }

  void received(beast::error_code ec, size_t count) {
    if (ec == websocket::error::message_too_big)
      refusalLog("HTTP AI server WebSocket messages",
                 "HTTP AI server: WebSocket of " + m_peer + " closed: a frame beyond the server's limit of " +
                     std::to_string(m_messageMax) + " bytes per message (close code 1009)");
    if (ec) {
      closed();
      return;
    }
    if (!m_lease.grow(count)) {
      messageRefuse("HTTP AI server request budget", "message refused: " + m_lease.refusalTextGet(),
                    websocket::close_code::try_again_later);
      return;
    }
    const size_t rest = m_ws.is_message_done() ? 0 : m_ws.read_size_hint(m_buffer);
    if (m_buffer.size() > m_messageMax || rest > m_messageMax - m_buffer.size()) {
      messageRefuse("HTTP AI server WebSocket messages",
                    "message beyond the server's limit of " + std::to_string(m_messageMax) + " bytes",
                    websocket::close_code::too_big);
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
    WebSocketMessage message = m_buffer.take();
    m_lease.release();
    const bool binary = m_ws.got_binary();
    handlerCall([&] { m_handlers.onMessage(shared_from_this(), std::move(message), binary); });
    read();
  }

  Platform::SocketHandle socketHandleGet() { return beast::get_lowest_layer(m_ws).socket().native_handle(); }
  void markClear() {
    if (m_marked)
      m_marked = !Platform::socketReceiveLowWaterSet(socketHandleGet(), 1);
  }

  void socketClose() {
    m_closing = true;
    m_sendTimer.cancel();
    m_pauseTimer.cancel();
    m_openingTimer.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(m_ws).socket().close(ec);
  }

  void closeWith(const std::string& reason, websocket::close_code code = websocket::close_code::try_again_later) {
    m_closing = true;
    m_ws.async_close(websocket::close_reason(code, reason.substr(0, 123)),
                     [self = shared_from_this()](beast::error_code) {
                       self->socketClose();
                       self->closed();
                     });
  }

  void closed() {
    m_lease.release();
    std::deque<Outgoing> dropped;
    {
      std::lock_guard<std::mutex> guard(m_sendMutex);
      m_sendClosed = true;
      dropped.swap(m_outgoing);
    }
    for (Outgoing& outgoing : dropped)
      if (outgoing.sent)
        outgoing.sent();
    // A timer left waiting would hold the connection (and its thread) until it fires; a write
    // still under way keeps its deadline.
    m_pauseTimer.cancel();
    m_openingTimer.cancel();
    if (!m_writeBusy)
      m_sendTimer.cancel();
    if (m_opened && m_handlers.onClose)
      handlerCall([&] { m_handlers.onClose(shared_from_this()); });
    m_opened = false;
  }

  void writeNext() {
    bool ended = false;
    bool next = false;
    {
      std::lock_guard<std::mutex> guard(m_sendMutex);
      if (m_outgoing.empty() || m_sendClosed) {
        m_writing = false;
        ended = m_sendClosed;
      } else {
        m_current = std::move(m_outgoing.front());
        m_outgoing.pop_front();
        next = true;
      }
    }
    if (!next) {
      // The timer of the last write would hold the connection until it fires.
      if (ended)
        m_sendTimer.cancel();
      return;
    }
    m_writeBusy = true;
    deadlineWatch();
    m_ws.binary(m_current.binary);
    m_ws.async_write(net::buffer(m_current.message), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->m_writeBusy = false;
      std::function<void()> sent = std::move(self->m_current.sent);
      self->m_current = Outgoing();
      if (sent)
        sent();
      if (ec) {
        std::deque<Outgoing> dropped;
        {
          std::lock_guard<std::mutex> guard(self->m_sendMutex);
          self->m_sendClosed = true;
          dropped.swap(self->m_outgoing);
          self->m_writing = false;
        }
        self->m_sendTimer.cancel();
        for (Outgoing& outgoing : dropped)
          if (outgoing.sent)
            outgoing.sent();
        return;
      }
      if (self->m_readHeld && !self->m_paused) {
        self->m_readHeld = false;
        self->read();
      }
      self->writeNext();
    });
  }

  // The send timer stays set from one write to the next, to the deadline of the write under way
  // when it was set, and is set again when it fires before the deadline of the write then under
  // way: a stream of writes costs no timer change each. A deadline earlier than the one set (the
  // send time-out shortened) sets it at once.
  void deadlineWatch() {
    if (m_deadlineSet && m_deadlineAt <= m_current.deadline)
      return;
    m_deadlineSet = true;
    m_deadlineAt = m_current.deadline;
    const uint64_t setting = ++m_deadlineSetting;
    m_sendTimer.expires_at(m_deadlineAt);
    m_sendTimer.async_wait([self = shared_from_this(), setting](beast::error_code ec) {
      if (setting != self->m_deadlineSetting)
        return;
      self->m_deadlineSet = false;
      if (ec || !self->m_writeBusy)
        return;
      if (std::chrono::steady_clock::now() < self->m_current.deadline) {
        self->deadlineWatch();
        return;
      }
      QV_WARNING(ErrorCode::Timeout, "HTTP AI server: WebSocket of " + self->m_peer +
                                         " closed: its messages were not read within " +
                                         std::to_string(self->m_sendTimeout_ms.load()) + " ms");
      self->socketClose();
    });
  }

  // The handlers report their own failures; nothing they raise may end a serving thread.
  template <typename Call>
  static void handlerCall(Call&& call) {
    try {
      call();
    } catch (...) {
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
  const WebSocketHandlers& m_handlers;
  RequestBudget::Lease m_lease;  // the bytes of the message being read
  size_t m_messageMax = 0;       // the limit of a message, before or after the opening exchange
  bool m_opened = false;  // the open handler ran and the close handler has not

  // On the connection's executor only.
  net::steady_timer m_sendTimer;   // the deadline of the message being written
  net::steady_timer m_pauseTimer;  // the limit of a pause
  net::steady_timer m_openingTimer;  // the limit of the opening exchange, from the upgrade
  bool m_writeBusy = false;   // a write is under way
  bool m_deadlineSet = false;  // the send timer waits, for m_deadlineAt
  std::chrono::steady_clock::time_point m_deadlineAt;
  uint64_t m_deadlineSetting = 0;  // which setting of the send timer is the current one
  bool m_paused = false;
  bool m_readHeld = false;  // a read is due once the pause ends
  bool m_closing = false;
  std::string m_pauseReason;

  std::atomic<int64_t> m_sendTimeout_ms;
  std::mutex m_sendMutex;  // guards the send queue and its flags; any thread sends
  std::deque<Outgoing> m_outgoing;
  Outgoing m_current;  // the message being written
  bool m_writing = false;
  bool m_sendClosed = false;
};

// Moves the upgraded connection to a thread of its own, or, when the system has no thread to give,
// serves it on the serving threads.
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

class HttpSession : public SessionBase, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HttpServer::Impl& server, tcp::socket&& socket, std::string peer, ConnectionGate::Admission admission)
      : m_server(server),
        m_stream(std::move(socket)),
        m_lease(server.m_limits.budget, peer),
        m_delay(m_stream.get_executor()),
        m_peer(std::move(peer)),
        m_admission(std::move(admission)) {}
  ~HttpSession() override { m_server.sessionRemove(this); }

  void run() {
    m_server.sessionAdd(shared_from_this());
    net::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->read(); });
  }

  void closeNow() override {
    net::post(m_stream.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->m_delay.cancel();
      self->m_stream.socket().close(ec);
    });
  }

 private:
  void read() {
    m_parser.emplace();
    m_parser->body_limit(m_server.m_limits.bodySizeMax);
    m_stream.expires_after(m_server.m_limits.idleTimeout);
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->headerReceived(ec); });
  }

  // A body announced beyond the limit is refused (413) before it is read; any other is read piece
  // by piece, each held in the budget once it arrived, and refused (503) when the budget cannot.
  void headerReceived(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      tooLargeRefuse();
      return;
    }
    if (!ec) {
      bodyRead();
      return;
    }
    received(ec);
  }

  void bodyRead() {
    if (m_parser->is_done()) {
      received(beast::error_code());
      return;
    }
    http::async_read_some(m_stream, m_buffer, *m_parser,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->bodyReceived(ec); });
  }

  void bodyReceived(beast::error_code ec) {
    if (ec) {
      received(ec);
      return;
    }
    const uint64_t arrived = m_parser->get().body().size() + m_buffer.size();
    if (arrived > m_lease.heldGet() && !m_lease.grow(arrived - m_lease.heldGet())) {
      const std::string text = "HTTP AI server: request of " + m_peer + " refused: " + m_lease.refusalTextGet();
      m_lease.release();
      refusalLog("HTTP AI server request budget", text);
      HttpResponse response = m_server.errorReply(text);
      response.status = 503;
      refuse(response);
      return;
    }
    bodyRead();
  }

  void tooLargeRefuse() {
    m_lease.release();
    const auto announced = m_parser->content_length();
    const std::string text = "HTTP AI server: request of " + m_peer + " refused: its body" +
                             (announced ? " of " + std::to_string(*announced) + " bytes" : std::string()) +
                             " exceeds the server's limit of " + std::to_string(m_server.m_limits.bodySizeMax) +
                             " bytes per request body";
    refusalLog("HTTP AI server request bodies", text);
    HttpResponse response = m_server.errorReply(text);
    response.status = 413;
    refuse(response);
  }

  void refuse(const HttpResponse& response) {
    HttpRequest request;
    request.method = std::string(m_parser->get().method_string());
    request.path = std::string(m_parser->get().target());
    request.path = request.path.substr(0, request.path.find('?'));
    request.peer = m_peer;
    reply(request, response, false, true);
  }

  void received(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      tooLargeRefuse();
      return;
    }
    if (ec) {
      beast::error_code ignored;
      m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    http::request<http::string_body> message = m_parser->release();
    const std::string target(message.target());
    const size_t queryAt = target.find('?');
    m_started = std::chrono::steady_clock::now();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.path = target.substr(0, queryAt);
    if (queryAt != std::string::npos) {
      const std::string query = target.substr(queryAt + 1);
      size_t begin = 0;
      while (begin <= query.size()) {
        const size_t end = std::min(query.find('&', begin), query.size());
        const std::string pair = query.substr(begin, end - begin);
        const size_t equals = pair.find('=');
        if (!pair.empty())
          request.query.emplace(urlDecode(pair.substr(0, equals), true),
                                equals == std::string::npos ? std::string() : urlDecode(pair.substr(equals + 1), true));
        begin = end + 1;
      }
    }
    for (const auto& field : message) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      request.headers.emplace(std::move(name), std::string(field.value()));
    }
    request.peer = m_peer;
    if (websocket::is_upgrade(message)) {
      const auto route = m_server.m_webSocketRoutes.find(request.path);
      if (route != m_server.m_webSocketRoutes.end()) {
        std::optional<HttpResponse> refusal;
        if (route->second.onUpgrade) {
          try {
            refusal = route->second.onUpgrade(request);
          } catch (const std::exception& e) {
            refusal = m_server.errorReply(e.what());
          }
        }
        if (refusal) {
          reply(request, *refusal, false, false);
          return;
        }
        m_stream.expires_never();
        webSocketStart(m_server, m_stream.release_socket(), m_peer, route->second, std::move(message),
                       std::move(m_admission));
        return;
      }
    }
    request.body = std::move(message.body());
    bool matched = false;
    HttpResponse response = m_server.dispatch(request, matched);
    m_lease.release();
    const bool keepAlive = message.keep_alive();
    if (response.deferred) {
      deferredRun(std::move(request), std::move(response.deferred), keepAlive);
      return;
    }
    if (response.delay.count() > 0) {
      m_delay.expires_after(response.delay);
      m_delay.async_wait([self = shared_from_this(), request = std::move(request), response = std::move(response),
                          keepAlive](beast::error_code e) {
        if (!e)
          self->reply(request, response, keepAlive, false);
      });
      return;
    }
    reply(request, response, keepAlive, false);
  }

  void reply(const HttpRequest& request, const HttpResponse& response, bool keepAlive, bool fresh) {
    if (fresh)
      m_started = std::chrono::steady_clock::now();
    // The reply has its own time to leave, however long the request took to handle.
    m_stream.expires_after(m_server.m_limits.idleTimeout);
    if (m_server.m_observer) {
      try {
        m_server.m_observer(request, response, std::chrono::steady_clock::now() - m_started);
      } catch (...) {
        // A failing record loses the record, not the reply.
      }
    }
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(11);
    message->result(static_cast<unsigned>(response.status));
    if (!response.contentType.empty())
      message->set(http::field::content_type, response.contentType);
    if (response.cors)
      corsHeadersAdd(*message);
    if (request.method == "OPTIONS" && response.status == 204)
      message->set(http::field::allow, "GET, POST, OPTIONS");
    message->body() = response.body;
    message->keep_alive(keepAlive);
    message->prepare_payload();
    m_drain = fresh;
    http::async_write(m_stream, *message, [self = shared_from_this(), message](beast::error_code ec, size_t) {
      if (ec || !message->keep_alive()) {
        beast::error_code ignored;
        self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!ec && self->m_drain)
          self->drain();
        return;
      }
      self->read();
    });
  }

  void deferredRun(HttpRequest request, std::function<HttpResponse()> make, bool keepAlive) {
    auto shared = std::make_shared<HttpRequest>(std::move(request));
    auto work = [self = shared_from_this(), shared, make = std::move(make), keepAlive,
                 busy = net::make_work_guard(m_server.m_context)]() mutable {
      HttpResponse made;
      try {
        made = make();
      } catch (const std::exception& e) {
        made = self->m_server.errorReply(e.what());
      } catch (...) {
        made = self->m_server.errorReply("unknown failure of a deferred reply");
      }
      net::post(self->m_stream.get_executor(), [self, shared, made = std::move(made), keepAlive] {
        self->reply(*shared, made, keepAlive, false);
      });
      busy.reset();
    };
    if (!m_server.deferredStart(std::move(work))) {
      QV_WARNING(ErrorCode::OperationFailed, "HTTP AI server: request of " + m_peer + " for " + shared->path +
                                                 " refused (503): " + std::to_string(m_server.m_limits.deferredMax) +
                                                 " replies that wait on other services are being made");
      reply(*shared, HttpResponse{503, "Service Unavailable", "text/plain"}, keepAlive, false);
    }
  }

  // The rest of a refused request is read and dropped until the client closes: closing with
  // unread bytes would reset the connection before the client has read the reply.
  void drain() {
    m_stream.expires_after(m_server.m_limits.idleTimeout);
    m_stream.async_read_some(net::buffer(m_discard), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec)
        self->drain();
    });
  }

  HttpServer::Impl& m_server;
  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  RequestBudget::Lease m_lease;  // the body of the request being read
  net::steady_timer m_delay;     // a reply's delay
  std::string m_peer;
  ConnectionGate::Admission m_admission;  // counted while the connection lives, then by its WebSocket
  std::chrono::steady_clock::time_point m_started;
  bool m_drain = false;
  std::array<char, 65536> m_discard;
};

}  // namespace

HttpResponse HttpServer::Impl::dispatch(HttpRequest& request, bool& matched) {
  const std::vector<std::string> segments = segmentsSplit(request.path);
  std::vector<std::string> parameters;
  bool pathKnown = false;
  for (const Route& route : m_routes) {
    if (!routeMatch(route, segments, parameters))
      continue;
    pathKnown = true;
    if (route.method != request.method)
      continue;
    matched = true;
    try {
      return route.handler(request, parameters);
    } catch (const std::exception& e) {
      return errorReply(e.what());
    } catch (...) {
      return errorReply("Unknown exception");
    }
  }
  if (!pathKnown)
    return HttpResponse{404, "Not Found", "text/plain"};
  if (request.method == "OPTIONS")
    return HttpResponse{204, std::string(), std::string()};
  return HttpResponse{405, "Method Not Allowed", "text/plain"};
}

void HttpServer::Impl::accept() {
  m_acceptor.async_accept(net::make_strand(m_context), [this](beast::error_code ec, tcp::socket socket) {
    if (m_stopping || ec == net::error::operation_aborted)
      return;
    if (ec) {
      // Out of descriptors, for instance: accepting again at once fails the same way.
      acceptRetry();
      return;
    }
    m_acceptFailures = 0;
    socket.set_option(tcp::no_delay(true), ec);
    std::string peer;
    const auto endpoint = socket.remote_endpoint(ec);
    if (!ec)
      peer = endpoint.address().to_string();
    ConnectionGate::Admission admission;
    std::string refusal;
    if (m_limits.gate != nullptr) {
      admission = m_limits.gate->admit(peer, "HTTP AI server", &refusal);
      if (!admission.admittedGet()) {
        connectionRefuse(socket, refusal);
        accept();
        return;
      }
    }
    std::make_shared<HttpSession>(*this, std::move(socket), std::move(peer), std::move(admission))->run();
    accept();
  });
}

void HttpServer::Impl::connectionRefuse(tcp::socket& socket, const std::string& text) {
  beast::error_code ec;
  socket.non_blocking(true, ec);
  // What the client sent already is dropped, so that the close does not reset the connection
  // before the client has read the reply.
  std::array<char, 65536> discard;
  for (int pieces = 0; pieces < 4 && !ec; ++pieces)
    socket.read_some(net::buffer(discard), ec);
  const HttpResponse refusal = errorReply(text);
  const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " +
                            (refusal.contentType.empty() ? std::string("text/plain") : refusal.contentType) +
                            "\r\nContent-Length: " + std::to_string(refusal.body.size()) +
                            "\r\nConnection: close\r\n\r\n" + refusal.body;
  // A fresh connection's socket takes a reply this small at once; it is never waited for.
  socket.write_some(net::buffer(reply), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void HttpServer::Impl::acceptRetry() {
  m_acceptFailures = std::min(m_acceptFailures + 1, 7);
  m_retryTimer.emplace(m_context, std::chrono::milliseconds(std::min(1000, 10 << m_acceptFailures)));
  m_retryTimer->async_wait([this](beast::error_code ec) {
    if (!ec && !m_stopping)
      accept();
  });
}

HttpServer::Impl::ConnectionThread* HttpServer::Impl::connectionThreadStart() {
  auto own = std::make_unique<ConnectionThread>();
  own->starting.emplace(net::make_work_guard(own->context));
  ConnectionThread* raw = own.get();
  try {
    own->thread = std::thread([raw] {
      Platform::threadNameSet("QVWebSocket");
      for (;;) {
        try {
          raw->context.run();
          break;
        } catch (...) {
          // A handler's failure ends that handler only.
        }
      }
      raw->done = true;
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(m_connectionThreadsMutex);
  m_connectionThreads.push_back(std::move(own));
  return raw;
}

namespace {

// Joins the threads of the list that are done, or (all) every one; the mutex guards the list and
// is held only to take them out.
template <class Own>
void threadsJoin(std::mutex& mutex, std::list<std::unique_ptr<Own>>& threads, bool all) {
  std::list<std::unique_ptr<Own>> ended;
  {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto at = threads.begin(); at != threads.end();) {
      const auto next = std::next(at);
      if (all || (*at)->done)
        ended.splice(ended.end(), threads, at);
      at = next;
    }
  }
  for (const auto& own : ended)
    own->thread.join();
}

}  // namespace

void HttpServer::Impl::connectionThreadsJoin(bool all) {
  threadsJoin(m_connectionThreadsMutex, m_connectionThreads, all);
}

bool HttpServer::Impl::deferredStart(std::function<void()> work) {
  deferredJoin(false);
  std::lock_guard<std::mutex> guard(m_deferredMutex);
  if (m_deferred.size() >= m_limits.deferredMax)
    return false;
  auto own = std::make_unique<DeferredThread>();
  DeferredThread* raw = own.get();
  try {
    own->thread = std::thread([raw, work = std::move(work)]() mutable {
      Platform::threadNameSet("QVHttpDeferred");
      work();
      // The work's captures (the session, the context's guard) go before the thread counts as done.
      work = nullptr;
      raw->done = true;
    });
  } catch (const std::system_error&) {
    return false;
  }
  m_deferred.push_back(std::move(own));
  return true;
}

void HttpServer::Impl::deferredJoin(bool all) { threadsJoin(m_deferredMutex, m_deferred, all); }

HttpServer::HttpServer(HttpLimits limits) : m_impl(std::make_unique<Impl>(limits)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::route(const std::string& method, const std::string& pattern, Handler handler) {
  m_impl->m_routes.push_back(Route{method, segmentsSplit(pattern), std::move(handler)});
}

void HttpServer::webSocketRoute(const std::string& path, WebSocketHandlers handlers) {
  m_impl->m_webSocketRoutes[path] = std::move(handlers);
}

void HttpServer::observerSet(Observer observer) { m_impl->m_observer = std::move(observer); }

void HttpServer::errorReplySet(std::function<HttpResponse(const std::string&)> make) {
  m_impl->m_errorMake = std::move(make);
}

int HttpServer::listen(int port, unsigned threads) {
  tcp::acceptor& acceptor = m_impl->m_acceptor;
  acceptor.open(tcp::v4());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)));
  acceptor.listen(net::socket_base::max_listen_connections);
  const int bound = acceptor.local_endpoint().port();
  m_impl->accept();
  m_impl->m_threadsRunning = static_cast<int>(threads);
  for (unsigned i = 0; i < threads; ++i)
    m_impl->m_threads.emplace_back([impl = m_impl.get()] {
      for (;;) {
        try {
          impl->m_context.run();
          break;
        } catch (...) {
          // A handler's failure ends that handler only.
        }
      }
      --impl->m_threadsRunning;
    });
  return bound;
}

bool HttpServer::isServing() const { return m_impl->m_threadsRunning > 0; }

void HttpServer::stop() {
  if (m_impl->m_threads.empty())
    return;
  {
    std::lock_guard<std::mutex> guard(m_impl->m_sessionsMutex);
    m_impl->m_stopping = true;
  }
  net::post(m_impl->m_context, [impl = m_impl.get()] {
    beast::error_code ec;
    impl->m_acceptor.close(ec);
    if (impl->m_retryTimer)
      impl->m_retryTimer->cancel();
  });
  std::vector<std::shared_ptr<SessionBase>> sessions;
  {
    std::lock_guard<std::mutex> guard(m_impl->m_sessionsMutex);
    for (auto& entry : m_impl->m_sessions)
      if (auto session = entry.second.lock())
        sessions.push_back(std::move(session));
  }
  for (const auto& session : sessions)
    session->closeNow();
  sessions.clear();
  // With the acceptor and every connection closed the threads run out of work.
  for (std::thread& thread : m_impl->m_threads)
    thread.join();
  m_impl->m_threads.clear();
  // The serving threads started the last of them.
  m_impl->connectionThreadsJoin(true);
  m_impl->deferredJoin(true);
}

}  // namespace QV
