/*
 * Exposes the records that model searches and server discovery exchange with Python, as pybind11
 * classes and enumerations. Each function adds its own type to the module it is given, and the
 * module's start-up code calls them one after another. The C++ structs are bound directly, so what
 * Python sets on a query is what a search later reads.
 */
#include "qv_pelorin_query.h"

#include <cstdint>
#include <memory>
#include <string>

#include "qv_client.h"
#include "qv_model_query.h"
#include "qv_python_model_params.h"
#include "qv_server_discovery.h"

namespace py = pybind11;

namespace QV {

// The Python class of extended_params may be registered after this one: pybind11 looks it up when
// the property is used, not here.
void modelInfoClassRegister(py::module_& module) {
  py::class_<ModelInfo> cls(module, "ModelInfo");
  cls.def(py::init([]() { return std::make_unique<ModelInfo>(); }), "ModelInfo constructor");
  cls.def_readwrite("name", &ModelInfo::name);
  // Reading hands out the record's own collection, which keeps the record alive; assigning takes
  // a copy of the other collection's JSON, so the two stay independent.
  cls.def_property(
      "extended_params",
      py::cpp_function([](ModelInfo& info) -> ModelParamsPython& { return info.extended_params; },
                       py::return_value_policy::reference_internal),
      [](ModelInfo& info, const ModelParamsPython& params) { info.extended_params.jsonReplace(params.jsonGet()); });
  // JSON keeps its double quotes inside the single-quoted frame, as in ModelInfo: {'name': 'm',
  // 'parameters': {"a":1}}; the name goes in unescaped.
  cls.def("__repr__", [](const ModelInfo& info) {
    return "ModelInfo: {'name': '" + info.name + "', 'parameters': " + info.extended_params.jsonGet().dump() + "}";
  });
  cls.def("__copy__", [](const ModelInfo& info) { return std::make_unique<ModelInfo>(info); });
  // The memo can be ignored because copy.deepcopy itself records the returned object there.
  cls.def(
      "__deepcopy__", [](const ModelInfo& info, const py::dict& /*memo*/) { return std::make_unique<ModelInfo>(info); },
      py::arg("memo"));
}

void modelQueryClassRegister(py::module_& module) {
  using TriState = ModelQuery::TriState;
  py::class_<ModelQuery> cls(module, "ModelQuery");
  // Registered before the members that use it, so their signatures name the Python type.
  py::enum_<TriState>(cls, "TriState")
      .value("Yes", TriState::Yes)
      .value("No", TriState::No)
      .value("Dont_care", TriState::Dont_care)
      .export_values();

  // The tri-states come as integers and are kept as given, also outside the three values.
  cls.def(py::init([](const std::string& modelName, const std::string& deviceType, const std::string& runtimeAgent,
                      int32_t modelQuantized, int32_t modelPruned) {
            // The values fill the fields by position, so reordering the string fields of
            // ModelQuery would mix them up without a compile error.
            return std::make_unique<ModelQuery>(ModelQuery{modelName, deviceType, runtimeAgent,
                                                           static_cast<TriState>(modelQuantized),
                                                           static_cast<TriState>(modelPruned)});
          }),
          py::arg("model_name") = "", py::arg("device_type") = "", py::arg("runtime_agent") = "",
          py::arg("model_quantized") = static_cast<int32_t>(TriState::Dont_care),
          py::arg("model_pruned") = static_cast<int32_t>(TriState::Dont_care), "ModelQuery constructor with parameters");
  cls.def_readwrite("model_name", &ModelQuery::model_name);
  cls.def_readwrite("device_type", &ModelQuery::device_type);
  cls.def_readwrite("runtime_agent", &ModelQuery::runtime_agent);
  // Assignment is stricter than the constructor: it takes a TriState member, and a plain integer
  // raises TypeError.
  cls.def_readwrite("model_quantized", &ModelQuery::model_quantized);
  cls.def_readwrite("model_pruned", &ModelQuery::model_pruned);
  cls.def("__repr__", &ModelQuery::textGet);
}

// export_values sets the members on the module itself, so a new value named like an existing
// module attribute would replace it.
void detectionStatusRegister(py::module_& module) {
  py::enum_<DetectionStatus>(module, "DetectionStatus")
      .value("OK", DetectionStatus::OK)
      .value("ProtocolMismatch", DetectionStatus::ProtocolMismatch)
      .value("HostAlive", DetectionStatus::HostAlive)
      .export_values();
}

}  // namespace QV
