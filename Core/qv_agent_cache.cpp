/*
 * Shares runtime agents between jobs and decides which waiting request gets a device next. A
 * caller queues a request and sleeps on the request's own condition; one planning thread picks
 * requests by score, finds or creates their agents, and wakes the callers, which then lock the
 * device and configure a new agent themselves. The queue, the agent map and the batch counts are
 * shared under the cache mutex, which is taken before a request's mutex and not after it. A
 * release lowers the use count and wakes the planner, and idle agents are evicted, oldest use
 * first, when a new one is needed and memory use has reached the budget.
 */
#include "qv_agent_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "qv_core_thread_marks.h"
#include "qv_error_handling.h"
#include "qv_model_parameters.h"
#include "qv_platform.h"
#include "qv_resource_allocator.h"
#include "qv_settings.h"
#include "qv_thread_start.h"
#include "qv_trace.h"
#include "qv_wait_deadline.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(CoreAgentCache);

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string hexText(uint64_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

// Mask and hash are both in hexadecimal: mask 10 and hash 255 read as "agent/device:a, ff".
std::string requestDescription(const CoreAgentCache::CacheRequest& request) {
  return request.key.agentType + "/" + request.key.deviceType + ":" + hexText(request.key.deviceMask) + ", " +
         hexText(request.key.hash);
}

// Masks 3 and 6 share bit 1 and overlap; 1 and 6 share no bit.
bool masksOverlap(uint64_t a, uint64_t b) { return (a & b) != 0; }

// Stops at the largest 64-bit value instead of losing high bits: with shift 30, values up to 2^34
// - 1 are shifted and 2^34 already saturates. The shift must stay below 64.
uint64_t shiftSaturated(uint64_t value, unsigned shift) {
  return value > (~uint64_t{0} >> shift) ? ~uint64_t{0} : value << shift;
}

// "%Y-%m-%d %H:%M:%S" local time of a steady-clock moment, in whole seconds.
std::string timestampText(Clock::time_point moment) {
  // A steady clock has no calendar date, so the moment's distance from now is applied to the wall
  // clock: a moment 5 s ago becomes the wall time of 5 s ago. A wall clock set differently later
  // changes the text for the same moment.
  const auto wall = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(moment - Clock::now());
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  std::tm parts{};
  if (!Platform::localTimeGet(seconds, parts))
    return std::string();
  char text[64];
  const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(text, length);
}

}  // namespace

// Compares the fields in turn, using the same four as operator==, so two keys of which neither is
// smaller are equal and share one cache entry.
bool CoreAgentCache::CacheKey::operator<(const CacheKey& other) const {
  if (agentType != other.agentType)
    return agentType < other.agentType;
  if (deviceType != other.deviceType)
    return deviceType < other.deviceType;
  if (deviceMask != other.deviceMask)
    return deviceMask < other.deviceMask;
  return hash < other.hash;
}

bool CoreAgentCache::CacheKey::operator==(const CacheKey& other) const {
  return agentType == other.agentType && deviceType == other.deviceType && deviceMask == other.deviceMask &&
         hash == other.hash;
}

// The limit is the physical memory, which QV_MEMORY_LIMIT_BYTES can lower but not raise. "2G"
// gives 2147483648 bytes, while "512M" is lifted to the floor of 1 GiB. Where physical memory is
// itself below 1 GiB, the final minimum still wins.
uint64_t memoryLimitGet() {
  uint64_t limit = Platform::physicalMemoryGet();
  if (limit == 0)
    limit = kGiB;
  const std::string text = Platform::envGet("QV_MEMORY_LIMIT_BYTES");
  if (text.empty())
    return limit;
  char* end = nullptr;
  // Text without leading digits parses as 0 and so ends at the 1 GiB floor. Only the one character
  // after the digits is looked at, so "2GB" equals "2G".
  uint64_t value = std::strtoull(text.c_str(), &end, 10);
  const char suffix = end != nullptr ? *end : '\0';
  if (suffix == 'G' || suffix == 'g')
    value = shiftSaturated(value, 30);
  else if (suffix == 'K' || suffix == 'k')
    value = shiftSaturated(value, 10);
  else if (suffix == 'M' || suffix == 'm')
    value = shiftSaturated(value, 20);
  if (value <= kGiB)
    value = kGiB;
  return std::min(value, limit);
}

uint64_t processMemoryUsageGet() { return Platform::processPrivateBytesGet(); }

CoreAgentCache::CoreAgentCache(CoreResourceAllocator& allocator) : m_allocator(allocator) {}

