// SSD detection (offsets from prior boxes, thresholds in the stored domain) and the stream of
// boxes a device has already suppressed: records in class order, classes beyond the configured
// count warned once, and broken outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "postprocess_test_support.h"
#include "qv_error_log.h"
#include "qv_model_parameters.h"
#include "qv_postprocess.h"
#include "qv_postprocess_factory.h"
#include "qv_postprocess_ssd.h"
#include "qv_test_env.h"
#include "qv_test_errors.h"

using nlohmann::json;
using PostprocessTest::expectBox;
using PostprocessTest::tensorMake;
using QV::BasicTensor;
using QV::ErrorCode;

namespace {

const auto ssdCreate = PostprocessTest::postprocessorMake;

// Parameters of a detector with a 100x50 image input. Version 1 lets the SSD decoder find its
// tensors by shape; later versions must name them.
json ssdParamsMake(const json& post, int version = 1) {
  json pre = json::array({{{"InputType", "Image"}, {"InputShape", {1, 50, 100, 3}}}});
  return {{"ConfigVersion", version}, {"PRE_PROCESS", pre}, {"POST_PROCESS", json::array({post})}};
}

QV::QuantParams ssdQuant(double scale, int64_t zero) {
  QV::QuantParams q;
  q.entries = {{scale, zero}};
  return q;
}

// Three SSD boxes with two classes behind a background column: box offsets with scale 0.1 and
// zero point 100, class logits with scale 0.1 and zero point 128 (a byte of 128 is the logit 0).
struct SsdOutputs {
  std::vector<float> anchors = {0.5f, 0.5f, 0.2f, 0.4f,  //
                                0.2f, 0.3f, 0.1f, 0.1f,  //
                                0.8f, 0.7f, 0.2f, 0.2f};
  std::vector<uint8_t> offsets = std::vector<uint8_t>(12, 100);
  std::vector<uint8_t> classes = {0, 129, 100,  //
                                  0, 128, 128,  //
                                  255, 100, 100};
  std::vector<size_t> anchorShape = {12};

  std::vector<BasicTensor> tensors() const {
    std::vector<BasicTensor> t;
    t.push_back(tensorMake(QV::QV_FLT, anchorShape, anchors, {}, 0, "anchors"));
    t.push_back(tensorMake(QV::QV_UINT8, {1, 3, 4}, offsets, ssdQuant(0.1, 100), 1, "boxes"));
    t.push_back(tensorMake(QV::QV_UINT8, {1, 3, 3}, classes, ssdQuant(0.1, 128), 2, "classes"));
    return t;
  }
};

const json kSsd = {{"OutputPostprocessType", "Detection"}, {"OutputNumClasses", 2}, {"OutputConfThreshold", 0.5}};

float ssdSigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

}  // namespace

TEST(SsdDetection, CandidatesSkipTheBackgroundColumnAndBoxesAreImagePixels) {
  // Threshold 0.5 is the logit 0, so the byte 128 is no candidate and 129 is; box 2 has only its
  // background byte high. Offsets at the zero point give the anchor box itself.
  auto pp = ssdCreate(ssdParamsMake(kSsd));
  SsdOutputs ssd;
  std::vector<BasicTensor> outputs = ssd.tensors();
  const json result = pp->forward(outputs);
  ASSERT_EQ(result.size(), 1u) << result.dump();
  // Anchor centre (0.5, 0.5), height 0.2, width 0.4 on a 100x50 image.
  expectBox(result[0], 30, 20, 70, 30);
  EXPECT_EQ(result[0]["category_id"], 0);
  EXPECT_NEAR(result[0]["score"].get<double>(), ssdSigmoid(0.1f), 1e-6);

  // Every score column of a candidate is kept, the background one included.
  auto* ssdPp = dynamic_cast<QV::DetectionPostprocess*>(pp.get());
  ASSERT_NE(ssdPp, nullptr);
  std::vector<QV::NMS::BoxCornerEnc> boxes;
  std::vector<float> scores;
  outputs = ssd.tensors();
  ssdPp->inputLayoutNormalize(outputs);
  ssdPp->inputDataProcess(outputs, boxes, scores);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(scores, (std::vector<float>{ssdSigmoid(-12.8f), ssdSigmoid(0.1f), ssdSigmoid(-2.8f)}));
}

