// The audio step: pipeline choice, waveform conversion of every sample type, the spectral
// building blocks against a direct DFT, floor values of silence, quantisation, and the
// configuration and frame errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qv_audio_fft.h"
#include "qv_audio_spectrogram.h"
#include "qv_model_parameters.h"
#include "qv_preprocess_base.h"
#include "qv_test_errors.h"

using namespace QV;
using QVTest::expectRaise;

namespace {

using Params = ModelParams<ModelParamsWriteAccess, 0>;

// A PRE_PROCESS entry of type Audio with the given members added.
Params audioParams(const nlohmann::json& entry) {
  // The entry is copied because the parameter is const. InputType is set last, so it overrides
  // whatever type the caller gave. The explicit json::array call makes PRE_PROCESS a list with
  // exactly one step in it.
  nlohmann::json e = entry;
  e["InputType"] = "Audio";
  return Params(nlohmann::json{{"PRE_PROCESS", nlohmann::json::array({e})}});
}

// The tensor is one-dimensional and its declared type comes from T, not from the InputRawDataType
// of the configuration. A test can therefore feed bytes to a step configured for int16. The copy
// length is samples.size() * sizeof(T), so 15600 int16 samples give 31200 bytes.
template <typename T>
BasicTensor samplesTensor(const std::vector<T>& samples, int32_t id = 7, const std::string& name = "wave") {
  BasicTensor t(id, name, {samples.size()}, QVTypeOf<T>::value, QuantParams());
  std::memcpy(t.data, samples.data(), samples.size() * sizeof(T));
  return t;
}

// Sends a single tensor through the step as a one-tensor frame. The input is moved in, so the
// caller needs a new tensor for every call. EXPECT_EQ only records a wrong output count; with an
// empty result it is out.at(0) that stops the test, by throwing. The std::move on the return is
// needed because at() yields a reference, from which the tensor would otherwise be copied.
BasicTensor runOne(Preprocess& p, BasicTensor&& in) {
  std::vector<BasicTensor> frame;
  frame.push_back(std::move(in));
  std::vector<BasicTensor> out = p.forward(std::move(frame));
  EXPECT_EQ(out.size(), 1u);
  return std::move(out.at(0));
}

// Copies the values out, so the result outlives the tensor and a temporary may be passed. A null
// pointer records a failure and gives an empty vector; loops over that vector then check nothing,
// but the test has already failed.
std::vector<float> audioFloats(const BasicTensor& t) {
  const float* p = t.dataGet<float>();
  EXPECT_NE(p, nullptr);
  return p ? std::vector<float>(p, p + t.linearSize) : std::vector<float>();
}

// The phase step assumes 16000 samples per second whatever rate the step under test is configured
// with. For 1000 Hz, sample 4 is at sin(pi/2), which gives the full amplitude of 0.5.
std::vector<float> sine(size_t n, double hz, double amplitude = 0.5) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / 16000.0));
  return x;
}

// The classic pipeline adds 0.001 or an equivalent floor before its natural logarithm, so all-zero
// input gives this finite number in every band rather than minus infinity.
constexpr float kClassicSilence = -6.9077554f;  // ln(0.001)

}  // namespace