CoreAgentCache::~CoreAgentCache() {
  QV_TRACE_SCOPE(CoreAgentCache, "CoreAgentCache::destructor", Basic);
  {
    // The planner holds this mutex from its check of the flag until it waits, so the flag is set
    // either before the check or once the planner can hear the notification. Without the mutex the
    // wake-up could fall in between and the join would hang.
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_stopRequested = true;
  }
  m_plannerCondition.notify_one();
  if (m_planner.joinable())
    m_planner.join();
  // The plug-ins are still loaded: their agents are freed through them here.
  m_agents.clear();
  // Cleared after the join, when the planner can no longer touch these members.
  m_batches.clear();
  m_queue.clear();
}

// Takes no mutex. A caller finishes its change under the cache mutex first; otherwise the pass it
// triggers could run before the change and miss it.
void CoreAgentCache::plannerWake() { m_plannerCondition.notify_one(); }

// Must be called without the cache mutex held: the wait below gives up one level of the recursive
// mutex, and the new thread needs it free to report that it has started.
void CoreAgentCache::plannerStart() {
  QV_TRACE_SCOPE(CoreAgentCache, "CoreAgentCache::constructor", Basic);
  std::unique_lock<std::recursive_mutex> lock(m_mutex);
  // Several first callers can arrive together; checked under the mutex, only one of them starts
  // the thread. If starting it throws, the thread stays unjoinable and the next call tries again.
  if (!m_planner.joinable()) {
    // A budget of 0 counts as not yet set, so a value that is already there takes precedence over
    // the setting and the computed one.
    if (m_budget.load() == 0) {
      if (const std::optional<uint64_t> bytes = Settings::load().unsignedGet(kSettingCacheMemoryBytes)) {
        m_budget = *bytes;
      } else {
        // A process that already uses more than half the limit has no room left: 0, not a
        // wrapped-around budget that would never evict.
        const uint64_t half = memoryLimitGet() / 2;
        // With a limit of 16 GiB and 3 GiB in use, the budget is 8 - 3 = 5 GiB; with 9 GiB in use
        // it is 0, and garbageCollect then drops every idle agent it considers.
        const uint64_t usage = processMemoryUsageGet();
        m_budget = half > usage ? half - usage : 0;
      }
    }
    m_planner =
        threadStart("the agent cache's planning thread (\"QVAgentCachePlanner\")", [this] { planningThread(); });
  }
  // Also a second starter waits: its request must not be queued before the planner listens.
  m_plannerCondition.wait(lock, [this] { return m_started.load(); });
}

// Returns null only when the queue wait runs out; other failures are raised. On success the device
// lock is still held and the agent counted as in use, and agentRelease undoes both, so each
// returned agent needs exactly one release.
std::shared_ptr<RuntimeAgentIf> CoreAgentCache::agentAcquire(int job, const CacheKey& key,
                                                            const nlohmann::json& params,
                                                            const std::string& modelPath, double timeout_ms,
                                                            int wakeThreshold) {
  QV_TRACE_SCOPE(CoreAgentCache, "CoreAgentCache::agentAcquire", Basic, "UID = %llX, %s/%s:%02llX, hash = %016zX, %s",
                 static_cast<unsigned long long>(job), key.agentType.c_str(), key.deviceType.c_str(),
                 static_cast<unsigned long long>(key.deviceMask), key.hash, modelPath.c_str());
  if (!m_started.load())
    plannerStart();

  const ModelParamsReadAccess access(params);
  auto request = std::make_shared<CacheRequest>();
  request->key = key;
  request->deviceTypeIndex = m_allocator.deviceTypeIndexGet(key.agentType, key.deviceType);
  request->deviceType = m_allocator.deviceTypeInfoGet(request->deviceTypeIndex);
  request->modelPath = modelPath;
  request->job = job;
  // This caps how many requests in a row one job can have favoured for a device, whatever its
  // model asks for.
  request->eagerBatchSize = std::min(access.EagerBatchSize_get(0), kEagerBatchSizeMax);

  const Served served = requestServe(request, timeout_ms, wakeThreshold);
  if (!served.agent)
    return nullptr;
  const std::shared_ptr<RuntimeAgentIf>& agent = served.agent;
  const bool configureNeeded = served.configureNeeded;

  bool locked = false;
  try {
    // Being served by the planner does not lock the device. The full timeout_ms is passed again
    // here, not what the queue wait left of it.
    locked = m_allocator.deviceLock(request->deviceTypeIndex, key.deviceMask, timeout_ms);
    if (!locked) {
      std::ostringstream timeout;
      timeout << timeout_ms;
      QV_ERROR(ErrorCode::Timeout, "Fail to lock device type " + key.deviceType + ", group 0x" +
                                       hexText(key.deviceMask) + " during " + timeout.str() + " ms");
    }
    // Set only for the request whose agent agentGet has just created; an agent found in the cache
    // is not configured again. This runs in the caller's thread, so a slow configure does not hold
    // up the planner.
    if (configureNeeded) {
      QV_TRACE_SCOPE(CoreAgentCache, "CoreAgentCache::agentAcquire : configure", Detailed, "%s", modelPath.c_str());
      // Agents with the AsyncAgent flag get the parameters as they came; for the others the key's
      // device mask is written in first, so that they use the devices the planner chose them for.
      if ((request->deviceType.flags & AsyncAgent) != 0) {
        agent->configure(access);
      } else {
        ModelParams<ModelParamsWriteAccess, 0> copy(params);
        copy.DeviceMask_set(key.deviceMask, 0);
        agent->configure(copy);
      }
    }
    return agent;
  } catch (...) {
    // A lock that was never obtained must not be released, as another job may hold it.
    if (locked)
      m_allocator.deviceUnlock(request->deviceTypeIndex, key.deviceMask);
    {
      // The entry goes whether locking or configuring failed, so a later request creates a new
      // agent instead of finding one that may never have been configured.
      std::lock_guard<std::recursive_mutex> guard(m_mutex);
      m_agents.erase(key);
    }
    // The dropped entry no longer marks the device as in use, so requests waiting for that device
    // may be servable now.
    plannerWake();
    throw;
  }
}

