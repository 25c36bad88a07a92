#include "qv_nms.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(DetectionPostprocess);

namespace NMS {

namespace {

// Shape of the score matrix shared by both operations.
struct ScoreLayout {
  int numBoxes;
  int columns;      // score columns per box, background included
  int labelOffset;  // 1 when the first column is background
};

ScoreLayout scoreLayoutCheck(size_t boxCount, size_t scoreCount, int64_t numClasses) {
  const int num_boxes = static_cast<int>(boxCount);
  QV_CHECK_GT(num_boxes, 0, "the number of found boxes");
  const int num_classes_with_background = static_cast<int>(scoreCount / boxCount);
  QV_CHECK_GT(num_classes_with_background, 0, "the number of known classes");
  // In 64 bits, so that no class count can wrap into the accepted range.
  const int64_t label_offset = static_cast<int64_t>(num_classes_with_background) - numClasses;
  QV_CHECK_IN_RANGE(label_offset, 0, 1, "");
  return {num_boxes, num_classes_with_background, static_cast<int>(label_offset)};
}

inline float boxArea(const BoxCornerEnc& b) { return (b.ymax - b.ymin) * (b.xmax - b.xmin); }

// IoU from the boxes and their areas; no overlap of a degenerate box.
inline float iouOf(const BoxCornerEnc& a, float areaA, const BoxCornerEnc& b, float areaB) {
  if (areaA <= 0 || areaB <= 0)
    return 0;
  // Most pairs do not overlap at all: leave before the division.
  const float iw = std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin);
  if (!(iw > 0))
    return 0;
  const float ih = std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin);
  if (!(ih > 0))
    return 0;
  const float intersection = iw * ih;
  return intersection / (areaA + areaB - intersection);
}


// A negative cap would size the selection from a wrapped count.
void capCheck(int cap) {
  if (cap < 0)
    QV_ERROR(ErrorCode::IncorrectParameter,
             "Non-maximum suppression: the maximum number of detections must not be negative, while it is " +
                 std::to_string(cap));
}

// Greedy selection, inlined for the suppression tests of this file.
template <typename Suppresses>
std::vector<int> greedySelect(const std::vector<int>& candidates, int cap, const Suppresses& suppresses) {
  capCheck(cap);
  const size_t n = candidates.size();
  const size_t limit = std::min(static_cast<size_t>(cap), n);
  std::vector<int> kept;
  kept.reserve(limit);
  std::vector<uint32_t> done((n + 31) / 32, 0);
  auto isDone = [&done](size_t k) { return (done[k >> 5] >> (k & 31)) & 1u; };
  auto markDone = [&done](size_t k) { done[k >> 5] |= 1u << (k & 31); };

  for (size_t i = 0; i < n && kept.size() < limit; ++i) {
    if (isDone(i))
      continue;
    markDone(i);
    kept.push_back(candidates[i]);
    for (size_t j = i + 1; j < n; ++j)
      if (!isDone(j) && suppresses(candidates[i], candidates[j]))
        markDone(j);
  }
  return kept;
}

// Candidate boxes of one selection as columns, in candidate order.
struct BoxColumns {
  std::vector<float> ymin, xmin, ymax, xmax, area;
  void clear() {
    ymin.clear();
    xmin.clear();
    ymax.clear();
    xmax.clear();
    area.clear();
  }
  void push(const BoxCornerEnc& b) {
    ymin.push_back(b.ymin);
    xmin.push_back(b.xmin);
    ymax.push_back(b.ymax);
    xmax.push_back(b.xmax);
    area.push_back(boxArea(b));
  }
  size_t size() const { return area.size(); }
};