// The cases vary one thing at a time around frame 400, hop 160 and a dimension of 80 or 128.
// Changing the frame to 512 or the hop to 161 is enough to get the classic result even with a
// width of 80, and widths of 64 and 100 get it with the default frame and hop.
TEST(AudioPreprocess, PipelineIsChosenFromTheFrameGeometry) {
  // Silence tells the pipelines apart: the classic one gives ln(0.001), the Whisper one -1.5.
  struct Case {
    const char* name;
    nlohmann::json entry;
    std::vector<size_t> shape;
    // Expected value of every output element. With the two constants more than 5 apart and a
    // tolerance of 1e-5, the wrong pipeline cannot pass by accident.
    float silence;
  } cases[] = {
      {"whisper defaults, W 80",
       {{"InputN", 1}, {"InputH", 10}, {"InputW", 80}, {"InputC", 1}, {"InputTensorLayout", "NHWC"}},
       {1, 10, 80, 1}, -1.5f},
      {"whisper, C 128", {{"InputN", 1}, {"InputH", 5}, {"InputW", 1}, {"InputC", 128}, {"InputTensorLayout", "NCHW"}},
       {1, 5, 1, 128}, -1.5f},
      {"frame 512 is classic", {{"InputFrameSize", 512}, {"InputH", 10}, {"InputW", 80}}, {1, 10, 80, 1},
       kClassicSilence},
      {"hop 161 is classic", {{"InputFrameHopStepSize", 161}, {"InputH", 10}, {"InputW", 80}}, {1, 10, 80, 1},
       kClassicSilence},
      {"no mel-like dimension", {{"InputH", 96}, {"InputW", 64}}, {1, 96, 64, 1}, kClassicSilence},
      {"H 3000 W 100", {{"InputH", 90}, {"InputW", 100}, {"InputC", 1}}, {1, 90, 100, 1}, kClassicSilence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json entry = c.entry;
    entry["InputRawDataType"] = "QV_FLT";
    Preprocess p(audioParams(entry));
    // 15600 zeros match the waveform size that applies when InputWaveformSize is not given. The id
    // and name checked below are the defaults of samplesTensor, which shows that the step carries
    // them from input to output.
    BasicTensor out = runOne(p, samplesTensor(std::vector<float>(15600, 0.0f)));
    EXPECT_EQ(out.shape, c.shape);
    EXPECT_EQ(out.id, 7);
    EXPECT_EQ(out.name, "wave");
    // ASSERT_NEAR returns from the whole test at the first bad value, so later cases do not run
    // after a failure here. That keeps one wrong pipeline from printing hundreds of messages.
    for (const float v : audioFloats(out)) ASSERT_NEAR(v, c.silence, 1e-5f);
  }
}

namespace {

// Output of a one-frame classic pipeline for a waveform of 400 samples of type T.
template <typename T>
std::vector<float> classicOf(const std::vector<T>& samples, const char* typeName) {
  // With the waveform size set to the sample count, 400 samples fill one frame of 400 and leave
  // nothing over, so InputH must be 1. The declared type name and T have to agree, since the step
  // reads the bytes as typeName says.
  Preprocess p(audioParams({{"InputRawDataType", typeName}, {"InputWaveformSize", samples.size()}, {"InputH", 1},
                            {"InputW", 64}}));
  return audioFloats(runOne(p, samplesTensor(samples)));
}

// 400 samples cycling through `pattern`.
template <typename T>
std::vector<T> cycle(const std::vector<T>& pattern) {
  // The length matches the one frame that classicOf asks for. A pattern of four values repeats 100
  // times, so every listed extreme reaches the features.
  std::vector<T> out(400);
  for (size_t i = 0; i < out.size(); ++i) out[i] = pattern[i % pattern.size()];
  return out;
}

}  // namespace

// The converted waveform cannot be read from outside the step, so the test compares features. Each
// integer pattern is run once in its own type and once as the floats it should become; if the
// conversion is right, both runs compute on the same numbers.
TEST(AudioPreprocess, EverySampleTypeIsScaledToTheFloatWaveform) {
  // The same pipeline fed the expected floats directly must give bit-identical features.
  auto expectSame = [](const std::vector<float>& got, const std::vector<float>& expectedWave) {
    // Vector equality compares the floats exactly, with no tolerance. The expected waves therefore
    // have to be written with the same rounding as the conversion, for instance as a product with
    // a reciprocal rather than as a quotient.
    EXPECT_EQ(got, classicOf(cycle(expectedWave), "QV_FLT"));
  };
  // Signed 16-bit samples are scaled by 1/32767, so the positive end is exactly 1 while -32768
  // becomes -1.0000305. The result is not clamped to -1.
  expectSame(classicOf(cycle<int16_t>({32767, -32768, 0, 1000}), "QV_INT16"),
             {1.0f, -1.0000305f, 0.0f, 1000.0f * (1.0f / 32767.0f)});
  // Unsigned bytes are centred on 128 and divided by 128: 255 gives 127/128 = 0.9921875 and 200
  // gives 72/128 = 0.5625.
  expectSame(classicOf(cycle<uint8_t>({0, 128, 255, 200}), "QV_UINT8"), {-1.0f, 0.0f, 0.9921875f, 0.5625f});
  // Signed bytes use 1/127, in the same way as the 16-bit case, so -128 ends slightly below -1.
  expectSame(classicOf(cycle<int8_t>({-128, 127, 0, 64}), "QV_INT8"),
             {-128.0f * (1.0f / 127.0f), 1.0f, 0.0f, 64.0f * (1.0f / 127.0f)});
  // Here the centre and the divisor are both 32768: 49152 gives 16384/32768 = 0.5, and the top
  // value stays just under 1.
  expectSame(classicOf(cycle<uint16_t>({65535, 0, 32768, 49152}), "QV_UINT16"),
             {0.99996948f, -1.0f, 0.0f, 0.5f});
  // 32-bit samples are divided by 2^31, unlike the narrower signed types, so INT32_MIN gives
  // exactly -1 and 2^30 gives 0.5. The chosen values are zero or powers of two, which float holds
  // without rounding.
  expectSame(classicOf(cycle<int32_t>({INT32_MIN, 1 << 30, 0, -(1 << 29)}), "QV_INT32"), {-1.0f, 0.5f, 0.0f, -0.25f});
  // The midpoint 2^31 is the zero level: 3 * 2^30 lies 2^30 above it and gives 0.5, and 2^30 lies
  // as far below it and gives -0.5.
  expectSame(classicOf(cycle<uint32_t>({0u, 3u << 30, 1u << 31, 1u << 30}), "QV_UINT32"),
             {-1.0f, 0.5f, 0.0f, -0.5f});
  // The divisor is 2^63, so 2^62 gives 0.5 and -2^61 gives -0.25. The casts to int64_t are needed
  // because shifting a plain int by 62 would be undefined.
  expectSame(classicOf(cycle<int64_t>({INT64_MIN, int64_t(1) << 62, 0, -(int64_t(1) << 61)}), "QV_INT64"),
             {-1.0f, 0.5f, 0.0f, -0.25f});
  // The centre is 2^63, which does not fit a signed 64-bit integer; the ull suffixes keep the
  // shifts unsigned and wide enough.
  expectSame(classicOf(cycle<uint64_t>({0ull, 3ull << 62, 1ull << 63, 1ull << 62}), "QV_UINT64"),
             {-1.0f, 0.5f, 0.0f, -0.5f});
  // Floating samples are taken as they are, not scaled.
  expectSame(classicOf(cycle<double>({3.5, -0.25, 0.0, 1e-3}), "QV_DBL"), {3.5f, -0.25f, 0.0f, 1e-3f});
}

// The step expects 15600 int16 samples, or 31200 bytes, and gets a tensor declared as uint8 with
// 31200 elements. It is accepted because only the byte count has to match. The output has 1 +
// (15600 - 400) / 160 = 96 frames.
TEST(AudioPreprocess, ByteSizeIsComparedNotTheDeclaredElementType) {
  Preprocess p(audioParams({{"InputRawDataType", "QV_INT16"}, {"InputH", 96}, {"InputW", 64}}));
  std::vector<uint8_t> bytes(31200, 0);
  EXPECT_EQ(runOne(p, samplesTensor(bytes)).shape, (std::vector<size_t>{1, 96, 64, 1}));
}

// The first two cases miss the byte count, and the third has the right number of bytes in the
// wrong number of dimensions. The texts are compared as a whole, so changing the wording of a
// check in the step means changing it here too.
TEST(AudioPreprocess, FrameErrorsNameTheExpectedWaveform) {
  struct Case {
    const char* name;
    // A plain function pointer is enough since the lambdas capture nothing. Making the tensor on
    // demand suits runOne, which consumes its input.
    BasicTensor (*make)();
    std::string message;
  } cases[] = {
      {"two bytes short", [] { return samplesTensor(std::vector<uint8_t>(31198)); },
       "Condition 'Input tensor size in bytes == Expected waveform size in bytes' is not met: Input tensor size in "
       "bytes is 31198, Expected waveform size in bytes is 31200. Input tensor data size mismatch. Expected 15600 "
       "samples of type QV_INT16"},
      // Not a whole number of samples: refused by the byte comparison before any conversion.
      {"odd byte count", [] { return samplesTensor(std::vector<uint8_t>(31199)); },
       "Condition 'Input tensor size in bytes == Expected waveform size in bytes' is not met: Input tensor size in "
       "bytes is 31199, Expected waveform size in bytes is 31200. Input tensor data size mismatch. Expected 15600 "
       "samples of type QV_INT16"},
      {"two dimensions", [] {
         // 1 x 15600 int16 values occupy the expected 31200 bytes, so the number of dimensions is
         // the one thing wrong with this tensor.
         BasicTensor t(0, "", {1, 15600}, QV_INT16, QuantParams());
         return t;
       },
       "Condition 'Input tensor shape == 1u' is not met: Input tensor shape is 2, 1u is 1. Input tensor shape does not "
       "match. 1-D tensor is expected."},
  };
  // One step is shared by all the cases and by the good frame after the loop. Building it anew for
  // each case would hide any state that a refused frame left behind.
  Preprocess p(audioParams({{"InputRawDataType", "QV_INT16"}, {"InputH", 96}, {"InputW", 64}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRaise([&] { runOne(p, c.make()); }, ErrorCode::ExecutionFailed, c.message);
  }
  // The step still serves good frames after refusing bad ones.
  EXPECT_EQ(runOne(p, samplesTensor(std::vector<int16_t>(15600))).shape, (std::vector<size_t>{1, 96, 64, 1}));
}

TEST(AudioPreprocess, ConfigurationErrorsCarryTheirTexts) {
  // A geometry that selects the Whisper pipeline: 80 mel bins x 30 frames, with the bins first as
  // NCHW requires. Each case changes this base or the classic one just enough to trigger its
  // error.
  const nlohmann::json whisper = {{"InputN", 1}, {"InputH", 80}, {"InputW", 30}, {"InputC", 1},
                                  {"InputTensorLayout", "NCHW"}};
  // Returns the base with the members of extra added or replaced. The base is taken by value, so
  // the shared whisper and classic objects stay unchanged from case to case.
  auto with = [](nlohmann::json base, const nlohmann::json& extra) {
    for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
    return base;
  };
  // 96 frames are all that the default waveform of 15600 samples gives, and 64 bands keep the
  // entry out of the Whisper pipeline.
  const nlohmann::json classic = {{"InputH", 96}, {"InputW", 64}};
  struct Case {
    const char* name;
    nlohmann::json entry;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"raw type text", with(classic, {{"InputRawDataType", "int16"}}), ErrorCode::ExecutionFailed,
       "Condition 'm_input_raw_data_type != QVType::QV_UNDEFINED is true' is not met: m_input_raw_data_type != "
       "QVType::QV_UNDEFINED is false. Input data type 'int16' is not supported"},
      {"raw type undefined", with(classic, {{"InputRawDataType", "QV_UNDEFINED"}}), ErrorCode::ExecutionFailed,
       "Condition 'm_input_raw_data_type != QVType::QV_UNDEFINED is true' is not met: m_input_raw_data_type != "
       "QVType::QV_UNDEFINED is false. Input data type 'QV_UNDEFINED' is not supported"},
      {"zero waveform", with(classic, {{"InputWaveformSize", 0}}), ErrorCode::ExecutionFailed,
       "Condition 'm_waveform_size > 0' is not met: m_waveform_size is 0. Input waveform size must be greater than 0. "
       "Actual: 0"},
      {"negative waveform", with(classic, {{"InputWaveformSize", -5}}), ErrorCode::ExecutionFailed,
       "Condition 'm_waveform_size > 0' is not met: m_waveform_size is -5. Input waveform size must be greater than 0. "
       "Actual: -5"},
      // The mel bands are placed by the rate: without one every waveform gave one value.
      {"classic sampling rate 0", with(classic, {{"InputSamplingRate", 0}}), ErrorCode::ExecutionFailed,
       "Condition 'samplingRate > 0.0f' is not met: samplingRate is 0, 0.0f is 0. InputSamplingRate must be > 0, "
       "got 0"},
      {"classic sampling rate negative", with(classic, {{"InputSamplingRate", -16000}}), ErrorCode::ExecutionFailed,
       "Condition 'samplingRate > 0.0f' is not met: samplingRate is -16000, 0.0f is 0. InputSamplingRate must be > "
       "0, got -16000"},
      {"classic sampling rate NaN", with(classic, {{"InputSamplingRate", std::nan("")}}), ErrorCode::ExecutionFailed,
       "Condition 'samplingRate > 0.0f' is not met: samplingRate is nan, 0.0f is 0. InputSamplingRate must be > 0, "
       "got nan"},
      {"whisper sampling rate 0", with(whisper, {{"InputSamplingRate", 0}}), ErrorCode::ExecutionFailed,
       "Condition 'samplingRate > 0.0f' is not met: samplingRate is 0, 0.0f is 0. InputSamplingRate must be > 0, "
       "got 0"},
      {"classic frame 0", with(classic, {{"InputFrameSize", 0}}), ErrorCode::ExecutionFailed,
       "Condition 'frameSize > 0' is not met: frameSize is 0. Input frame size must be greater than 0. Actual: 0"},
      // Past the frame limit long before the FFT length could stop doubling.
      {"classic frame beyond 2^30", with(classic, {{"InputFrameSize", (1 << 30) + 1}}), ErrorCode::IncorrectParameter,
       "Audio pre-processor: InputFrameSize 1073741825 is above the limit of 65536 samples"},
      {"classic quant scale 0", with(classic, {{"InputQuantEn", true}, {"InputQuantScale", 0}}),
       ErrorCode::ExecutionFailed, "Condition 'InputQuantScale != 0.0f' is not met: InputQuantScale is 0, 0.0f is 0"},
      {"mean/std lengths", with(classic, {{"InputNormMean", {0.5, 0.5}}, {"InputNormStd", {1}}}),
       ErrorCode::ExecutionFailed, "Condition 'InputNormMean == InputNormStd' is not met: InputNormMean is 2, "
                                   "InputNormStd is 1. Input data normalization mean and StDev arrays must have equal "
                                   "size"},
      {"mel range one value", with(classic, {{"InputMelFrequencyRange", {300}}}), ErrorCode::ExecutionFailed,
       "Condition 'range.size() == 2 is true' is not met: range.size() == 2 is false. Mel frequency range must contain "
       "exactly 2 elements (fmin, fmax). Actual size: 1"},
      {"mel range empty", with(classic, {{"InputMelFrequencyRange", nlohmann::json::array()}}),
       ErrorCode::ExecutionFailed, "Condition 'range.size() == 2 is true' is not met: range.size() == 2 is false. Mel "
                                   "frequency range must contain exactly 2 elements (fmin, fmax). Actual size: 0"},
      {"mel range reversed", with(classic, {{"InputMelFrequencyRange", {8000, 100}}}), ErrorCode::ExecutionFailed,
       "Condition 'range[0] < range[1]' is not met: range[0] is 8000, range[1] is 100. Mel frequency fmin must be "
       "strictly less than fmax. Actual fmin: 8000, fmax: 100"},
      {"whisper layout auto", with(whisper, {{"InputTensorLayout", "auto"}}), ErrorCode::NotSupported,
       "Unsupported InputTensorLayout for Whisper: 'auto'. Must be 'NHWC' or 'NCHW'."},
      {"whisper layout lower case", with(whisper, {{"InputTensorLayout", "nchw"}}), ErrorCode::NotSupported,
       "Unsupported InputTensorLayout for Whisper: 'nchw'. Must be 'NHWC' or 'NCHW'."},
      {"whisper N 0", with(whisper, {{"InputN", 0}}), ErrorCode::ExecutionFailed,
       "Condition 'input_n == 1' is not met: input_n is 0. Whisper pre-processing currently requires N == 1. Provided "
       "N: 0"},
      {"whisper three dims", with(whisper, {{"InputW", 3000}, {"InputC", 128}}), ErrorCode::ExecutionFailed,
       "Condition 'non_unit_dims.size() == 2 is true' is not met: non_unit_dims.size() == 2 is false. Whisper "
       "pre-processing requires exactly two non-unit dimensions (for Time and Mel). Shape provided was 1x128x80x3000"},
      {"whisper one dim", with(whisper, {{"InputW", 1}}), ErrorCode::ExecutionFailed,
       "Condition 'non_unit_dims.size() == 2 is true' is not met: non_unit_dims.size() == 2 is false. Whisper "
       "pre-processing requires exactly two non-unit dimensions (for Time and Mel). Shape provided was 1x1x80x1"},
      {"whisper quant scale 0", with(whisper, {{"InputQuantEn", true}, {"InputQuantScale", 0}}),
       ErrorCode::ExecutionFailed, "Condition 'InputQuantScale != 0.0f' is not met: InputQuantScale is 0, 0.0f is 0"},
      {"whisper mel range", with(whisper, {{"InputMelFrequencyRange", {100, 100}}}), ErrorCode::ExecutionFailed,
       "Condition 'range[0] < range[1]' is not met: range[0] is 100, range[1] is 100. Mel frequency fmin must be "
       "strictly less than fmax. Actual fmin: 100, fmax: 100"},
      // The output is written mel bins x frames values: a shape of another size is refused.
      {"whisper InputShape too small", with(whisper, {{"InputShape", {1, 80, 29, 1}}}), ErrorCode::ExecutionFailed,
       "Condition 'InputShape element count == mel bins x frames' is not met: InputShape element count is 2320, mel "
       "bins x frames is 2400. Whisper input shape must hold 80 mel bins x 30 frames"},
      {"whisper InputShape too large", with(whisper, {{"InputShape", {1, 80, 3000}}}), ErrorCode::ExecutionFailed,
       "Condition 'InputShape element count == mel bins x frames' is not met: InputShape element count is 240000, mel "
       "bins x frames is 2400. Whisper input shape must hold 80 mel bins x 30 frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the constructor runs inside the lambda, so each error has to be raised at
    // configuration, before any frame is seen. A check moved into forward would fail these cases
    // even with the same text.
    expectRaise([&] { Preprocess p(audioParams(c.entry)); }, c.code, c.message);
  }
  // A zero scale is harmless when nothing is quantised.
  EXPECT_NO_THROW(Preprocess(audioParams(with(classic, {{"InputQuantScale", 0}}))));
  // A Whisper InputShape of the right size but another arrangement is accepted.
  EXPECT_NO_THROW(Preprocess(audioParams(with(whisper, {{"InputShape", {1, 2400}}}))));
}

// Every frame holds InputWaveformSize samples, so the frames it gives are known at
// configuration: a model input of more frames is refused there, before its buffers are sized.
TEST(AudioPreprocess, FrameCountsTheWaveformCannotGiveAreRefusedAtConfiguration) {
  // Most cases share this code. Accepted cases carry it merely to fill the field, as the code is
  // read only when a message is given.
  const ErrorCode parameter = ErrorCode::IncorrectParameter;
  struct Case {
    const char* name;
    nlohmann::json entry;
    // Number of samples in the wave fed to an accepted configuration. It must equal
    // InputWaveformSize, or 15600 where the entry does not set it, because a wave of another size
    // is refused.
    size_t samples;
    ErrorCode code;
    std::string message;  // empty: accepted, and a frame runs
  } cases[] = {
      {"classic 96 of 96", {{"InputH", 96}, {"InputW", 64}}, 15600, parameter, ""},
      {"classic 97 of 96", {{"InputH", 97}, {"InputW", 64}}, 15600, parameter,
       "Audio pre-processor: the model input takes 97 frames, while InputWaveformSize 15600 gives 96 frames of "
       "InputFrameSize 400 samples every InputFrameHopStepSize 160 samples"},
      {"classic, a frame count beyond any buffer", {{"InputH", 2000000000}, {"InputW", 64}}, 15600, parameter,
       "Audio pre-processor: the model input takes 2000000000 frames, while InputWaveformSize 15600 gives 96 frames of "
       "InputFrameSize 400 samples every InputFrameHopStepSize 160 samples"},
      {"classic negative frames", {{"InputH", -1}, {"InputW", 64}}, 15600, parameter,
       "Audio pre-processor: the model input takes -1 frames, while InputWaveformSize 15600 gives 96 frames of "
       "InputFrameSize 400 samples every InputFrameHopStepSize 160 samples"},
      {"classic negative mel bands", {{"InputH", 1}, {"InputW", -64}}, 15600, parameter,
       "Audio pre-processor: InputW (mel bands) must not be negative, while it is -64"},
      {"classic shorter than window", {{"InputH", 1}, {"InputW", 64}, {"InputWaveformSize", 399}}, 399, parameter,
       "Audio pre-processor: InputWaveformSize 399 is shorter than one frame of InputFrameSize 400 samples"},
      {"classic hop 0", {{"InputH", 1}, {"InputW", 64}, {"InputFrameHopStepSize", 0}}, 15600,
       ErrorCode::ExecutionFailed,
       "Condition 'hop > 0' is not met: hop is 0. InputFrameHopStepSize must be > 0, got 0"},
      {"classic frame 1", {{"InputH", 4}, {"InputW", 2}, {"InputFrameSize", 1}, {"InputWaveformSize", 640}}, 640,
       parameter, ""},
      {"whisper 98 of 98", {{"InputN", 1}, {"InputH", 80}, {"InputW", 98}, {"InputTensorLayout", "NCHW"}}, 15600,
       parameter, ""},
      {"whisper 99 of 98", {{"InputN", 1}, {"InputH", 80}, {"InputW", 99}, {"InputTensorLayout", "NCHW"}}, 15600,
       parameter,
       "Audio pre-processor: the model input takes 99 frames, while InputWaveformSize 15600 gives 98 frames of "
       "InputFrameSize 400 samples every InputFrameHopStepSize 160 samples"},
      {"whisper 30 s from 1 s", {{"InputN", 1}, {"InputH", 80}, {"InputW", 3000}, {"InputTensorLayout", "NCHW"}, {"InputWaveformSize", 16000}},
       16000, parameter, "Audio pre-processor: the model input takes 3000 frames, while InputWaveformSize 16000 gives "
                         "101 frames of InputFrameSize 400 samples every InputFrameHopStepSize 160 samples"},
      {"whisper negative frames", {{"InputN", 1}, {"InputH", 80}, {"InputW", -5}, {"InputTensorLayout", "NCHW"}},
       15600, parameter, "Audio pre-processor: the model input takes -5 frames, while InputWaveformSize 15600 gives 98 "
                         "frames of InputFrameSize 400 samples every InputFrameHopStepSize 160 samples"},
      {"whisper 200 samples",
       {{"InputN", 1}, {"InputH", 80}, {"InputW", 2}, {"InputTensorLayout", "NCHW"}, {"InputWaveformSize", 200}}, 200,
       parameter,
       "Audio pre-processor: InputWaveformSize 200 is too short for the reflect padding of frames of InputFrameSize "
       "400 samples: at least 201 samples are needed"},
      {"whisper 201 samples",
       {{"InputN", 1}, {"InputH", 80}, {"InputW", 2}, {"InputTensorLayout", "NCHW"}, {"InputWaveformSize", 201}}, 201,
       parameter, ""},
  };
  // The two pipelines count frames differently. Classic takes whole windows only: 1 + (15600 -
  // 400) / 160 = 96. Whisper pads half a window at both ends, which gives 1 + 15600 / 160 = 98 in
  // integer division, and 101 for 16000 samples. Its reflection leaves out the edge sample, so a
  // padding of 200 needs 201 samples.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json entry = c.entry;
    entry["InputRawDataType"] = "QV_FLT";
    // A refused configuration never gets to a frame, so its case ends here. Without the continue,
    // the code below would build the same step again and fail.
    if (!c.message.empty()) {
      expectRaise([&] { Preprocess p(audioParams(entry)); }, c.code, c.message);
      continue;
    }
    // The pointer is declared outside the macro because an object constructed inside
    // ASSERT_NO_THROW would be gone before the frame could be run.
    std::unique_ptr<Preprocess> p;
    ASSERT_NO_THROW(p = std::make_unique<Preprocess>(audioParams(entry)));
    const std::vector<float> wave = sine(c.samples, 440.0);
    // Running a frame at the exact limit, such as 96 of 96, shows that the accepted count can
    // really be produced and not just configured.
    EXPECT_NO_THROW(runOne(*p, samplesTensor(wave)));
  }
}

// The value is v / scale + offset, rounded and then clamped to 0..255. For scale 0.1 that is
// -69.08 + 128 = 58.92, so 59; an untruncated offset of 128.9 would give 60. The Whisper half
// case, -1.5 + 4 = 2.5, must give 3, which excludes both rounding to even and rounding before the
// offset is added.
TEST(AudioPreprocess, QuantisedOutputsRoundHalvesAwayAndClamp) {
  // Classic silence is ln(0.001) = -6.9077554 in every band; the offset is truncated to 128.
  struct Case {
    const char* name;
    nlohmann::json entry;
    float wave;  // constant sample value
    // Every output element must have this value, since a constant wave of zeros gives the same
    // feature in all bands and frames. The case with 1e-45 overflows the reciprocal to infinity,
    // and the resulting minus infinity has to clamp to 0.
    uint8_t expected;
  } cases[] = {
      {"classic scale 0.1 offset 128.9", {{"InputQuantScale", 0.1}, {"InputQuantOffset", 128.9}}, 0.0f, 59},
      {"classic below 0", {{"InputQuantScale", 0.01}, {"InputQuantOffset", 0}}, 0.0f, 0},
      {"classic above 255", {{"InputQuantScale", -0.01}, {"InputQuantOffset", 0}}, 0.0f, 255},
      {"classic infinite multiplier", {{"InputQuantScale", 1e-45}, {"InputQuantOffset", 3}}, 0.0f, 0},
      // Whisper silence is (-10 + 4) / 4 = -1.5 everywhere.
      {"whisper 1/64 offset 96", {{"InputQuantScale", 1.0 / 64}, {"InputQuantOffset", 96}, {"InputW", 80}}, 0.0f, 0},
      {"whisper half up", {{"InputQuantScale", 1.0}, {"InputQuantOffset", 4}, {"InputW", 80}}, 0.0f, 3},
      {"whisper half down", {{"InputQuantScale", 1.0}, {"InputQuantOffset", 1}, {"InputW", 80}}, 0.0f, 0},
      {"whisper negative scale", {{"InputQuantScale", -1.0 / 64}, {"InputQuantOffset", 96}, {"InputW", 80}}, 0.0f,
       192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A width of 64 selects the classic pipeline. The Whisper cases replace it with 80, and InputN
    // and the layout are already present because that pipeline needs them.
    nlohmann::json entry = {{"InputRawDataType", "QV_FLT"}, {"InputQuantEn", true}, {"InputH", 20}, {"InputW", 64},
                            {"InputN", 1}, {"InputTensorLayout", "NHWC"}};
    for (auto it = c.entry.begin(); it != c.entry.end(); ++it) entry[it.key()] = it.value();
    Preprocess p(audioParams(entry));
    BasicTensor out = runOne(p, samplesTensor(std::vector<float>(15600, c.wave)));
    ASSERT_NE(out.dataGet<uint8_t>(), nullptr);
    ASSERT_EQ(out.quantization.entries.size(), 1u);
    EXPECT_EQ(out.quantization.axis, -1);
    // The expected scale goes through float before it is widened to double. The float nearest 0.1
    // differs from the double 0.1, so comparing with the JSON value directly would fail.
    EXPECT_DOUBLE_EQ(out.quantization.entries[0].scale, static_cast<double>(entry["InputQuantScale"].get<float>()));
    // The cast cuts off the fraction, so 128.9 is published as 128. The tensor thus reports the
    // same zero point that was used to compute the bytes.
    EXPECT_EQ(out.quantization.entries[0].zero, static_cast<int64_t>(entry["InputQuantOffset"].get<float>()));
    for (size_t i = 0; i < out.linearSize; ++i) ASSERT_EQ(out.dataGet<uint8_t>()[i], c.expected) << i;
  }
}

// 720 samples give 1 + (720 - 400) / 160 = 3 frames. With four bands and two mean/std pairs the
// pairs repeat, so bands 0 and 2 use (0, 1) while bands 1 and 3 use (1, 2).
TEST(AudioPreprocess, ClassicNormalisationAppliesPerBand) {
  // Silence: every band ln(0.001); with a scale and per-band mean/std, band j becomes
  // (v * c - mean[j mod K]) / std[j mod K].
  Preprocess p(audioParams({{"InputRawDataType", "QV_FLT"}, {"InputH", 3}, {"InputW", 4}, {"InputWaveformSize", 720},
                            {"InputScaleEn", true}, {"InputScaleCoeff", 0.5}, {"InputNormMean", {0.0, 1.0}},
                            {"InputNormStd", {1.0, 2.0}}}));
  const std::vector<float> out = audioFloats(runOne(p, samplesTensor(std::vector<float>(720, 0.0f))));
  ASSERT_EQ(out.size(), 12u);
  // The scale is applied before the mean is subtracted: v is about -3.4539, and bands 1 and 3
  // become (-3.4539 - 1) / 2 = -2.2269. Subtracting first would give a different number.
  const float v = kClassicSilence * 0.5f;
  for (size_t f = 0; f < 3; ++f) {
    EXPECT_NEAR(out[f * 4 + 0], v, 1e-5);
    EXPECT_NEAR(out[f * 4 + 1], (v - 1.0f) / 2.0f, 1e-5);
    EXPECT_NEAR(out[f * 4 + 2], v, 1e-5);
    EXPECT_NEAR(out[f * 4 + 3], (v - 1.0f) / 2.0f, 1e-5);
  }
}

TEST(AudioPreprocess, WhisperLayoutsHoldTheSameValuesTransposed) {
  // Height and width have to be swapped together with the layout: NCHW takes mel bins x frames and
  // NHWC takes frames x mel bins. The 97 frames are one fewer than the 98 the waveform can give.
  auto run = [](const char* layout, int h, int w) {
    Preprocess p(audioParams({{"InputRawDataType", "QV_FLT"}, {"InputN", 1}, {"InputH", h}, {"InputW", w},
                              {"InputC", 1}, {"InputTensorLayout", layout}}));
    return runOne(p, samplesTensor(sine(15600, 1000.0)));
  };
  BasicTensor melMajor = run("NCHW", 80, 97);
  BasicTensor timeMajor = run("NHWC", 97, 80);
  EXPECT_EQ(melMajor.shape, (std::vector<size_t>{1, 80, 97, 1}));
  EXPECT_EQ(timeMajor.shape, (std::vector<size_t>{1, 97, 80, 1}));
  const std::vector<float> a = audioFloats(melMajor);
  const std::vector<float> b = audioFloats(timeMajor);
  float top = -1e9f;
  float low = 1e9f;
  for (size_t t = 0; t < 97; ++t) {
    for (size_t m = 0; m < 80; ++m) {
      // The same value is at m * 97 + t when bins come first and at t * 80 + m when frames do.
      // Equality is exact, as the layout may change only the place of a value and not its
      // computation.
      ASSERT_EQ(a[m * 97 + t], b[t * 80 + m]);
      top = std::max(top, b[t * 80 + m]);
      low = std::min(low, b[t * 80 + m]);
    }
  }
  // Clamped to 8 decades below the top: (top * 4 - 4 - 8 + 4) / 4 = top - 2.
  EXPECT_NEAR(low, top - 2.0f, 1e-5);
}

// The lengths cover the trivial sizes 1 and 2, the odd primes 7 and 401, the power of two 512, and
// 400, the default frame size. Three frames in one call also check that each frame is read and
// written at its own offset.
TEST(AudioSpectrogram, RealFftMatchesADirectTransform) {
  for (const size_t n : {size_t(1), size_t(2), size_t(7), size_t(400), size_t(401), size_t(512)}) {
    SCOPED_TRACE(n);
    const size_t frames = 3;
    std::vector<float> in(frames * n);
    // The two frequencies do not repeat with the frame length, so the three frames hold different
    // data and a mix-up between them shows.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(0.37 * i) + 0.25 * std::cos(1.9 * i));
    RealFft<float> fft(n);
    std::vector<std::complex<float>> out(frames * fft.binsGet());
    fft.forward(in.data(), out.data(), frames);
    for (size_t f = 0; f < frames; ++f) {
      for (size_t b = 0; b < fft.binsGet(); ++b) {
        std::complex<double> sum = 0;
        // The reference is the plain DFT sum for bin b, accumulated in double so that its own
        // rounding is far below the tolerance of 1e-3. The negative angle fixes the sign of the
        // imaginary part that the transform must produce.
        for (size_t t = 0; t < n; ++t) sum += double(in[f * n + t]) * std::polar(1.0, -2 * M_PI * double(b * t) / n);
        ASSERT_NEAR(out[f * fft.binsGet() + b].real(), sum.real(), 1e-3) << f << " " << b;
        ASSERT_NEAR(out[f * fft.binsGet() + b].imag(), sum.imag(), 1e-3) << f << " " << b;
      }
    }
  }
}

TEST(AudioSpectrogram, WindowsPaddingAndUnscaledSpectra) {
  // Periodic classic window and the Whisper window over n + 1.
  const std::vector<float> classic = hannWindow(400, 400);
  // The second argument is the period, separate from the number of values. With 401 the last value
  // is 0.5 - 0.5 * cos(2 * pi * 399 / 401), about 0.000245, against about 0.00006 with a period of
  // 400.
  const std::vector<float> whisper = hannWindow(400, 401);
  EXPECT_EQ(classic[0], 0.0f);
  EXPECT_NEAR(classic[399], 0.5 - 0.5 * std::cos(2 * M_PI * 399 / 400), 1e-6);
  EXPECT_EQ(whisper[0], 0.0f);
  EXPECT_NEAR(whisper[399], 0.000245, 2e-6);

  std::vector<float> padded;
  // The edge samples are not repeated: the padding before 1 is 3, 2 and the padding after 5 is 4,
  // 3. The result has 5 + 2 * 2 = 9 values.
  reflectPad({1, 2, 3, 4, 5}, 2, padded);
  EXPECT_EQ(padded, (std::vector<float>{3, 2, 1, 2, 3, 4, 5, 4, 3}));

  // A constant 1.0 frame: bin 0 is the window sum (200), neither divided by the length nor
  // by the window sum; 112 zeros follow the 400 samples.
  std::vector<float> ones(400, 1.0f);
  // The -1 filling makes a missing zero fill visible: if framesWindow left the values after sample
  // 400 alone, they would still be -1.
  std::vector<float> row(512, -1.0f);
  framesWindow(ones.data(), 160, classic, 512, 1, row.data());
  for (size_t k = 400; k < 512; ++k) ASSERT_EQ(row[k], 0.0f);
  RealFft<float> fft(512);
  // A real transform of 512 values has 512 / 2 + 1 = 257 distinct bins, and the buffer must hold
  // all of them.
  std::vector<std::complex<float>> spectrum(257);
  fft.forward(row.data(), spectrum.data(), 1);
  float magnitude = 0;
  // Only one magnitude is asked for, because bin 0 alone shows the scaling. The periodic window of
  // 400 values averages 0.5, hence the sum of 200.
  spectrumMagnitudes(spectrum.data(), 1, &magnitude);
  EXPECT_NEAR(magnitude, 200.0f, 1e-3);
}

TEST(AudioSpectrogram, MelScalesAndFilterBanks) {
  // The scale is linear up to 1000 Hz with 200/3 Hz per mel, so 1000 Hz is 15 and 999 Hz is
  // 14.985. Above that it is logarithmic: 8000 Hz is 15 + 27 * ln(8) / ln(6.4), about 45.245. The
  // three points check both parts and the joint between them.
  EXPECT_FLOAT_EQ(hzToMelSlaney(1000.0f), 15.000001f);
  EXPECT_NEAR(hzToMelSlaney(999.0f), 14.985f, 1e-4);
  EXPECT_NEAR(hzToMelSlaney(8000.0f), 45.245f, 1e-3);

  const MelFilterBank htk = melFilterBankHtk(16000.0f, 512, 257, 64, 125.0f, 7500.0f);
  ASSERT_EQ(htk.size(), 64u);
  float largest = 0;
  for (size_t j = 0; j < htk.size(); ++j) {
    EXPECT_GT(htk.length[j], 0) << j;
    // The weights of all filters are stored one after another; filter j owns length[j] of them,
    // beginning at offset[j].
    for (int k = 0; k < htk.length[j]; ++k) largest = std::max(largest, htk.weights[htk.offset[j] + k]);
  }
  // These triangles have a height of 1 and are not normalised by area. No bin falls exactly on a
  // peak, so the largest weight comes close to 1 without reaching it.
  EXPECT_LT(largest, 1.0f);
  EXPECT_GT(largest, 0.99f);

  // Slaney: each triangle has an area of 1 in Hz (bins are 40 Hz apart; the wide upper
  // triangles are sampled finely enough to show it).
  const MelFilterBank slaney = melFilterBankSlaney(16000.0f, 400, 201, 80, 0.0f, 8000.0f);
  // The sum of weight times bin width approximates the area, with 16000 / 400 = 40 Hz per bin.
  // Lower filters span so few bins that the sum would miss the tolerance of 0.02, so the check
  // begins at filter 50.
  for (size_t j = 50; j < slaney.size(); ++j) {
    float area = 0;
    for (int k = 0; k < slaney.length[j]; ++k) area += slaney.weights[slaney.offset[j] + k] * 40.0f;
    EXPECT_NEAR(area, 1.0f, 0.02f) << j;
  }

  // Filters narrower than a bin have no weight and yield 0.
  const MelFilterBank narrow = melFilterBankHtk(16000.0f, 16, 9, 40, 125.0f, 7500.0f);
  size_t empty = 0;
  // With ones in every bin, any weight that were applied by mistake would make the result differ
  // from 0.
  const std::vector<float> row(9, 1.0f);
  for (size_t j = 0; j < narrow.size(); ++j) {
    if (narrow.length[j] == 0) {
      ++empty;
      EXPECT_EQ(narrow.start[j], 0);
      EXPECT_EQ(narrow.offset[j], 0);
      EXPECT_EQ(narrow.apply(j, row.data()), 0.0f);
    }
  }
  // Without this check the test would also pass if no filter were empty, as the expectations in
  // the loop would never run.
  EXPECT_GT(empty, 0u);
}
