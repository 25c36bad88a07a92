// HttpServer itself: its listener, which admits each connection through the connection gate and
// starts its session, the serving threads, the threads of WebSocket connections and of deferred
// replies, and the stop that ends them all.
#include "qv_http_server.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>

#include "qv_error_handling.h"
#include "qv_error_log.h"
#include "qv_http_server_parts.h"
#include "qv_lingering_close.h"
#include "qv_listener_open.h"
#include "qv_platform_socket.h"
#include "qv_platform.h"

namespace QV {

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
    const bool proxied = m_limits.proxies != nullptr && m_limits.proxies->contains(peer);
    ConnectionGate::Admission admission;
    std::string refusal;
    if (m_limits.gate != nullptr) {
      // A trusted proxy's connection is held to its client's share once its header is read.
      admission = m_limits.gate->admit(peer, "HTTP AI server", &refusal, !proxied);
      if (!admission.admittedGet()) {
        endCount("refused.connection_cap");
        connectionRefuse(socket, refusal);
        accept();
        return;
      }
    }
    if (proxied)
      proxyHeaderRead(std::move(socket), std::move(peer), std::move(admission));
    else
      HttpParts::httpSessionStart(*this, std::move(socket), std::move(peer), std::move(admission));
    accept();
  });
}

namespace {

// Reads a trusted proxy's PROXY header off a fresh connection, exactly its bytes, within the
// server's idle time-out; then starts the connection's session for the client the header names.
// Registered as a connection meanwhile, so that the server's stop ends it.
class ProxyHeaderRead : public HttpParts::ConnectionBase, public std::enable_shared_from_this<ProxyHeaderRead> {
 public:
  ProxyHeaderRead(HttpServer::Impl& server, tcp::socket&& socket, std::string peer, ConnectionGate::Admission admission)
      : m_server(server),
        m_socket(std::move(socket)),
        m_timer(m_socket.get_executor()),
        m_peer(std::move(peer)),
        m_admission(std::move(admission)),
        m_reader(static_cast<double>(server.m_limits.readTimeout.count())) {}
  ~ProxyHeaderRead() override { m_server.connectionRemove(this); }

  void run() {
    m_server.connectionAdd(shared_from_this());
    if (const auto due = m_reader.dueGet())
      m_timer.expires_at(*due);
    else
      m_timer.expires_at(net::steady_timer::time_point::max());
    m_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec)
        return;
      self->m_timedOut = true;
      beast::error_code ignored;
      self->m_socket.cancel(ignored);
    });
    next();
  }

  void closeNow() override {
    net::post(m_socket.get_executor(), [self = shared_from_this()] {
      self->m_timer.cancel();
      beast::error_code ec;
      self->m_socket.close(ec);
    });
  }

 private:
  void next() {
    if (m_reader.stateGet() != ProxyHeaderReader::State::Reading) {
      finish(m_reader.errorGet());
      return;
    }
    net::async_read(m_socket, net::buffer(m_buffer.data(), m_reader.bytesWantedGet()),
                    [self = shared_from_this()](beast::error_code ec, size_t count) {
                      if (ec)
                        self->m_reader.readEnded(self->m_timedOut);
                      else
                        self->m_reader.bytesAdd(self->m_buffer.data(), count);
                      self->next();
                    });
  }

  void finish(const std::string& error) {
    m_timer.cancel();
    if (m_server.m_stopping)
      return;
    if (!error.empty()) {
      refusalLog("HTTP AI server PROXY headers",
                 "HTTP AI server: connection from the trusted proxy '" + m_peer + "' closed: " + error);
      m_server.endCount("refused.proxy_header");
      lingeringClose(m_socket, ServerLimits::kLingerNow);
      return;
    }
    const std::string client = m_reader.sourceGet().empty() ? m_peer : m_reader.sourceGet();
    std::string refusal;
    if (!m_admission.peerChange(client, "HTTP AI server", &refusal)) {
      m_server.endCount("refused.connection_cap");
      m_server.connectionRefuse(m_socket, refusal);
      return;
    }
    HttpParts::httpSessionStart(m_server, std::move(m_socket), client, std::move(m_admission));
  }

  HttpServer::Impl& m_server;
  tcp::socket m_socket;
  net::steady_timer m_timer;
  std::string m_peer;  // the proxy's address
  ConnectionGate::Admission m_admission;
  ProxyHeaderReader m_reader;
  std::array<uint8_t, ProxyHeaderReader::kVersion2PayloadMax> m_buffer;
  bool m_timedOut = false;
};

}  // namespace

