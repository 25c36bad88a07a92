// Failures that nobody can catch (destructors, callbacks on the system's own threads) go to
// Python's unraisable-exception hook rather than ending the process.
#pragma once

#include <pybind11/pybind11.h>

namespace QV {

// Reports the exception being handled, naming `where`. Called with the interpreter lock held,
// from inside a catch handler.
void unraisableReport(pybind11::handle where);
void unraisableReport(const char* where);

}  // namespace QV
