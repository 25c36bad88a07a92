/*
 * Turns the exception being handled into a Python error and hands it to the interpreter's
 * unraisable hook, keeping the type of Python errors and reporting others as RuntimeError.
 */
#include "qv_python_unraisable.h"

#include <exception>

#include "qv_python_conversions.h"

namespace py = pybind11;

namespace QV {

void unraisableReport(py::handle where) {
  try {
    // Rethrows the caller's current exception to sort it by type.
    throw;
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable(py::reinterpret_borrow<py::object>(where));
  } catch (const std::exception& error) {
    PyErr_SetObject(PyExc_RuntimeError, pythonTextMake(error.what()).ptr());
    PyErr_WriteUnraisable(where.ptr());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    PyErr_WriteUnraisable(where.ptr());
  }
}

void unraisableReport(const char* where) {
  unraisableReport(py::str(where));
}

}  // namespace QV
