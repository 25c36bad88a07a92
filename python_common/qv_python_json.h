// JSON values and Python objects, both ways: the argument and result caster of every bound
// function that takes or returns nlohmann::json, in both Python modules.
#pragma once

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

namespace QV {

// Python to JSON: None, bool, int, float, str, and lists, tuples and dicts of these (dict keys
// by their str()). False, with `out` unspecified, for any other object and for ints beyond
// 64 bits; errors raised by Python code on the way (a key's __str__, recursion) propagate.
bool jsonFromPython(pybind11::handle value, nlohmann::json& out);

// JSON to Python by kind: integers stay exact, floating numbers stay floats, binary values
// become bytes. Strings must be valid UTF-8 (UnicodeDecodeError otherwise).
pybind11::object jsonToPython(const nlohmann::json& value);

}  // namespace QV

namespace pybind11 {
namespace detail {

template <>
struct type_caster<nlohmann::json> {
 public:
  PYBIND11_TYPE_CASTER(nlohmann::json, const_name("object"));

  bool load(handle src, bool /*convert*/) { return QV::jsonFromPython(src, value); }

  static handle cast(const nlohmann::json& src, return_value_policy /*policy*/, handle /*parent*/) {
    return QV::jsonToPython(src).release();
  }
};

}  // namespace detail
}  // namespace pybind11
