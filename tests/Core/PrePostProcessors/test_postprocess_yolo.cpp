// Anchor-based YOLO: rows decoded with the constants the model delivers or with ones generated
// from the configured anchors and strides, quantised heads, and bad outputs and constants.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "postprocess_test_support.h"
#include "qv_model_parameters.h"
#include "qv_postprocess.h"
#include "qv_postprocess_factory.h"
#include "qv_postprocess_yolo.h"
#include "qv_test_errors.h"

using nlohmann::json;
using PostprocessTest::expectBox;
using PostprocessTest::tensorMake;
using QV::BasicTensor;
using QV::ErrorCode;

namespace {

// Runs the anchor-based YOLO post-processor on small hand-built tensors and compares its boxes,
// classes and scores with values worked out by hand. Parameters go in as JSON, the factory builds
// the post-processor, and forward turns the output tensors into a JSON array of detections. One
// set of tests delivers strides, grid and anchors as extra tensors found by id; the other has them
// generated from the configured anchors and the input size. The delivered head is the shared
// starting point for the decoding, quantisation and error cases, which replace single tensors in
// it by index.
const auto yoloCreate = PostprocessTest::postprocessorMake;

// The input is square, in the order batch, height, width, channels. Its side matters beyond
// preprocessing: generated grids are derived from it, so the default 64 gives 8x8 cells at stride
// 8 and 2x2 cells at stride 32.
json yoloParamsMake(const json& post, int size = 64) {
  json pre = json::array({{{"InputType", "Image"}, {"InputShape", {1, size, size, 3}}}});
  return {{"ConfigVersion", 11}, {"PRE_PROCESS", pre}, {"POST_PROCESS", json::array({post})}};
}

// Inverse of the sigmoid, so that a test can state a probability and store the raw value a model
// would output. It needs 0 < p < 1; 0.9 gives log(9), about 2.197.
float yoloLogit(float p) { return std::log(p / (1.0f - p)); }
float yoloSigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

// One head of two rows (two classes) with delivered constants, named by ids 0 to 3. Row 0 has
// raw box values 0 (every sigmoid 0.5), stride 8, grid (16, 24), anchor (10, 13), objectness 0.9
// and class values 0 and 1; row 1 has objectness exactly at the threshold 0.5.
struct DeliveredHead {
  // Each row is four box values, the objectness, then one value per class. Row 1 has the raw
  // objectness 0, whose sigmoid is exactly 0.5, and class values of 100 that leave the objectness
  // as the one reason to drop it.
  std::vector<float> rows = {0, 0, 0, 0, yoloLogit(0.9f), 0.0f, 1.0f,  //
                             0, 0, 0, 0, 0.0f, 100.0f, 100.0f};
  // One stride per row, not per head, so this list must grow with the rows.
  std::vector<int32_t> strides = {8, 8};
  // Grid offsets are in pixels and already scaled: the centre x of row 0 is 0.5 * 8 + 16 = 20, and
  // y is 0.5 * 8 + 24 = 28.
  std::vector<float> grid = {16, 24, 0, 0};
  std::vector<float> anchors = {10, 13, 10, 13};

  // The head has id 0 but stands at index 1, behind the stride list with id 1, so decoding works
  // only if tensors are found by id and not by position. The tests change tensors by index: 0
  // strides, 1 head, 2 grid, 3 anchors.
  std::vector<BasicTensor> tensors() const {
    std::vector<BasicTensor> t;
    t.push_back(tensorMake(QV::QV_INT32, {2}, strides, {}, 1, "xy_mul_concat"));
    t.push_back(tensorMake(QV::QV_FLT, {1, 2, 7}, rows, {}, 0, "head"));
    t.push_back(tensorMake(QV::QV_FLT, {2, 2}, grid, {}, 2, "grid_concat"));
    t.push_back(tensorMake(QV::QV_FLT, {2, 2}, anchors, {}, 3, "anchor_grid_concat"));
    return t;
  }
};

// The position in the id list gives the role: head, strides, grid, anchors. The threshold equals
// the objectness of row 1, which puts that row exactly on the boundary.
const json kDelivered = {{"OutputPostprocessType", "DetectionYolo"}, {"OutputNumClasses", 2},
                         {"OutputConfThreshold", 0.5}, {"PostProcessorInputs", {0, 1, 2, 3}}};

// Anchors small enough to stay inside a 64x64 input.
const json kAnchors = {{{2, 4}, {6, 8}, {10, 12}}, {{4, 4}, {8, 8}, {12, 12}}, {{14, 16}, {18, 20}, {22, 24}}};

}  // namespace

