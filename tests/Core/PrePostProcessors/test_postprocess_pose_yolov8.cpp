// YOLOv8 pose: boxes and keypoints from the single-tensor layout (float and quantised) and from
// split heads found by ids, the result's layout, frames without a pose, and malformed outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "postprocess_test_support.h"
#include "qv_error_handling.h"
#include "qv_model_parameters.h"
#include "qv_postprocess.h"
#include "qv_postprocess_factory.h"

using nlohmann::json;
using PostprocessTest::expectBox;
using PostprocessTest::tensorMake;
using QV::BasicTensor;
using QV::ErrorCode;

namespace {

// Inverse of the sigmoid, so that a test can name the score it wants where a split head stores the
// raw value: logit(0.9) is about 2.197. p must lie strictly between 0 and 1, as both ends give an
// infinity.
float logit(float p) { return std::log(p / (1.0f - p)); }

// A width of 0 leaves PRE_PROCESS out altogether, which is how a test describes a model without an
// image input. InputShape takes the height before the width.
json poseYolov8ParamsMake(const json& post, int width = 32, int height = 32) {
  json p = {{"ConfigVersion", 11}, {"POST_PROCESS", json::array({post})}};
  if (width > 0)
    p["PRE_PROCESS"] = json::array({{{"InputType", "Image"}, {"InputShape", {1, height, width, 3}}}});
  return p;
}

// Creation and decoding happen in one call, so an error raised by either step reaches the caller
// the same way. The declaration order matters for lifetime: params outlives both the access object
// and the postprocessor built from it.
json poseYolov8Run(const json& post, std::vector<BasicTensor>& tensors, int width = 32, int height = 32) {
  const json params = poseYolov8ParamsMake(post, width, height);
  const QV::ModelParamsReadAccess access(params);
  std::unique_ptr<QV::Postprocess> pp(QV::postprocessorCreate(access));
  return pp->forward(tensors);
}

// Compares x and y only. The third value, where there is one, is checked by the tests themselves,
// since its meaning depends on the values per landmark.
void expectLandmark(const json& lm, double x, double y) {
  EXPECT_NEAR(lm["landmark"][0].get<double>(), x, 1e-4) << lm.dump();
  EXPECT_NEAR(lm["landmark"][1].get<double>(), y, 1e-4) << lm.dump();
}

// The decoded layout [1, 4 + C + K*D, N]: every anchor starts with no class passing.
struct SingleTensor {
  // Classes, landmarks, values per landmark and anchors. The row count is 4 + C + K * D, for
  // example 4 + 1 + 2 * 3 = 11 for one class and two landmarks of three values.
  size_t C, K, D, N;
  std::vector<float> values;
  // The zero fill leaves each class score at 0, below the 0.5 of poseParams, so an anchor that a
  // test does not plant gives no detection.
  SingleTensor(size_t c, size_t k, size_t d, size_t n) : C(c), K(k), D(d), N(n), values((4 + c + k * d) * n, 0.0f) {}
  // The values of one row lie side by side for all anchors, so neighbouring attributes of one
  // anchor are N apart. With N = 4, row 4 of anchor 1 is element 17. Nothing checks the range.
  float& at(size_t row, size_t anchor) { return values[row * N + anchor]; }
  // Takes the centre and the size, while results carry corners: (10, 12, 8, 4) is expected back as
  // (6, 10, 14, 14).
  void box(size_t a, float cx, float cy, float w, float h) {
    at(0, a) = cx;
    at(1, a) = cy;
    at(2, a) = w;
    at(3, a) = h;
  }
  // Landmark rows follow the box and class rows: with C = 1 and D = 3, landmark 1 starts at row 4
  // + 1 + 3 = 8. A v shorter than D leaves the remaining rows at 0; a longer one would run into
  // the next landmark.
  void landmark(size_t a, size_t k, const std::vector<float>& v) {
    for (size_t l = 0; l < v.size(); ++l)
      at(4 + C + k * D + l, a) = v[l];
  }
  std::vector<BasicTensor> tensors() const {
    std::vector<BasicTensor> t;
    t.push_back(tensorMake(QV::QV_FLT, {1, 4 + C + K * D, N}, values));
    return t;
  }
};

// The class, landmark and value counts must agree with the tensors under test, because the decoder
// checks the layout against them. The tests here plant their scores around the threshold of 0.5.
json poseParams(int classes, int landmarks, int perLandmark) {
  return {{"OutputPostprocessType", "PoseDetectionYoloV8"}, {"OutputNumClasses", classes},
          {"OutputNumLandmarks", landmarks}, {"OutputShapePerLandmark", perLandmark},
          {"OutputConfThreshold", 0.5}};
}

// Three heads for a 32x32 input: 16, 4 and 1 anchors (strides 8, 16, 32; grids 4, 2, 1), one
// class, two landmarks of D values; regMax 1 is the decoded-box mode.
struct SplitHeads {
  // Values per landmark: x and y, plus a visibility when it is 3.
  size_t D = 3;
  // Bins per box side: a box tensor is 4 * regMax wide. It also selects the formula by which
  // landmarks are decoded, as SplitHeadsLandmarkDecoding shows.
  int regMax = 1;
  // Chooses between three keypoint tensors, nine outputs in all, and one shared by the heads,
  // seven in all.
  bool perHeadKpts = false;
  const size_t anchors[3] = {16, 4, 1};
  std::vector<float> box[3], prob[3], kpt[3];

