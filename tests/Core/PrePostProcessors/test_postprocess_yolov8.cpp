// YOLOv8-family detection: the detection frame's checks and layout, split heads (float,
// quantised, distribution bins), the baseline layout, DAMO-YOLO, YOLOv10 and oriented boxes, NaN
// outputs and outputs beyond their data.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "postprocess_test_support.h"
#include "qv_model_parameters.h"
#include "qv_postprocess.h"
#include "qv_postprocess_detection.h"
#include "qv_postprocess_factory.h"
#include "qv_postprocess_yolov8.h"
#include "qv_test_errors.h"

using nlohmann::json;
using PostprocessTest::expectBox;
using PostprocessTest::tensorMake;
using QV::BasicTensor;
using QV::ErrorCode;

namespace {

float yolov8Logit(float p) { return std::log(p / (1.0f - p)); }

// Parameters of a detector with a 32x32 image input.
json yolov8ParamsMake(const json& post, int width = 32, int height = 32) {
  json pre = json::array({{{"InputType", "Image"}, {"InputShape", {1, height, width, 3}}}});
  json p = {{"ConfigVersion", 11}, {"PRE_PROCESS", pre}, {"POST_PROCESS", json::array({post})}};
  return p;
}

std::unique_ptr<QV::Postprocess> yolov8Create(const json& params) {
  const QV::ModelParamsReadAccess access(params);
  return QV::postprocessorCreate(access);
}

// Two split heads for a 32x32 input: 16 anchors (stride 8, grid 4) and 4 anchors (stride 16,
// grid 2), one bin per box side, two classes. Every anchor starts well below any threshold.
struct Yolov8SplitHeads {
  std::vector<float> box0 = std::vector<float>(16 * 4, 0.0f);
  std::vector<float> prob0 = std::vector<float>(16 * 2, -20.0f);
  std::vector<float> box1 = std::vector<float>(4 * 4, 0.0f);
  std::vector<float> prob1 = std::vector<float>(4 * 2, -20.0f);

  // The small head first: automatic pairing orders heads by anchor count.
  std::vector<BasicTensor> tensors() const {
    std::vector<BasicTensor> t;
    t.push_back(tensorMake(QV::QV_FLT, {1, 2, 2, 4}, box1, {}, 0));
    t.push_back(tensorMake(QV::QV_FLT, {1, 2, 2, 2}, prob1, {}, 1));
    t.push_back(tensorMake(QV::QV_FLT, {1, 4, 4, 4}, box0, {}, 2));
    t.push_back(tensorMake(QV::QV_FLT, {1, 4, 4, 2}, prob0, {}, 3));
    return t;
  }
};

const json kYoloV8 = {{"OutputPostprocessType", "DetectionYoloV8"}, {"OutputNumClasses", 2},
                      {"OutputYoloRegMax", 1}, {"OutputConfThreshold", 0.5}};

}  // namespace

