// The process-wide core system: the owner of the device inventory with the plug-ins, the agent
// cache, the model-zoo holder, the server status reporter and the task runner with the shared
// thread pool.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "qv_agent_cache.h"
#include "qv_class_labels.h"
#include "qv_platform.h"
#include "qv_resource_allocator.h"
#include "qv_server_status_reporter.h"
#include "qv_server_zoo.h"
#include "qv_task_runner.h"

namespace QV {

// The system lives exactly as long as somebody holds a reference from instance(); the last
// reference tears it down in reverse member order, plug-ins included, and the next instance()
// builds a fresh one.
//
// The teardown joins the system's own threads and unloads the plug-ins, so it never runs on such
// a thread: a last reference dropped on a thread marked by qv_core_thread_marks.h (pool workers,
// the planner, plug-in threads inside host callbacks) hands the teardown to a thread of its own.
// A system is never built while the previous one is still being torn down.
//
// A forked child's copy of the system is left alone, also by the child's last reference: its
// threads are the parent's, and its plug-ins and locks serve them. A child that asks for the
// system gets one of its own.
class CoreSystem {
 public:
  // The current system, built on demand; never empty (a failing construction raises and leaves
  // nothing behind). Waits for a teardown in progress; on a marked thread, which that teardown
  // may be waiting for, it raises OperationFailed instead.
  static std::shared_ptr<CoreSystem> instance();

  ~CoreSystem() = default;
  CoreSystem(const CoreSystem&) = delete;
  CoreSystem& operator=(const CoreSystem&) = delete;

  // The allocator's system information.
  nlohmann::json systemInfo() { return allocator.systemInfo(); }

  // Built in this order, destroyed in the reverse one: no pool task, ping or agent still runs
  // when the plug-ins are unloaded.
  CoreResourceAllocator allocator;
  CoreAgentCache agentCache;
  ModelZooKeeper zooKeeper{[this](const ModelParamsReadAccess& params) { return allocator.modelSupportCheck(params); },
                           {[this] { agentCache.cacheClear(std::string()); }, [this] { return agentCache.cacheDump(); },
                            [] { ClassLabelsRegistry::instance().clear(); }}};
  CoreServerStatusReporter statusReporter{[this] { return allocator.systemInfo(); }};
  CoreTaskRunner taskRunner;

 private:
  CoreSystem();

  // The deleter of every reference handed out.
  static void release(CoreSystem* system);
  static void teardown(CoreSystem* system);

  const Platform::ProcessOrigin m_origin;
};

}  // namespace QV
