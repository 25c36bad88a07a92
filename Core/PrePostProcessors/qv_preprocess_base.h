// The pre-processor container: one pre-processing step per model input, chosen by the input's
// InputType, through which every frame enters a model.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "qv_model_parameters.h"
#include "qv_tensor_structs.h"

namespace QV {

// One pre-processing step: turns the raw tensor of one model input into model input tensors.
class PreprocessBase {
 public:
  PreprocessBase() = default;
  virtual ~PreprocessBase() = default;
  PreprocessBase(const PreprocessBase&) = delete;
  PreprocessBase& operator=(const PreprocessBase&) = delete;

  // Consumes the raw input tensor; returns one or more model input tensors.
  virtual std::vector<BasicTensor> forward(BasicTensor&& input) = 0;

  // Reads entry `index` of the PRE_PROCESS section; raises on a bad entry.
  virtual void configure(const ModelParamsReadAccess& params, size_t index) = 0;
};

// Built from a model-parameter collection, fully configured when constructed. One container
// serves one frame at a time: it has no lock, and its steps keep no state between frames.
// Its owners destroy it as this type (through a shared pointer), so the destructor is not
// virtual.
class Preprocess {
 public:
  // Builds and configures one step per PRE_PROCESS entry (one image step when the section is
  // absent); raises on the first failure, leaving nothing behind.
  explicit Preprocess(const ModelParamsReadAccess& params);
  Preprocess(const Preprocess&) = delete;
  Preprocess& operator=(const Preprocess&) = delete;

  // Runs frame tensor i through step i; the outputs of step 0 come first, then those of step 1
  // and so on.
  virtual std::vector<BasicTensor> forward(std::vector<BasicTensor>&& frame);

 private:
  std::vector<std::unique_ptr<PreprocessBase>> m_steps;  // position i serves model input i
};

}  // namespace QV
