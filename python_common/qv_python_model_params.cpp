#include "qv_python_model_params.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "qv_error_handling.h"
#include "qv_python_json.h"

namespace py = pybind11;

namespace QV {

namespace {

// The items of a sequence, each held as an owned object: a numpy array, an array.array or a range
// makes a new object for each item it is asked for, which lives only as long as its owner.
std::vector<py::object> sequenceItemsHold(py::handle source) {
  const auto sequence = py::reinterpret_borrow<py::sequence>(source);
  const size_t count = sequence.size();
  std::vector<py::object> items;
  items.reserve(count);
  for (size_t i = 0; i < count; i++) items.push_back(sequence[i]);
  return items;
}

// Python values of one parameter type. Scalars use the binding library's conversions (with
// conversion allowed); vectors take any sequence but str and bytes, the map only a dict with
// str keys, so that a refused value is refused whole.
template <typename T>
struct ParamValue {
  static bool load(py::handle source, T& out) {
    py::detail::make_caster<T> caster;
    if (!caster.load(source, true)) return false;
    out = py::detail::cast_op<T&&>(std::move(caster));
    return true;
  }
  static py::object toPython(const T& value) { return py::cast(value); }
};

template <typename T>
struct ParamValue<std::vector<T>> {
  static bool load(py::handle source, std::vector<T>& out) {
    if (!PySequence_Check(source.ptr()) || PyUnicode_Check(source.ptr()) || PyBytes_Check(source.ptr()))
      return false;
    const std::vector<py::object> items = sequenceItemsHold(source);
    std::vector<T> values;
    values.reserve(items.size());
    for (const py::object& item : items) {
      T value;
      if (!ParamValue<T>::load(item, value)) return false;
      values.push_back(std::move(value));
    }
    out = std::move(values);
    return true;
  }
  static py::object toPython(const std::vector<T>& values) {
    py::list list;
    for (const T& value : values) list.append(ParamValue<T>::toPython(value));
    return std::move(list);
  }
};

template <>
struct ParamValue<ModelParamsIntListMap> {
  static bool load(py::handle source, ModelParamsIntListMap& out) {
    if (!PyDict_Check(source.ptr())) return false;
    ModelParamsIntListMap values;
    for (auto item : py::reinterpret_borrow<py::dict>(source)) {
      if (!PyUnicode_Check(item.first.ptr())) return false;
      std::string name;
      std::vector<int> indices;
      if (!ParamValue<std::string>::load(item.first, name) || !ParamValue<std::vector<int>>::load(item.second, indices))
        return false;
      values[name] = std::move(indices);
    }
    out = std::move(values);
    return true;
  }
  static py::object toPython(const ModelParamsIntListMap& values) {
    py::dict dict;
    for (const auto& entry : values) dict[py::str(entry.first)] = ParamValue<std::vector<int>>::toPython(entry.second);
    return std::move(dict);
  }
};

// What a row takes, in the words of a refusal.
template <typename T>
std::string typeWordGet() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_integral_v<T>)
    return "int";
  else if constexpr (std::is_floating_point_v<T>)
    return "float";
  else if constexpr (std::is_same_v<T, std::string>)
    return "str";
  else if constexpr (std::is_same_v<T, ModelParamsIntListMap>)
    return "dict of str to list of int";
  else if constexpr (ModelParamsDetail::IsVector<T>::value)
    return "list of " + typeWordGet<typename T::value_type>();
  else
    return "a JSON value";
}

// The binding library's refusal, naming the parameter and what it takes.
template <typename T>
[[noreturn]] void castRefuse(py::handle source, const char* name) {
  throw py::cast_error("Unable to cast Python instance of type " + py::str(py::type::handle_of(source)).cast<std::string>() +
                       " to parameter '" + name + "', which takes " + typeWordGet<T>());
}

// A value's repr for a refusal, or its type's name when the repr itself fails.
std::string valueShow(py::handle source) {
  try {
    return py::repr(source);
  } catch (const py::error_already_set&) {
    return "a " + py::str(py::type::handle_of(source)).cast<std::string>();
  }
}

// A complex number of any kind (Python's own, numpy's): a real-number row would keep its real part
// and drop the rest in silence.
bool complexIs(py::handle source) {
  if (PyComplex_Check(source.ptr()))
    return true;
  const py::module_ numbers = py::module_::import("numbers");
  return py::isinstance(source, numbers.attr("Complex")) && !py::isinstance(source, numbers.attr("Real"));
}

