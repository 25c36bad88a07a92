// Suppression: IoU and the probabilistic IoU of oriented boxes, the regular per-class and the fast
// best-class suppression with their thresholds and caps, and the input checks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qv_nms.h"
#include "qv_test_errors.h"

namespace NMS = QV::NMS;
using Box = NMS::BoxCornerEnc;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Corner box from x1, y1, x2, y2 (the order results are written in).
Box nmsBox(float x1, float y1, float x2, float y2) { return Box{y1, x1, y2, x2}; }

struct Selection {
  std::vector<int> indices;
  std::vector<Box> boxes;
  std::vector<int> classes;
  std::vector<float> scores;
};

NMS::SuppressionOptions optionsMake(int64_t classes, float conf, float iou, int maxDet) {
  NMS::SuppressionOptions o;
  o.numClasses = classes;
  o.confThreshold = conf;
  o.iouThreshold = iou;
  o.maxDetections = maxDet;
  return o;
}

Selection selectionOf(const NMS::Selection& kept) {
  EXPECT_EQ(kept.boxes.size(), kept.size());
  EXPECT_EQ(kept.classes.size(), kept.size());
  EXPECT_EQ(kept.scores.size(), kept.size());
  return {kept.boxIndices, kept.boxes, kept.classes, kept.scores};
}

Selection regular(const std::vector<Box>& boxes, const std::vector<float>& scores, int64_t classes, float conf,
                  float iou, int maxDet, int maxPerClass) {
  NMS::SuppressionOptions o = optionsMake(classes, conf, iou, maxDet);
  o.maxDetectionsPerClass = maxPerClass;
  NMS::Selection kept;
  NMS::NonMaxSuppressionRegularCore(boxes, scores, o, kept);
  return selectionOf(kept);
}

// Oriented boxes when angles is not empty.
Selection nmsFast(const std::vector<Box>& boxes, const std::vector<float>& scores, int classes, float conf, float iou,
               int maxDet, int maxClasses, const std::vector<float>& angles = {},
               NMS::ClassGrouping grouping = NMS::ClassGrouping::PerClass) {
  NMS::SuppressionOptions o = optionsMake(classes, conf, iou, maxDet);
  o.maxClassesPerDetection = maxClasses;
  o.angles = angles;
  o.grouping = grouping;
  NMS::Selection kept;
  NMS::NonMaxSuppressionFastCore(boxes, scores, o, kept);
  return selectionOf(kept);
}

// A suppression case with the result an independent numpy suppression computed for it.
struct NmsReferenceCase {
  const char* name;
  bool fast;
  std::vector<Box> boxes;
  std::vector<float> scores;
  int classes;
  float conf;
  float iou;
  int maxDet;
  int perClassOrClassesPerBox;  // the regular per-class cap, or the fast classes per box
  std::vector<float> angles;
  bool agnostic;
  std::vector<int> indices;
  std::vector<int> keptClasses;
  std::vector<float> keptScores;
};

const NmsReferenceCase kNmsReferenceCases[] = {
#include "nms_reference_table.inc"
};

// Two boxes of area 100 overlapping so that their IoU is exactly 1/3.
const Box kA = nmsBox(0, 0, 10, 10);
const Box kB = nmsBox(5, 0, 15, 10);

}  // namespace

TEST(NmsIou, AreasAndOverlap) {
  EXPECT_FLOAT_EQ(NMS::iouCompute(kA, kB), 50.0f / 150.0f);
  EXPECT_FLOAT_EQ(NMS::iouCompute(kA, kA), 1.0f);
  EXPECT_EQ(NMS::iouCompute(kA, nmsBox(20, 20, 30, 30)), 0.0f);
  // Degenerate boxes have IoU 0 with everything, themselves included.
  EXPECT_EQ(NMS::iouCompute(nmsBox(5, 5, 5, 9), kA), 0.0f);
  EXPECT_EQ(NMS::iouCompute(kA, nmsBox(9, 9, 1, 1)), 0.0f);
}

