// YOLOv8 instance segmentation: masks from the prototypes inside their boxes (float and
// quantised, square and rectangular grids), tensors by ids, the fast suppression, the masks'
// run-length code and its base64, the trace scopes, and refused outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "postprocess_test_support.h"
#include "qv_error_handling.h"
#include "qv_model_parameters.h"
#include "qv_postprocess.h"
#include "qv_postprocess_factory.h"
#include "qv_postprocess_segmentation_yolov8.h"
#include "qv_string_utilities.h"
#include "qv_trace.h"
#include "qv_trace_test_support.h"

using nlohmann::json;
using PostprocessTest::expectBox;
using PostprocessTest::imageModelParams;
using PostprocessTest::tensorMake;
using QV::BasicTensor;
using QV::ErrorCode;
using QV::MaskImageBox;
using QV::SegmentationPostprocessYoloV8;

namespace QV {
// Feeds the YOLOv8 segmentation post-processor synthetic model outputs whose boxes and masks are
// known in advance. SegOutputs holds the float values, object and protoSet plant detections and
// prototype channels, and tensors turns them into float or uint8 tensors, which segYolov8Run
// passes through a newly made processor. expectMask then decodes each record's base64 run-length
// data back to pixels and compares them with a predicate on image coordinates. Further tests call
// the run-length and base64 coders directly, count trace records, and damage valid outputs one way
// at a time to check the error raised.
QV_TRACE_GROUP_DECLARE(SegmentationPostprocessYoloV8);
// The scope test reads and sets the level variables of both groups, so both must be declared here.
QV_TRACE_GROUP_DECLARE(DetectionPostprocess);
}  // namespace QV

namespace {

constexpr int kStrides[3] = {8, 16, 32};
constexpr int kProtoStride = 4;

// Turns a planted logit into the score expected in a record: 3 gives about 0.953 and 2 about
// 0.881, while the filler logit -20 is practically 0.
float segYolov8Sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// The outputs of a model of W x H pixels: three heads of strides 8, 16 and 32 whose box tensors
// hold the four distances themselves (OutputYoloRegMax 1), `classes` class logits, M mask
// coefficients per anchor, and prototypes on the grid of stride 4. Ids: box h is h, probability
// h is 3 + h, coefficients h are 6 + h, the prototypes 9. No anchor passes until one is planted.
struct SegOutputs {
  int W, H;
  // Changing classes after construction leaves the prob vectors at their old size, so they must be
  // assigned again before object is called.
  size_t classes = 2, M = 32;
  // For the default 32 x 32 pixels the heads have 4 x 4, 2 x 2 and 1 x 1 cells, that is 16, 4 and
  // 1 anchors.
  size_t anchors[3];
  size_t Ph, Pw;
  // All are stored with the channel index running fastest: value k of anchor a is at a * width +
  // k, and proto is laid out by row, column, then channel.
  std::vector<float> box[3], prob[3], coef[3], proto;

  // The divisions drop remainders, so width and height should be multiples of 32 for the three
  // grids to cover the whole image.
  explicit SegOutputs(int width = 32, int height = 32) : W(width), H(height) {
    for (int h = 0; h < 3; ++h) {
      anchors[h] = static_cast<size_t>(W / kStrides[h]) * static_cast<size_t>(H / kStrides[h]);
      box[h].assign(anchors[h] * 4, 1.0f);
      // A logit of -20 stays far below the 0.5 confidence threshold of segPost.
      prob[h].assign(anchors[h] * classes, -20.0f);
      coef[h].assign(anchors[h] * M, 0.0f);
    }
    Ph = static_cast<size_t>(H / kProtoStride);
    Pw = static_cast<size_t>(W / kProtoStride);
    // Channels that no test sets are negative everywhere, so a mask that mixed in or picked the
    // wrong channel would come out different.
    proto.assign(Ph * Pw * M, -10.0f);
  }

  // A detection of anchor a of head h with the image box (x1, y1, x2, y2), class cls with its
  // logit and its mask coefficients.
  void object(int h, size_t a, float x1, float y1, float x2, float y2, size_t cls, float logit,
              const std::vector<float>& coefficients) {
    // Distances are measured in cells of the head's stride from the anchor's centre. Anchor 5 of
    // head 0 in a 4-cell-wide grid is column 1, row 1, with its centre at 1.5; the box 4..20 is
    // 0.5..2.5 in cells, so all four distances are 1.
    const float S = static_cast<float>(kStrides[h]);
    const size_t grid = static_cast<size_t>(W / kStrides[h]);
    const float cx = static_cast<float>(a % grid) + 0.5f, cy = static_cast<float>(a / grid) + 0.5f;
    float* d = box[h].data() + a * 4;
    d[0] = cx - x1 / S;
    d[1] = cy - y1 / S;
    d[2] = x2 / S - cx;
    d[3] = y2 / S - cy;
    prob[h][a * classes + cls] = logit;
    // Coefficients past the end of a shorter vector keep their 0; one longer than M would spill
    // into the next anchor's row.
    for (size_t k = 0; k < coefficients.size(); ++k)
      coef[h][a * M + k] = coefficients[k];
  }