// The greedy selection with the axis-aligned IoU test, returning candidate positions. Each kept
// box is compared with all later candidates in one branch-free pass over the columns, which the
// compiler vectorises; a candidate already suppressed stays suppressed, so the result is that of
// the pairwise walk.
std::vector<int> greedySelectAxisAligned(const BoxColumns& c, int cap, float iouThreshold,
                                         std::vector<uint8_t>& suppressed) {
  capCheck(cap);
  const size_t n = c.size();
  const size_t limit = std::min(static_cast<size_t>(cap), n);
  std::vector<int> kept;
  kept.reserve(limit);
  suppressed.assign(n, 0);
  const float* ymin = c.ymin.data();
  const float* xmin = c.xmin.data();
  const float* ymax = c.ymax.data();
  const float* xmax = c.xmax.data();
  const float* area = c.area.data();
  uint8_t* out = suppressed.data();
  for (size_t i = 0; i < n && kept.size() < limit; ++i) {
    if (out[i])
      continue;
    kept.push_back(static_cast<int>(i));
    const float ay0 = ymin[i], ax0 = xmin[i], ay1 = ymax[i], ax1 = xmax[i], aa = area[i];
    if (!(aa > 0))
      continue;  // a degenerate box suppresses nothing
    for (size_t j = i + 1; j < n; ++j) {
      const float iw = std::min(ax1, xmax[j]) - std::max(ax0, xmin[j]);
      const float ih = std::min(ay1, ymax[j]) - std::max(ay0, ymin[j]);
      const float inter = std::max(iw, 0.0f) * std::max(ih, 0.0f);
      const float iou = inter / (aa + area[j] - inter);
      // Strictly greater; a degenerate candidate or a NaN is never suppressed.
      out[j] |= static_cast<uint8_t>((area[j] > 0) & (iou > iouThreshold));
    }
  }
  return kept;
}

}  // namespace

std::vector<int> candidatesSelect(const std::vector<int>& candidates, int cap,
                                       const std::function<bool(int kept, int candidate)>& suppresses) {
  return greedySelect(candidates, cap, suppresses);
}

float iouCompute(const BoxCornerEnc& a, const BoxCornerEnc& b) { return iouOf(a, boxArea(a), b, boxArea(b)); }

float probIouCompute(const BoxCornerEnc& boxA, float angleA, int classA, const BoxCornerEnc& boxB, float angleB,
                          int classB) {
  constexpr float eps = 1e-7f;
  // The class offset keeps boxes of different classes apart: it exceeds any box size.
  const float oA = static_cast<float>(classA * 7680);
  const float oB = static_cast<float>(classB * 7680);
  const float yA = boxA.ymin + oA, xA = boxA.xmin + oA;
  const float yB = boxB.ymin + oB, xB = boxB.xmin + oB;

  struct Covariance {
    float a, b, c;
  };
  auto covariance = [](float h, float w, float theta) {
    const float p = static_cast<float>(static_cast<double>(w) * w / 12.0);
    const float q = static_cast<float>(static_cast<double>(h) * h / 12.0);
    const float co = std::cos(theta), si = std::sin(theta);
    const float co2 = static_cast<float>(static_cast<double>(co) * co);
    const float si2 = static_cast<float>(static_cast<double>(si) * si);
    return Covariance{p * co2 + q * si2, p * si2 + q * co2, (p - q) * co * si};
  };
  const Covariance cA = covariance(boxA.ymax, boxA.xmax, angleA);
  const Covariance cB = covariance(boxB.ymax, boxB.xmax, angleB);

  const float A = cA.a + cB.a, B = cA.b + cB.b, C = cA.c + cB.c;
  const float D = static_cast<float>(static_cast<double>(B * A) - static_cast<double>(C) * C);
  const float dy = yA - yB, dx = xA - xB;

  const float t1 = static_cast<float>(
      0.25 * (static_cast<double>(B) * dx * dx + static_cast<double>(A) * dy * dy) / (static_cast<double>(D) + eps));
  const float t2 = static_cast<float>(0.5 * static_cast<double>((-dx) * C * dy / (D + eps)));
  constexpr float maxFloat = std::numeric_limits<float>::max();
  const float detA = std::clamp(cA.a * cA.b - cA.c * cA.c, 0.0f, maxFloat);
  const float detB = std::clamp(cB.a * cB.b - cB.c * cB.c, 0.0f, maxFloat);
  const float t3 = 0.5f * std::log(D / (4.0f * std::sqrt(detA * detB) + eps) + eps);

  const float bd = std::clamp(t1 + t2 + t3, eps, 100.0f);
  const float hd = std::sqrt(1.0f - std::exp(-bd) + eps);
  return 1.0f - hd;
}

