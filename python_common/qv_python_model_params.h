// The Python class ModelParams: one read-write model-parameter collection with a property and
// a defined-check method per parameter of the parameter table. Both Python modules register it
// with this code, each local to itself, so both can live in one process.
#pragma once

#include <pybind11/pybind11.h>

#include "qv_model_parameters.h"

namespace QV {

using ModelParamsPython = ModelParams<ModelParamsWriteAccess, 0>;

// Registers the class ModelParams in `module`.
void modelParamsClassRegister(pybind11::module_& module);

}  // namespace QV
