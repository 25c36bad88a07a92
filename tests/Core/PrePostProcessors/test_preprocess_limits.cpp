// The process's own limits on what one frame's pre-processing allocates: the sizes that shape
// every buffer and table are refused when a step is configured, naming the parameter, the
// value and the limit; a JPEG header past the pixel limit is refused before its buffer exists.
// The values at the limits are taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_image_utils.h"
#include "qv_model_parameters.h"
#include "qv_preprocess_base.h"
#include "qv_preprocess_limits.h"
#include "qv_test_errors.h"
#include "qv_test_jpeg.h"

using namespace QV;
using QVTest::expectRaise;

namespace {

using Params = ModelParams<ModelParamsWriteAccess, 0>;

// The fragment ends in a comma so that a case can append its own keys. Some cases repeat
// InputFrameSize or InputFrameHopStepSize after it, and their expected messages rely on the later
// value winning.
const std::string kAudio =
    R"("InputType": "Audio", "InputRawDataType": "QV_INT16", "InputFrameSize": 512, "InputFrameHopStepSize": 160, )";

struct LimitCase {
  const char* title;
  std::string entry;    // one PRE_PROCESS entry
  const char* message;  // the refusal; null: the entry is taken
};

}  // namespace

TEST(PreprocessLimits, SizesPastTheLimitsAreRefusedWhenConfiguredAndThoseAtThemTaken) {
  // The accepted image case sits exactly on both limits: 4096 x 4096 = 16777216 pixels, and four
  // channels make 67108864 values. A fifth channel breaks only the value limit, a second image
  // only needs the pixel limit to fail. In the overflow case 2^32 x 2^32 would wrap to 0 in 64
  // bits and pass, so the product has to stick at the largest 64-bit value. The frames x mel bands
  // case uses a frame size of 2, so that the FFT table is not what gets refused.
  const LimitCase cases[] = {
      {"image pixels from InputH x InputW", R"("InputH": 8000, "InputW": 8000, "InputC": 3)",
       "Image pre-processor: InputN x InputH x InputW = 1x8000x8000 = 64000000 is above the limit of 16777216 "
       "decoded pixels"},
      {"image pixels of a batch", R"("InputN": 2, "InputH": 4096, "InputW": 4096, "InputC": 3)",
       "Image pre-processor: InputN x InputH x InputW = 2x4096x4096 = 33554432 is above the limit of 16777216 "
       "decoded pixels"},
      {"image pixels from InputShape", R"("InputShape": [1, 65535, 65535, 3])",
       "Image pre-processor: N x H x W of InputShape 1x65535x65535x3 = 4294836225 is above the limit of 16777216 "
       "decoded pixels"},
      {"image values", R"("InputH": 4096, "InputW": 4096, "InputC": 5)",
       "Image pre-processor: InputN x InputH x InputW x InputC = 1x4096x4096x5 = 83886080 is above the limit of "
       "67108864 values"},
      {"an overflowing shape is a saturated count", R"("InputShape": [4294967296, 4294967296, 4294967296, 3])",
       "Image pre-processor: N x H x W of InputShape 4294967296x4294967296x4294967296x3 = 18446744073709551615 is "
       "above the limit of 16777216 decoded pixels"},
      {"image at the limits", R"("InputH": 4096, "InputW": 4096, "InputC": 4)", nullptr},
      {"mel bands", kAudio + R"("InputWaveformSize": 31200, "InputH": 96, "InputW": 2000000, "InputC": 1)",
       "Audio pre-processor: InputW (mel bands) 2000000 is above the limit of 1024 bands"},
      {"mel bands at the limit", kAudio + R"("InputWaveformSize": 31200, "InputH": 96, "InputW": 1024, "InputC": 1)",
       nullptr},
      {"waveform", kAudio + R"("InputWaveformSize": 20000000, "InputH": 96, "InputW": 64, "InputC": 1)",
       "Audio pre-processor: InputWaveformSize 20000000 is above the limit of 16777216 samples"},
      {"frame size", kAudio + R"("InputWaveformSize": 31200, "InputFrameSize": 65537, "InputH": 1, "InputW": 64)",
       "Audio pre-processor: InputFrameSize 65537 is above the limit of 65536 samples"},
      {"frames x FFT length",
       kAudio + R"("InputWaveformSize": 16000000, "InputFrameHopStepSize": 1, "InputH": 20000, "InputW": 64)",
       "Audio pre-processor: InputH (frames) x FFT length = 20000x512 = 10240000 is above the limit of 8388608 "
       "values a table"},
      {"frames x mel bands",
       kAudio + R"("InputWaveformSize": 16000000, "InputFrameSize": 2, "InputFrameHopStepSize": 1, )"
                R"("InputH": 10000, "InputW": 1000)",
       "Audio pre-processor: InputH (frames) x InputW (mel bands) = 10000x1000 = 10000000 is above the limit of "
       "8388608 values a table"},
      {"Whisper frames x window",
       R"("InputType": "Audio", "InputWaveformSize": 16000000, "InputTensorLayout": "NHWC", )"
       R"("InputN": 1, "InputH": 30000, "InputW": 80, "InputC": 1)",
       "Audio pre-processor: frames x InputFrameSize = 30000x400 = 12000000 is above the limit of 8388608 values a "
       "table"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case becomes a complete configuration with a single PRE_PROCESS entry, so no case
    // depends on another.
    const Params params("{\"PRE_PROCESS\": [{" + c.entry + "}]}");
    if (c.message == nullptr) {
      // Constructing the temporary is the whole test, since the steps are configured in the
      // constructor and no frame is needed.
      EXPECT_NO_THROW(Preprocess{params});
      continue;
    }
    const QVTest::RaisedError raised =
        expectRaise([&] { Preprocess{params}; }, ErrorCode::IncorrectParameter, c.message);
    // The error text also carries the source file that raised it. This check ties the refusal to
    // the limits code, so a similar message raised elsewhere would not pass.
    EXPECT_NE(raised.text.find("qv_preprocess_limits.cpp"), std::string::npos) << raised.text;
  }
}

// The header alone decides: a small file that claims 60000 x 60000 pixels sizes no buffer (the
// library itself takes no side beyond 65500).
TEST(PreprocessLimits, AJpegHeaderPastThePixelLimitIsRefusedBeforeDecoding) {
  // Starting from a real 16 x 16 file keeps everything but the claimed size valid.
  std::vector<uint8_t> file = QVTest::jpegPatternFile(16, 16);
  // The bound keeps i + 8, the last byte patched, inside the file, and adding to i avoids the
  // unsigned underflow that size() - 8 would give for a very short file.
  for (size_t i = 0; i + 8 < file.size(); ++i) {
    // FF C0 is the baseline frame header marker. Two length bytes and one precision byte follow
    // it, which puts the height at i + 5 and the width at i + 7, both high byte first. If the
    // marker were not found, the file would still claim 16 x 16 and the expected refusal could not
    // match.
    if (file[i] == 0xFF && file[i + 1] == 0xC0) {
      file[i + 5] = file[i + 7] = 0xEA;  // 60000 = 0xEA60, height then width
      file[i + 6] = file[i + 8] = 0x60;
      break;
    }
  }
  const BasicTensor jpeg = QVTest::bytesTensorMake(file.data(), file.size());
  // The product 3600000000 is larger than a signed 32-bit integer can hold, so the message also
  // shows that the count is not computed in one.
  expectRaise([&] { ImageUtils::jpeg_decompress(jpeg, ImageUtils::RGB); }, ErrorCode::IncorrectParameter,
              "JPEG decoder: width x height = 60000x60000 = 3600000000 is above the limit of 16777216 decoded pixels");
}
