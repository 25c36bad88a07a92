// BodyPix: the six outputs split by name between the PoseNet decoder and the segmentation, whose
// body-part map leaves as per-pixel probabilities.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "postprocess_test_support.h"
#include "qv_error_handling.h"
#include "qv_model_parameters.h"
#include "qv_postprocess_pose_detection.h"
#include "qv_test_errors.h"

using nlohmann::json;
using PostprocessTest::floatsOf;
using PostprocessTest::imageModelParams;
using PostprocessTest::tensorMake;
using QV::BasicTensor;
using QV::ErrorCode;

namespace {

// The map is small and not square, so swapped height and width would show in the shapes. A full
// body-part map holds 3 * 2 * 24 = 144 values, the number that appears in the messages below.
constexpr size_t H = 3, W = 2, P = 24;

json paramsMake(const json& extra = json::object()) {
  json post = {{"OutputPostprocessType", "BodyPix"}, {"Stride", 16}};
  // The extra settings go in last, so they can replace the type or the stride as well as add keys.
  post.update(extra);
  return imageModelParams(post, 33, 17);
}

// Body-part logits: pixel 0 all equal, pixel 1 one large value, the rest varied.
std::vector<float> partLogits() {
  // The values lie pixel by pixel: channel c of pixel p is at p * P + c. The sine fills the whole
  // map first, and then the first two pixels are overwritten with cases whose softmax is known.
  std::vector<float> v(H * W * P);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<float>(std::sin(0.7 * double(i)) * 3.0);
  for (size_t c = 0; c < P; ++c) {
    v[c] = 2.5f;
    // The value 1000 would overflow exp in float and in double, giving infinity divided by
    // infinity. The softmax has to subtract the pixel's maximum first to get 1 for channel 5 and 0
    // for the others.
    v[P + c] = c == 5 ? 1000.0f : 0.0f;
  }
  return v;
}

// The values run from -0.5 to 0.75 in steps of 0.25. All are exact in binary, so the output can be
// compared without a tolerance.
std::vector<float> heatValues() {
  std::vector<float> v(H * W);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = 0.25f * float(i) - 0.5f;
  return v;
}

// Softmax of each pixel's 24 values in double precision.
std::vector<double> softmaxReference(const std::vector<float>& v) {
  std::vector<double> out(v.size());
  for (size_t p = 0; p < v.size() / P; ++p) {
    // The maximum is subtracted from each exponent, which leaves the quotient unchanged and keeps
    // exp at 1 or below. For pixel 1 the maximum is 1000, so the exponents are 0 and -1000 and the
    // sum is 1.
    double m = v[p * P];
    for (size_t c = 1; c < P; ++c)
      m = std::max(m, double(v[p * P + c]));
    double s = 0;
    for (size_t c = 0; c < P; ++c)
      s += std::exp(double(v[p * P + c]) - m);
    for (size_t c = 0; c < P; ++c)
      out[p * P + c] = std::exp(double(v[p * P + c]) - m) / s;
  }
  return out;
}

// A model's six outputs; the pose grid of 2 x 2 cells holds no candidate.
std::vector<BasicTensor> sixOutputs(const std::vector<std::string>& names) {
  // The tensors come in the order of the names, and the list may be shorter than six. A name with
  // no branch of its own gets a small tensor of zeros, which serves for float_long_offsets and for
  // made-up names. All ids are 0, so the post-processor has to go by name.
  std::vector<BasicTensor> t;
  for (const std::string& name : names) {
    if (name == "float_heatmaps")
      t.push_back(tensorMake(QV::QV_FLT, {1, 2, 2, 17}, std::vector<float>(2 * 2 * 17, -9.0f), {}, 0, name));
    else if (name == "float_short_offsets")
      t.push_back(tensorMake(QV::QV_FLT, {1, 2, 2, 34}, std::vector<float>(2 * 2 * 34), {}, 0, name));
    else if (name == "float_mid_offsets")
      t.push_back(tensorMake(QV::QV_FLT, {1, 2, 2, 64}, std::vector<float>(2 * 2 * 64), {}, 0, name));
    else if (name == "float_segments")
      t.push_back(tensorMake(QV::QV_FLT, {1, H, W, 1}, heatValues(), {}, 0, name));
    else if (name == "float_part_heatmaps")
      t.push_back(tensorMake(QV::QV_FLT, {1, H, W, P}, partLogits(), {}, 0, name));
    else
      t.push_back(tensorMake(QV::QV_FLT, {1, 2, 2, 2}, std::vector<float>(8), {}, 0, name));
  }
  return t;
}

void expectSegmentation(const json& seg, const std::vector<float>& logits) {
  // An ASSERT that fails here leaves this helper but not the test that called it.
  ASSERT_TRUE(seg.is_object()) << seg.dump();
  EXPECT_EQ(seg.size(), 2u);
  const json& heat = seg["heatmaps"];
  EXPECT_EQ(heat["name"], "heatmaps");
  EXPECT_EQ(heat["id"], 0);
  EXPECT_EQ(heat["type"], "QV_FLT");
  // The input shape {1, 3, 2, 1} leaves as [3, 2]: the leading 1 and the single channel are
  // dropped, while the body parts keep their channel dimension.
  EXPECT_EQ(heat["shape"], json({H, W}));
  // The heat map passes through unchanged, with no sigmoid or softmax, so the comparison is exact.
  EXPECT_EQ(floatsOf(heat["data"].get_binary()), heatValues());
  const json& parts = seg["bodyparts"];
  EXPECT_EQ(parts["name"], "bodyparts");
  EXPECT_EQ(parts["shape"], json({H, W, P}));
  // The probabilities leave as floats, with scale 1 and zero 0, so a reader that applies the
  // parameters gets the same values.
  EXPECT_EQ(parts["quantization"], json({{"axis", -1}, {"scale", {1.0}}, {"zero", {0}}}));
  const std::vector<float> got = floatsOf(parts["data"].get_binary());
  const std::vector<double> expected = softmaxReference(logits);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 1e-6) << "value " << i;
  // Index 3 belongs to pixel 0, whose 24 logits are equal, so each probability is 1/24, about
  // 0.0417.
  EXPECT_FLOAT_EQ(got[3], 1.0f / 24);
  // In pixel 1 the large channel gives exactly 1. Its neighbour is exactly 0, because exp(-1000)
  // is too small for a float or a double.
  EXPECT_EQ(got[P + 5], 1.0f);
  EXPECT_EQ(got[P + 4], 0.0f);
}

