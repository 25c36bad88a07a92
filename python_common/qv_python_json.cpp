/*
 * Converts between Python objects and nlohmann::json with two recursive walks, one for each
 * direction, that choose a branch by the kind of the value. On the way to JSON, a refused value
 * returns false through the containers around it, so one bad element refuses the whole; on the way
 * to Python there is no such result, and failures surface as exceptions. Both walks hold a
 * recursion guard while they convert the contents of a container.
 */
#include "qv_python_json.h"

#include <string>

#include "qv_python_recursion_guard.h"

namespace py = pybind11;

namespace QV {

namespace {

// Python ints take the signed 64-bit form when they fit, else the unsigned one.
bool jsonIntegerFromPython(py::handle value, nlohmann::json& out) {
  int overflow = 0;
  const long long signedValue = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // -1 is also a valid number, so only a pending Python error marks a failure; it is cleared
  // because the refusal travels as the return value.
  if (signedValue == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (overflow == 0) {
    out = static_cast<int64_t>(signedValue);
    return true;
  }
  // Overflow is negative below the signed range, where no unsigned form can help:
  // -9223372036854775809 is refused here, while 9223372036854775808 goes on to the unsigned read.
  if (overflow < 0) return false;
  const unsigned long long unsignedValue = PyLong_AsUnsignedLongLong(value.ptr());
  // The error check keeps 18446744073709551615, which equals this marker; one more raises
  // OverflowError and is refused.
  if (unsignedValue == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  out = static_cast<uint64_t>(unsignedValue);
  return true;
}

}  // namespace

bool jsonFromPython(py::handle value, nlohmann::json& out) {
  if (value.is_none()) {
    out = nullptr;
    return true;
  }
  // bool before int: bool is a subclass of int.
  if (PyBool_Check(value.ptr())) {
    out = value.ptr() == Py_True;
    return true;
  }
  if (PyLong_Check(value.ptr())) return jsonIntegerFromPython(value, out);
  if (PyFloat_Check(value.ptr())) {
    out = PyFloat_AS_DOUBLE(value.ptr());
    return true;
  }
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text == nullptr) {  // lone surrogates have no UTF-8 form
      PyErr_Clear();
      return false;
    }
    // The explicit size keeps text after an embedded null character.
    out = std::string(text, static_cast<size_t>(size));
    return true;
  }
  const bool isList = PyList_Check(value.ptr());
  if (isList || PyTuple_Check(value.ptr())) {
    PythonRecursionGuard guard(" while converting a Python value to JSON");
    nlohmann::json array = nlohmann::json::array();
    for (py::handle item : py::reinterpret_borrow<py::iterable>(value)) {
      nlohmann::json element;
      if (!jsonFromPython(item, element)) return false;
      array.push_back(std::move(element));
    }
    out = std::move(array);
    return true;
  }
  if (PyDict_Check(value.ptr())) {
    PythonRecursionGuard guard(" while converting a Python value to JSON");
    nlohmann::json object = nlohmann::json::object();
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      nlohmann::json member;
      if (!jsonFromPython(item.second, member)) return false;
      nlohmann::json name;
      // The key's text takes the str branch above, so lone surrogates in a key refuse the whole
      // dict. Keys with equal text, such as 1 and "1", share one member, and the later value wins.
      if (!jsonFromPython(py::str(item.first), name)) return false;
      object[name.get_ref<const std::string&>()] = std::move(member);
    }
    out = std::move(object);
    return true;
  }
  return false;
}

py::object jsonToPython(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return py::none();
    case nlohmann::json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return py::int_(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return py::int_(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return py::float_(value.get<double>());
    case nlohmann::json::value_t::string:
      return py::str(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    case nlohmann::json::value_t::array: {
      PythonRecursionGuard guard(" while converting JSON to a Python value");
      py::list list;
      for (const auto& element : value) list.append(jsonToPython(element));
      return std::move(list);
    }
    case nlohmann::json::value_t::object: {
      PythonRecursionGuard guard(" while converting JSON to a Python value");
      py::dict dict;
      for (const auto& member : value.items()) dict[py::str(member.key())] = jsonToPython(member.value());
      return std::move(dict);
    }
  }
  // Every kind listed above returns, so this only serves a type value outside the enumeration.
  return py::none();
}

}  // namespace QV