TEST(DetectionFrame, ConfigureChecks) {
  struct Case {
    json post;
    ErrorCode code;
    std::string message;  // empty: configures
  };
  const std::string missing =
      "DetectionPostprocess: parameter 'PostProcessorInputs' in section 'POST_PROCESS' is missing";
  const std::vector<Case> cases = {
      {{{"OutputPostprocessType", "DetectionYoloV8"}, {"MaxDetections", 0}}, ErrorCode::ExecutionFailed,
       "Condition 'm_max_detections > 0' is not met: m_max_detections is 0. maximum detections"},
      {{{"OutputPostprocessType", "DetectionYoloV8"}, {"MaxDetections", 1}}, ErrorCode::Ok, ""},
      {{{"OutputPostprocessType", "DetectionYoloV8"}, {"OutputConfThreshold", 0.0}}, ErrorCode::ExecutionFailed,
       "Condition '0 < m_OutputConfThreshold <= 1' is not met: m_OutputConfThreshold is 0. Maximum confidence "
       "threshold"},
      {{{"OutputPostprocessType", "DetectionYoloV8"}, {"OutputConfThreshold", 1.5}}, ErrorCode::ExecutionFailed,
       "Condition '0 < m_OutputConfThreshold <= 1' is not met: m_OutputConfThreshold is 1.5. Maximum confidence "
       "threshold"},
      {{{"OutputPostprocessType", "DetectionYoloV8"}, {"OutputConfThreshold", 1.0}}, ErrorCode::Ok, ""},
      // From version 2 on, only the families that find their tensors by shape may omit the list.
      {{{"OutputPostprocessType", "DetectionYoloV10"}}, ErrorCode::IncorrectParameter, missing},
      {{{"OutputPostprocessType", "DetectionYoloV10"}, {"PostProcessorInputs", {0}}}, ErrorCode::Ok, ""},
      {{{"OutputPostprocessType", "DetectionDamoYolo"}}, ErrorCode::Ok, ""},
      {{{"OutputPostprocessType", "DetectionYoloV8OBB"}}, ErrorCode::Ok, ""},
      // The rule is the detection families': other post-processors need no list.
      {{{"OutputPostprocessType", "Classification"}}, ErrorCode::Ok, ""},
      // The family's own checks come first.
      {{{"OutputPostprocessType", "DetectionYoloV10"}, {"MaxDetections", 0}}, ErrorCode::ExecutionFailed,
       "Condition 'm_max_detections > 0' is not met: m_max_detections is 0. maximum detections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.post.dump());
    if (c.message.empty())
      EXPECT_NE(yolov8Create(yolov8ParamsMake(c.post)), nullptr);
    else
      QVTest::expectRaise([&] { yolov8Create(yolov8ParamsMake(c.post)); }, c.code, c.message);
  }
  // Version 1 needs no list for any type.
  json v1 = yolov8ParamsMake({{"OutputPostprocessType", "DetectionYoloV10"}});
  v1["ConfigVersion"] = 1;
  EXPECT_NE(yolov8Create(v1), nullptr);
}

TEST(DetectionFrame, LayoutNormalisationAndSizeCheck) {
  struct Probe : QV::DetectionPostprocessBaseIf {
    void inputDataProcess(std::vector<BasicTensor>&, std::vector<QV::NMS::BoxCornerEnc>&,
                          std::vector<float>&) override {}
    std::pair<double, double> boxScaleGet() override { return {1.0, 1.0}; }
    void layoutSet(const std::string& layout) { m_outputTensorLayout = layout; }
  } probe;
  std::vector<BasicTensor> t;
  t.emplace_back(0, "a", std::vector<size_t>{1, 20, 20, 255}, QV::QV_UINT8, QV::QuantParams());
  t.emplace_back(1, "b", std::vector<size_t>{8400}, QV::QV_FLT, QV::QuantParams());
  probe.layoutSet("nchw");  // compared exactly: no transposition
  probe.inputLayoutNormalize(t);
  EXPECT_EQ(t[0].shape, (std::vector<size_t>{1, 400, 255}));
  EXPECT_EQ(t[1].shape, (std::vector<size_t>{8400}));

  std::vector<BasicTensor> nchw;
  nchw.push_back(tensorMake<float>(QV::QV_FLT, {1, 2, 1, 3}, {1, 2, 3, 10, 20, 30}));
  probe.layoutSet("NCHW");
  probe.inputLayoutNormalize(nchw);
  EXPECT_EQ(nchw[0].shape, (std::vector<size_t>{1, 3, 2}));
  EXPECT_EQ(std::vector<float>(nchw[0].dataGet<float>(), nchw[0].dataGet<float>() + 6),
            (std::vector<float>{1, 10, 2, 20, 3, 30}));

  QVTest::expectRaise([&] { probe.inputSizeCheck(t, 3, "Detection"); }, ErrorCode::InconsistentData,
                      "Detection postprocessor expects 3 inputs, but model produces 2");
}

TEST(YoloV8, SplitHeadsFloatDecodesAndSuppresses) {
  Yolov8SplitHeads heads;
  // Head 0, anchor 5 (cell 1, 1): distances 1 on every side, class 1 at 0.9.
  for (int side = 0; side < 4; ++side)
    heads.box0[5 * 4 + side] = 1.0f;
  heads.prob0[5 * 2 + 1] = yolov8Logit(0.9f);
  // Head 0, anchor 6 overlaps anchor 5 heavily at a lower score of the same class.
  for (int side = 0; side < 4; ++side)
    heads.box0[6 * 4 + side] = 1.0f;
  heads.box0[6 * 4 + 0] = 2.0f;  // reaches further left
  heads.prob0[6 * 2 + 1] = yolov8Logit(0.7f);
  // Head 1, anchor 3 (cell 1, 1 of the 2x2 grid, stride 16): left 0.5, right 0.5, top 0, bottom 1.
  heads.box1[3 * 4 + 0] = 0.5f;
  heads.box1[3 * 4 + 2] = 0.5f;
  heads.box1[3 * 4 + 3] = 1.0f;
  heads.prob1[3 * 2 + 0] = yolov8Logit(0.6f);

  auto pp = yolov8Create(yolov8ParamsMake(kYoloV8));
  std::vector<BasicTensor> outputs = heads.tensors();
  const json result = pp->forward(outputs);
  ASSERT_EQ(result.size(), 2u) << result.dump();
  // Sorted by score: anchor 5 of head 0, then the head-1 box; anchor 6 was suppressed.
  expectBox(result[0], 4, 4, 20, 20);
  EXPECT_EQ(result[0]["category_id"], 1);
  EXPECT_EQ(result[0]["label"], "1");
  EXPECT_NEAR(result[0]["score"].get<double>(), 0.9, 1e-6);
  // Centre x = (0 + 1.5) * 16 = 24, width 16; centre y = (0.5 + 1.5) * 16 = 32, height 16.
  expectBox(result[1], 16, 24, 32, 32);  // y2 40 clamped to the 32-pixel image
  EXPECT_EQ(result[1]["category_id"], 0);
  EXPECT_EQ(result[1].dump().find("\"bbox\""), 1u) << "keys are sorted";
}

TEST(YoloV8, DistributionBinsAndBoxScales) {
  // One head of 16 anchors for a 32x32 input (stride 8, grid 4), sixteen bins per side. The box
  // scale multiplies the stored values before the softmax: a sharper or flatter distribution.
  const size_t R = 16;
  std::vector<float> box(16 * 4 * R, 0.0f);
  std::vector<float> prob(16 * 2, -20.0f);
  const std::vector<float> side = {0, 3.0f, 1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t s = 0; s < 4; ++s)
    std::copy(side.begin(), side.end(), box.begin() + static_cast<long>((5 * 4 + s) * R));
  prob[5 * 2] = yolov8Logit(0.8f);
  for (const float scale : {1.0f, 2.0f, 0.25f}) {
    // Expected distance: the mean bin index under the softmax of the scaled values.
    double weighted = 0, total = 0;
    for (size_t j = 0; j < R; ++j) {
      const double e = std::exp(scale * side[j] - scale * 3.0);
      weighted += static_cast<double>(j) * e;
      total += e;
    }
    const double d = weighted / total;
    BasicTensor boxTensor = tensorMake(QV::QV_FLT, {1, 16, 64}, box);
    BasicTensor probTensor = tensorMake(QV::QV_FLT, {1, 16, 2}, prob);
    std::vector<QV::NMS::BoxCornerEnc> boxes;
    std::vector<float> scores;
    const auto indices = QV::DetectionPostprocessYoloV8::processTensors(
        boxes, scores, {{&boxTensor}, {&probTensor}, 0.5f, 2, 32, 32, false, 0, 0.5f, {scale}});
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(indices, (std::vector<std::vector<size_t>>{{5}}));
    EXPECT_NEAR(boxes[0].xmin, 12 - d * 8, 1e-4) << "scale " << scale;
    EXPECT_NEAR(boxes[0].ymax, 12 + d * 8, 1e-4) << "scale " << scale;
    ASSERT_EQ(scores.size(), 2u);
    EXPECT_NEAR(scores[0], 0.8f, 1e-6);
    EXPECT_EQ(scores[1], 0.0f);
  }
}

TEST(YoloV8, QuantisedSplitHeadsMatchFloat) {
  // Box values stored as bytes with scale 0.5 and zero 10; class outputs with scale 0.25, zero 128.
  const QV::QuantParams boxQuant{-1, {{0.5, 10}}};
  const QV::QuantParams probQuant{-1, {{0.25, 128}}};
  std::vector<uint8_t> box0(16 * 4, 10), prob0(16 * 2, 0), box1(4 * 4, 10), prob1(4 * 2, 0);
  for (int side = 0; side < 4; ++side)
    box0[5 * 4 + side] = 12;               // distance 1
  prob0[5 * 2 + 1] = 128 + 8;              // logit 2
  std::vector<BasicTensor> outputs;
  outputs.push_back(tensorMake(QV::QV_UINT8, {1, 16, 4}, box0, boxQuant, 0));
  outputs.push_back(tensorMake(QV::QV_UINT8, {1, 16, 2}, prob0, probQuant, 1));
  outputs.push_back(tensorMake(QV::QV_UINT8, {1, 4, 4}, box1, boxQuant, 2));
  outputs.push_back(tensorMake(QV::QV_UINT8, {1, 4, 2}, prob1, probQuant, 3));
  const json result = yolov8Create(yolov8ParamsMake(kYoloV8))->forward(outputs);
  ASSERT_EQ(result.size(), 1u) << result.dump();
  expectBox(result[0], 4, 4, 20, 20);
  EXPECT_NEAR(result[0]["score"].get<double>(), 1.0 / (1.0 + std::exp(-2.0)), 1e-6);
}

TEST(YoloV8, DamoYoloMeasuresFromTheCellCorner) {
  Yolov8SplitHeads heads;
  for (int side = 0; side < 4; ++side)
    heads.box0[5 * 4 + side] = 1.0f;
  heads.prob0[5 * 2] = yolov8Logit(0.9f);
  json post = kYoloV8;
  post["OutputPostprocessType"] = "DetectionDamoYolo";
  std::vector<BasicTensor> outputs = heads.tensors();
  const json result = yolov8Create(yolov8ParamsMake(post))->forward(outputs);
  ASSERT_EQ(result.size(), 1u);
  expectBox(result[0], 0, 0, 16, 16);  // centre (1 + 0) * 8 = 8
}

TEST(YoloV8, BaselineLayoutNormalisedAndPixelBoxes) {
  // [1, 4 + 2, 3]: centre x, centre y, width, height, then the two class rows.
  auto baseline = [](std::vector<float> cx, std::vector<float> cy, std::vector<float> w, std::vector<float> h,
                     std::vector<float> c0, std::vector<float> c1) {
    std::vector<float> v;
    for (auto* row : {&cx, &cy, &w, &h, &c0, &c1})
      v.insert(v.end(), row->begin(), row->end());
    std::vector<BasicTensor> t;
    t.push_back(tensorMake(QV::QV_FLT, {1, 6, 3}, v));
    return t;
  };
  auto pp = yolov8Create(yolov8ParamsMake(kYoloV8, 64, 32));
  // Fractions of the image: scaled by width 64 and height 32.
  std::vector<BasicTensor> fractions =
      baseline({0.5f, 0.2f, 0.9f}, {0.5f, 0.2f, 0.9f}, {0.5f, 0.1f, 0.1f}, {0.5f, 0.1f, 0.1f}, {0.1f, 0.6f, 0.2f},
               {0.7f, 0.1f, 0.2f});
  json result = pp->forward(fractions);
  ASSERT_EQ(result.size(), 2u) << result.dump();
  expectBox(result[0], 16, 8, 48, 24);
  EXPECT_EQ(result[0]["category_id"], 1);
  EXPECT_NEAR(result[0]["score"].get<double>(), 0.7, 1e-6);  // taken as a probability
  expectBox(result[1], 9.6, 4.8, 16, 8);

  std::vector<BasicTensor> pixels =
      baseline({10, 0, 0}, {10, 0, 0}, {4, 0, 0}, {4, 0, 0}, {0.9f, 0, 0}, {0, 0, 0});
  result = pp->forward(pixels);
  ASSERT_EQ(result.size(), 1u);
  expectBox(result[0], 8, 8, 12, 12);
}

TEST(YoloV8, NoCandidateGivesEmptyArray) {
  Yolov8SplitHeads heads;
  std::vector<BasicTensor> outputs = heads.tensors();
  const json result = yolov8Create(yolov8ParamsMake(kYoloV8))->forward(outputs);
  EXPECT_TRUE(result.is_array());
  EXPECT_TRUE(result.empty());
}

TEST(YoloV8, BadOutputsRaiseClearErrors) {
  auto pp = yolov8Create(yolov8ParamsMake(kYoloV8));
  {
    // Two probability-like tensors and no box tensor.
    std::vector<BasicTensor> outputs;
    outputs.emplace_back(0, "a", std::vector<size_t>{1, 16, 2}, QV::QV_FLT, QV::QuantParams());
    outputs.emplace_back(1, "b", std::vector<size_t>{1, 4, 2}, QV::QV_FLT, QV::QuantParams());
    QVTest::expectRaise([&] { pp->forward(outputs); }, ErrorCode::IncorrectValue,
                        "Mismatch in the number of box/prob tensors!");
  }
  {
    // Box and probability tensors of different element types.
    std::vector<BasicTensor> outputs;
    outputs.emplace_back(0, "box", std::vector<size_t>{1, 16, 4}, QV::QV_FLT, QV::QuantParams());
    outputs.emplace_back(1, "prob", std::vector<size_t>{1, 16, 2}, QV::QV_UINT8, QV::QuantParams());
    QVTest::expectRaise([&] { pp->forward(outputs); }, ErrorCode::NotSupported,
                        "YOLOv8 Detection Postprocessor: probability tensor #0 is of type uint8, while the box "
                        "tensors are QV_FLT");
  }
  {
    // Equal box and probability widths cannot be told apart without tensor ids.
    json post = kYoloV8;
    post["OutputNumClasses"] = 4;
    std::vector<BasicTensor> outputs;
    outputs.emplace_back(0, "box", std::vector<size_t>{1, 16, 4}, QV::QV_FLT, QV::QuantParams());
    outputs.emplace_back(1, "prob", std::vector<size_t>{1, 16, 4}, QV::QV_FLT, QV::QuantParams());
    QVTest::expectRaise([&] { yolov8Create(yolov8ParamsMake(post))->forward(outputs); }, ErrorCode::ExecutionFailed,
                        "Condition 'prob_tensor_shape != box_tensor_shape || !input_ids.empty() is true' is not met: "
                        "prob_tensor_shape != box_tensor_shape || !input_ids.empty() is false. PostProcessorInputs "
                        "must be specified when OutputNumClasses = 4");
  }
  {
    // A list of ids shorter than two per head.
    json post = kYoloV8;
    post["PostProcessorInputs"] = {0, 1};
    Yolov8SplitHeads heads;
    std::vector<BasicTensor> outputs = heads.tensors();
    QVTest::expectRaise([&] { yolov8Create(yolov8ParamsMake(post))->forward(outputs); }, ErrorCode::IncorrectValue,
                        "YOLOv8 Detection Postprocessor: PostProcessorInputs lists 2 tensor ids, while the 2 heads "
                        "of the model need 4");
    // Ids that name no tensor leave a head without its box tensor.
    post["PostProcessorInputs"] = {7, 2, 1, 3};
    outputs = heads.tensors();
    QVTest::expectRaise([&] { yolov8Create(yolov8ParamsMake(post))->forward(outputs); }, ErrorCode::OperationFailed,
                        "YOLOv8 Detection Postprocessor: postprocessor inputs specified in model JSON parameters do "
                        "not match actual model results: missing bounding box tensor #0");
  }
  {
    // A model without an image input has no grid to decode on.
    json params = yolov8ParamsMake(kYoloV8);
    params["PRE_PROCESS"][0]["InputType"] = "Tensor";
    Yolov8SplitHeads heads;
    std::vector<BasicTensor> outputs = heads.tensors();
    QVTest::expectRaise([&] { yolov8Create(params)->forward(outputs); }, ErrorCode::IncorrectValue,
                        "YOLOv8 Detection Postprocessor: the grid of head #0 cannot be derived from the model input "
                        "size 0x0 and its 16 anchors");
  }
}

TEST(YoloV10, ThresholdAndCountLimits) {
  json post = {{"OutputPostprocessType", "DetectionYoloV10"}, {"OutputNumClasses", 3}, {"PostProcessorInputs", {0}},
               {"OutputConfThreshold", 0.5}, {"MaxDetectionsPerClass", 2}, {"MaxDetections", 3}};
  auto pp = yolov8Create(yolov8ParamsMake(post, 100, 100));
  // Rows in the model's order; the third class-0 row exceeds the per-class limit.
  const std::vector<float> rows = {
      1, 1, 5, 5, 0.9f, 0,     //
      2, 2, 6, 6, 0.5f, 2.9f,  // the threshold is inclusive; class 2.9 counts as 2
      3, 3, 7, 7, 0.8f, 0,     //
      4, 4, 8, 8, 0.4f, 1,     // below the threshold
      5, 5, 9, 9, 0.7f, 0,     // third of class 0: dropped
      6, 6, 10, 10, 0.6f, 1,   // fourth kept row: over the total limit
  };
  std::vector<BasicTensor> outputs;
  outputs.push_back(tensorMake(QV::QV_FLT, {1, 6, 6}, rows));
  const json result = pp->forward(outputs);
  ASSERT_EQ(result.size(), 3u) << result.dump();
  expectBox(result[0], 1, 1, 5, 5);
  EXPECT_EQ(result[1]["category_id"], 2);
  expectBox(result[2], 3, 3, 7, 7);

  // Any other element type decodes nothing.
  std::vector<BasicTensor> ints;
  ints.emplace_back(0, "x", std::vector<size_t>{1, 2, 6}, QV::QV_INT8, QV::QuantParams());
  EXPECT_TRUE(pp->forward(ints).empty());

  // A class index the counter table cannot hold is refused, not written past the table.
  std::vector<BasicTensor> bad;
  bad.push_back(tensorMake<float>(QV::QV_FLT, {1, 1, 6}, {1, 1, 5, 5, 0.9f, 3}));
  QVTest::expectRaise([&] { pp->forward(bad); }, ErrorCode::IncorrectValue,
                      "YOLOv10 Detection Postprocessor: detection #0 has the class 3.000000, outside 0..2");
}

TEST(YoloV10, RowsWhoseBoxIsNoBoxAreNoDetections) {
  // Each row is followed by a sound one of score 0.8; MaxDetections 5 holds the count.
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    std::vector<float> row;  // x1, y1, x2, y2, score, class
    size_t detections;
  };
  const Case cases[] = {
      {"a sound row", {1, 1, 5, 5, 0.9f, 0}, 2},
      {"a NaN corner", {nan, 1, 5, 5, 0.9f, 0}, 1},
      {"all corners NaN", {nan, nan, nan, nan, 0.9f, 0}, 1},
      {"turned inside out across", {5, 1, 1, 5, 0.9f, 0}, 1},
      {"turned inside out down", {1, 5, 5, 1, 0.9f, 0}, 1},
  };
  json post = {{"OutputPostprocessType", "DetectionYoloV10"}, {"OutputNumClasses", 1}, {"PostProcessorInputs", {0}},
               {"OutputConfThreshold", 0.5}, {"MaxDetections", 5}};
  auto pp = yolov8Create(yolov8ParamsMake(post, 100, 100));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> rows = c.row;
    rows.insert(rows.end(), {10, 10, 20, 20, 0.8f, 0});
    std::vector<BasicTensor> outputs;
    outputs.push_back(tensorMake(QV::QV_FLT, {1, 2, 6}, rows));
    const json result = pp->forward(outputs);
    ASSERT_EQ(result.size(), c.detections) << result.dump();
    expectBox(result.back(), 10, 10, 20, 20);
  }
  // 1,000 sound rows: MaxDetections 5 gives 5.
  std::vector<float> many;
  for (int r = 0; r < 1000; ++r)
    many.insert(many.end(), {10, 10, 20, 20, 0.8f, 0});
  std::vector<BasicTensor> outputs;
  outputs.push_back(tensorMake(QV::QV_FLT, {1, 1000, 6}, many));
  json perClass = post;
  perClass["MaxDetectionsPerClass"] = 1000;
  EXPECT_EQ(yolov8Create(yolov8ParamsMake(perClass, 100, 100))->forward(outputs).size(), 5u);
}

