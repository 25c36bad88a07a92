// The two small pre-processing steps: tensors (model shape, element type, conversion between
// float and uint8) and text prompts (bytes passed on as a flat byte tensor).
#pragma once

#include <cstddef>
#include <vector>

#include "qv_preprocess_base.h"

namespace QV {

// InputType "Tensor".
class TensorPreprocess : public PreprocessBase {
 public:
  std::vector<BasicTensor> forward(BasicTensor&& input) override;
  void configure(const ModelParamsReadAccess& params, size_t index) override;

 private:
  QVType m_rawType = QV_UNDEFINED;  // element type of the raw input
  QVType m_outType = QV_UNDEFINED;  // element type the model takes
  std::vector<size_t> m_modelShape;
  float m_quantScale = 1.0f;
  float m_quantOffset = 0.0f;
};

// InputType "Prompt".
class PromptPreprocess : public PreprocessBase {
 public:
  std::vector<BasicTensor> forward(BasicTensor&& input) override;
  void configure(const ModelParamsReadAccess& params, size_t index) override;

 private:
  QVType m_rawType = QV_UNDEFINED;  // a one-byte type
};

}  // namespace QV
