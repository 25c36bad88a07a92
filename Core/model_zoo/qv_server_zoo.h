// The process's holder of model zoos (one local zoo per directory and the one cloud zoo, made on
// first use), the resolution of a client's model request to a runnable collection, the
// classification of model names by the zoo that serves them, and the zoo management command.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "qv_model_parameters.h"
#include "qv_model_zoo_base.h"

namespace QV {

// 0: a local zoo model (the name holds no '/'); 1: a cloud zoo model, organisation/zoo/model
// (exactly two '/', parts may be empty); -1: ill-formed (empty, one '/', three or more).
int modelNameKindGet(const std::string& name);

class ModelZooLocal;
class ModelZooCloud;

// What the management command asks of the agent cache: drop every cached agent, and its report;
// and of the label registry: forget every label dictionary read (may be empty).
struct AgentCacheCommands {
  std::function<void()> cacheClear;
  std::function<nlohmann::json()> cacheDump;
  std::function<void()> labelsClear;
};

// Lock order: the keeper's mutex, then a zoo's own mutex, then the agent cache's.
class ModelZooKeeper {
 public:
  // Empty: no zoo yet; touches no file and no network. Every zoo it makes asks supportCheck;
  // zooManage uses agentCache. The owner keeps both valid while the keeper or a zoo it made is
  // used (the core system: its allocator and agent cache outlive its keeper, and servers that
  // hold a zoo hold the system too).
  ModelZooKeeper(ModelSupportCheck supportCheck, AgentCacheCommands agentCache)
      : m_supportCheck(std::move(supportCheck)), m_agentCache(std::move(agentCache)) {}
  // Drops the zoos it holds; servers that still hold one keep it alive.
  ~ModelZooKeeper() = default;
  ModelZooKeeper(const ModelZooKeeper&) = delete;
  ModelZooKeeper& operator=(const ModelZooKeeper&) = delete;

  // The local zoo of this directory text ("" and "." are one zoo; "models" and "./models" are
  // two), made empty when no one holds one: the caller scans it with rescanModelZooDir. The
  // keeper holds it only as long as someone else does (the servers made for that directory).
  std::shared_ptr<ModelZooLocal> localZooGet(const std::string& directory);

  // The process's cloud zoo (30 s per request, a 1 GiB cache), made on first request.
  std::shared_ptr<ModelZooCloud> cloudZooGet();

  // Resolves a request {"name": ..., "config": overrides} to a new collection owned by the caller:
  // a name without '/' through the local zoo, organisation/zoo/model through the cloud zoo (which
  // always asks the cloud whether its cached copy is current; the result keeps the model's cache
  // folder locked while it lives). Raises IncorrectParameter for a request without a name, an
  // ill-formed name or a model the zoo does not have; the JSON library's type error for a name
  // that is not a string. Touches no keeper state.
  // bounds: what a cloud model's request may take of the cloud (ModelZooCloud::modelInfoGet).
  static std::shared_ptr<ModelParams<ModelParamsWriteAccess, 0>> modelInfoGet(
      const nlohmann::json& request, const std::shared_ptr<ModelZooLocal>& localZoo,
      const std::shared_ptr<ModelZooCloud>& cloudZoo, const CloudFetchBounds& bounds = CloudFetchBounds());

 private:
  friend nlohmann::json zooManage(ModelZooKeeper& keeper, const nlohmann::json& request);

  const ModelSupportCheck m_supportCheck;
  const AgentCacheCommands m_agentCache;
  std::map<std::string, std::weak_ptr<ModelZooLocal>> m_localZoos;  // by directory text
  std::shared_ptr<ModelZooCloud> m_cloudZoo;
  std::mutex m_mutex;  // guards both
};

// The management command of the task servers (local peers only; they check). Only the presence of
// the members counts: "rescan" rescans every local zoo someone holds, each on its own, in the
// order of their directory texts, then drops every cached agent and label dictionary;
// "cache_dump" answers with the agent cache's report. Null when the request is not an object or
// asks for no report. A rescan that fails leaves its zoo's table as it was, the others go on;
// then, after the caches are cleared, raises OperationFailed "Model zoo rescan failed for <n> of
// <m> zoos: '<directory>': <error>; ..." naming each failed zoo.
nlohmann::json zooManage(ModelZooKeeper& keeper, const nlohmann::json& request);

}  // namespace QV
