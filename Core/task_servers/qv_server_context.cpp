/*
 * Joins a task server to the process's core system: the listing, label, system, device, trace and
 * zoo commands pass on to the zoos, the label registry and the core, while a stop goes through the
 * callback the server gave. A starting server calls hostResolve before it listens and
 * statusRegister once it knows its port, because the second relies on the host and the flag that
 * the first stored.
 */
#include "qv_server_context.h"

#include <utility>

#include "PrePostProcessors/qv_class_labels.h"
#include "qv_core_runtime.h"
#include "qv_core_system.h"
#include "qv_model_request.h"
#include "qv_model_zoo_local.h"
#include "qv_platform.h"
#include "qv_server_zoo.h"
#include "qv_task_server.h"

namespace QV {

std::string hostNameGet(bool environmentOnly) {
  if (environmentOnly || Platform::envIsSet("QV_SERVER_HOSTNAME"))
    return Platform::envGet("QV_SERVER_HOSTNAME");
  return Platform::hostNameGet();
}

// Both zoos come from m_system's keeper, so m_system must stay declared before them. A refused
// proxy list raises while the members are initialized, before the directory is rescanned.
ServerContext::ServerContext(const std::string& zooDirectory, std::function<void()> stop, const ServerOptions& options,
                             const char* transport)
    : m_system(CoreSystem::instance()),
      m_localZoo(m_system->zooKeeper.localZooGet(zooDirectory)),
      m_cloudZoo(m_system->zooKeeper.cloudZooGet()),
      m_stop(std::move(stop)),
      m_options(options),
      m_trustedProxies(options.trustedProxies, false),
      m_operator(transport, options.metricsRemote) {
  m_localZoo->rescanModelZooDir();
  // A zoo whose every model was left out serves nothing: not ready, so a balancer sends no client.
  m_operator.unservableSourceSet([zoo = m_localZoo] { return zoo->allLeftOutGet(); });
}

ServerContext::~ServerContext() = default;

const std::string& ServerContext::hostResolve() {
  // A variable that is set but empty names no host: m_host becomes "" and statusRegister announces
  // nothing. When it is unset, m_host is the computer's name, which is not announced either.
  m_hostNamed = !Platform::envGet("QV_SERVER_HOSTNAME").empty();
  // A server that would be announced starts only with settings the pings can keep.
  if (m_hostNamed)
    m_system->statusReporter.settingsCheck();
  m_host = hostNameGet(false);
  return m_host;
}

CoreServerStatusReporter::Registration ServerContext::statusRegister(const char* scheme, int port) {
  // An empty registration lets the server hold the result in the same way whether or not it is
  // announced.
  if (!m_hostNamed)
    return CoreServerStatusReporter::Registration();
  return m_system->statusReporter.announce(m_host, scheme, std::to_string(port));
}

std::shared_ptr<ModelParams<ModelParamsWriteAccess, 0>> ServerContext::modelResolve(const nlohmann::json& request,
                                                                                    const CloudFetchBounds& bounds) {
  return modelRequestResolve(request, m_localZoo, m_cloudZoo, bounds);
}

std::vector<nlohmann::json> ServerContext::modelListGet() { return m_localZoo->modelListGet(); }

nlohmann::json ServerContext::labelDictionaryGet(const nlohmann::json& request, const CloudFetchBounds& bounds) {
  const auto params = modelResolve(request, bounds);
  const LabelDictionary dictionary = ClassLabelsRegistry::instance().dictionaryGet(*params);
  return dictionary ? *dictionary : nlohmann::json();
}

nlohmann::json ServerContext::systemInfoGet() { return m_system->systemInfo(); }

nlohmann::json ServerContext::deviceCtrl(const nlohmann::json& request) {
  return m_system->allocator.deviceCtrl(request);
}

nlohmann::json ServerContext::traceManage(const nlohmann::json& request) { return CoreRuntime::traceManage(request); }

nlohmann::json ServerContext::zooManage(const nlohmann::json& request) {
  // The qualifier is needed: inside the class the plain name finds this one-argument member, which
  // hides the free function.
  return QV::zooManage(m_system->zooKeeper, request);
}

void ServerContext::serverStop() { m_stop(); }

void ServerContext::processExit(int code) { Platform::processQuickExit(code); }

}  // namespace QV
