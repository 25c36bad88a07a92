// The tensor-record post-processors: every element type dequantised to float, per-channel
// parameters, records of tensors as they came, and the null post-processor.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "postprocess_test_support.h"
#include "qv_model_parameters.h"
#include "qv_postprocess_dequantize.h"
#include "qv_postprocess_factory.h"
#include "qv_result_records.h"
#include "qv_test_errors.h"

using PostprocessTest::floatsOf;
using Params = QV::ModelParams<QV::ModelParamsWriteAccess, 0>;
using PostprocessTest::tensorMake;

namespace {

// Wraps the type name in a one-entry POST_PROCESS list and lets the factory choose the class. The
// parameters are local and gone when this returns, so the tests rely on a post-processor that no
// longer needs them once it is created.
std::unique_ptr<QV::Postprocess> postprocessorOfType(const std::string& type) {
  Params params(nlohmann::json{{"POST_PROCESS", {{{"OutputPostprocessType", type}}}}}.dump());
  return QV::postprocessorCreate(params);
}

// One entry with axis -1 covers the whole tensor; with a real axis there is one entry for each
// index along that dimension.
QV::QuantParams quantMake(int32_t axis, std::vector<QV::QuantScaleZero> entries) {
  QV::QuantParams quant;
  quant.axis = axis;
  quant.entries = std::move(entries);
  return quant;
}

// Casts one list of doubles to T, so a single expectation can serve all element types. The values
// must therefore be small non-negative integers, exact in uint8 as well as in double. The fixed id
// 4 and name "logits" are what the caller looks for in the record.
template <typename T>
QV::BasicTensor tensorOf(QV::QVType type, const std::vector<double>& values, const QV::QuantParams& quant) {
  std::vector<T> typed;
  for (double v : values)
    typed.push_back(static_cast<T>(v));
  return tensorMake<T>(type, {1, values.size()}, typed, quant, 4, "logits");
}

}  // namespace

TEST(DequantizePostprocess, EveryElementTypeBecomesFloat) {
  // Expected value is (q - 2) * 0.5, so 10 gives 4 and 0 gives -1. The 0 matters for the unsigned
  // types, where subtracting the zero point in the element's own type would wrap round instead of
  // going negative.
  const QV::QuantParams quant = quantMake(-1, {{0.5, 2}});
  const std::vector<double> values = {2, 4, 10, 0};
  const std::vector<float> expected = {0.0f, 1.0f, 4.0f, -1.0f};
  std::vector<QV::BasicTensor> outputs;
  outputs.push_back(tensorOf<uint8_t>(QV::QV_UINT8, values, quant));
  outputs.push_back(tensorOf<int8_t>(QV::QV_INT8, values, quant));
  outputs.push_back(tensorOf<uint16_t>(QV::QV_UINT16, values, quant));
  outputs.push_back(tensorOf<int16_t>(QV::QV_INT16, values, quant));
  outputs.push_back(tensorOf<int32_t>(QV::QV_INT32, values, quant));
  outputs.push_back(tensorOf<uint32_t>(QV::QV_UINT32, values, quant));
  outputs.push_back(tensorOf<int64_t>(QV::QV_INT64, values, quant));
  outputs.push_back(tensorOf<uint64_t>(QV::QV_UINT64, values, quant));
  outputs.push_back(tensorOf<float>(QV::QV_FLT, values, quant));
  outputs.push_back(tensorOf<double>(QV::QV_DBL, values, quant));
  // Taken before the run, because forward gets the list itself and not a copy.
  const size_t count = outputs.size();

  const nlohmann::json result = postprocessorOfType("Dequantization")->forward(outputs);
  // These two stop the test on failure, since indexing a constant JSON array past its end is
  // undefined.
  ASSERT_TRUE(result.is_array());
  ASSERT_EQ(result.size(), count);
  for (size_t k = 0; k < count; ++k) {
    const nlohmann::json& record = result[k];
    EXPECT_EQ(record.at("type"), "QV_FLT") << "tensor " << k;
    EXPECT_EQ(record.at("size"), 4u) << "tensor " << k;
    EXPECT_EQ(record.at("id"), 4) << "tensor " << k;
    EXPECT_EQ(record.at("name"), "logits") << "tensor " << k;
    EXPECT_EQ(record.at("shape"), nlohmann::json({1, 4})) << "tensor " << k;
    // A float tensor is dequantised too: the parameters are not the identity here.
    EXPECT_EQ(floatsOf(record.at("data").get_binary()), expected) << "tensor " << k;
    // The record keeps the parameters of the input although its data are already float, so a
    // reader must not apply them a second time.
    EXPECT_EQ(record.at("quantization"), nlohmann::json({{"axis", -1}, {"scale", {0.5}}, {"zero", {2}}}))
        << "tensor " << k;
  }
}

