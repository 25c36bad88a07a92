// The HTTP session of HttpServer: one connection's requests, read with their bodies held in the
// request budget, dispatched to the routes or to a WebSocket upgrade, and their replies, delayed
// or made on threads of their own when the route asks.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "qv_error_handling.h"
#include "qv_http_server_parts.h"
#include "qv_task_server.h"

namespace QV {

namespace HttpParts {

namespace {

void corsHeadersAdd(http::response<http::string_body>& response) {
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::access_control_allow_methods, "*");
  response.set(http::field::access_control_allow_headers, "*");
}

// The request as the routes see it, without its body: its path, its query decoded, its headers
// with their names in lower case.
HttpRequest requestParse(const http::request<http::string_body>& message, const std::string& peer) {
  const std::string target(message.target());
  const size_t queryAt = target.find('?');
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
  request.peer = peer;
  return request;
}

class HttpSession : public ConnectionBase, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HttpServer::Impl& server, tcp::socket&& socket, std::string peer, ConnectionGate::Admission admission)
      : m_server(server),
        m_stream(std::move(socket)),
        m_lease(server.m_limits.budget, peer),
        m_delay(m_stream.get_executor()),
        m_peer(std::move(peer)),
        m_admission(std::move(admission)) {}
  ~HttpSession() override { m_server.connectionRemove(this); }

  void run() {
    m_server.connectionAdd(shared_from_this());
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
    // The announced length is judged once the header is done (headerReceived): Beast's own limit
    // would stop the parser inside the header, where its length cannot be asked for. (No limit is
    // the largest one: Beast compares a length with an empty limit as above it.)
    m_parser->body_limit(std::numeric_limits<uint64_t>::max());
    m_stream.expires_after(m_server.m_limits.readTimeout);
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->headerReceived(ec); });
  }

  // A body announced beyond the limit is refused (413) before it is read; any other is read piece
  // by piece, each held in the budget once it arrived, and refused (503) when the budget cannot.
  void headerReceived(beast::error_code ec) {
    if (ec) {
      received(ec);
      return;
    }
    const auto announced = m_parser->content_length();
    if (announced && *announced > m_server.m_limits.bodySizeMax) {
      tooLargeRefuse(*announced);
      return;
    }
    // A chunked body meets the limit as its chunks come.
    m_parser->body_limit(m_server.m_limits.bodySizeMax);
    bodyRead();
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
      m_server.endCount("refused.request_budget");
      HttpResponse response = m_server.errorReply(text);
      response.status = 503;
      refuse(response);
      return;
    }
    bodyRead();
  }

  // announced: the length the header gave, none for a chunked body.
  void tooLargeRefuse(std::optional<uint64_t> announced = std::nullopt) {
    m_lease.release();
    const std::string text = "HTTP AI server: request of " + m_peer + " refused: its body" +
                             (announced ? " of " + std::to_string(*announced) + " bytes" : std::string()) +
                             " exceeds the server's limit of " + std::to_string(m_server.m_limits.bodySizeMax) +
                             " bytes per request body";
    refusalLog("HTTP AI server request bodies", text);
    m_server.endCount("refused.body_size");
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
    m_started = std::chrono::steady_clock::now();
    HttpRequest request = requestParse(message, m_peer);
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
      deferredRun(std::move(request), std::move(response.deferred), std::move(response.hold), keepAlive);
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
    m_stream.expires_after(m_server.m_limits.readTimeout);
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
    http::async_write(m_stream, *message, [self = shared_from_this(), message, hold = response.hold](beast::error_code ec,
                                                                                                     size_t) {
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

  void deferredRun(HttpRequest request, std::function<HttpResponse()> make, std::shared_ptr<void> hold, bool keepAlive) {
    auto shared = std::make_shared<HttpRequest>(std::move(request));
    auto work = [self = shared_from_this(), shared, make = std::move(make), hold, keepAlive,
                 busy = net::make_work_guard(m_server.m_context)]() mutable {
      HttpResponse made;
      try {
        made = make();
      } catch (const std::exception& e) {
        made = self->m_server.errorReply(e.what());
      } catch (...) {
        made = self->m_server.errorReply("unknown failure of a deferred reply");
      }
      if (!made.hold)
        made.hold = std::move(hold);
      net::post(self->m_stream.get_executor(), [self, shared, made = std::move(made), keepAlive] {
        self->reply(*shared, made, keepAlive, false);
      });
      busy.reset();
    };
    std::string refusal;
    if (!m_server.deferredStart(std::move(work), &refusal)) {
      // As the other refusals: the client reads why, the limited log says it, the table counts it.
      const std::string text = "HTTP AI server: request of " + m_peer + " for " + shared->path + " refused: " + refusal;
      refusalLog("HTTP AI server deferred replies", text);
      m_server.endCount("refused.deferred_cap");
      HttpResponse response = m_server.errorReply(text);
      response.status = 503;
      reply(*shared, response, keepAlive, false);
    }
  }

  // The rest of a refused request is read and dropped until the client closes, within the limits
  // of the servers' lingering close (lingeringClose, which waits on its thread; this one is the
  // serving threads'): closing with unread bytes would reset the connection before the client has
  // read the reply, and a client that keeps sending would hold the connection.
  void drain() {
    m_stream.expires_after(ServerLimits::kLinger.wait);
    drainNext();
  }
  void drainNext() {
    m_stream.async_read_some(net::buffer(m_discard), [self = shared_from_this()](beast::error_code ec, size_t count) {
      self->m_drained += count;
      if (!ec && self->m_drained < ServerLimits::kLinger.bytesMax)
        self->drainNext();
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
  uint64_t m_drained = 0;  // bytes the lingering close dropped
  std::array<char, 65536> m_discard;
};

}  // namespace

void httpSessionStart(HttpServer::Impl& server, tcp::socket&& socket, std::string peer,
                      ConnectionGate::Admission admission) {
  std::make_shared<HttpSession>(server, std::move(socket), std::move(peer), std::move(admission))->run();
}

}  // namespace HttpParts

}  // namespace QV