TEST(SsdDetection, ThresholdsInTheStoredDomain) {
  struct Case {
    double threshold;
    std::vector<uint8_t> classes;  // three boxes, two classes, no background column
    size_t candidates;
  };
  const Case cases[] = {
      // Threshold 1: no box can pass.
      {1.0, {255, 255, 255, 255, 255, 255}, 0},
      // The logit of 0.01 is -4.595, stored as 82.05: bytes above 82 pass.
      {0.01, {83, 0, 0, 82, 82, 0}, 1},
      // A threshold whose stored value is below 0 admits every box.
      {1e-6, {0, 0, 0, 0, 0, 0}, 3},
      // Equal to the stored threshold is not above it.
      {0.5, {128, 127, 129, 0, 0, 128}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    json post = kSsd;
    post["OutputConfThreshold"] = c.threshold;
    auto pp = ssdCreate(ssdParamsMake(post));
    SsdOutputs ssd;
    ssd.classes = c.classes;
    std::vector<BasicTensor> outputs;
    outputs.push_back(tensorMake(QV::QV_FLT, {12}, ssd.anchors));
    outputs.push_back(tensorMake(QV::QV_UINT8, {1, 3, 4}, ssd.offsets, ssdQuant(0.1, 100)));
    outputs.push_back(tensorMake(QV::QV_UINT8, {1, 3, 2}, ssd.classes, ssdQuant(0.1, 128)));
    auto* ssdPp = dynamic_cast<QV::DetectionPostprocess*>(pp.get());
    std::vector<QV::NMS::BoxCornerEnc> boxes;
    std::vector<float> scores;
    ssdPp->inputLayoutNormalize(outputs);
    ssdPp->inputDataProcess(outputs, boxes, scores);
    EXPECT_EQ(boxes.size(), c.candidates);
    EXPECT_EQ(scores.size(), 2 * c.candidates);
  }
}

TEST(SsdDetection, OffsetsScaledAsTheModelWasTrained) {
  // Offsets of 1 (byte 110) in every field, divided by XScale/YScale 10 and HScale/WScale 5.
  json post = kSsd;
  post["XScale"] = 10;
  post["YScale"] = 10;
  post["HScale"] = 5;
  post["WScale"] = 5;
  post["PostProcessorInputs"] = {7, 8, 9};
  auto pp = ssdCreate(ssdParamsMake(post, 11));
  SsdOutputs ssd;
  for (int k = 0; k < 4; ++k)
    ssd.offsets[static_cast<size_t>(k)] = 110;
  std::vector<BasicTensor> outputs;
  // Ids name the roles, in any tensor order; the anchors may then have any shape.
  outputs.push_back(tensorMake(QV::QV_UINT8, {1, 3, 3}, ssd.classes, ssdQuant(0.1, 128), 9));
  outputs.push_back(tensorMake(QV::QV_FLT, {3, 4}, ssd.anchors, {}, 7));
  outputs.push_back(tensorMake(QV::QV_UINT8, {1, 3, 4}, ssd.offsets, ssdQuant(0.1, 100), 8));
  const json result = pp->forward(outputs);
  ASSERT_EQ(result.size(), 1u) << result.dump();
  // yc = 0.1 * 0.2 + 0.5, xc = 0.1 * 0.4 + 0.5; half sizes e^0.2 * 0.1 and e^0.2 * 0.2.
  const double yc = 0.52, xc = 0.54, hh = std::exp(0.2) * 0.1, hw = std::exp(0.2) * 0.2;
  expectBox(result[0], (xc - hw) * 100, (yc - hh) * 50, (xc + hw) * 100, (yc + hh) * 50);
}

TEST(SsdDetection, BadOutputsRaiseFrameworkErrors) {
  using Tensors = std::vector<BasicTensor>;
  struct Case {
    const char* what;
    std::function<void(SsdOutputs&)> source;  // before the tensors are made
    std::function<void(Tensors&)> change;     // of the made tensors
    ErrorCode code;
    std::string message;  // the start of the message
    json post = kSsd;
    int version = 1;
  };
  auto keep = [](SsdOutputs&) {};
  auto same = [](Tensors&) {};
  json withIds = kSsd;
  withIds["PostProcessorInputs"] = {0, 1, 2};
  const std::vector<Case> cases = {
      {"two tensors", keep, [](Tensors& t) { t.pop_back(); }, ErrorCode::ExecutionFailed,
       "Condition 'input.size() == 3u' is not met: input.size() is 2, 3u is 3. number of input tensors"},
      {"anchors [3, 4] are taken for box offsets", [](SsdOutputs& s) { s.anchorShape = {3, 4}; }, same,
       ErrorCode::ExecutionFailed, "Condition 'input_anchores_idx != -1' is not met: input_anchores_idx is -1"},
      {"a tensor no role fits",
       keep, [](Tensors& t) { t[2] = tensorMake<uint8_t>(QV::QV_UINT8, {1, 3, 5}, {}, ssdQuant(0.1, 128)); },
       ErrorCode::NotSupported, "DetectionPostprocess: input tensor is unknown"},
      {"a scalar", keep, [](Tensors& t) { t[0] = tensorMake<float>(QV::QV_FLT, {}, {}, {}, 0, "scalar"); },
       ErrorCode::NotSupported,
       "DetectionPostprocess: input tensor 'scalar' has no dimensions, so its role cannot be told from its shape"},
      {"float offsets", keep, [](Tensors& t) { t[1] = tensorMake<float>(QV::QV_FLT, {1, 3, 4}, {}, {}, 1); },
       ErrorCode::ExecutionFailed, "Condition 'input_boxes_raw != nullptr' is not met: input_boxes_raw is "
                                   "0000000000000000"},
      {"no whole box", keep,
       [](Tensors& t) {
         t[1] = tensorMake<uint8_t>(QV::QV_UINT8, {1, 1, 3}, {}, ssdQuant(0.1, 100), 1, "boxes");
         t[2] = tensorMake<uint8_t>(QV::QV_UINT8, {1, 1, 3}, {}, ssdQuant(0.1, 128), 2, "classes");
       },
       ErrorCode::IncorrectValue,
       "DetectionPostprocess: the box tensor 'boxes' holds 3 values, fewer than the four of one box", withIds, 11},
      {"too few anchors", keep, [](Tensors& t) { t[0] = tensorMake<float>(QV::QV_FLT, {8}, {}, {}, 0, "anchors"); },
       ErrorCode::IncorrectValue,
       "DetectionPostprocess: the anchor tensor 'anchors' holds 8 values, while the 3 boxes need 12"},
      {"quantised without parameters", keep,
       [](Tensors& t) {
         QV::QuantParams none;
         none.entries.clear();
         t[1] = tensorMake<uint8_t>(QV::QV_UINT8, {1, 3, 4}, {}, none, 1, "boxes");
       },
       ErrorCode::IncorrectValue,
       "DetectionPostprocess: the box tensor 'boxes' is quantised but has no quantisation parameters"},
      {"two columns more than classes", keep,
       [](Tensors& t) { t[2] = tensorMake<uint8_t>(QV::QV_UINT8, {1, 3, 4}, {}, ssdQuant(0.1, 128), 2); },
       ErrorCode::ExecutionFailed, "Condition '0 <= label_offset <= 1' is not met: label_offset is 2", withIds, 11},
      {"a negative anchor height", [](SsdOutputs& s) { s.anchors[2] = -0.2f; }, same, ErrorCode::ExecutionFailed,
       "Condition 'current_box.ymin <= current_box.ymax' is not met: current_box.ymin is 0.6, current_box.ymax is 0.4"},
      {"a NaN anchor", [](SsdOutputs& s) { s.anchors[1] = std::nanf(""); }, same, ErrorCode::ExecutionFailed,
       "Condition 'current_box.xmin <= current_box.xmax' is not met: current_box.xmin is nan, current_box.xmax is nan"},
      // Every byte would dequantise to 0: each score the same (a sigmoid of 0.5), each box its anchor.
      {"a zero probability scale", keep,
       [](Tensors& t) { t[2] = tensorMake<uint8_t>(QV::QV_UINT8, {1, 3, 3}, {}, ssdQuant(0.0, 128), 2, "classes"); },
       ErrorCode::IncorrectValue,
       "DetectionPostprocess: the probability tensor 'classes' has the quantisation scale 0.000000, which maps every "
       "value to one"},
      {"a zero box scale", keep,
       [](Tensors& t) { t[1] = tensorMake<uint8_t>(QV::QV_UINT8, {1, 3, 4}, {}, ssdQuant(0.0, 100), 1, "boxes"); },
       ErrorCode::IncorrectValue,
       "DetectionPostprocess: the box tensor 'boxes' has the quantisation scale 0.000000, which maps every value to "
       "one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pp = ssdCreate(ssdParamsMake(c.post, c.version));
    SsdOutputs ssd;
    c.source(ssd);
    Tensors outputs = ssd.tensors();
    c.change(outputs);
    QVTest::expectRaise([&] { pp->forward(outputs); }, c.code, c.message);
  }
}

namespace {
const json kHailo = {{"OutputPostprocessType", "DetectionYoloHailo"}, {"OutputNumClasses", 3},
                     {"OutputConfThreshold", 0.3}};
}  // namespace

TEST(SuppressedStream, RecordsAboveTheThresholdInClassAndStreamOrder) {
  auto pp = ssdCreate(ssdParamsMake(kHailo, 11));
  // Class 0: two records, one below the threshold; class 1: none; class 2: one at exactly it.
  const std::vector<float> stream = {2, 0.1f, 0.2f, 0.5f, 0.6f, 0.9f, 0.0f, 0.0f, 1.0f, 1.0f, 0.2f,  //
                                     0,                                                                //
                                     1, 0.2f, 0.1f, 0.4f, 0.3f, 0.3f};
  std::vector<BasicTensor> outputs;
  // The stream is read as it is: its shape is not rewritten.
  outputs.push_back(tensorMake(QV::QV_FLT, {1, 1, stream.size()}, stream));
  const json result = pp->forward(outputs);
  ASSERT_EQ(result.size(), 2u) << result.dump();
  EXPECT_EQ(result[0]["category_id"], 0);
  EXPECT_NEAR(result[0]["score"].get<double>(), 0.9, 1e-6);
  expectBox(result[0], 20, 5, 60, 25);
  EXPECT_EQ(result[1]["category_id"], 2);
  expectBox(result[1], 10, 10, 30, 20);
  EXPECT_EQ(outputs[0].shape, (std::vector<size_t>{1, 1, stream.size()}));

  // More classes than the configuration knows are not read; an empty stream has no detections.
  json post = kHailo;
  post["OutputNumClasses"] = 1;
  outputs.clear();
  outputs.push_back(tensorMake(QV::QV_FLT, {stream.size()}, stream));
  EXPECT_EQ(ssdCreate(ssdParamsMake(post, 11))->forward(outputs).size(), 1u);
  outputs.clear();
  outputs.push_back(tensorMake<float>(QV::QV_FLT, {0}, {}));
  EXPECT_EQ(pp->forward(outputs), json::array());
}

TEST(SuppressedStream, DetectionsOfClassesBeyondOutputNumClassesAreWarnedOncePerPostprocessor) {
  const auto warnings = [] {
    const std::string log = QVTest::fileRead(QV::ErrorLog::instance().fileNameGet());
    const std::string text = "DetectionPostprocess: the suppressed-detections stream holds detections of class 4 (5 "
                             "classes at least), but OutputNumClasses is 2: the detections of classes 2 and above "
                             "are dropped";
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++count;
    return count;
  };
  json post = kHailo;
  post["OutputNumClasses"] = 2;
  const auto frame = [](QV::Postprocess& pp, std::vector<float> stream) {
    std::vector<BasicTensor> outputs;
    outputs.push_back(tensorMake(QV::QV_FLT, {stream.size()}, stream));
    return pp.forward(outputs);
  };
  // Classes 0 and 1 are read; class 4 of the five holds a detection, then the stream's padding.
  const std::vector<float> five = {1, 0.1f, 0.2f, 0.5f, 0.6f, 0.9f, 0, 0, 0, 1, 0.2f, 0.1f, 0.4f, 0.3f, 0.8f, 0, 0};
  // Only empty classes beyond the two: nothing to say.
  const std::vector<float> empty = {1, 0.1f, 0.2f, 0.5f, 0.6f, 0.9f, 0, 0, 0, 0, 0, 0};
  const size_t before = warnings();
  auto pp = ssdCreate(ssdParamsMake(post, 11));
  EXPECT_EQ(frame(*pp, empty).size(), 1u);
  EXPECT_EQ(warnings(), before);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(frame(*pp, five).size(), 1u);
  EXPECT_EQ(warnings(), before + 1);
  // Each post-processor says it once.
  EXPECT_EQ(frame(*ssdCreate(ssdParamsMake(post, 11)), five).size(), 1u);
  EXPECT_EQ(warnings(), before + 2);
}

TEST(SuppressedStream, OnlyRecordsWithABoxAreDetectionsAndTheDeviceCapsTheirNumber) {
  // One class; each row's stream holds a sound record of score 0.8 after the record it tests.
  const float nan = std::nanf("");
  const std::vector<float> sound = {0.2f, 0.1f, 0.4f, 0.3f, 0.8f};
  struct Case {
    const char* what;
    std::vector<float> record;  // ymin, xmin, ymax, xmax, score
    size_t detections;
  };
  const Case cases[] = {
      {"a sound record", {0.1f, 0.2f, 0.5f, 0.6f, 0.9f}, 2},
      {"a NaN corner", {nan, 0.2f, 0.5f, 0.6f, 0.9f}, 1},
      {"all corners NaN", {nan, nan, nan, nan, 0.9f}, 1},
      {"turned inside out across", {0.1f, 0.6f, 0.5f, 0.2f, 0.9f}, 1},
      {"turned inside out down", {0.5f, 0.2f, 0.1f, 0.6f, 0.9f}, 1},
      {"a box of no size stays", {0.3f, 0.3f, 0.3f, 0.3f, 0.9f}, 2},
  };
  json post = kHailo;
  post["OutputNumClasses"] = 1;
  auto pp = ssdCreate(ssdParamsMake(post, 11));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> stream = {2};
    stream.insert(stream.end(), c.record.begin(), c.record.end());
    stream.insert(stream.end(), sound.begin(), sound.end());
    std::vector<BasicTensor> outputs;
    outputs.push_back(tensorMake(QV::QV_FLT, {stream.size()}, stream));
    const json result = pp->forward(outputs);
    ASSERT_EQ(result.size(), c.detections) << result.dump();
    expectBox(result.back(), 10, 10, 30, 20);
  }

  // The device's suppression applies MaxDetections (the agent configures it): the stream is read
  // whole, as it arrives.
  post["MaxDetections"] = 5;
  std::vector<float> stream = {1000};
  for (int r = 0; r < 1000; ++r)
    stream.insert(stream.end(), sound.begin(), sound.end());
  std::vector<BasicTensor> outputs;
  outputs.push_back(tensorMake(QV::QV_FLT, {stream.size()}, stream));
  EXPECT_EQ(ssdCreate(ssdParamsMake(post, 11))->forward(outputs).size(), 1000u);
}

TEST(SuppressedStream, BrokenStreamsRaiseFrameworkErrors) {
  struct Case {
    const char* what;
    std::vector<float> stream;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"a count past the end", {1, 0.1f, 0.2f, 0.5f, 0.6f, 0.9f, 3, 0, 0, 1, 1, 0.5f}, ErrorCode::IncorrectValue,
       "DetectionPostprocess: the suppressed-detections stream gives class 1 3 records at position 6, but only 5 "
       "of its 12 values follow"},
      {"a negative count", {-1, 0, 0, 1, 1, 0.5f}, ErrorCode::IncorrectValue,
       "DetectionPostprocess: the suppressed-detections stream gives class 0 the record count -1.000000 at "
       "position 0"},
      {"a NaN count", {std::nanf("")}, ErrorCode::IncorrectValue,
       "DetectionPostprocess: the suppressed-detections stream gives class 0 the record count nan at position 0"},
      {"a huge count", {1e30f, 0, 0, 1, 1, 0.5f}, ErrorCode::IncorrectValue,
       "DetectionPostprocess: the suppressed-detections stream gives class 0 the record count "
       "1000000015047466219876688855040.000000 at position 0"},
  };
  auto pp = ssdCreate(ssdParamsMake(kHailo, 11));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BasicTensor> outputs;
    outputs.push_back(tensorMake(QV::QV_FLT, {c.stream.size()}, c.stream));
    QVTest::expectRaise([&] { pp->forward(outputs); }, c.code, c.message);
  }
  std::vector<BasicTensor> outputs;
  outputs.push_back(tensorMake<uint8_t>(QV::QV_UINT8, {6}, {}));
  QVTest::expectRaise([&] { pp->forward(outputs); }, ErrorCode::NotSupported,
                      "DetectionPostprocess: input boxes tensor type is unknown");
  outputs.push_back(tensorMake<float>(QV::QV_FLT, {6}, {}));
  QVTest::expectRaise([&] { pp->forward(outputs); }, ErrorCode::ExecutionFailed,
                      "Condition 'input.size() == 1u' is not met: input.size() is 2, 1u is 1");
}
