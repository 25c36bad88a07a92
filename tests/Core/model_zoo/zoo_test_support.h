// What the zoo tests hand the zoos they make themselves: the device-support check and the agent
// cache's commands of a core system, as the system's own keeper gets them.
#pragma once

#include <string>

#include "qv_core_system.h"
#include "qv_model_zoo_base.h"
#include "qv_server_zoo.h"

namespace QVTest {

inline QV::ModelSupportCheck supportCheckOf(QV::CoreSystem& system) {
  return [&system](const QV::ModelParamsReadAccess& params) { return system.allocator.modelSupportCheck(params); };
}

inline QV::AgentCacheCommands agentCacheCommandsOf(QV::CoreSystem& system) {
  return {[&system] { system.agentCache.cacheClear(std::string()); },
          [&system] { return system.agentCache.cacheDump(); }};
}

}  // namespace QVTest
