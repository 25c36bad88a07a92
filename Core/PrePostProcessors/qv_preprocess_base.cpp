/*
 * Maps the InputType text of each PRE_PROCESS entry to a concrete step, then passes frames through
 * those steps. Type lookup and configuration happen once, in the constructor, so forward only
 * pairs tensors with steps by position and calls each step virtually.
 */
#include "qv_preprocess_base.h"

#include <string>
#include <utility>

#include "qv_error_handling.h"
#include "qv_preprocess_audio.h"
#include "qv_preprocess_image.h"
#include "qv_preprocess_tensor.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(BasePreprocess);

namespace {

// The match is exact and case-sensitive, so "image" raises where "Image" works. The step comes
// back unconfigured.
std::unique_ptr<PreprocessBase> preprocessorCreate(const std::string& inputType) {
  if (inputType == "Image") {
    return std::make_unique<ImagePreprocess>();
  }
  if (inputType == "Tensor") {
    return std::make_unique<TensorPreprocess>();
  }
  if (inputType == "Audio") {
    return std::make_unique<AudioPreprocess>();
  }
  if (inputType == "Prompt") {
    return std::make_unique<PromptPreprocess>();
  }
  QV_ERROR(ErrorCode::IncorrectParameter, "Preprocessor: unknown input type '" + valueQuote(inputType) + "'");
}

}  // namespace

Preprocess::Preprocess(const ModelParamsReadAccess& params) {
  const size_t count = params.sectionSizeGet("PRE_PROCESS");
  QV_TRACE_SCOPE(BasePreprocess, "BasePreprocess::Preprocess::Preprocess", Full,
                 "Found %zu inputs in PRE_PROCESS section.", count);
  m_steps.reserve(count);
  for (size_t index = 0; index < count; ++index) {
    const std::string inputType = params.InputType_get(index);
    QV_TRACE_POINT(BasePreprocess, "BasePreprocess::CreatePreprocessor", Full,
                   "Creating preprocessor for input index %zu of type '%s'", index, inputType.c_str());
    // In the list before configure, so that a failing configure is destroyed with the others.
    m_steps.push_back(preprocessorCreate(inputType));
    m_steps.back()->configure(params, index);
  }
}

std::vector<BasicTensor> Preprocess::forward(std::vector<BasicTensor>&& frame) {
  QV_TRACE_SCOPE(BasePreprocess, "BasePreprocess::Preprocess::forward", Basic,
                 "Processing %zu tensors through %zu preprocessors.", frame.size(), m_steps.size());
  // Checked before any tensor is moved, and it keeps frame[i] in range below.
  if (frame.size() != m_steps.size()) {
    QV_ERROR(ErrorCode::IncorrectParameter, "Preprocessor: the number of elements in the input frame data " +
                                                std::to_string(frame.size()) +
                                                " does not match the number of model inputs " +
                                                std::to_string(m_steps.size()));
  }
  std::vector<BasicTensor> outputs;
  // Only a starting capacity, since a step may return several tensors: if step 0 returns one and
  // step 1 returns three, step 1 fills outputs 1 to 3, so an output position need not equal its
  // input index.
  outputs.reserve(m_steps.size());
  for (size_t i = 0; i < m_steps.size(); ++i) {
    QV_TRACE_POINT(BasePreprocess, "BasePreprocess::ForwardSingle", Full, "Forwarding tensor %zu", i);
    // The step takes over frame[i]. If a later step raises, earlier elements are already handed
    // over and the outputs gathered so far are dropped.
    std::vector<BasicTensor> stepOutputs = m_steps[i]->forward(std::move(frame[i]));
    for (BasicTensor& tensor : stepOutputs) {
      outputs.push_back(std::move(tensor));
    }
  }
  return outputs;
}

}  // namespace QV
