// The core's adapter over an agent made by a plug-in: every operation goes to the plug-in's
// agent, and the agent is freed only through the plug-in that made it.
#pragma once

#include <string>
#include <vector>

#include "qv_runtime_device_descriptor.h"

namespace QV {

class RuntimeAgentExternal : public RuntimeAgentIf {
 public:
  // Creates the plug-in's agent for the model; raises OperationFailed when the plug-in gives
  // none (nothing is freed through the plug-in then).
  RuntimeAgentExternal(const RuntimeDeviceDescriptor& descriptor, const std::string& modelPath);
  ~RuntimeAgentExternal() override;

  // Failures of the plug-in pass through unchanged.
  void configure(const ModelParamsReadAccess& params) override;
  std::vector<BasicTensor> forward(std::vector<BasicTensor>& inputs, nlohmann::json* statistics) override;
  // The plug-in gets its own callback, which runs the caller's on the plug-in's thread and marks
  // that thread while it runs and while the caller's callback is destroyed.
  void forwardAsync(std::vector<BasicTensor>& inputs, TaskInfo& taskInfo, const ModelParamsReadAccess& params,
                    ResultCallback resultCallback) override;
  void jobFinish(int job) override;

 private:
  FreeRuntimeAgentFunction m_agentFree;
  RuntimeAgentIf* m_agent;  // owned; freed through m_agentFree
};

}  // namespace QV
