// The exports of a runtime-agent plug-in, the same in every plug-in: the host reaches the
// plug-in's one runtime object only through them. A plug-in built with qv_runtime_plugin (the
// default, not BARE) gets them and defines pluginRuntimeCreate for its runtime class.
// manageTracingFacility, the ninth export, comes with the foundation.
//
// The exports catch nothing: failures reach the host as exceptions, which it expects.
#pragma once

#include <cstddef>
#include <memory>

#include "qv_platform.h"
#include "qv_plugin_async_support.h"

namespace QV {

// Defined by each plug-in: makes its runtime; the whole start-up of the runtime runs here.
std::shared_ptr<AsyncRuntimeBase> pluginRuntimeCreate();

// The process-wide runtime, made on first use (also in a forked child, which leaves its copy of
// the parent's alone). With reset, the plug-in drops its reference
// (the runtime goes once no export call holds a copy) and returns the empty pointer. A failed
// creation leaves no runtime behind: the next call tries again. Not synchronised: the host makes
// the first call and the cleanup while no other call into the plug-in runs.
std::shared_ptr<AsyncRuntimeBase> runtimeInstance(bool reset);

}  // namespace QV

// The eight plug-in exports are declared with the boundary (qv_plugin_interface.h) and defined
// in qv_plugin_exports.cpp; the two probes come with the plug-in build helper.
