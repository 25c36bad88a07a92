/*
 * Hands out shared model zoos and turns a client's request into a model collection. A caller gets
 * its zoos from localZooGet and cloudZooGet and passes them to the static modelInfoGet, which
 * chooses one by the number of slashes in the name. Local zoos are remembered through weak
 * pointers, so their users decide how long they live, while the keeper itself holds the cloud zoo.
 * One mutex guards both, and zooManage holds it while it rescans the live local zoos and clears
 * the caches filled from them.
 */
#include "qv_server_zoo.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "qv_error_handling.h"
#include "qv_model_zoo_cloud.h"
#include "qv_model_zoo_local.h"
#include "qv_string_utilities.h"

namespace QV {

namespace {

// The keeper's cloud zoo: the budget of one request and the cache's size limit.
constexpr double kCloudZooTimeout_s = 30.0;
constexpr uint64_t kCloudZooCacheLimit = uint64_t{1} << 30;

}  // namespace

int modelNameKindGet(const std::string& name) {
  // An empty name has no slash either, so without this test it would count as a local model.
  if (name.empty())
    return -1;
  switch (std::count(name.begin(), name.end(), '/')) {
    case 0:
      return 0;
    case 2:
      return 1;
    default:
      return -1;
  }
}

std::shared_ptr<ModelZooLocal> ModelZooKeeper::localZooGet(const std::string& directory) {
  const std::string key = directory.empty() ? "." : directory;
  std::lock_guard<std::mutex> guard(m_mutex);
  // A zoo that no server holds any longer is forgotten: its folder may be gone.
  for (auto item = m_localZoos.begin(); item != m_localZoos.end();)
    item = item->second.expired() ? m_localZoos.erase(item) : std::next(item);
  // For a new key operator[] adds an empty weak pointer, whose lock() gives null. A strong pointer
  // from lock() keeps a found zoo alive until the return.
  std::shared_ptr<ModelZooLocal> zoo = m_localZoos[key].lock();
  if (!zoo) {
    zoo = std::make_shared<ModelZooLocal>(key, m_supportCheck);
    m_localZoos[key] = zoo;
  }
  return zoo;
}

std::shared_ptr<ModelZooCloud> ModelZooKeeper::cloudZooGet() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_cloudZoo)
    m_cloudZoo = std::make_shared<ModelZooCloud>(kCloudZooTimeout_s, kCloudZooCacheLimit, m_supportCheck);
  return m_cloudZoo;
}

std::shared_ptr<ModelParamsRw> ModelZooKeeper::modelInfoGet(const nlohmann::json& request,
                                                            const std::shared_ptr<ModelZooLocal>& localZoo,
                                                            const std::shared_ptr<ModelZooCloud>& cloudZoo,
                                                            const CloudFetchBounds& bounds) {
  if (!request.is_object() || !request.contains("name"))
    QV_ERROR(ErrorCode::IncorrectParameter, "Model name in not specified");
  const std::string name = request.at("name").get<std::string>();
  // Static and const like the request's own member, so the conditional below binds to either one
  // without copying JSON.
  static const nlohmann::json noOverrides = nlohmann::json::object();
  const auto config = request.find("config");
  const ModelParamsReadAccess overrides(config != request.end() ? *config : noOverrides);
  switch (modelNameKindGet(name)) {
    case 0:
      if (!localZoo)
        QV_ERROR(ErrorCode::IncorrectApiUsage, "No local model zoo to look up model " + textQuote(name));
      return localZoo->modelInfoGet(name, overrides);
    case 1:
      if (!cloudZoo)
        QV_ERROR(ErrorCode::IncorrectApiUsage, "No cloud model zoo to look up model " + textQuote(name));
      // A server never runs a cached copy without asking the cloud whether it is current.
      return cloudZoo->modelInfoGet(name, overrides, false, true, bounds);
    default:
      QV_ERROR(ErrorCode::IncorrectParameter, "Ill-formed model name (neither local, nor cloud): " + textQuote(name));
  }
}

nlohmann::json zooManage(ModelZooKeeper& keeper, const nlohmann::json& request) {
  nlohmann::json result;
  if (!request.is_object())
    return result;
  if (request.contains("rescan")) {
    // Held until the caches are cleared, so localZooGet and cloudZooGet wait for the whole rescan.
    std::lock_guard<std::mutex> guard(keeper.m_mutex);
    std::string failures;
    size_t failed = 0;
    size_t held = 0;
    for (auto item = keeper.m_localZoos.begin(); item != keeper.m_localZoos.end();) {
      const std::shared_ptr<ModelZooLocal> zoo = item->second.lock();
      if (!zoo) {
        item = keeper.m_localZoos.erase(item);
        continue;
      }
      ++held;
      // One zoo's vanished folder must not keep the others from their new files.
      try {
        zoo->rescanModelZooDir();
      } catch (const std::exception& e) {
        // The count is raised after the comparison, so the first failure gets no separator: "'a':
        // x; 'b': y".
        failures += std::string(failed++ == 0 ? "" : "; ") + "'" + item->first + "': " + e.what();
      }
      ++item;
    }
    // Agents and label dictionaries made from the old files would otherwise keep serving them.
    keeper.m_agentCache.cacheClear();
    if (keeper.m_agentCache.labelsClear)
      keeper.m_agentCache.labelsClear();
    // Raised only now, because the zoos that did succeed already serve new tables and need the
    // caches cleared. A "cache_dump" in the same request then goes unanswered.
    if (failed != 0)
      QV_ERROR(ErrorCode::OperationFailed, "Model zoo rescan failed for " + std::to_string(failed) + " of " +
                                               std::to_string(held) + (held == 1 ? " zoo: " : " zoos: ") + failures);
  }
  if (request.contains("cache_dump"))
    result = keeper.m_agentCache.cacheDump();
  return result;
}

}  // namespace QV
