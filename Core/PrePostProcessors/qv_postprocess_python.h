// The post-processor of models whose POST_PROCESS names a Python file: the file runs in one of
// the pool's Python worker processes, which gets every frame's output tensors and returns the
// result.
#pragma once

#include <cstdint>
#include <string>

#include "qv_platform.h"
#include "qv_postprocess.h"

namespace QV {

class PythonPostprocess : public Postprocess {
 public:
  // Creates the process-wide worker pool on first use; fails with the pool's error.
  PythonPostprocess();
  // Unloads the file from its worker; a failed release is dropped. A forked child's copy
  // releases nothing: the worker is the parent's.
  ~PythonPostprocess() override;

  // Loads the file into an assigned worker. The shared settings of the base are not read.
  void configure(const ModelParamsReadAccess& params) override;
  nlohmann::json forward(std::vector<BasicTensor>& outputs) override;

 private:
  nlohmann::json m_cfg;
  int32_t m_workerIndex = -1;
  // Replaced by the pool when it loads the file again into a restarted worker.
  std::string m_ppId;
  Platform::ProcessOrigin m_origin;
};

}  // namespace QV