  // Prototype channel k on the grid cell (row, column) from fn.
  void protoSet(size_t k, const std::function<float(size_t, size_t)>& fn) {
    for (size_t r = 0; r < Ph; ++r)
      for (size_t c = 0; c < Pw; ++c)
        proto[(r * Pw + c) * M + k] = fn(r, c);
  }

  // The prototypes first and the smallest head first: roles come from the shapes. uint8 outputs
  // hold the same values on quantisation grids that represent them exactly.
  std::vector<BasicTensor> tensors(QV::QVType type = QV::QV_FLT) const {
    std::vector<BasicTensor> t;
    // Scale 0.5 with zero point 128 covers -64 to 63.5 in steps of a half: -20 is stored as 88,
    // -10 as 108 and 10 as 148.
    add(t, 9, {1, Ph, Pw, M}, proto, type, 0.5, 128);
    for (int h = 2; h >= 0; --h) {
      const size_t gh = static_cast<size_t>(H / kStrides[h]), gw = static_cast<size_t>(W / kStrides[h]);
      // Distances are not negative, so zero point 0 is enough, and steps of 0.25 hold the 1 and
      // 0.5 of twoObjects as 4 and 2. A box whose distances are not multiples of 0.25 would be
      // rounded in uint8.
      add(t, h, {1, gh, gw, 4}, box[h], type, 0.25, 0);
      add(t, 3 + h, {1, gh, gw, classes}, prob[h], type, 0.5, 128);
      add(t, 6 + h, {1, gh, gw, M}, coef[h], type, 0.5, 128);
    }
    return t;
  }

  static void add(std::vector<BasicTensor>& t, int id, const std::vector<size_t>& shape,
                  const std::vector<float>& values, QV::QVType type, double scale, int64_t zero) {
    // Anything other than QV_FLT is written as uint8, whatever type was asked for.
    if (type == QV::QV_FLT) {
      t.push_back(tensorMake(QV::QV_FLT, shape, values, {}, id));
      return;
    }
    QV::QuantParams quant;
    quant.entries = {{scale, zero}};
    std::vector<uint8_t> bytes(values.size());
    // Quantisation is value / scale + zero, rounded. The result must lie in 0..255, because the
    // cast would wrap it round.
    for (size_t i = 0; i < values.size(); ++i)
      bytes[i] = static_cast<uint8_t>(std::lround(values[i] / scale + static_cast<double>(zero)));
    t.push_back(tensorMake(QV::QV_UINT8, shape, bytes, quant, id));
  }
};

json segPost() {
  // One bin per box side makes the box tensors 4 wide, which keeps them apart from the 2-wide
  // class tensors and the 32-wide mask tensors when roles are found by shape.
  return {{"OutputPostprocessType", "SegmentationYoloV8"},
          {"OutputNumClasses", 2},
          {"OutputYoloRegMax", 1},
          {"OutputConfThreshold", 0.5},
          {"OutputNMSThreshold", 0.6}};
}

json segYolov8ParamsMake(const json& post, int width, int height) {
  // imageModelParams takes the height first, the reverse of the order used here; only the
  // non-square test would notice a swap.
  return imageModelParams(post, height, width);
}

json segYolov8Run(const json& post, std::vector<BasicTensor>& tensors, int width = 32, int height = 32) {
  // Every call builds its own processor, so no state passes from one run to the next. The width
  // and height must agree with those of the SegOutputs that made the tensors.
  return PostprocessTest::postprocessorMake(segYolov8ParamsMake(post, width, height))->forward(tensors);
}

// Returns a reference into the vector so that callers can alter the tensor in place; it becomes
// invalid once the vector grows. Ids are needed because tensors() does not store the outputs in id
// order.
BasicTensor& byId(std::vector<BasicTensor>& tensors, int id) {
  for (BasicTensor& t : tensors)
    if (t.id == id)
      return t;
  throw std::runtime_error("no tensor " + std::to_string(id));
}

std::vector<uint8_t> base64Decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  EXPECT_EQ(text.size() % 4, 0u) << text;
  std::vector<uint8_t> out;
  // Each character adds 6 bits at the low end, and a byte is taken off as soon as 8 are waiting.
  // For "Zg==", Z is 25 and g is 32, giving 1632 in 12 bits; shifted right by the 4 left over,
  // that is 102, the letter f. Older bits that move out of the top have already been written.
  uint32_t bits = 0;
  int count = 0;
  for (const char ch : text) {
    if (ch == '=')
      break;
    const size_t v = alphabet.find(ch);
    EXPECT_NE(v, std::string::npos) << text;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>((bits >> count) & 0xff));
    }
  }
  return out;
}

