// Outputs of a TFLite-style detection layer: boxes reordered, clamped and scaled, the count's
// leading rows, threshold and per-class suppression, score order, class ids and labels, and
// refused outputs.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "postprocess_test_support.h"
#include "qv_error_handling.h"
#include "qv_test_errors.h"

using nlohmann::json;
using PostprocessTest::expectBox;
using PostprocessTest::imageModelParams;
using PostprocessTest::postprocessorMake;
using PostprocessTest::tensorMake;
using QV::BasicTensor;
using QV::ErrorCode;

namespace {

// NaN fails ordinary ordering comparisons, so the tests feed it in as a corner, a score, a class
// and a count to pin down what each check does with a value that is neither above nor below its
// bound.
constexpr float kTfNaN = std::numeric_limits<float>::quiet_NaN();

// Keys in `post` replace the defaults or join them, so a test names only what it changes. The
// image is square, 300 by default, and the expected pixels depend on that: a normalised 0.2 is 60
// in either direction. `update` throws for an argument that is not an object, hence the check
// before it.
json tfliteModel(const json& post = json::object(), int size = 300) {
  json p = {{"OutputPostprocessType", "TFLiteDetection"}, {"OutputConfThreshold", 0.5}, {"OutputNMSThreshold", 0.6}};
  if (post.is_object())
    p.update(post);
  return imageModelParams(p, size, size);
}

// The layer's padded outputs: `rows` rows, of which the first `count` hold detections.
struct Detections {
  // Flat arrays that must stay parallel: row i owns boxes[4 * i] to boxes[4 * i + 3], classes[i]
  // and scores[i]. Corners are normalised and y comes first.
  std::vector<float> boxes, classes, scores;
  // A float because the count travels as a float tensor. It is kept apart from `rows` so that a
  // test can announce fewer rows than the tensors hold, or a fraction.
  float count = 0;
  // Sets the tensor shapes, so it has to grow with every row put into the arrays, padding
  // included.
  size_t rows = 0;
  // Sets the count to all rows so far, so call it before `pad`: adding a row after two padding
  // rows would declare those two to be detections as well. A test that wants another count assigns
  // it last.
  void add(std::array<float, 4> yxyx, float cls, float score) {
    boxes.insert(boxes.end(), yxyx.begin(), yxyx.end());
    classes.push_back(cls);
    scores.push_back(score);
    ++rows;
    count = static_cast<float>(rows);
  }
  // Padding rows score high: reading past the count would report them.
  void pad(size_t extra) {
    // The count is left alone here, which is what makes these rows padding rather than detections.
    for (size_t i = 0; i < extra; ++i) {
      boxes.insert(boxes.end(), {0.1f, 0.1f, 0.2f, 0.2f});
      classes.push_back(0);
      scores.push_back(0.99f);
      ++rows;
    }
  }
  // The order is fixed: boxes [1, rows, 4], classes [1, rows], scores [1, rows], count [1]. The
  // malformed-output cases rely on it when they change a tensor by its index. Zero rows give valid
  // shapes with no values.
  std::vector<BasicTensor> tensors() const {
    std::vector<BasicTensor> t;
    t.push_back(tensorMake(QV::QV_FLT, {1, rows, 4}, boxes, {}, 1));
    t.push_back(tensorMake(QV::QV_FLT, {1, rows}, classes, {}, 2));
    t.push_back(tensorMake(QV::QV_FLT, {1, rows}, scores, {}, 3));
    t.push_back(tensorMake(QV::QV_FLT, {1}, std::vector<float>{count}, {}, 4));
    return t;
  }
};

// Makes a new post-processor for each call, so nothing can carry over from one case to the next.
json tfRun(const Detections& d, const json& model = tfliteModel()) {
  std::vector<BasicTensor> tensors = d.tensors();
  return postprocessorMake(model)->forward(tensors);
}

// Keeps the order of the result, so it checks ranking as well as survival. Reading the scores as
// float makes exact comparison with literals such as 0.9f valid; as doubles, 0.9f and 0.9 differ.
std::vector<float> scoresOf(const json& result) {
  std::vector<float> s;
  for (const json& d : result)
    s.push_back(d["score"].get<float>());
  return s;
}

}  // namespace

