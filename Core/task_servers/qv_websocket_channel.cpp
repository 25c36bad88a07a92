#include "qv_websocket_channel.h"

#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "qv_error_drop.h"

namespace QV {

namespace HttpParts {

namespace {

// The handlers report their own failures; nothing they raise may end a serving thread.
template <typename Call>
void handlerCall(Call&& call) {
  try {
    call();
  } catch (...) {
    errorDropRecord("running the handler of a WebSocket message");
  }
}

}  // namespace

WebSocketChannel::WebSocketChannel(HttpServer::Impl& server, tcp::socket&& socket, std::string peer,
                                   const WebSocketHandlers& handlers, ConnectionGate::Admission admission,
                                   std::optional<WorkGuard> work)
    : m_admission(std::move(admission)),
      m_work(std::move(work)),
      m_server(server),
      m_ws(std::move(socket)),
      m_peer(std::move(peer)),
      m_handlers(handlers),
      m_sendTimeout_ms(server.m_limits.sendTimeout.count()),
      m_sendOrder(net::make_strand(m_ws.get_executor())),
      m_openingTimer(m_ws.get_executor()),
      m_reader(*this),
      m_sendQueue(*this),
      m_closer(*this) {}

WebSocketChannel::~WebSocketChannel() { m_server.connectionRemove(this); }

void WebSocketChannel::run(http::request<http::string_body>&& request) {
  m_server.connectionAdd(shared_from_this());
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = m_server.m_limits.webSocketHandshakeTimeout;
  timeouts.idle_timeout = m_server.m_limits.webSocketOpeningTimeout;
  timeouts.keep_alive_pings = m_server.m_limits.webSocketOpeningPings;
  m_ws.set_option(timeouts);
  m_reader.messageMaxSet(m_server.m_limits.webSocketOpeningMessageMax);
  // Counted from the upgrade, whatever arrives meanwhile: a client that only answers pings is not
  // configuring its connection either.
  m_openingTimer.expires_after(m_server.m_limits.webSocketOpeningTimeout);
  m_openingTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->m_closer.closingIs())
      return;
    const std::string why = "no configuration message within " +
                            std::to_string(self->m_server.m_limits.webSocketOpeningTimeout.count()) +
                            " ms of the upgrade";
    refusalLog("HTTP AI server unconfigured WebSockets", "HTTP AI server: WebSocket of " + self->m_peer + " closed: " + why);
    self->m_server.endCount("websocket.opening_timeout");
    self->m_closer.closeWith(why, websocket::close_code::policy_error);
  });
  m_ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->accepted(ec); });
}

void WebSocketChannel::accepted(beast::error_code ec) {
  if (ec)
    return;
  m_opened = true;
  handlerCall([&] { m_handlers.onOpen(shared_from_this()); });
  m_reader.read();
}

void WebSocketChannel::send(std::string message, bool binary, std::function<void(bool)> sent) {
  // The deadline counts from the call, on the sender's thread: the wait for the executor is part
  // of the time the message is given.
  WebSocketSendQueue::Outgoing outgoing{std::move(message), binary,
                                        std::chrono::steady_clock::now() + sendTimeoutGet(), std::move(sent)};
  // Posted also from the connection's own thread: run there at once, a message would overtake
  // those other threads sent before it, still on their way (a result of the model's threads
  // passed by a refusal the message handler sends).
  net::post(m_sendOrder, [self = shared_from_this(), outgoing = std::move(outgoing)]() mutable {
    self->m_sendQueue.push(std::move(outgoing));
  });
}

void WebSocketChannel::establishedSet() {
  websocket::stream_base::timeout timeouts;
  m_ws.get_option(timeouts);
  timeouts.idle_timeout = websocket::stream_base::none();
  m_ws.set_option(timeouts);
  m_openingTimer.cancel();
  m_reader.messageMaxSet(m_server.m_limits.webSocketMessageMax);
  m_established = true;
}

void WebSocketChannel::receivePause(std::chrono::milliseconds limit, std::string reason) {
  m_reader.pause(limit, std::move(reason));
}

// Inline when a result that left on the connection's executor frees the slot.
void WebSocketChannel::receiveResume() {
  net::dispatch(m_ws.get_executor(), [self = shared_from_this()] { self->m_reader.resume(); });
}

void WebSocketChannel::closeRefuse(std::string reason) {
  net::post(m_ws.get_executor(),
            [self = shared_from_this(), reason = std::move(reason)] { self->m_closer.refuse(reason); });
}

void WebSocketChannel::post(std::function<void()> work) {
  net::post(m_ws.get_executor(), [self = shared_from_this(), work = std::move(work)] { work(); });
}

void WebSocketChannel::inFlightLedgerSet(std::shared_ptr<InFlightLedger> ledger, std::chrono::milliseconds limit) {
  m_reader.ledgerSet(std::move(ledger), limit);
}

void WebSocketChannel::closeNow() {
  net::post(m_ws.get_executor(), [self = shared_from_this()] {
    if (!self->m_closer.closingIs())
      self->m_server.endCount("websocket.stopped");
    self->m_closer.end();
  });
}

void WebSocketChannel::stopClose(const std::string& endText) {
  if (endText.empty()) {
    closeNow();
    return;
  }
  // Through the sends' strand: the results sent before the stop are queued before the close.
  const auto by = std::chrono::steady_clock::now() + WebSocketCloser::kStopGrace;
  net::post(m_sendOrder, [self = shared_from_this(), endText, by] {
    if (self->m_closer.closingIs())
      return;
    self->m_server.endCount("websocket.stopped");
    if (self->m_established)
      self->m_closer.closeAfterSends(endText, by);
    else
      self->m_closer.end();
  });
}

void WebSocketChannel::messageHandle(WebSocketMessage&& message, bool binary) {
  handlerCall([&] { m_handlers.onMessage(shared_from_this(), std::move(message), binary); });
}

void WebSocketChannel::closeHandlerRun() {
  const bool opened = m_opened;
  m_opened = false;
  if (opened && m_handlers.onClose)
    handlerCall([&] { m_handlers.onClose(shared_from_this()); });
}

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