void Selection::clear() {
  boxIndices.clear();
  boxes.clear();
  classes.clear();
  scores.clear();
}

namespace {

// Empties the selection and makes room for its final length.
void selectionReserve(Selection& kept, size_t length) {
  kept.clear();
  kept.boxIndices.reserve(length);
  kept.boxes.reserve(length);
  kept.classes.reserve(length);
  kept.scores.reserve(length);
}

// The fast operation's first stage: the best K classes of every box, as flat indices into the
// score matrix ordered by score (K per box in chosen), and the boxes whose best class passes the
// threshold, strongest first (accepted).
void bestClassesChoose(const std::vector<float>& scores, const ScoreLayout& layout, int K, float confThreshold,
                       std::vector<int>& chosen, std::vector<int>& accepted) {
  const int num_classes = layout.columns - layout.labelOffset;
  chosen.assign(static_cast<size_t>(layout.numBoxes) * K, 0);
  accepted.clear();
  accepted.reserve(static_cast<size_t>(layout.numBoxes));
  for (int i = 0; i < layout.numBoxes; ++i) {
    int* best = &chosen[static_cast<size_t>(i) * K];
    const int rowStart = i * layout.columns + layout.labelOffset;
    // Bounded selection in ascending class order: a later class only replaces the weakest held
    // one when strictly stronger, so ties keep the lower class.
    int held = 0;
    for (int k = 0; k < num_classes; ++k) {
      const int flat = rowStart + k;
      if (held < K) {
        best[held++] = flat;
        continue;
      }
      int weakest = 0;
      for (int h = 1; h < K; ++h)
        if (scores[best[h]] < scores[best[weakest]] ||
            (scores[best[h]] == scores[best[weakest]] && best[h] > best[weakest]))
          weakest = h;
      if (scores[flat] > scores[best[weakest]])
        best[weakest] = flat;
    }
    std::stable_sort(best, best + K, [&scores](int a, int b) {
      return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
    });
    if (scores[best[0]] >= confThreshold)
      accepted.push_back(i);
  }
  std::stable_sort(accepted.begin(), accepted.end(), [&](int a, int b) {
    return scores[chosen[static_cast<size_t>(a) * K]] > scores[chosen[static_cast<size_t>(b) * K]];
  });
}

}  // namespace

void NonMaxSuppressionRegularCore(const std::vector<BoxCornerEnc>& boxes, const std::vector<float>& scores,
                                  const SuppressionOptions& options, Selection& kept) {
  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::NonMaxSuppressionRegularCore", Detailed);
  const ScoreLayout layout = scoreLayoutCheck(boxes.size(), scores.size(), options.numClasses);
  const int maxDetections = options.maxDetections;
  capCheck(maxDetections);
  const float confThreshold = options.confThreshold;
  const float iouThreshold = options.iouThreshold;
  const uint64_t num_classes = static_cast<uint64_t>(options.numClasses);

  auto byScoreDescending = [&scores](int a, int b) { return scores[a] > scores[b]; };
  // Per class the selection runs over a contiguous copy of the candidates' boxes, in candidate
  // order.
  BoxColumns columns;
  std::vector<uint8_t> suppressed;

  // One pass over the score matrix in memory order collects every class's candidates, each in
  // ascending box order.
  std::vector<std::vector<int>> classCandidates(num_classes);
  for (int i = 0; i < layout.numBoxes; ++i) {
    const int rowStart = i * layout.columns + layout.labelOffset;
    for (uint64_t c = 0; c < num_classes; ++c)
      if (scores[rowStart + static_cast<int>(c)] >= confThreshold)  // a NaN score never passes
        classCandidates[c].push_back(rowStart + static_cast<int>(c));
  }

  std::vector<int> selection;
  std::vector<int> merged;
  for (uint64_t c = 0; c < num_classes; ++c) {
    std::vector<int>& candidates = classCandidates[c];
    std::stable_sort(candidates.begin(), candidates.end(), byScoreDescending);
    std::vector<int> classKept;
    if (iouThreshold != 1.0f) {
      columns.clear();
      for (const int flat : candidates)
        columns.push(boxes[static_cast<size_t>((flat - layout.labelOffset) / layout.columns)]);
      classKept = greedySelectAxisAligned(columns, options.maxDetectionsPerClass, iouThreshold, suppressed);
      for (int& k : classKept)
        k = candidates[static_cast<size_t>(k)];
    } else {
      classKept = candidates;
    }

    // Earlier classes stay ahead at equal scores: the selection is the first run of the merge.
    merged.clear();
    merged.reserve(selection.size() + classKept.size());
    std::merge(selection.begin(), selection.end(), classKept.begin(), classKept.end(), std::back_inserter(merged),
               byScoreDescending);
    selection.swap(merged);
    if (selection.size() > static_cast<size_t>(maxDetections))
      selection.resize(static_cast<size_t>(maxDetections));
  }

  selectionReserve(kept, selection.size());
  for (const int flat : selection) {
    const int box = (flat - layout.labelOffset) / layout.columns;
    kept.boxIndices.push_back(box);
    kept.boxes.push_back(boxes[box]);
    kept.classes.push_back((flat - layout.labelOffset) % layout.columns);
    kept.scores.push_back(scores[flat]);
  }
}

