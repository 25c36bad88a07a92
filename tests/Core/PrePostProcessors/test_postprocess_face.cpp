// Face detection: anchors from the model's input size, boxes with six landmarks in score order,
// overlapping candidates under suppression, softmax and quantised scores, output roles by ids or
// by shape, and refused outputs and configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "postprocess_test_support.h"
#include "qv_error_handling.h"
#include "qv_model_parameters.h"
#include "qv_postprocess_face.h"
#include "qv_test_errors.h"

using nlohmann::json;
using PostprocessTest::imageModelParams;
using PostprocessTest::postprocessorMake;
using PostprocessTest::tensorMake;
using QV::BasicTensor;
using QV::ErrorCode;

namespace {

// Two anchors for each cell of a 16 x 16 grid and six for each cell of an 8 x 8 grid: 512 + 384 =
// 896.
constexpr size_t kAnchors128 = 896;

// Lays the test's settings over the defaults, so a key in post replaces the one of the same name.
// A case table that writes {} for its settings yields a JSON null, which update would reject with
// an exception; the is_object check lets it mean "defaults only".
json faceModel(const json& post = json::object(), int size = 128) {
  json p = {{"OutputPostprocessType", "FaceDetection"}, {"OutputConfThreshold", 0.5}};
  if (post.is_object())
    p.update(post);
  return imageModelParams(p, size, size);
}

// Outputs of a 128 x 128 model: every anchor scores 0 until a test plants a face.
struct FaceOutputs {
  // Four box values and six landmark pairs: 4 + 6 * 2 = 16. The boxes below are sized with the
  // literal 16, so the two must change together.
  size_t rowSize = 16;
  std::vector<float> boxes = std::vector<float>(kAnchors128 * 16, 0.0f);
  std::vector<float> scores = std::vector<float>(kAnchors128, 0.0f);

  // Box row of anchor a: centre offset, size and landmark m offset (m, -m).
  void plant(size_t a, float score, float dx, float dy, float w, float h) {
    // Offsets are in pixels from the anchor's centre. Landmark pairs start at value 4, so landmark
    // 2 fills values 8 and 9 with 2 and -2.
    float* r = &boxes[a * rowSize];
    r[0] = dx, r[1] = dy, r[2] = w, r[3] = h;
    for (int m = 0; m < 6; ++m)
      r[4 + 2 * m] = static_cast<float>(m), r[5 + 2 * m] = static_cast<float>(-m);
    scores[a] = score;
  }
  // Boxes come first with id 1, scores second with id 2. Tests that replace or swap tensors rely
  // on these positions, and the trailing dimension of 1 is what marks the scores when no ids are
  // configured.
  std::vector<BasicTensor> tensors() const {
    std::vector<BasicTensor> t;
    t.push_back(tensorMake(QV::QV_FLT, {1, kAnchors128, rowSize}, boxes, {}, 1));
    t.push_back(tensorMake(QV::QV_FLT, {1, kAnchors128, 1}, scores, {}, 2));
    return t;
  }
};

// Makes fresh tensors for each run, because forward may convert them in place; the planted outputs
// stay as they were.
json faceRun(const FaceOutputs& outputs, const json& model = faceModel()) {
  std::vector<BasicTensor> tensors = outputs.tensors();
  return postprocessorMake(model)->forward(tensors);
}

}  // namespace

