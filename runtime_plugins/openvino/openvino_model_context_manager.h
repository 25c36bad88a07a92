// The compiled models of one OpenVINO device: (model path, model parameters, identity of the
// model's files) become a ready ModelCacheEntry (compiled model, input and output metadata, a pool
// of infer requests), compiled only from files that still have that identity. Up to ten entries
// stay loaded, least recently used evicted first, so that switching between a few models costs no
// recompilation; the entries of a path's replaced versions go once no agent holds them.
#pragma once

#include <condition_variable>
#include <functional>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <openvino/openvino.hpp>

#include "qv_model_parameters.h"
#include "qv_tensor_structs.h"

namespace QV {

// The files OpenVINO reads for the model at modelPath, in the order of their identity
// (modelFilesIdentityGet): an IR's weights beside it under the same name, an ONNX model's
// external data files (their locations relative to its folder); the other formats are one file.
std::vector<std::string> openVinoModelFilesGet(const std::string& modelPath);

// One compiled model with its infer-request pool. Everything but the pool is fixed once the
// entry is initialised and read without a lock.
//
// An entry is never destroyed on a thread that runs one of its requests' completions: the
// request's destructor waits for that completion to return, for ever on its own thread. The
// completion marks its thread (CompletionScope) and an entry whose last reference goes there (the
// handler evicted it or was shut down while the frame was on its way back) is destroyed on a
// detached thread of its own ("QVModelRelease"), which waits for the completion's end inside
// OpenVINO. Those releases are each process's (a forked child forgets the parent's); the exit
// waits up to 2500 ms for the ones under way, so that none runs inside OpenVINO while its
// libraries end.
class ModelCacheEntry {
 public:
  // Marks the calling thread as running a completion while it lives.
  class CompletionScope {
   public:
    CompletionScope();
    ~CompletionScope();
    CompletionScope(const CompletionScope&) = delete;
    CompletionScope& operator=(const CompletionScope&) = delete;

   private:
    bool outer;
  };
  // A new, empty entry owned by the deleter above.
  static std::shared_ptr<ModelCacheEntry> create();
  // Entries handed to a release thread that have not been destroyed yet.
  static size_t releasesPendingGet();

  struct InputInfo {
    ov::Output<const ov::Node> port;
    ov::element::Type elementType;
    QVType qvType;
  };
  struct OutputInfo {
    ov::Output<const ov::Node> port;
    std::vector<size_t> shape;  // empty for a dynamic output
    ov::Shape ovShape;
    ov::element::Type elementType;
    QVType qvType;
    std::string name;  // the port's name, else the decimal text of (input count + output index)
    size_t byteSize;   // 0 for a dynamic output
  };

  ModelCacheEntry() = default;
  ModelCacheEntry(const ModelCacheEntry&) = delete;
  ModelCacheEntry& operator=(const ModelCacheEntry&) = delete;

  // Reads the ports of compiledModel; an element type without a QVType fails the entry.
  // The names init_metadata, init_pool, get_request, return_request, request_at and wait_for_idle
  // are kept as callers know them; not to be renamed.
  void init_metadata();
  // Creates OPTIMAL_NUMBER_OF_INFER_REQUESTS requests (at least one).
  void init_pool();

  // Index of an idle request, the one returned last first; waits while all are busy. Only the
  // owning handler thread calls it (and wait_for_idle), so one waiter at most.
  size_t get_request();
  // Gives a request back; any thread (completions run on OpenVINO's threads).
  void return_request(size_t index);
  // Raises OperationFailed for an index outside the pool.
  ov::InferRequest& request_at(size_t index);
  // Waits until every request is idle.
  void wait_for_idle();
  // Whether every request is idle now.
  bool idleGet();

  ov::CompiledModel compiledModel;

  const std::vector<InputInfo>& inputsGet() const { return inputs; }
  const std::vector<OutputInfo>& outputsGet() const { return outputs; }
  bool dynamicOutputsGet() const { return dynamicOutputs; }
  size_t staticOutputBytesGet() const { return staticOutputBytes; }
  size_t poolSizeGet() const { return poolSize; }

 private:
  std::mutex mutex;  // guards freeIndices
  std::condition_variable requestReturned;
  std::vector<ov::InferRequest> requests;
  std::vector<size_t> freeIndices;  // a stack
  size_t poolSize = 0;
  std::vector<InputInfo> inputs;
  std::vector<OutputInfo> outputs;
  bool dynamicOutputs = false;
  size_t staticOutputBytes = 0;
};

// Used only by its handler's thread: no lock.
class OpenVinoModelContextManager {
 public:
  static constexpr size_t kCapacity = 10;