TEST(DequantizePostprocess, PerChannelParameters) {
  std::vector<QV::BasicTensor> outputs;
  // Axis 1 has two indices of three values each. The first three use scale 1 and zero 10, giving
  // 0, 1, 2; the last three use scale 2 and zero 11, so 10 becomes (10 - 11) * 2 = -2.
  outputs.push_back(tensorMake<uint8_t>(QV::QV_UINT8, {1, 2, 3}, {10, 11, 12, 10, 11, 12},
                                        quantMake(1, {{1.0, 10}, {2.0, 11}})));
  const nlohmann::json result = postprocessorOfType("Dequantization")->forward(outputs);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(floatsOf(result[0].at("data").get_binary()), (std::vector<float>{0, 1, 2, -2, 0, 2}));
}

TEST(DequantizePostprocess, DefaultParametersKeepFloatValues) {
  std::vector<QV::BasicTensor> outputs;
  // No parameters are passed, so the defaults must act as scale 1 and zero 0. All three values are
  // exact in float, which allows comparison without a tolerance.
  outputs.push_back(tensorMake<float>(QV::QV_FLT, {3}, {1.25f, -7.5f, 3e8f}));
  const nlohmann::json result = postprocessorOfType("Dequantization")->forward(outputs);
  EXPECT_EQ(floatsOf(result.at(0).at("data").get_binary()), (std::vector<float>{1.25f, -7.5f, 3e8f}));
}

TEST(DequantizePostprocess, TensorWithoutElementTypeRaises) {
  // The sound tensor comes first, so the refusal has to come from the second element and not from
  // a check of the first alone.
  std::vector<QV::BasicTensor> outputs;
  outputs.push_back(tensorMake<uint8_t>(QV::QV_UINT8, {1}, {3}));
  outputs.emplace_back();
  const auto postprocessor = postprocessorOfType("Dequantization");
  QVTest::expectRaise([&] { postprocessor->forward(outputs); }, QV::ErrorCode::NotSupported,
                      "Dequantize Postprocessor: not supported input tensor data type void");
}

TEST(ListPostprocessors, NoOutputsGiveNull) {
  // Both list types answer an empty input with null, not with an empty array as the "Null" type
  // does.
  for (const char* type : {"Dequantization", "None"}) {
    std::vector<QV::BasicTensor> none;
    EXPECT_TRUE(postprocessorOfType(type)->forward(none).is_null()) << type;
  }
}

TEST(PassThroughPostprocess, RecordsEveryTensorAsItCame) {
  std::vector<QV::BasicTensor> outputs;
  outputs.push_back(tensorMake<uint8_t>(QV::QV_UINT8, {1, 2}, {200, 7}, quantMake(-1, {{0.5, 2}}), 1, "first"));
  outputs.push_back(tensorMake<int32_t>(QV::QV_INT32, {1}, {-9}, QV::QuantParams(), 2, "second"));
  // A tensor without an element type is recorded here, while "Dequantization" raises on it.
  outputs.emplace_back();
  // Built before the run, so a change that forward made to the tensors would show up as a
  // difference.
  const nlohmann::json expected =
      nlohmann::json::array({QV::tensorToJson(outputs[0]), QV::tensorToJson(outputs[1]), QV::tensorToJson(outputs[2])});

  const nlohmann::json result = postprocessorOfType("None")->forward(outputs);
  EXPECT_EQ(result, expected);
  // The raw bytes stay: dequantised with scale 0.5 and zero 2 they would be 99 and 2.5.
  EXPECT_EQ(result[0].at("data").get_binary(), (std::vector<uint8_t>{200, 7}));
  EXPECT_EQ(result[0].at("type"), "QV_UINT8");
  EXPECT_EQ(outputs[0].typeGet(), QV::QV_UINT8);
}

TEST(NullPostprocess, AlwaysTheEmptyArray) {
  const auto postprocessor = postprocessorOfType("Null");
  std::vector<QV::BasicTensor> none;
  EXPECT_EQ(postprocessor->forward(none), nlohmann::json::array());
  // A real tensor must make no difference to the result.
  std::vector<QV::BasicTensor> some;
  some.push_back(tensorMake<float>(QV::QV_FLT, {1}, {1.0f}));
  EXPECT_EQ(postprocessor->forward(some), nlohmann::json::array());
}