TEST(BodyPix, SixOutputsGivePosesAndTheSegmentationInEitherOrder) {
  // Both lists hold the same six names, so a decoder that relied on positions would fail on at
  // least one of them.
  const std::vector<std::vector<std::string>> orders = {
      {"float_heatmaps", "float_short_offsets", "float_mid_offsets", "float_segments", "float_part_heatmaps",
       "float_long_offsets"},
      {"float_part_heatmaps", "float_long_offsets", "float_mid_offsets", "float_heatmaps", "float_segments",
       "float_short_offsets"},
  };
  for (const auto& names : orders) {
    const auto pp = PostprocessTest::postprocessorMake(paramsMake());
    // The outputs are built anew for each order, since forward leaves the vector empty.
    std::vector<BasicTensor> outputs = sixOutputs(names);
    const json result = pp->forward(outputs);
    ASSERT_TRUE(result.is_array() && result.size() == 2) << result.dump().substr(0, 200);
    // The heat map logits of -9 are far below a usable score, so the pose part is an empty array.
    // It still takes place 0, ahead of the segmentation.
    EXPECT_EQ(result[0], json::array());
    expectSegmentation(result[1], partLogits());
    EXPECT_TRUE(outputs.empty());
  }
}

// The output neither member reads is left alone, and the pose member's outputs are not copied:
// one declared larger than any buffer, viewing a few bytes, passes.
TEST(BodyPix, NoOutputIsCopied) {
  const std::vector<std::string> names = {"float_heatmaps", "float_short_offsets", "float_mid_offsets",
                                          "float_segments", "float_part_heatmaps", "float_long_offsets"};
  std::vector<BasicTensor> outputs = sixOutputs(names);
  float few[8] = {};
  // The declared shape multiplies to 2^40 * 2^40 * 2 = 2^81 elements, more than a 64-bit count can
  // hold.
  const size_t huge = size_t(1) << 40;
  outputs[5] = BasicTensor(0, "float_long_offsets", {1, huge, huge, 2}, QV::QV_FLT, QV::QuantParams{}, few);
  // This shows first that a copy of the tensor does fail. Only then does the forward below, which
  // raises nothing, prove that this output was not copied.
  QVTest::expectRaise<std::bad_alloc>([&] { outputs[5].copy(); }, "std::bad_alloc");
  const auto pp = PostprocessTest::postprocessorMake(paramsMake());
  const json result = pp->forward(outputs);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0], json::array());
  expectSegmentation(result[1], partLogits());
}

