// The HTTP task server: the models and management operations of the TCP task server as REST
// routes under "/v1/", and inference streams on the WebSocket route "/v1/stream". As the replies
// allow every web origin to read them, the routes that change the server or read its traces, the
// GETs that act and the stream's upgrade answer a web page's request (one with an Origin) only
// from a page of this very server, reached under a host name only it can have.
#pragma once

#include <memory>
#include <string>

#include "qv_task_server.h"

namespace QV {

class CoreTaskServerHttpImpl;

class CoreTaskServerHttp : public CoreTaskServer {
 public:
  // Takes the core, the local zoo of the directory and the cloud zoo, and rescans the
  // directory; with startNow serves before returning, until stopped.
  CoreTaskServerHttp(int port, bool startNow, const std::string& zooDirectory,
                     const ServerOptions& options = ServerOptions());
  ~CoreTaskServerHttp() override;

  // Listens on the options' host (every IPv4 address without one); a port that cannot be bound is traced ("Error starting HTTP
  // AI server") and raised. Returns once stopped, every WebSocket session finished.
  void start() override;
  void stop() override;
  int portGet() override;
  // Its accounting's "server": {"connections_open" (HTTP sessions and WebSocket connections), "websocket_sessions"
  // (the stream's session table), "websocket_jobs" (sessions with a job, or busy in a handler),
  // "websocket_threads", "deferred_threads", "serving_threads"}; the connection counts are 0 and
  // the threads absent while the server does not serve. While draining every route but "/v1/ready" and "/metrics" answers 503 naming the drain, a
  // stream's upgrade too, and a WebSocket's opening message closes it with 1013 (try again later);
  // the drain waits for the WebSockets with a job and the requests whose reply has not left.
  ServerOperatorFace& operatorGet() override;
  int metricsPortGet() override { return portGet(); }

 private:
  std::unique_ptr<CoreTaskServerHttpImpl> m_impl;
};

class HttpServer;
class HttpOriginPolicy;

// "/v1/ready" and "/metrics" of face, served while draining too, on the HTTP server's port and on
// the TCP server's metrics port alike: "/metrics" refuses another site's page (origins) and has
// no CORS headers. face and origins outlive server's serving.
void operatorRoutesAdd(HttpServer& server, ServerOperatorFace& face, const HttpOriginPolicy& origins);

}  // namespace QV
