#include "qv_runtime_agent_external.h"

#include <memory>
#include <utility>

#include "qv_core_thread_marks.h"
#include "qv_error_handling.h"

namespace QV {

namespace {

// Holds the caller's callback for the copies the plug-in makes of its own. The caller's callback
// may own the last reference to the core system, so it is destroyed on a marked thread too.
struct CallbackCarrier {
  explicit CallbackCarrier(RuntimeAgentIf::ResultCallback callback) : callback(std::move(callback)) {}
  ~CallbackCarrier() {
    CoreForeignThreadScope mark;
    callback = nullptr;
  }
  CallbackCarrier(const CallbackCarrier&) = delete;
  CallbackCarrier& operator=(const CallbackCarrier&) = delete;

  RuntimeAgentIf::ResultCallback callback;
};

}  // namespace

RuntimeAgentExternal::RuntimeAgentExternal(const RuntimeDeviceDescriptor& descriptor, const std::string& modelPath)
    : m_agentFree(descriptor.freeRuntimeAgent), m_agent(descriptor.createRuntimeAgent(modelPath.c_str())) {
  if (m_agent == nullptr)
    QV_ERROR(ErrorCode::OperationFailed, "Fail to create runtime agent for device " + descriptor.nameGet());
}

RuntimeAgentExternal::~RuntimeAgentExternal() { m_agentFree(m_agent); }

void RuntimeAgentExternal::configure(const ModelParamsReadAccess& params) { m_agent->configure(params); }

std::vector<BasicTensor> RuntimeAgentExternal::forward(std::vector<BasicTensor>& inputs, nlohmann::json* statistics) {
  return m_agent->forward(inputs, statistics);
}

void RuntimeAgentExternal::forwardAsync(std::vector<BasicTensor>& inputs, TaskInfo& taskInfo,
                                        const ModelParamsReadAccess& params, ResultCallback resultCallback) {
  auto carrier = std::make_shared<CallbackCarrier>(std::move(resultCallback));
  m_agent->forwardAsync(inputs, taskInfo, params, [carrier](TensorContainer&& outputs, TaskInfo&& info) {
    CoreForeignThreadScope mark;
    if (carrier->callback)
      carrier->callback(std::move(outputs), std::move(info));
  });
}

void RuntimeAgentExternal::jobFinish(int job) { m_agent->jobFinish(job); }

}  // namespace QV
