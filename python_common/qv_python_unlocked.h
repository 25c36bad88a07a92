// Work that runs without the interpreter lock, the lock taken back in plain code; the one routine
// of both modules for it, with the signal check of a long wait.
#pragma once

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace QV {

// Thrown by a signal check when a signal handler raised; the handler's Python error
// (KeyboardInterrupt for Ctrl-C) stays set for the caller to raise once the lock is back.
struct SignalRaised {};

// The calling thread's stretch without the interpreter lock.
class Unlocked {
 public:
  explicit Unlocked(PyThreadState* state) : m_state(state) {}
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

  // Runs the pending signal handlers, with the lock taken for the moment; throws SignalRaised
  // when one raised. Only the main thread runs them; elsewhere this returns at once.
  void signalsCheck() {
    PyEval_RestoreThread(m_state);
    const int failed = PyErr_CheckSignals();
    m_state = PyEval_SaveThread();
    if (failed != 0)
      throw SignalRaised();
  }

  PyThreadState* stateGet() const { return m_state; }

 private:
  PyThreadState* m_state;
};

// What a thread that comes back once the interpreter has begun to shut down does: asks for the
// lock (Python ends a daemon thread then by unwinding its stack), or waits for the process to
// end instead, so that nothing unwinds the binding's frames (never for the thread that ends the
// interpreter, which would wait for itself: only calls that no finalizing thread makes).
enum class UnlockedExit { Unwound, WaitForProcessEnd };

// Runs work with the interpreter lock released and returns what it threw, with the lock taken
// back; work takes the stretch (Unlocked&, for its signal check) or nothing. The lock is taken
// back in plain code, never in a destructor (py::gil_scoped_release's): at interpreter exit
// Python ends a daemon thread that asks for the lock by unwinding its stack, and that unwinding
// must meet no frame that may not throw.
template <class Work>
std::exception_ptr unlockedCatch(UnlockedExit exit, Work&& work) {
  Unlocked unlocked(PyEval_SaveThread());
  std::exception_ptr failure;
  try {
    if constexpr (std::is_invocable_v<Work&, Unlocked&>)
      work(unlocked);
    else
      work();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  while (exit == UnlockedExit::WaitForProcessEnd && _Py_IsFinalizing())
    std::this_thread::sleep_for(std::chrono::seconds(1));
  PyEval_RestoreThread(unlocked.stateGet());
  return failure;
}

template <class Work>
std::exception_ptr unlockedCatch(Work&& work) {
  return unlockedCatch(UnlockedExit::Unwound, std::forward<Work>(work));
}

// Raises what unlockedCatch returned: a signal handler's Python error as itself.
[[noreturn]] inline void unlockedFailureRaise(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SignalRaised&) {
    throw pybind11::error_already_set();
  }
}

// Runs work as unlockedCatch does and raises what it threw once the lock is back.
template <class Work>
void unlockedRun(UnlockedExit exit, Work&& work) {
  if (const std::exception_ptr failure = unlockedCatch(exit, std::forward<Work>(work)))
    unlockedFailureRaise(failure);
}

template <class Work>
void unlockedRun(Work&& work) {
  unlockedRun(UnlockedExit::Unwound, std::forward<Work>(work));
}

// Calls a result callback with args (Python objects, dropped here) while the interpreter lock is
// held, and raises what it raised. A callback that an exit's bound gave up on may come back once
// the interpreter finalizes: Python ends its thread there by unwinding the stack, which must meet
// no frame of the binding's (their destructors would drop Python objects without the lock, their
// handlers report to an interpreter the thread no longer has: the process crashed). The thread
// waits for the process's end in the handler below instead, still counted in as a delivery, so
// that nothing waits for it or frees what it holds. Everything that may run Python code after the
// call (the finalisers of what it returned and of the args, which the callback may have filled)
// runs inside the handler's reach too. Other C++ exceptions pass on to the caller.
// The handler binds the unwinding's type to no object (it has none), which the null check of the
// undefined-behaviour sanitizer reports: that check is off here.
template <class... Args>
__attribute__((no_sanitize("null"))) void callbackCall(pybind11::handle callable, Args&&... args) {
  static_assert((std::is_same_v<std::decay_t<Args>, pybind11::object> && ...), "args are pybind11::object");
  bool raised = false;
  try {
    PyObject* const returned = PyObject_CallFunctionObjArgs(callable.ptr(), args.ptr()..., nullptr);
    raised = returned == nullptr;
    Py_XDECREF(returned);
    if (!raised)
      (args.release().dec_ref(), ...);
  } catch (abi::__forced_unwind&) {
    for (;;)
      std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (raised)
    throw pybind11::error_already_set();
}

}  // namespace QV