// index counts 32-bit integers, not bytes. The value is put together from its highest byte down,
// which fixes the format as little-endian on any host.
int32_t int32At(const std::vector<uint8_t>& bytes, size_t index) {
  uint32_t u = 0;
  for (int b = 3; b >= 0; --b)
    u = (u << 8) | bytes[index * 4 + static_cast<size_t>(b)];
  return static_cast<int32_t>(u);
}

// The pixels of a mask record, row by row: its runs (values, then lengths) laid end to end.
std::vector<uint8_t> maskDecode(const json& record) {
  const std::vector<uint8_t> payload = base64Decode(record.at("data").get<std::string>());
  EXPECT_EQ(payload.size() % 8, 0u);
  // A run takes 4 bytes for its value and 4 for its length. All values come first, so the length
  // of run r is the integer at runs + r; an empty payload has no runs and gives no pixels.
  const size_t runs = payload.size() / 8;
  std::vector<uint8_t> pixels;
  for (size_t r = 0; r < runs; ++r) {
    const int32_t value = int32At(payload, r), length = int32At(payload, runs + r);
    EXPECT_TRUE(value == 0 || value == 1) << record.dump();
    EXPECT_GT(length, 0) << record.dump();
    // Neighbouring runs must differ in value, otherwise the coder split one run in two and the
    // code is not the shortest.
    if (r > 0) {
      EXPECT_NE(value, int32At(payload, r - 1)) << "runs of one value follow each other: " << record.dump();
    }
    pixels.insert(pixels.end(), static_cast<size_t>(length), static_cast<uint8_t>(value));
  }
  // The runs must fill the box exactly. This also holds for a box without pixels, where both sides
  // are 0.
  EXPECT_EQ(pixels.size(), record.at("height").get<size_t>() * record.at("width").get<size_t>()) << record.dump();
  return pixels;
}

// The expected mask of an image box from a predicate of image pixels (x, y).
std::vector<uint8_t> maskOf(int x1, int y1, int x2, int y2, const std::function<bool(int, int)>& on) {
  std::vector<uint8_t> m;
  // The upper edges are exclusive and pixels go row by row, the order in which maskDecode lays
  // them out.
  for (int y = y1; y < y2; ++y)
    for (int x = x1; x < x2; ++x)
      m.push_back(on(x, y) ? 1 : 0);
  return m;
}

void expectMask(const json& detection, int x1, int y1, int x2, int y2, const std::function<bool(int, int)>& on) {
  // The position and size are checked before the pixels, so a failure shows whether the box or the
  // mask content is wrong.
  const json& mask = detection.at("mask");
  EXPECT_EQ(mask.at("x_min"), x1) << mask.dump();
  EXPECT_EQ(mask.at("y_min"), y1) << mask.dump();
  EXPECT_EQ(mask.at("width"), x2 - x1) << mask.dump();
  EXPECT_EQ(mask.at("height"), y2 - y1) << mask.dump();
  EXPECT_EQ(maskDecode(mask), maskOf(x1, y1, x2, y2, on)) << mask.dump();
}

// With a single coefficient of 1, the weighted sum of the prototype channels is just channel k, so
// a test shapes a mask by setting one channel.
std::vector<float> maskUnit(size_t k, size_t M = 32) {
  std::vector<float> c(M, 0.0f);
  c[k] = 1.0f;
  return c;
}

const auto everywhere = [](int, int) { return true; };

// Two objects: one of head 0 whose mask is the left half of the image (prototype channel 0
// positive on the grid's left four columns), one of head 1 whose mask is all of its box.
SegOutputs twoObjects() {
  SegOutputs s;
  // The two boxes share only the 4 x 4 pixels from 16 to 20, an overlap of 16 / 496 or about 0.03,
  // far below the suppression threshold of 0.6, and their classes differ too.
  s.object(0, 5, 4, 4, 20, 20, 0, 3.0f, maskUnit(0));
  s.object(1, 3, 16, 16, 32, 32, 1, 2.0f, maskUnit(1));
  // Columns 3 and 4 of the grid have their centres at image x 14 and 18. The values 10 and -10 are
  // equal and opposite, so linear interpolation crosses zero midway, at 16.
  s.protoSet(0, [](size_t, size_t c) { return c < 4 ? 10.0f : -10.0f; });
  s.protoSet(1, [](size_t, size_t) { return 10.0f; });
  return s;
}

