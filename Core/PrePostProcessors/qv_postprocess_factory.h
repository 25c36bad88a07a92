// The post-processor factory: picks the post-processor class from the POST_PROCESS section of
// the model parameters and configures it.
#pragma once

#include <memory>

namespace QV {

class ModelParamsReadAccess;
class Postprocess;

// A new, configured post-processor: a Python post-processor when PythonFile is set, else the
// class named by OutputPostprocessType, the pass-through one for any name it does not know.
// Configuration errors pass out unchanged, and no object results.
std::unique_ptr<Postprocess> postprocessorCreate(const ModelParamsReadAccess& params);

}  // namespace QV
