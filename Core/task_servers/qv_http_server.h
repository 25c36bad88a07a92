// A small HTTP/1.1 server with WebSocket routes on Boost.Beast: routes with one-segment path
// parameters, keep-alive, idle time-outs, a limit on request bodies, CORS headers on every reply
// but a WebSocket upgrade and the replies that turn them off, a check of upgrade requests before
// they are accepted, 404 and 405 for what matches no route, an observer of every completed
// request, replies made on threads of their own (deferred), and WebSocket connections that any
// thread can send on, each on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv_end_counts.h"
#include "qv_in_flight_bytes.h"
#include "qv_proxy_header.h"
#include "qv_request_budget.h"
#include "qv_server_guards.h"
#include "qv_server_limits.h"

namespace QV {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query, still URL-encoded
  std::map<std::string, std::string> query;    // URL-decoded; the first of repeated keys
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string peer;  // the peer's address text

  std::string headerGet(const std::string& lowerName) const {
    const auto found = headers.find(lowerName);
    return found == headers.end() ? std::string() : found->second;
  }
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string contentType;  // none when empty
  // Off for a refusal of a page of another site: that page is not allowed to read it.
  bool cors = true;
  // The reply leaves after this wait, on a timer of its connection that holds no serving
  // thread; stopping the server ends the wait and the connection.
  std::chrono::milliseconds delay{0};
  // Work that waits on another service (a download): run on a thread of its own instead of the
  // serving thread, and what it returns (or the error reply of what it throws) is the reply, in
  // place of this one. Beyond HttpLimits::deferredMax at once the request gets 503. The server's
  // stop waits for it: it must end promptly once the server's owner stops.
  std::function<HttpResponse()> deferred{};
  // Kept until the reply has been written or dropped (a mark of work in progress); the one a
  // deferred reply returns stands in for this one's.
  std::shared_ptr<void> hold{};
};

// One WebSocket connection. send queues the message and returns at once: messages leave in the
// order of the calls (from several threads, in the order their calls reached the connection's
// executor), each within the send time-out of the moment of its call. A message that misses it closes the connection; messages sent after the
// connection ended are dropped at once. However the connection ends (the peer's close or reset,
// a deadline, a refusal, the server's stop), its close handler runs once, whatever its reading
// and writing were doing, and the messages still queued are dropped.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // sent (optional) runs once the message is written (true) or dropped (false), on the
  // connection's own executor. Any thread.
  virtual void send(std::string message, bool binary, std::function<void(bool written)> sent = nullptr) = 0;
  virtual const std::string& peerGet() const = 0;
  // Any thread.
  virtual void sendTimeoutSet(std::chrono::milliseconds timeout) = 0;
  // The opening exchange is done: from now on messages up to webSocketMessageMax are read, and
  // the connection is not closed for being quiet. From the message handler.
  virtual void establishedSet() = 0;
  // No further message is read after the handler that calls this, until receiveResume; still
  // paused after limit, the connection closes with reason (a close frame's reason text, at most
  // 123 bytes), the error log naming it. From the message handler.
  virtual void receivePause(std::chrono::milliseconds limit, std::string reason) = 0;
  // Any thread; nothing when not paused.
  virtual void receiveResume() = 0;
  // Refuses the connection: closes it with code 1013 (try again later) and reason (cut to what a
  // close frame holds), the error log naming it. From the message handler.
  virtual void closeRefuse(std::string reason) = 0;
  // Runs work on the connection's executor, as long as the connection lives. Any thread, also
  // under a lock of the caller's: it only queues.
  virtual void post(std::function<void()> work) = 0;
  // From the next message on, the bytes of each are held in ledger's frame being read as they
  // arrive; while the bound has no room for what came the connection reads no further, and after
  // limit of that it closes, the error log naming it, as it does at once for a frame the bound
  // refuses. While the ledger's frame being read holds bytes (a frame of several messages has
  // begun), its next message must begin within the read time-out. From the message handler.
  virtual void inFlightLedgerSet(std::shared_ptr<InFlightLedger> ledger, std::chrono::milliseconds limit) = 0;
};

// A complete incoming WebSocket message: its bytes as they were read, never zero-filled first,
// in storage that a byte tensor can adopt.
struct WebSocketMessage {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;

  std::string text() const { return std::string(reinterpret_cast<const char*>(bytes.get()), size); }
};

struct WebSocketHandlers {
  std::function<void(const std::shared_ptr<WebSocketConnection>&)> onOpen;
  std::function<void(const std::shared_ptr<WebSocketConnection>&, WebSocketMessage&& message, bool binary)> onMessage;
  std::function<void(const std::shared_ptr<WebSocketConnection>&)> onClose;
  // Sees the upgrade request (without its body) before it is accepted; a reply it returns is
  // sent in place of the upgrade and the connection closes. None: every upgrade is accepted.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> onUpgrade;
};

// What the server holds its clients to: the task servers' limits (ServerLimits) as an HTTP
// server and its WebSockets meet them. A test lowers single fields of it.
struct HttpLimits {
  explicit HttpLimits(const ServerLimits& limits);

