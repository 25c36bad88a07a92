/*
 * Runs the shared course of a box detector: output tensors are reshaped to rows, a family's
 * decoder turns the rows into candidate boxes and scores, suppression thins them, and the
 * survivors become JSON objects in image pixels. The settings read by configure steer these steps,
 * so it has to run before forward. Candidates and survivors live in members that are reused from
 * call to call, so one object cannot serve two forward calls at once.
 */
#include "qv_postprocess_detection.h"

#include "qv_checked_size.h"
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

// Edges are computed in double and then narrowed; the checks look at the narrowed values. Centre y
// 50, x 40 with half height 10 and half width 20 gives y 40 to 60 and x 20 to 60. Zero sizes pass,
// as equal edges count as ordered.
NMS::BoxCornerEnc centredBoxMake(double yc, double xc, double halfHeight, double halfWidth) {
  const NMS::BoxCornerEnc current_box{static_cast<float>(yc - halfHeight), static_cast<float>(xc - halfWidth),
                                      static_cast<float>(yc + halfHeight), static_cast<float>(xc + halfWidth)};
  QV_CHECK_LE(current_box.ymin, current_box.ymax);
  QV_CHECK_LE(current_box.xmin, current_box.xmax);
  return current_box;
}

void DetectionPostprocessBaseIf::configure(const ModelParamsReadAccess& params) {
  // Runs first because the threshold check below reads m_outputConfThreshold, which this method
  // does not set itself.
  Postprocess::configure(params);
  m_maxDetections = params.MaxDetections_getOr(100, 0);
  m_maxDetectionsPerClass = params.MaxDetectionsPerClass_getOr(100, 0);
  m_maxClassesPerDetection = params.MaxClassesPerDetection_getOr(1, 0);
  m_useRegularNMS = params.UseRegularNMS_getOr(true, 0);
  m_sigmoidOnCls = params.SigmoidOnCLS_getOr(false, 0);
  m_outputNumClasses = params.OutputNumClasses_getOr(20, 0);
  if (m_outputNumClasses < 0)
    QV_ERROR(ErrorCode::IncorrectParameter,
             "Detection Postprocessor: OutputNumClasses must be 0 or more, not " + std::to_string(m_outputNumClasses));
  m_outputTensorLayout = jsonGetOptionalValue<std::string>(params.jsonGet(), "POST_PROCESS", 0,
                                                           "OutputTensorLayout", "NHWC");

  QV_CHECK_GT(m_maxDetections, 0, operandName("m_max_detections") << "maximum detections");
  QV_CHECK_IN_RANGE_LEFT_OPEN(m_outputConfThreshold, 0, 1,
                              operandName("m_OutputConfThreshold") << "Maximum confidence threshold");
  // Whether the family may omit PostProcessorInputs is its factory row's business; every
  // detection model states its version.
  jsonGetMandatoryValue<int>(params.jsonGet(), "", 0, "ConfigVersion");
}

nlohmann::json DetectionPostprocessBaseIf::forward(std::vector<BasicTensor>& inputs) {
  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::forward", Full);
  return stepsRun(inputs);
}

nlohmann::json DetectionPostprocessBaseIf::stepsRun(std::vector<BasicTensor>& inputs) {
  inputLayoutNormalize(inputs);
  // The two vectors still hold the previous call's candidates here, so a decoder has to reset them
  // before it adds its own.
  inputDataProcess(inputs, m_boxes, m_scores);
  // Suppression is skipped when there are no candidates; without this clear, the previous call's
  // survivors would be reported again.
  m_kept.clear();
  if (!m_boxes.empty())
    candidatesSuppress(m_boxes, m_scores, m_kept);
  nlohmann::json result;
  resultsPrepare(result, m_kept);
  return result;
}

NMS::SuppressionOptions DetectionPostprocessBaseIf::suppressionOptionsGet() const {
  NMS::SuppressionOptions options =
      suppressionOptionsMake(m_outputNumClasses, m_maxDetections, m_maxDetectionsPerClass);
  options.maxClassesPerDetection = m_maxClassesPerDetection;
  return options;
}

