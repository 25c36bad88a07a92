#include "qv_postprocess_detection.h"

#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_json_helpers.h"
#include "qv_model_parameters.h"
#include "qv_result_records.h"
#include "qv_tensor_structs.h"
#include "qv_trace.h"

namespace QV {

// Every detection family and the suppression trace under this group.
QV_TRACE_GROUP_DEFINE(DetectionPostprocess);

void DetectionPostprocessBaseIf::configure(const ModelParamsReadAccess& params) {
  Postprocess::configure(params);
  m_max_detections = params.MaxDetections_getOr(100, 0);
  m_max_detections_per_class = params.MaxDetectionsPerClass_getOr(100, 0);
  m_max_classes_per_detection = params.MaxClassesPerDetection_getOr(1, 0);
  m_use_regular_nms = params.UseRegularNMS_getOr(true, 0);
  m_sigmoid_on_cls = params.SigmoidOnCLS_getOr(false, 0);
  m_OutputNumClasses = params.OutputNumClasses_getOr(20, 0);
  m_output_tensor_layout = jsonGetOptionalValue<std::string>(params.jsonGet(), "POST_PROCESS", 0,
                                                             "OutputTensorLayout", "NHWC");

  QV_CHECK_GT(m_max_detections, 0, "maximum detections");
  QV_CHECK_IN_RANGE_LEFT_OPEN(m_OutputConfThreshold, 0, 1, "Maximum confidence threshold");

  const int configVersion = jsonGetMandatoryValue<int>(params.jsonGet(), "", 0, "ConfigVersion");
  if (configVersion >= 2) {
    const std::vector<int> inputs = params.PostProcessorInputs_getOr(std::vector<int>(), 0);
    if (inputs.empty()) {
      // These families can find their tensors by shape; the others need the list.
      const std::string type = params.OutputPostprocessType_getOr("None", 0);
      if (type != "DetectionYoloV8" && type != "SegmentationYoloV8" && type != "DetectionYolo" &&
          type != "DetectionYoloV8OBB" && type != "DetectionDamoYolo" && type != "DetectionYoloHailo")
        QV_ERROR(ErrorCode::IncorrectParameter,
                 "DetectionPostprocess: parameter 'PostProcessorInputs' in section 'POST_PROCESS' is missing");
    }
  }
}

nlohmann::json DetectionPostprocessBaseIf::forward(std::vector<BasicTensor>& inputs) {
  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::forward", Full);
  inputLayoutNormalize(inputs);
  inputDataProcess(inputs, m_boxes, m_scores);

  std::vector<NMS::BoxCornerEnc> keptBoxes;
  std::vector<int> keptClasses;
  std::vector<float> keptScores;
  if (!m_boxes.empty()) {
    QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::NonMaxSuppression", Full);
    if (m_use_regular_nms)
      NonMaxSuppressionRegularCore(m_boxes, m_scores, static_cast<uint64_t>(m_OutputNumClasses),
                                   static_cast<float>(m_OutputConfThreshold), static_cast<float>(m_OutputNMSThreshold),
                                   m_max_detections, m_max_detections_per_class, keptBoxes, keptClasses, keptScores);
    else
      NonMaxSuppressionFastCore(m_boxes, m_scores, m_OutputNumClasses, static_cast<float>(m_OutputConfThreshold),
                                static_cast<float>(m_OutputNMSThreshold), m_max_detections,
                                m_max_classes_per_detection, keptBoxes, keptClasses, keptScores, {});
  }
  nlohmann::json result;
  resultsPrepare(result, keptBoxes, keptClasses, keptScores);
  return result;
}

double DetectionPostprocessBaseIf::coordinateClamp(double value, int32_t limit) {
  if (limit < value)
    return limit;
  if (value < 0)
    return 0;
  return value;
}

void DetectionPostprocessBaseIf::resultsPrepare(nlohmann::json& result, const std::vector<NMS::BoxCornerEnc>& boxes,
                                                const std::vector<int>& classes, const std::vector<float>& scores) {
  const auto [sx, sy] = boxScaleGet();
  result = nlohmann::json::array();
  for (size_t i = 0; i < boxes.size(); ++i) {
    const NMS::BoxCornerEnc& b = boxes[i];
    result.push_back(detectionObjectMake(
        coordinateClamp(b.xmin * sx, m_ImageWidth), coordinateClamp(b.ymin * sy, m_ImageHeight),
        coordinateClamp(b.xmax * sx, m_ImageWidth), coordinateClamp(b.ymax * sy, m_ImageHeight), classes[i],
        labelGet(classes[i]), static_cast<double>(scores[i])));
  }
}

void DetectionPostprocessBaseIf::inputLayoutNormalize(std::vector<BasicTensor>& inputs) {
  for (BasicTensor& tensor : inputs) {
    if (m_output_tensor_layout == "NCHW")
      tensor.NCHWToNHWC();
    if (tensor.shape.size() >= 2) {
      uint64_t rows = 1;
      for (size_t d = 0; d + 1 < tensor.shape.size(); ++d)
        rows *= tensor.shape[d];
      tensor.shape = {1, static_cast<size_t>(rows), tensor.shape.back()};
    }
  }
}

void DetectionPostprocessBaseIf::inputSizeCheck(std::vector<BasicTensor>& inputs, size_t expected,
                                                const std::string& name) {
  if (inputs.size() != expected)
    QV_ERROR(ErrorCode::InconsistentData, name + " postprocessor expects " + std::to_string(expected) +
                                              " inputs, but model produces " + std::to_string(inputs.size()));
  if (!m_PostProcessorInputs.empty() && m_PostProcessorInputs.size() != expected)
    QV_ERROR(ErrorCode::IncorrectValue, name + " postprocessor expects " + std::to_string(expected) +
                                            " inputs, but number specified in model JSON parameters is " +
                                            std::to_string(m_PostProcessorInputs.size()));
}

}  // namespace QV