  // The tensors are sized here from the three arguments, so changing D, regMax or perHeadKpts
  // afterwards would leave the stored values out of step with the shapes that tensors() gives.
  SplitHeads(size_t d, int reg, bool perHead) : D(d), regMax(reg), perHeadKpts(perHead) {
    for (int h = 0; h < 3; ++h) {
      // Equal values for all sides and bins. The tests of split heads check landmarks and scores
      // rather than these boxes, but planted anchors share one class, so their boxes must also
      // survive the suppression.
      box[h].assign(anchors[h] * 4 * regMax, 1.0f);
      // A raw score whose sigmoid is about 2e-9, so an anchor is rejected until a test plants a
      // logit in it.
      prob[h].assign(anchors[h], -20.0f);
    }
    // A shared tensor has 16 + 4 + 1 = 21 rows, one per anchor of the three heads, and lives in
    // kpt[0]; kpt[1] and kpt[2] then stay empty.
    if (perHead)
      for (int h = 0; h < 3; ++h)
        kpt[h].assign(anchors[h] * 2 * D, 0.0f);
    else
      kpt[0].assign(21 * 2 * D, 0.0f);
  }
  // Landmark k of anchor a of head h: its stored values.
  void landmark(int h, size_t a, size_t k, const std::vector<float>& v) {
    // In the shared tensor the heads follow one another, so head 1 starts at row 16 and head 2 at
    // row 20. Anchor 3 of head 1 is row 19, and with D = 3 its landmark 0 starts at element (19 *
    // 2 + 0) * 3 = 114.
    const size_t row = perHeadKpts ? a : (h == 0 ? 0 : h == 1 ? 16 : 20) + a;
    std::vector<float>& t = kpt[perHeadKpts ? h : 0];
    for (size_t l = 0; l < v.size(); ++l)
      t[(row * 2 + k) * D + l] = v[l];
  }
  std::vector<BasicTensor> tensors() const {
    std::vector<BasicTensor> t;
    // The smallest head first: tensors are found by their shapes.
    for (int h = 2; h >= 0; --h) {
      // Ids follow the head and not the position in the vector: boxes have 0 to 2, scores 3 to 5
      // and keypoints 6 to 8, or just 6 when shared. The tests that name PostProcessorInputs rely
      // on this numbering.
      t.push_back(tensorMake(QV::QV_FLT, {1, anchors[h], 4 * static_cast<size_t>(regMax)}, box[h], {}, h));
      t.push_back(tensorMake(QV::QV_FLT, {1, anchors[h], 1}, prob[h], {}, 3 + h));
      if (perHeadKpts)
        t.push_back(tensorMake(QV::QV_FLT, {1, anchors[h], 2 * D}, kpt[h], {}, 6 + h));
    }
    // The shared tensor goes last, which lets the malformed cases reach it with back().
    if (!perHeadKpts)
      t.push_back(tensorMake(QV::QV_FLT, {1, 21, 2 * D}, kpt[0], {}, 6));
    return t;
  }
};

// OutputYoloRegMax must match the width of the box tensors, so both come from the same object.
json splitParams(const SplitHeads& s) {
  json p = poseParams(1, 2, static_cast<int>(s.D));
  p["OutputYoloRegMax"] = s.regMax;
  return p;
}

}  // namespace

