// Classification: scores ranked into the top classes with their labels, uint8 scores dequantised
// with their own parameters, only the first output read, and the refused outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "postprocess_test_support.h"
#include "qv_model_parameters.h"
#include "qv_postprocess_classification.h"
#include "qv_postprocess_factory.h"
#include "qv_test_errors.h"

using PostprocessTest::fileWrite;
using Params = QV::ModelParams<QV::ModelParamsWriteAccess, 0>;
using PostprocessTest::tensorMake;

namespace {

// One expected entry of the result. The score is compared with a tolerance, as the post-processor
// computes in float.
struct Reported {
  int categoryId;
  std::string label;
  double score;
};

// The settings are taken by value because the type and, where needed, the labels are added to
// them.
std::unique_ptr<QV::Postprocess> classifierMake(nlohmann::json settings) {
  settings["OutputPostprocessType"] = "Classification";
  // A row that brings its own LabelsPath keeps it. In the default dictionary the label of class 3
  // is the number 4, not text, so that class is reported under its index, "3".
  if (!settings.contains("LabelsPath"))
    settings["LabelsPath"] = fileWrite("classes.json", R"({"0": "cat", "1": "dog", "2": "bird", "3": 4})");
  Params params(nlohmann::json{{"POST_PROCESS", {settings}}}.dump());
  std::unique_ptr<QV::Postprocess> postprocessor(QV::postprocessorCreate(params));
  EXPECT_NE(dynamic_cast<QV::ClassificationPostprocess*>(postprocessor.get()), nullptr);
  return postprocessor;
}

void expectReported(const nlohmann::json& result, const std::vector<Reported>& expected, const std::string& what) {
  ASSERT_TRUE(result.is_array()) << what << ": " << result;
  // The sizes must agree before the loop indexes the result. The empty result of a row without
  // classes passes here and skips the loop.
  ASSERT_EQ(result.size(), expected.size()) << what << ": " << result;
  for (size_t k = 0; k < expected.size(); ++k) {
    const nlohmann::json& object = result[k];
    // Exactly three keys, so a field added to the output is noticed.
    EXPECT_EQ(object.size(), 3u) << what << ": " << object;
    EXPECT_EQ(object.at("category_id"), expected[k].categoryId) << what << ", entry " << k;
    EXPECT_EQ(object.at("label"), expected[k].label) << what << ", entry " << k;
    EXPECT_NEAR(object.at("score").get<double>(), expected[k].score, 1e-6) << what << ", entry " << k;
  }
}

// Wraps the scores as one float output of shape {1, N}. An empty list gives {1, 0}, a tensor
// without classes.
nlohmann::json forwardScores(QV::Postprocess& postprocessor, const std::vector<float>& scores) {
  std::vector<QV::BasicTensor> outputs;
  outputs.push_back(tensorMake<float>(QV::QV_FLT, {1, scores.size()}, scores));
  return postprocessor.forward(outputs);
}

}  // namespace