void expectTwoObjects(const json& r) {
  // Records come with the higher score first. ASSERT leaves only this helper when it fails, so the
  // calling test goes on.
  ASSERT_EQ(r.size(), 2u) << r.dump();
  EXPECT_EQ(r[0]["category_id"], 0);
  EXPECT_EQ(r[0]["label"], "0");
  EXPECT_NEAR(r[0]["score"].get<double>(), segYolov8Sigmoid(3.0f), 1e-6);
  expectBox(r[0], 4, 4, 20, 20);
  // Resampled from a grid of stride 4, the half boundary falls exactly between columns 15 and 16.
  expectMask(r[0], 4, 4, 20, 20, [](int x, int) { return x < 16; });
  EXPECT_EQ(r[1]["category_id"], 1);
  EXPECT_NEAR(r[1]["score"].get<double>(), segYolov8Sigmoid(2.0f), 1e-6);
  expectBox(r[1], 16, 16, 32, 32);
  expectMask(r[1], 16, 16, 32, 32, everywhere);
  // The decoded bytes are 01 00 00 00 and 00 01 00 00: the value 1, then the length 256, which is
  // 16 x 16 pixels.
  EXPECT_EQ(r[1]["mask"]["data"], "AQAAAAABAAA=");  // one run of 256 ones
}

}  // namespace

TEST(SegmentationYoloV8, MasksFollowTheirPrototypesInsideTheirBoxes) {
  SegOutputs s = twoObjects();
  std::vector<BasicTensor> t = s.tensors();
  expectTwoObjects(segYolov8Run(segPost(), t));
}

TEST(SegmentationYoloV8, QuantisedOutputsGiveTheMasksOfTheirFloatValues) {
  SegOutputs s = twoObjects();
  std::vector<BasicTensor> t = s.tensors(QV::QV_UINT8);
  expectTwoObjects(segYolov8Run(segPost(), t));
}

TEST(SegmentationYoloV8, TensorsNamedByIdsWhateverTheirShapes) {
  // With 32 classes the probability and coefficient tensors look alike: only the ids tell them.
  SegOutputs wide;
  wide.classes = 32;
  // The constructor sized these vectors for 2 classes, so they are filled again for 32 before
  // object writes class 31.
  for (int h = 0; h < 3; ++h)
    wide.prob[h].assign(wide.anchors[h] * 32, -20.0f);
  wide.object(2, 0, 8, 8, 24, 24, 31, 4.0f, maskUnit(5));
  wide.protoSet(5, [](size_t, size_t) { return 10.0f; });
  json post = segPost();
  post["OutputNumClasses"] = 32;
  {
    std::vector<BasicTensor> t = wide.tensors();
    QVTest::expectRaise([&] { segYolov8Run(post, t); }, ErrorCode::ExecutionFailed,
                        "Condition 'm_OutputNumClasses != expected_shape_2 || !m_PostProcessorInputs.empty() is true' "
                        "is not met: m_OutputNumClasses != expected_shape_2 || !m_PostProcessorInputs.empty() is "
                        "false. "
                        "PostProcessorInputs must be specified when OutputNumClasses = 32");
  }
  // The list goes by role: the three box tensors, the three class tensors, the three coefficient
  // tensors, then the prototypes. The tensors themselves still arrive in another order.
  post["PostProcessorInputs"] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<BasicTensor> t = wide.tensors();
  const json r = segYolov8Run(post, t);
  ASSERT_EQ(r.size(), 1u) << r.dump();
  EXPECT_EQ(r[0]["category_id"], 31);
  expectMask(r[0], 8, 8, 24, 24, everywhere);
}