TEST(FaceDetection, AnchorsFollowTheModelInputSize) {
  // Configured directly and not through the factory helper, since anchorsGet is needed on the
  // concrete class. No tensors are involved: configuring alone fills the anchors.
  QV::FacePostprocess face;
  face.configure(QV::ModelParamsReadAccess(faceModel()));
  const auto& anchors = face.anchorsGet();
  ASSERT_EQ(anchors.size(), kAnchors128);
  // Cells of the first layer are 8 pixels wide and hold two equal anchors at their centre: (0 +
  // 0.5) * 8 = 4, then 1.5 * 8 = 12. The order is copies first, then columns, then rows.
  const std::pair<float, float> first[] = {{4, 4}, {4, 4}, {12, 4}, {12, 4}};
  for (size_t a = 0; a < 4; ++a)
    EXPECT_EQ(anchors[a], first[a]) << a;
  EXPECT_EQ(anchors[31], std::make_pair(124.0f, 4.0f));  // last column of the first row
  // A row has 16 columns of two anchors, so index 32 opens the second row.
  EXPECT_EQ(anchors[32], std::make_pair(4.0f, 12.0f));
  EXPECT_EQ(anchors[512], std::make_pair(8.0f, 8.0f));  // the second layer: six per cell
  EXPECT_EQ(anchors[517], std::make_pair(8.0f, 8.0f));
  // Second-layer cells are 16 pixels wide. Indices 512 to 517 share the first cell, and 518 moves
  // on to x = 1.5 * 16 = 24.
  EXPECT_EQ(anchors[518], std::make_pair(24.0f, 8.0f));
  EXPECT_EQ(anchors.back(), std::make_pair(120.0f, 120.0f));

  // 100 is no multiple of 8 or 16, so the grids round up: 12.5 cells become 13 and 6.25 become 7,
  // giving 338 + 294 anchors. Index 337 is the last of the first layer, with its centre at 12.5 *
  // 8 = 100, right on the image edge.
  QV::FacePostprocess odd;
  odd.configure(QV::ModelParamsReadAccess(faceModel(json::object(), 100)));
  EXPECT_EQ(odd.anchorsGet().size(), 13u * 13 * 2 + 7u * 7 * 6);
  EXPECT_EQ(odd.anchorsGet()[337], std::make_pair(100.0f, 100.0f));
}

TEST(FaceDetection, IntegerBoxesSixLandmarksAndScoreOrder) {
  FaceOutputs outputs;
  outputs.plant(0, 0.7f, 6.7f, 0.0f, 3.0f, 11.0f);         // anchor (4, 4): cx 10.7, cy 4
  // The centre becomes 103.5, so the box runs from 93.5 to 113.5 across and is cut to 93 and 113.
  // Planted after the weaker face of anchor 0 in score terms but at a higher index, it shows that
  // the result is ordered by score and not by anchor.
  outputs.plant(600, 0.9f, -0.5f, 0.0f, 20.0f, 12.0f);     // anchor (104, 24) of the second layer
  outputs.plant(513, 0.5f, 0.0f, 0.0f, 4.0f, 4.0f);        // exactly the threshold: not a candidate
  const json result = faceRun(outputs);
  ASSERT_EQ(result.size(), 2u) << result.dump();

  // Anchor 600 is copy 4 of cell 14 of the second layer: row 1, column 6, centre (104, 24).
  EXPECT_EQ(result[0]["bbox"], json({93, 18, 113, 30}));
  EXPECT_FLOAT_EQ(result[0]["score"].get<float>(), 0.9f);
  const json& first = result[1];
  EXPECT_EQ(first["bbox"], json({9, -1, 12, 9}));  // 10.7 -/+ 1.5; 4 - 5.5 = -1.5 truncates to -1
  EXPECT_TRUE(first["bbox"][0].is_number_integer());
  EXPECT_EQ(first["category_id"], 0);
  EXPECT_EQ(first["label"], "face");
  ASSERT_EQ(first["landmarks"].size(), 6u);
  for (int m = 0; m < 6; ++m) {
    // Landmarks are measured from the anchor (4, 4), not from the box centre at 10.7, and unlike
    // the box they are not cut to integers.
    EXPECT_EQ(first["landmarks"][m], json({{"landmark", {4.0 + m, 4.0 - m}}})) << m;
  }
  EXPECT_EQ(result[0]["landmarks"].size(), 6u);
  // Counts the keys, so a field added to the detection has to be reflected here.
  EXPECT_EQ(first.size(), 5u);
}

