// The image step: configuration decisions, JPEG decoding and every pipeline stage, checked on
// the tensors it hands to the model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "qv_image_utils.h"
#include "qv_model_parameters.h"
#include "qv_preprocess_base.h"
#include "qv_preprocess_image.h"
#include "qv_string_utilities.h"
#include "qv_test_errors.h"
#include "qv_test_jpeg.h"

using namespace QV;
using QVTest::bytesTensorMake;
using QVTest::expectRaise;

namespace {

using Params = ModelParams<ModelParamsWriteAccess, 0>;

// An image step configured from one PRE_PROCESS entry (and optional other sections).
struct ImageStep {
  // The entry becomes element 0 of PRE_PROCESS, hence the index passed to configure. Other
  // sections are complete "NAME: [...]" members, joined with a comma only when there are some, to
  // keep the JSON valid. A configuration error leaves through this constructor.
  explicit ImageStep(const std::string& entry, const std::string& otherSections = "")
      : params("{\"PRE_PROCESS\": [" + entry + "]" + (otherSections.empty() ? "" : ", " + otherSections) + "}") {
    step.configure(params, 0);
  }
  // EXPECT_EQ lets the test continue after a wrong count, so at(0) is used: it throws on an empty
  // result where operator[] would be undefined.
  BasicTensor run(BasicTensor&& input) {
    std::vector<BasicTensor> outputs = step.forward(std::move(input));
    EXPECT_EQ(outputs.size(), 1u);
    return std::move(outputs.at(0));
  }
  // Kept as a member so that the parameters live as long as the step configured from them.
  Params params;
  ImagePreprocess step;
};

// Copies the elements out for comparison with a vector. ASSERT macros need a void function, so a
// wrong element type is recorded with EXPECT_NE and an empty vector is returned, which keeps the
// null pointer from being read.
template <typename T>
std::vector<T> valuesOf(const BasicTensor& tensor) {
  const T* data = tensor.dataGet<T>();
  EXPECT_NE(data, nullptr) << "element type is " << tensor.typeName();
  return data ? std::vector<T>(data, data + tensor.linearSize) : std::vector<T>();
}

// Hands the values over as plain bytes, sizeof(T) for each element. The step learns the element
// type from InputRawDataType in its configuration, so T and that setting must agree.
template <typename T>
BasicTensor rawTensorMake(const std::vector<T>& values, int32_t id = 7, const std::string& name = "pixels") {
  return bytesTensorMake(values.data(), values.size() * sizeof(T), id, name);
}

// Every uint8 value is exact as a float, so results that should be unscaled pixels can be compared
// for equality.
std::vector<float> floatsOf(const std::vector<uint8_t>& bytes) {
  return std::vector<float>(bytes.begin(), bytes.end());
}

// Expects one scale and zero point for the whole tensor: axis -1 and a single entry. The ASSERT
// protects the access to entries[0] but leaves just this helper, not the calling test. The scale
// is compared exactly, so callers must derive it with the same arithmetic as the step.
void quantizationExpect(const BasicTensor& tensor, double scale, int64_t zero) {
  EXPECT_EQ(tensor.quantization.axis, -1);
  ASSERT_EQ(tensor.quantization.entries.size(), 1u);
  EXPECT_EQ(tensor.quantization.entries[0].scale, scale);
  EXPECT_EQ(tensor.quantization.entries[0].zero, zero);
}

// The sizes are in bytes, not elements: 1x3x2x1 of QV_FLT is 6 * 4 = 24. Callers pass them as
// numbers, so the expectation doesn't repeat the calculation under test.
std::string reshapeErrorText(const std::string& oldShape, const std::string& oldType, size_t oldBytes,
                             const std::string& newShape, const std::string& newType, size_t newBytes) {
  return "Cannot reshape the tensor: incompatible linear sizes. Original linear size of shape " + oldShape +
         " of type " + oldType + " is " + std::to_string(oldBytes) + ", while the linear size after reshaping to shape " +
         newShape + " of type " + newType + " is " + std::to_string(newBytes);
}

// A JSON fragment without braces, to be placed among other settings. It is a char pointer, so one
// side of each concatenation must already be a std::string.
const char* kShape16 = "\"InputH\": 16, \"InputW\": 16, \"InputC\": 3";

}  // namespace

// ---- JPEG decoding ----

TEST(ImagePreprocessJpeg, DecodesToFloatPixelsWithDefaults) {
  // With nothing but the size given, the output is RGB, channel-last and float, with pixel values
  // still from 0 to 255: no scaling happens unless it is asked for.
  const std::vector<uint8_t> file = QVTest::jpegPatternFile(16, 16);
  ImageStep image(std::string("{") + kShape16 + "}");
  const BasicTensor out = image.run(bytesTensorMake(file));
  EXPECT_EQ(out.shape, (std::vector<size_t>{1, 16, 16, 3}));
  EXPECT_EQ(out.typeGet(), QV_FLT);
  EXPECT_EQ(out.idGet(), 0);
  EXPECT_EQ(out.name, "");
  quantizationExpect(out, 1.0, 0);
  EXPECT_EQ(valuesOf<float>(out), floatsOf(QVTest::jpegReferenceDecode(file, JCS_RGB)));
}