TEST(AnchorYolo, DeliveredConstantsDecodeTheWorkedRow) {
  auto pp = yoloCreate(yoloParamsMake(kDelivered));
  DeliveredHead head;
  std::vector<BasicTensor> outputs = head.tensors();
  const json result = pp->forward(outputs);
  // Stops the test here on a wrong count, since the lines below index the first element.
  ASSERT_EQ(result.size(), 1u) << result.dump();
  // Centre (20, 28), size (10, 13).
  expectBox(result[0], 15, 21.5, 25, 34.5);
  // Class 1 scores 0.9 * 0.731 = 0.658 and passes the threshold; class 0 scores 0.9 * 0.5 = 0.45
  // and does not.
  EXPECT_EQ(result[0]["category_id"], 1);
  EXPECT_NEAR(result[0]["score"].get<double>(), 0.9 * yoloSigmoid(1.0f), 1e-6);

  // The passing row gives all its class scores, each scaled by the objectness, also the one below
  // the threshold; the row at the threshold gives nothing however high its classes.
  auto* yolo = dynamic_cast<QV::DetectionPostprocessYolo*>(pp.get());
  ASSERT_NE(yolo, nullptr);
  std::vector<QV::NMS::BoxCornerEnc> boxes;
  std::vector<float> scores;
  // forward takes the tensors by non-const reference and may rewrite their shapes, so the separate
  // steps start from a fresh set.
  outputs = head.tensors();
  // Layout comes before decoding, which expects three-dimensional box tensors.
  yolo->inputLayoutNormalize(outputs);
  yolo->inputDataProcess(outputs, boxes, scores);
  ASSERT_EQ(boxes.size(), 1u);
  const float o = yoloSigmoid(yoloLogit(0.9f));
  // The comparison is exact, so the expectation divides the objectness by the sigmoid's
  // denominator; multiplying by a finished sigmoid could round differently in the last bit.
  EXPECT_EQ(scores, (std::vector<float>{o / (std::exp(-0.0f) + 1.0f), o / (std::exp(-1.0f) + 1.0f)}));
}

TEST(AnchorYolo, QuantisedHeadsDecodeAsTheirValues) {
  // Bytes with scale 0.05 and zero point 128 that stand for the float rows' values exactly.
  DeliveredHead head;
  QV::QuantParams q;
  q.entries = {{0.05, 128}};
  // For example 172 stands for (172 - 128) * 0.05 = 2.2, an objectness of about 0.9, and 148
  // stands for 1.0. In the second row 128 is again exactly the threshold.
  const std::vector<uint8_t> bytes = {128, 128, 128, 128, 172, 128, 148,  //
                                      128, 128, 128, 128, 128, 255, 255};
  std::vector<float> values;
  for (uint8_t b : bytes)
    values.push_back((static_cast<float>(b) - 128.0f) * 0.05f);
  // The float head takes the dequantised values because log(9) is no multiple of 0.05; with the
  // original rows the two results would differ slightly.
  head.rows = values;
  auto pp = yoloCreate(yoloParamsMake(kDelivered));
  std::vector<BasicTensor> floats = head.tensors();
  std::vector<BasicTensor> quantised = head.tensors();
  quantised[1] = tensorMake(QV::QV_UINT8, {1, 2, 7}, bytes, q, 0, "head");
  const json expected = pp->forward(floats);
  // Guards the next comparison, which two empty arrays would also satisfy.
  ASSERT_EQ(expected.size(), 1u);
  // Exact JSON equality: the byte path must give the same numbers as the float path, not merely
  // close ones.
  EXPECT_EQ(pp->forward(quantised), expected);
}