// A number of a kind the row cannot hold as it was written is refused as a float is refused by a
// whole-number row: a whole-number row takes only what is whole by its kind (an int, numpy's ints,
// anything with __index__), never a fraction of any kind rounded down (numpy's floats, Decimal,
// Fraction); a real-number row takes every real kind and no complex one.
template <typename T>
void numberKindCheck(py::handle source, const char* name) {
  if (!PyNumber_Check(source.ptr()) || PyLong_Check(source.ptr()))
    return;  // not a number at all: left to the binding library's refusal
  if constexpr (std::is_integral_v<T>) {
    if (!PyIndex_Check(source.ptr()) || PyFloat_Check(source.ptr()))
      castRefuse<T>(source, name);
  } else {
    if (complexIs(source))
      castRefuse<T>(source, name);
  }
}

// A Python number (or numpy int) beyond the range of the row's number type is refused naming the
// parameter: the binding library would refuse an int without a word of which, and would turn a
// float such as 1e300 into infinity for a single-precision row. Not-a-number and infinity themselves are
// refused by the collection's setter.
template <typename T>
void numberRangeCheck(py::handle source, const char* name) {
  if constexpr (ModelParamsDetail::IsVector<T>::value) {
    if (PySequence_Check(source.ptr()) && !PyUnicode_Check(source.ptr()) && !PyBytes_Check(source.ptr()))
      for (const py::object& item : sequenceItemsHold(source))
        numberRangeCheck<typename T::value_type>(item, name);
  } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    if (PyBool_Check(source.ptr()))
      return;
    numberKindCheck<T>(source, name);
    bool beyond = false;
    if constexpr (std::is_integral_v<T>) {
      // An int, or what the binding library takes as one through its __index__ (numpy's ints).
      py::int_ number;
      if (PyLong_Check(source.ptr())) {
        number = py::reinterpret_borrow<py::int_>(source);
      } else if (PyIndex_Check(source.ptr())) {
        PyObject* index = PyNumber_Index(source.ptr());
        if (index == nullptr)
          throw py::error_already_set();  // named by paramValueLoad
        number = py::reinterpret_steal<py::int_>(index);
      } else {
        return;
      }
      beyond = number < py::int_(std::numeric_limits<T>::min()) || number > py::int_(std::numeric_limits<T>::max());
    } else {
      if (!PyNumber_Check(source.ptr()))
        return;
      double number = 0.0;
      if (PyLong_Check(source.ptr())) {
        number = PyLong_AsDouble(source.ptr());
      } else {
        // Every real kind through its own float(): numpy's floats of each width, Decimal, Fraction.
        PyObject* real = PyNumber_Float(source.ptr());
        if (real == nullptr) {
          if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            throw py::error_already_set();  // named by paramValueLoad
          number = std::numeric_limits<double>::infinity();
          PyErr_Clear();
          beyond = true;
        } else {
          number = PyFloat_AsDouble(real);
          Py_DECREF(real);
        }
      }
      if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // an int too large even for a double
        beyond = true;
      } else if (!beyond) {
        beyond = std::isfinite(number) && std::fabs(number) > static_cast<double>(std::numeric_limits<T>::max());
      }
    }
    if (beyond)
      QV_ERROR(ErrorCode::IncorrectParameter,
               "Incorrect value: parameter '" + std::string(name) + "' cannot take " + valueShow(source) +
                   ": it lies beyond the range of its type, " +
                   static_cast<std::string>(py::repr(py::cast(std::numeric_limits<T>::lowest()))) + " to " +
                   static_cast<std::string>(py::repr(py::cast(std::numeric_limits<T>::max()))));
  }
}

// A value for the row named, or a refusal naming the row: what the value's own methods raised
// (len() of a 0-d array, an __index__ that raises) and a sequence too long to hold are said in
// words of the parameter, not in the binding library's or the C++ library's.
template <typename T>
T paramValueLoad(py::handle source, const char* name) {
  T value;
  try {
    numberRangeCheck<T>(source, name);
    if (!ParamValue<T>::load(source, value)) castRefuse<T>(source, name);
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_MemoryError))
      throw;
    // The exception's own name and text, without the binding library's traceback lines.
    std::string raised = error.type().attr("__name__").cast<std::string>();
    std::string text;
    try {
      text = py::str(error.value());
    } catch (const py::error_already_set&) {
      // A text that cannot be shown: the exception's name says enough.
    }
    if (!text.empty())
      raised += ": " + text;
    QV_ERROR(ErrorCode::IncorrectParameter, "Incorrect value: parameter '" + std::string(name) + "' cannot take " +
                                                valueShow(source) + ": " + raised);
  } catch (const std::length_error&) {
    QV_ERROR(ErrorCode::IncorrectParameter, "Incorrect value: parameter '" + std::string(name) + "' cannot take " +
                                                valueShow(source) + ": it holds more items than memory can");
  } catch (const std::bad_alloc&) {
    QV_ERROR(ErrorCode::IncorrectParameter, "Incorrect value: parameter '" + std::string(name) + "' cannot take " +
                                                valueShow(source) + ": it holds more items than memory can");
  }
  return value;
}

