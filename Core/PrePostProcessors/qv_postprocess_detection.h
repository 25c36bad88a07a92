// The detection frame: the settings and the steps every box-detecting post-processor shares.
// forward runs, for one inference:
//   decode    inputLayoutNormalize, then the family's inputDataProcess, into m_boxes and m_scores;
//   suppress  candidatesSuppress, only when there is a candidate, into the kept selection;
//   results   resultsPrepare over the kept selection.
// A family overrides the step it does differently and keeps forward.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_nms.h"
#include "qv_postprocess.h"

namespace QV {

// The box of a centre and half sizes, rounded to float; raises a check failure when it is not
// ordered (a negative size, a NaN).
NMS::BoxCornerEnc centredBoxMake(double yc, double xc, double halfHeight, double halfWidth);

class DetectionPostprocessBaseIf : public Postprocess {
 public:
  void configure(const ModelParamsReadAccess& params) override;
  nlohmann::json forward(std::vector<BasicTensor>& inputs) override;

  // Decode step: the family's decoder, candidate boxes and, per box, the class scores (as many
  // as the suppress step expects; the frame's expects OutputNumClasses, after an optional
  // background column).
  virtual void inputDataProcess(std::vector<BasicTensor>& inputs, std::vector<NMS::BoxCornerEnc>& boxes,
                                std::vector<float>& scores) = 0;
  // Suppress step: the regular (per-class) or the fast (class-combined) suppression, as
  // UseRegularNMS says, with suppressionOptionsGet.
  virtual void candidatesSuppress(const std::vector<NMS::BoxCornerEnc>& boxes, const std::vector<float>& scores,
                                  NMS::Selection& kept);

  // Factors (x, y) that bring decoded coordinates to image pixels.
  virtual std::pair<double, double> boxScaleGet() = 0;
  // Results step: one detection object per kept entry. kept.boxIndices index the candidates,
  // for families that report per-candidate data of their own.
  virtual void resultsPrepare(nlohmann::json& result, const NMS::Selection& kept);
  // Part of the decode step: NCHW outputs to NHWC when so configured; then every tensor of rank
  // 2 or more to [1, rows, last dimension].
  virtual void inputLayoutNormalize(std::vector<BasicTensor>& inputs);

  // Raises when the model's tensor count, or a given PostProcessorInputs list, is not expected.
  void inputSizeCheck(std::vector<BasicTensor>& inputs, size_t expected, const std::string& name);

 protected:
  // The three steps of forward, inside the scope the family's forward opened.
  nlohmann::json stepsRun(std::vector<BasicTensor>& inputs);
  // The configured thresholds and caps, axis-aligned boxes.
  NMS::SuppressionOptions suppressionOptionsGet() const;
  // The suppression UseRegularNMS chooses, without a trace scope of its own.
  void suppressionRun(const std::vector<NMS::BoxCornerEnc>& boxes, const std::vector<float>& scores,
                      NMS::Selection& kept);

  // The objects {"bbox", "category_id", "label", "score"} of detections with corner boxes,
  // scaled by boxScaleGet and clamped to the image.
  void detectionsWrite(nlohmann::json& result, const std::vector<NMS::BoxCornerEnc>& boxes,
                       const std::vector<int>& classes, const std::vector<float>& scores);

  // Clamps a coordinate to [0, limit].
  static double coordinateClamp(double value, int32_t limit);

  int32_t m_outputNumClasses = 0;
  int32_t m_maxDetections = 0;
  int32_t m_maxDetectionsPerClass = 0;
  int32_t m_maxClassesPerDetection = 0;
  bool m_useRegularNMS = true;
  bool m_sigmoidOnCls = false;
  std::string m_outputTensorLayout;
  // Candidates and survivors of the current call; reused from call to call for their capacity.
  std::vector<NMS::BoxCornerEnc> m_boxes;
  std::vector<float> m_scores;
  NMS::Selection m_kept;
};

}  // namespace QV