TEST(ImagePreprocessJpeg, PixelFormatsAndFileColourSpaces) {
  // quantEn without scale or offset keeps the decoded bytes as they are.
  const std::vector<uint8_t> rgbFile = QVTest::jpegPatternFile(16, 16);
  // The reference for both the BGR and the RGBA case, which are derived from it pixel by pixel.
  const std::vector<uint8_t> rgb = QVTest::jpegReferenceDecode(rgbFile, JCS_RGB);

  {
    // The first and third byte of each pixel change places and the middle one stays. The size is
    // asserted first because the loop indexes both vectors.
    ImageStep image(std::string("{\"InputQuantEn\": true, \"InputColorSpace\": \"BGR\", ") + kShape16 + "}");
    const std::vector<uint8_t> bgr = valuesOf<uint8_t>(image.run(bytesTensorMake(rgbFile)));
    ASSERT_EQ(bgr.size(), rgb.size());
    for (size_t p = 0; p < rgb.size(); p += 3) {
      ASSERT_EQ(bgr[p], rgb[p + 2]);
      ASSERT_EQ(bgr[p + 1], rgb[p + 1]);
      ASSERT_EQ(bgr[p + 2], rgb[p]);
    }
  }
  {
    // InputC has to be 4 here, since the decoder writes four bytes per pixel and 16 * 16 * 4 =
    // 1024 must equal the byte count of the model input. The file has no alpha, so the fourth byte
    // is filled with 255.
    ImageStep image("{\"InputQuantEn\": true, \"InputColorSpace\": \"RGBA\", \"InputH\": 16, \"InputW\": 16, "
                    "\"InputC\": 4}");
    const BasicTensor out = image.run(bytesTensorMake(rgbFile));
    EXPECT_EQ(out.shape, (std::vector<size_t>{1, 16, 16, 4}));
    EXPECT_EQ(out.typeGet(), QV_UINT8);
    quantizationExpect(out, 1.0, 0);
    const std::vector<uint8_t> rgba = valuesOf<uint8_t>(out);
    ASSERT_EQ(rgba.size(), 16u * 16u * 4u);
    for (size_t p = 0; p < 16 * 16; ++p) {
      ASSERT_EQ(rgba[4 * p + 3], 255) << "pixel " << p;
      ASSERT_EQ(0, std::memcmp(&rgba[4 * p], &rgb[3 * p], 3)) << "pixel " << p;
    }
  }
  {
    // A file with one component still fills three channels: the grey value is repeated, so 256
    // decoded bytes become 768 and the model shape needs no change.
    const std::vector<uint8_t> grayFile = QVTest::jpegPatternFile(16, 16, 1, JCS_GRAYSCALE);
    const std::vector<uint8_t> gray = QVTest::jpegReferenceDecode(grayFile, JCS_GRAYSCALE);
    ImageStep image(std::string("{\"InputQuantEn\": true, ") + kShape16 + "}");
    const std::vector<uint8_t> expanded = valuesOf<uint8_t>(image.run(bytesTensorMake(grayFile)));
    ASSERT_EQ(expanded.size(), gray.size() * 3);
    for (size_t p = 0; p < gray.size(); ++p) {
      ASSERT_EQ(expanded[3 * p], gray[p]);
      ASSERT_EQ(expanded[3 * p + 1], gray[p]);
      ASSERT_EQ(expanded[3 * p + 2], gray[p]);
    }
  }
}

// Only the byte count is compared, not the width and height: 32 * 8 * 3 and 16 * 16 * 3 are both
// 768. The bytes keep their order, so each row of 32 pixels is read as two rows of 16.
TEST(ImagePreprocessJpeg, SameByteCountOfAnotherSizeIsReinterpreted) {
  const std::vector<uint8_t> file = QVTest::jpegPatternFile(32, 8);
  ImageStep image(std::string("{") + kShape16 + "}");
  const BasicTensor out = image.run(bytesTensorMake(file));
  EXPECT_EQ(out.shape, (std::vector<size_t>{1, 16, 16, 3}));
  EXPECT_EQ(valuesOf<float>(out), floatsOf(QVTest::jpegReferenceDecode(file, JCS_RGB)));
}

TEST(ImagePreprocessJpeg, ImageOfOtherByteCountFailsTheReshape) {
  // The model wants 20 * 20 * 3 = 1200 bytes and the picture gives 768. The message puts the two
  // picture sizes in front of the general reshape error.
  ImageStep image("{\"InputH\": 20, \"InputW\": 20, \"InputC\": 3}");
  expectRaise([&] { image.run(bytesTensorMake(QVTest::jpegPatternFile(16, 16))); }, ErrorCode::IncorrectParameter,
              "The model expects 20x20 pictures (InputW x InputH; frames are not resized), but the JPEG is 16x16. " +
                  reshapeErrorText("1x16x16x3", "QV_UINT8", 768, "1x20x20x3", "QV_UINT8", 1200));
}

// A header may promise any size up to 65500 x 65500; the step must refuse it before a buffer is
// sized from it, with the error the decoded image would have got.
TEST(ImagePreprocessJpeg, HeaderLargerThanTheModelInputIsRefusedBeforeDecoding) {
  std::vector<uint8_t> file = QVTest::jpegPatternFile(16, 16);
  size_t sof = 0;
  // Looks for FF C0, the baseline frame header. The bound i + 8 keeps the size fields written
  // below inside the file. Index 0 can mean "not found" because a JPEG starts with the marker FF
  // D8.
  for (size_t i = 0; i + 8 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xC0) {
      sof = i;
      break;
    }
  }
  ASSERT_NE(sof, 0u) << "no baseline frame header";
  const uint16_t huge = 60000;
  // After the marker come two length bytes and one precision byte, then the height at offset 5 and
  // the width at offset 7, both with the high byte first. 60000 is 0xEA60, so each field becomes
  // EA 60.
  file[sof + 5] = file[sof + 7] = static_cast<uint8_t>(huge >> 8);
  file[sof + 6] = file[sof + 8] = static_cast<uint8_t>(huge & 0xFF);

  ImageStep image(std::string("{") + kShape16 + "}");
  // 60000 * 60000 * 3 is 10,800,000,000, more than 32 bits can hold. The exact number in the
  // message shows that the size is computed in a wider type and does not wrap to something that
  // might fit.
  expectRaise([&] { image.run(bytesTensorMake(file)); }, ErrorCode::IncorrectParameter,
              "The model expects 16x16 pictures (InputW x InputH; frames are not resized), but the JPEG is "
              "60000x60000. " +
                  reshapeErrorText("1x60000x60000x3", "QV_UINT8", 10800000000u, "1x16x16x3", "QV_UINT8", 768));
}

