// Hand landmarks: one hand with its landmarks, skeleton and world coordinates, the presence
// threshold, the outputs' element types, and refused outputs and configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "postprocess_test_support.h"
#include "qv_error_handling.h"
#include "qv_postprocess_hand_detection.h"
#include "qv_test_errors.h"

using nlohmann::json;
using PostprocessTest::imageModelParams;
using PostprocessTest::postprocessorMake;
using PostprocessTest::tensorMake;
using QV::BasicTensor;
using QV::ErrorCode;

namespace {

// The sides differ, so a mix-up of width and height shows in the clamped coordinates.
constexpr int kWidth = 224, kHeight = 200;

// The ids stand for roles by position: frame landmarks, presence score, handedness, world
// landmarks. The image size is passed with the height first.
json handModel(const json& inputs = {1, 2, 3, 4}) {
  json post = {{"OutputPostprocessType", "HandDetection"}, {"PostProcessorInputs", inputs}};
  return imageModelParams(post, kHeight, kWidth);
}

// Landmark l at (10 + l, 20 + l, -l) in frame pixels and (l / 100, -l / 100, 0.5) in the world.
struct HandOutputs {
  // Each holds 21 landmarks of three values, 63 in all, with landmark l starting at index 3 * l.
  std::vector<float> frame, world;
  float score = 0.9f, right = 0.25f;
  HandOutputs() {
    for (int l = 0; l < 21; ++l) {
      frame.insert(frame.end(), {10.0f + l, 20.0f + l, -1.0f * l});
      world.insert(world.end(), {l / 100.0f, -l / 100.0f, 0.5f});
    }
  }
  // The model's order differs from the roles' order: the ids tell them apart.
  std::vector<BasicTensor> tensors() const {
    // The resulting positions are world, handedness, frame, score. The refusal cases further down
    // edit the tensors by these positions, so a new order here would change what they test.
    std::vector<BasicTensor> t;
    t.push_back(tensorMake(QV::QV_FLT, {1, 63}, world, {}, 4));
    t.push_back(tensorMake(QV::QV_FLT, {1, 1}, std::vector<float>{right}, {}, 3));
    t.push_back(tensorMake(QV::QV_FLT, {1, 63}, frame, {}, 1));
    t.push_back(tensorMake(QV::QV_FLT, {1, 1}, std::vector<float>{score}, {}, 2));
    return t;
  }
};

// Also checks that forward has emptied the list. That holds for runs without a hand too, as the
// threshold test comes through here with scores that are refused.
json handRun(const HandOutputs& outputs, const json& model = handModel()) {
  std::vector<BasicTensor> tensors = outputs.tensors();
  const json result = postprocessorMake(model)->forward(tensors);
  EXPECT_TRUE(tensors.empty());
  return result;
}

}  // namespace

