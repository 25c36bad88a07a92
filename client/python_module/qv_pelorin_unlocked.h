// Work of the client module that runs without the interpreter lock.
#pragma once

#include <exception>
#include <utility>

#include <pybind11/pybind11.h>

#include "qv_python_unlocked.h"

namespace QV {

// Thrown by signalsCheck when a signal handler raised (KeyboardInterrupt for Ctrl-C); the
// handler's Python error stays set for unlockedRun to raise once the lock is back.
struct SignalRaised {};

// The wait check of the clients the model classes use, run between the slices of their waits
// without the interpreter lock: on the main thread it runs the pending signal handlers with the
// lock taken for the moment and throws SignalRaised when one raised; elsewhere, and once the
// interpreter is ending, it does nothing.
void signalsCheck();

// Runs work() without the interpreter lock (unlockedCatch) and raises what it threw once the
// lock is back, a SignalRaised as the signal handler's Python error.
template <class Work>
void unlockedRun(Work&& work) {
  if (std::exception_ptr failure = unlockedCatch(std::forward<Work>(work))) {
    try {
      std::rethrow_exception(failure);
    } catch (const SignalRaised&) {
      throw pybind11::error_already_set();
    }
  }
}

}  // namespace QV