TEST(SegmentationYoloV8, ImageBoxesOfTheMasks) {
  struct Case {
    const char* what;
    int head;
    size_t anchor;
    float x1, y1, x2, y2;
    int mx1, my1, mx2, my2;  // the mask's image box
  };
  // Mask edges are rounded up to whole pixels, 10.2 to 11 and 20.7 to 21, while the reported box
  // keeps its fractions. In the second case head 2 has a single anchor centred at 16, and its
  // distances 1, 0.75, 1 and 0.75 reach beyond all four sides.
  const Case cases[] = {
      {"both edges round up", 0, 5, 10.2f, 4.0f, 20.7f, 20.0f, 11, 4, 21, 20},
      {"a box past the image edge is clamped", 2, 0, -16.0f, -8.0f, 48.0f, 40.0f, 0, 0, 32, 32},
      {"a box at the corner", 0, 0, 0.0f, 0.0f, 8.0f, 8.0f, 0, 0, 8, 8},
  };
  for (const Case& c : cases) {
    SegOutputs s;
    s.object(c.head, c.anchor, c.x1, c.y1, c.x2, c.y2, 0, 3.0f, maskUnit(0));
    s.protoSet(0, [](size_t, size_t) { return 10.0f; });
    std::vector<BasicTensor> t = s.tensors();
    const json r = segYolov8Run(segPost(), t);
    ASSERT_EQ(r.size(), 1u) << c.what << r.dump();
    SCOPED_TRACE(c.what);
    // The reported box is clamped to the image as well, so the expected corners are limited to
    // 0..32.
    expectBox(r[0], std::max(c.x1, 0.0f), std::max(c.y1, 0.0f), std::min(c.x2, 32.0f), std::min(c.y2, 32.0f));
    expectMask(r[0], c.mx1, c.my1, c.mx2, c.my2, everywhere);
  }
}

TEST(SegmentationYoloV8, BoxWithoutPixelsGivesAnEmptyMask) {
  // Zero width: both edges at column 12. The detection stays, with a mask of no runs.
  SegOutputs s;
  // Both edges lie on the anchor's centre, 1.5 cells or 12 pixels, so the left and right distances
  // are 0.
  s.object(0, 5, 12.0f, 4.0f, 12.0f, 20.0f, 0, 3.0f, maskUnit(0));
  s.protoSet(0, [](size_t, size_t) { return 10.0f; });
  std::vector<BasicTensor> t = s.tensors();
  const json r = segYolov8Run(segPost(), t);
  ASSERT_EQ(r.size(), 1u) << r.dump();
  // rle refuses a box without pixels, so forward has to produce this empty record without calling
  // it.
  EXPECT_EQ(r[0]["mask"], json({{"height", 16}, {"width", 0}, {"x_min", 12}, {"y_min", 4}, {"data", ""}}));
}

TEST(SegmentationYoloV8, NonSquareModelHasARectangularPrototypeGrid) {
  // 64 x 32 pixels: prototypes [1, 8 * 16, 32], a grid of 8 rows and 16 columns. Channel 0 is
  // positive on the left half of the grid, the image's columns below 32.
  SegOutputs s(64, 32);
  ASSERT_EQ(s.anchors[0], 32u);
  // The grid of head 0 is 8 cells wide, so anchor 10 is column 2, row 1, with its centre at pixel
  // (20, 12). Taking the height for the grid's width would put it elsewhere.
  s.object(0, 10, 16, 8, 48, 24, 0, 3.0f, maskUnit(0));
  s.protoSet(0, [](size_t, size_t c) { return c < 8 ? 10.0f : -10.0f; });
  std::vector<BasicTensor> t = s.tensors();
  const json r = segYolov8Run(segPost(), t, 64, 32);
  ASSERT_EQ(r.size(), 1u) << r.dump();
  expectBox(r[0], 16, 8, 48, 24);
  expectMask(r[0], 16, 8, 48, 24, [](int x, int) { return x < 32; });
}

// The family traces under its own group, the suppression included, and not under the detection
// frame's.
TEST(SegmentationYoloV8, ForwardAndSuppressionScopesAreTheFamilysOwn) {
  // The levels are global, so they are saved here and put back before the counts are checked;
  // otherwise later tests would run with changed tracing.
  const int segmentationLevel = QV::qvTraceGroup_SegmentationPostprocessYoloV8;
  const int detectionLevel = QV::qvTraceGroup_DetectionPostprocess;
  QV::qvTraceGroup_SegmentationPostprocessYoloV8 = 3;
  // The detection group is switched on as well, so that a count of 0 for it means no record was
  // written and not merely that it was muted.
  QV::qvTraceGroup_DetectionPostprocess = 3;
  // The trace text may already hold records of earlier tests, so only what is added after this
  // point is counted.
  const size_t start = QVTest::traceTextGet().size();
  SegOutputs s = twoObjects();
  std::vector<BasicTensor> t = s.tensors();
  expectTwoObjects(segYolov8Run(segPost(), t));
  SegOutputs none;
  std::vector<BasicTensor> empty = none.tensors();
  EXPECT_EQ(segYolov8Run(segPost(), empty), json::array());
  const std::string file = QVTest::traceTextGet();
  const std::string text = file.size() >= start ? file.substr(start) : file;  // a new file after rotation
  QV::qvTraceGroup_SegmentationPostprocessYoloV8 = segmentationLevel;
  QV::qvTraceGroup_DetectionPostprocess = detectionLevel;
  // Records of exactly that name (the suppression's own cores trace under longer names).
  const auto count = [&text](const std::string& name) {
    size_t n = 0;
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      // A match counts only if the name ends there, at a space, a line end or the end of the text;
      // a longer name with the same beginning is passed over.
      const size_t end = at + name.size();
      n += end == text.size() || text[end] == '\n' || text[end] == ' ' ? 1 : 0;
    }
    return n;
  };
  // Enter and exit records: forward for both frames, the suppression only where boxes passed.
  EXPECT_EQ(count("SegmentationPostprocessYoloV8::forward"), 4u) << text;
  EXPECT_EQ(count("SegmentationPostprocessYoloV8::NonMaxSuppression"), 2u) << text;
  EXPECT_EQ(count("DetectionPostprocess::forward"), 0u) << text;
  EXPECT_EQ(count("DetectionPostprocess::NonMaxSuppression"), 0u) << text;
}

