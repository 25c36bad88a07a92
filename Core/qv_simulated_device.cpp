#include "qv_simulated_device.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qv_core_thread_marks.h"
#include "qv_data_stream.h"
#include "qv_platform.h"
#include "qv_thread_start.h"

namespace QV {

namespace {

using Clock = std::chrono::steady_clock;

// How soon a frame tries again for a device that another process holds.
constexpr auto kRetryInterval = std::chrono::milliseconds(5);
// The longest sleep of the thread: a time point this far ahead never overflows.
constexpr auto kWakeIntervalMax = std::chrono::hours(24);

struct SimulatedFrame {
  uint64_t mask = 0;  // the devices it locks: none for a type that locks none
  Clock::duration time{};
  std::shared_ptr<CoreDataStreamIf> stream;
  CoreSimulatedDevice::FrameEnd end;
  Clock::time_point start{};  // once it holds its devices
  bool holding = false;       // the thread holds its devices for it
  uint64_t turns = 0;         // the turns the thread holds for it while it waits
  std::string error;          // why it ended without them
};

}  // namespace

struct CoreSimulatedDevice::State : StreamCutOffListener {
  void cutOffNotice() noexcept override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      changed = true;
    }
    wake.notify_one();
  }

  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  bool stopping = false;
  bool changed = false;                 // a frame came or a stream was cut off since the thread looked
  std::deque<SimulatedFrame> waiting;   // in the order of submission
  std::vector<SimulatedFrame> running;  // holding their devices
  // Frames whose ends the thread runs next, without the mutex: the thread's own.
  std::vector<SimulatedFrame> ended;
};

CoreSimulatedDevice::CoreSimulatedDevice(CoreResourceAllocator& allocator)
    : m_allocator(allocator),
      m_index(allocator.deviceTypeIndexGet("DUMMY", "DUMMY")),
      m_locking((allocator.deviceTypeInfoGet(m_index).flags & ConcurrencyMask) == ConcurrencyDeviceLocked),
      m_state(std::make_shared<State>()) {
  if (m_locking)
    for (const NamedDeviceMutex& device : allocator.deviceMutexesGet()[m_index])
      m_turns.push_back(std::make_unique<Platform::NamedMutex>(device.name + "_turn"));
  m_thread = threadStart("the DUMMY devices' thread (\"QVSimulatedDevice\")", [this] { threadRun(); });
}

CoreSimulatedDevice::~CoreSimulatedDevice() {
  {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    m_state->stopping = true;
  }
  m_state->wake.notify_one();
  m_thread.join();
}