TEST(AnchorYolo, GeneratedConstantsFollowTheHeadsLargestFirst) {
  // A 64x64 input with strides 8, 16 and 32: heads of 8x8, 4x4 and 2x2 cells, three anchors
  // side by side in each NHWC row, given in the order small, large, medium.
  const size_t L = 7;  // two classes
  // A raw value of -20 has a sigmoid near 2e-9, so every row that is not set explicitly stays far
  // below the threshold.
  std::vector<float> small(2 * 2 * 3 * L, -20.0f), large(8 * 8 * 3 * L, -20.0f), medium(4 * 4 * 3 * L, -20.0f);
  auto rowSet = [L](std::vector<float>& head, size_t gridW, size_t y, size_t x, size_t a, int cls) {
    // Rows run over y, then x, then the anchor. For the large head, y 1, x 2, anchor 1 is row (1 *
    // 8 + 2) * 3 + 1 = 31, which starts at value 217.
    float* row = head.data() + ((y * gridW + x) * 3 + a) * L;
    for (int k = 0; k < 4; ++k)
      row[k] = 0.0f;  // every sigmoid 0.5: centre half a stride past the cell, size the anchor
    row[4] = 5.0f;
    row[5 + cls] = 5.0f;
  };
  rowSet(large, 8, 1, 2, 1, 0);   // stride 8, cell (x 2, y 1), anchor (6, 8): centre (20, 12)
  rowSet(small, 2, 1, 1, 2, 1);   // stride 32, cell (1, 1), anchor (22, 24): centre (48, 48)
  rowSet(medium, 4, 0, 3, 0, 1);  // stride 16, cell (x 3, y 0), anchor (4, 4): centre (56, 8)
  // No strides and no tensor ids are given: the strides fall back to the three defaults, and the
  // heads have to be matched to them by size.
  json post = {{"OutputPostprocessType", "DetectionYolo"}, {"OutputNumClasses", 2}, {"OutputConfThreshold", 0.5},
               {"OutputYoloAnchors", kAnchors}};
  auto pp = yoloCreate(yoloParamsMake(post));
  std::vector<BasicTensor> outputs;
  // The smallest head comes first on purpose. Pairing by position would give it stride 8 and the
  // anchors meant for the largest head.
  outputs.push_back(tensorMake(QV::QV_FLT, {1, 2, 2, 3 * L}, small));
  outputs.push_back(tensorMake(QV::QV_FLT, {1, 8, 8, 3 * L}, large));
  outputs.push_back(tensorMake(QV::QV_FLT, {1, 4, 4, 3 * L}, medium));
  const json result = pp->forward(outputs);
  ASSERT_EQ(result.size(), 3u) << result.dump();
  // Equal scores keep the decoding order: large, medium, small.
  expectBox(result[0], 17, 8, 23, 16);
  expectBox(result[1], 54, 6, 58, 10);
  expectBox(result[2], 37, 36, 59, 60);
  // Regrouped to one anchor per row.
  EXPECT_EQ(outputs[1].shape, (std::vector<size_t>{1, 192, L}));
  // The tensors keep the caller's order although decoding goes by size; only their shapes change,
  // here to 2 * 2 * 3 = 12 rows.
  EXPECT_EQ(outputs[0].shape, (std::vector<size_t>{1, 12, L}));
}