TEST(NmsRegular, SuppressesPerClassAndMergesByScore) {
  // Boxes 0 and 1 overlap heavily; box 2 stands apart. Two classes, no background column.
  const std::vector<Box> boxes = {kA, nmsBox(1, 0, 11, 10), nmsBox(50, 50, 60, 60)};
  const std::vector<float> scores = {0.9f, 0.1f,   // box 0
                                     0.8f, 0.7f,   // box 1
                                     0.3f, 0.95f}; // box 2
  const Selection s = regular(boxes, scores, 2, 0.25f, 0.5f, 10, 10);
  // Class 1 keeps box 2 (0.95) and box 1 (0.7); class 0 keeps box 0 (0.9) and box 2 (0.3).
  EXPECT_EQ(s.indices, (std::vector<int>{2, 0, 1, 2}));
  EXPECT_EQ(s.classes, (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(s.scores, (std::vector<float>{0.95f, 0.9f, 0.7f, 0.3f}));
  EXPECT_EQ(s.boxes[1].xmax, 10.0f);

  // Caps: per class, then in total.
  EXPECT_EQ(regular(boxes, scores, 2, 0.25f, 0.5f, 10, 1).indices, (std::vector<int>{2, 0}));
  EXPECT_EQ(regular(boxes, scores, 2, 0.25f, 0.5f, 3, 10).indices, (std::vector<int>{2, 0, 1}));
}

TEST(NmsRegular, ThresholdRulesAndTies) {
  const std::vector<Box> boxes = {kA, kB};
  // IoU exactly at the threshold keeps both boxes.
  EXPECT_EQ(regular(boxes, {0.9f, 0.8f}, 1, 0.5f, 1.0f / 3.0f, 10, 10).indices.size(), 2u);
  EXPECT_EQ(regular(boxes, {0.9f, 0.8f}, 1, 0.5f, 0.3f, 10, 10).indices, (std::vector<int>{0}));
  // A score equal to the confidence threshold passes; NaN never does.
  EXPECT_EQ(regular(boxes, {0.5f, kNaN}, 1, 0.5f, 0.3f, 10, 10).indices, (std::vector<int>{0}));
  // Equal scores: earlier class first, then lower box index.
  const std::vector<Box> apart = {kA, nmsBox(50, 50, 60, 60)};
  const Selection tie = regular(apart, {0.6f, 0.6f, 0.6f, 0.6f}, 2, 0.5f, 0.5f, 10, 10);
  EXPECT_EQ(tie.indices, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(tie.classes, (std::vector<int>{0, 0, 1, 1}));
}

TEST(NmsRegular, ThresholdOneDisablesSuppressionAndPerClassCap) {
  const std::vector<Box> boxes = {kA, kA, kA};
  EXPECT_EQ(regular(boxes, {0.9f, 0.8f, 0.7f}, 1, 0.1f, 1.0f, 10, 1).indices, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(regular(boxes, {0.9f, 0.8f, 0.7f}, 1, 0.1f, 1.0f, 2, 1).indices, (std::vector<int>{0, 1}));
}

TEST(NmsRegular, BackgroundColumnIsSkipped) {
  // Three columns for two classes: the first of each row is background and never selected.
  const Selection s = regular({kA}, {0.99f, 0.2f, 0.7f}, 2, 0.5f, 0.5f, 10, 10);
  EXPECT_EQ(s.classes, (std::vector<int>{1}));
  EXPECT_EQ(s.scores, (std::vector<float>{0.7f}));
}

TEST(NmsFast, BestClassesAcrossClasses) {
  // Overlapping boxes of different best classes suppress each other.
  const std::vector<Box> boxes = {kA, nmsBox(1, 0, 11, 10)};
  const Selection one = nmsFast(boxes, {0.9f, 0.1f, 0.2f, 0.8f}, 2, 0.5f, 0.5f, 10, 1);
  EXPECT_EQ(one.indices, (std::vector<int>{0}));
  EXPECT_EQ(one.classes, (std::vector<int>{0}));

  // Three classes per detection: consecutive entries of the same box, best first, including
  // classes under the threshold.
  const Selection three = nmsFast({kA}, {0.1f, 0.9f, 0.05f, 0.3f}, 4, 0.5f, 0.5f, 10, 3);
  EXPECT_EQ(three.indices, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(three.classes, (std::vector<int>{1, 3, 0}));
  EXPECT_EQ(three.scores, (std::vector<float>{0.9f, 0.3f, 0.1f}));

  // Equal best scores: lower box index first; threshold 1.0 keeps all and ignores the cap.
  const std::vector<Box> apart = {nmsBox(50, 50, 60, 60), kA};
  EXPECT_EQ(nmsFast(apart, {0.7f, 0.7f}, 1, 0.5f, 0.5f, 10, 1).indices, (std::vector<int>{0, 1}));
  EXPECT_EQ(nmsFast({kA, kA, kA}, {0.7f, 0.9f, 0.8f}, 1, 0.5f, 1.0f, 1, 1).indices, (std::vector<int>{1, 2, 0}));
}

TEST(NmsFast, OrientedBoxesUseProbIouWithClassOffset) {
  // Oriented boxes: centre y, centre x, height, width.
  const std::vector<Box> boxes = {Box{100, 100, 20, 40}, Box{100, 100, 20, 40}};
  const std::vector<float> scores = {0.9f, 0.0f, 0.0f, 0.8f};  // box 0 class 0, box 1 class 1
  const std::vector<float> angles = {0.0f, 0.0f};
  // Same place, different classes: kept apart by the class offset.
  EXPECT_EQ(nmsFast(boxes, scores, 2, 0.5f, 0.5f, 10, 1, angles).indices, (std::vector<int>{0, 1}));
  EXPECT_EQ(nmsFast(boxes, scores, 2, 0.5f, 0.5f, 10, 1, angles, NMS::ClassGrouping::Agnostic).indices,
            (std::vector<int>{0}));
  // Without angles the fields are compared as corners, and read as corners these two boxes do
  // not intersect, whatever the grouping.
  EXPECT_EQ(nmsFast(boxes, scores, 2, 0.5f, 0.5f, 10, 1, {}, NMS::ClassGrouping::Agnostic).indices,
            (std::vector<int>{0, 1}));
}

// The cases above and a few more, against tests/python/nms_reference.py.
TEST(NmsReference, AgreesWithTheNumpySuppression) {
  for (const NmsReferenceCase& c : kNmsReferenceCases) {
    const Selection s =
        c.fast ? nmsFast(c.boxes, c.scores, c.classes, c.conf, c.iou, c.maxDet, c.perClassOrClassesPerBox, c.angles,
                         c.agnostic ? NMS::ClassGrouping::Agnostic : NMS::ClassGrouping::PerClass)
               : regular(c.boxes, c.scores, c.classes, c.conf, c.iou, c.maxDet, c.perClassOrClassesPerBox);
    EXPECT_EQ(s.indices, c.indices) << c.name;
    EXPECT_EQ(s.classes, c.keptClasses) << c.name;
    EXPECT_EQ(s.scores, c.keptScores) << c.name;
    for (size_t i = 0; i < s.indices.size() && i < c.indices.size(); ++i) {
      const Box& got = s.boxes[i];
      const Box& box = c.boxes[static_cast<size_t>(c.indices[i])];
      EXPECT_TRUE(got.ymin == box.ymin && got.xmin == box.xmin && got.ymax == box.ymax && got.xmax == box.xmax)
          << c.name << " entry " << i;
    }
  }
}

TEST(NmsProbIou, IdenticalAndDistantBoxes) {
  const Box b{100, 100, 20, 40};
  EXPECT_NEAR(NMS::probIouCompute(b, 0.3f, 0, b, 0.3f, 0), 1.0f, 1e-3f);
  EXPECT_LT(NMS::probIouCompute(b, 0.0f, 0, Box{400, 400, 20, 40}, 0.0f, 0), 1e-3f);
  // The same box turned by 90 degrees overlaps only partly.
  const float turned = NMS::probIouCompute(b, 0.0f, 0, b, static_cast<float>(M_PI / 2), 0);
  EXPECT_GT(turned, 0.1f);
  EXPECT_LT(turned, 0.9f);
}

TEST(NmsErrors, InputChecks) {
  using QV::ErrorCode;
  QVTest::expectRaise([] { regular({}, {}, 1, 0.5f, 0.5f, 10, 10); }, ErrorCode::ExecutionFailed,
                      "Condition 'num_boxes > 0' is not met: num_boxes is 0. the number of found boxes");
  QVTest::expectRaise([] { regular({kA, kB}, {0.9f}, 1, 0.5f, 0.5f, 10, 10); }, ErrorCode::ExecutionFailed,
                      "Condition 'num_classes_with_background > 0' is not met: num_classes_with_background is 0. "
                      "the number of known classes");
  // Two columns more than classes: the background offset must be 0 or 1.
  QVTest::expectRaise([] { regular({kA}, {0.1f, 0.2f, 0.3f}, 1, 0.5f, 0.5f, 10, 10); }, ErrorCode::ExecutionFailed,
                      "Condition '0 <= label_offset <= 1' is not met: label_offset is 2");
  QVTest::expectRaise([] { nmsFast({kA}, {0.9f}, 1, 0.5f, 0.5f, 10, 0); }, ErrorCode::ExecutionFailed,
                      "Condition 'num_categories_per_anchor > 0' is not met: num_categories_per_anchor is 0. "
                      "the number of categories per anchor");
}

TEST(NmsErrors, NegativeCapsAndShortAngleListAreRejected) {
  for (auto call : std::vector<std::function<void()>>{
           [] { regular({kA}, {0.9f}, 1, 0.5f, 0.5f, -1, 10); },
           [] { regular({kA}, {0.9f}, 1, 0.5f, 0.5f, 10, -1); },
           [] { nmsFast({kA}, {0.9f}, 1, 0.5f, 0.5f, -1, 1); },
       })
    QVTest::expectRaise(call, QV::ErrorCode::IncorrectParameter,
                        "Non-maximum suppression: the maximum number of detections must not be negative, while it "
                        "is -1");
  QVTest::expectRaise([] { nmsFast({kA, kB}, {0.9f, 0.8f}, 1, 0.5f, 0.5f, 10, 1, {0.0f}); },
                      QV::ErrorCode::IncorrectParameter,
                      "Non-maximum suppression: the angle list holds 1 values for 2 boxes");
}