CoreAgentCache::Served CoreAgentCache::requestServe(const std::shared_ptr<CacheRequest>& request, double timeout_ms,
                                                    int wakeThreshold) {
  // Taken before queueing, so time spent waiting for the cache mutex, for instance while the
  // planner creates an agent, counts towards the time-out.
  const auto start = Clock::now();
  size_t queued = 0;
  {
    // Queued before the request's own mutex is taken (lock order in the header): a request the
    // planner serves at once is seen served by the wait's predicate below.
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_queue.push_back(request);
    queued = m_queue.size();
  }
  // A threshold of 0 wakes the planner for every request. With 5, the first four only queue up and
  // wait for the fifth or for another wake-up, such as a release.
  if (wakeThreshold <= 0 || queued >= static_cast<size_t>(wakeThreshold)) {
    QV_TRACE_POINT(CoreAgentCache, "CoreAgentCache::agentAcquire::notify", Full, "queue=%zu", queued);
    plannerWake();
  }
  std::unique_lock<std::mutex> requestLock(request->mutex);

  // An agent or an error text ends the wait, so the planner must set one of them before it
  // notifies. A negative time-out waits without limit.
  const auto served = [&request] { return request->agent != nullptr || !request->error.empty(); };
  if (timeout_ms < 0.0) {
    request->condition.wait(requestLock, served);
  } else if (!request->condition.wait_until(requestLock, waitDeadlineGet<std::chrono::microseconds>(timeout_ms, start),
                                            served)) {
    // The next selection drops the request.
    request->cancelled = true;
    // The wait returns with the request's mutex held, so cancelling cannot cross with serving:
    // either the agent was there and the predicate held, or the planner sees the flag and counts
    // no use that nobody would release.
    return {};
  }
  // The planner only stores the text of a failure; it is thrown here, in the thread of the job
  // that asked.
  if (!request->error.empty())
    throw QVException(request->error, static_cast<int>(ErrorCode::OperationFailed),
                      static_cast<int>(ErrorSeverity::Error));
  return {request->agent, request->configureNeeded};
}

