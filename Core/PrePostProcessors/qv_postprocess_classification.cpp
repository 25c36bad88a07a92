#include "qv_postprocess_classification.h"

#include <cmath>
#include <memory>

#include "qv_error_handling.h"
#include "qv_model_parameters.h"
#include "qv_postprocess_creators.h"
#include "qv_result_records.h"
#include "qv_sw_ops.h"
#include "qv_tensor_structs.h"

namespace QV {

std::unique_ptr<Postprocess> classificationPostprocessCreate() {
  return std::make_unique<ClassificationPostprocess>();
}

void ClassificationPostprocess::configure(const ModelParamsReadAccess& params) {
  Postprocess::configure(params);
  m_topK = params.OutputTopK_get(0);
}

nlohmann::json ClassificationPostprocess::forward(std::vector<BasicTensor>& outputs) {
  if (outputs.empty())
    QV_ERROR(ErrorCode::InconsistentData, "Classification Postprocessor: the model produced no output tensors");
  BasicTensor& scoresTensor = outputs[0];
  // An empty uint8 tensor stays uint8 through dequantisation; it has no scores either way.
  const bool quantized = scoresTensor.typeGet() == QV_UINT8;
  if (quantized)
    scoresTensor.dequantize<uint8_t, float>();
  if (scoresTensor.typeGet() != QV_FLT && !quantized)
    QV_ERROR(ErrorCode::NotSupported,
             "Classification Postprocessor: not supported output tensor data type " + scoresTensor.typeName());

  float* scores = scoresTensor.dataGet<float>();
  const size_t n = scoresTensor.linearSize;
  const std::vector<size_t> order = argsort(scores, n, true);
  // Softmax keeps the order of the scores, so the ordering of the raw scores stands.
  if (m_outputSoftmaxEn)
    Softmax<float, float>(scores, scores, n);

  // A fixed count reports the best topK classes whatever their scores.
  const size_t start = m_topK == 0 ? 0 : (n > m_topK ? n - m_topK : 0);
  const double threshold = m_topK == 0 ? m_outputConfThreshold : 0.0;

  nlohmann::json result = nlohmann::json::array();
  for (size_t position = n; position-- > start;) {
    const size_t classIndex = order[position];
    const float score = scores[classIndex];
    // NaN ranks below every number: from the first one on, no score is a class's.
    // The threshold applies to the magnitude: strongly negative logits are reported too.
    if (std::isnan(score) || std::fabs(score) < threshold)
      break;
    const int32_t categoryId = static_cast<int32_t>(static_cast<int64_t>(classIndex) - m_outputClassIDAdjustment);
    nlohmann::json object = nlohmann::json::object();
    object[ResultKey::categoryId] = categoryId;
    object[ResultKey::label] =
        static_cast<int64_t>(classIndex) < m_outputClassIDAdjustment ? std::string("background") : labelGet(categoryId);
    object[ResultKey::score] = static_cast<double>(score);
    result.push_back(std::move(object));
  }
  return result;
}

}  // namespace QV