TEST(FaceDetection, OverlappingCandidatesBySuppressionThreshold) {
  struct Case {
    const char* what;
    double nms;
    size_t faces;
  };
  // Suppression needs an IoU strictly above the threshold, and a threshold of zero or less turns
  // it off instead of merging all that overlap.
  const Case cases[] = {
      {"identical boxes, threshold 0.5", 0.5, 1},
      {"identical boxes, threshold 0.999", 0.999, 1},
      {"threshold 0 keeps everything", 0.0, 3},
      {"negative threshold keeps everything", -1.0, 3},
      {"threshold 1: an IoU of 1 is not above it", 1.0, 3},
  };
  for (const Case& c : cases) {
    FaceOutputs outputs;
    outputs.plant(0, 0.8f, 10.0f, 10.0f, 8.0f, 8.0f);  // centre (14, 14)
    // The better copy comes at the later anchor, so in the suppressing cases it has to win against
    // a face met earlier in anchor order.
    outputs.plant(1, 0.9f, 10.0f, 10.0f, 8.0f, 8.0f);  // the same box, a better score
    outputs.plant(2, 0.7f, 2.0f, 10.0f, 8.0f, 8.0f);   // centre (14, 14) from anchor (12, 4)
    const json result = faceRun(outputs, faceModel({{"OutputNMSThreshold", c.nms}}));
    ASSERT_EQ(result.size(), c.faces) << c.what;
    EXPECT_FLOAT_EQ(result[0]["score"].get<float>(), 0.9f) << c.what;
  }

  // Half overlapping: IoU 1/3 is above 0.3 and not above 0.4.
  for (const double nms : {0.3, 0.4}) {
    // Centres 14 and 18 with sides of 8 share 4 * 8 = 32 pixels; the union is 64 + 64 - 32 = 96,
    // hence the IoU of 1/3.
    FaceOutputs outputs;
    outputs.plant(0, 0.9f, 10.0f, 10.0f, 8.0f, 8.0f);
    outputs.plant(1, 0.8f, 14.0f, 10.0f, 8.0f, 8.0f);
    EXPECT_EQ(faceRun(outputs, faceModel({{"OutputNMSThreshold", nms}})).size(), nms < 1.0 / 3 ? 1u : 2u) << nms;
  }
}

TEST(FaceDetection, LaterCandidateReplacesTheFirstOverlappingFaceOnlyWhenBetter) {
  // Calls the merge step by itself with two equal boxes already kept, a state that shows which of
  // several overlapping faces it compares with.
  std::vector<QV::FaceCandidate> kept(2);
  kept[0].cx = 10, kept[0].cy = 10, kept[0].w = 4, kept[0].h = 4, kept[0].score = 0.5;
  kept[1].cx = 10, kept[1].cy = 10, kept[1].w = 4, kept[1].h = 4, kept[1].score = 0.1;
  QV::FaceCandidate better = kept[0];
  better.score = 0.6;
  // A shift of 0.5 leaves an overlap of 3.5 * 4 = 14 in a union of 18, an IoU of about 0.78, still
  // above 0.5.
  better.cx = 10.5f;
  QV::faceCandidateMerge(kept, better, 0.5);
  // The better candidate takes the place of the first face as a whole, centre included, and the
  // list does not grow.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].score, 0.6);
  EXPECT_EQ(kept[0].cx, 10.5f);
  EXPECT_EQ(kept[1].score, 0.1);  // only the first overlapping face is compared

  // Its 0.2 would beat the second kept face at 0.1, but the first overlapping face has 0.6 and
  // settles the matter, so the candidate is dropped.
  QV::FaceCandidate worse = better;
  worse.score = 0.2;
  QV::faceCandidateMerge(kept, worse, 0.5);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].score, 0.6);
  // With no overlap there is nothing to compare, so the candidate is appended.
  QV::FaceCandidate apart = worse;
  apart.cx = 50;
  QV::faceCandidateMerge(kept, apart, 0.5);
  EXPECT_EQ(kept.size(), 3u);
}

TEST(FaceDetection, SoftmaxAndQuantisedScores) {
  FaceOutputs outputs;
  // Softmax runs over the scores of all anchors: one value of 10 against 895 zeros gives about
  // 22026 / 22921 = 0.961. The others fall to about 0.00004, far below the confidence threshold.
  outputs.plant(3, 10.0f, 0, 0, 4, 4);
  const json soft = faceRun(outputs, faceModel({{"OutputSoftmaxEn", true}}));
  ASSERT_EQ(soft.size(), 1u);
  EXPECT_NEAR(soft[0]["score"].get<double>(), std::exp(10.0) / (std::exp(10.0) + 895), 1e-6);

  // uint8 scores dequantised in place: 200 with scale 0.005 is 1.0; a float box beside them.
  QV::QuantParams quant;
  quant.entries = {{0.005, 0}};
  std::vector<uint8_t> bytes(kAnchors128, 0);
  bytes[7] = 200;
  // All box rows are zero here, so the face at anchor 7 has no width and no height. It still
  // counts as a detection; a negative size would not.
  std::vector<BasicTensor> tensors = FaceOutputs().tensors();
  tensors[1] = tensorMake(QV::QV_UINT8, {1, kAnchors128, 1}, bytes, quant, 2);
  const json result = postprocessorMake(faceModel())->forward(tensors);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_NEAR(result[0]["score"].get<double>(), 1.0, 1e-6);
  // The caller's own tensor is float after the run, as the scores are converted in place.
  EXPECT_EQ(tensors[1].typeGet(), QV::QV_FLT);
}

