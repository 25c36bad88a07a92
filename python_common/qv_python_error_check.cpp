/*
 * Scans a result dict twice, first for the failure flag and then for its text, so the order of the
 * two keys does not matter.
 */
#include "qv_python_error_check.h"

namespace py = pybind11;

namespace QV {

namespace {

bool strEquals(py::handle text, const char* expected) {
  // The type test must come first, because PyUnicode_CompareWithASCIIString expects a str.
  return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), expected) == 0;
}

}  // namespace

py::str errorCheck(py::handle result) {
  if (!PyDict_Check(result.ptr())) return py::str("");
  const auto dict = py::reinterpret_borrow<py::dict>(result);
  bool failed = false;
  for (auto item : dict) {
    if (strEquals(py::str(item.first), "success") && item.second.ptr() == Py_False) {
      failed = true;
      break;
    }
  }
  if (!failed) return py::str("");
  for (auto item : dict) {
    if (strEquals(py::str(item.first), "msg") && PyUnicode_Check(item.second.ptr())) return py::str(item.second);
  }
  return py::str("Unspecified error");
}

}  // namespace QV