TEST(PoseYoloV8, SingleTensorPixelsAndResultLayout) {
  SingleTensor st(1, 2, 3, 4);
  // Anchor 1 rather than 0 is planted, so that reading the tensor with rows and anchors swapped
  // would not give the expected box.
  st.box(1, 10, 12, 8, 4);
  st.at(4, 1) = 0.5f;  // exactly the threshold: accepted
  st.landmark(1, 0, {6, 7, 0.9f});
  st.landmark(1, 1, {40, -3, 0.1f});  // beyond the image: clamped in the result, visibility kept
  st.box(2, 20, 20, 8, 8);
  st.at(4, 2) = 0.49f;  // below
  json post = poseParams(1, 2, 3);
  post["LandmarkLabels"] = {"nose", "eye"};
  // Connections are keyed by the landmark index as text. The link is listed from landmark 1 to 0
  // alone, and the result is expected to keep it one-way.
  post["Connections"] = {{"1", {0}}};
  std::vector<BasicTensor> t = st.tensors();
  const json r = poseYolov8Run(post, t);
  ASSERT_EQ(r.size(), 1u) << r.dump();
  expectBox(r[0], 6, 10, 14, 14);
  EXPECT_EQ(r[0]["category_id"], 0);
  // No labels are configured for the classes, so the label is the class index as text.
  EXPECT_EQ(r[0]["label"], "0");
  EXPECT_NEAR(r[0]["score"].get<double>(), 0.5, 1e-6);
  const json& lms = r[0]["landmarks"];
  ASSERT_EQ(lms.size(), 2u);
  expectLandmark(lms[0], 6, 7);
  // The stored (40, -3) is moved onto the border of the 32x32 image.
  expectLandmark(lms[1], 32, 0);
  // The visibility appears both as the third landmark value and as the landmark's score, and
  // clamping must touch neither.
  EXPECT_NEAR(lms[1]["landmark"][2].get<double>(), 0.1, 1e-6);
  EXPECT_NEAR(lms[0]["score"].get<double>(), 0.9, 1e-6);
  EXPECT_EQ(lms[0]["label"], "nose");
  EXPECT_EQ(lms[1]["category_id"], 1);
  EXPECT_EQ(lms[0]["connect"], json::array());
  EXPECT_EQ(lms[1]["connect"], json::array({0}));
}

