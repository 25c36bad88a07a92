// Non-maximum suppression shared by every detection-style post-processor: free functions over
// the candidate form of the decoders (boxes and a score matrix), configured by one options
// struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace QV {
namespace NMS {

// One candidate box. Axis-aligned boxes use the fields as named; oriented boxes keep centre y,
// centre x, height and width in them, with the angle in a separate list.
struct BoxCornerEnc {
  float ymin;
  float xmin;
  float ymax;
  float xmax;
};

// A read-only view of floats the caller owns and keeps alive for the call.
struct FloatSpan {
  const float* data = nullptr;
  size_t size = 0;

  FloatSpan() = default;
  FloatSpan(const float* first, size_t count) : data(first), size(count) {}
  FloatSpan(const std::vector<float>& values) : data(values.data()), size(values.size()) {}  // NOLINT
  bool empty() const { return size == 0; }
  float operator[](size_t i) const { return data[i]; }
};

// How oriented boxes of different classes meet.
enum class ClassGrouping {
  PerClass,  // kept apart: only boxes of one class suppress each other
  Agnostic,  // compared whatever their classes
};

struct SuppressionOptions {
  // Classes C. The score matrix holds C or C + 1 columns per box; with C + 1 the first column
  // is background and never selected.
  int64_t numClasses = 0;
  float confThreshold = 0.0f;  // a score passes when not below it; NaN never passes
  float iouThreshold = 1.0f;   // exactly 1 disables suppression (and the cap that goes with it)
  int maxDetections = 0;       // total cap
  int maxDetectionsPerClass = 0;   // per-class cap of the regular operation
  int maxClassesPerDetection = 1;  // classes reported per box by the fast operation
  // Fast operation only. Non-empty: the boxes are oriented, with one angle (radians) per box,
  // and are compared by probabilistic IoU, grouped as `grouping` says. Axis-aligned boxes are
  // always compared across classes.
  FloatSpan angles;
  ClassGrouping grouping = ClassGrouping::PerClass;
};

// The survivors, entry by entry: the box index into the candidates, a copy of the box, its
// class (0-based, background column excluded) and its score.
struct Selection {
  std::vector<int> boxIndices;
  std::vector<BoxCornerEnc> boxes;
  std::vector<int> classes;
  std::vector<float> scores;

  void clear();
  size_t size() const { return boxIndices.size(); }
};

// Per-class suppression: each class is filtered, sorted and suppressed on its own, the survivors
// merged by score (earlier classes first at equal scores) and capped at maxDetections.
void NonMaxSuppressionRegularCore(const std::vector<BoxCornerEnc>& boxes, const std::vector<float>& scores,
                                  const SuppressionOptions& options, Selection& kept);

// Class-combined suppression: every box takes its best maxClassesPerDetection classes, boxes
// are ordered by their best score and suppressed against each other; each kept box yields one
// entry per chosen class.
void NonMaxSuppressionFastCore(const std::vector<BoxCornerEnc>& boxes, const std::vector<float>& scores,
                               const SuppressionOptions& options, Selection& kept);

// Greedy selection over an ordered candidate list: keeps a candidate, then marks every later
// one that the test suppresses; stops after cap kept entries.
std::vector<int> candidatesSelect(const std::vector<int>& candidates, int cap,
                                  const std::function<bool(int kept, int candidate)>& suppresses);

float iouCompute(const BoxCornerEnc& a, const BoxCornerEnc& b);

float probIouCompute(const BoxCornerEnc& a, float angleA, int classA, const BoxCornerEnc& b, float angleB,
                     int classB);

}  // namespace NMS
}  // namespace QV
