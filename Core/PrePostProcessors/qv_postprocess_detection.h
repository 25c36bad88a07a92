// The detection frame: the settings and the four stages every box-detecting post-processor
// shares (layout normalisation, the family's decoder, non-maximum suppression, results).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_nms.h"
#include "qv_postprocess.h"

namespace QV {

class DetectionPostprocessBaseIf : public Postprocess, public NMS {
 public:
  void configure(const ModelParamsReadAccess& params) override;
  nlohmann::json forward(std::vector<BasicTensor>& inputs) override;

  // The family's decoder: candidate boxes and, per box, the class scores.
  virtual void inputDataProcess(std::vector<BasicTensor>& inputs, std::vector<NMS::BoxCornerEnc>& boxes,
                                std::vector<float>& scores) = 0;
  // Factors (x, y) that bring decoded coordinates to image pixels.
  virtual std::pair<double, double> boxScaleGet() = 0;
  virtual void resultsPrepare(nlohmann::json& result, const std::vector<NMS::BoxCornerEnc>& boxes,
                              const std::vector<int>& classes, const std::vector<float>& scores);
  // NCHW outputs to NHWC when so configured; then every tensor of rank 2 or more to
  // [1, rows, last dimension].
  virtual void inputLayoutNormalize(std::vector<BasicTensor>& inputs);

  // Raises when the model's tensor count, or a given PostProcessorInputs list, is not expected.
  void inputSizeCheck(std::vector<BasicTensor>& inputs, size_t expected, const std::string& name);

 protected:
  // Clamps a coordinate to [0, limit].
  static double coordinateClamp(double value, int32_t limit);

  int32_t m_OutputNumClasses = 0;
  int32_t m_max_detections = 0;
  int32_t m_max_detections_per_class = 0;
  int32_t m_max_classes_per_detection = 0;
  bool m_use_regular_nms = true;
  bool m_sigmoid_on_cls = false;
  std::string m_output_tensor_layout;
  // Candidates of the current call; reused from call to call for their capacity.
  std::vector<NMS::BoxCornerEnc> m_boxes;
  std::vector<float> m_scores;
};

}  // namespace QV