void CoreAgentCache::planningThread() {
  QV_TRACE_SCOPE(CoreAgentCache, "CoreAgentCache::planningThread", Basic);
  Platform::threadNameSet("QVAgentCachePlanner");
  // The teardown of the core system joins this thread.
  coreThreadMark();
  std::unique_lock<std::recursive_mutex> lock(m_mutex);
  // Set with the cache mutex held, which starters need to test it, so none can miss the
  // notification. All are notified because several callers may be waiting in plannerStart.
  m_started = true;
  m_plannerCondition.notify_all();
  for (;;) {
    // No predicate: every wake-up is one serving pass. Changes of the queue and the map are made
    // under the cache mutex, which this thread holds until it waits, so none goes unnoticed.
    m_plannerCondition.wait(lock);
    QV_TRACE_POINT(CoreAgentCache, "CoreAgentCache::planningThread::wakeup", Detailed, "queue=%zu", m_queue.size());
    // One pass serves until nothing more is servable, since each agent given out changes the use
    // counts and batch counts that the next choice depends on.
    for (std::shared_ptr<CacheRequest> request = mostSuitableRequestGet(); request;
         request = mostSuitableRequestGet()) {
      bool given = false;
      {
        // The cache mutex, then the request's: the one order the planner takes them in.
        std::lock_guard<std::mutex> requestGuard(request->mutex);
        // The caller may have timed out since the selection, so the flag is read again under the
        // mutex that guards it.
        if (!request->cancelled) {
          request->agent = agentGet(*request);
          given = request->agent != nullptr;
        }
      }
      if (given) {
        // Counts requests served in a row for one device type and mask. Three from the same job
        // with the same key count 1, 2, 3; another job or key on that device starts again at 1.
        BatchState& batch = m_batches[{request->deviceTypeIndex, request->key.deviceMask}];
        if (batch.servedInRow == 0 || batch.key != request->key || batch.job != request->job) {
          batch.key = request->key;
          batch.servedInRow = 1;
          batch.job = request->job;
        } else {
          ++batch.servedInRow;
        }
      }
      // Also reached after a failure, when the caller has an error text to pick up. The local
      // shared pointer keeps the request alive even if its caller has already left.
      request->condition.notify_one();
    }
    // Checked after the serving pass, so requests already queued at shutdown still get one last
    // chance.
    if (m_stopRequested.load())
      return;
  }
}

// Picks the request with the highest score and takes it off the queue together with the cancelled
// ones; null when none is servable. The caller must hold the cache mutex.
std::shared_ptr<CoreAgentCache::CacheRequest> CoreAgentCache::mostSuitableRequestGet() {
  static const char* const kName = "CoreAgentCache::mostSuitableRequestGet";
  const bool traced = QV_TRACE_ENABLED(CoreAgentCache, Detailed);
  // The records are written by hand rather than by a scope because the exit record carries the
  // chosen request and its score.
  QVTrace::TracingFacility* facility = traced ? QVTrace::tracingFacilityGet() : nullptr;
  if (facility)
    facility->recordWrite(QVTrace::RecordEnter, kName, QVTrace::TraceLevel::Detailed, nullptr, 0);

  std::shared_ptr<CacheRequest> best;
  // Unservable requests score -1 and can therefore never beat the start value.
  int bestScore = -1;
  // Per device type, the devices wanted by requests further ahead in the queue. A request's own
  // mask is added after it is scored, so it never competes with itself.
  std::map<size_t, uint64_t> pending;
  for (const std::shared_ptr<CacheRequest>& request : m_queue) {
    bool cancelled = false;
    {
      std::lock_guard<std::mutex> requestGuard(request->mutex);
      cancelled = request->cancelled;
    }
    if (cancelled)
      continue;
    const int score = requestScoreGet(*request, pending);
    // Strictly greater, so the oldest of equals wins: scores 1, 2, 2 select the second request.
    if (score > bestScore) {
      best = request;
      bestScore = score;
    }
    // Requests that cannot be served now still hold their place for the devices they want.
    pending[request->deviceTypeIndex] |= request->key.deviceMask;
  }
  m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(),
                               [&best](const std::shared_ptr<CacheRequest>& request) {
                                 // The chosen request leaves without a look at its flag;
                                 // planningThread checks that again before giving an agent.
                                 if (request == best)
                                   return true;
                                 std::lock_guard<std::mutex> requestGuard(request->mutex);
                                 return request->cancelled;
                               }),
                m_queue.end());

  if (facility) {
    if (best)
      facility->recordPrintf(QVTrace::RecordExit, kName, QVTrace::TraceLevel::Detailed, "%s; score=%d",
                             requestDescription(*best).c_str(), bestScore);
    else
      facility->recordPrintf(QVTrace::RecordExit, kName, QVTrace::TraceLevel::Detailed, "%s", "none");
  }
  return best;
}

