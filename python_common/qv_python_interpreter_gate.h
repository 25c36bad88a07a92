// The exit gate of a module's threads: they must not take the interpreter lock once the
// interpreter has begun to shut down, or Python ends the thread inside the call, in the middle of
// this system's code. A module closes its gate at exit; from then on results reach nobody.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "qv_platform.h"

namespace QV {

class InterpreterGate {
 public:
  // A delivery counts itself in before it looks at the gate, so closing can wait for it.
  class Pass {
   public:
    explicit Pass(InterpreterGate& gate) : m_gate(gate), m_inside(gate.m_inside.get()) { m_inside.fetch_add(1); }
    ~Pass() { m_inside.fetch_sub(1); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    bool open() const { return !m_gate.closed(); }

   private:
    InterpreterGate& m_gate;
    std::atomic<int>& m_inside;  // the count it went into, also when it ends in a forked child
  };

  bool closed() const { return m_closed.load(); }
  void close() { m_closed.store(true); }

  // Returns once no pass is counted in; call it without the interpreter lock.
  void passesWait() {
    while (m_inside.get().load() != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The same within a bound: whether no pass is counted in any more.
  bool passesWait(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (m_inside.get().load() != 0) {
      if (std::chrono::steady_clock::now() >= end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::atomic<bool> m_closed{false};
  // Counted per process: the passes of a parent's threads, copied by a fork, never end in the
  // child. Never destroyed, as a thread may still pass a closed gate while the module unloads.
  Platform::ProcessLocal<std::atomic<int>>& m_inside = *new Platform::ProcessLocal<std::atomic<int>>();
};

}  // namespace QV