TEST(BodyPix, TheCompositesPoseMemberDecodesItsTensors) {
  // One strong nose peak over a grid without displacements: all keypoints at the nose's cell.
  std::vector<BasicTensor> outputs = sixOutputs({"float_heatmaps", "float_short_offsets", "float_mid_offsets",
                                                 "float_segments", "float_part_heatmaps", "float_long_offsets"});
  // The heat map is the first name in the list, so it is outputs[0], and the peak is written
  // straight into its buffer.
  float* heat = static_cast<float*>(outputs[0].data);
  // Row 1, column 1 of the 2 x 2 grid is cell 3, so its 17 logits start at 3 * 17 = 51. The other
  // cells keep -9, which leaves one candidate pose.
  for (size_t k = 0; k < 17; ++k)
    heat[(1 * 2 + 1) * 17 + k] = 6.0f;
  const auto pp = PostprocessTest::postprocessorMake(paramsMake());
  const json result = pp->forward(outputs);
  ASSERT_EQ(result[0].size(), 1u) << result[0].dump();
  const json& nose = result[0][0]["landmarks"][0];
  // Cell 1 times the stride of 16 gives 16 on both axes, and the zero offsets add nothing. The
  // score is the sigmoid of 6, about 0.9975.
  EXPECT_EQ(nose["landmark"], json({16.0, 16.0}));
  EXPECT_NEAR(result[0][0]["score"].get<double>(), 1.0 / (1.0 + std::exp(-6.0)), 1e-6);
}

TEST(BodyPix, SegmentationReadsQuantisedMapsAndRolesById) {
  // uint8 body parts with scale 0.5 and zero 128 are (q - 128) * 0.5 before the softmax; with
  // PostProcessorInputs [7, 3] the tensor of id 7 is the heat map, whatever its shape.
  std::vector<uint8_t> q(H * W * P);
  std::vector<float> logits(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    // Since 37 and 256 share no factor, the 144 bytes are all different. For i = 1, q is 37 and
    // the logit is (37 - 128) * 0.5 = -45.5.
    q[i] = static_cast<uint8_t>((i * 37) % 256);
    logits[i] = (float(q[i]) - 128.0f) * 0.5f;
  }
  const json params = {{"POST_PROCESS", json::array({{{"PostProcessorInputs", {7, 3}}}})}};
  QV::BodyPixSegmentationPostprocess seg;
  seg.configure(QV::ModelParamsReadAccess(params));
  std::vector<BasicTensor> inputs;
  // The body parts come first here although the id list puts the heat map first. The roles must
  // follow the ids, not the order of arrival.
  inputs.push_back(tensorMake(QV::QV_UINT8, {1, H, W, P}, q, QV::QuantParams{-1, {{0.5, 128}}}, 3));
  // The heat map is flat, with six values and no grid. That is accepted, since the map's size is
  // read from the body-part tensor.
  inputs.push_back(tensorMake(QV::QV_FLT, {H * W}, heatValues(), {}, 7));
  const json result = seg.forward(inputs);
  EXPECT_TRUE(inputs.empty());
  const std::vector<float> got = floatsOf(result["bodyparts"]["data"].get_binary());
  const std::vector<double> expected = softmaxReference(logits);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], expected[i], 1e-6) << "value " << i;
  EXPECT_EQ(floatsOf(result["heatmaps"]["data"].get_binary()), heatValues());
}