// Gives -1 for a request that cannot be served now, 1 for one that can, and 2 for one that
// continues the current batch on its device.
int CoreAgentCache::requestScoreGet(const CacheRequest& request, const std::map<size_t, uint64_t>& pending) {
  BatchState batch;
  const auto batchFound = m_batches.find({request.deviceTypeIndex, request.key.deviceMask});
  if (batchFound != m_batches.end())
    batch = batchFound->second;
  const bool sameBatch = batch.servedInRow > 0 && batch.key == request.key && batch.job == request.job;

  const auto notServable = [&request](const char* format) {
    QV_TRACE_POINT(CoreAgentCache, "CoreAgentCache::mostSuitableRequestGet::not_servable", Full, format,
                   requestDescription(request).c_str());
    return -1;
  };
  // Finds agents in use on at least one of the wanted devices. Agents of another agent type or
  // device type do not count, even with the same mask bits.
  const auto overlapsInUse = [&request](const std::pair<const CacheKey, CacheEntry>& item) {
    return item.second.useCount >= 1 && item.first.agentType == request.key.agentType &&
           item.first.deviceType == request.key.deviceType && masksOverlap(item.first.deviceMask, request.key.deviceMask);
  };

  switch (request.deviceType.flags & ConcurrencyMask) {
    // Exclusive devices: any agent in use on an overlapping mask blocks the request, even the
    // agent of its own key.
    case 0:
      if (std::any_of(m_agents.begin(), m_agents.end(), overlapsInUse))
        return notServable("device busy: %s");
      break;
    // Only the request's own agent has to be idle; other agents may be busy on the same devices.
    case 1: {
      const auto own = m_agents.find(request.key);
      if (own != m_agents.end() && own->second.useCount >= 1)
        return notServable("agent busy: %s");
      break;
    }
    // Jobs may share one agent at the same time, but a different agent on overlapping devices
    // blocks the request.
    case 2: {
      const auto occupant = std::find_if(m_agents.begin(), m_agents.end(), overlapsInUse);
      if (occupant != m_agents.end() && occupant->first != request.key)
        return notServable("device busy: %s");
      // With sharing, a steady stream for one agent could keep the device from ever falling idle.
      // Once the batch is full and an earlier request wants one of these devices, the stream is
      // refused so that the device can drain.
      const auto waiting = pending.find(request.deviceTypeIndex);
      if (sameBatch && batch.servedInRow >= request.eagerBatchSize && waiting != pending.end() &&
          masksOverlap(waiting->second, request.key.deviceMask))
        return notServable("batch ends: %s");
      break;
    }
    default:
      break;
  }
  // With an eager batch size of 8, the second to eighth requests in a row score 2 and go ahead of
  // older ones; the ninth scores 1 at most. Staying with one key saves switching agents.
  if (sameBatch && batch.servedInRow < request.eagerBatchSize) {
    QV_TRACE_POINT(CoreAgentCache, "CoreAgentCache::mostSuitableRequestGet::increase_score", Full,
                   "batch continues: %s", requestDescription(request).c_str());
    return 2;
  }
  return 1;
}

// Called by the planner with the cache mutex and the request's mutex held. Null means that
// request.error holds the reason.
std::shared_ptr<RuntimeAgentIf> CoreAgentCache::agentGet(CacheRequest& request) {
  QV_TRACE_SCOPE(CoreAgentCache, "CoreAgentCache::agentGet", Detailed);
  const auto found = m_agents.find(request.key);
  if (found != m_agents.end()) {
    // The use is counted here, before the caller has locked the device, so garbageCollect cannot
    // evict the agent in between.
    ++found->second.useCount;
    return found->second.agent;
  }
  QV_TRACE_SCOPE(CoreAgentCache, "CoreAgentCache::agentGet : createNew", Detailed);
  // The caller waits until the request carries an agent or a text: a failure never leaves both
  // empty.
  try {
    // Room is made before the new agent loads, and its own entry does not exist yet, so it cannot
    // be evicted.
    garbageCollect();
    std::shared_ptr<RuntimeAgentIf> agent(m_allocator.createRuntimeAgent(request.deviceTypeIndex, request.modelPath));
    // The entry is added only after creation succeeded; a failed model leaves nothing behind and
    // is tried afresh by the next request.
    CacheEntry& entry = m_agents[request.key];
    entry.agent = agent;
    entry.useCount = 1;
    entry.modelPath = request.modelPath;
    entry.lastUse = Clock::now();
    request.configureNeeded = true;
    return agent;
  } catch (const std::exception& e) {
    request.error = *e.what() ? e.what() : "Fail to create runtime agent for model " + request.modelPath;
  } catch (...) {
    request.error = "Fail to create runtime agent for model " + request.modelPath;
  }
  return nullptr;
}