TEST(SegmentationYoloV8, NothingPassingGivesAnEmptyArray) {
  SegOutputs s;
  std::vector<BasicTensor> t = s.tensors();
  EXPECT_EQ(segYolov8Run(segPost(), t), json::array());
}

TEST(SegmentationYoloV8, FastSuppressionReportsABoxPerClassWithOneMask) {
  SegOutputs s;
  s.object(0, 5, 4, 4, 20, 20, 0, 3.0f, maskUnit(0));
  // Gives anchor 5 of head 0 a second passing class, at index anchor * classes + 1. Both classes
  // share one box and one set of coefficients, hence the equal masks.
  s.prob[0][5 * 2 + 1] = 2.0f;
  s.protoSet(0, [](size_t r, size_t) { return r < 3 ? 10.0f : -10.0f; });
  json post = segPost();
  // Fast suppression handles an anchor once for all of its classes, and a limit of 2 lets both of
  // them be reported.
  post["UseRegularNMS"] = false;
  post["MaxClassesPerDetection"] = 2;
  std::vector<BasicTensor> t = s.tensors();
  const json r = segYolov8Run(post, t);
  ASSERT_EQ(r.size(), 2u) << r.dump();
  EXPECT_EQ(r[0]["category_id"], 0);
  EXPECT_EQ(r[1]["category_id"], 1);
  // Rows 0..2 of the grid cover the image's rows below 12.
  expectMask(r[0], 4, 4, 20, 20, [](int, int y) { return y < 12; });
  EXPECT_EQ(r[1]["mask"], r[0]["mask"]);
}

TEST(SegmentationYoloV8, RunLengthCodes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> mask;
    MaskImageBox box;  // y1, x1, y2, x2
    json expected;
  };
  // Six zeros give the value 0 and the length 6. In the third case 0 1 1 | 1 0 0 becomes the
  // values 0, 1, 0 followed by the lengths 1, 3, 2, with the middle run crossing the row end. In
  // the last one 5.9, 2.5, 6.9 and 3.7 become 5, 2, 6 and 3, a single pixel.
  const Case cases[] = {
      {"all zero is one run", std::vector<uint8_t>(6, 0), {4.0f, 7.0f, 6.0f, 10.0f},
       {{"height", 2}, {"width", 3}, {"x_min", 7}, {"y_min", 4}, {"data", "AAAAAAYAAAA="}}},
      {"all one is one run", std::vector<uint8_t>(6, 1), {0.0f, 0.0f, 2.0f, 3.0f},
       {{"height", 2}, {"width", 3}, {"x_min", 0}, {"y_min", 0}, {"data", "AQAAAAYAAAA="}}},
      {"a run continues into the next row", {0, 1, 1, 1, 0, 0}, {0.0f, 0.0f, 2.0f, 3.0f},
       {{"height", 2}, {"width", 3}, {"x_min", 0}, {"y_min", 0}, {"data", "AAAAAAEAAAAAAAAAAQAAAAMAAAACAAAA"}}},
      {"a byte other than 0 counts as 1", {0, 2, 1, 7, 0, 0}, {0.0f, 0.0f, 2.0f, 3.0f},
       {{"height", 2}, {"width", 3}, {"x_min", 0}, {"y_min", 0}, {"data", "AAAAAAEAAAAAAAAAAQAAAAMAAAACAAAA"}}},
      {"coordinates are truncated", {1}, {5.9f, 2.5f, 6.9f, 3.7f},
       {{"height", 1}, {"width", 1}, {"x_min", 2}, {"y_min", 5}, {"data", "AQAAAAEAAAA="}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SegmentationPostprocessYoloV8::rle(c.mask, c.box), c.expected) << c.what;

  // The box runs from y 3 to 3 and is therefore 0 high. MaskImageBox holds y before x, while the
  // message prints x first.
  QVTest::expectRaise([] { SegmentationPostprocessYoloV8::rle({}, {3.0f, 2.0f, 3.0f, 9.0f}); },
                      ErrorCode::IncorrectValue,
                      "YOLOv8 Segmentation Postprocessor: the image box [2, 3, 9, 3] has no pixels, while run-length "
                      "coding needs at least one");
  // The mask must have exactly height x width entries: 2 are given where 4 are needed.
  QVTest::expectRaise([] { SegmentationPostprocessYoloV8::rle({1, 0}, {0.0f, 0.0f, 2.0f, 2.0f}); },
                      ErrorCode::IncorrectValue,
                      "YOLOv8 Segmentation Postprocessor: the mask holds 2 pixels, while its image box [0, 0, 2, 2] "
                      "has 2x2");
}

TEST(SegmentationYoloV8, Base64OfTheStandardAlphabet) {
  // The lengths 0 to 6 cover all three remainders modulo 3, and so no, two and one padding
  // characters. The last row is the bit groups 62, 63, 62, 63, which reach the two
  // non-alphanumeric characters and need bytes above 127 to be read as unsigned.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, text] : cases)
    EXPECT_EQ(QV::base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), text) << text;
}