TEST(FaceDetection, RolesByIdsOrByShape) {
  FaceOutputs outputs;
  outputs.plant(5, 0.9f, 0, 0, 4, 4);
  // With an empty list the roles follow from the shapes; otherwise the first id names the boxes
  // and the second the scores.
  for (const json& ids : {json::array(), json({7, 3})}) {
    std::vector<BasicTensor> tensors = outputs.tensors();
    // Puts the scores first, so taking the outputs by position would fail both ways. The ids are
    // then set so that 7 stays with the boxes.
    std::swap(tensors[0], tensors[1]);
    tensors[0].id = 3, tensors[1].id = 7;
    const json result = postprocessorMake(faceModel({{"PostProcessorInputs", ids}}))->forward(tensors);
    ASSERT_EQ(result.size(), 1u) << ids;
    EXPECT_EQ(result[0]["bbox"], json({18, 2, 22, 6})) << ids;  // anchor 5: (20, 4)
  }
}

TEST(FaceDetection, FacesWhoseBoxIsNoBoxAreNoDetections) {
  // Each row plants one face of score 0.9 beside a sound one of 0.8, then spoils one value. A
  // NaN face used to come out as [0, 0, 0, 0] with NaN landmarks, a negative size inside out.
  const float nan = std::nanf("");
  // The first case spoils nothing: a width of 6 is sound, which shows that the other rows lose
  // their face because of the value they set.
  struct Case {
    const char* what;
    size_t value;  // in the spoilt face's box row
    float set;
    size_t faces;
  };
  const Case cases[] = {
      {"a sound face stays", 2, 6.0f, 2},
      {"a NaN centre", 0, nan, 1},
      {"an infinite centre", 1, std::numeric_limits<float>::infinity(), 1},
      {"a NaN width", 2, nan, 1},
      {"a NaN height", 3, nan, 1},
      {"a negative width: inside out", 2, -4.0f, 1},
      {"a negative height: inside out", 3, -4.0f, 1},
      {"a NaN landmark", 9, nan, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaceOutputs outputs;
    // The two faces lie far apart, around (14, 14) and (104, 24), so suppression cannot be what
    // removes one.
    outputs.plant(0, 0.9f, 10.0f, 10.0f, 8.0f, 8.0f);
    outputs.plant(600, 0.8f, 0.0f, 0.0f, 8.0f, 8.0f);
    // The index counts from the start of the whole box array, which works because the spoilt face
    // sits at anchor 0. Value 9 is the y of landmark 2.
    outputs.boxes[c.value] = c.set;
    const json result = faceRun(outputs);
    ASSERT_EQ(result.size(), c.faces) << result.dump();
    // The sound face has the lower score, so it is last whether one face or two remain.
    EXPECT_EQ(result.back()["bbox"], json({100, 20, 108, 28}));
  }
}

TEST(FaceDetection, MalformedOutputsAndConfigurationAreRefused) {
  const std::string prefix = "Face detection post processor: ";
  using Tensors = std::vector<BasicTensor>;
  // A case either overlays the configuration through post or edits the sound tensors through
  // change; the rest stays valid, so one reason for refusal is left.
  struct Case {
    const char* what;
    json post;
    std::function<void(Tensors&)> change;
    ErrorCode code;
    std::string message;
  };
  // The messages quote the checked conditions with their values, so rewording such a condition
  // means updating the text here. Shapes matter as much as values: an output of shape [1, 4, 1]
  // looks like scores, which leaves two score tensors and no boxes.
  const Case cases[] = {
      {"one output", {}, [](Tensors& t) { t.pop_back(); }, ErrorCode::IncorrectParameter,
       prefix + "the number of input tensors supplied is 1"},
      {"an int8 third output", {},
       [](Tensors& t) { t.push_back(tensorMake(QV::QV_INT8, {1, 2}, std::vector<int8_t>{1, 2}, {}, 9)); },
       ErrorCode::IncorrectParameter, prefix + "the input tensor #9 type int8 is not supported"},
      {"int32 scores", {}, [](Tensors& t) { t[1] = tensorMake(QV::QV_INT32, {1, kAnchors128, 1}, std::vector<int32_t>(), {}, 2); },
       ErrorCode::IncorrectParameter, prefix + "the input tensor #2 type int32 is not supported"},
      {"three ids", {{"PostProcessorInputs", {1, 2, 3}}}, [](Tensors&) {}, ErrorCode::IncorrectValue,
       "Face PostProcessor expects two inputs. Number found specified in JSON: 3"},
      {"two score-shaped outputs", {}, [](Tensors& t) { t[0] = tensorMake(QV::QV_FLT, {1, 4, 1}, std::vector<float>(4), {}, 1); },
       ErrorCode::ExecutionFailed, "Condition 'input_box_idx != -1' is not met: input_box_idx is -1"},
      {"score id names no output", {{"PostProcessorInputs", {1, 5}}}, [](Tensors&) {}, ErrorCode::ExecutionFailed,
       "Condition 'input_class_idx != -1' is not met: input_class_idx is -1"},
      {"fewer scores than anchors", {},
       [](Tensors& t) { t[1] = tensorMake(QV::QV_FLT, {1, 895, 1}, std::vector<float>(895), {}, 2); },
       ErrorCode::ExecutionFailed,
       "Condition 'number of scores == number of anchors' is not met: number of scores is 895, number of anchors is "
       "896. " + prefix + "scores and anchors differ in number"},
      {"more scores than anchors", {},
       [](Tensors& t) { t[1] = tensorMake(QV::QV_FLT, {1, 900, 1}, std::vector<float>(900), {}, 2); },
       ErrorCode::ExecutionFailed,
       "Condition 'number of scores == number of anchors' is not met: number of scores is 900, number of anchors is "
       "896. " + prefix + "scores and anchors differ in number"},
      {"two-dimensional boxes", {},
       [](Tensors& t) { t[0] = tensorMake(QV::QV_FLT, {896, 16}, std::vector<float>(), {}, 1); },
       ErrorCode::ExecutionFailed,
       "Condition 'box tensor dimensions == 3' is not met: box tensor dimensions is 2. " + prefix +
           "box tensor is not [1, A, D]"},
      {"rows of 12 values", {},
       [](Tensors& t) { t[0] = tensorMake(QV::QV_FLT, {1, 896, 12}, std::vector<float>(), {}, 1); },
       ErrorCode::ExecutionFailed,
       "Condition 'values per box row >= kRowValuesUsed' is not met: values per box row is 12, kRowValuesUsed is 16. " +
           prefix + "box rows are too short"},
      {"fewer box rows than scores", {},
       [](Tensors& t) { t[0] = tensorMake(QV::QV_FLT, {1, 512, 16}, std::vector<float>(), {}, 1); },
       ErrorCode::ExecutionFailed,
       "Condition 'number of box rows >= number of scores' is not met: number of box rows is 512, number of scores is "
       "896"},
      {"no batch in the box tensor", {},
       [](Tensors& t) { t[0] = tensorMake(QV::QV_FLT, {0, 896, 16}, std::vector<float>(), {}, 1); },
       ErrorCode::ExecutionFailed,
       "Condition 'number of box values >= checkedMul(count, rowSize, \"Face detection box tensor\")' is not met: number "
       "of box values is 0, checkedMul(count, rowSize, \"Face detection box tensor\") is 14336. " + prefix +
           "box tensor holds fewer values than its shape"},
  };
  for (const Case& c : cases) {
    // Fresh tensors for each case, so no edit carries over to the next.
    Tensors tensors = FaceOutputs().tensors();
    c.change(tensors);
    // Created outside the expected raise: even the configuration with three ids must be accepted
    // here and refused only when forward runs.
    const auto postprocessor = postprocessorMake(faceModel(c.post));
    SCOPED_TRACE(c.what);
    QVTest::expectRaise([&] { postprocessor->forward(tensors); }, c.code, c.message);
  }
}