std::optional<double> CoreSimulatedDevice::frameSubmit(uint64_t mask, std::chrono::milliseconds time,
                                                       const std::shared_ptr<CoreDataStreamIf>& stream,
                                                       FrameEnd end) {
  // Before the frame is queued: a stream cut off already tells at once, which takes the mutex.
  stream->cutOffListen(m_state);
  {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    if (!m_state->stopping) {
      const uint64_t devices = m_locking ? mask : 0;
      // Taken and released within the mutex, which the thread also holds while it takes devices:
      // the thread never finds them taken, and no frame submitted later can pass this one.
      if (time.count() == 0 && devicesTakeNow(devices)) {
        const Clock::time_point start = Clock::now();
        if (devices != 0)
          m_allocator.deviceUnlock(m_index, devices);
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
      SimulatedFrame frame;
      frame.mask = devices;
      frame.time = time;
      frame.stream = stream;
      frame.end = std::move(end);
      m_state->waiting.push_back(std::move(frame));
      m_state->changed = true;
      m_state->wake.notify_one();
      return std::nullopt;
    }
  }
  end(0.0, "The simulated device has stopped");
  return std::nullopt;
}

bool CoreSimulatedDevice::devicesTakeNow(uint64_t devices) {
  const State& state = *m_state;
  uint64_t claimed = 0;
  for (const SimulatedFrame& frame : state.waiting)
    claimed |= frame.mask;
  for (const SimulatedFrame& frame : state.running)
    claimed |= frame.mask;
  if ((devices & claimed) != 0)
    return false;
  if (devices == 0)
    return true;
  uint64_t turns = 0;
  bool taken = false;
  try {
    // Without waiting: devices held elsewhere, or another process's turn, are the thread's to
    // wait for.
    taken = turnsTake(devices, turns) && m_allocator.deviceLock(m_index, devices, 0.0);
  } catch (const std::exception&) {
    // The thread meets the same failure and reports it as the frame's.
  }
  turnsRelease(turns);
  return taken;
}

bool CoreSimulatedDevice::turnsTake(uint64_t mask, uint64_t& held) {
  for (size_t i = 0; i < m_turns.size(); ++i) {
    const uint64_t bit = uint64_t{1} << i;
    if ((mask & bit) == 0 || (held & bit) != 0)
      continue;
    if (!m_turns[i]->wait(0.0))
      return false;
    held |= bit;
  }
  return true;
}

void CoreSimulatedDevice::turnsRelease(uint64_t& held) {
  for (size_t i = 0; i < m_turns.size(); ++i)
    if ((held & (uint64_t{1} << i)) != 0)
      m_turns[i]->release();
  held = 0;
}

CoreSimulatedDevice::Counts CoreSimulatedDevice::countsGet() const {
  std::lock_guard<std::mutex> guard(m_state->mutex);
  Counts counts;
  counts.waiting = m_state->waiting.size();
  counts.running = m_state->running.size();
  for (const SimulatedFrame& frame : m_state->running)
    if (frame.holding)
      counts.held |= frame.mask;
  return counts;
}

void CoreSimulatedDevice::threadRun() {
  Platform::threadNameSet("QVSimulatedDevice");
  coreThreadMark();
  State& state = *m_state;
  uint64_t held = 0;  // the devices this thread holds for the running frames
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    const Clock::time_point now = Clock::now();
    const bool retry = waitingPass(state, held, now);
    state.changed = false;
    Clock::time_point next = runningPass(state, now);
    if (!state.ended.empty()) {
      // Released before the ends run, so that the next frames may take the devices at once.
      lock.unlock();
      for (SimulatedFrame& frame : state.ended) {
        const double heldMs = std::chrono::duration<double, std::milli>(Clock::now() - frame.start).count();
        if (frame.holding) {
          m_allocator.deviceUnlock(m_index, frame.mask);
          held &= ~frame.mask;
        }
        frame.end(frame.error.empty() ? heldMs : 0.0, frame.error);
      }
      state.ended.clear();
      lock.lock();
      continue;
    }
    if (state.stopping && state.waiting.empty() && state.running.empty())
      return;
    if (retry)
      next = std::min(next, now + kRetryInterval);
    state.wake.wait_until(lock, next, [&state] { return state.stopping || state.changed; });
  }
}

bool CoreSimulatedDevice::waitingPass(State& state, uint64_t& held, Clock::time_point now) {
  // First come, first served: a frame waiting for a device keeps it from the frames behind.
  uint64_t claimed = held;
  bool retry = false;
  for (auto it = state.waiting.begin(); it != state.waiting.end();) {
    // A stopping device ends the waiting frames as if simulated, and so does a cut-off stream its
    // own: their results have nowhere to go, and a frame that waited on for a device another
    // client holds would hold its job's finish, and so its connection and its server's stop, for
    // that client's time.
    const bool ending = state.stopping || it->stream->cutOffIs();
    bool taken = ending;
    if (!taken && (it->mask & claimed) == 0) {
      try {
        taken = it->mask == 0 || (turnsTake(it->mask, it->turns) && m_allocator.deviceLock(m_index, it->mask, 0.0));
        it->holding = taken;
        if (taken)
          turnsRelease(it->turns);
        if (taken) {
          // The thread owns every lock it takes, and would take an overlapping one again.
          held |= it->mask;
          claimed |= it->mask;
        }
      } catch (const std::exception& e) {
        it->error = e.what();
        taken = true;
      }
      retry = retry || !taken;
    }
    if (!taken) {
      claimed |= it->mask;
      ++it;
      continue;
    }
    it->start = now;
    turnsRelease(it->turns);  // a frame that ends without its devices waits no more
    if (ending || !it->error.empty())
      state.ended.push_back(std::move(*it));
    else
      state.running.push_back(std::move(*it));
    it = state.waiting.erase(it);
  }
  return retry;
}

Clock::time_point CoreSimulatedDevice::runningPass(State& state, Clock::time_point now) {
  Clock::time_point next = now + kWakeIntervalMax;
  for (auto it = state.running.begin(); it != state.running.end();) {
    if (state.stopping || now - it->start >= it->time || it->stream->cutOffIs()) {
      state.ended.push_back(std::move(*it));
      it = state.running.erase(it);
    } else {
      next = std::min(next, it->start + std::min<Clock::duration>(it->time, kWakeIntervalMax));
      ++it;
    }
  }
  return next;
}

}  // namespace QV
