// The tensor and prompt steps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qv_model_parameters.h"
#include "qv_preprocess_tensor.h"
#include "qv_test_errors.h"
#include "qv_test_jpeg.h"

using namespace QV;
using QVTest::bytesTensorMake;
using QVTest::expectRaise;

namespace {

using Params = ModelParams<ModelParamsWriteAccess, 0>;

// Couples a step with the parameters it was configured from. Configuration runs in the
// constructor, so a bad entry raises there and the error tests need no input tensor. params is
// declared before step, so it is built first and destroyed last.
template <typename Step>
struct StepUnderTest {
  // otherSections is raw JSON for sections beside PRE_PROCESS, and its separating comma is added
  // only when it is not empty, which keeps the document valid in both cases.
  explicit StepUnderTest(const std::string& entry, const std::string& otherSections = "")
      : params("{\"PRE_PROCESS\": [" + entry + "]" + (otherSections.empty() ? "" : ", " + otherSections) + "}") {
    step.configure(params, 0);
  }
  BasicTensor run(BasicTensor&& input) {
    std::vector<BasicTensor> outputs = step.forward(std::move(input));
    EXPECT_EQ(outputs.size(), 1u);
    // at() throws when the step returned nothing, because the EXPECT above reports a wrong count
    // but does not stop.
    return std::move(outputs.at(0));
  }
  Params params;
  Step step;
};

// The values go in as plain bytes, whatever T is: two floats make a QV_UINT8 tensor of shape 8.
// The step under test has to give them their type and shape from its configuration.
template <typename T>
BasicTensor valuesTensorMake(const std::vector<T>& values, int32_t id = 4, const std::string& name = "t") {
  return bytesTensorMake(values.data(), values.size() * sizeof(T), id, name);
}

template <typename T>
std::vector<T> tensorValuesOf(const BasicTensor& tensor) {
  const T* data = tensor.dataGet<T>();
  EXPECT_NE(data, nullptr) << "element type is " << tensor.typeName();
  // A tensor of another element type yields an empty vector, so the caller's comparison fails
  // without reading through null.
  return data ? std::vector<T>(data, data + tensor.linearSize) : std::vector<T>();
}

// Expects one scale and zero point for the whole tensor, with axis -1. The ASSERT on the entry
// count guards the indexing below it, and it leaves only this helper, so the calling test carries
// on.
void tensorQuantizationExpect(const BasicTensor& tensor, double scale, int64_t zero) {
  EXPECT_EQ(tensor.quantization.axis, -1);
  ASSERT_EQ(tensor.quantization.entries.size(), 1u);
  EXPECT_EQ(tensor.quantization.entries[0].scale, scale);
  EXPECT_EQ(tensor.quantization.entries[0].zero, zero);
}

}  // namespace