TEST(TFLiteDetection, BoxesReorderedClampedAndScaled) {
  Detections d;
  // Clamping turns y from -0.1 and 1.3 into 0 and 1. The row's y, x, y, x then becomes x, y, x, y
  // in pixels: 0.2 * 300 = 60, 0, 0.9 * 300 = 270, 300.
  d.add({-0.1f, 0.2f, 1.3f, 0.9f}, 0, 0.8f);
  d.add({kTfNaN, 0.5f, 0.7f, kTfNaN}, 1, 0.7f);  // NaN lower corner becomes 0, NaN upper corner 1
  const json result = tfRun(d);
  ASSERT_EQ(result.size(), 2u);
  expectBox(result[0], 60, 0, 270, 300);
  expectBox(result[1], 150, 0, 300, 210);
  EXPECT_EQ(result[0]["category_id"], 0);
  // With no labels configured, the label is the class id as decimal text.
  EXPECT_EQ(result[0]["label"], "0");
  EXPECT_FLOAT_EQ(result[0]["score"].get<float>(), 0.8f);
  // The box, the id, the label and the score, and no further keys.
  EXPECT_EQ(result[0].size(), 4u);
}

TEST(TFLiteDetection, TheModelsOwnLayerDecidesWhatIsADetection) {
  // Unlike the decoders that make boxes themselves, this one takes the layer's rows as they are:
  // a NaN corner is clamped like any other (a box of all NaNs is the whole image), a box turned
  // inside out stays (it overlaps nothing), and MaxDetections is not read (the layer pads its
  // outputs to its own maximum).
  struct Case {
    const char* what;
    // Normalised with y first, while `bbox` below is in pixels with x first.
    std::array<float, 4> yxyx;
    std::array<double, 4> bbox;
  };
  // The inside-out box keeps its corners in the order given: x 0.6 and 0.2 become 180 and 60, y
  // 0.5 and 0.1 become 150 and 30. Sorting the corners would give 60, 30, 180, 150 instead.
  const Case cases[] = {
      {"all corners NaN", {kTfNaN, kTfNaN, kTfNaN, kTfNaN}, {0, 0, 300, 300}},
      {"turned inside out", {0.5f, 0.6f, 0.1f, 0.2f}, {180, 150, 60, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Detections d;
    d.add(c.yxyx, 0, 0.9f);
    const json result = tfRun(d);
    ASSERT_EQ(result.size(), 1u) << result.dump();
    expectBox(result[0], c.bbox[0], c.bbox[1], c.bbox[2], c.bbox[3]);
  }
  // Twelve identical boxes survive suppression only because each has its own class. With
  // OutputNumClasses 12 the ids 0 to 11 are all in range, so MaxDetections 5 is the one setting
  // that could shorten the result.
  Detections many;
  for (int k = 0; k < 12; ++k)
    many.add({0.1f, 0.1f, 0.2f, 0.2f}, static_cast<float>(k), 0.9f);
  EXPECT_EQ(tfRun(many, tfliteModel({{"MaxDetections", 5}, {"OutputNumClasses", 12}})).size(), 12u);
}

TEST(TFLiteDetection, CountSelectsTheLeadingRowsOfThePaddedOutputs) {
  struct Case {
    const char* what;
    size_t detections, padding;
    float count;
    size_t expected;
  };
  // The count is cut towards zero, not rounded: 7.9 must give 7, where rounding would report the
  // first padding row too.
  const Case cases[] = {
      {"nothing found, no rows", 0, 0, 0.0f, 0},
      {"nothing found in padded outputs", 0, 10, 0.0f, 0},
      {"three of ten rows", 3, 7, 3.0f, 3},
      {"7.9 reads as 7", 7, 3, 7.9f, 7},
      {"every row", 4, 0, 4.0f, 4},
  };
  for (const Case& c : cases) {
    Detections d;
    for (size_t i = 0; i < c.detections; ++i) {
      const float x = 0.1f * static_cast<float>(i);
      // Boxes 0.05 wide at steps of 0.1 do not overlap, and the lowest score, 0.9 - 0.06 = 0.84
      // for the seventh row, is above the threshold. So only the count can remove a row. Class 1
      // tells these rows from the padding, which has class 0.
      d.add({0.0f, x, 0.05f, x + 0.05f}, 1, 0.9f - 0.01f * static_cast<float>(i));
    }
    d.pad(c.padding);
    // Must follow `add`, which overwrites the count.
    d.count = c.count;
    const json result = tfRun(d);
    ASSERT_EQ(result.size(), c.expected) << c.what << result.dump();
    for (const json& o : result)
      EXPECT_EQ(o["category_id"], 1) << c.what;
    // A null JSON value also has size 0, so the size check alone would not show that an empty
    // result is still an array.
    EXPECT_TRUE(result.is_array());
  }
}

TEST(TFLiteDetection, ThresholdAndSuppressionPerClass) {
  // a = [0, 0, 0.5, 0.5]; b is a shifted right by 3/34: IoU 0.7.
  const std::array<float, 4> a = {0.0f, 0.0f, 0.5f, 0.5f};
  // The shift is 3/34 and the width 17/34, so the overlap is 14/34 wide and the union 20/34.
  // Heights are equal, which leaves 14/20 = 0.7.
  const std::array<float, 4> b = {0.0f, 0.5f / 17.0f * 3.0f, 0.5f, 0.5f + 0.5f / 17.0f * 3.0f};  // IoU 0.7
  struct Case {
    const char* what;
    double nms;
    float classB;
    std::array<float, 4> boxB;
    std::vector<float> scores;
  };
  const std::array<float, 4> empty = {0.2f, 0.4f, 0.4f, 0.4f};  // x2 == x1: overlaps nothing
  // Suppression needs an IoU strictly above the threshold: identical boxes have IoU 1 and both
  // stay at 1.0. At -1.0 even disjoint boxes, with IoU 0, exceed it, so one box per class remains.
  const Case cases[] = {
      {"same class, IoU 0.7 above 0.6", 0.6, 0, b, {0.9f}},
      {"other class", 0.6, 1, b, {0.9f, 0.8f}},
      {"threshold 1 suppresses nothing", 1.0, 0, a, {0.9f, 0.8f}},
      {"IoU 0.7 not above 0.71", 0.71, 0, b, {0.9f, 0.8f}},
      {"negative threshold: one per class", -1.0, 0, {0.6f, 0.6f, 0.9f, 0.9f}, {0.9f}},
      {"empty box never suppressed", 0.0, 0, empty, {0.9f, 0.8f}},
  };
  for (const Case& c : cases) {
    Detections d;
    // The weaker box goes in first, so `a` can win only by its score, not by its position in the
    // input.
    d.add(c.boxB, c.classB, 0.8f);
    d.add(a, 0, 0.9f);
    EXPECT_EQ(scoresOf(tfRun(d, tfliteModel({{"OutputNMSThreshold", c.nms}}))), c.scores) << c.what;
  }

  // Each row has its own class, so suppression cannot remove any of them and the score threshold
  // alone decides. 0.5 is exact in both float and double, which makes the equality case reliable.
  Detections d;
  d.add(a, 0, 0.5f);     // equal to the threshold: passes
  d.add(b, 1, kTfNaN);     // never passes
  d.add(empty, 2, 0.49f);
  const json result = tfRun(d);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["category_id"], 0);
}

TEST(TFLiteDetection, ResultsInScoreOrderAcrossClasses) {
  Detections d;
  // Boxes 0.1 wide at steps of 0.2 never overlap, so all five rows reach the sort.
  const auto box = [](int i) { return std::array<float, 4>{0.0f, 0.2f * i, 0.1f, 0.2f * i + 0.1f}; };
  d.add(box(0), 3, 0.6f);
  d.add(box(1), 1, 0.9f);
  // Class 3 enters before class 2 with the same score. Keeping input order on ties would therefore
  // give 3, 2 and fail the class check below, which the scores alone could not detect.
  d.add(box(2), 3, 0.7f);
  d.add(box(3), 2, 0.7f);
  d.add(box(4), 1, 0.55f);
  const json result = tfRun(d);
  std::vector<int> classes;
  for (const json& o : result)
    classes.push_back(o["category_id"].get<int>());
  EXPECT_EQ(scoresOf(result), (std::vector<float>{0.9f, 0.7f, 0.7f, 0.6f, 0.55f}));
  EXPECT_EQ(classes, (std::vector<int>{1, 2, 3, 3, 1}));  // equal scores: the smaller class first
}

TEST(TFLiteDetection, ClassIdsAdjustedAndLabelled) {
  const std::string labels = PostprocessTest::fileWrite("tflite_labels.json", R"({"0": "cat", "1": "dog", "2": "bird"})");
  Detections d;
  // The class is cut to 2 before the adjustment of 1 is subtracted, giving id 1 and "dog".
  // Rounding 2.9 to 3 would give "bird".
  d.add({0, 0, 0.1f, 0.1f}, 2.9f, 0.9f);
  const json result = tfRun(d, tfliteModel({{"OutputClassIDAdjustment", 1}, {"LabelsPath", labels}}));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["category_id"], 1);
  EXPECT_EQ(result[0]["label"], "dog");

  // A COCO-style dictionary skips ids: 80 names for the ids 0 to 89, keyed in decimal.
  json coco = json::object();
  // Leaves out the ten ids 4, 13, 22 and so on up to 85, and keeps 89 as the largest.
  for (int id = 0; id < 90; ++id)
    if (id % 9 != 4)
      coco[std::to_string(id)] = id == 89 ? "toothbrush" : "class " + std::to_string(id);
  ASSERT_EQ(coco.size(), 80u);
  // Keys that are not plain decimal ids must not move the bound. Were "090" read as 90, the bound
  // would become 91 and class 90 would no longer be refused as expected below.
  coco["name"] = "not an id";
  coco["090"] = "not an id either";
  const std::string sparse = PostprocessTest::fileWrite("tflite_sparse_labels.json", coco.dump());

  struct Case {
    float cls;
    json post;
    std::string label;    // of the one detection; empty: refused with message
    std::string message;
  };
  // The adjusted id is what gets checked: class 0 with an adjustment of 1 is refused as -1. An id
  // within the bound but absent from the labels, such as 90 under OutputNumClasses 91, is accepted
  // and labelled with its own number.
  const Case cases[] = {
      // The bound is the largest numeric key + 1, not the number of entries.
      {89.0f, {{"LabelsPath", sparse}}, "toothbrush", ""},
      {90.0f, {{"LabelsPath", sparse}}, "",
       "Condition 'found class index < total number of known classes' is not met: found class index is 90, total "
       "number of known classes is 90"},
      {3.0f, {{"LabelsPath", labels}}, "",
       "Condition 'found class index < total number of known classes' is not met: found class index is 3, total number "
       "of known classes is 3"},
      // OutputNumClasses, when given, is the bound.
      {90.0f, {{"LabelsPath", sparse}, {"OutputNumClasses", 91}}, "90", ""},
      {5.0f, {{"OutputNumClasses", 5}}, "",
       "Condition 'found class index < total number of known classes' is not met: found class index is 5, total number "
       "of known classes is 5"},
      // Without either only negative ids are refused.
      {100000.0f, json::object(), "100000", ""},
      {0.0f, {{"OutputClassIDAdjustment", 1}, {"LabelsPath", sparse}}, "",
       "Condition 'found class index >= 0' is not met: found class index is -1"},
      {kTfNaN, {{"LabelsPath", labels}}, "", "Condition 'found class index >= 0' is not met: found class index is -2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.post.dump() + " class " + std::to_string(c.cls));
    Detections one;
    one.add({0, 0, 0.1f, 0.1f}, c.cls, 0.9f);
    std::vector<BasicTensor> tensors = one.tensors();
    // Made outside the checked call, so a refusal has to come from `forward` and not from reading
    // the parameters.
    const auto postprocessor = postprocessorMake(tfliteModel(c.post));
    if (c.message.empty()) {
      const json found = postprocessor->forward(tensors);
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0]["label"], c.label);
    } else {
      QVTest::expectRaise([&] { postprocessor->forward(tensors); }, ErrorCode::ExecutionFailed, c.message);
    }
  }
  // A negative class count is refused when the post-processor is made, before any tensor is seen.
  QVTest::expectRaise([] { postprocessorMake(tfliteModel({{"OutputNumClasses", -1}})); },
                      ErrorCode::IncorrectParameter,
                      "TFLite detection post processor: OutputNumClasses must not be negative, while it is -1");
}

