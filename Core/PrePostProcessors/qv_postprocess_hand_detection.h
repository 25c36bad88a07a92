// Hand landmarks: a single-hand landmark model's outputs (landmarks in model-input pixels and in
// world coordinates, a presence score and a handedness score) to at most one hand.
#pragma once

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_postprocess.h"

namespace QV {

namespace hand {

inline constexpr size_t kLandmarkCount = 21;
inline constexpr size_t kCoordinateCount = 3 * kLandmarkCount;  // x, y, z per landmark
inline constexpr size_t kScorePosition = 2 * kCoordinateCount;
inline constexpr size_t kHandednessPosition = kScorePosition + 1;

// The tensor's values as floats: int32 converted, uint8 dequantised by its one quantisation
// entry, float copied. Other element types are refused rather than read as floats.
std::vector<float> tensorDequantize(const BasicTensor& tensor);

}  // namespace hand

// One detected hand: frame coordinates at 0..62 (landmark l at 3l), world coordinates at
// 63..125, then the presence score and the handedness score.
using HandRecord = std::array<float, 2 * hand::kCoordinateCount + 2>;

class HandDetectionPostprocess : public Postprocess {
 public:
  // Consumes its input: each tensor is released as soon as it has been read.
  nlohmann::json forward(std::vector<BasicTensor>& inputs) override;
};

// Positions 0..125 from the first 63 frame and world values; both lists must hold 63 values.
void handRecordFill(const std::vector<float>& frameCoords, const std::vector<float>& worldCoords, HandRecord& record);

// The neighbour list of each of the 21 landmarks, in skeleton-table order.
std::vector<std::vector<int>> handSkeletonBuild();

nlohmann::json handResultsPrepare(const std::vector<HandRecord>& hands, int imageWidth, int imageHeight);

}  // namespace QV
