// The process's holder of model zoos (one local zoo per directory and the one cloud zoo, made on
// first use) and the classification of model names by the zoo that serves them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace QV {

// 0: a local zoo model (the name holds no '/'); 1: a cloud zoo model, organisation/zoo/model
// (exactly two '/', parts may be empty); -1: ill-formed (empty, one '/', three or more).
int modelNameKindGet(const std::string& name);

class ModelZooLocal;
class ModelZooCloud;

class ModelZooKeeper {
 public:
  // Empty: no zoo yet; touches no file and no network.
  ModelZooKeeper() = default;
  // Drops the zoos it holds, their locks and caches with them.
  ~ModelZooKeeper() = default;
  ModelZooKeeper(const ModelZooKeeper&) = delete;
  ModelZooKeeper& operator=(const ModelZooKeeper&) = delete;

 private:
  std::map<std::string, std::shared_ptr<ModelZooLocal>> m_localZoos;  // by directory text
  std::shared_ptr<ModelZooCloud> m_cloudZoo;
  std::mutex m_mutex;  // guards both
};

}  // namespace QV