TEST(AnchorYolo, BadOutputsAndConstantsRaiseFrameworkErrors) {
  using Tensors = std::vector<BasicTensor>;
  struct Case {
    const char* what;
    json post;
    // A function rather than a ready list, so that each case builds its own tensors just before
    // use.
    std::function<Tensors()> outputs;
    ErrorCode code;
    std::string message;  // the start of the message
  };
  json generated = {{"OutputPostprocessType", "DetectionYolo"}, {"OutputNumClasses", 2},
                    {"OutputConfThreshold", 0.5}, {"OutputYoloAnchors", kAnchors}};
  // Heads described by shape and type alone, with ids counted from 0; the cases that use them fail
  // on shape, type or configuration, so no values are set.
  auto heads = [](std::vector<std::vector<size_t>> shapes, QV::QVType type = QV::QV_FLT) {
    // Captures by copy, because the returned function runs after the parameters are gone.
    return [shapes, type] {
      Tensors t;
      for (const auto& s : shapes)
        t.emplace_back(static_cast<int32_t>(t.size()), "head", s, type, QV::QuantParams());
      return t;
    };
  };
  // Starts from the valid delivered head and applies one change, so the error can be traced to
  // that change.
  auto delivered = [](std::function<void(Tensors&)> change) {
    return [change] {
      Tensors t = DeliveredHead().tensors();
      change(t);
      return t;
    };
  };
  // At stride 8 the 64x64 input needs 8 * 8 * 3 = 192 rows, so a {1, 192, 7} head fits this
  // configuration and each variant below spoils one thing.
  json oneStride = generated;
  oneStride["OutputYoloStrides"] = {8};
  oneStride["OutputYoloAnchors"] = {kAnchors[0]};
  json zeroStride = oneStride;
  zeroStride["OutputYoloStrides"] = {0};
  json twoAnchors = oneStride;
  twoAnchors["OutputYoloAnchors"] = {{{2, 4}, {6, 8}}};
  // Two strides for heads of 192 and 48 rows, which fit the input, leaving the element types as
  // the fault.
  json twoStrides = generated;
  twoStrides["OutputYoloStrides"] = {8, 16};
  twoStrides["OutputYoloAnchors"] = {kAnchors[0], kAnchors[1]};
  json noAnchors = generated;
  noAnchors.erase("OutputYoloAnchors");
  // Some entries also fix the order of the checks. The head of width 8 comes alone under three
  // configured strides, yet the width is reported, so it is checked before the head count.
  const std::vector<Case> cases = {
      {"the default strides without anchors", noAnchors, heads({{1, 192, 7}, {1, 48, 7}, {1, 12, 7}}),
       ErrorCode::ExecutionFailed,
       "Condition 'm_strides.size() == m_anchors.size()' is not met: m_strides.size() is 3, m_anchors.size() is 0"},
      {"two anchors in a head", twoAnchors, heads({{1, 192, 7}}), ErrorCode::ExecutionFailed,
       "Condition 'head_anchors.size() == num_anchors_per_head' is not met: head_anchors.size() is 2, "
       "num_anchors_per_head is 3"},
      {"more strides than heads", generated, heads({{1, 192, 7}, {1, 48, 7}}), ErrorCode::IncorrectValue,
       "DetectionPostprocess: 3 strides are configured (OutputYoloStrides) for the 2 box tensors of the model"},
      {"a head of another grid", oneStride, heads({{1, 190, 7}}), ErrorCode::IncorrectValue,
       "DetectionPostprocess: box tensor #0 has 190 rows, while stride 8 on the 64x64 input gives 8x8 cells of 3 "
       "anchors (192 rows)"},
      {"a zero stride", zeroStride, heads({{1, 192, 7}}), ErrorCode::IncorrectValue,
       "DetectionPostprocess: stride #0 is 0, while strides must be positive"},
      {"a row of another width", generated, heads({{1, 192, 8}}), ErrorCode::ExecutionFailed,
       "Condition 'input[ i ].shape()[ 2 ] == last_dim' is not met: input[ i ].shape()[ 2 ] is 8, last_dim is 7"},
      {"mixed element types", twoStrides,
       [] {
         // Either type can be decoded by itself; the mix is what raises.
         Tensors t;
         t.emplace_back(0, "a", std::vector<size_t>{1, 192, 7}, QV::QV_UINT8, QV::QuantParams());
         t.emplace_back(1, "b", std::vector<size_t>{1, 48, 7}, QV::QV_FLT, QV::QuantParams());
         return t;
       },
       ErrorCode::NotSupported, "DetectionPostprocess: box tensor #1 is of type float32, while box tensor #0 is uint8"},
      // Every box tensor's element type is checked before the first one chooses the decoding path.
      {"int8 heads", oneStride, heads({{1, 192, 7}}, QV::QV_INT8), ErrorCode::ExecutionFailed,
       "Condition 'input[ bi ].data< uint8_t >() != nullptr || input[ bi ].data< float32_t >() != nullptr is true' is not "
       "met: input[ bi ].data< uint8_t >() != nullptr || input[ bi ].data< float32_t >() != nullptr is false"},
      {"an int8 head after a float one", twoStrides,
       [] {
         // These types differ too, but the error names the unsupported int8 and not the mismatch.
         Tensors t;
         t.emplace_back(0, "a", std::vector<size_t>{1, 192, 7}, QV::QV_FLT, QV::QuantParams());
         t.emplace_back(1, "b", std::vector<size_t>{1, 48, 7}, QV::QV_INT8, QV::QuantParams());
         return t;
       },
       ErrorCode::ExecutionFailed,
       "Condition 'input[ bi ].data< uint8_t >() != nullptr || input[ bi ].data< float32_t >() != nullptr is true' is not "
       "met: input[ bi ].data< uint8_t >() != nullptr || input[ bi ].data< float32_t >() != nullptr is false"},
      {"a stride list short of the rows", kDelivered,
       delivered([](Tensors& t) { t[0] = tensorMake<int32_t>(QV::QV_INT32, {1}, {8}, {}, 1, "xy_mul_concat"); }),
       ErrorCode::IncorrectValue,
       "DetectionPostprocess: the constant tensor 'xy_mul_concat' holds 1 values, while the 2 rows of the box "
       "tensors need 2"},
      {"a grid list past the rows", kDelivered,
       delivered([](Tensors& t) { t[2] = tensorMake<float>(QV::QV_FLT, {3, 2}, {}, {}, 2, "grid_concat"); }),
       ErrorCode::IncorrectValue,
       "DetectionPostprocess: the constant tensor 'grid_concat' holds 6 values, while the 2 rows of the box tensors "
       "need 4"},
      {"float strides", kDelivered,
       delivered([](Tensors& t) { t[0] = tensorMake<float>(QV::QV_FLT, {2}, {}, {}, 1, "xy_mul_concat"); }),
       ErrorCode::ExecutionFailed, "Condition 'input_xy_mul_concat_raw != nullptr' is not met: input_xy_mul_concat_raw "
                                   "is 0000000000000000"},
      {"an id that names the stride list as head", kDelivered,
       delivered([](Tensors& t) { std::swap(t[0].id, t[1].id); }), ErrorCode::IncorrectValue,
       "YOLO Detection: box tensor #0 has 1 dimensions, while three are expected"},
      {"ids for three tensors", kDelivered, delivered([](Tensors& t) { t.pop_back(); }), ErrorCode::InconsistentData,
       "YOLO Detection postprocessor expects 4 inputs, but model produces 3"},
      {"no head among the ids", kDelivered, delivered([](Tensors& t) { t[1].id = 9; }), ErrorCode::ExecutionFailed,
       "Condition 'box_indices.size() != 0' is not met: box_indices.size() is 0"},
      {"a NaN box value", kDelivered,
       delivered([](Tensors& t) { t[1].dataGet<float>()[0] = std::nanf(""); }), ErrorCode::ExecutionFailed,
       "Condition 'current_box.xmin <= current_box.xmax' is not met: current_box.xmin is -nan, current_box.xmax is "
       "-nan"},
      {"a one-dimensional tensor of another name", oneStride,
       [] {
         Tensors t;
         t.emplace_back(0, "head", std::vector<size_t>{1, 192, 7}, QV::QV_FLT, QV::QuantParams());
         // It holds one value for each of the 192 rows, so its name is the one thing wrong with
         // it.
         t.emplace_back(1, "strides", std::vector<size_t>{192}, QV::QV_INT32, QV::QuantParams());
         return t;
       },
       ErrorCode::ExecutionFailed, "Condition 'name == \"xy_mul_concat\"' is not met: name is strides, "
                                   "\"xy_mul_concat\" is xy_mul_concat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Construction stays outside the expected error: these configurations must be accepted, and
    // the failure must come from forward.
    auto pp = yoloCreate(yoloParamsMake(c.post));
    Tensors outputs = c.outputs();
    QVTest::expectRaise([&] { pp->forward(outputs); }, c.code, c.message);
  }
}
