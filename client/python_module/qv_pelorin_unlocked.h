// Work of the client module that runs without the interpreter lock.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <utility>

#include <pybind11/pybind11.h>

namespace QV {

// Runs work() with the interpreter lock released and raises what it threw once the lock is
// back. The lock is taken back in plain code, never in a destructor: at interpreter exit Python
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
  if (failure)
    std::rethrow_exception(failure);
}

}  // namespace QV