void HttpServer::Impl::proxyHeaderRead(tcp::socket&& socket, std::string peer, ConnectionGate::Admission admission) {
  std::make_shared<ProxyHeaderRead>(*this, std::move(socket), std::move(peer), std::move(admission))->run();
}

void HttpServer::Impl::connectionRefuse(tcp::socket& socket, const std::string& text) {
  beast::error_code ec;
  socket.non_blocking(true, ec);
  const HttpResponse refusal = errorReply(text);
  const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " +
                            (refusal.contentType.empty() ? std::string("text/plain") : refusal.contentType) +
                            "\r\nContent-Length: " + std::to_string(refusal.body.size()) +
                            "\r\nConnection: close\r\n\r\n" + refusal.body;
  // A fresh connection's socket takes a reply this small at once; it is never waited for, nor is
  // the client's end: this is the accepting strand.
  socket.write_some(net::buffer(reply), ec);
  lingeringClose(socket, ServerLimits::kLingerNow);
}

void HttpServer::Impl::acceptRetry() {
  ++m_acceptFailures;
  m_retryTimer.emplace(m_context, acceptBackoffGet(m_acceptFailures));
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
      const ClientErrorScope clientErrors;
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

bool HttpServer::Impl::deferredStart(std::function<void()> work, std::string* refusal) {
  deferredJoin(false);
  std::lock_guard<std::mutex> guard(m_deferredMutex);
  if (m_deferred.size() >= m_limits.deferredMax) {
    *refusal = "the server makes as many replies that wait on other services as it may at once (" +
               std::to_string(m_limits.deferredMax) + ")";
    return false;
  }
  auto own = std::make_unique<DeferredThread>();
  DeferredThread* raw = own.get();
  try {
    own->thread = std::thread([raw, work = std::move(work)]() mutable {
      Platform::threadNameSet("QVHttpDeferred");
      const ClientErrorScope clientErrors;
      work();
      // The work's captures (the session, the context's guard) go before the thread counts as done.
      work = nullptr;
      raw->done = true;
    });
  } catch (const std::system_error& e) {
    *refusal = Platform::threadStartFailureText("its reply's thread (\"QVHttpDeferred\")", e.code().message());
    return false;
  }
  m_deferred.push_back(std::move(own));
  return true;
}

void HttpServer::Impl::deferredJoin(bool all) { threadsJoin(m_deferredMutex, m_deferred, all); }

HttpLimits::HttpLimits(const ServerLimits& limits)
    : bodySizeMax(ServerLimits::kCommandSizeMax),
      webSocketOpeningMessageMax(ServerLimits::kCommandSizeMax),
      webSocketMessageMax(ServerLimits::kDataFrameSizeMax),
      readTimeout(static_cast<int64_t>(limits.readTimeout_ms)),
      webSocketOpeningTimeout(static_cast<int64_t>(limits.webSocketOpeningTimeout_ms)),
      sendTimeout(static_cast<int64_t>(limits.streamLimitsGet().resultSendTimeout_ms)),
      webSocketReadTimeout(readTimeout),
      webSocketSendQueueBytesMax(ServerLimits::kWebSocketSendQueueBytesMax),
      webSocketSendQueueMessagesMax(ServerLimits::kWebSocketSendQueueMessagesMax),
      webSocketHandshakeTimeout(ServerLimits::kWebSocketHandshakeTimeout),
      webSocketOpeningPings(ServerLimits::kWebSocketOpeningPings),
      deferredMax(ServerLimits::kDeferredMax) {}

HttpServer::HttpServer(HttpLimits limits) : m_impl(std::make_unique<Impl>(limits)) {}

HttpServer::~HttpServer() { stop(); }


void HttpServer::observerSet(Observer observer) { m_impl->m_observer = std::move(observer); }

void HttpServer::errorReplySet(std::function<HttpResponse(const std::string&)> make) {
  m_impl->m_errorMake = std::move(make);
}

int HttpServer::listen(const std::string& host, int port, unsigned threads, const std::string& role) {
  tcp::acceptor& acceptor = m_impl->m_acceptor;
  listenerOpen(acceptor, host, port, role);
  const int bound = acceptor.local_endpoint().port();
  // A forked child closes its copy of the listener at once: it serves nothing on it.
  Platform::listeningSocketAdd(acceptor.native_handle());
  m_impl->m_listenerShown = true;
  m_impl->accept();
  m_impl->m_threadsRunning = static_cast<int>(threads);
  for (unsigned i = 0; i < threads; ++i)
    m_impl->m_threads.emplace_back([impl = m_impl.get()] {
      // All that the threads of connections report is their clients' doing, and so goes
      // through the log's limiter.
      const ClientErrorScope clientErrors;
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

void HttpServer::stopHasten() { m_impl->m_stopHastened = true; }

bool HttpServer::isServing() const { return m_impl->m_threadsRunning > 0; }

HttpServer::Counts HttpServer::countsGet() const {
  Counts counts;
  {
    std::lock_guard<std::mutex> guard(m_impl->m_connectionsMutex);
    counts.connections = m_impl->m_connections.size();
  }
  {
    std::lock_guard<std::mutex> guard(m_impl->m_connectionThreadsMutex);
    for (const auto& own : m_impl->m_connectionThreads)
      counts.webSocketThreads += own->done ? 0 : 1;
  }
  {
    std::lock_guard<std::mutex> guard(m_impl->m_deferredMutex);
    for (const auto& own : m_impl->m_deferred)
      counts.deferredThreads += own->done ? 0 : 1;
  }
  counts.servingThreads = m_impl->m_threadsRunning;
  return counts;
}

void HttpServer::stop(const std::string& endText) {
  if (m_impl->m_threads.empty())
    return;
  {
    std::lock_guard<std::mutex> guard(m_impl->m_connectionsMutex);
    m_impl->m_stopping = true;
  }
  net::post(m_impl->m_context, [impl = m_impl.get()] {
    beast::error_code ec;
    // Out of the list before the close, so that a child never closes a descriptor reused meanwhile.
    if (impl->m_listenerShown)
      Platform::listeningSocketRemove(impl->m_acceptor.native_handle());
    impl->m_listenerShown = false;
    impl->m_acceptor.close(ec);
    if (impl->m_retryTimer)
      impl->m_retryTimer->cancel();
  });
  std::vector<std::shared_ptr<HttpParts::ConnectionBase>> connections;
  {
    std::lock_guard<std::mutex> guard(m_impl->m_connectionsMutex);
    for (auto& entry : m_impl->m_connections)
      if (auto connection = entry.second.lock())
        connections.push_back(std::move(connection));
  }
  for (const auto& connection : connections)
    connection->stopClose(endText);
  connections.clear();
  // With the acceptor and every connection closed the threads run out of work.
  for (std::thread& thread : m_impl->m_threads)
    thread.join();
  m_impl->m_threads.clear();
  // The serving threads started the last of them.
  m_impl->connectionThreadsJoin(true);
  m_impl->deferredJoin(true);
}

}  // namespace QV
