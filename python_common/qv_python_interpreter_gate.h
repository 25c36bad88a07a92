// The exit gate of a module's threads: they must not take the interpreter lock once the
// interpreter has begun to shut down, or Python ends the thread inside the call, in the middle of
// this system's code. A module closes its gate at exit; from then on results reach nobody.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace QV {

class InterpreterGate {
 public:
  // A delivery counts itself in before it looks at the gate, so closing can wait for it.
  class Pass {
   public:
    explicit Pass(InterpreterGate& gate) : m_gate(gate) { m_gate.m_inside.fetch_add(1); }
    ~Pass() { m_gate.m_inside.fetch_sub(1); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    bool open() const { return !m_gate.closed(); }

   private:
    InterpreterGate& m_gate;
  };

  bool closed() const { return m_closed.load(); }
  void close() { m_closed.store(true); }

  // Returns once no pass is counted in; call it without the interpreter lock.
  void passesWait() const {
    while (m_inside.load() != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::atomic<bool> m_closed{false};
  std::atomic<int> m_inside{0};
};

}  // namespace QV
