// Licence plates: characters detected as boxes read into one text from left to right with one
// score, from a YOLOv8 head and from an anchor-based YOLO head.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "postprocess_test_support.h"
#include "qv_postprocess.h"
#include "qv_postprocess_plates.h"

using nlohmann::json;
using PostprocessTest::tensorMake;
using QV::BasicTensor;

namespace {

const auto platesCreate = PostprocessTest::postprocessorMake;

json platesParamsMake(const json& post) {
  json pre = json::array({{{"InputType", "Image"}, {"InputShape", {1, 64, 64, 3}}}});
  return {{"ConfigVersion", 11}, {"PRE_PROCESS", pre}, {"POST_PROCESS", json::array({post})}};
}

struct Character {
  float x;      // left edge in pixels
  int cls;      // class
  float score;  // its score; the other classes score 0
  int second;   // a second class at the same score, or -1
};

constexpr int kClasses = 6;  // A, 7, B, Q, O, and class 5 without a label

// The decoded layout [1, 4 + classes, N] with one 4x8 box per character at (x, 10).
std::vector<BasicTensor> decodedOutputs(const std::vector<Character>& characters) {
  const size_t N = std::max<size_t>(characters.size(), 1);
  std::vector<float> values((4 + kClasses) * N, 0.0f);
  for (size_t n = 0; n < characters.size(); ++n) {
    const Character& c = characters[n];
    values[n] = c.x + 2.0f;
    values[N + n] = 14.0f;
    values[2 * N + n] = 4.0f;
    values[3 * N + n] = 8.0f;
    values[(4 + static_cast<size_t>(c.cls)) * N + n] = c.score;
    if (c.second >= 0)
      values[(4 + static_cast<size_t>(c.second)) * N + n] = c.score;
  }
  std::vector<BasicTensor> t;
  t.push_back(tensorMake(QV::QV_FLT, {1, 4 + kClasses, N}, values));
  return t;
}

}  // namespace

TEST(Plates, CharactersReadLeftToRightWithOneScore) {
  const std::string labels =
      PostprocessTest::fileWrite("plates.json", R"({"0": "A", "1": "7", "2": "B", "3": "Q", "4": "O"})");
  struct Case {
    const char* what;
    std::vector<Character> characters;
    json extra;  // more POST_PROCESS settings
    std::string text;
    double score;
  };
  const std::vector<Case> cases = {
      {"read by left edge", {{30, 0, 0.9f, -1}, {10, 1, 0.8f, -1}, {20, 2, 0.5f, -1}}, json::object(), "7BA",
       std::cbrt(0.9 * 0.8 * 0.5)},
      {"equal edges read by label", {{10, 3, 0.9f, -1}, {10, 4, 0.9f, -1}}, json::object(), "OQ", 0.9},
      {"a class without a label reads as its index", {{10, 5, 0.6f, -1}, {20, 0, 0.6f, -1}}, json::object(), "5A",
       0.6},
      {"two classes of one box in the fast suppression", {{10, 0, 0.8f, 2}},
       {{"UseRegularNMS", false}, {"MaxClassesPerDetection", 2}}, "AB", 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json post = {{"OutputPostprocessType", "DetectionYoloV8Plates"}, {"OutputNumClasses", kClasses},
                 {"OutputConfThreshold", 0.3}, {"PostProcessorInputs", {0}}, {"LabelsPath", labels}};
    post.update(c.extra);
    auto pp = platesCreate(platesParamsMake(post));
    std::vector<BasicTensor> outputs = decodedOutputs(c.characters);
    const json result = pp->forward(outputs);
    ASSERT_EQ(result.size(), 1u) << result.dump();
    EXPECT_EQ(result[0]["label"], c.text) << result.dump();
    // Scores pass through single precision.
    EXPECT_NEAR(result[0]["score"].get<double>(), c.score, 1e-6) << result.dump();
    EXPECT_FALSE(result[0].contains("bbox"));
  }
  // No character at all: an empty text scored 0, the integer.
  auto pp = platesCreate(platesParamsMake({{"OutputPostprocessType", "DetectionYoloV8Plates"}, {"OutputNumClasses", kClasses},
                               {"PostProcessorInputs", {0}}}));
  std::vector<BasicTensor> outputs = decodedOutputs({});
  EXPECT_EQ(pp->forward(outputs).dump(), R"([{"label":"","score":0}])");
}

TEST(Plates, AnchorYoloCharacters) {
  // Two characters of an anchor-based head with delivered constants: rows at x 40 and 8.
  const size_t L = 5 + 2;
  std::vector<float> rows(2 * L, 0.0f);
  rows[4] = 5.0f;
  rows[5 + 1] = 5.0f;  // class 1 in row 0
  rows[L + 4] = 5.0f;
  rows[L + 5] = 5.0f;  // class 0 in row 1
  const std::vector<int32_t> strides = {8, 8};
  const std::vector<float> grid = {40, 8, 8, 8};
  const std::vector<float> anchors = {4, 8, 4, 8};
  std::vector<BasicTensor> outputs;
  outputs.push_back(tensorMake(QV::QV_FLT, {1, 2, L}, rows, {}, 0));
  outputs.push_back(tensorMake(QV::QV_INT32, {2}, strides, {}, 1));
  outputs.push_back(tensorMake(QV::QV_FLT, {2, 2}, grid, {}, 2));
  outputs.push_back(tensorMake(QV::QV_FLT, {2, 2}, anchors, {}, 3));
  auto pp = platesCreate(platesParamsMake({{"OutputPostprocessType", "DetectionYoloPlates"}, {"OutputNumClasses", 2},
                               {"OutputConfThreshold", 0.5}, {"PostProcessorInputs", {0, 1, 2, 3}}}));
  EXPECT_NE(dynamic_cast<QV::DetectionPostprocessYolo*>(pp.get()), nullptr);
  const json result = pp->forward(outputs);
  ASSERT_EQ(result.size(), 1u) << result.dump();
  EXPECT_EQ(result[0]["label"], "01");
  const double s = 1.0 / (1.0 + std::exp(-5.0));
  EXPECT_NEAR(result[0]["score"].get<double>(), s * s, 1e-6);
}
