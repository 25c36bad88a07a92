// Kernels shared by the YOLOv8 decoders (axis-aligned, oriented and pose): the checks of their
// input tensors, the candidate scan over class rows, the distance-distribution box decoding of
// one anchor, and the scaling of coordinates given in fractions of the image.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "qv_nms.h"
#include "qv_tensor_structs.h"
#include "qv_trace.h"

namespace QV {
namespace YoloV8Decode {

// Trace records "DetectionPostprocess::decode" written by name around a decode.
void decodeRecordWrite(QVTrace::TraceRecordType type);

// A tensor that does not have the three dimensions layout normalisation gives is refused
// before its dimensions are read.
void rankCheck(const BasicTensor* tensor, const char* family, const char* role, int head);

// All tensors of a decode share the element type of box tensor 0.
void typeMatchCheck(const BasicTensor* tensor, QVType expected, const char* family, const char* role, int head);

// The first quantisation entry of a uint8 tensor; raises when it has none.
const QuantScaleZero& quantGet(const BasicTensor* tensor, const char* family, const char* role, int head);

// Raises unless the tensor's data hold rows x width values (a shape rewritten past its data, or
// one whose product overflows, is refused before it is read).
void elementsCheck(const BasicTensor* tensor, size_t rows, size_t width, const char* family, const char* role,
                   int head);

// The threshold in stored bytes, truncated and limited to 0..256.
int quantThresholdGet(float threshold, const QuantScaleZero& quant);

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Grid of one head.
struct HeadGeometry {
  int stride;
  int gridWidth;
  size_t bins;       // per box side
  float cellOffset;  // added to the cell's integer coordinates
  float boxScale;    // multiplies every stored box value
};

// The box rows of one head, with the dequantisation of the stored type.
template <typename T>
struct BoxData {
  BoxData(const T* d, const QuantScaleZero& q) : data(d), scale(q.scale), zero(static_cast<double>(q.zero)) {}
  float value(T x, float boxScale) const;
  const T* data;
  double scale;
  double zero;
};

template <>
inline float BoxData<float>::value(float x, float boxScale) const {
  return boxScale * x;
}
template <>
inline float BoxData<uint8_t>::value(uint8_t x, float boxScale) const {
  return static_cast<float>((static_cast<double>(x) - zero) * scale * boxScale);
}

// Distance from one side's distribution: the value itself for one bin (never negative), else
// the expectation of the bin index under the softmax of the bins.
template <typename T>
float sideDistance(const BoxData<T>& box, const T* side, size_t bins, float boxScale) {
  if (bins == 1)
    return std::max(box.value(side[0], boxScale), 0.0f);
  float values[64];
  std::vector<float> spill;
  float* v = values;
  if (bins > 64) {
    spill.resize(bins);
    v = spill.data();
  }
  float m = -INFINITY;
  for (size_t j = 0; j < bins; ++j) {
    v[j] = box.value(side[j], boxScale);
    m = std::max(m, v[j]);
  }
  float weighted = 0.0f, total = 0.0f;
  for (size_t j = 0; j < bins; ++j) {
    const float e = std::exp(v[j] - m);
    weighted += static_cast<float>(j) * e;
    total += e;
  }
  return weighted / total;
}

// A NaN corner, from NaN or infinite box outputs, fails the ordering: such a box is no candidate.
inline bool boxOrdered(const NMS::BoxCornerEnc& b) { return b.ymin <= b.ymax && b.xmin <= b.xmax; }

// The smallest and largest coordinate of the boxes, or of the landmarks, a decode produced.
struct CoordinateExtent {
  float max = -std::numeric_limits<float>::infinity();
  float min = std::numeric_limits<float>::infinity();

