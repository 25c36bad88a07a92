/*
 * Joins the characters detected on one plate into a single result entry with one text and one
 * score. The two creators return classes that combine a box decoder with the shared result builder
 * here, which scales the left edges, sorts by them and concatenates the labels.
 */
#include "qv_postprocess_plates.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "qv_postprocess_creators.h"
#include "qv_result_records.h"

namespace QV {

std::unique_ptr<Postprocess> detectionPostprocessYoloPlatesCreate() {
  return std::make_unique<DetectionPostprocessYoloPlates>();
}
std::unique_ptr<Postprocess> detectionPostprocessYoloV8PlatesCreate() {
  return std::make_unique<DetectionPostprocessYoloV8Plates>();
}

void DetectionPostprocessPlates::resultsPrepare(nlohmann::json& result, const NMS::Selection& kept) {
  result = nlohmann::json::array();
  if (kept.boxes.empty()) {
    result.push_back({{ResultKey::label, ""}, {ResultKey::score, 0}});
    return;
  }
  const double sx = boxScaleGet().first;
  // (left edge, label, score): equal edges read by label, then by score.
  using Character = std::tuple<double, std::string, double>;
  std::vector<Character> characters;
  characters.reserve(kept.boxes.size());
  for (size_t i = 0; i < kept.boxes.size(); ++i)
    characters.emplace_back(static_cast<double>(kept.boxes[i].xmin) * sx, labelGet(kept.classes[i]),
                            static_cast<double>(kept.scores[i]));
  std::sort(characters.begin(), characters.end());
  std::string text;
  double product = 1.0;
  for (const Character& c : characters) {
    text += std::get<1>(c);
    product *= std::get<2>(c);
  }
  // Geometric mean: scores 0.9 and 0.4 give the product 0.36 and, for two characters, its square
  // root 0.6. The early return for no boxes keeps the divisor above zero.
  const double score = std::pow(product, 1.0 / static_cast<double>(characters.size()));
  result.push_back({{ResultKey::label, text}, {ResultKey::score, score}});
}

}  // namespace QV