TEST(PoseYoloV8, SingleTensorCases) {
  struct Case {
    std::string name;
    size_t C, D;
    // Each case writes into a zeroed tensor and then inspects the result. check returns void
    // because the ASSERT macros leave the function by a plain return; a failed one ends that check
    // and the loop goes on to the next case.
    std::function<void(SingleTensor&)> plant;
    std::function<void(const json&)> check;
  };
  const std::vector<Case> cases = {
      {"normalised boxes and landmarks are scaled by the image size", 1, 3,
       [](SingleTensor& s) {
         // In units of the image the corners are (0.25, 0.125) and (0.75, 0.375); times 32 they
         // become (8, 4) and (24, 12).
         s.box(0, 0.5f, 0.25f, 0.5f, 0.25f);
         s.at(4, 0) = 0.9f;
         s.landmark(0, 0, {0.5f, 0.25f, 0.7f});
         s.landmark(0, 1, {1.0f, 0.5f, 0.7f});
       },
       [](const json& r) {
         ASSERT_EQ(r.size(), 1u);
         expectBox(r[0], 8, 4, 24, 12);
         expectLandmark(r[0]["landmarks"][0], 16, 8);
         expectLandmark(r[0]["landmarks"][1], 32, 16);
       }},
      {"a box coordinate of 3 keeps boxes in pixels, landmarks decide apart", 1, 3,
       [](SingleTensor& s) {
         // The centre 2 plus half the width gives 3, the limit at which boxes still count as
         // pixels. The landmark at (0.5, 0.25) is nevertheless scaled to (16, 8), so the two
         // decisions must not be merged into one.
         s.box(0, 2.0f, 1.0f, 2.0f, 1.0f);  // xmax exactly 3
         s.at(4, 0) = 0.9f;
         s.landmark(0, 0, {0.5f, 0.25f, 0.7f});
       },
       [](const json& r) {
         ASSERT_EQ(r.size(), 1u);
         expectBox(r[0], 1, 0.5, 3, 1.5);
         expectLandmark(r[0]["landmarks"][0], 16, 8);
       }},
      {"a later class passing gives the candidate its own score", 2, 3,
       [](SingleTensor& s) {
         s.box(0, 10, 10, 4, 4);
         // Class 0 fails the threshold and class 1 passes it. The score must come from the class
         // that passed, not from the first one read.
         s.at(4, 0) = 0.3f;
         s.at(5, 0) = 0.8f;
       },
       [](const json& r) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0]["category_id"], 1);
         EXPECT_NEAR(r[0]["score"].get<double>(), 0.8, 1e-6);
       }},
      {"two values per landmark score 2", 1, 2,
       [](SingleTensor& s) {
         s.box(0, 10, 10, 4, 4);
         s.at(4, 0) = 0.9f;
         // Without a stored visibility the landmark's score is expected to be the constant 2,
         // which no sigmoid or probability can reach.
         s.landmark(0, 0, {5, 6});
       },
       [](const json& r) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0]["landmarks"][0]["landmark"].size(), 2u);
         EXPECT_EQ(r[0]["landmarks"][0]["score"].get<double>(), 2.0);
       }},
      {"a NaN score is below any threshold", 1, 3,
       [](SingleTensor& s) {
         s.box(0, 10, 10, 4, 4);
         // Each ordered comparison with NaN is false, so a test written as "skip if below" would
         // let this anchor through.
         s.at(4, 0) = std::nanf("");
       },
       [](const json& r) { EXPECT_EQ(r, json::array()); }},
      {"a box that is not a number is no candidate", 1, 3,
       [](SingleTensor& s) {
         // A NaN width makes both xmin and xmax NaN. The anchor must be dropped quietly, unlike a
         // negative size, which raises an error, and the sound anchor beside it must still be
         // reported.
         s.box(0, 10, 10, std::nanf(""), 4);
         s.at(4, 0) = 0.9f;
         s.box(1, 20, 20, 4, 4);
         s.at(4, 1) = 0.8f;
       },
       [](const json& r) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_NEAR(r[0]["score"].get<double>(), 0.8, 1e-6);
       }},
      {"overlapping candidates of one class are suppressed", 1, 3,
       [](SingleTensor& s) {
         s.box(0, 10, 10, 8, 8);
         s.at(4, 0) = 0.7f;
         // Shifted by half a pixel, the boxes share 7.5 * 8 = 60 of a union of 68, an overlap of
         // about 0.88. The better candidate is stored second, so suppression has to go by score,
         // and the landmarks must come from the anchor that is kept.
         s.box(1, 10.5f, 10, 8, 8);
         s.at(4, 1) = 0.9f;
         s.landmark(1, 0, {10, 12, 0.3f});
       },
       [](const json& r) {
         ASSERT_EQ(r.size(), 1u);
         EXPECT_NEAR(r[0]["score"].get<double>(), 0.9, 1e-6);
         expectLandmark(r[0]["landmarks"][0], 10, 12);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case sets classes and values per landmark, while two landmarks and three anchors are
    // fixed; poseParams below must be given the same landmark count.
    SingleTensor st(c.C, 2, c.D, 3);
    c.plant(st);
    std::vector<BasicTensor> t = st.tensors();
    c.check(poseYolov8Run(poseParams(static_cast<int>(c.C), 2, static_cast<int>(c.D)), t));
  }
}

