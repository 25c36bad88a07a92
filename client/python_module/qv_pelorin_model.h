// The model classes of the client module: AIModel runs one input at a time on a remote server,
// AIModelAsync streams inputs and hands every result to a Python callback on a thread of the
// client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "qv_client.h"

namespace QV {

// The wait check of the clients the model classes use, run between the slices of their waits
// without the interpreter lock: on the main thread it runs the pending signal handlers with the
// lock taken for the moment and throws SignalRaised (qv_python_unlocked.h) when one raised;
// elsewhere, and once the interpreter is ending, it does nothing.
void signalsCheck();

// The client of the server at the URL (clientCreate); a URL of no known protocol is refused.
std::shared_ptr<Client> clientMake(const std::string& url, uint64_t connectionTimeout_ms, uint64_t inferenceTimeout_ms);

// Registers the class AIModel in `module`; ModelParams must be registered before.
void aiModelClassRegister(pybind11::module_& module);

// Registers the class AIModelAsync in `module`; ModelParams must be registered before.
void aiModelAsyncClassRegister(pybind11::module_& module);

}  // namespace QV
