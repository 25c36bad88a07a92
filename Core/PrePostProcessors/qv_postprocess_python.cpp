#include "qv_postprocess_python.h"

#include <filesystem>

#include "qv_error_handling.h"
#include "qv_json_helpers.h"
#include "qv_model_parameters.h"
#include "qv_postprocess_client.h"
#include "qv_postprocess_creators.h"
#include "qv_settings.h"
#include "qv_trace.h"

QV_TRACE_GROUP_DEFINE(PythonPostprocess);

namespace QV {

using json = nlohmann::json;

namespace {

// Over Unix-domain sockets in a private directory: no other user can reach a worker, and no
// port held by anyone keeps a worker from starting.
PostprocessClient& poolGet() {
  return PostprocessClient::instance(-1, "ipc", "tmp", 2048, 4.0, 8.0);
}

// Name kept as callers know it; not to be renamed.
std::string get_py_file(const json& modelParams) {
  const std::string file = jsonGetOptionalValue<std::string>(modelParams, "POST_PROCESS", 0, "PythonFile", "");
  if (file.empty())
    QV_ERROR(ErrorCode::IncorrectParameter, "PythonPostprocess: Python file is not specified");
  const std::filesystem::path path(file);
  if (path.is_absolute())
    return file;
  return (std::filesystem::path(basePathCachedGet()) / path).string();
}

// The model parameters as a worker gets them: without the cloud token, which the user's code
// has no need of.
json workerParamsGet(const json& modelParams) {
  json params = modelParams;
  for (auto& [section, entries] : params.items()) {
    if (!entries.is_array())
      continue;
    for (json& entry : entries)
      if (entry.is_object())
        entry.erase("CloudToken");
  }
  if (params.is_object())
    params.erase("CloudToken");
  return params;
}

}  // namespace

std::unique_ptr<Postprocess> pythonPostprocessCreate() {
  return std::make_unique<PythonPostprocess>();
}

PythonPostprocess::PythonPostprocess() {
  poolGet();
}

PythonPostprocess::~PythonPostprocess() {
  if (m_workerIndex == -1 || !m_origin.isHere())
    return;
  try {
    poolGet().delete_postprocessor(m_workerIndex, m_ppId);
  } catch (const std::exception&) {
    // The worker may have died with the file; nothing is left to release then.
  }
}

void PythonPostprocess::configure(const ModelParamsReadAccess& params) {
  QV_TRACE_SCOPE(PythonPostprocess, "PythonPostprocess::configure", Basic);
  m_cfg = workerParamsGet(params.jsonGet());
  const std::string path = get_py_file(m_cfg);
  PostprocessClient& pool = poolGet();
  const int32_t workerIndex = pool.assign_worker();
  if (workerIndex < 0)
    QV_ERROR(ErrorCode::OperationFailed, "PythonPostprocess: configure: Cannot assign worker process");
  std::string failure;
  const std::string ppId = pool.configure_worker(workerIndex, path, m_cfg, &failure);
  if (ppId.empty())
    QV_ERROR(ErrorCode::OperationFailed, "PythonPostprocess: configure: Cannot load postprocessor" +
                                             (failure.empty() ? std::string() : ": " + failure));
  m_workerIndex = workerIndex;
  m_ppId = ppId;
}

json PythonPostprocess::forward(std::vector<BasicTensor>& outputs) {
  QV_TRACE_SCOPE(PythonPostprocess, "PythonPostprocess::forward", Basic);
  const std::string path = get_py_file(m_cfg);
  return poolGet().forward(m_workerIndex, m_ppId, path, m_cfg, outputs);
}

}  // namespace QV
