// The agent cache: keeps runtime agents alive between jobs, and serves requests for agents
// through one planning thread in the order the device types' concurrency modes allow.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "qv_runtime_device_descriptor.h"

namespace QV {

class CoreResourceAllocator;

// Callers queue a request and block on it; the planner ("QVAgentCachePlanner") serves one
// request at a time, making a new agent (after evicting idle agents while the process's private
// memory is at or above the budget) or handing out a cached one. The caller then locks the
// devices and configures a new agent on its own thread: the planner never takes a device lock.
//
// Lock order: the cache mutex, then a request's mutex (the planner, while it serves). An
// acquirer never holds both: it queues its request under the cache mutex alone, then waits on
// the request's condition under the request's mutex. Device locks are
// taken with neither held. The keeper's and a zoo's mutexes come before the cache mutex
// (zooManage).
class CoreAgentCache {
 public:
  // One loaded model on one set of devices.
  struct CacheKey {
    std::string agentType;
    std::string deviceType;
    uint64_t deviceMask = 0;  // bit i: device i of the type
    size_t hash = 0;          // the model and its key parameters

    bool operator<(const CacheKey& other) const;
    bool operator==(const CacheKey& other) const;
    bool operator!=(const CacheKey& other) const { return !(*this == other); }
  };

  struct CacheEntry {
    std::shared_ptr<RuntimeAgentIf> agent;
    int32_t useCount = 0;  // acquisitions holding the agent now
    std::string modelPath;
    std::chrono::steady_clock::time_point lastUse;  // creation or last release
  };

  // One pending acquisition, shared by its caller and the planner.
  struct CacheRequest {
    CacheKey key;
    DeviceTypeIndex deviceTypeIndex;
    RuntimeDeviceType deviceType;
    std::string modelPath;
    int32_t job = 0;
    size_t eagerBatchSize = 0;
    std::mutex mutex;  // guards the fields below
    std::condition_variable condition;
    bool cancelled = false;  // the caller gave up
    std::shared_ptr<RuntimeAgentIf> agent;
    bool configureNeeded = false;  // the agent was made for this request
    std::string error;
  };

  // The requests served last on one (device type, device mask) pair.
  struct BatchState {
    CacheKey key{"DUMMY", "DUMMY", 0, 0};
    size_t servedInRow = 0;
    int32_t job = 0;
  };

  explicit CoreAgentCache(CoreResourceAllocator& allocator);
  // Stops the planner and drops every cached agent; plug-in agents are freed through their
  // plug-ins, which are still loaded.
  ~CoreAgentCache();
  CoreAgentCache(const CoreAgentCache&) = delete;
  CoreAgentCache& operator=(const CoreAgentCache&) = delete;

  // The agent for key, locked (concurrency mode 0) and configured; null when timeout_ms
  // (negative: without limit) passed before the planner served the request. The planner is
  // woken when the queue holds at least wakeThreshold requests. Raises the creation's failure
  // (OperationFailed), a device lock time-out (Timeout) or the configuration's failure.
  std::shared_ptr<RuntimeAgentIf> agentAcquire(int job, const CacheKey& key, const nlohmann::json& params,
                                               const std::string& modelPath, double timeout_ms, int wakeThreshold);

  // Gives one acquisition of key back and unlocks its devices; false when the key has no entry
  // (evicted meanwhile). Must run on the thread that acquired.
  bool agentRelease(const CacheKey& key, bool wakePlanner);

  // {"TotalSystemMemory_MB", "CurrentlyUsedMemory_MB", "AgentCacheSize", "AgentList"}.
  nlohmann::json cacheDump();

  // Drops the cached agents whose model file has the file name of modelPath, or every one for
  // the empty path. Agents that running jobs hold live on until released; their release then
  // finds no entry.
  void cacheClear(const std::string& modelPath);

  // Bytes the cache lets the process use before it evicts; 0 until the first acquisition.
  uint64_t budgetGet() const { return m_budget.load(); }

 private:
  // What a served request hands its caller, read under the request's mutex.
  struct Served {
    std::shared_ptr<RuntimeAgentIf> agent;  // null: the time-out passed first
    bool configureNeeded = false;
  };

  void plannerStart();
  // Queues the request for the planner, waking it at wakeThreshold queued requests, and waits
  // for it; one not served within timeout_ms is cancelled. Raises the planner's error.
  Served requestServe(const std::shared_ptr<CacheRequest>& request, double timeout_ms, int wakeThreshold);
  void planningThread();
  std::shared_ptr<CacheRequest> mostSuitableRequestGet();
  int requestScoreGet(const CacheRequest& request, const std::map<size_t, uint64_t>& pending);
  std::shared_ptr<RuntimeAgentIf> agentGet(CacheRequest& request);
  void garbageCollect();
  void plannerWake();

  std::atomic<uint64_t> m_budget{0};
  CoreResourceAllocator& m_allocator;
  std::deque<std::shared_ptr<CacheRequest>> m_queue;  // in arrival order
  // Guards everything here. Recursive because agents are made and destroyed while it is held
  // (agentGet, garbageCollect, cacheClear), which runs plug-in code; a plug-in that comes back
  // into the cache from there on the same thread must not deadlock. No path of this file takes
  // it twice.
  std::recursive_mutex m_mutex;
  std::condition_variable_any m_plannerCondition;
  std::thread m_planner;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_stopRequested{false};
  std::map<CacheKey, CacheEntry> m_agents;
  std::map<std::pair<size_t, uint64_t>, BatchState> m_batches;
};

// Memory limit of the cache: the physical memory, or QV_MEMORY_LIMIT_BYTES (decimal, optional
// K, M or G suffix) clamped to at least 1 GiB and at most the physical memory.
uint64_t memoryLimitGet();

// Private bytes of the process now.
uint64_t processMemoryUsageGet();

}  // namespace QV
