// Work of the client module that runs without the interpreter lock.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <utility>

#include <pybind11/pybind11.h>

namespace QV {

// Thrown by signalsCheck when a signal handler raised (KeyboardInterrupt for Ctrl-C); the
// handler's Python error stays set for unlockedRun to raise once the lock is back.
struct SignalRaised {};

// The wait check of the clients the model classes use, run between the slices of their waits
// without the interpreter lock: on the main thread it runs the pending signal handlers with the
// lock taken for the moment and throws SignalRaised when one raised; elsewhere, and once the
// interpreter is ending, it does nothing.
void signalsCheck();

// Runs work() with the interpreter lock released and raises what it threw once the lock is
// back (a SignalRaised as the signal handler's Python error). The lock is taken back in plain code, never in a destructor: at interpreter exit Python
// ends a daemon thread that asks for the lock by unwinding its stack, and that unwinding must
// meet no frame that may not throw.
template <class Work>
void unlockedRun(Work&& work) {
  PyThreadState* state = PyEval_SaveThread();
  std::exception_ptr failure;
  try {
    std::forward<Work>(work)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const SignalRaised&) {
      throw pybind11::error_already_set();
    }
  }
}

}  // namespace QV
