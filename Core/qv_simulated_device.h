// The simulated inference of the DUMMY device type: one thread of the core system that holds the
// DUMMY devices' locks for the frames' simulated times, so that a waiting or simulating frame
// holds no worker of the shared pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv_platform_named_mutex.h"

#include "qv_resource_allocator.h"

namespace QV {

class CoreDataStreamIf;

// The device locks belong to the locking thread, so this thread alone takes and releases them
// for the frames it times: frames on overlapping masks take their turns first come, first served.
// Across processes each device has a second named lock, its turn: a frame takes the turns of its
// devices (in device order, keeping those it has) before their locks, and lets them go once it
// holds the devices, so a process waiting for a device holds its turn and the holder's next frame
// waits behind it instead of taking the device again at once. Every try is without waiting,
// repeated every few milliseconds, so that a cut-off or a stop ends a waiting frame at once. A frame of no simulated time whose turn has come at once takes and
// releases its devices on the submitting thread instead, sparing it two hand-overs between
// threads. A frame's time ends early once its stream is cut off, also while it still waits for
// its devices (it then ends without them), and every frame ends when the device is destroyed.
class CoreSimulatedDevice {
 public:
  // heldMs: how long the frame held its devices. error: why it could not take them; empty when
  // the time ran. Called once per frame, on the device's thread once the devices are released:
  // it must hand any work on rather than block, and must not throw.
  using FrameEnd = std::function<void(double heldMs, const std::string& error)>;

  // The allocator's DUMMY type; the allocator must outlive the device.
  explicit CoreSimulatedDevice(CoreResourceAllocator& allocator);
  // Ends the frames still waiting or simulating (their time as over) and joins the thread.
  ~CoreSimulatedDevice();
  CoreSimulatedDevice(const CoreSimulatedDevice&) = delete;
  CoreSimulatedDevice& operator=(const CoreSimulatedDevice&) = delete;

  // Queues one frame: it takes the devices of mask once they are free, holds them for time
  // (whole milliseconds) or until stream is cut off, releases them and ends. A frame whose stream
  // is cut off before it took them ends at once, as if its time were over.
  // A frame of time 0 runs at once on the calling thread when no frame before it waits for or
  // holds one of its devices and they are taken without waiting: the devices are released again
  // before the call returns, end is not called, and the result is how long the frame held them.
  // Otherwise the result is empty and end will be called.
  [[nodiscard]] std::optional<double> frameSubmit(uint64_t mask, std::chrono::milliseconds time,
                                                  const std::shared_ptr<CoreDataStreamIf>& stream, FrameEnd end);

  // The frames queued now, for tests and monitoring: those waiting for their devices, those
  // holding them (also on a submitting thread), and the devices held for these (bit i: device
  // i). A frame whose time just ended leaves the counts a moment before its devices are unlocked.
  struct Counts {
    size_t waiting = 0;
    size_t running = 0;
    uint64_t held = 0;
  };
  Counts countsGet() const;

 private:
  struct State;
  void threadRun();
  // The thread's passes with the state's mutex held, each moving the frames that end into the
  // state's ended ones: the waiting frames that may take their devices now, first come, first
  // served (true: one must try again soon for a device another process holds); the running frames
  // whose time is up (returns when the next one's is, or the longest sleep).
  bool waitingPass(State& state, uint64_t& held, std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point runningPass(State& state, std::chrono::steady_clock::time_point now);
  // With the state's mutex held: takes the devices without waiting for a frame whose turn has
  // come; false while a frame before it waits for or holds one of them, or they are not free.
  bool devicesTakeNow(uint64_t devices);
  // Takes the turns of mask not yet in held, lowest device first, stopping at the first one
  // another holder has; true once held covers mask.
  bool turnsTake(uint64_t mask, uint64_t& held);
  void turnsRelease(uint64_t& held);

  CoreResourceAllocator& m_allocator;
  const DeviceTypeIndex m_index;
  const bool m_locking;  // the type's concurrency mode locks its devices per use
  std::vector<std::unique_ptr<Platform::NamedMutex>> m_turns;  // per device, when m_locking
  std::shared_ptr<State> m_state;  // shared with the streams, which tell it of their cut-off
  std::thread m_thread;
};

}  // namespace QV