TEST(ImagePreprocessJpeg, DecodingErrors) {
  const std::vector<uint8_t> good = QVTest::jpegPatternFile(16, 16);
  const std::vector<uint8_t> cmyk = QVTest::jpegPatternFile(16, 16, 4, JCS_CMYK);
  const std::string notJpeg = "hello, this is no image";
  // Cut where the first table begins: the header ends before any frame was described.
  size_t firstTable = 2;
  // The search starts at 2, behind the FF D8 that opens the file, and stops at FF DB, the marker
  // of a quantisation table. The bound keeps the second byte of the pair inside the vector.
  while (firstTable + 1 < good.size() && !(good[firstTable] == 0xFF && good[firstTable + 1] == 0xDB)) {
    ++firstTable;
  }
  const std::vector<uint8_t> headerOnly(good.begin(), good.begin() + firstTable);
  // The errors are of two kinds: a colour space the step refuses itself is NotSupported, while
  // failures reported by the JPEG library are OperationFailed with its text behind a fixed prefix.
  // 0x68 0x65 are the letters "he" of the text that is no image.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"CMYK file", cmyk, ErrorCode::NotSupported, "JPEG color space 4 is not supported"},
      {"not a JPEG file", std::vector<uint8_t>(notJpeg.begin(), notJpeg.end()), ErrorCode::OperationFailed,
       "JPEG library error: Not a JPEG file: starts with 0x68 0x65"},
      {"no bytes", {}, ErrorCode::OperationFailed, "JPEG library error: Empty input file"},
      {"cut inside the header", headerOnly, ErrorCode::OperationFailed, "JPEG library error: Premature end of JPEG file"},
  };
  // One step takes all the bad files, with a good one after each, so anything left over from a
  // failed decode would show in the next comparison.
  ImageStep image(std::string("{") + kShape16 + "}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectRaise([&] { image.run(bytesTensorMake(c.bytes.data(), c.bytes.size())); }, c.code, c.message);
    // The step stays usable for the next frame.
    EXPECT_EQ(valuesOf<float>(image.run(bytesTensorMake(good))),
              floatsOf(QVTest::jpegReferenceDecode(good, JCS_RGB)));
  }
}

// Damage the library only warns about must not pass for a whole picture: it would otherwise
// fill the missing part grey and say nothing but a line on standard error.
TEST(ImagePreprocessJpeg, DamagedScanDataFailsWithTheLibrarysMessage) {
  const std::vector<uint8_t> good = QVTest::jpegPatternFile(64, 64);
  size_t scan = 2;  // start of scan marker
  // Finds FF DA, which opens the scan. What precedes it, the tables and the frame header, stays
  // intact in all three damaged copies, so the header is read normally and decoding fails later.
  while (scan + 1 < good.size() && !(good[scan] == 0xFF && good[scan + 1] == 0xDA)) {
    ++scan;
  }
  // The loop ends with scan + 1 inside the file only if the marker was found; the length bytes
  // read next depend on that.
  ASSERT_LT(scan + 1, good.size());
  // The two bytes after the marker hold the length of the scan header, high byte first and
  // counting themselves. With the bytes 00 0C the length is 12 and the compressed data starts at
  // scan + 2 + 12.
  const size_t scanData = scan + 2 + (size_t{good[scan + 2]} << 8 | good[scan + 3]);
  // The last two bytes are the end marker and are left out of the range. For a file of 1002 bytes
  // with data from 600 on, the middle is 600 + (1000 - 600) / 2 = 800.
  const size_t middle = scanData + (good.size() - 2 - scanData) / 2;

  const std::vector<uint8_t> cutInHalf(good.begin(), good.begin() + middle);
  // A run of one-bits (0xFF stuffed as FF 00) is no valid Huffman code.
  std::vector<uint8_t> badCode = good;
  // Writes eight pairs, from middle to middle + 15. Each FF 00 stands for one data byte FF, so the
  // decoder meets 64 one-bits in a row, more than the 16 bits of the longest Huffman code.
  for (size_t i = middle; i + 1 < middle + 16; i += 2) {
    badCode[i] = 0xFF;
    badCode[i + 1] = 0x00;
  }
  // A marker in the middle of the entropy data ends the segment early.
  std::vector<uint8_t> strayMarker = good;
  // FF D9 is the end-of-image marker. Unlike FF 00 it is not taken as data, so the decoder runs
  // out of bits with blocks still to fill.
  strayMarker[middle] = 0xFF;
  strayMarker[middle + 1] = 0xD9;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string message;
  } cases[] = {
      {"cut in half", cutInHalf, "JPEG library error: Premature end of JPEG file"},
      {"bad Huffman code", badCode, "JPEG library error: Corrupt JPEG data: bad Huffman code"},
      {"marker inside the scan", strayMarker, "JPEG library error: Corrupt JPEG data: premature end of data segment"},
  };
  // The size matches the picture, so the byte count check passes and the damage itself must cause
  // the error.
  ImageStep image("{\"InputH\": 64, \"InputW\": 64, \"InputC\": 3}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The library prints warnings on standard error by default. Capturing starts right before the
    // damaged file and is read right after it, so the check covers that decode alone; each start
    // needs its matching read before the next round.
    testing::internal::CaptureStderr();
    expectRaise([&] { image.run(bytesTensorMake(c.bytes.data(), c.bytes.size())); }, ErrorCode::OperationFailed,
                c.message);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(valuesOf<float>(image.run(bytesTensorMake(good))),
              floatsOf(QVTest::jpegReferenceDecode(good, JCS_RGB)));
  }
}