  // Whether a live agent holds this version of a model (AsyncRuntimeBase::modelVersionHeld).
  using VersionHeld = std::function<bool(const std::string& modelPath, const std::string& identity)>;

  // deviceName: the concrete OpenVINO device ("CPU", "GPU.0", ...). A null core raises.
  // versionHeld: when given, a model compiled for a version of its files drops the idle entries
  // of the same path whose version no agent holds (none can run again). compiled: run after
  // each model compiled or imported (OpenVINO may have added to its compiled-model cache).
  OpenVinoModelContextManager(std::string deviceName, std::shared_ptr<ov::Core> core,
                              VersionHeld versionHeld = VersionHeld(), std::function<void()> compiled = {});
  OpenVinoModelContextManager(const OpenVinoModelContextManager&) = delete;
  OpenVinoModelContextManager& operator=(const OpenVinoModelContextManager&) = delete;

  // The entry for the model with these parameters and file identity (of the agent's
  // configure), compiled (or imported) on a miss; may evict
  // the least recently used entry first, waiting for its requests in flight. A failure caches
  // nothing for the key, so the next frame tries again.
  // The names getModel, buildOpenVinoConfig and createModelCacheEntry are kept as callers know
  // them; not to be renamed.
  std::shared_ptr<ModelCacheEntry> getModel(std::string_view modelPath, const ModelParamsReadAccess& params,
                                            const std::string& modelIdentity = std::string());

  // modelPath + "|" + Checksum + "|" + the compact, key-sorted ExtraDeviceParams ("{}" when
  // absent), then "|" + the identity of the model's files when given: what decides whether two
  // frames can share a compiled model.
  std::string generateCacheKey(std::string_view modelPath, const ModelParamsReadAccess& params,
                               const std::string& modelIdentity = std::string()) const;
  // PERFORMANCE_HINT THROUGHPUT plus the OpenVINO options of ExtraDeviceParams.
  ov::AnyMap buildOpenVinoConfig(const ModelParamsReadAccess& params) const;
  static bool extractBoolParam(const nlohmann::json& object, const std::string& key);
  static int extractUintParam(const nlohmann::json& object, const std::string& key);
  // A model file is read whole into memory (never mapped: a file rewritten in place would leave
  // the compiled model's pages without backing) and compiled from what was read. With a
  // compiled-model cache folder (the core's CACHE_DIR) the compiled model is kept there under a
  // name made of its files' contents, device, configuration and OpenVINO build, and a later load
  // of the same contents imports that blob, mapped, without reading the model: blobToWrite, when
  // given, receives the path a fresh compilation is to be written to (empty: none), which the
  // caller does once the files are known to be the ones read.
  ov::CompiledModel compileOrImportModel(std::string_view modelPath, const ov::AnyMap& config,
                                         std::string* blobToWrite = nullptr);
  // With a modelIdentity the files are checked against it before and after OpenVINO reads them:
  // a mismatch raises InconsistentData naming the file that changed.
  std::shared_ptr<ModelCacheEntry> createModelCacheEntry(std::string_view modelPath, const ov::AnyMap& config,
                                                         const std::string& modelIdentity = std::string());
  void logModelProperties(const ov::CompiledModel& model);

  size_t cacheSizeGet() const { return lruList.size(); }

 private:
  struct CacheNode {
    std::string modelPath;
    std::string key;
    std::shared_ptr<ModelCacheEntry> entry;
    std::string modelIdentity;
  };
  using NodeIterator = std::list<CacheNode>::iterator;

  void touch(NodeIterator node);
  void evict(NodeIterator node);
  // Drops the idle entries of modelPath of another identity than the newest, which no agent holds.
  void olderVersionsDrop(const std::string& modelPath, const std::string& newest);

  std::string deviceName;
  std::shared_ptr<ov::Core> core;
  VersionHeld versionHeld;
  std::function<void()> compiled;
  std::list<CacheNode> lruList;  // most recently used first
  std::unordered_map<std::string, NodeIterator> index;
  size_t lastParamsHash = 0;
  std::shared_ptr<ModelCacheEntry> lastEntry;
  std::string lastKey;
};

}  // namespace QV
