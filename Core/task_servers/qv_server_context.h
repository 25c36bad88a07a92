// The context of both task servers: the core system and the zoos a server serves, made and
// started alike for both (the directory rescanned, the host name of the records, the server's
// URL registered with the status reporter), and the server's operator face; the real context of
// the server commands.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_model_parameters.h"
#include "qv_model_zoo_base.h"
#include "qv_proxy_header.h"
#include "qv_server_commands.h"
#include "qv_server_metrics.h"
#include "qv_server_operator.h"
#include "qv_server_status_reporter.h"
#include "qv_task_server.h"

namespace QV {

class CoreSystem;
class ModelZooLocal;
class ModelZooCloud;

// The host name the servers report: QV_SERVER_HOSTNAME when it is set (also when empty) or when
// only the variable is asked for ("" when absent), else the computer's name.
std::string hostNameGet(bool environmentOnly);

class ServerContext final : public ServerCommandContextIf {
 public:
  // Takes the core, the local zoo of the directory (the empty text stands for ".") and the cloud
  // zoo, and rescans the directory. stop: the server's own stop, for a client's shutdown;
  // transport: the metrics' label of the server's streams ("tcp", "websocket"). Raises for trusted
  // proxies that are no addresses or networks.
  ServerContext(const std::string& zooDirectory, std::function<void()> stop, const ServerOptions& options,
                const char* transport);
  ~ServerContext() override;
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  // At a server's start, before it listens: the host name of its records (hostNameGet), read anew.
  const std::string& hostResolve();
  // The one hostResolve read last. Read by the connections of a server that has started.
  const std::string& hostGet() const { return m_host; }
  // Once the server listens: when QV_SERVER_HOSTNAME named a host at hostResolve, announces the
  // server's URL (scheme "asio://" or "http://", port the one listened on) through the status
  // reporter while the registration lives, which the server holds until it stops.
  [[nodiscard]] CoreServerStatusReporter::Registration statusRegister(const char* scheme, int port);

  // The model a network client asks for, as modelRequestResolve resolves it over the zoos.
  std::shared_ptr<ModelParams<ModelParamsWriteAccess, 0>> modelResolve(const nlohmann::json& request,
                                                                      const CloudFetchBounds& bounds = CloudFetchBounds());
  CoreSystem& systemGet() { return *m_system; }

  const ServerOptions& optionsGet() const { return m_options; }
  const TrustedProxies& trustedProxiesGet() const { return m_trustedProxies; }
  // The server's operator face: readiness, the drain, the work it waits for, the metrics.
  ServerOperatorFace& operatorGet() { return m_operator; }
  // A drain has begun: new connections and streams are refused.
  bool drainingGet() const { return m_operator.drainingGet(); }
  ServerMetrics& metricsGet() { return m_operator.metricsGet(); }

  std::vector<nlohmann::json> modelListGet() override;
  nlohmann::json labelDictionaryGet(const nlohmann::json& request, const CloudFetchBounds& bounds) override;
  nlohmann::json systemInfoGet() override;
  nlohmann::json deviceCtrl(const nlohmann::json& request) override;
  nlohmann::json traceManage(const nlohmann::json& request) override;
  nlohmann::json zooManage(const nlohmann::json& request) override;
  void serverStop() override;
  void processExit(int code) override;

 private:
  std::shared_ptr<CoreSystem> m_system;
  std::shared_ptr<ModelZooLocal> m_localZoo;
  std::shared_ptr<ModelZooCloud> m_cloudZoo;
  std::function<void()> m_stop;
  const ServerOptions m_options;
  const TrustedProxies m_trustedProxies;
  ServerOperatorFace m_operator;
  std::string m_host;
  bool m_hostNamed = false;  // QV_SERVER_HOSTNAME named the host at hostResolve
};

}  // namespace QV