TEST(ClassificationPostprocess, RanksScores) {
  struct Case {
    const char* what;
    // OutputTopK switches the threshold off: with top 2 and a threshold of 0.9, the scores 0.7 and
    // 0.2 are both reported. Asking for more classes than there are gives them all.
    nlohmann::json settings;
    std::vector<float> scores;
    // Entries go from the highest score down, a tie putting the higher index first. The order is
    // by signed value, but the threshold looks at the magnitude: -4 passes 0.3 and is listed after
    // 1.0. The walk ends at the first score that fails, so with -4, 0.1 and 1.0 it stops at 0.1
    // and never reaches -4.
    std::vector<Reported> expected;
  };
  // With an adjustment of 1, index 3 is reported as id 2 and labelled "bird", and index 0 becomes
  // -1, "background". Softmax turns 1, 2, 3 into about 0.09, 0.245 and 0.665, and the threshold of
  // 0.2 applies to these: the raw scores would all have passed. With a NaN beside 1 and 2, the sum
  // covers the two numbers alone, giving 0.269 and 0.731. A top 3 with one NaN therefore has two
  // entries.
  const Case cases[] = {
      {"threshold", {{"OutputConfThreshold", 0.3}}, {0.1f, 0.7f, 0.2f}, {{1, "dog", 0.7}}},
      {"default threshold 0.3", nlohmann::json::object(), {0.29f, 0.31f}, {{1, "dog", 0.31}}},
      {"top 2 ignores the threshold",
       {{"OutputConfThreshold", 0.9}, {"OutputTopK", 2}},
       {0.1f, 0.7f, 0.2f},
       {{1, "dog", 0.7}, {2, "bird", 0.2}}},
      {"top 5 of 3 classes", {{"OutputTopK", 5}}, {0.1f, 0.7f, 0.2f}, {{1, "dog", 0.7}, {2, "bird", 0.2}, {0, "cat", 0.1}}},
      {"tie goes to the higher index", {{"OutputTopK", 1}}, {0.5f, 0.5f}, {{1, "dog", 0.5}}},
      {"score equal to the threshold passes", {{"OutputConfThreshold", 0.5}}, {0.5f, 0.25f}, {{0, "cat", 0.5}}},
      {"threshold on the magnitude", {{"OutputConfThreshold", 0.3}}, {-4.0f, 1.0f}, {{1, "dog", 1.0}, {0, "cat", -4.0}}},
      {"the walk stops at the first score below",
       {{"OutputConfThreshold", 0.3}},
       {-4.0f, 0.1f, 1.0f},
       {{2, "bird", 1.0}}},
      {"nothing above the threshold", {{"OutputConfThreshold", 0.3}}, {0.1f, 0.2f}, {}},
      {"softmax after ordering",
       {{"OutputSoftmaxEn", true}, {"OutputConfThreshold", 0.2}},
       {1.0f, 2.0f, 3.0f},
       {{2, "bird", 0.66524096}, {1, "dog", 0.24472847}}},
      {"label that is not text gives the index", {{"OutputTopK", 1}}, {0.0f, 0.0f, 0.0f, 9.0f}, {{3, "3", 9.0}}},
      {"class beyond the dictionary", {{"OutputTopK", 1}}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.8f}, {{5, "5", 0.8}}},
      {"adjustment: class 0 is background",
       {{"OutputClassIDAdjustment", 1}, {"OutputTopK", 1}},
       {0.9f, 0.05f, 0.02f, 0.03f},
       {{-1, "background", 0.9}}},
      {"adjustment: class 3 reports id 2",
       {{"OutputClassIDAdjustment", 1}, {"OutputTopK", 2}},
       {0.1f, 0.05f, 0.02f, 0.8f},
       {{2, "bird", 0.8}, {-1, "background", 0.1}}},
      {"no dictionary", {{"LabelsPath", ""}, {"OutputTopK", 1}}, {0.0f, 0.6f}, {{1, "1", 0.6}}},
      {"no classes", nlohmann::json::object(), {}, {}},
      // NaN ranks below every number and is never a class.
      {"NaN in the middle", {{"OutputTopK", 1}}, {0.9f, NAN, 0.1f}, {{0, "cat", 0.9}}},
      {"NaN first, top 3", {{"OutputTopK", 3}}, {NAN, 0.2f, 0.7f}, {{2, "bird", 0.7}, {1, "dog", 0.2}}},
      {"NaN under a threshold", {{"OutputConfThreshold", 0.05}}, {0.1f, NAN, NAN, 0.6f}, {{3, "3", 0.6}, {0, "cat", 0.1}}},
      {"only NaN", {{"OutputTopK", 2}}, {NAN, NAN}, {}},
      {"softmax leaves NaN out",
       {{"OutputSoftmaxEn", true}, {"OutputTopK", 3}},
       {1.0f, NAN, 2.0f},
       {{2, "bird", 0.73105858}, {0, "cat", 0.26894142}}},
  };
  for (const Case& c : cases) {
    const auto postprocessor = classifierMake(c.settings);
    expectReported(forwardScores(*postprocessor, c.scores), c.expected, c.what);
  }
}

TEST(ClassificationPostprocess, ObjectKeysAndTypes) {
  const auto postprocessor = classifierMake({{"OutputTopK", 1}});
  const nlohmann::json result = forwardScores(*postprocessor, {0.25f, 0.75f});
  // Comparing the text also fixes the types: the id is an integer and the label a string. The JSON
  // library sorts the keys, and 0.75 is exact in a float, so it prints without extra digits.
  EXPECT_EQ(result.dump(), R"([{"category_id":1,"label":"dog","score":0.75}])");
}