TEST(TFLiteDetection, MalformedOutputsAreRefused) {
  using Tensors = std::vector<BasicTensor>;
  struct Case {
    const char* what;
    // Breaks one thing in an otherwise valid set of three detections, so the expected message
    // belongs to that one check.
    std::function<void(Tensors&)> change;
    ErrorCode code;
    std::string message;
  };
  // In the messages about a tensor's shape, the number is how many dimensions it has. Reshaping
  // keeps all the values, 12 for the boxes, so those cases fail on layout alone. The cases with a
  // batch of 0 do the reverse: their row dimension still says 3 and matches the count, but they
  // hold no values, so the number of values needs its own check against 3 * 4 = 12 for boxes and 3
  // for classes.
  const Case cases[] = {
      {"three outputs", [](Tensors& t) { t.pop_back(); }, ErrorCode::ExecutionFailed,
       "Condition 'number of input tensors == 4' is not met: number of input tensors is 3"},
      {"flat boxes", [](Tensors& t) { t[0].reshapeTo({12}); }, ErrorCode::ExecutionFailed,
       "Condition 'shape of boxes tensor == 3' is not met: shape of boxes tensor is 1"},
      {"flat classes", [](Tensors& t) { t[1].reshapeTo({3}); }, ErrorCode::ExecutionFailed,
       "Condition 'shape of classes tensor == 2' is not met: shape of classes tensor is 1"},
      {"flat probabilities", [](Tensors& t) { t[2].reshapeTo({3}); }, ErrorCode::ExecutionFailed,
       "Condition 'shape of probabilities tensor == 2' is not met: shape of probabilities tensor is 1"},
      {"count as [1, 1]", [](Tensors& t) { t[3].reshapeTo({1, 1}); }, ErrorCode::ExecutionFailed,
       "Condition 'shape of total detected objects tensor == 1' is not met: shape of total detected objects tensor is 2"},
      {"int32 classes", [](Tensors& t) { t[1] = tensorMake(QV::QV_INT32, {1, 3}, std::vector<int32_t>{0, 0, 0}, {}, 2); },
       ErrorCode::IncorrectParameter, "TFLite detection post processor: the input tensor #2 type int32 is not supported"},
      {"uint8 boxes", [](Tensors& t) { t[0] = tensorMake(QV::QV_UINT8, {1, 3, 4}, std::vector<uint8_t>(12), {}, 1); },
       ErrorCode::IncorrectParameter, "TFLite detection post processor: the input tensor #1 type uint8 is not supported"},
      {"no count value", [](Tensors& t) { t[3] = tensorMake(QV::QV_FLT, {0}, std::vector<float>(), {}, 4); },
       ErrorCode::ExecutionFailed,
       "Condition 'number of total detected objects values >= 1' is not met: number of total detected objects values "
       "is 0"},
      {"boxes of two coordinates", [](Tensors& t) { t[0].reshapeTo({1, 6, 2}); }, ErrorCode::ExecutionFailed,
       "Condition 'boxes coordinates == 4' is not met: boxes coordinates is 2"},
      {"count above the rows", [](Tensors& t) { t[3].dataGet<float>()[0] = 4.0f; }, ErrorCode::ExecutionFailed,
       "Condition 'total objects found <= number of boxes' is not met: total objects found is 4, number of boxes is 3"},
      {"fewer class rows", [](Tensors& t) { t[1] = tensorMake(QV::QV_FLT, {1, 2}, std::vector<float>{0, 0}, {}, 2); },
       ErrorCode::ExecutionFailed,
       "Condition 'total objects found <= number of classes' is not met: total objects found is 3, number of classes is 2"},
      {"fewer probability rows", [](Tensors& t) { t[2] = tensorMake(QV::QV_FLT, {1, 1}, std::vector<float>{0}, {}, 3); },
       ErrorCode::ExecutionFailed,
       "Condition 'total objects found <= number of probabilities' is not met: total objects found is 3, number of "
       "probabilities is 1"},
      {"negative count", [](Tensors& t) { t[3].dataGet<float>()[0] = -1.0f; }, ErrorCode::ExecutionFailed,
       "Condition 'total objects found >= 0' is not met: total objects found is -1"},
      {"NaN count", [](Tensors& t) { t[3].dataGet<float>()[0] = kTfNaN; }, ErrorCode::ExecutionFailed,
       "Condition 'total objects found >= 0' is not met: total objects found is nan"},
      {"no batch in the boxes", [](Tensors& t) { t[0] = tensorMake(QV::QV_FLT, {0, 3, 4}, std::vector<float>(), {}, 1); },
       ErrorCode::ExecutionFailed,
       "Condition 'number of box values >= checkedMul(total_objects_found, 4, \"TFLite detection boxes\")' is not met: "
       "number of box values is 0, checkedMul(total_objects_found, 4, \"TFLite detection boxes\") is 12"},
      {"no batch in the classes", [](Tensors& t) { t[1] = tensorMake(QV::QV_FLT, {0, 3}, std::vector<float>(), {}, 2); },
       ErrorCode::ExecutionFailed,
       "Condition 'number of class values >= total_objects_found' is not met: number of class values is 0, "
       "total_objects_found is 3"},
  };
  for (const Case& c : cases) {
    Detections d;
    for (int i = 0; i < 3; ++i)
      d.add({0.0f, 0.3f * i, 0.2f, 0.3f * i + 0.2f}, 0, 0.9f);
    // Built anew for each case, because `change` edits the tensors in place.
    Tensors tensors = d.tensors();
    c.change(tensors);
    const auto postprocessor = postprocessorMake(tfliteModel());
    SCOPED_TRACE(c.what);
    QVTest::expectRaise([&] { postprocessor->forward(tensors); }, c.code, c.message);
  }
}