TEST(BodyPix, MalformedOutputsAreRefused) {
  struct Case {
    const char* name;
    // A function instead of a ready vector: the tensors are built when the row runs, and forward
    // may then empty or change them.
    std::function<std::vector<BasicTensor>()> tensors;
    json extra;
    ErrorCode code;
    std::string message;
  };
  const std::vector<std::string> all = {"float_heatmaps", "float_short_offsets", "float_mid_offsets",
                                        "float_segments", "float_part_heatmaps", "float_long_offsets"};
  // Puts one tensor in the place of output i and gives it that output's name. Without the name,
  // the selection would fail first and the checks on shape and type would not be reached.
  auto replaced = [&](size_t i, BasicTensor t) {
    auto outputs = sixOutputs(all);
    t.name = all[i];
    outputs[i] = std::move(t);
    return outputs;
  };
  // Without ids, the last dimension gives a tensor its role: 1 is the heat map, 24 the body parts.
  // A last dimension of 2 is therefore unknown, and two tensors ending in 24 leave the heat map
  // empty. The grid comes from the body-part shape and is checked against the values held: 4 * 2 *
  // 24 = 192 against 144, and 3 * 2 * 1 = 6 against 4. The row without float_segments still has
  // six tensors, so it passes the first count and fails in the selection by name.
  const Case cases[] = {
      {"five outputs",
       [&] {
         auto t = sixOutputs(all);
         t.pop_back();
         return t;
       },
       json::object(), ErrorCode::ExecutionFailed,
       "Condition 'number of input tensors == 6' is not met: number of input tensors is 5"},
      {"no float_segments", [&] { return sixOutputs({"float_heatmaps", "float_short_offsets", "float_mid_offsets",
                                                     "other", "float_part_heatmaps", "float_long_offsets"}); },
       json::object(), ErrorCode::ExecutionFailed,
       "Condition 'number of input tensors == number of expected tensors' is not met: number of input tensors is 1, "
       "number of expected tensors is 2"},
      {"heat map of three dimensions",
       [&] { return replaced(3, tensorMake(QV::QV_FLT, {H, W, 1}, heatValues())); }, json::object(),
       ErrorCode::ExecutionFailed, "Condition 'ishape.size() == 4' is not met: ishape.size() is 3"},
      {"unknown last dimension",
       [&] { return replaced(3, tensorMake(QV::QV_FLT, {1, H, 1, W}, heatValues())); }, json::object(),
       ErrorCode::NotSupported, "DetectionPostprocess: input tensor is unknown"},
      {"two body-part maps",
       [&] { return replaced(3, tensorMake(QV::QV_FLT, {1, H, W, P}, partLogits())); }, json::object(),
       ErrorCode::ExecutionFailed,
       "Condition 'input_heatmap.empty() is false' is not met: input_heatmap.empty() is true"},
      {"body parts beyond the data",
       [&] {
         auto t = sixOutputs(all);
         t[4].shape = {1, H + 1, W, P};
         return t;
       },
       json::object(), ErrorCode::IncorrectValue,
       "BodyPix Postprocessor: the body-part tensor holds 144 values, while its grid of 4 x 2 x 24 needs 192"},
      {"heat map smaller than the body parts",
       [&] { return replaced(3, tensorMake(QV::QV_FLT, {1, H - 1, W, 1}, std::vector<float>((H - 1) * W))); },
       json::object(), ErrorCode::IncorrectValue,
       "BodyPix Postprocessor: the heat map tensor holds 4 values, while its grid of 3 x 2 x 1 needs 6"},
      {"body parts of int16",
       [&] { return replaced(4, tensorMake(QV::QV_INT16, {1, H, W, P}, std::vector<int16_t>(H * W * P))); },
       json::object(), ErrorCode::NotSupported,
       "Tensor 'float_part_heatmaps' is of element type int16, while only float32, uint8 and int32 tensors can be "
       "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pp = PostprocessTest::postprocessorMake(paramsMake(c.extra));
    std::vector<BasicTensor> tensors = c.tensors();
    QVTest::expectRaise([&] { pp->forward(tensors); }, c.code, c.message);
  }

  // The segmentation on its own: two inputs, and two roles when they are given by id.
  QV::BodyPixSegmentationPostprocess seg;
  // One id is given where two roles exist. With a single tensor the count of inputs is checked
  // first and raises; the wrong number of ids shows once two tensors are passed.
  seg.configure(QV::ModelParamsReadAccess(json{{"POST_PROCESS", json::array({{{"PostProcessorInputs", {7}}}})}}));
  std::vector<BasicTensor> one;
  one.push_back(tensorMake(QV::QV_FLT, {1, H, W, 1}, heatValues()));
  QVTest::expectRaise([&] { seg.forward(one); }, ErrorCode::ExecutionFailed,
                      "Condition 'number of input tensors == 2' is not met: number of input tensors is 1");
  std::vector<BasicTensor> two = sixOutputs({"float_segments", "float_part_heatmaps"});
  QVTest::expectRaise([&] { seg.forward(two); }, ErrorCode::IncorrectParameter,
                      "BodyPix Postprocessor: PostProcessorInputs names 1 tensors, while it must name 2 (heat map, "
                      "body parts)");
  // The same object is configured again, and the new id list takes the place of the old one.
  seg.configure(QV::ModelParamsReadAccess(json{{"POST_PROCESS", json::array({{{"PostProcessorInputs", {7, 3}}}})}}));
  two = sixOutputs({"float_segments", "float_part_heatmaps"});
  two[0].id = 7;
  two[1].id = 3;
  // The flat shape still holds all 144 values, but dimensions 1 and 2 are gone, so the map's
  // height and width cannot be known. Both ids are set above so that the roles are found and this
  // check is reached.
  two[1].shape = {H * W * P};
  QVTest::expectRaise([&] { seg.forward(two); }, ErrorCode::IncorrectValue,
                      "BodyPix Postprocessor: the body-part tensor has shape [144], while its dimensions 1 and 2 must "
                      "give the map's size");
}

TEST(BodyPix, SoftmaxLeavesAnEmptyMapAlone) {
  std::vector<float> values = {1.0f, 2.0f};
  // A zero or negative size in either of the first two arguments must return before any value is
  // read or written. The two values stay as they are.
  QV::bodyPartsSoftmax(0, 5, values);
  QV::bodyPartsSoftmax(5, -1, values);
  EXPECT_EQ(values, std::vector<float>({1.0f, 2.0f}));
}

}  // namespace