  size_t bodySizeMax;                 // larger request bodies get 413
  size_t webSocketOpeningMessageMax;  // before establishedSet; larger messages close
  size_t webSocketMessageMax;         // larger messages close the connection
  // The HTTP read time-out: a request's header and its body must come within it, its reply leave
  // within it, and a kept-alive connection quiet this long is closed.
  std::chrono::milliseconds readTimeout;
  // A WebSocket quiet this long before establishedSet is closed, and one not established this long
  // after its upgrade, whatever it sent; an established one never.
  std::chrono::milliseconds webSocketOpeningTimeout;
  std::chrono::milliseconds sendTimeout;  // of a WebSocket message, until sendTimeoutSet
  // Once a WebSocket message has begun, each piece of up to 1 MiB of it must arrive within this, or
  // the connection closes; zero: no limit.
  std::chrono::milliseconds webSocketReadTimeout;
  // A WebSocket whose queued messages hold this many bytes, or are this many, reads no further
  // until they have left, so that a client that does not read cannot make it queue without bound.
  size_t webSocketSendQueueBytesMax;
  size_t webSocketSendQueueMessagesMax;
  // A WebSocket's opening and closing handshakes must be done within this.
  std::chrono::milliseconds webSocketHandshakeTimeout;
  // A quiet WebSocket is pinged before webSocketOpeningTimeout closes it, until establishedSet.
  bool webSocketOpeningPings;
  // Holds the bytes of requests while they arrive: a body from its announcement (or, without one,
  // its limit), a WebSocket message as its pieces come. A request it cannot hold is refused at
  // once: 503, or the WebSocket closed. None: no budget.
  RequestBudget* budget = nullptr;
  // Admits each connection, a WebSocket for its whole life; one it refuses gets 503 naming the cap
  // and is closed at once. None: no cap.
  ConnectionGate* gate = nullptr;
  // Replies made on threads of their own (HttpResponse::deferred) at once; more get 503.
  size_t deferredMax;
  // The proxies whose connections begin with a PROXY header naming the client, read within
  // readTimeout before the first request; the client is the peer from then on, also under the
  // gate. A connection without a valid header is closed ("refused.proxy_header"). None: no
  // header is read.
  const TrustedProxies* proxies = nullptr;
  // Counts how connections and WebSockets end and what is refused (kHttpEndKinds of
  // qv_end_counts.h). None: not counted.
  EndCounts* endCounts = nullptr;
};

class HttpServer {
 public:
  // A handler gets the request and the path parameters (URL-decoded) and returns the reply; an
  // exception becomes the error reply of errorReplyMake (500 by default).
  using Handler = std::function<HttpResponse(const HttpRequest&, const std::vector<std::string>& parameters)>;
  // Sees every reply that passed the routes, with the time since the request was complete.
  using Observer = std::function<void(const HttpRequest&, const HttpResponse&, std::chrono::steady_clock::duration)>;

  explicit HttpServer(HttpLimits limits);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // pattern: literal segments and parameters "<str>" (one segment) and "<double>" (one segment
  // that reads as a floating-point number). Register before listen.
  void route(const std::string& method, const std::string& pattern, Handler handler);
  void webSocketRoute(const std::string& path, WebSocketHandlers handlers);
  void observerSet(Observer observer);
  void errorReplySet(std::function<HttpResponse(const std::string& message)> make);

  // Binds host (every IPv4 address when empty) at the port (0: one the system chooses) and serves
  // on threads threads; the port in use is returned. A port that cannot be bound raises, naming
  // the port by its role (listenerOpen).
  int listen(const std::string& host, int port, unsigned threads, const std::string& role = "the HTTP server's port");
  int listen(int port, unsigned threads) { return listen(std::string(), port, threads); }
  // True while the serving threads run.
  bool isServing() const;
  // Ends serving: the listening socket and every connection are closed, the threads joined.
  // WebSocket connections still open get their close handler first. Each WebSocket connection
  // runs on a thread of its own until it is let go, so stop waits for every reference to a
  // connection that a handler kept. endText: why the stop ends the WebSocket streams still open
  // (the drain's deadline), which each reads in its close frame after its results (at most
  // WebSocketCloser::kStopGrace); none: they end at once.
  void stop(const std::string& endText = std::string());
  // The stop asked again (a second signal to the serve command) while stop(endText) runs or before:
  // a WebSocket stream whose client still reads what is left gets no grace beyond the one it is in
  // (WebSocketCloser::kStopGrace). Any thread; it only marks the server, so that no connection is
  // held, or let go, by the caller.
  void stopHasten();

  // What the connections hold of the server now, for tests and monitoring. Any thread.
  struct Counts {
    size_t connections = 0;       // HTTP sessions and WebSocket connections not yet gone
    size_t webSocketThreads = 0;  // threads of WebSocket connections not yet ended
    size_t deferredThreads = 0;   // threads of deferred replies not yet ended
    int servingThreads = 0;
  };
  Counts countsGet() const;

  // The implementation, which the connections refer to.
  class Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace QV
