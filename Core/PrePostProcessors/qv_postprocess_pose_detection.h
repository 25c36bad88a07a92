// Pose estimation: YOLOv8-style models whose every accepted anchor gives a box, class scores and
// a set of landmarks, in one decoded tensor or in three split heads with keypoint tensors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_model_parameters.h"
#include "qv_nms.h"
#include "qv_postprocess.h"

namespace QV {

// Landmarks of one candidate: per landmark x, y (model-input pixels) and its further values.
struct PoseRecord {
  std::vector<std::vector<float>> landmarks;
  std::vector<float> landmarkScores;
  float score = 0.0f;
};

class PosePostprocessYoloV8 : public Postprocess {
 public:
  void configure(const ModelParamsReadAccess& params) override;
  nlohmann::json forward(std::vector<BasicTensor>& outputs) override;

  // Fills m_boxes, m_scores and m_poses from one decoded tensor or from split heads.
  void inputDataProcess(std::vector<BasicTensor>& inputs);
  // The split heads: boxes and scores by the YOLOv8 box decoder, landmarks of its accepted anchors.
  void processQVOutput(std::vector<BasicTensor>& inputs);
  // Appends the keypoint tensors: by the ids from position 6 of PostProcessorInputs in input
  // order, else by their width, the finest grid first.
  void findPostprocessorKptsInput(std::vector<BasicTensor>& inputs, std::vector<BasicTensor*>& kpts);

  nlohmann::json poseYoloV8ResultsPrepare(const std::vector<PoseRecord>& poses,
                                          const std::vector<NMS::BoxCornerEnc>& boxes,
                                          const std::vector<int>& classes, const std::vector<float>& scores) const;

 private:
  void singleTensorDecode(BasicTensor& tensor);

  int32_t m_maxDetections = 100;
  int32_t m_maxDetectionsPerClass = 100;
  std::vector<std::string> m_landmarkLabels;
  size_t m_numLandmarks = 17;
  ModelParamsIntListMap m_connections;
  int32_t m_outputNumClasses = 20;
  std::vector<NMS::BoxCornerEnc> m_boxes;
  std::vector<float> m_scores;  // m_outputNumClasses per candidate
  std::vector<PoseRecord> m_poses;  // parallel to m_boxes
  bool m_sigmoidOnCls = false;
  int32_t m_outputShapePerLandmark = 3;
  int32_t m_regMax = 16;
};

}  // namespace QV