void NonMaxSuppressionFastCore(const std::vector<BoxCornerEnc>& boxes, const std::vector<float>& scores,
                               const SuppressionOptions& options, Selection& kept) {
  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::NonMaxSuppressionFastCore", Detailed);
  const FloatSpan angles = options.angles;
  const bool oriented = !angles.empty();
  const bool classAgnostic = options.grouping == ClassGrouping::Agnostic;
  const float confThreshold = options.confThreshold;
  const float iouThreshold = options.iouThreshold;
  const int maxDetections = options.maxDetections;

  const ScoreLayout layout = scoreLayoutCheck(boxes.size(), scores.size(), options.numClasses);
  // The score matrix bounds the class count: it fits an int once the layout check has passed.
  const int num_classes = layout.columns - layout.labelOffset;
  const int num_categories_per_anchor = std::min(num_classes, options.maxClassesPerDetection);
  QV_CHECK_GT(num_categories_per_anchor, 0, "the number of categories per anchor");
  const int K = num_categories_per_anchor;
  if (oriented && angles.size < static_cast<size_t>(layout.numBoxes))
    QV_ERROR(ErrorCode::IncorrectParameter, "Non-maximum suppression: the angle list holds " +
                                                std::to_string(angles.size) + " values for " +
                                                std::to_string(layout.numBoxes) + " boxes");

  // Best K classes of every box, as flat indices ordered by score.
  std::vector<int> chosen;
  std::vector<int> accepted;
  bestClassesChoose(scores, layout, K, confThreshold, chosen, accepted);

  auto bestClass = [&](int box) {
    return (chosen[static_cast<size_t>(box) * K] - layout.labelOffset) % layout.columns;
  };
  std::vector<int> keptBoxes;
  if (iouThreshold == 1.0f) {
    keptBoxes = accepted;
  } else if (!oriented) {
    BoxColumns columns;
    for (const int a : accepted)
      columns.push(boxes[static_cast<size_t>(a)]);
    std::vector<uint8_t> suppressed;
    keptBoxes = greedySelectAxisAligned(columns, maxDetections, iouThreshold, suppressed);
    for (int& k : keptBoxes)
      k = accepted[static_cast<size_t>(k)];
  } else {
    keptBoxes = greedySelect(accepted, maxDetections, [&](int a, int b) {
      const int classA = classAgnostic ? 0 : bestClass(a);
      const int classB = classAgnostic ? 0 : bestClass(b);
      // Greater or equal for oriented boxes; a NaN still suppresses nothing.
      return probIouCompute(boxes[a], angles[a], classA, boxes[b], angles[b], classB) >= iouThreshold;
    });
  }

  selectionReserve(kept, keptBoxes.size() * static_cast<size_t>(K));
  for (const int box : keptBoxes) {
    for (int h = 0; h < K; ++h) {
      const int flat = chosen[static_cast<size_t>(box) * K + h];
      kept.boxIndices.push_back(box);
      kept.boxes.push_back(boxes[box]);
      kept.classes.push_back((flat - layout.labelOffset) % layout.columns);
      kept.scores.push_back(scores[flat]);
    }
  }
}

}  // namespace NMS
}  // namespace QV
