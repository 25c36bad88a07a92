// Depth guard for the recursive conversions between JSON and Python: a nested value deeper
// than the interpreter's recursion limit raises RecursionError instead of exhausting the
// native stack.
#pragma once

#include <pybind11/pybind11.h>

namespace QV {

class PythonRecursionGuard {
 public:
  explicit PythonRecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw pybind11::error_already_set();
  }
  ~PythonRecursionGuard() { Py_LeaveRecursiveCall(); }
  PythonRecursionGuard(const PythonRecursionGuard&) = delete;
  PythonRecursionGuard& operator=(const PythonRecursionGuard&) = delete;
};

}  // namespace QV
