// Face detection: an anchor-based single-class face detector whose rows hold a centre offset, a
// box size and six landmark offsets in model-input pixels, with one score per anchor.
#pragma once

#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_postprocess.h"

namespace QV {

// One decoded face, in model-input pixels.
struct FaceCandidate {
  float cx = 0.0f;
  float cy = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  double score = 0.0;
  std::array<std::pair<float, float>, 6> landmarks{};
};

class FacePostprocess : public Postprocess {
 public:
  // The base settings, then the anchor centres of the model input's size.
  void configure(const ModelParamsReadAccess& params) override;
  // uint8 outputs are dequantised in place and, with softmax on, the scores overwritten.
  nlohmann::json forward(std::vector<BasicTensor>& inputs) override;

  const std::vector<std::pair<float, float>>& anchorsGet() const { return m_anchors; }

 private:
  // Centre (x, y) per anchor, in the order of the box rows and scores.
  std::vector<std::pair<float, float>> m_anchors;
};

// Greedy suppression of one candidate against the kept faces: the first kept face it overlaps
// by more than the threshold takes it over when it scores higher; otherwise it is appended.
void faceCandidateMerge(std::vector<FaceCandidate>& kept, const FaceCandidate& candidate, double threshold);

}  // namespace QV