void DetectionPostprocessBaseIf::candidatesSuppress(const std::vector<NMS::BoxCornerEnc>& boxes,
                                                    const std::vector<float>& scores, NMS::Selection& kept) {
  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::NonMaxSuppression", Full);
  suppressionRun(boxes, scores, kept);
}

void DetectionPostprocessBaseIf::suppressionRun(const std::vector<NMS::BoxCornerEnc>& boxes,
                                                const std::vector<float>& scores, NMS::Selection& kept) {
  if (m_useRegularNMS)
    NMS::NonMaxSuppressionRegularCore(boxes, scores, suppressionOptionsGet(), kept);
  else
    NMS::NonMaxSuppressionFastCore(boxes, scores, suppressionOptionsGet(), kept);
}

// With limit 640, 700.5 becomes 640, -3.2 becomes 0 and 12.7 stays as it is, fraction included.
double DetectionPostprocessBaseIf::coordinateClamp(double value, int32_t limit) {
  if (limit < value)
    return limit;
  if (value < 0)
    return 0;
  return value;
}

void DetectionPostprocessBaseIf::resultsPrepare(nlohmann::json& result, const NMS::Selection& kept) {
  detectionsWrite(result, kept.boxes, kept.classes, kept.scores);
}

// The three lists run in parallel: entry i of each describes the same detection, and the number of
// boxes sets the count, so classes and scores must be at least as long.
void DetectionPostprocessBaseIf::detectionsWrite(nlohmann::json& result, const std::vector<NMS::BoxCornerEnc>& boxes,
                                                 const std::vector<int>& classes, const std::vector<float>& scores) {
  const auto [sx, sy] = boxScaleGet();
  // Set before the loop so that no detections give an empty array, not null.
  result = nlohmann::json::array();
  for (size_t i = 0; i < boxes.size(); ++i) {
    const NMS::BoxCornerEnc& b = boxes[i];
    // Scaling comes before clamping, since the limits are in image pixels: xmax 330 with factor 2
    // gives 660, cut to 640 in an image 640 wide. The corners go out x first.
    result.push_back(detectionObjectMake(
        coordinateClamp(b.xmin * sx, m_imageWidth), coordinateClamp(b.ymin * sy, m_imageHeight),
        coordinateClamp(b.xmax * sx, m_imageWidth), coordinateClamp(b.ymax * sy, m_imageHeight), classes[i],
        labelGet(classes[i]), static_cast<double>(scores[i])));
  }
}

void DetectionPostprocessBaseIf::inputLayoutNormalize(std::vector<BasicTensor>& inputs) {
  for (BasicTensor& tensor : inputs) {
    // The reorder must precede the flattening, which takes the last dimension as the values of one
    // row. Any other layout text leaves the data as it came.
    if (m_outputTensorLayout == "NCHW")
      tensor.NCHWToNHWC();
    if (tensor.shape.size() >= 2) {
      // All dimensions but the last are multiplied into the row count: [1, 80, 80, 85] becomes [1,
      // 6400, 85]. A leading dimension above 1 is merged into the rows too, so [2, 100, 6] becomes
      // [1, 200, 6].
      const std::vector<size_t> leading(tensor.shape.begin(), tensor.shape.end() - 1);
      const size_t rows = checkedShapeSize(leading, 1, "DetectionPostprocess: output tensor '" + tensor.name + "'");
      tensor.shape = {1, rows, tensor.shape.back()};
    }
  }
}

// Meant for a family to call, as the shared steps do not. With 2 expected, 3 tensors fail the
// first test; 2 tensors with 3 configured inputs fail the second, under a different error code. An
// empty configured list is accepted.
void DetectionPostprocessBaseIf::inputSizeCheck(std::vector<BasicTensor>& inputs, size_t expected,
                                                const std::string& name) {
  if (inputs.size() != expected)
    QV_ERROR(ErrorCode::InconsistentData, name + " postprocessor expects " + std::to_string(expected) +
                                              " inputs, but model produces " + std::to_string(inputs.size()));
  if (!m_postProcessorInputs.empty() && m_postProcessorInputs.size() != expected)
    QV_ERROR(ErrorCode::IncorrectValue, name + " postprocessor expects " + std::to_string(expected) +
                                            " inputs, but number specified in model JSON parameters is " +
                                            std::to_string(m_postProcessorInputs.size()));
}

}  // namespace QV