TEST(YoloV8, AZeroQuantisationScaleIsRefusedWhereItIsRead) {
  // An all-zero output with scale 0 used to become MaxDetections detections of score 0.5.
  const QV::QuantParams sound{-1, {{0.5, 10}}};
  const QV::QuantParams zero{-1, {{0.0, 10}}};
  const std::string family = "YOLOv8 Detection Postprocessor: ";
  struct Case {
    const char* what;
    QV::QuantParams box, prob;
    std::string message;  // empty: decodes
  };
  const Case cases[] = {
      {"sound scales", sound, sound, ""},
      {"a zero probability scale", sound, zero,
       family + "probability tensor #0 has the quantisation scale 0.000000, which maps every value to one"},
      {"a zero box scale", zero, sound,
       family + "box tensor #0 has the quantisation scale 0.000000, which maps every value to one"},
      {"a NaN probability scale", sound, QV::QuantParams{-1, {{std::nan(""), 10}}},
       family + "probability tensor #0 has the quantisation scale nan, which maps every value to one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BasicTensor> outputs;
    outputs.push_back(tensorMake(QV::QV_UINT8, {1, 16, 4}, std::vector<uint8_t>(64, 0), c.box, 0));
    outputs.push_back(tensorMake(QV::QV_UINT8, {1, 16, 2}, std::vector<uint8_t>(32, 0), c.prob, 1));
    outputs.push_back(tensorMake(QV::QV_UINT8, {1, 4, 4}, std::vector<uint8_t>(16, 0), c.box, 2));
    outputs.push_back(tensorMake(QV::QV_UINT8, {1, 4, 2}, std::vector<uint8_t>(8, 0), c.prob, 3));
    auto pp = yolov8Create(yolov8ParamsMake(kYoloV8));
    if (c.message.empty())
      EXPECT_EQ(pp->forward(outputs), json::array());
    else
      QVTest::expectRaise([&] { pp->forward(outputs); }, ErrorCode::IncorrectValue, c.message);
  }
}

TEST(YoloV8OBB, OrientedBoxesCarryTheirAngle) {
  // Three heads for a 64x64 input: 64, 16 and 4 anchors; one bin per side, two classes.
  struct Head {
    size_t anchors;
    std::vector<float> box, prob, angle;
  };
  std::vector<Head> heads;
  for (size_t a : {64u, 16u, 4u})
    heads.push_back({a, std::vector<float>(a * 4, 0.0f), std::vector<float>(a * 2, -20.0f),
                     std::vector<float>(a, 0.0f)});
  // Head 0, anchor 5: l = r = 1, t = b = 0.5 (8 wide, 4 high at stride 8), angle 0.3 radians.
  heads[0].box[5 * 4 + 0] = heads[0].box[5 * 4 + 2] = 1.0f;
  heads[0].box[5 * 4 + 1] = heads[0].box[5 * 4 + 3] = 0.5f;
  heads[0].prob[5 * 2 + 1] = yolov8Logit(0.8f);
  heads[0].angle[5] = 0.3f;

  auto outputsMake = [&heads] {
    std::vector<BasicTensor> t;
    int id = 0;
    for (const Head& h : heads) {
      t.push_back(tensorMake(QV::QV_FLT, {1, h.anchors, 4}, h.box, {}, id++));
      t.push_back(tensorMake(QV::QV_FLT, {1, h.anchors, 2}, h.prob, {}, id++));
      t.push_back(tensorMake(QV::QV_FLT, {1, h.anchors, 1}, h.angle, {}, id++));
    }
    return t;
  };
  json post = kYoloV8;
  post["OutputPostprocessType"] = "DetectionYoloV8OBB";
  auto pp = yolov8Create(yolov8ParamsMake(post, 64, 64));
  std::vector<BasicTensor> outputs = outputsMake();
  const json result = pp->forward(outputs);
  ASSERT_EQ(result.size(), 1u) << result.dump();
  // Anchor 5 of the 8-wide grid: centre (5.5 * 8, 0.5 * 8); the unrotated 16 x 8 rectangle
  // around it, clamped to the image.
  expectBox(result[0], 36, 0, 52, 8);
  EXPECT_NEAR(result[0]["angle"].get<double>(), 0.3, 1e-6);
  EXPECT_EQ(result[0]["category_id"], 1);

  // Eight tensors are not a three-head model.
  outputs = outputsMake();
  outputs.pop_back();
  QVTest::expectRaise([&] { pp->forward(outputs); }, ErrorCode::InconsistentData,
                      "YOLOv8 OBB Detection postprocessor expects 9 inputs, but model produces 8");

  // One class cannot be told from an angle tensor without ids.
  post["OutputNumClasses"] = 1;
  outputs = outputsMake();
  QVTest::expectRaise([&] { yolov8Create(yolov8ParamsMake(post))->forward(outputs); }, ErrorCode::ExecutionFailed,
                      "Condition 'm_OutputNumClasses != 1 || !m_PostProcessorInputs.empty() is true' is not met: "
                      "m_OutputNumClasses != 1 || !m_PostProcessorInputs.empty() is false. PostProcessorInputs must "
                      "be specified when OutputNumClasses = 1");
}

TEST(DetectionFrame, FamiliesOverrideOneStep) {
  // A family with its own decoder and its own suppression keeps the frame's forward: the kept
  // selection reaches the results step, and without candidates the suppress step never runs.
  struct Family : QV::DetectionPostprocessBaseIf {
    size_t candidates = 2;
    int suppressCalls = 0;
    void inputDataProcess(std::vector<BasicTensor>&, std::vector<QV::NMS::BoxCornerEnc>& boxes,
                          std::vector<float>& scores) override {
      boxes.assign(candidates, QV::NMS::BoxCornerEnc{1, 2, 3, 4});
      scores.assign(candidates, 0.5f);
      if (candidates > 1)
        boxes[1] = {5, 6, 7, 8};
    }
    std::pair<double, double> boxScaleGet() override { return {2.0, 1.0}; }
    void candidatesSuppress(const std::vector<QV::NMS::BoxCornerEnc>& boxes, const std::vector<float>& scores,
                            QV::NMS::Selection& kept) override {
      ++suppressCalls;
      kept.boxIndices = {1};
      kept.boxes = {boxes[1]};
      kept.classes = {3};
      kept.scores = {scores[1]};
    }
  } family;
  family.configure(QV::ModelParamsReadAccess(yolov8ParamsMake({{"OutputNumClasses", 4}})));
  std::vector<BasicTensor> none;
  json result = family.forward(none);
  ASSERT_EQ(result.size(), 1u) << result.dump();
  expectBox(result[0], 12, 5, 16, 7);
  EXPECT_EQ(result[0]["category_id"], 3);
  EXPECT_EQ(result[0]["label"], "3");
  EXPECT_EQ(family.suppressCalls, 1);

  family.candidates = 0;
  result = family.forward(none);
  EXPECT_EQ(result, json::array());
  EXPECT_EQ(family.suppressCalls, 1);
}

TEST(DetectionFrame, LayoutNormalisationRefusesAnOverflowingShape) {
  struct Probe : QV::DetectionPostprocessBaseIf {
    void inputDataProcess(std::vector<BasicTensor>&, std::vector<QV::NMS::BoxCornerEnc>&,
                          std::vector<float>&) override {}
    std::pair<double, double> boxScaleGet() override { return {1.0, 1.0}; }
  } probe;
  // The tensor only views a byte: its shape is what a broken model could report.
  uint8_t byte = 0;
  std::vector<BasicTensor> t;
  t.emplace_back(0, "huge", std::vector<size_t>{size_t(1) << 33, size_t(1) << 33, 4}, QV::QV_UINT8,
                 QV::QuantParams(), &byte);
  QVTest::expectRaise([&] { probe.inputLayoutNormalize(t); }, ErrorCode::Overflow,
                      "DetectionPostprocess: output tensor 'huge': size overflows");
}

TEST(YoloV8, NaNOutputsAreNoCandidates) {
  // Head 0, anchor 5 is the one candidate of every case unless the case spoils it with a NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    size_t bins;
    std::function<void(std::vector<float>& box, std::vector<float>& prob)> spoil;
    size_t candidates;
  };
  const std::vector<Case> cases = {
      {"valid", 1, [](auto&, auto&) {}, 1},
      {"NaN class score", 1, [&](auto&, auto& prob) { prob[5 * 2 + 1] = nan; }, 0},
      {"NaN box side", 1, [&](auto& box, auto&) { box[5 * 4 + 2] = nan; }, 0},
      {"infinite box side", 1, [&](auto& box, auto&) { box[5 * 4 + 0] = INFINITY; }, 0},
      {"NaN bin", 16, [&](auto& box, auto&) { box[5 * 64 + 20] = nan; }, 0},
      {"NaN in the other class", 1, [&](auto&, auto& prob) { prob[5 * 2 + 0] = nan; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> box(16 * 4 * c.bins, 0.0f), prob(16 * 2, -20.0f);
    for (size_t v = 0; v < 4 * c.bins; ++v)
      box[5 * 4 * c.bins + v] = 1.0f;
    prob[5 * 2 + 1] = yolov8Logit(0.9f);
    c.spoil(box, prob);
    BasicTensor boxTensor = tensorMake(QV::QV_FLT, {1, 16, 4 * c.bins}, box);
    BasicTensor probTensor = tensorMake(QV::QV_FLT, {1, 16, 2}, prob);
    std::vector<QV::NMS::BoxCornerEnc> boxes;
    std::vector<float> scores;
    const auto indices = QV::DetectionPostprocessYoloV8::processTensors(
        boxes, scores, {{&boxTensor}, {&probTensor}, 0.5f, 2, 32, 32, false, 0, 0.5f, {}});
    EXPECT_EQ(boxes.size(), c.candidates);
    EXPECT_EQ(indices[0].size(), c.candidates);
    ASSERT_EQ(scores.size(), 2 * c.candidates);
    for (const float s : scores)
      EXPECT_FALSE(std::isnan(s));
  }
}

TEST(YoloV8, NaNOutputsLeaveTheRestOfTheFrame) {
  // Anchor 5 is a good detection; anchor 10 has a NaN box and a passing score, which used to
  // fail the whole frame; the second class of anchor 5 is NaN, which used to be reported.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Yolov8SplitHeads heads;
  for (int side = 0; side < 4; ++side) {
    heads.box0[5 * 4 + side] = 1.0f;
    heads.box0[10 * 4 + side] = 1.0f;
  }
  heads.prob0[5 * 2 + 1] = yolov8Logit(0.9f);
  heads.prob0[5 * 2 + 0] = nan;
  heads.box0[10 * 4 + 3] = nan;
  heads.prob0[10 * 2 + 0] = yolov8Logit(0.8f);
  json post = kYoloV8;
  post["UseRegularNMS"] = false;
  post["MaxClassesPerDetection"] = 2;
  std::vector<BasicTensor> outputs = heads.tensors();
  const json split = yolov8Create(yolov8ParamsMake(post))->forward(outputs);
  ASSERT_EQ(split.size(), 2u) << split.dump();
  expectBox(split[0], 4, 4, 20, 20);
  EXPECT_EQ(split[1]["category_id"], 0);
  EXPECT_EQ(split[1]["score"], 0.0);

  // The decoded layout: candidate 1 has a NaN centre, candidate 0 a NaN second score.
  std::vector<float> values = {10, nan, 10, 10, 4, 4, 4, 4, 0.9f, 0.9f, nan, 0.1f};  // [6, 2]
  std::vector<BasicTensor> baseline;
  baseline.push_back(tensorMake(QV::QV_FLT, {1, 6, 2}, values));
  const json decoded = yolov8Create(yolov8ParamsMake(post))->forward(baseline);
  ASSERT_EQ(decoded.size(), 2u) << decoded.dump();
  expectBox(decoded[0], 8, 8, 12, 12);
  EXPECT_EQ(decoded[1]["category_id"], 1);
  EXPECT_EQ(decoded[1]["score"], 0.0);
}

namespace {

// Outputs that forward must refuse with exactly this error.
struct RaiseCase {
  const char* what;
  std::function<std::vector<BasicTensor>()> outputs;
  ErrorCode code;
  std::string message;
};

void expectEachRaises(QV::Postprocess& pp, const std::vector<RaiseCase>& cases) {
  for (const RaiseCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BasicTensor> outputs = c.outputs();
    QVTest::expectRaise([&] { pp.forward(outputs); }, c.code, c.message);
  }
}

}  // namespace

TEST(YoloV8, OutputsBeyondTheirDataAreRefused) {
  auto pp = yolov8Create(yolov8ParamsMake(kYoloV8));
  const std::vector<RaiseCase> cases = {
      {"box shape rewritten past its data",
       [] {
         Yolov8SplitHeads heads;
         std::vector<BasicTensor> t = heads.tensors();
         t[2].linearSize = 8;  // the data of two anchors under a shape of sixteen
         return t;
       },
       ErrorCode::IncorrectValue,
       "YOLOv8 Detection Postprocessor: box tensor #0 holds 8 values, while its shape 1x16x4 needs 64"},
      {"decoded tensor short of its shape",
       [] {
         std::vector<BasicTensor> t;
         t.push_back(tensorMake<float>(QV::QV_FLT, {1, 6, 3}, std::vector<float>(18, 0.0f)));
         t[0].linearSize = 17;
         return t;
       },
       ErrorCode::IncorrectValue,
       "YOLOv8 Detection Postprocessor: decoded tensor #0 holds 17 values, while its shape 1x6x3 needs 18"},
      {"quantised heads without quantisation parameters",
       [] {
         std::vector<BasicTensor> t;
         t.emplace_back(0, "box", std::vector<size_t>{1, 16, 4}, QV::QV_UINT8, QV::QuantParams{-1, {}});
         t.emplace_back(1, "prob", std::vector<size_t>{1, 16, 2}, QV::QV_UINT8, QV::QuantParams{-1, {}});
         return t;
       },
       ErrorCode::IncorrectValue,
       "YOLOv8 Detection Postprocessor: box tensor #0 is quantised but has no quantisation parameters"},
  };
  expectEachRaises(*pp, cases);
}

TEST(YoloV10, BadOutputsRaiseFrameworkErrors) {
  json post = {{"OutputPostprocessType", "DetectionYoloV10"}, {"OutputNumClasses", 3}, {"PostProcessorInputs", {0}}};
  auto pp = yolov8Create(yolov8ParamsMake(post, 100, 100));
  const std::vector<RaiseCase> cases = {
      {"two tensors",
       [] {
         std::vector<BasicTensor> t;
         t.push_back(tensorMake<float>(QV::QV_FLT, {1, 1, 6}, {1, 1, 5, 5, 0.9f, 0}));
         t.push_back(tensorMake<float>(QV::QV_FLT, {1, 1, 6}, {1, 1, 5, 5, 0.9f, 0}));
         return t;
       },
       ErrorCode::InconsistentData,
       "YOLOv10 Detection Postprocessor: the model must produce one tensor, while it produces 2"},
      {"rows of five",
       [] {
         std::vector<BasicTensor> t;
         t.push_back(tensorMake<float>(QV::QV_FLT, {1, 2, 5}, std::vector<float>(10, 0.0f)));
         return t;
       },
       ErrorCode::IncorrectValue,
       "YOLOv10 Detection Postprocessor: the detections tensor has the shape 1x2x5, while [1, N, 6] is expected"},
      {"flat tensor",
       [] {
         std::vector<BasicTensor> t;
         t.push_back(tensorMake<float>(QV::QV_FLT, {6}, std::vector<float>(6, 0.0f)));
         return t;
       },
       ErrorCode::IncorrectValue,
       "YOLOv10 Detection Postprocessor: the detections tensor has the shape 6, while [1, N, 6] is expected"},
      {"uint8 without quantisation parameters",
       [] {
         std::vector<BasicTensor> t;
         t.emplace_back(0, "x", std::vector<size_t>{1, 2, 6}, QV::QV_UINT8, QV::QuantParams{-1, {}});
         return t;
       },
       ErrorCode::IncorrectValue,
       "YOLOv10 Detection Postprocessor: detections tensor #0 is quantised but has no quantisation parameters"},
  };
  expectEachRaises(*pp, cases);
}

TEST(YoloV8OBB, NaNOutputsAreNoCandidates) {
  // Three heads for a 64x64 input, one bin per side, two classes; anchor 5 of head 0 is the one
  // candidate unless the case spoils it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(std::vector<float>& box, std::vector<float>& prob, std::vector<float>& angle)> spoil;
    size_t candidates;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&, auto&) {}, 1},
      {"NaN angle", [&](auto&, auto&, auto& angle) { angle[5] = nan; }, 0},
      {"NaN class score", [&](auto&, auto& prob, auto&) { prob[5 * 2 + 1] = nan; }, 0},
      {"NaN box side", [&](auto& box, auto&, auto&) { box[5 * 4 + 1] = nan; }, 0},
      {"infinite box side", [&](auto& box, auto&, auto&) { box[5 * 4 + 3] = INFINITY; }, 0},
      {"NaN in the other class", [&](auto&, auto& prob, auto&) { prob[5 * 2] = nan; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<float>> box, prob, angle;
    for (size_t a : {64u, 16u, 4u}) {
      box.emplace_back(a * 4, 1.0f);
      prob.emplace_back(a * 2, -20.0f);
      angle.emplace_back(a, 0.25f);
    }
    prob[0][5 * 2 + 1] = yolov8Logit(0.8f);
    c.spoil(box[0], prob[0], angle[0]);
    std::vector<BasicTensor> t;
    std::vector<BasicTensor*> boxes, probs, angles;
    for (size_t h = 0; h < 3; ++h) {
      const size_t a = angle[h].size();
      t.push_back(tensorMake(QV::QV_FLT, {1, a, 4}, box[h]));
      t.push_back(tensorMake(QV::QV_FLT, {1, a, 2}, prob[h]));
      t.push_back(tensorMake(QV::QV_FLT, {1, 1, a}, angle[h]));
    }
    for (size_t h = 0; h < 3; ++h) {
      boxes.push_back(&t[3 * h]);
      probs.push_back(&t[3 * h + 1]);
      angles.push_back(&t[3 * h + 2]);
    }
    std::vector<QV::NMS::BoxCornerEnc> outBoxes;
    std::vector<float> outScores, outAngles;
    QV::DetectionPostprocessYoloV8OBB::processTensors(outBoxes, outScores, outAngles,
                                                      {boxes, probs, 0.5f, 2, 64, 64, false, 0, 0.5f, {}}, angles);
    EXPECT_EQ(outBoxes.size(), c.candidates);
    EXPECT_EQ(outAngles.size(), c.candidates);
    ASSERT_EQ(outScores.size(), 2 * c.candidates);
    for (const float s : outScores)
      EXPECT_FALSE(std::isnan(s));
  }
}

TEST(YoloV8, BaselineThresholdIsExactInEveryDomain) {
  // One class, decoded layout [1, 5, N]: a candidate passes when its score, taken as a double,
  // is not below the double threshold; for bytes, when the dequantised value is not.
  struct Case {
    double threshold;
    std::vector<float> scores;
    std::vector<bool> passes;
  };
  const float up7 = std::nextafter(0.7f, 1.0f), down3 = std::nextafter(0.3f, 0.0f);
  const std::vector<Case> floats = {
      {0.7, {0.7f, up7}, {false, true}},  // 0.7f lies just below 0.7
      {0.3, {0.3f, down3}, {true, false}},  // 0.3f lies just above 0.3
      {1.0, {1.0f, 0.99999994f}, {true, false}},
  };
  for (const Case& c : floats) {
    SCOPED_TRACE(c.threshold);
    const size_t N = c.scores.size();
    std::vector<float> v(5 * N, 0.0f);
    for (size_t n = 0; n < N; ++n) {
      v[n] = v[N + n] = 10.0f + 10.0f * static_cast<float>(n);  // far apart: no suppression
      v[2 * N + n] = v[3 * N + n] = 4.0f;
      v[4 * N + n] = c.scores[n];
    }
    json post = kYoloV8;
    post["OutputNumClasses"] = 1;
    post["OutputConfThreshold"] = c.threshold;
    std::vector<BasicTensor> outputs;
    outputs.push_back(tensorMake(QV::QV_FLT, {1, 5, N}, v));
    const json result = yolov8Create(yolov8ParamsMake(post, 64, 64))->forward(outputs);
    size_t expected = 0;
    for (size_t n = 0; n < N; ++n)
      expected += c.passes[n];
    EXPECT_EQ(result.size(), expected) << result.dump();
  }

  // Bytes with scale 0.1 and zero 3: threshold 0.45 is 7.5 stored, so 7 fails and 8 passes.
  std::vector<uint8_t> q = {103, 123, 103, 123, 43, 43, 43, 43, 7, 8};  // [5, 2]
  json post = kYoloV8;
  post["OutputNumClasses"] = 1;
  post["OutputConfThreshold"] = 0.45;
  std::vector<BasicTensor> outputs;
  outputs.push_back(tensorMake(QV::QV_UINT8, {1, 5, 2}, q, QV::QuantParams{-1, {{0.1, 3}}}));
  const json result = yolov8Create(yolov8ParamsMake(post, 64, 64))->forward(outputs);
  ASSERT_EQ(result.size(), 1u) << result.dump();
  expectBox(result[0], 10, 10, 14, 14);
  EXPECT_NEAR(result[0]["score"].get<double>(), 0.5, 1e-6);
}
