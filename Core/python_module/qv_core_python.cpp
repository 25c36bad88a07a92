// The core module Kestrum: its module functions and the registration of every class, in the
// order the module's users see them.
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "qv_core_runtime.h"
#include "qv_core_system.h"
#include "qv_error_log.h"
#include "qv_machine_id.h"
#include "qv_postprocess_client.h"
#include "qv_python_async_runtime.h"
#include "qv_python_conversions.h"
#include "qv_python_error_check.h"
#include "qv_python_json.h"
#include "qv_python_model_params.h"
#include "qv_python_processors.h"
#include "qv_python_server.h"

namespace py = pybind11;

namespace QV {

namespace {

// Keeps the process-wide system alive while the module exists: the system itself keeps no
// reference, so without one every user would build and tear down a system of its own.
py::capsule coreSystemHolderMake() {
  auto reference = std::make_unique<std::shared_ptr<CoreSystem>>(CoreSystem::instance());
  py::capsule holder(reference.get(), [](void* held) { delete static_cast<std::shared_ptr<CoreSystem>*>(held); });
  reference.release();
  return holder;
}

}  // namespace

}  // namespace QV

PYBIND11_MODULE(Kestrum, module) {
  QV::exceptionTextTranslatorRegister();
  // Python post-processor workers run on this interpreter: it is the one with their packages.
  const pybind11::object executable = pybind11::module_::import("sys").attr("executable");
  if (!executable.is_none())
    QV::pythonHostExecutableSet(executable.cast<std::string>());
  module.def("check_error", &QV::errorCheck, "Check given inference response for run-time errors");
  module.def("system_info", []() { return QV::CoreSystem::instance()->systemInfo(); },
             "Return host system information dictionary");
  module.def("machine_id", []() { return QV::machineIdGet(); }, "Return machine ID");
  module.def("trace_manage", &QV::CoreRuntime::traceManage, "Tracing facility management");
  module.def("error_log_path", []() { return QV::ErrorLog::instance().fileNameGet(); },
             "The path of the module's error log once it was written, before that its file name");
  QV::modelParamsClassRegister(module);
  QV::asyncRuntimeClassRegister(module);
  QV::preprocessClassRegister(module);
  QV::postprocessClassRegister(module);
  QV::serverClassRegister(module);
  module.add_object("_core_system_ptr_", QV::coreSystemHolderMake());
}