TEST(ClassificationPostprocess, Uint8ScoresAreDequantisedWithTheirOwnParameters) {
  QV::QuantParams quant;
  // Scale 0.1 and zero 128 turn 128, 138 and 131 into 0, 1.0 and 0.3, so just class 1 passes the
  // threshold of 0.5. Raw bytes would all have passed.
  quant.entries = {{0.1, 128}};
  std::vector<QV::BasicTensor> outputs;
  outputs.push_back(tensorMake<uint8_t>(QV::QV_UINT8, {1, 3}, {128, 138, 131}, quant));
  const auto postprocessor = classifierMake({{"OutputConfThreshold", 0.5}});
  expectReported(postprocessor->forward(outputs), {{1, "dog", 1.0}}, "uint8");
  // Dequantised in place.
  EXPECT_EQ(outputs[0].typeGet(), QV::QV_FLT);
}

TEST(ClassificationPostprocess, OnlyTheFirstOutputCounts) {
  std::vector<QV::BasicTensor> outputs;
  outputs.push_back(tensorMake<float>(QV::QV_FLT, {2}, {0.9f, 0.1f}));
  // An int8 output is refused when it is read, as the Errors test shows, so this second tensor
  // would raise if it were looked at.
  outputs.push_back(tensorMake<int8_t>(QV::QV_INT8, {2}, {1, 2}));
  const auto postprocessor = classifierMake({{"OutputTopK", 1}});
  expectReported(postprocessor->forward(outputs), {{0, "cat", 0.9}}, "two outputs");
}

TEST(ClassificationPostprocess, Errors) {
  const auto plain = classifierMake(nlohmann::json::object());
  const auto softmax = classifierMake({{"OutputSoftmaxEn", true}});
  struct Case {
    // The pointer does not own its object: both classifiers are declared before the rows and
    // outlive them.
    QV::Postprocess* postprocessor;
    std::function<std::vector<QV::BasicTensor>()> outputs;
    QV::ErrorCode code;
    std::string message;
  };
  // A missing tensor and an unsupported type are told apart by their error codes, and a
  // default-made tensor has the type void. The last row has float type but no values: the softmax
  // sum is then zero and raises, whereas without softmax the same shape just gives no classes.
  const Case cases[] = {
      {plain.get(), [] { return std::vector<QV::BasicTensor>(); }, QV::ErrorCode::InconsistentData,
       "Classification Postprocessor: the model produced no output tensors"},
      {plain.get(),
       [] {
         std::vector<QV::BasicTensor> v;
         v.push_back(tensorMake<int8_t>(QV::QV_INT8, {1, 2}, {1, 2}));
         return v;
       },
       QV::ErrorCode::NotSupported, "Classification Postprocessor: not supported output tensor data type int8"},
      {plain.get(),
       [] {
         std::vector<QV::BasicTensor> v(1);
         return v;
       },
       QV::ErrorCode::NotSupported, "Classification Postprocessor: not supported output tensor data type void"},
      {softmax.get(),
       [] {
         std::vector<QV::BasicTensor> v;
         v.push_back(QV::BasicTensor(0, "out", {1, 0}, QV::QV_FLT, QV::QuantParams()));
         return v;
       },
       QV::ErrorCode::OperationFailed, "Softmax failed: zero-sum data"},
  };
  for (const Case& c : cases) {
    // forward takes a reference it may write to, so the outputs need a named vector.
    std::vector<QV::BasicTensor> outputs = c.outputs();
    QVTest::expectRaise([&] { c.postprocessor->forward(outputs); }, c.code, c.message);
  }
  // The post-processor stays usable after an error.
  expectReported(forwardScores(*plain, {0.2f, 0.8f}), {{1, "dog", 0.8}}, "after errors");
}

TEST(ClassificationPostprocess, EmptyQuantisedOutputGivesNoClasses) {
  std::vector<QV::BasicTensor> outputs;
  // No values and no quantisation entries: dequantising has nothing to convert and must not ask
  // for a scale. The result is an empty array, not null and not an error.
  outputs.push_back(QV::BasicTensor(0, "out", {1, 0}, QV::QV_UINT8, QV::QuantParams()));
  const auto postprocessor = classifierMake(nlohmann::json::object());
  EXPECT_EQ(postprocessor->forward(outputs), nlohmann::json::array());
}