  void boxAdd(const NMS::BoxCornerEnc& b) {
    max = std::max({max, b.xmax, b.ymax});
    min = std::min({min, b.xmin, b.ymin});
  }
  void pointAdd(float x, float y) {
    max = std::max({max, x, y});
    min = std::min({min, x, y});
  }
  // Coordinates within (-2, 3) are fractions of the image.
  bool fractional() const { return max < 3.0f && min > -2.0f; }
};

// Boxes in fractions of the image to pixels of a w x h image.
inline void boxesToPixels(std::vector<NMS::BoxCornerEnc>& boxes, float w, float h) {
  for (NMS::BoxCornerEnc& b : boxes) {
    b.xmin *= w;
    b.xmax *= w;
    b.ymin *= h;
    b.ymax *= h;
  }
}

// Axis-aligned box (model-input pixels) of anchor a from its left, top, right and bottom
// distributions.
template <typename T>
NMS::BoxCornerEnc distanceBoxDecode(const BoxData<T>& box, size_t a, const HeadGeometry& g) {
  const size_t R = g.bins;
  const T* row = box.data + a * 4 * R;
  const float l = sideDistance(box, row, R, g.boxScale);
  const float t = sideDistance(box, row + R, R, g.boxScale);
  const float r = sideDistance(box, row + 2 * R, R, g.boxScale);
  const float b = sideDistance(box, row + 3 * R, R, g.boxScale);
  const float cellX = static_cast<float>(a % static_cast<size_t>(g.gridWidth));
  const float cellY = static_cast<float>(a / static_cast<size_t>(g.gridWidth));
  const float S = static_cast<float>(g.stride);
  const double cx = ((r - l) * 0.5f + (cellX + g.cellOffset)) * S;
  const double cy = ((b - t) * 0.5f + (cellY + g.cellOffset)) * S;
  const double w = (l + r) * S;
  const double h = (t + b) * S;
  const float halfW = static_cast<float>(w * 0.5);
  const float halfH = static_cast<float>(h * 0.5);
  return NMS::BoxCornerEnc{static_cast<float>(cy - halfH), static_cast<float>(cx - halfW),
                           static_cast<float>(cy + halfH), static_cast<float>(cx + halfW)};
}

// Class rows of one head: width values per anchor, of which the first numClasses are scores.
template <typename T>
struct ClassRows {
  const T* data;
  size_t width;

  // Walks the anchors in order; an anchor whose row holds a value at or above the threshold (a
  // NaN never is) may be a candidate: onCandidate(a) decodes its box and tells whether it is
  // one; then its numClasses scores are appended (0 below the threshold, else the dequantised
  // value, through the sigmoid unless already probabilities).
  template <typename Threshold, typename OnCandidate>
  void candidatesDecode(size_t anchors, Threshold threshold, int numClasses, bool sigmoidOnCls,
                        const QuantScaleZero& quant, OnCandidate&& onCandidate, std::vector<float>& scores) const {
    const double s = quant.scale, z = static_cast<double>(quant.zero);
    for (size_t a = 0; a < anchors; ++a) {
      const T* row = data + a * width;
      const T* end = row + width;
      if (std::find_if(row, end, [threshold](T v) { return v >= threshold; }) == end)
        continue;
      if (!onCandidate(a))
        continue;
      for (int k = 0; k < numClasses; ++k) {
        const T v = row[k];
        if (!(v >= threshold)) {
          scores.push_back(0.0f);
          continue;
        }
        float score = std::is_same<T, float>::value ? static_cast<float>(v)
                                                    : static_cast<float>((static_cast<double>(v) - z) * s);
        if (!sigmoidOnCls)
          score = sigmoid(score);
        scores.push_back(score);
      }
    }
  }
};

// Candidates of the decoded layout [4 + K, N]: n passes when any of its K class scores does.
// Scans the class rows contiguously instead of striding through them per candidate.
template <typename T, typename Passes>
std::vector<uint8_t> baselineCandidatesFind(const T* data, size_t N, size_t K, Passes passes) {
  std::vector<uint8_t> flags(N, 0);
  for (size_t k = 0; k < K; ++k) {
    const T* row = data + (4 + k) * N;
    for (size_t n = 0; n < N; ++n)
      flags[n] |= static_cast<uint8_t>(passes(row[n]));
  }
  return flags;
}

// The K scores of every candidate of the decoded layout, candidate after candidate, from the
// class rows: score(v) maps a stored value. Tiles of candidates keep both the stretch of each
// row that is read and the score rows that are written in cache, where a walk candidate by
// candidate would touch K rows far apart for every one.
template <typename T, typename Score>
void baselineScoresGather(const T* data, size_t N, size_t K, const std::vector<size_t>& candidates,
                          std::vector<float>& scores, Score score) {
  constexpr size_t kTile = 64;
  scores.resize(candidates.size() * K);
  float* out = scores.data();
  for (size_t t0 = 0; t0 < candidates.size(); t0 += kTile) {
    const size_t t1 = std::min(t0 + kTile, candidates.size());
    for (size_t k = 0; k < K; ++k) {
      const T* row = data + (4 + k) * N;
      for (size_t c = t0; c < t1; ++c)
        out[c * K + k] = score(row[candidates[c]]);
    }
  }
}

}  // namespace YoloV8Decode
}  // namespace QV
