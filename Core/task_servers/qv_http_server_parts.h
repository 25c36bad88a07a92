// The parts of HttpServer (qv_http_server.h) that its files share: the server's state with its
// threads (HttpServer::Impl; the listener and the threads in qv_http_server.cpp), the routes and
// their matching (qv_http_router.cpp), and the two kinds of connection it serves, each started on
// its socket: an HTTP session (qv_http_session.cpp) and a WebSocket channel that an upgrade hands
// the socket to (qv_websocket_channel.h, with its reader, send queue and close paths). Included
// by those files only.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "qv_http_server.h"

namespace QV {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace HttpParts {

struct Route {
  std::string method;
  std::vector<std::string> segments;
  HttpServer::Handler handler;
};

// %XX sequences decoded; with plusIsSpace (query values) '+' stands for a blank.
std::string urlDecode(const std::string& text, bool plusIsSpace);
// The segments of a path, without its slashes.
std::vector<std::string> segmentsSplit(const std::string& path);
// Matches the path's segments against a pattern; the parameters are collected on success.
bool routeMatch(const Route& route, const std::vector<std::string>& segments, std::vector<std::string>& parameters);

// Either kind of connection the server serves (an HTTP session, a WebSocket channel), as the
// server holds it to close it at stop.
class ConnectionBase {
 public:
  virtual ~ConnectionBase() = default;
  // Closes the connection from the server's side; posted to the connection's own executor.
  virtual void closeNow() = 0;
  // The server's stop: closeNow, unless the connection tells its client why it ends (endText,
  // the drain's deadline: a WebSocket stream's close frame after its results).
  virtual void stopClose(const std::string& endText) {
    (void)endText;
    closeNow();
  }
};

}  // namespace HttpParts

class HttpServer::Impl {
 public:
  explicit Impl(HttpLimits limits) : m_limits(limits), m_acceptor(m_context) {}

  void accept();
  void acceptRetry();
  // A trusted proxy's fresh connection: its PROXY header first, then its session.
  void proxyHeaderRead(tcp::socket&& socket, std::string peer, ConnectionGate::Admission admission);
  // Ends a connection beyond the connection cap at once, with 503 and text as its body.
  void connectionRefuse(tcp::socket& socket, const std::string& text);

  // A connection that comes in while the server stops is closed at once, or it would keep the
  // serving threads busy until its idle time-out.
  void connectionAdd(const std::shared_ptr<HttpParts::ConnectionBase>& connection) {
    std::lock_guard<std::mutex> guard(m_connectionsMutex);
    m_connections[connection.get()] = connection;
    if (m_stopping)
      connection->closeNow();
  }
  void connectionRemove(HttpParts::ConnectionBase* connection) {
    std::lock_guard<std::mutex> guard(m_connectionsMutex);
    m_connections.erase(connection);
  }

  HttpResponse dispatch(HttpRequest& request, bool& matched);
  // One more of kind in the server's table of endings, when it has one.
  void endCount(const char* kind) {
    if (m_limits.endCounts != nullptr)
      m_limits.endCounts->count(kind);
  }
  HttpResponse errorReply(const std::string& message) {
    if (m_errorMake)
      return m_errorMake(message);
    return HttpResponse{500, message, "text/plain"};
  }

  HttpLimits m_limits;
  std::vector<HttpParts::Route> m_routes;
  std::map<std::string, WebSocketHandlers> m_webSocketRoutes;
  Observer m_observer;
  std::function<HttpResponse(const std::string&)> m_errorMake;

  // Before the context: handlers it still holds when it is destroyed end connections, whose
  // destructors take themselves out of the table.
  std::mutex m_connectionsMutex;  // guards m_connections
  std::map<HttpParts::ConnectionBase*, std::weak_ptr<HttpParts::ConnectionBase>> m_connections;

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
  // Runs work on a thread of its own; false when deferredMax run already or no thread can start,
  // with why in *refusal ("the server makes as many ...", or the thread's start failure).
  bool deferredStart(std::function<void()> work, std::string* refusal);
  void deferredJoin(bool all);

  tcp::acceptor m_acceptor;
  bool m_listenerShown = false;  // in the process's list of listeners (Platform::listeningSocketAdd)
  std::optional<net::steady_timer> m_retryTimer;
  int m_acceptFailures = 0;
  std::vector<std::thread> m_threads;
  std::atomic<int> m_threadsRunning{0};
  std::atomic<bool> m_stopping{false};
  // stopHasten came: a stream that the stop closes gets no grace beyond the one it is in
  // (WebSocketCloser::closeAfterSends).
  std::atomic<bool> m_stopHastened{false};
};

namespace HttpParts {

// Serves the requests of an accepted connection until it closes, or hands it to webSocketStart
// on an upgrade to a WebSocket route.
void httpSessionStart(HttpServer::Impl& server, tcp::socket&& socket, std::string peer,
                      ConnectionGate::Admission admission);
// Moves the upgraded connection to a thread of its own, or, when the system has no thread to give,
// serves it on the serving threads.
void webSocketStart(HttpServer::Impl& server, tcp::socket&& socket, const std::string& peer,
                    const WebSocketHandlers& handlers, http::request<http::string_body>&& request,
                    ConnectionGate::Admission admission);

}  // namespace HttpParts

}  // namespace QV
