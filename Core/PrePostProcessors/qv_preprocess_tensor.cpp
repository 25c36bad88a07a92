/*
 * Gives a raw input tensor the model's shape and element type, and passes a prompt on as flat
 * bytes. configure reads the parameters and refuses unusable ones; forward then relies on the
 * stored types and scale without testing them again, so configure must run first. Each forward
 * returns a list of one tensor.
 */
#include "qv_preprocess_tensor.h"

#include <cstdint>
#include <string>
#include <utility>

#include "qv_error_handling.h"
#include "qv_quant_utils.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(TensorPreprocess);

void TensorPreprocess::configure(const ModelParamsReadAccess& params, size_t index) {
  QV_TRACE_SCOPE(TensorPreprocess, "TensorPreprocess::TensorPreprocess::configure", Basic,
                 "Configuring with cfg_idx=%zu", index);
  m_modelShape = params.modelShapeGet(index, 0);
  if (m_modelShape.empty()) {
    QV_ERROR(ErrorCode::IncorrectParameter,
             "Preprocessor: input tensor shape must have at least 1 dimension. Please specify InputShape or at least "
             "one InputN/H/W/C model parameter");
  }

  const std::string rawTypeText = params.InputRawDataType_get(index);
  m_rawType = string2QvType(rawTypeText.c_str());
  if (m_rawType == QV_UNDEFINED) {
    QV_ERROR(ErrorCode::IncorrectParameter, "Tensor Preprocessor: tensor data type not supported: " + valueQuote(rawTypeText));
  }

  // Only float and uint8 are converted into each other, as InputQuantEn asks: float input with it
  // set becomes uint8, uint8 input with it clear becomes float. Other types keep their type and
  // the flag is not read.
  if (m_rawType == QV_FLT || m_rawType == QV_UINT8) {
    m_outType = params.InputQuantEn_get(index) ? QV_UINT8 : QV_FLT;
  } else {
    m_outType = m_rawType;
  }

  m_quantScale = params.InputQuantScale_get(index);
  m_quantOffset = params.InputQuantOffset_get(index);

  // Quantising divides by the scale; a zero scale would turn every value into a clamped
  // infinity, so the model input is refused instead.
  if (m_rawType == QV_FLT && m_outType == QV_UINT8 && m_quantScale == 0.0f) {
    QV_ERROR(ErrorCode::IncorrectParameter,
             "Tensor Preprocessor: InputQuantScale must not be 0 when a float tensor is quantized");
  }

  QV_TRACE_POINT(TensorPreprocess, "TensorPreprocess::ConfiguredParams", Full,
                 "Raw type: %s; output type: %s; quantization scale: %g; quantization offset: %g",
                 qvType2String(m_rawType), qvType2String(m_outType), static_cast<double>(m_quantScale),
                 static_cast<double>(m_quantOffset));
}

std::vector<BasicTensor> TensorPreprocess::forward(BasicTensor&& input) {
  QV_TRACE_SCOPE(TensorPreprocess, "TensorPreprocess::TensorPreprocess::forward", Basic, "Input tensor: id=%d, name=%s",
                 static_cast<int>(input.id), input.name.c_str());
  BasicTensor tensor = std::move(input);
  // Counts the elements that arrived, not those of m_modelShape: the size class is a shift, so a
  // class of 2 makes 600 bytes 150 elements.
  const size_t count = tensor.byteSizeGet() >> qvTypeSizeClass(m_rawType);
  tensor.reshapeTo(m_modelShape, m_rawType);

  if (m_outType != m_rawType) {
    QV_TRACE_POINT(TensorPreprocess, "TensorPreprocess::TypeConversion", Full,
                   "Element count: %zu; Converting from %s to %s", count, qvType2String(m_rawType),
                   qvType2String(m_outType));
    // A second buffer is needed because the element size changes between one byte and four; id and
    // name carry over.
    BasicTensor converted(tensor.id, tensor.name, m_modelShape, m_outType, tensor.quantization);
    if (m_rawType == QV_UINT8) {
      dequantize<const unsigned char, float>(tensor.dataGet<uint8_t>(), converted.dataGet<float>(), count, m_quantScale,
                                             m_quantOffset);
    } else {
      // Cannot divide by zero, as configure refuses a zero scale for this direction; a scale of
      // 0.5 gives 2.
      const float multiplier = static_cast<float>(1.0 / static_cast<double>(m_quantScale));
      quantize<const float, uint8_t>(tensor.dataGet<float>(), converted.dataGet<uint8_t>(), count, multiplier,
                                     m_quantOffset);
    }
    tensor = std::move(converted);
  }

  // Replaces whatever quantisation came with the input, converted or not: one entry with axis -1
  // stands for the whole tensor. The cast below drops a fraction of the offset.
  tensor.quantization.axis = -1;
  tensor.quantization.entries = {QuantScaleZero{static_cast<double>(m_quantScale), static_cast<int64_t>(m_quantOffset)}};

  std::vector<BasicTensor> outputs;
  outputs.push_back(std::move(tensor));
  return outputs;
}

void PromptPreprocess::configure(const ModelParamsReadAccess& params, size_t index) {
  const std::string rawTypeText = params.InputRawDataType_get(index);
  m_rawType = string2QvType(rawTypeText.c_str());
  if (m_rawType != QV_UINT8 && m_rawType != QV_INT8) {
    QV_ERROR(ErrorCode::IncorrectParameter, "Prompt Preprocessor: tensor data type not supported: " + valueQuote(rawTypeText));
  }
}

std::vector<BasicTensor> PromptPreprocess::forward(BasicTensor&& input) {
  BasicTensor tensor = std::move(input);
  // The length comes from the prompt, not from a model shape: 12 bytes give shape {12}. configure
  // admits one-byte types only, so bytes and elements are the same count.
  tensor.reshapeTo({tensor.byteSizeGet()}, m_rawType);
  std::vector<BasicTensor> outputs;
  outputs.push_back(std::move(tensor));
  return outputs;
}

}  // namespace QV
