// The check_error function of both Python modules: the text of an error result.
#pragma once

#include <pybind11/pybind11.h>

namespace QV {

// An error result {"success": False, "msg": text} gives its text ("Unspecified error" without
// a str "msg"); anything else the empty text. Keys compare by their str(); only a "success"
// that is the bool False counts.
pybind11::str errorCheck(pybind11::handle result);

}  // namespace QV