TEST(PoseYoloV8, SingleTensorQuantised) {
  // scale 0.1, zero 10: stored 15 is 0.5 (the threshold), 14 is 0.4.
  QV::QuantParams quant;
  // One entry serves the whole tensor: real value = 0.1 * (stored - 10).
  quant.entries = {QV::QuantScaleZero{0.1, 10}};
  for (const QV::QVType type : {QV::QV_UINT8, QV::QV_UINT16}) {
    SCOPED_TRACE(QV::qvType2String(type));
    const size_t R = 4 + 1 + 2 * 3, N = 2;
    // The fill is the zero point, so untouched cells read as 0. A fill of 0 would read as -1 and
    // give the unplanted box rows a negative size.
    std::vector<uint16_t> v(R * N, 10);
    auto at = [&](size_t r, size_t a) -> uint16_t& { return v[r * N + a]; };
    // 110 reads as 10, 50 as 4 and 30 as 2, hence the corners (8, 9) and (12, 11).
    at(0, 0) = 110, at(1, 0) = 110, at(2, 0) = 50, at(3, 0) = 30;  // centre (10, 10), 4 x 2
    // The stored 15 must reach the threshold despite rounding, while the 14 of anchor 1 reads as
    // 0.4 and is left out.
    at(4, 0) = 15;
    at(5, 0) = 30, at(6, 0) = 40, at(7, 0) = 18;  // landmark 0: (2, 3), visibility 0.8
    at(4, 1) = 14;
    std::vector<BasicTensor> t;
    // The same numbers are used for both types; the largest is 110, so narrowing them to bytes
    // loses nothing.
    if (type == QV::QV_UINT8)
      t.push_back(tensorMake(type, {1, R, N}, std::vector<uint8_t>(v.begin(), v.end()), quant));
    else
      t.push_back(tensorMake(type, {1, R, N}, v, quant));
    const json r = poseYolov8Run(poseParams(1, 2, 3), t);
    ASSERT_EQ(r.size(), 1u) << r.dump();
    expectBox(r[0], 8, 9, 12, 11);
    expectLandmark(r[0]["landmarks"][0], 2, 3);
    EXPECT_NEAR(r[0]["landmarks"][0]["score"].get<double>(), 0.8, 1e-6);
  }
}