TEST(HandDetection, OneHandWithItsLandmarksSkeletonAndWorldCoordinates) {
  HandOutputs outputs;
  outputs.frame[0] = -3.0f;                 // wrist x left of the image
  // Landmark 8 starts at index 24; x becomes 229 and, on the next line, y becomes 201, both just
  // outside the 224 x 200 image.
  outputs.frame[3 * 8 + 0] = kWidth + 5.0f;  // index tip x right of it
  outputs.frame[3 * 8 + 1] = kHeight + 1.0f;
  outputs.frame[3 * 8 + 2] = -50.0f;         // z is never clamped
  outputs.world[3 * 8 + 0] = -7.0f;          // nor is a world coordinate
  const json result = handRun(outputs);

  ASSERT_EQ(result.size(), 1u) << result.dump();
  const json& hand = result[0];
  // Counts the keys of the hand, so an added field has to be reflected here.
  EXPECT_EQ(hand.size(), 3u);
  EXPECT_FLOAT_EQ(hand["score"].get<float>(), 0.9f);
  EXPECT_FLOAT_EQ(hand["handedness"].get<float>(), 0.25f);
  const json& landmarks = hand["landmarks"];
  ASSERT_EQ(landmarks.size(), 21u);
  for (int l = 0; l < 21; ++l) {
    const json& lm = landmarks[l];
    EXPECT_EQ(lm["category_id"], l);
    EXPECT_EQ(lm["world_landmark"][1].get<float>(), -l / 100.0f);
    // Landmarks 0 and 8 had coordinates moved above and are checked separately below. The world y
    // checked just before was left alone, so it holds for all 21.
    if (l != 0 && l != 8) {
      EXPECT_EQ(lm["landmark"], json({10.0f + l, 20.0f + l, -1.0f * l})) << l;
      EXPECT_EQ(lm["world_landmark"][0].get<float>(), l / 100.0f);
    }
  }
  // The wrist's x of -3 is raised to 0, while y and z pass unchanged.
  EXPECT_EQ(landmarks[0]["landmark"], json({0.0, 20.0, 0.0}));
  // The limits are the width and height themselves, not one less: 229 becomes 224 and 201 becomes
  // 200.
  EXPECT_EQ(landmarks[8]["landmark"], json({kWidth, kHeight, -50.0}));
  // Written as a float literal because the result carries the float value widened to double, which
  // differs from the double -0.08.
  EXPECT_EQ(landmarks[8]["world_landmark"], json({-7.0, -0.08f, 0.5}));

  EXPECT_EQ(landmarks[0]["label"], "Wrist");
  // The wrist leads to the first landmark of each finger. The arrays are compared in order, so the
  // sequence counts as well as the members.
  EXPECT_EQ(landmarks[0]["connect"], json({1, 5, 9, 13, 17}));
  EXPECT_EQ(landmarks[7]["label"], "IndexFingerDIP");
  EXPECT_EQ(landmarks[7]["connect"], json({8, 6}));
  const char* tips[] = {"ThumbTip", "IndexFingerTip", "MiddleFingerTip", "RingFingerTip", "PinkyFingerTip"};
  for (int f = 0; f < 5; ++f) {
    // Each finger has four landmarks after the wrist, so the tips are 4, 8, 12, 16 and 20. A tip
    // has no next landmark and connects back to the one before it.
    const int tip = 4 + 4 * f;
    EXPECT_EQ(landmarks[tip]["label"], tips[f]);
    EXPECT_EQ(landmarks[tip]["connect"], json({tip - 1}));
  }
  EXPECT_EQ(landmarks[20]["label"], "PinkyFingerTip");
  EXPECT_EQ(landmarks[17]["label"], "PinkyFingerMCP");
  // The link to the wrist is listed at both ends: 17 names 0 here, and 0 names 17 above.
  EXPECT_EQ(landmarks[17]["connect"], json({18, 0}));
}

TEST(HandDetection, PresenceScoreMustExceedTheThreshold) {
  struct Case {
    const char* what;
    float score;
    size_t hands;
  };
  // A NaN compares false with any number, so the test has to ask whether the score is above the
  // threshold; asking whether it is at or below would let NaN through as a hand.
  const Case cases[] = {
      {"equal to the default threshold", 0.3f, 0},
      {"just above", std::nextafter(0.3f, 1.0f), 1},
      {"below", 0.1f, 0},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), 0},
  };
  // The loop stores 0.3f widened to double as the threshold, which makes the first case exactly
  // equal. Against the plain double 0.3 that score would be above, as 0.3f is about 0.300000012.
  json model = handModel();
  for (const Case& c : cases) {
    HandOutputs outputs;
    outputs.score = c.score;
    // The threshold is a double: 0.3 lies between the floats around it.
    model["POST_PROCESS"][0]["OutputConfThreshold"] = static_cast<double>(0.3f);
    const json result = handRun(outputs, model);
    EXPECT_EQ(result.size(), c.hands) << c.what;
    // No hand still gives an empty array, not null.
    EXPECT_TRUE(result.is_array()) << c.what;
  }
}

TEST(HandDetection, ElementTypesOfTheOutputs) {
  // uint8 by its one quantisation entry, int32 by value.
  QV::QuantParams quant;
  // With scale 0.5 and zero 10 the filler value 10 becomes 0, and the 30 in the first place
  // becomes (30 - 10) * 0.5 = 10.
  quant.entries = {{0.5, 10}};
  std::vector<uint8_t> frame(63, 10);
  frame[0] = 30;
  std::vector<BasicTensor> tensors;
  tensors.push_back(tensorMake(QV::QV_UINT8, {1, 63}, frame, quant, 1));
  // Carries no quantisation entries, so the integer 1 is read as a score of 1.0, above the
  // threshold.
  tensors.push_back(tensorMake(QV::QV_INT32, {1, 1}, std::vector<int32_t>{1}, {}, 2));
  tensors.push_back(tensorMake(QV::QV_FLT, {1, 1}, std::vector<float>{0.75f}, {}, 3));
  tensors.push_back(tensorMake(QV::QV_FLT, {1, 63}, std::vector<float>(63, 2.0f), {}, 4));
  const json result = postprocessorMake(handModel())->forward(tensors);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["score"], 1.0);
  EXPECT_EQ(result[0]["landmarks"][0]["landmark"], json({10.0, 0.0, 0.0}));
  EXPECT_EQ(result[0]["landmarks"][20]["world_landmark"], json({2.0, 2.0, 2.0}));
}

