// The YOLOv8 family of anchor-free detectors: split heads with distribution-encoded boxes or one
// already-decoded tensor (YOLOv8, DAMO-YOLO), end-to-end detections (YOLOv10), oriented boxes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "qv_postprocess_detection.h"

namespace QV {

class DetectionPostprocessYoloV8 : public virtual DetectionPostprocessBaseIf {
 public:
  void configure(const ModelParamsReadAccess& params) override;
  void inputDataProcess(std::vector<BasicTensor>& inputs, std::vector<NMS::BoxCornerEnc>& boxes,
                        std::vector<float>& scores) override;
  std::pair<double, double> boxScaleGet() override { return {1.0, 1.0}; }

  // The single decoded tensor [1, 4 + classes, candidates]: centre, size and class scores.
  virtual void inputDataProcessBaseline(std::vector<BasicTensor>& inputs, std::vector<NMS::BoxCornerEnc>& boxes,
                                        std::vector<float>& scores);

  // Pairs the box and probability tensor of every head: by the ids in input_ids (boxes first,
  // then probabilities) or, when it is empty, by their widths, heads ordered largest first.
  // Both lists come sized to the head count and filled with nulls.
  // The names findPostprocessorInputsOrder and processTensors are kept as callers know them;
  // not to be renamed.
  static void findPostprocessorInputsOrder(std::vector<BasicTensor*>& boxTensors,
                                           std::vector<BasicTensor*>& probTensors, std::vector<BasicTensor>& inputs,
                                           const int numClasses, const std::vector<int>& input_ids,
                                           const int classIdAdjustment, const int regMax);

  // What processTensors decodes, and how.
  struct DecodeRequest {
    std::vector<BasicTensor*> boxTensors;   // one per head, paired with probTensors
    std::vector<BasicTensor*> probTensors;
    float confThreshold = 0.0f;
    int numClasses = 0;
    int imageWidth = 0;  // the model input's size, in pixels
    int imageHeight = 0;
    bool sigmoidOnCls = false;
    int extraChannels = 0;
    float cellOffset = 0.5f;
    std::vector<float> boxScales;  // one factor per head, or empty for 1
  };

  // Decodes the candidates of every head into boxes (model-input pixels) and numClasses scores
  // per box; returns, per head, the anchors that produced a box.
  static std::vector<std::vector<size_t>> processTensors(std::vector<NMS::BoxCornerEnc>& boxes,
                                                         std::vector<float>& scores, const DecodeRequest& request);

  static void validateTensors(int head, BasicTensor* input_box, BasicTensor* input_prob, int total_num_classes);

  // What headsValidate established about the heads of one decode.
  struct HeadsLayout {
    size_t bins;          // per box side, the same for every head
    bool quantised;       // uint8 tensors with their first quantisation entry, else float32
    size_t totalAnchors;  // over all heads
  };

  // The head validator of the family, for the axis-aligned and the oriented decoders: every head
  // has its tensors (validateTensors, then the angle tensor when angleTensors is not empty), of
  // three dimensions and matching anchor counts; box tensor #0 is uint8 or float32 and every
  // other tensor has its type; box widths are four whole sides of box tensor #0's bins; and every
  // tensor's data holds what its shape says. Raises with the family's name otherwise.
  static HeadsLayout headsValidate(const char* family, const std::vector<BasicTensor*>& boxTensors,
                                   const std::vector<BasicTensor*>& probTensors, int totalNumClasses,
                                   const std::vector<BasicTensor*>& angleTensors = {});

  // Threshold in the domain of the stored class outputs: its logit unless they are probabilities.
  static float classThresholdGet(float confThreshold, bool sigmoidOnCls);

  // Stride of a head from the model input size and its anchor count; raises when no grid fits.
  static int headStrideGet(int head, int imageWidth, int imageHeight, size_t anchors, const char* family);

 protected:
  int m_regMax = 16;           // bins per box side; only recognises box tensors by their width
  float m_cellOffset = 0.5f;   // added to a cell's coordinates to get the point distances start from
  std::vector<float> m_boxScales;
};

// YOLOv8 decoding with distances measured from the cell's corner.
class DetectionPostprocessDamoYolo : public DetectionPostprocessYoloV8 {
 public:
  void configure(const ModelParamsReadAccess& params) override;
};

// End-to-end detections [1, N, 6] (x1, y1, x2, y2, score, class): a threshold and two count
// limits instead of suppression.
class DetectionPostprocessYoloV10 : public DetectionPostprocessYoloV8 {
 public:
  // The rows are read as the model lays them out.
  void inputLayoutNormalize(std::vector<BasicTensor>&) override {}
  // The rows that pass the threshold, in row order: their boxes, one score per box, and their
  // classes in m_classes.
  void inputDataProcess(std::vector<BasicTensor>& inputs, std::vector<NMS::BoxCornerEnc>& boxes,
                        std::vector<float>& scores) override;
  // The per-class and total limits, in row order: the model's own ranking decides who stays.
  void candidatesSuppress(const std::vector<NMS::BoxCornerEnc>& boxes, const std::vector<float>& scores,
                          NMS::Selection& kept) override;

 private:
  std::vector<int> m_classes;  // one per candidate
};

// Oriented boxes: per head a box, a probability and an angle tensor; suppression by the rotated
// geometry and an "angle" in every result.
class DetectionPostprocessYoloV8OBB : public DetectionPostprocessYoloV8 {
 public:
  // The nine tensors of three heads to candidates (centre y, centre x, height, width) with their
  // angles in m_angles.
  void inputDataProcess(std::vector<BasicTensor>& inputs, std::vector<NMS::BoxCornerEnc>& boxes,
                        std::vector<float>& scores) override;
  // Always the class-combined suppression, on the rotated boxes; UseRegularNMS only chooses
  // between per-class and class-agnostic comparison.
  void candidatesSuppress(const std::vector<NMS::BoxCornerEnc>& boxes, const std::vector<float>& scores,
                          NMS::Selection& kept) override;
  // The unrotated rectangle of every kept box, with its "angle".
  void resultsPrepare(nlohmann::json& result, const NMS::Selection& kept) override;

  // The names findPostprocessorAnglesOrder and processTensors are kept as callers know them;
  // not to be renamed.
  static void findPostprocessorAnglesOrder(std::vector<BasicTensor*>& angleTensors, std::vector<BasicTensor>& inputs,
                                           int numClasses, const std::vector<int>& postProcessorInputs);
  // Decodes the candidates of every head into rotated boxes, numClasses scores per box and one
  // angle per box. Of the request it reads the tensors, the threshold, the classes, the input size
  // and sigmoidOnCls; the oriented heads have no extra channels, no box scales, and distances from
  // the cell's centre (callers pass 0, empty and 0.5). angleTensors holds one per head.
  static void processTensors(std::vector<NMS::BoxCornerEnc>& boxes, std::vector<float>& scores,
                             std::vector<float>& angles, const DecodeRequest& request,
                             const std::vector<BasicTensor*>& angleTensors);

 private:
  std::vector<float> m_angles;  // one per candidate box, radians
};

}  // namespace QV
