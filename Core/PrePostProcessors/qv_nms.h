// Non-maximum suppression shared by every detection-style post-processor.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "qv_tensor_structs.h"

namespace QV {

// Stateless: post-processors derive from it only to reach its operations by name.
class NMS {
 public:
  // One candidate box. Axis-aligned boxes use the fields as named; oriented boxes keep
  // centre y, centre x, height and width in them, with the angle in a separate tensor.
  struct BoxCornerEnc {
    float ymin;
    float xmin;
    float ymax;
    float xmax;
  };

  // Per-class suppression: each class is filtered, sorted and suppressed on its own, the
  // survivors merged by score and capped at maxDetections. scores holds one row per box,
  // optionally led by a background column. Returns the box index of every output entry.
  static std::vector<int> NonMaxSuppressionRegularCore(const std::vector<BoxCornerEnc>& boxes,
                                                       const std::vector<float>& scores, uint64_t num_classes,
                                                       float confThreshold, float iouThreshold, int maxDetections,
                                                       int maxDetectionsPerClass, std::vector<BoxCornerEnc>& outBoxes,
                                                       std::vector<int>& outClasses, std::vector<float>& outScores);

  // Class-combined suppression over each box's best classes; with an "angle" tensor among
  // extraTensors the boxes are oriented and compared by probabilistic IoU.
  static std::vector<int> NonMaxSuppressionFastCore(const std::vector<BoxCornerEnc>& boxes,
                                                    const std::vector<float>& scores, int num_classes,
                                                    float confThreshold, float iouThreshold, int maxDetections,
                                                    int maxClassesPerDetection, std::vector<BoxCornerEnc>& outBoxes,
                                                    std::vector<int>& outClasses, std::vector<float>& outScores,
                                                    const std::vector<BasicTensor>& extraTensors);

  // Greedy selection over an ordered candidate list: keeps a candidate, then marks every later
  // one that the test suppresses; stops after cap kept entries.
  static std::vector<int> candidatesSelect(const std::vector<int>& candidates, int cap,
                                           const std::function<bool(int kept, int candidate)>& suppresses);

  static float iouCompute(const BoxCornerEnc& a, const BoxCornerEnc& b);

  static float probIouCompute(const BoxCornerEnc& a, float angleA, int classA, const BoxCornerEnc& b, float angleB,
                              int classB);
};

}  // namespace QV