template <typename T>
using ParamGetter = T (ModelParamsReadAccess::*)(size_t) const;
template <typename T>
using ParamSetter = ModelParamsWriteAccess& (ModelParamsWriteAccess::*)(const T&, size_t);

const std::string& preProcessName() { return ModelParamsReadAccess::sectionNameGet(ModelParamsSection::PreProcess); }

// Scalar parameters read and write element 0 of their section (or the top-level key).
template <typename T>
void scalarPropertyRegister(py::class_<ModelParamsPython>& cls, const char* name, ParamGetter<T> getter,
                            ParamSetter<T> setter, const char* doc) {
  cls.def_property(
      name, [getter](const ModelParamsPython& params) { return ParamValue<T>::toPython((params.*getter)(0)); },
      [setter, name](ModelParamsPython& params, py::object value) {
        (params.*setter)(paramValueLoad<T>(value, name), 0);
      },
      doc);
}

// PRE_PROCESS parameters exchange one value per model input. The input count is taken once per
// call; a set never creates inputs beyond it and writes inputs in order, so a refused item
// leaves the ones before it written.
template <typename T>
void perInputPropertyRegister(py::class_<ModelParamsPython>& cls, const char* name, ParamGetter<T> getter,
                              ParamSetter<T> setter, const char* doc) {
  cls.def_property(
      name,
      [getter](const ModelParamsPython& params) {
        const size_t count = params.sectionSizeGet(preProcessName());
        py::list values;
        for (size_t i = 0; i < count; i++) values.append(ParamValue<T>::toPython((params.*getter)(i)));
        return values;
      },
      [setter, name](ModelParamsPython& params, py::object value) {
        const py::list items = PyList_Check(value.ptr()) ? py::reinterpret_borrow<py::list>(value) : py::list(value);
        const size_t count = std::min(items.size(), params.sectionSizeGet(preProcessName()));
        for (size_t i = 0; i < count; i++) (params.*setter)(paramValueLoad<T>(items[i], name), i);
      },
      doc);
}

template <typename T>
void propertyRegister(py::class_<ModelParamsPython>& cls, ModelParamsSection section, const char* name,
                      ParamGetter<T> getter, ParamSetter<T> setter, const char* doc) {
  if (section == ModelParamsSection::PreProcess)
    perInputPropertyRegister<T>(cls, name, getter, setter, doc);
  else
    scalarPropertyRegister<T>(cls, name, getter, setter, doc);
}

// Python ints in the signed 32-bit range; the collection narrows the index back the same way,
// so a negative index never names an element.
size_t indexWiden(int index) { return static_cast<size_t>(static_cast<int64_t>(index)); }

}  // namespace

void modelParamsClassRegister(py::module_& module) {
  py::class_<ModelParamsPython> cls(module, "ModelParams", py::module_local());

  cls.def(py::init([](const std::string& text) { return std::make_unique<ModelParamsPython>(text); }),
          py::arg("json_text") = "{}", "JSON text");
  cls.def_property(
      "dirty", [](const ModelParamsPython& params) { return params.dirtyGet(); },
      [](ModelParamsPython& params, bool dirty) { params.dirtySet(dirty); },
      "flag to check if at least one of the parameters was changed");
  // Copies own a deep copy of the JSON and start clean, whatever the source's flag.
  cls.def("__copy__", [](const ModelParamsPython& params) { return std::make_unique<ModelParamsPython>(params); });
  cls.def(
      "__deepcopy__",
      [](const ModelParamsPython& params, const py::dict& /*memo*/) { return std::make_unique<ModelParamsPython>(params); },
      py::arg("memo"));
  cls.def("__dir__", [](const ModelParamsPython&) {
    py::list names;
#define QV_MODEL_PARAM(key, section, type, defaultValue, mandatory, fallback, overridable, listed) \
  if (ModelParamsFlag::listed) names.append(#key);
#include "qv_model_parameters_table.h"
    return names;
  });
  cls.def("__str__", [](const ModelParamsPython& params) { return params.defaultsFill().dump(); });

#define QV_MODEL_PARAM(key, section, type, defaultValue, mandatory, fallback, overridable, listed)                 \
  cls.def(                                                                                                        \
      #key "_defined",                                                                                            \
      [](const ModelParamsPython& params, int index) { return params.key##_defined(indexWiden(index)); },         \
      py::arg("index"), "Parameter " #key " is defined");                                                         \
  propertyRegister<type>(cls, ModelParamsSection::section, #key, &ModelParamsReadAccess::key##_get,               \
                         &ModelParamsWriteAccess::key##_set, "Parameter " #key);
#include "qv_model_parameters_table.h"
}

}  // namespace QV