TEST(HandDetection, MalformedOutputsAndConfigurationAreRefused) {
  // Two entries where a single one is accepted. The refusal rests on their number, although both
  // hold the same values.
  QV::QuantParams perAxis;
  perAxis.axis = 1;
  perAxis.entries = {{0.5, 0}, {0.5, 0}};
  struct Case {
    const char* what;
    json model;
    std::function<void(std::vector<BasicTensor>&)> change;
    ErrorCode code;
    std::string message;
    bool listKept;  // refused before the walk, so the outputs are untouched
  };
  // The number of outputs and the number of configured ids are checked before a tensor is touched.
  // A missing id, a wrong type or too few values comes to light later, while the outputs are being
  // taken by role, so those cases promise nothing about the list.
  const Case cases[] = {
      {"three outputs", handModel(), [](auto& t) { t.pop_back(); }, ErrorCode::ExecutionFailed,
       "Condition 'number of input tensors == 4' is not met: number of input tensors is 3", true},
      {"five outputs", handModel(), [](auto& t) { t.push_back(tensorMake(QV::QV_FLT, {1}, std::vector<float>{0}, {}, 9)); },
       ErrorCode::ExecutionFailed, "Condition 'number of input tensors == 4' is not met: number of input tensors is 5",
       true},
      {"three ids", handModel({1, 2, 3}), [](auto&) {}, ErrorCode::ExecutionFailed,
       "Condition 'configuration number of input tensors == 4' is not met: configuration number of input tensors is 3",
       true},
      {"score id names no output", handModel({1, 7, 3, 4}), [](auto&) {}, ErrorCode::ExecutionFailed,
       "Condition 'input_score.empty() is false' is not met: input_score.empty() is true", false},
      {"world id names no output", handModel({1, 2, 3, 8}), [](auto&) {}, ErrorCode::ExecutionFailed,
       "Condition 'world_coords.empty() is false' is not met: world_coords.empty() is true", false},
      {"per-axis quantised landmarks", handModel(),
       [&](auto& t) { t[2] = tensorMake(QV::QV_UINT8, {1, 63}, std::vector<uint8_t>(63, 1), perAxis, 1); },
       ErrorCode::ExecutionFailed,
       "Condition 'quantization vector size == 1' is not met: quantization vector size is 2. Per axis quantization is "
       "not supported",
       false},
      {"int8 score", handModel(), [](auto& t) { t[3] = tensorMake(QV::QV_INT8, {1, 1}, std::vector<int8_t>{100}, {}, 2); },
       ErrorCode::IncorrectParameter, "Hand detection post processor: the input tensor #2 type int8 is not supported",
       false},
      {"ten frame landmark values", handModel(),
       [](auto& t) { t[2] = tensorMake(QV::QV_FLT, {1, 10}, std::vector<float>(10, 1.0f), {}, 1); },
       ErrorCode::ExecutionFailed,
       "Condition 'number of frame landmark values >= hand::kCoordinateCount' is not met: number of frame landmark "
       "values is 10, hand::kCoordinateCount is 63",
       false},
      {"62 world landmark values", handModel(),
       [](auto& t) { t[0] = tensorMake(QV::QV_FLT, {1, 62}, std::vector<float>(62, 1.0f), {}, 4); },
       ErrorCode::ExecutionFailed,
       "Condition 'number of world landmark values >= hand::kCoordinateCount' is not met: number of world landmark "
       "values is 62, hand::kCoordinateCount is 63",
       false},
  };
  for (const Case& c : cases) {
    std::vector<BasicTensor> tensors = HandOutputs().tensors();
    c.change(tensors);
    // Counted after the edit, since some cases add or remove an output.
    const size_t count = tensors.size();
    // Creation must succeed even with three ids; the refusal belongs to forward.
    const auto postprocessor = postprocessorMake(c.model);
    QVTest::expectRaise([&] { postprocessor->forward(tensors); }, c.code, c.message);
    // An early refusal must leave the list at its length and the first tensor still holding its
    // data, so neither may have been moved out.
    if (c.listKept) {
      EXPECT_EQ(tensors.size(), count) << c.what;
      EXPECT_NE(tensors[0].data, nullptr) << c.what;
    }
  }
}