TEST(ImagePreprocessJpeg, DecoderRefusesUnknownPixelFormat) {
  const std::vector<uint8_t> file = QVTest::jpegPatternFile(4, 4);
  // The decoder is called directly because a configured colour space is given by name and an
  // unknown name is refused earlier. The file itself is valid, so the format value is what fails.
  expectRaise([&] { ImageUtils::jpeg_decompress(bytesTensorMake(file), ImageUtils::PixelFormat(7)); },
              ErrorCode::NotSupported, "JPEG pixel format 7 is not supported");
}

// ---- configuration ----

TEST(ImagePreprocessConfigure, ErrorsOfABadEntry) {
  // Each entry is wrong in one point. Format names are compared with their case, so "jpeg" is
  // unknown. The raw data type is checked under both of its keys, mean and deviation must come in
  // equal numbers, and InputShape needs all four dimensions.
  struct Case {
    std::string entry;
    std::string message;
  } cases[] = {
      {"{\"InputImgFmt\": \"jpeg\"}", "Unknown image format jpeg"},
      {"{\"InputImgFmt\": \"RAW\", \"InputColorSpace\": \"GRAY\"}", "Unknown image color space GRAY"},
      {"{\"InputImgFmt\": \"RAW\", \"InputRawDataType\": \"QV_INT16\"}", "Not supported raw data type QV_INT16"},
      {"{\"InputImgFmt\": \"RAW\", \"InputImgRawDataType\": \"QV_DBL\"}", "Not supported raw data type QV_DBL"},
      {"{\"InputNormMean\": [1, 2, 3], \"InputNormStd\": [1]}",
       "Image normalization mean and StDev arrays must have equal size"},
      {"{\"InputShape\": [1, 4, 4]}", "The input shape parameter InputShape for input #0 must have 4 elements, while "
                                      "it has 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Constructing the helper runs configure, so these errors appear before any image is seen.
    expectRaise([&] { ImageStep image(c.entry); }, ErrorCode::IncorrectParameter, c.message);
  }
}

// A layout named in the entry decides first, in any letter case. Without one, or with "Auto",
// certain runtime agents or a ModelFmt of NCHW give channel-first, and channel-last is the
// default. Agent names do depend on case, so "openvino" has no effect, and an unknown layout such
// as "CHW" ends up channel-last. Each entry is also merged into a raw image configuration by
// dropping its opening brace.
TEST(ImagePreprocessConfigure, LayoutDecision) {
  struct Case {
    std::string entry;
    std::string sections;
    bool nchw;
  } cases[] = {
      {"{}", "", false},
      {"{\"InputTensorLayout\": \"nchw\"}", "", true},
      {"{\"InputTensorLayout\": \"NHWC\"}", "\"DEVICE\": [{\"RuntimeAgent\": \"OPENVINO\"}]", false},
      {"{}", "\"DEVICE\": [{\"RuntimeAgent\": \"OPENVINO\"}]", true},
      {"{}", "\"DEVICE\": [{\"RuntimeAgent\": \"ONNX\"}]", true},
      {"{\"InputTensorLayout\": \"Auto\"}", "\"DEVICE\": [{\"RuntimeAgent\": \"TENSORRT\"}]", true},
      {"{}", "\"DEVICE\": [{\"RuntimeAgent\": \"openvino\"}]", false},
      {"{}", "\"MODEL_PARAMETERS\": [{\"ModelFmt\": \"NCHW\"}]", true},
      {"{\"InputFmt\": \"nhwc\"}", "\"MODEL_PARAMETERS\": [{\"ModelFmt\": \"NCHW\"}]", false},
      {"{\"InputTensorLayout\": \"CHW\"}", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry + " " + c.sections);
    const Params params("{\"PRE_PROCESS\": [" + c.entry + "]" + (c.sections.empty() ? "" : ", " + c.sections) + "}");
    // The decision is checked twice, in the function itself and in the output of a step, so the
    // two cannot drift apart.
    EXPECT_EQ(inputLayoutIsNCHW(params, 0), c.nchw);

    // The output is laid out accordingly: 2 x 2 pixels of 3 channels, values 0 to 11.
    ImageStep image("{\"InputImgFmt\": \"RAW\", \"InputH\": 2, \"InputW\": 2, \"InputC\": 3" +
                        (c.entry == "{}" ? std::string("}") : ", " + c.entry.substr(1)),
                    c.sections);
    const BasicTensor out = image.run(rawTensorMake<uint8_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    if (c.nchw) {
      // Pixel p has the value 3 * p + c in channel c. Channel-first therefore starts with 0, 3, 6,
      // 9, the first channel of the four pixels.
      EXPECT_EQ(out.shape, (std::vector<size_t>{1, 3, 2, 2}));
      EXPECT_EQ(valuesOf<float>(out), (std::vector<float>{0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11}));
    } else {
      EXPECT_EQ(out.shape, (std::vector<size_t>{1, 2, 2, 3}));
      EXPECT_EQ(valuesOf<float>(out), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    }
  }
  // Only letters change; the dash and the digit come through as they are.
  EXPECT_EQ(stringToUpper("nChw-1a"), "NCHW-1A");
}

// ---- raw input and the pipeline stages ----

TEST(ImagePreprocessPipeline, RawInputKeepsIdentityAndChecksItsSize) {
  // A raw tensor keeps its id and name through the step, whereas a decoded JPEG comes out with id
  // 0 and no name. The missing batch size counts as 1.
  ImageStep image("{\"InputImgFmt\": \"RAW\", \"InputH\": 1, \"InputW\": 2, \"InputC\": 1}");
  const BasicTensor out = image.run(rawTensorMake<uint8_t>({3, 250}, 12, "cam0"));
  EXPECT_EQ(out.idGet(), 12);
  EXPECT_EQ(out.name, "cam0");
  EXPECT_EQ(out.shape, (std::vector<size_t>{1, 1, 2, 1}));
  EXPECT_EQ(valuesOf<float>(out), (std::vector<float>{3, 250}));

  // Three bytes cannot fill 1 * 1 * 2 * 1. Raw input has no picture size of its own, so the
  // message is the plain reshape error.
  expectRaise([&] { image.run(rawTensorMake<uint8_t>({1, 2, 3})); }, ErrorCode::IncorrectParameter,
              reshapeErrorText("3", "QV_UINT8", 3, "1x1x2x1", "QV_UINT8", 2));
}

// Angles are rounded to the nearest quarter turn, clockwise: 45 already counts as one quarter and
// 135 as two, while 44 counts as none. A quarter turn brings the left column, read from the
// bottom, into the first row: 7, 4, 1. Four quarters give the picture back.
TEST(ImagePreprocessPipeline, Rotation) {
  const std::vector<uint8_t> grid{1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    int degrees;
    std::vector<float> expected;
  } cases[] = {
      {90, {7, 4, 1, 8, 5, 2, 9, 6, 3}},
      {45, {7, 4, 1, 8, 5, 2, 9, 6, 3}},
      {180, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {135, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {270, {3, 6, 9, 2, 5, 8, 1, 4, 7}},
      {44, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {360, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      // A negative angle gives a negative quarter count, which turns nothing.
      {-90, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrees);
    ImageStep image("{\"InputImgFmt\": \"RAW\", \"InputH\": 3, \"InputW\": 3, \"InputC\": 1, \"InputImgRotation\": " +
                    std::to_string(c.degrees) + "}");
    EXPECT_EQ(valuesOf<float>(image.run(rawTensorMake(grid))), c.expected);
  }

  // Float pixels of two channels move as a whole; a 4 x 4 grid has two rings of cycles.
  std::vector<float> pixels;
  // Pixel p is the pair (p, 100 + p), so a channel that moved separately from its partner would be
  // noticed.
  for (int p = 0; p < 16; ++p) {
    pixels.push_back(static_cast<float>(p));
    pixels.push_back(static_cast<float>(100 + p));
  }
  ImageStep image("{\"InputImgFmt\": \"RAW\", \"InputRawDataType\": \"QV_FLT\", \"InputH\": 4, \"InputW\": 4, "
                  "\"InputC\": 2, \"InputImgRotation\": 90}");
  const std::vector<float> turned = valuesOf<float>(image.run(rawTensorMake(pixels)));
  ASSERT_EQ(turned.size(), 32u);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      // The target at row r and column c takes the pixel of row 3 - c and column r. For r = 1 and
      // c = 2 that is row 1, column 1, so pixel 5.
      const int from = (3 - c) * 4 + r;
      EXPECT_EQ(turned[(r * 4 + c) * 2], from);
      EXPECT_EQ(turned[(r * 4 + c) * 2 + 1], 100 + from);
    }
  }

  // Not square: the rotation is ignored.
  ImageStep wide("{\"InputImgFmt\": \"RAW\", \"InputH\": 2, \"InputW\": 3, \"InputC\": 1, \"InputImgRotation\": 90}");
  // Turning 2 x 3 pixels by a quarter would need a 3 x 2 output, which would no longer fit the
  // configured shape. The pixels pass in their old order and no error is raised.
  EXPECT_EQ(valuesOf<float>(wide.run(rawTensorMake<uint8_t>({1, 2, 3, 4, 5, 6}))),
            (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

// Two images of 2 x 4 pixels of 3 channels, values 0 to 47, go channel-first image by image:
// the planes of image 0, then those of image 1, on every path to the model.
TEST(ImagePreprocessPipeline, BatchGoesChannelFirstImageByImage) {
  const size_t pixels = 8, channels = 3, images = 2;
  std::vector<uint8_t> bytes(images * pixels * channels);
  // Each of the 48 elements holds its own index, so an output value tells directly where it came
  // from.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const std::string shape =
      "\"InputImgFmt\": \"RAW\", \"InputN\": 2, \"InputH\": 2, \"InputW\": 4, \"InputC\": 3, "
      "\"InputTensorLayout\": \"NCHW\"";
  struct Case {
    std::string settings;
    bool floatInput;
    QVType outputType;
    bool alternatingMean;  // a mean of two values: element i of the input loses i mod 2
  } cases[] = {
      {"", false, QV_FLT, false},
      {"\"InputQuantEn\": true", false, QV_UINT8, false},
      {"\"InputRawDataType\": \"QV_FLT\"", true, QV_FLT, false},
      // Normalised bytes are written channel-first at once.
      {"\"InputScaleEn\": true, \"InputScaleCoeff\": 1", false, QV_FLT, false},
      // A mean pattern that does not follow the channels is applied before the layout change.
      {"\"InputNormMean\": [0, 1], \"InputNormStd\": [1, 1]", false, QV_FLT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ImageStep image("{" + shape + (c.settings.empty() ? "" : ", " + c.settings) + "}");
    // The same numbers go in as bytes or as floats; the choice must match InputRawDataType in the
    // settings of the case.
    const BasicTensor out = image.run(c.floatInput ? rawTensorMake(floatsOf(bytes)) : rawTensorMake(bytes));
    EXPECT_EQ(out.shape, (std::vector<size_t>{2, 3, 2, 4}));
    ASSERT_EQ(out.typeGet(), c.outputType);
    // Byte output is widened to float so that one loop can check all the paths.
    const std::vector<float> values =
        c.outputType == QV_UINT8 ? floatsOf(valuesOf<uint8_t>(out)) : valuesOf<float>(out);
    ASSERT_EQ(values.size(), bytes.size());
    for (size_t n = 0; n < images; ++n)
      for (size_t ch = 0; ch < channels; ++ch)
        for (size_t p = 0; p < pixels; ++p) {
          // The source is interleaved by channel within each image, the target is plane after
          // plane. For image 1, channel 2, pixel 3 the source is (8 + 3) * 3 + 2 = 35 and the
          // target (3 + 2) * 8 + 3 = 43, so values[43] must be 35.
          const size_t from = (n * pixels + p) * channels + ch;
          // The two means alternate over the input elements while the channels repeat every three,
          // so a channel has no single mean. Source element 35 is odd and gives 34; subtracting
          // after the layout change would pair the means with other elements.
          const float expected = static_cast<float>(from) - (c.alternatingMean ? static_cast<float>(from % 2) : 0.0f);
          ASSERT_EQ(values[(n * channels + ch) * pixels + p], expected) << "image " << n << " channel " << ch
                                                                         << " pixel " << p;
        }
  }
}

// Each block of 2 x 2 pixels becomes one pixel with four times the channels. Height and width are
// halved, and within a block the order is top left, bottom left, top right, bottom right.
TEST(ImagePreprocessPipeline, Slice2) {
  {
    ImageStep image("{\"InputImgFmt\": \"RAW\", \"InputH\": 2, \"InputW\": 2, \"InputC\": 1, "
                    "\"InputImgSliceType\": \"SLICE2\"}");
    const BasicTensor out = image.run(rawTensorMake<uint8_t>({10, 20, 30, 40}));
    EXPECT_EQ(out.shape, (std::vector<size_t>{1, 1, 1, 4}));
    EXPECT_EQ(valuesOf<float>(out), (std::vector<float>{10, 30, 20, 40}));
  }
  {
    // uint8 pixels of 2 channels (quantEn keeps bytes), a 2 x 4 image: two output pixels.
    ImageStep image("{\"InputImgFmt\": \"RAW\", \"InputQuantEn\": true, \"InputH\": 2, \"InputW\": 4, \"InputC\": 2, "
                    "\"InputImgSliceType\": \"SLICE2\"}");
    // The pixels are pairs, and each pair stays together: the first block gives 0, 1 and 10, 11
    // from the left column, then 2, 3 and 12, 13 from the right.
    const BasicTensor out = image.run(rawTensorMake<uint8_t>({0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17}));
    EXPECT_EQ(out.shape, (std::vector<size_t>{1, 1, 2, 8}));
    EXPECT_EQ(valuesOf<uint8_t>(out), (std::vector<uint8_t>{0, 1, 10, 11, 2, 3, 12, 13, 4, 5, 14, 15, 6, 7, 16, 17}));
  }
  {
    // Sliced, then laid out channel-first.
    ImageStep image("{\"InputImgFmt\": \"RAW\", \"InputH\": 2, \"InputW\": 2, \"InputC\": 1, "
                    "\"InputImgSliceType\": \"SLICE2\", \"InputTensorLayout\": \"NCHW\"}");
    // Slicing comes first, so the layout change sees 1x1x1x4 and makes 1x4x1x1. With a single
    // pixel the values keep their order.
    const BasicTensor out = image.run(rawTensorMake<uint8_t>({10, 20, 30, 40}));
    EXPECT_EQ(out.shape, (std::vector<size_t>{1, 4, 1, 1}));
    EXPECT_EQ(valuesOf<float>(out), (std::vector<float>{10, 30, 20, 40}));
  }
  // The slice type is compared with its case. Other spellings are not an error; the image goes on
  // unsliced in its old shape.
  for (const char* notSlice : {"slice2", "Slice2", "None"}) {
    SCOPED_TRACE(notSlice);
    ImageStep image(std::string("{\"InputImgFmt\": \"RAW\", \"InputH\": 2, \"InputW\": 2, \"InputC\": 1, "
                                "\"InputImgSliceType\": \"") +
                    notSlice + "\"}");
    const BasicTensor out = image.run(rawTensorMake<uint8_t>({10, 20, 30, 40}));
    EXPECT_EQ(out.shape, (std::vector<size_t>{1, 2, 2, 1}));
    EXPECT_EQ(valuesOf<float>(out), (std::vector<float>{10, 20, 30, 40}));
  }

  // Both halves are rounded down, so height 3 and width 2 give one block of 4 values, 16 bytes,
  // against the 24 bytes of the image. The error names QV_FLT because the bytes were turned into
  // floats before slicing.
  ImageStep odd("{\"InputImgFmt\": \"RAW\", \"InputH\": 3, \"InputW\": 2, \"InputC\": 1, "
                "\"InputImgSliceType\": \"SLICE2\"}");
  expectRaise([&] { odd.run(rawTensorMake<uint8_t>({1, 2, 3, 4, 5, 6})); }, ErrorCode::IncorrectParameter,
              reshapeErrorText("1x3x2x1", "QV_FLT", 24, "1x1x1x4", "QV_FLT", 16));
}

TEST(ImagePreprocessPipeline, Normalization) {
  const std::vector<uint8_t> pixels{0, 50, 100, 150, 200, 255};
  const std::string rawShape = "\"InputImgFmt\": \"RAW\", \"InputH\": 1, \"InputW\": 2, \"InputC\": 3";
  // The coefficient used when InputScaleEn is set without one: 1/255, computed as double and then
  // narrowed. The expected values are compared exactly, so this rounding matters.
  const float third = static_cast<float>(1.0 / 255.0);
  // The order is scale, subtract the mean, multiply by the reciprocal of the deviation. In the
  // third case 200 belongs to the second channel: (200 * 0.5 - 2) * 0.25 = 24.5. Mean and
  // deviation repeat along the elements, so three values go by channel and a single one applies to
  // all.
  struct Case {
    std::string settings;
    std::vector<float> expected;
  } cases[] = {
      {"\"InputNormMean\": [123.675, 116.28, 103.53], \"InputNormStd\": [1, 1, 1]",
       {0 - 123.675f, 50 - 116.28f, 100 - 103.53f, 150 - 123.675f, 200 - 116.28f, 255 - 103.53f}},
      {"\"InputScaleEn\": true, \"InputNormMean\": [0, 0, 0], \"InputNormStd\": [1, 1, 1]",
       {0 * third, 50 * third, 100 * third, 150 * third, 200 * third, 255 * third}},
      {"\"InputScaleEn\": true, \"InputScaleCoeff\": 0.5, \"InputNormMean\": [1, 2, 3], \"InputNormStd\": [2, 4, 0.5]",
       {(0 * 0.5f - 1) * 0.5f, (50 * 0.5f - 2) * 0.25f, (100 * 0.5f - 3) * 2.0f, (150 * 0.5f - 1) * 0.5f,
        (200 * 0.5f - 2) * 0.25f, (255 * 0.5f - 3) * 2.0f}},
      // Older keys reached through the fall-backs.
      {"\"InputImgNormEn\": true, \"InputImgNormCoeff\": 0.25, \"InputImgMean\": [1], \"InputImgStd\": [0.5]",
       {(0 * 0.25f - 1) * 2, (50 * 0.25f - 1) * 2, (100 * 0.25f - 1) * 2, (150 * 0.25f - 1) * 2,
        (200 * 0.25f - 1) * 2, (255 * 0.25f - 1) * 2}},
      // The coefficient without InputScaleEn changes nothing.
      {"\"InputScaleCoeff\": 0.5", {0, 50, 100, 150, 200, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ImageStep image("{" + rawShape + ", " + c.settings + "}");
    const BasicTensor out = image.run(rawTensorMake(pixels, 3, "n"));
    // Bytes become floats here, and the result must still carry the id and name of the input.
    EXPECT_EQ(out.idGet(), 3);
    EXPECT_EQ(out.name, "n");
    EXPECT_EQ(out.typeGet(), QV_FLT);
    EXPECT_EQ(valuesOf<float>(out), c.expected);

    // Float input is normalised in place with the same results.
    ImageStep floats("{" + rawShape + ", \"InputRawDataType\": \"QV_FLT\", " + c.settings + "}");
    EXPECT_EQ(valuesOf<float>(floats.run(rawTensorMake(floatsOf(pixels)))), c.expected);
  }
}

TEST(ImagePreprocessPipeline, Quantization) {
  const std::string rawFloat =
      "\"InputImgFmt\": \"RAW\", \"InputRawDataType\": \"QV_FLT\", \"InputH\": 1, \"InputW\": 6, \"InputC\": 1, "
      "\"InputQuantEn\": true";
  // A value is multiplied by 1 / scale, rounded, given the offset, clamped to 0..255 and cut to an
  // integer. With scale 0.5 and offset 3.7, 1.25 becomes 2.5, rounds to the even 2 and ends as
  // 5.7, stored as 5; -2 becomes -4 + 3.7 = -0.3 and is clamped to 0.
  struct Case {
    std::string settings;
    std::vector<float> input;
    std::vector<uint8_t> expected;
    double scale;
    int64_t zero;
  } cases[] = {
      // Halves round to even, then the result is clamped.
      {"", {2.5f, 3.5f, -3.0f, 300.0f, 0.49f, 254.5f}, {2, 4, 0, 255, 0, 254}, 1.0, 0},
      // Multiplier 1 / 0.5 = 2; the fractional offset is added after rounding and truncated.
      {", \"InputQuantScale\": 0.5, \"InputQuantOffset\": 3.7",
       {1.25f, -1.0f, 200.0f, 0.75f, -2.0f, 1.0f},
       {5, 1, 255, 5, 0, 5},
       0.5,
       3},
      // A zero scale gives the multiplier 1 instead of a division by zero.
      {", \"InputQuantScale\": 0", {2.4f, 3.6f, 0, 1, 2, 3}, {2, 4, 0, 1, 2, 3}, 1.0, 0},
      // The older keys through the fall-backs.
      {", \"InputImgQuantScale\": 0.25, \"InputImgQuantOffset\": 1", {1, 2, 3, 4, 5, 6}, {5, 9, 13, 17, 21, 25}, 0.25,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    ImageStep image("{" + rawFloat + c.settings + "}");
    const BasicTensor out = image.run(rawTensorMake(c.input, 5, "q"));
    EXPECT_EQ(out.typeGet(), QV_UINT8);
    EXPECT_EQ(out.idGet(), 5);
    EXPECT_EQ(out.name, "q");
    EXPECT_EQ(out.shape, (std::vector<size_t>{1, 1, 6, 1}));
    EXPECT_EQ(valuesOf<uint8_t>(out), c.expected);
    // The tensor reports what was applied, not the raw settings: offset 3.7 is reported as zero
    // point 3, and a configured scale of 0 as 1.
    quantizationExpect(out, c.scale, c.zero);
  }

  // uint8 pixels are quantised in place unless the multiplier is 1 and the offset 0.
  ImageStep bytes("{\"InputImgFmt\": \"RAW\", \"InputH\": 1, \"InputW\": 3, \"InputC\": 1, \"InputQuantEn\": true, "
                  "\"InputQuantScale\": 2, \"InputQuantOffset\": 128}");
  // Scale 2 gives the multiplier 0.5. 100 becomes 50 + 128 = 178 and 0 becomes 128; 255 gives
  // 127.5, rounds to 128 and is clamped from 256 to 255.
  const BasicTensor out = bytes.run(rawTensorMake<uint8_t>({100, 0, 255}));
  EXPECT_EQ(valuesOf<uint8_t>(out), (std::vector<uint8_t>{178, 128, 255}));
  quantizationExpect(out, 2.0, 128);

  // Untouched bytes keep the quantisation parameters they came with.
  ImageStep unchanged("{\"InputImgFmt\": \"RAW\", \"InputH\": 1, \"InputW\": 2, \"InputC\": 1, \"InputQuantEn\": true}");
  BasicTensor input = rawTensorMake<uint8_t>({9, 8});
  // Values different from the defaults 1 and 0, so overwriting them in the step would be noticed.
  input.quantization.entries = {QuantScaleZero{0.125, 4}};
  const BasicTensor kept = unchanged.run(std::move(input));
  EXPECT_EQ(valuesOf<uint8_t>(kept), (std::vector<uint8_t>{9, 8}));
  quantizationExpect(kept, 0.125, 4);
}

// Scaling by 1/255 and quantising by 1/255 without offset and mean/std is skipped as a whole.
TEST(ImagePreprocessPipeline, ScaleAndQuantizeShortcut) {
  // Leaves the offset out, so each block below can add its own or rely on the default. The literal
  // is 1/255 for both scales.
  const std::string stages =
      "\"InputScaleEn\": true, \"InputScaleCoeff\": 0.00392156862745098, \"InputQuantEn\": true, "
      "\"InputQuantScale\": 0.00392156862745098";
  const std::vector<uint8_t> file = QVTest::jpegPatternFile(16, 16);
  const std::vector<uint8_t> decoded = QVTest::jpegReferenceDecode(file, JCS_RGB);
  // The expectations follow the same roundings as the step: the coefficient narrowed to float, its
  // inverse taken as double and narrowed again.
  const float coefficient = static_cast<float>(0.00392156862745098);
  const float multiplier = static_cast<float>(1.0 / static_cast<double>(coefficient));
  {
    ImageStep image("{" + stages + ", \"InputQuantOffset\": 0, " + kShape16 + "}");
    const BasicTensor out = image.run(bytesTensorMake(file));
    EXPECT_EQ(out.typeGet(), QV_UINT8);
    EXPECT_EQ(valuesOf<uint8_t>(out), decoded);
    // The reported scale is 1, not 1/255, because the quantisation stage that would set it did not
    // run.
    quantizationExpect(out, 1.0, 0);
  }
  {
    // The scales are not compared: a coefficient of 1 still takes the shortcut.
    ImageStep image("{\"InputScaleEn\": true, \"InputScaleCoeff\": 1, \"InputQuantEn\": true, "
                    "\"InputQuantScale\": 0.01, " +
                    std::string(kShape16) + "}");
    // Running both stages would multiply by 1 / 0.01 = 100, making 2 into 200 and clamping from 3
    // upwards. Getting the decoded bytes back shows that neither ran.
    EXPECT_EQ(valuesOf<uint8_t>(image.run(bytesTensorMake(file))), decoded);
  }
  {
    // With an offset both stages run: x / 255 * 255 comes back as x, plus 128.
    ImageStep image("{" + stages + ", \"InputQuantOffset\": 128, " + kShape16 + "}");
    const BasicTensor out = image.run(bytesTensorMake(file));
    std::vector<uint8_t> expected;
    for (uint8_t x : decoded) {
      // x + 128 is computed as int, so 200 gives 328 and is limited to 255 before the cast;
      // computed in a byte it would wrap to 72.
      expected.push_back(static_cast<uint8_t>(std::min(x + 128, 255)));
    }
    EXPECT_EQ(valuesOf<uint8_t>(out), expected);
    // The scale is derived back from the float multiplier and then widened. It may differ from the
    // literal 1/255 in the last digits, and the comparison is exact.
    quantizationExpect(out, static_cast<double>(1.0f / multiplier), 128);
  }
  {
    // A mean that changes values keeps both stages.
    ImageStep image("{" + stages + ", \"InputNormMean\": [0.5], \"InputNormStd\": [1], " + kShape16 + "}");
    std::vector<uint8_t> expected;
    for (uint8_t x : decoded) {
      // After multiplying by 255 the result is x - 127.5, a half for each x, so the last bits of
      // the float decide which way it rounds. The expectation must use the same float operations
      // in the same order. The factor 1.0f is the reciprocal of the deviation.
      const float v = (static_cast<float>(x) * coefficient - 0.5f) * 1.0f;
      expected.push_back(static_cast<uint8_t>(std::min(std::max(std::nearbyint(v * multiplier), 0.0f), 255.0f)));
    }
    EXPECT_EQ(valuesOf<uint8_t>(image.run(bytesTensorMake(file))), expected);
  }
  {
    // Raw float input under the shortcut stays float and untouched.
    ImageStep image("{" + stages + ", \"InputImgFmt\": \"RAW\", \"InputRawDataType\": \"QV_FLT\", \"InputH\": 1, "
                    "\"InputW\": 2, \"InputC\": 1}");
    // InputQuantEn alone does not ensure byte output: with the stages skipped the type stays
    // QV_FLT, and 300.5 is not clamped to 255.
    const BasicTensor out = image.run(rawTensorMake<float>({0.25f, 300.5f}));
    EXPECT_EQ(out.typeGet(), QV_FLT);
    EXPECT_EQ(valuesOf<float>(out), (std::vector<float>{0.25f, 300.5f}));
  }
}

TEST(ImagePreprocessPipeline, AbsentPreProcessSectionGivesOneDefaultImageStep) {
  // Without an entry of its own the image step takes its size from MODEL_PARAMETERS: the keys
  // ModelInputH, ModelInputW and ModelInputC give the 4 x 4 x 3 output.
  const Params params("{\"MODEL_PARAMETERS\": [{\"ModelInputH\": 4, \"ModelInputW\": 4, \"ModelInputC\": 3}]}");
  Preprocess preprocess(params);
  const std::vector<uint8_t> file = QVTest::jpegPatternFile(4, 4);
  std::vector<BasicTensor> frame;
  frame.push_back(bytesTensorMake(file));
  // Runs through the container, not the ImageStep helper, because the container is what adds the
  // default step. One step means the frame must hold exactly one tensor.
  const std::vector<BasicTensor> outputs = preprocess.forward(std::move(frame));
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].shape, (std::vector<size_t>{1, 4, 4, 3}));
  EXPECT_EQ(valuesOf<float>(outputs[0]), floatsOf(QVTest::jpegReferenceDecode(file, JCS_RGB)));
}
