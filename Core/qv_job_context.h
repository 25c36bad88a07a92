// The core's parts that a job works with, handed to it by whoever makes the job rather than
// looked up by the job itself.
#pragma once

#include <memory>

namespace QV {

class CoreAgentCache;
class CoreResourceAllocator;
class CoreSimulatedDevice;
class MicroThreadPool;

// Non-owning. The references are valid while the core system that holds these parts lives: the
// owner of a job keeps a system reference until the job's finish has returned (see
// qv_pipeline_processor.h), so nothing the job runs meets a destroyed part. The pool and the
// simulated device are weak so that a job used past that point finds them gone and refuses
// frames instead of reaching freed memory. Made by CoreTaskRunner::jobContextGet.
struct CoreJobContext {
  CoreResourceAllocator& allocator;
  CoreAgentCache& agentCache;
  std::weak_ptr<MicroThreadPool> pool;
  std::weak_ptr<CoreSimulatedDevice> simulatedDevice;
};

}  // namespace QV
