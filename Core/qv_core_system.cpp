#include "qv_core_system.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "qv_core_thread_marks.h"
#include "qv_error_handling.h"

namespace QV {

namespace {

// Never holds a strong reference. Every member is read and written under the mutex.
struct InstanceHolder {
  std::weak_ptr<CoreSystem> current;
  // The system built last until its teardown has ended: a system whose references are gone but
  // whose teardown has not finished is still there.
  CoreSystem* alive = nullptr;
  // Recursive: a reference that cannot be made while the holder is locked is released at once,
  // on the same thread.
  std::recursive_mutex mutex;
  std::condition_variable_any released;
  std::thread reaper;  // the teardown handed over by a marked thread

  ~InstanceHolder() {
    if (reaper.joinable())
      reaper.join();
  }
};

// Each process its own: a forked child's copy may be locked by a thread of the parent and would
// hand out the parent's system.
InstanceHolder& holderGet() {
  static Platform::ProcessLocal<InstanceHolder> holder;
  return holder.get();
}

}  // namespace

CoreSystem::CoreSystem() : allocator(0), agentCache(allocator), taskRunner(allocator, agentCache) {}

std::shared_ptr<CoreSystem> CoreSystem::instance() {
  InstanceHolder& holder = holderGet();
  // The weak pointer is read under the lock only: its two words are written under it, and a read
  // beside a write could hand out a system being replaced or touch a freed control block.
  std::unique_lock<std::recursive_mutex> lock(holder.mutex);
  if (std::shared_ptr<CoreSystem> system = holder.current.lock())
    return system;
  if (holder.alive != nullptr) {
    if (coreThreadIsMarked())
      QV_ERROR(ErrorCode::OperationFailed, "The core system is being shut down");
    holder.released.wait(lock, [&holder] { return holder.alive == nullptr; });
    if (std::shared_ptr<CoreSystem> system = holder.current.lock())
      return system;
  }
  // A reaper that handed over its system has finished by now.
  if (holder.reaper.joinable())
    holder.reaper.join();
  std::shared_ptr<CoreSystem> system(new CoreSystem(), &CoreSystem::release);
  holder.alive = system.get();
  holder.current = system;
  return system;
}

void CoreSystem::release(CoreSystem* system) {
  if (!system->m_origin.isHere())
    return;  // the parent's, copied by a fork: its threads and plug-ins are not this process's
  if (coreThreadIsMarked()) {
    InstanceHolder& holder = holderGet();
    std::lock_guard<std::recursive_mutex> lock(holder.mutex);
    if (holder.reaper.joinable())
      holder.reaper.join();
    try {
      holder.reaper = std::thread([system] { teardown(system); });
      return;
    } catch (const std::system_error&) {
      // No thread to hand over to: tearing down here is the only way left.
    }
  }
  teardown(system);
}

void CoreSystem::teardown(CoreSystem* system) {
  delete system;
  InstanceHolder& holder = holderGet();
  {
    std::lock_guard<std::recursive_mutex> lock(holder.mutex);
    if (holder.alive == system)
      holder.alive = nullptr;
  }
  holder.released.notify_all();
}

}  // namespace QV