void CoreAgentCache::garbageCollect() {
  QV_TRACE_SCOPE(CoreAgentCache, "CoreAgentCache::garbageCollect", Detailed);
  uint64_t usage = processMemoryUsageGet();
  const uint64_t budget = m_budget.load();
  if (usage < budget)
    return;
  // Least recently used first. Agents in use stay: dropping the cache's reference would not free
  // them, and the next request for them would load a second copy.
  std::map<Clock::time_point, CacheKey> idle;
  // lastUse is set at creation and at each release, so an agent's age counts from the end of its
  // last use.
  for (const auto& [key, entry] : m_agents)
    if (entry.useCount <= 0)
      idle[entry.lastUse] = key;
  for (const auto& [lastUse, key] : idle) {
    QV_TRACE_POINT(CoreAgentCache, "CoreAgentCache::garbageCollect", Full, "%llu/%llu",
                   static_cast<unsigned long long>(usage), static_cast<unsigned long long>(budget));
    if (usage < budget)
      break;
    const auto entry = m_agents.find(key);
    QV_TRACE_POINT(CoreAgentCache, "CoreAgentCache::garbageCollect", Full, "%s", entry->second.modelPath.c_str());
    m_agents.erase(entry);
    // Measured again after each eviction, as an agent's share is not known beforehand. With a
    // budget of 5 GiB and 6 GiB in use, an eviction that brings use to 4 GiB is the last; if use
    // does not fall, all the collected agents go.
    usage = processMemoryUsageGet();
  }
}

bool CoreAgentCache::agentRelease(const CacheKey& key, bool wakePlanner) {
  QV_TRACE_SCOPE(CoreAgentCache, "CoreAgentCache::agentRelease", Basic, "hash = %zX", key.hash);
  // The device is unlocked even when the entry is already gone, as after cacheClear, and before
  // the planner is woken to hand it on.
  m_allocator.deviceUnlock(m_allocator.deviceTypeIndexGet(key.agentType, key.deviceType), key.deviceMask);
  bool found = false;
  size_t queued = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    const auto entry = m_agents.find(key);
    found = entry != m_agents.end();
    if (found) {
      // Keeps the count from going below 0 when a key is released more often than its present
      // entry was given out.
      entry->second.useCount = std::max(entry->second.useCount - 1, 0);
      entry->second.lastUse = Clock::now();
    }
    queued = m_queue.size();
  }
  // Without the wake-up, requests waiting for this device stay queued until something else wakes
  // the planner.
  if (wakePlanner) {
    QV_TRACE_POINT(CoreAgentCache, "CoreAgentCache::agentRelease::notify", Full, "queue=%zu", queued);
    plannerWake();
  }
  return found;
}

// Holds the cache mutex while it reads file sizes, so planning pauses for that time. Sizes are cut
// to whole units: 1572864 bytes show as 1.
nlohmann::json CoreAgentCache::cacheDump() {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  nlohmann::json agents = nlohmann::json::array();
  for (const auto& [key, entry] : m_agents) {
    // A model file deleted since its agent was made shows as size 0 instead of failing the dump.
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(entry.modelPath, ec);
    agents.push_back({{"AgentType", key.agentType},
                      {"DeviceType", key.deviceType},
                      {"DeviceMask", key.deviceMask},
                      {"ModelPath", entry.modelPath},
                      {"ModelSize_MB", ec ? uint64_t{0} : static_cast<uint64_t>(size) / kMiB},
                      {"Timestamp", timestampText(entry.lastUse)}});
  }
  return {{"TotalSystemMemory_MB", memoryLimitGet() / kMiB},
          {"CurrentlyUsedMemory_MB", processMemoryUsageGet() / kMiB},
          {"AgentCacheSize", m_agents.size()},
          {"AgentList", agents}};
}

// Matches by file name alone, so clearing "a/m.bin" also drops "b/m.bin"; an empty path drops
// every entry. Entries in use go too: their holders' shared pointers keep the agents alive, and a
// later agentRelease still unlocks the device but may find no entry.
void CoreAgentCache::cacheClear(const std::string& modelPath) {
  QV_TRACE_SCOPE(CoreAgentCache, "CoreAgentCache::cacheClear", Detailed, "%s", modelPath.c_str());
  const std::filesystem::path fileName = std::filesystem::path(modelPath).filename();
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  for (auto entry = m_agents.begin(); entry != m_agents.end();) {
    if (modelPath.empty() || std::filesystem::path(entry->second.modelPath).filename() == fileName)
      entry = m_agents.erase(entry);
    else
      ++entry;
  }
}

}  // namespace QV