TEST(TensorPreprocess, ShapeFromInputShapeOrThePositiveDimensions) {
  // Each shape multiplies out to 80 elements, so one 80-byte input serves all cases. Dimensions of
  // 0 are dropped (1, 0, 0, 80 gives 1x80), an empty InputShape counts as absent, and the model
  // section supplies the dimensions when the entry has none.
  struct Case {
    std::string entry;
    std::string sections;
    std::vector<size_t> shape;
  } cases[] = {
      {"{\"InputN\": 1, \"InputH\": 0, \"InputW\": 0, \"InputC\": 80}", "", {1, 80}},
      {"{\"InputShape\": [2, 5, 8]}", "", {2, 5, 8}},
      {"{\"InputShape\": [], \"InputW\": 80}", "", {80}},
      {"{}", "\"MODEL_PARAMETERS\": [{\"ModelInputN\": 4, \"ModelInputC\": 20}]", {4, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    StepUnderTest<TensorPreprocess> tensor(c.entry, c.sections);
    const BasicTensor out = tensor.run(valuesTensorMake(std::vector<uint8_t>(80, 9)));
    EXPECT_EQ(out.shape, c.shape);
    EXPECT_EQ(out.typeGet(), QV_FLT);
    EXPECT_EQ(out.idGet(), 4);
    EXPECT_EQ(out.name, "t");
    // Without quantisation keys a byte of 9 becomes 9.0f, so the defaults amount to scale 1 and
    // offset 0.
    EXPECT_EQ(tensorValuesOf<float>(out), std::vector<float>(80, 9.0f));
  }
}

TEST(TensorPreprocess, ConfigurationErrors) {
  struct Case {
    std::string entry;
    std::string message;
  } cases[] = {
      {"{}", "Preprocessor: input tensor shape must have at least 1 dimension. Please specify InputShape or at least "
             "one InputN/H/W/C model parameter"},
      {"{\"InputN\": 0, \"InputH\": 0}", "Preprocessor: input tensor shape must have at least 1 dimension. Please "
                                         "specify InputShape or at least one InputN/H/W/C model parameter"},
      {"{\"InputShape\": [4], \"InputRawDataType\": \"QV_FLOAT\"}",
       "Tensor Preprocessor: tensor data type not supported: QV_FLOAT"},
      {"{\"InputShape\": [4], \"InputImgRawDataType\": \"QV_UNDEFINED\"}",
       "Tensor Preprocessor: tensor data type not supported: QV_UNDEFINED"},
      // Quantising divides by the scale.
      {"{\"InputShape\": [4], \"InputRawDataType\": \"QV_FLT\", \"InputQuantEn\": true, \"InputQuantScale\": 0}",
       "Tensor Preprocessor: InputQuantScale must not be 0 when a float tensor is quantized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Building the object is enough to raise, so these mistakes surface at configuration and not
    // with the first tensor.
    expectRaise([&] { StepUnderTest<TensorPreprocess> tensor(c.entry); }, ErrorCode::IncorrectParameter, c.message);
  }
}

TEST(TensorPreprocess, ConversionBetweenFloatAndBytes) {
  {
    StepUnderTest<TensorPreprocess> tensor("{\"InputShape\": [2], \"InputQuantScale\": 0.5, \"InputQuantOffset\": 10}");
    const BasicTensor out = tensor.run(valuesTensorMake<uint8_t>({10, 20}));
    EXPECT_EQ(out.typeGet(), QV_FLT);
    // Dequantising is (value - offset) * scale: (10 - 10) * 0.5 = 0 and (20 - 10) * 0.5 = 5.
    EXPECT_EQ(tensorValuesOf<float>(out), (std::vector<float>{0.0f, 5.0f}));
    tensorQuantizationExpect(out, 0.5, 10);
  }
  {
    StepUnderTest<TensorPreprocess> tensor("{\"InputShape\": [1, 5], \"InputRawDataType\": \"QV_FLT\", "
                                           "\"InputQuantEn\": true, \"InputQuantScale\": 0.5, "
                                           "\"InputQuantOffset\": 3.7}");
    const BasicTensor out = tensor.run(valuesTensorMake<float>({1.0f, -1.0f, 1.25f, 200.0f, -5.0f}, 8, "f"));
    EXPECT_EQ(out.typeGet(), QV_UINT8);
    EXPECT_EQ(out.idGet(), 8);
    EXPECT_EQ(out.name, "f");
    EXPECT_EQ(out.shape, (std::vector<size_t>{1, 5}));
    // Quantising is value / scale + offset, with the offset 3.7 cut to 3 first. 1.0 gives 2 + 3 =
    // 5 and -1.0 gives 1; 1.25 gives 5.5, which comes out as 5, where an uncut offset would give
    // 6.2. 200 gives 403 and -5 gives -7, which are held to 255 and 0.
    EXPECT_EQ(tensorValuesOf<uint8_t>(out), (std::vector<uint8_t>{5, 1, 5, 255, 0}));
    tensorQuantizationExpect(out, 0.5, 3);
  }
  {
    // The older keys, through the fall-backs, and ModelQuantEn of the model section.
    StepUnderTest<TensorPreprocess> tensor("{\"InputShape\": [3], \"InputImgRawDataType\": \"QV_FLT\", "
                                           "\"InputImgQuantScale\": 0.25, \"InputImgQuantOffset\": -2}",
                                           "\"MODEL_PARAMETERS\": [{\"ModelQuantEn\": true}]");
    const BasicTensor out = tensor.run(valuesTensorMake<float>({1.0f, 0.625f, 64.0f}));
    // 1.0 gives 4 - 2 = 2 and 0.625 gives 2.5 - 2 = 0.5, stored as 0. 64 gives 256 - 2 = 254,
    // which shows that the range is applied after the offset; limiting 256 to 255 first would give
    // 253.
    EXPECT_EQ(tensorValuesOf<uint8_t>(out), (std::vector<uint8_t>{2, 0, 254}));
    tensorQuantizationExpect(out, 0.25, -2);
  }
  {
    // A dequantising input with a zero scale needs no division: all values become 0.
    StepUnderTest<TensorPreprocess> tensor("{\"InputShape\": [2], \"InputQuantScale\": 0}");
    EXPECT_EQ(tensorValuesOf<float>(tensor.run(valuesTensorMake<uint8_t>({7, 250}))), (std::vector<float>{0.0f, 0.0f}));
  }
}

TEST(TensorPreprocess, SameTypeKeepsItsValues) {
  {
    StepUnderTest<TensorPreprocess> tensor("{\"InputShape\": [2, 2], \"InputRawDataType\": \"QV_INT16\", "
                                           "\"InputQuantEn\": true, \"InputQuantScale\": 0.125, "
                                           "\"InputQuantOffset\": 6.9}");
    const BasicTensor out = tensor.run(valuesTensorMake<int16_t>({-300, 2, 3, 30000}));
    EXPECT_EQ(out.typeGet(), QV_INT16);
    EXPECT_EQ(out.shape, (std::vector<size_t>{2, 2}));
    // Quantisation is enabled, yet the integers pass through unchanged and the scale and offset
    // are only recorded on the tensor. -300 and 30000 do not fit in a byte, so a detour through
    // uint8 would alter them.
    EXPECT_EQ(tensorValuesOf<int16_t>(out), (std::vector<int16_t>{-300, 2, 3, 30000}));
    tensorQuantizationExpect(out, 0.125, 6);
  }
  {
    StepUnderTest<TensorPreprocess> tensor("{\"InputShape\": [2], \"InputRawDataType\": \"QV_UINT8\", "
                                           "\"InputQuantEn\": true}");
    const BasicTensor out = tensor.run(valuesTensorMake<uint8_t>({1, 255}));
    EXPECT_EQ(tensorValuesOf<uint8_t>(out), (std::vector<uint8_t>{1, 255}));
    // With no scale or offset in the entry, the recorded parameters are the defaults 1 and 0.
    tensorQuantizationExpect(out, 1.0, 0);
  }
}

TEST(TensorPreprocess, WrongByteSizeFailsAndTheStepStaysUsable) {
  StepUnderTest<TensorPreprocess> tensor("{\"InputShape\": [1, 3], \"InputRawDataType\": \"QV_FLT\"}");
  // Two floats are 8 bytes and the shape 1x3 needs 12. The configuration itself is valid, so the
  // error comes from running the step.
  expectRaise([&] { tensor.run(valuesTensorMake<float>({1.0f, 2.0f})); }, ErrorCode::IncorrectParameter,
              "Cannot reshape the tensor: incompatible linear sizes. Original linear size of shape 8 of type QV_UINT8 "
              "is 8, while the linear size after reshaping to shape 1x3 of type QV_FLT is 12");
  // The same object runs again with the right size, so the failed call must not have left it half
  // changed.
  EXPECT_EQ(tensorValuesOf<float>(tensor.run(valuesTensorMake<float>({1.0f, 2.0f, 3.0f}))),
            (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

TEST(PromptPreprocess, BytesBecomeAFlatTensor) {
  const std::string prompt = "Describe this";
  {
    StepUnderTest<PromptPreprocess> step("{\"InputType\": \"Prompt\"}");
    const BasicTensor out = step.run(bytesTensorMake(prompt.data(), prompt.size(), 3, "p"));
    // The shape is the prompt's byte count, 13, and no InputShape is needed to get it.
    EXPECT_EQ(out.shape, std::vector<size_t>{13});
    EXPECT_EQ(out.typeGet(), QV_UINT8);
    EXPECT_EQ(out.idGet(), 3);
    // The length is passed explicitly because the tensor holds just the prompt's bytes, with no
    // terminator to rely on.
    EXPECT_EQ(std::string(static_cast<const char*>(out.data), out.byteSizeGet()), prompt);
  }
  {
    // Any input shape and type: only the bytes count.
    StepUnderTest<PromptPreprocess> step("{\"InputRawDataType\": \"QV_INT8\"}");
    // Four floats take 16 bytes, so the result is 16 elements of QV_INT8. The input is never
    // filled, which is why only shape and type are checked.
    BasicTensor input(1, "", {2, 2}, QV_FLT, QuantParams());
    const BasicTensor out = step.run(std::move(input));
    EXPECT_EQ(out.shape, std::vector<size_t>{16});
    EXPECT_EQ(out.typeGet(), QV_INT8);
  }
  // Only the two one-byte types are accepted in this test. Wider types, the undefined type and an
  // unknown name such as uint8 are refused alike, with the configured text repeated in the
  // message.
  for (const char* type : {"QV_FLT", "QV_UINT16", "QV_UNDEFINED", "uint8"}) {
    SCOPED_TRACE(type);
    expectRaise([&] { StepUnderTest<PromptPreprocess> step(std::string("{\"InputRawDataType\": \"") + type + "\"}"); },
                ErrorCode::IncorrectParameter,
                std::string("Prompt Preprocessor: tensor data type not supported: ") + type);
  }
}