TEST(PoseYoloV8, SplitHeadsLandmarkDecoding) {
  struct Case {
    std::string name;
    size_t D;
    int regMax;
    bool perHead;
    // With one bin the expected position is (q + cell + 0.5) * stride: (0.25 + 1.5) * 16 = 28 and
    // (-0.5 + 1.5) * 16 = 16. With more bins it is (2 * q + cell) * stride: (0.5 + 1) * 16 = 24
    // and (-1 + 1) * 16 = 0.
    double x, y;  // landmark 0 of anchor 3 of head 1 (stride 16, cell (1, 1)) from q = (0.25, -0.5)
  };
  const std::vector<Case> cases = {
      {"one shared keypoint tensor, decoded boxes", 3, 1, false, 28, 16},
      {"a keypoint tensor per head, decoded boxes", 3, 1, true, 28, 16},
      {"one shared keypoint tensor, box distributions", 3, 2, false, 24, 0},
      // Two values per landmark with one bin per side would make keypoint and box tensors alike.
      {"a keypoint tensor per head, two values per landmark", 2, 2, true, 24, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitHeads s(c.D, c.regMax, c.perHead);
    // One anchor per head, with scores that follow neither the head order nor the tensor order.
    // Each result can then be traced to its head, and a mix-up of keypoint rows between heads
    // would show.
    s.prob[1][3] = logit(0.9f);
    s.prob[0][0] = logit(0.8f);
    s.prob[2][0] = logit(0.7f);
    std::vector<float> lm = {0.25f, -0.5f};
    if (c.D == 3)
      lm.push_back(0.0f);
    s.landmark(1, 3, 0, lm);
    // An offset of -5 lands left of the image under both formulas: (-5 + 0.5) * 8 = -36, or 2 * -5
    // * 8 = -80.
    s.landmark(0, 0, 0, c.D == 3 ? std::vector<float>{-5, 0, 2.0f} : std::vector<float>{-5, 0});
    s.landmark(2, 0, 1, c.D == 3 ? std::vector<float>{0.5f, 0.5f, -1.0f} : std::vector<float>{0.5f, 0.5f});
    std::vector<BasicTensor> t = s.tensors();
    const json r = poseYolov8Run(splitParams(s), t);
    ASSERT_EQ(r.size(), 3u) << r.dump();
    // Ordered by score: head 1, head 0, head 2.
    expectLandmark(r[0]["landmarks"][0], c.x, c.y);
    // Beyond the left border: clamped, its visibility kept through the sigmoid.
    EXPECT_EQ(r[1]["landmarks"][0]["landmark"][0].get<double>(), 0.0);
    if (c.D == 3) {
      // The stored visibility is a raw value, and the sigmoid of 0 is 0.5.
      EXPECT_NEAR(r[0]["landmarks"][0]["score"].get<double>(), 0.5, 1e-6);
      EXPECT_NEAR(r[1]["landmarks"][0]["landmark"][2].get<double>(), 1.0 / (1.0 + std::exp(-2.0)), 1e-6);
      EXPECT_NEAR(r[2]["landmarks"][1]["score"].get<double>(), 1.0 / (1.0 + std::exp(1.0)), 1e-6);
    } else {
      EXPECT_EQ(r[0]["landmarks"][0]["score"].get<double>(), 2.0);
      EXPECT_EQ(r[0]["landmarks"][0]["landmark"].size(), 2u);
    }
    // Head 2: stride 32, one cell.
    const double x2 = c.regMax == 1 ? (0.5 + 0.5) * 32 : (2 * 0.5) * 32;
    expectLandmark(r[2]["landmarks"][1], x2, x2);
  }
}

TEST(PoseYoloV8, SplitHeadsByIds) {
  SplitHeads s(3, 1, true);
  s.prob[1][3] = logit(0.9f);
  s.landmark(1, 3, 0, {0.25f, -0.5f, 0.0f});
  json post = splitParams(s);
  post["PostProcessorInputs"] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // Keypoint tensors named by ids are taken in the order of the outputs: head 0's first.
  std::vector<BasicTensor> t;
  // Inserting at the front reverses the order, so the ids arrive as 6, 3, 0, 7, 4, 1, 8, 5, 2 and
  // the keypoint tensors come as head 0, 1, 2. In the order of tensors() head 2's would come
  // first.
  for (BasicTensor& tensor : s.tensors())
    t.insert(t.begin(), std::move(tensor));
  const json r = poseYolov8Run(post, t);
  ASSERT_EQ(r.size(), 1u) << r.dump();
  expectLandmark(r[0]["landmarks"][0], 28, 16);
}

// Both layouts must give an empty array, which differs from a null value when compared as JSON.
TEST(PoseYoloV8, NoAcceptedAnchorGivesEmptyArray) {
  SplitHeads s(3, 1, false);
  std::vector<BasicTensor> t = s.tensors();
  EXPECT_EQ(poseYolov8Run(splitParams(s), t), json::array());
  SingleTensor st(1, 2, 3, 3);
  std::vector<BasicTensor> t1 = st.tensors();
  EXPECT_EQ(poseYolov8Run(poseParams(1, 2, 3), t1), json::array());
}

TEST(PoseYoloV8, MalformedOutputsRaise) {
  struct Case {
    std::string name;
    // Settings and tensors are built by functions, so each case starts from fresh objects and can
    // alter them without affecting the others.
    std::function<json()> post;
    std::function<std::vector<BasicTensor>()> tensors;
    ErrorCode code;
    std::string message;  // the exact error message
    // Used for both image sides. The default lets the cases omit it; the last one passes 0 to run
    // without an image input.
    int width = 32;
  };
  auto single = [] { return SingleTensor(1, 2, 3, 3).tensors(); };
  // Returns a maker and not the tensors: split(false) fits the tensors field as it is, while a
  // case that alters the outputs calls split(false)() first.
  auto split = [](bool perHead) { return [perHead] { return SplitHeads(3, 1, perHead).tensors(); }; };
  auto pose = [] { return poseParams(1, 2, 3); };
  auto splitPost = [] { return splitParams(SplitHeads(3, 1, false)); };
  const std::vector<Case> cases = {
      {"single tensor rows differ from the landmarks", [] { return poseParams(1, 3, 3); }, single,
       ErrorCode::ExecutionFailed,
       "Condition 'input_tensor->shape()[ 1 ] == kpt_start_idx + m_num_landmarks * m_output_shape_per_landmark' "
       "is not met: input_tensor->shape()[ 1 ] is 11, kpt_start_idx + m_num_landmarks * "
       "m_output_shape_per_landmark is 14"},
      {"single tensor short of its shape", pose,
       [single] {
         auto t = single();
         // Only the declared size shrinks; the shape still asks for 1 * 11 * 3 = 33 values. The
         // decoder has to compare the two before it reads.
         t[0].linearSize = 10;
         return t;
       },
       ErrorCode::IncorrectValue,
       "YOLOv8 Pose Postprocessor: decoded tensor #0 holds 10 values, while its shape 1x11x3 needs 33"},
      {"single tensor of int32", pose,
       [] {
         std::vector<BasicTensor> t;
         t.push_back(tensorMake(QV::QV_INT32, {1, 11, 2}, std::vector<int32_t>(22, 0)));
         return t;
       },
       ErrorCode::NotSupported, "Unsupported data type"},
      {"single tensor of two dimensions", pose,
       [] {
         std::vector<BasicTensor> t;
         t.push_back(tensorMake(QV::QV_FLT, {11, 2}, std::vector<float>(22, 0)));
         return t;
       },
       ErrorCode::IncorrectValue,
       "YOLOv8 Pose Postprocessor: decoded tensor #0 has 2 dimensions, while three are expected"},
      {"quantised single tensor without parameters", pose,
       [] {
         std::vector<BasicTensor> t;
         QV::QuantParams none;
         // Cleared explicitly, so the case does not depend on what a default-constructed
         // QuantParams holds.
         none.entries.clear();
         t.push_back(tensorMake(QV::QV_UINT8, {1, 11, 2}, std::vector<uint8_t>(22, 0), none));
         return t;
       },
       ErrorCode::IncorrectValue,
       "YOLOv8 Pose Postprocessor: decoded tensor #0 is quantised but has no quantisation parameters"},
      {"one value per landmark", [] { return poseParams(1, 2, 1); }, single, ErrorCode::IncorrectParameter,
       "YOLOv8 Pose Postprocessor: OutputShapePerLandmark must be at least 2, while it is 1"},
      // Boxes of negative size come from outputs of another layout, as in the YOLOv8 box decoder.
      {"single tensor box of negative height", pose,
       [] {
         SingleTensor s(1, 2, 3, 3);
         // ymin = 10 + 1 = 11 and ymax = 10 - 1 = 9, the numbers quoted in the message. The score
         // of 0.9 makes the anchor a candidate.
         s.box(1, 10, 10, 4, -2);
         s.at(4, 1) = 0.9f;
         return s.tensors();
       },
       ErrorCode::ExecutionFailed,
       "Condition 'current_box.ymin <= current_box.ymax' is not met: current_box.ymin is 11, current_box.ymax is 9"},
      {"single tensor box of negative width", pose,
       [] {
         SingleTensor s(1, 2, 3, 3);
         s.box(0, 10, 10, -4, 2);
         s.at(4, 0) = 0.9f;
         return s.tensors();
       },
       ErrorCode::ExecutionFailed,
       "Condition 'current_box.xmin <= current_box.xmax' is not met: current_box.xmin is 12, current_box.xmax is 8"},
      {"eight split tensors", splitPost,
       [split] {
         auto t = split(false)();
         // The shared layout has seven tensors, so one more gives eight, between the two accepted
         // counts of seven and nine.
         t.push_back(tensorMake(QV::QV_FLT, {1, 2, 3}, std::vector<float>(6, 0.0f), {}, 42));
         return t;
       },
       ErrorCode::ExecutionFailed,
       "Condition 'input.size() == 7 || input.size() == 9 is true' is not met: input.size() == 7 || input.size() "
       "== 9 is false. input.size() == 7 || input.size() == 9"},
      {"short PostProcessorInputs",
       [splitPost] {
         json p = splitPost();
         p["PostProcessorInputs"] = {0, 1, 2, 3, 4};
         return p;
       },
       split(false), ErrorCode::ExecutionFailed,
       "Condition 'm_postProcessorInputs.size() == 7 || m_postProcessorInputs.size() == 9 is true' is not met: "
       "m_postProcessorInputs.size() == 7 || m_postProcessorInputs.size() == 9 is false. "
       "m_PostProcessorInputs.size() == 7 || m_PostProcessorInputs.size() == 9"},
      {"PostProcessorInputs naming no keypoint tensor",
       [splitPost] {
         json p = splitPost();
         // Seven ids satisfy the count check, but 42 stands in place of 6, the keypoint tensor.
         // The error therefore comes from the later search by id.
         p["PostProcessorInputs"] = {0, 1, 2, 3, 4, 5, 42};
         return p;
       },
       split(false), ErrorCode::IncorrectValue,
       "YOLOv8 Pose Postprocessor: 0 keypoint tensors found, while the three heads need one or three"},
      {"classes as wide as the landmarks without ids",
       [] {
         // Six classes are as wide as two landmarks of three values, so shapes alone could not
         // tell a score tensor from a keypoint tensor.
         json p = poseParams(6, 2, 3);
         p["OutputYoloRegMax"] = 1;
         return p;
       },
       split(false), ErrorCode::ExecutionFailed,
       "Condition 'm_outputNumClasses != expected_shape_2 || !m_postProcessorInputs.empty() is true' is not met: "
       "m_outputNumClasses != expected_shape_2 || !m_postProcessorInputs.empty() is false. PostProcessorInputs "
       "must be specified when OutputNumClasses = 6"},
      {"no keypoint tensor of the landmark width",
       [] {
         // Four values per landmark call for a width of 8, while the keypoint tensor is 6 wide.
         json p = poseParams(1, 2, 4);
         p["OutputYoloRegMax"] = 1;
         return p;
       },
       split(false), ErrorCode::IncorrectValue, "No output tensor found for keypoints"},
      {"keypoint tensor short of its shape", splitPost,
       [split] {
         auto t = split(false)();
         t.back().linearSize = 20;
         return t;
       },
       ErrorCode::IncorrectValue,
       "YOLOv8 Pose Postprocessor: keypoint tensor #0 holds 20 values, while its shape 1x21x6 needs 126"},
      {"keypoint tensor with fewer rows than the heads", splitPost,
       [] {
         SplitHeads s(3, 1, false);
         auto t = s.tensors();
         // Shape and data agree here, 20 * 6 = 120, so the size check passes and the mismatch with
         // the 21 anchors of the heads is what must be caught.
         t.back() = tensorMake(QV::QV_FLT, {1, 20, 6}, std::vector<float>(120, 0.0f), {}, 6);
         return t;
       },
       ErrorCode::IncorrectValue,
       "YOLOv8 Pose Postprocessor: keypoint tensor #0 has 20 anchors, while its heads have 21"},
      {"keypoint tensors of mixed types", splitPost,
       [split] {
         auto t = split(true)();
         // Position 2 holds the keypoints of head 2, after its boxes and scores, and id 8 is kept.
         // The message calls it #2 because keypoint tensors are numbered by head, although it
         // comes first among them in the outputs.
         t[2] = tensorMake(QV::QV_UINT8, {1, 1, 6}, std::vector<uint8_t>(6, 0), {}, 8);
         return t;
       },
       ErrorCode::NotSupported,
       "YOLOv8 Pose Postprocessor: keypoint tensor #2 is of type uint8, while keypoint tensor #0 is QV_FLT"},
      {"keypoint tensor of int16", splitPost,
       [split] {
         auto t = split(false)();
         t.back() = tensorMake(QV::QV_INT16, {1, 21, 6}, std::vector<int16_t>(126, 0), {}, 6);
         return t;
       },
       ErrorCode::NotSupported, "Unsupported data type"},
      {"no image input: no grid", splitPost,
       [] {
         SplitHeads s(3, 1, false);
         s.prob[0][0] = logit(0.9f);
         return s.tensors();
       },
       ErrorCode::IncorrectValue,
       "YOLOv8 Detection Postprocessor: the grid of head #0 cannot be derived from the model input size 1x1 "
       "and its 16 anchors", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tensors are made outside the checked call, so an error while preparing them cannot pass
    // for the expected one.
    std::vector<BasicTensor> t = c.tensors();
    QVTest::expectRaise([&] { poseYolov8Run(c.post(), t, c.width, c.width); }, c.code, c.message);
  }
}
