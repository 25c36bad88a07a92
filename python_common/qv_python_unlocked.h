// Work that runs without the interpreter lock, the lock taken back in plain code.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <utility>

#include <pybind11/pybind11.h>

namespace QV {

// Runs work() with the interpreter lock released and returns what it threw, with the lock taken
// back. The lock is taken back in plain code, never in a destructor (py::gil_scoped_release's):
// at interpreter exit Python ends a daemon thread that asks for the lock by unwinding its stack,
// and that unwinding must meet no frame that may not throw.
template <class Work>
std::exception_ptr unlockedCatch(Work&& work) {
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
  return failure;
}

}  // namespace QV
