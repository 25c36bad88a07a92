// The client module's records of model lists and queries and the status of server discovery,
// as Python classes and enumerations.
#pragma once

#include <pybind11/pybind11.h>

namespace QV {

// The class ModelInfo: one model of a server's zoo, its name and its parameter collection.
void modelInfoClassRegister(pybind11::module_& module);

// The class ModelQuery with its enumeration TriState, whose members are also class attributes.
void modelQueryClassRegister(pybind11::module_& module);

// The enumeration DetectionStatus, whose members are also module attributes.
void detectionStatusRegister(pybind11::module_& module);

}  // namespace QV
