// The pre-processor container: steps by InputType, frame size check and output order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qv_model_parameters.h"
#include "qv_preprocess_base.h"
#include "qv_test_errors.h"
#include "qv_test_jpeg.h"

using namespace QV;
using QVTest::bytesTensorMake;
using QVTest::expectRaise;

namespace {

using Params = ModelParams<ModelParamsWriteAccess, 0>;

// Tensor i holds the single byte i and carries id i, so a test can see afterwards whether an
// element was taken out or replaced. A count of 0 gives an empty frame.
std::vector<BasicTensor> frameMake(size_t tensors) {
  std::vector<BasicTensor> frame;
  for (size_t i = 0; i < tensors; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    frame.push_back(bytesTensorMake(&byte, 1, static_cast<int32_t>(i)));
  }
  return frame;
}

// The frame's tensor count comes first and the configured input count second: for 2 and 3 the text
// ends in "2 does not match the number of model inputs 3".
std::string countErrorText(size_t tensors, size_t inputs) {
  return "Preprocessor: the number of elements in the input frame data " + std::to_string(tensors) +
         " does not match the number of model inputs " + std::to_string(inputs);
}

}  // namespace

// The count must match exactly, so the cases miss it from both sides: 0 for 1 and 2 for 3 are too
// few, 1 for 0 and 3 for 2 are too many.
TEST(Preprocess, FrameMustHoldOneTensorPerInput) {
  struct Case {
    std::string config;
    size_t tensors;
    size_t inputs;
  } cases[] = {
      {"{}", 0, 1},  // no PRE_PROCESS section: one image step
      {"{\"PRE_PROCESS\": []}", 1, 0},
      {"{\"PRE_PROCESS\": [{}, {}, {}]}", 2, 3},
      {"{\"PRE_PROCESS\": [{}, {}]}", 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Preprocess preprocess(Params(c.config));
    std::vector<BasicTensor> frame = frameMake(c.tensors);
    // std::move is just a cast, so the frame can still be read after the failure, provided the
    // count is compared before a step takes its tensor.
    expectRaise([&] { preprocess.forward(std::move(frame)); }, ErrorCode::IncorrectParameter,
                countErrorText(c.tensors, c.inputs));
    // Nothing was processed: the frame is as it was.
    for (size_t i = 0; i < frame.size(); ++i) {
      EXPECT_EQ(frame[i].idGet(), static_cast<int32_t>(i));
      EXPECT_EQ(frame[i].byteSizeGet(), 1u);
    }
  }

  // A present but empty array means no inputs, unlike an absent section, which means one. An empty
  // frame then matches and gives an empty result.
  Preprocess none(Params("{\"PRE_PROCESS\": []}"));
  EXPECT_TRUE(none.forward({}).empty());
}

// The name is compared as a whole and with its case, so "image" and "Image " with a trailing blank
// are both refused. The message quotes the name as it was written.
TEST(Preprocess, InputTypeNamesTheStepExactly) {
  struct Case {
    std::string type;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"image", ErrorCode::IncorrectParameter, "Preprocessor: unknown input type 'image'"},
      {"Image ", ErrorCode::IncorrectParameter, "Preprocessor: unknown input type 'Image '"},
      {"", ErrorCode::IncorrectParameter, "Preprocessor: unknown input type ''"},
      {"audio", ErrorCode::IncorrectParameter, "Preprocessor: unknown input type 'audio'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The unknown type is the second input: the first step built before it goes with it.
    expectRaise(
        [&] {
          // The first entry is complete and valid, so the error can come from the second alone. It
          // is raised while the container is constructed, before a frame is passed.
          Preprocess preprocess(Params("{\"PRE_PROCESS\": [{\"InputType\": \"Tensor\", \"InputShape\": [1]}, "
                                       "{\"InputType\": \"" + c.type + "\"}]}"));
        },
        c.code, c.message);
  }
}

TEST(Preprocess, FailingConfigurationOfALaterStepLeavesNoContainer) {
  expectRaise(
      [] {
        // The second entry names no InputType and is handled as an image, which is why the image
        // format error appears. Since the exception leaves the constructor, no destructor runs for
        // the container itself, and the prompt step already built has to be released by its
        // members.
        Preprocess preprocess(Params("{\"PRE_PROCESS\": [{\"InputType\": \"Prompt\"}, {\"InputImgFmt\": \"PNG\"}]}"));
      },
      ErrorCode::IncorrectParameter, "Unknown image format PNG");
}

// One step of each kind gets an input of its own kind. The ids 10, 0 and 12 and the three
// different shapes show which step made which output.
TEST(Preprocess, OutputsFollowTheInputOrder) {
  const std::vector<uint8_t> jpeg = QVTest::jpegPatternFile(2, 2);
  Preprocess preprocess(Params(
      "{\"PRE_PROCESS\": ["
      "{\"InputType\": \"Prompt\"},"
      "{\"InputType\": \"Image\", \"InputH\": 2, \"InputW\": 2, \"InputC\": 3, \"InputQuantEn\": true},"
      "{\"InputType\": \"Tensor\", \"InputShape\": [2, 2], \"InputRawDataType\": \"QV_INT16\"}]}"));
  // These are 13 characters, and the output shape {13} counts them without a terminating zero.
  const std::string prompt = "What is this?";
  const int16_t values[4] = {-1, 2, -3, 4};
  std::vector<BasicTensor> frame;
  frame.push_back(bytesTensorMake(prompt.data(), prompt.size(), 10, "prompt"));
  frame.push_back(bytesTensorMake(jpeg));
  frame.push_back(bytesTensorMake(values, sizeof(values), 12, "tensor"));

  const std::vector<BasicTensor> outputs = preprocess.forward(std::move(frame));
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0].idGet(), 10);
  EXPECT_EQ(outputs[0].shape, std::vector<size_t>{13});
  EXPECT_EQ(outputs[1].idGet(), 0);  // a decoded JPEG
  EXPECT_EQ(outputs[1].shape, (std::vector<size_t>{1, 2, 2, 3}));
  EXPECT_EQ(outputs[2].idGet(), 12);
  EXPECT_EQ(outputs[2].shape, (std::vector<size_t>{2, 2}));
  // The typed access gives null when the element type differs, so this also checks that the raw
  // bytes became int16. It has to stop the test before the 8 bytes are compared.
  ASSERT_NE(outputs[2].dataGet<int16_t>(), nullptr);
  EXPECT_EQ(0, std::memcmp(outputs[2].data, values, sizeof(values)));
}