TEST(SegmentationYoloV8, MalformedOutputsAreRefused) {
  const std::string family = "YOLOv8 Segmentation Postprocessor: ";
  const std::string mismatch =
      family + "postprocessor inputs specified in model JSON parameters do not match actual model results: ";
  // The cases that change a tensor's last dimension name the tensors by id; otherwise the search
  // for 32-wide tensors would refuse them before the check under test.
  const json byIds = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    const char* what;
    std::function<void(json&)> post;
    std::function<void(std::vector<BasicTensor>&)> outputs;
    ErrorCode code;
    std::string message;
  };
  // Replaces a tensor by one of the same id, name and shape but another type, without quantisation
  // parameters. The new tensor is built completely before the assignment, so reading old on the
  // right-hand side is fine.
  auto retype = [](std::vector<BasicTensor>& t, int id, QV::QVType type) {
    BasicTensor& old = byId(t, id);
    old = BasicTensor(id, old.name, old.shape, type, QV::QuantParams());
  };
  // A case changes the parameters, the tensors or both, and nullptr leaves that side valid.
  // Several set only shape and keep the stored data, so that just one rule is broken: 60 x 32
  // needs 1920 of the 2048 values held, which leaves only the grid check to fail, as 60 is not a
  // square.
  const Case cases[] = {
      {"nine outputs", nullptr, [](std::vector<BasicTensor>& t) { t.pop_back(); }, ErrorCode::InconsistentData,
       "YOLOv8 Segmentation postprocessor expects 10 inputs, but model produces 9"},
      {"nine ids", [](json& p) { p["PostProcessorInputs"] = {0, 1, 2, 3, 4, 5, 6, 7, 8}; }, nullptr,
       ErrorCode::IncorrectValue,
       "YOLOv8 Segmentation postprocessor expects 10 inputs, but number specified in model JSON parameters is 9"},
      {"no tensor 32 wide", nullptr,
       [](std::vector<BasicTensor>& t) {
         for (int id : {6, 7, 8, 9}) {
           BasicTensor& x = byId(t, id);
           // Half the width with twice the columns keeps the number of values, so only the missing
           // width of 32 can be the reason for the refusal.
           x.shape = {x.shape[0], x.shape[1], x.shape[2] * 2, 16};
         }
       },
       ErrorCode::IncorrectValue, "No output tensors found for masks"},
      {"box tensors of 8 bins are 32 wide too", [](json& p) { p["OutputYoloRegMax"] = 8; },
       [](std::vector<BasicTensor>& t) {
         for (int id : {0, 1, 2}) {
           BasicTensor& x = byId(t, id);
           // Four sides of 8 bins are 32 values, so the three box tensors join the three
           // coefficient tensors and the prototypes, making 7.
           x = BasicTensor(id, x.name, {x.shape[0], x.shape[1], x.shape[2], 32}, QV::QV_FLT, QV::QuantParams());
         }
       },
       ErrorCode::IncorrectValue,
       family + "7 output tensors have 32 values per row, while the prototypes and the 3 heads' mask coefficients "
                "are 4; PostProcessorInputs must name them"},
      {"channel-first prototypes are not found", nullptr,
       [](std::vector<BasicTensor>& t) { byId(t, 9).shape = {1, 32, 8, 8}; }, ErrorCode::IncorrectValue,
       family + "3 output tensors have 32 values per row, while the prototypes and the 3 heads' mask coefficients "
                "are 4; PostProcessorInputs must name them"},
      {"no tensor has the prototypes' id", [&](json& p) { p["PostProcessorInputs"] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 19}; },
       nullptr, ErrorCode::OperationFailed, mismatch + "missing prototype tensor"},
      {"no tensor has a coefficient id", [&](json& p) { p["PostProcessorInputs"] = {0, 1, 2, 3, 4, 5, 6, 17, 8, 9}; },
       nullptr, ErrorCode::OperationFailed, mismatch + "missing mask coefficient tensor #1"},
      {"prototypes of another width than the coefficients", [&](json& p) { p["PostProcessorInputs"] = byIds; },
       [](std::vector<BasicTensor>& t) { byId(t, 9).shape = {1, 128, 16}; }, ErrorCode::IncorrectValue,
       family + "the prototype tensor has 16 values per pixel, while the mask coefficient tensors have 32 "
                "coefficients per anchor"},
      {"heads with different coefficient counts", [&](json& p) { p["PostProcessorInputs"] = byIds; },
       [](std::vector<BasicTensor>& t) { byId(t, 7).shape = {1, 8, 16}; }, ErrorCode::IncorrectValue,
       family + "mask coefficient tensor #1 has 16 coefficients per anchor, while tensor #0 has 32"},
      {"coefficient rows other than the head's anchors", [&](json& p) { p["PostProcessorInputs"] = byIds; },
       [](std::vector<BasicTensor>& t) { byId(t, 7).shape = {1, 2, 32}; },
       ErrorCode::IncorrectValue, family + "mask coefficient tensor #1 has 2 rows, while head #1 has 4 anchors"},
      {"prototypes with fewer values than their shape", nullptr,
       [](std::vector<BasicTensor>& t) { byId(t, 9).shape = {1, 128, 32}; }, ErrorCode::IncorrectValue,
       family + "prototype tensor #0 holds 2048 values, while its shape 1x128x32 needs 4096"},
      {"coefficients with fewer values than their shape", [&](json& p) { p["PostProcessorInputs"] = byIds; },
       [](std::vector<BasicTensor>& t) {
         BasicTensor& x = byId(t, 6);
         // The tensor is created with 8 rows of storage and then labelled with 16, the anchor
         // count of head 0. The row check thus passes and the check of the stored size is the one
         // that fails.
         x = BasicTensor(6, x.name, {1, 8, 32}, QV::QV_FLT, QV::QuantParams());
         x.shape = {1, 16, 32};
       },
       ErrorCode::IncorrectValue,
       family + "mask coefficient tensor #0 holds 256 values, while its shape 1x16x32 needs 512"},
      {"int16 coefficients", nullptr, [&](std::vector<BasicTensor>& t) { retype(t, 6, QV::QV_INT16); retype(t, 7, QV::QV_INT16); retype(t, 8, QV::QV_INT16); },
       ErrorCode::NotSupported, family + "mask coefficient tensor #0 is of type int16, while float32 and uint8 are decoded"},
      {"one head's coefficients of another type", nullptr, [&](std::vector<BasicTensor>& t) { retype(t, 8, QV::QV_UINT8); },
       ErrorCode::NotSupported, family + "mask coefficient tensor #2 is of type uint8, while tensor #0 is QV_FLT"},
      {"int32 prototypes", nullptr, [&](std::vector<BasicTensor>& t) { retype(t, 9, QV::QV_INT32); },
       ErrorCode::NotSupported, family + "the prototype tensor is of type int32, while float32 and uint8 are decoded"},
      {"uint8 prototypes without quantisation", nullptr,
       [&](std::vector<BasicTensor>& t) {
         retype(t, 9, QV::QV_UINT8);
         byId(t, 9).quantization.entries.clear();
       },
       ErrorCode::IncorrectValue, family + "prototype tensor #0 is quantised but has no quantisation parameters"},
      {"prototype pixels that form no grid of the input's aspect", nullptr,
       [](std::vector<BasicTensor>& t) { byId(t, 9).shape = {1, 60, 32}; }, ErrorCode::IncorrectValue,
       family + "the 60 prototype pixels do not form a grid of the model input's 32x32 aspect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from fresh, valid outputs. One object is planted because forward gives a
    // plain empty array when nothing passes the threshold.
    SegOutputs s;
    s.object(0, 5, 4, 4, 20, 20, 0, 3.0f, maskUnit(0));
    json post = segPost();
    if (c.post)
      c.post(post);
    std::vector<BasicTensor> t = s.tensors();
    if (c.outputs)
      c.outputs(t);
    QVTest::expectRaise([&] { segYolov8Run(post, t); }, c.code, c.message);
  }
}
