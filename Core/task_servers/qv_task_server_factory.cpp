// CoreTaskServer::serverCreate, the one place that knows both servers: the umbrella target
// qv_task_servers, so that each server's own target links without the other. A TCP server with a
// metrics port is served here beside an HTTP server of its own for "/metrics" and "/v1/ready",
// the routes the HTTP server has (operatorRoutesAdd).
#include "qv_task_server.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "qv_http_origin_policy.h"
#include "qv_http_server.h"
#include "qv_server_guards.h"
#include "qv_platform.h"
#include "qv_server_context.h"
#include "qv_task_server_asio.h"
#include "qv_task_server_http.h"

namespace QV {

namespace {

// The TCP server and its metrics port, which serves while the TCP server does.
class TcpServerWithMetricsPort final : public CoreTaskServer {
 public:
  TcpServerWithMetricsPort(int port, const std::string& zooDirectory, const ServerOptions& options)
      : m_server(std::make_shared<CoreTaskServerAsio>(port, false, zooDirectory, options)), m_options(options) {}

  // The metrics port listens first, so that a balancer sees the server come up as ready; a port
  // that cannot be bound raises before the TCP server runs.
  void start() override {
    HttpLimits limits(ServerLimits::get());
    limits.bodySizeMax = 4096;
    limits.readTimeout = std::chrono::milliseconds(static_cast<int64_t>(ServerLimits::get().readTimeout_ms));
    limits.gate = &connectionGateGet();
    // Its pages are those of this machine's own names, as the HTTP server's are.
    const HttpOriginPolicy origins({hostNameGet(false), Platform::hostNameGet()});
    HttpServer http(limits);
    operatorRoutesAdd(http, m_server->operatorGet(), origins);
    m_metricsPort = http.listen(m_options.host, m_options.metricsPort, 2, "the metrics port");
    struct PortShown {
      ~PortShown() { port = 0; }
      std::atomic<int>& port;
    } shown{m_metricsPort};
    m_server->start();
  }
  void stop() override { m_server->stop(); }
  int portGet() override { return m_server->portGet(); }
  ServerOperatorFace& operatorGet() override { return m_server->operatorGet(); }
  int metricsPortGet() override { return m_metricsPort; }

 private:
  const std::shared_ptr<CoreTaskServerAsio> m_server;
  const ServerOptions m_options;
  std::atomic<int> m_metricsPort{0};
};

// A frame's storage, up to a few MiB, from the heap that the frames before it were freed into:
// mapped anew for each, a 600 KB frame's pages were faulted in and cleared while its bytes were
// read, which cost a WebSocket's reading thread more than the copy of the bytes themselves.
constexpr size_t kFrameHeapBlocksMax = size_t{8} << 20;

}  // namespace

std::shared_ptr<CoreTaskServer> CoreTaskServer::serverCreate(int type, int port, bool startNow,
                                                             const std::string& zooDirectory,
                                                             const ServerOptions& options) {
  Platform::heapMapThresholdSet(kFrameHeapBlocksMax);
  std::shared_ptr<CoreTaskServer> server;
  if (type == kTypeAsio && options.metricsPort >= 0)
    server = std::make_shared<TcpServerWithMetricsPort>(port, zooDirectory, options);
  else if (type == kTypeAsio)
    server = std::make_shared<CoreTaskServerAsio>(port, false, zooDirectory, options);
  else if (type == kTypeHttp)
    server = std::make_shared<CoreTaskServerHttp>(port, false, zooDirectory, options);
  if (server && startNow)
    server->start();
  return server;
}

}  // namespace QV
