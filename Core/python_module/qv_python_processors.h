// The Python classes Preprocess and Postprocess: a model's pre- or post-processing on its own,
// outside any runtime.
#pragma once

#include <pybind11/pybind11.h>

namespace QV {

void preprocessClassRegister(pybind11::module_& module);
void postprocessClassRegister(pybind11::module_& module);

}  // namespace QV
