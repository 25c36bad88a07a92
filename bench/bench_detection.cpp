// Box decoding with non-maximum suppression on one core, at the usual confidence 0.25 and at
// 0.001: YOLOv8 for a 640x640 model with 80 classes (the decoded layout [1, 84, 8400] and the
// split heads of 80x80, 40x40, 20x20 anchors with 16 bins per box side), anchor-based YOLO of the
// same size, and SSD with 1917 anchors and 90 classes. Beside them, the YOLOv8 derivatives of the
// same model size: instance segmentation (the split heads with 32 mask coefficients per anchor,
// 8400 anchors in all, and prototypes of 160x160 pixels, channel last) with ten instances kept
// and their masks run-length coded, and pose estimation on the decoded layout [1, 56, 8400] (one
// class, 17 landmarks of x, y and visibility).
//
// The outputs imitate a trained detector: a few dozen objects, each seen by a cluster of anchors
// with high scores, and a background of low scores with the long tail of real models.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_model_parameters.h"
#include "qv_postprocess.h"
#include "qv_postprocess_factory.h"
#include "qv_tensor_structs.h"

namespace {

constexpr int kClasses = 80;
constexpr int kSize = 640;
constexpr int kObjects = 30;

nlohmann::json paramsMake(double threshold) {
  return {{"ConfigVersion", 11},
          {"PRE_PROCESS", {{{"InputType", "Image"}, {"InputShape", {1, kSize, kSize, 3}}}}},
          {"POST_PROCESS",
           {{{"OutputPostprocessType", "DetectionYoloV8"},
             {"OutputNumClasses", kClasses},
             {"OutputConfThreshold", threshold},
             {"OutputNMSThreshold", 0.7}}}}};
}

// Background class probability: mostly far below 0.001; one score in fifty lies in the tail
// between 0.001 and 0.05, as seen on the outputs of trained detectors.
float backgroundProbability(std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  if (rng() % 50 == 0)
    return std::exp(std::log(0.001f) + unit(rng) * (std::log(0.05f) - std::log(0.001f)));
  return std::exp(-9.0f - 3.0f * unit(rng));
}

struct Baseline {
  static nlohmann::json params(double threshold) { return paramsMake(threshold); }
  std::vector<float> values;  // [84, 8400]
  Baseline() : values((4 + kClasses) * 8400) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(20.0f, 620.0f), size(10.0f, 200.0f);
    const size_t N = 8400;
    for (size_t n = 0; n < N; ++n) {
      values[n] = pos(rng);
      values[N + n] = pos(rng);
      values[2 * N + n] = size(rng);
      values[3 * N + n] = size(rng);
      for (int c = 0; c < kClasses; ++c)
        values[(4 + c) * N + n] = backgroundProbability(rng);
    }
    // Objects: clusters of about ten anchors with close boxes and high scores of one class.
    for (int o = 0; o < kObjects; ++o) {
      const size_t centre = rng() % (N - 20);
      const float x = pos(rng), y = pos(rng), w = size(rng), h = size(rng);
      const int cls = static_cast<int>(rng() % kClasses);
      for (size_t k = 0; k < 10; ++k) {
        const size_t n = centre + k;
        values[n] = x + static_cast<float>(k);
        values[N + n] = y;
        values[2 * N + n] = w;
        values[3 * N + n] = h;
        values[(4 + cls) * N + n] = 0.5f + 0.04f * static_cast<float>(k);
      }
    }
  }
  std::vector<QV::BasicTensor> tensors() const {
    std::vector<QV::BasicTensor> t;
    t.emplace_back(0, "output0", std::vector<size_t>{1, 4 + kClasses, 8400}, QV::QV_FLT, QV::QuantParams(),
                   const_cast<float*>(values.data()));
    return t;
  }
};

struct SplitHeads {
  static nlohmann::json params(double threshold) { return paramsMake(threshold); }
  std::vector<std::vector<float>> boxes, probs;
  std::vector<size_t> anchors{6400, 1600, 400};
  SplitHeads() {
    std::mt19937 rng(11);
    std::normal_distribution<float> bins(0.0f, 1.0f);
    for (size_t a : anchors) {
      std::vector<float> box(a * 64), prob(a * kClasses);
      for (float& v : box)
        v = bins(rng);
      for (float& v : prob) {
        const float p = backgroundProbability(rng);
        v = std::log(p / (1.0f - p));
      }
      for (int o = 0; o < kObjects / 3; ++o) {
        const size_t anchor = rng() % (a - 3);
        const int cls = static_cast<int>(rng() % kClasses);
        for (size_t k = 0; k < 3; ++k)
          prob[(anchor + k) * kClasses + static_cast<size_t>(cls)] = 2.0f;
      }
      boxes.push_back(std::move(box));
      probs.push_back(std::move(prob));
    }
  }
  std::vector<QV::BasicTensor> tensors() const {
    std::vector<QV::BasicTensor> t;
    for (size_t h = 0; h < anchors.size(); ++h) {
      t.emplace_back(static_cast<int>(2 * h), "box", std::vector<size_t>{1, anchors[h], 64}, QV::QV_FLT,
                     QV::QuantParams(), const_cast<float*>(boxes[h].data()));
      t.emplace_back(static_cast<int>(2 * h + 1), "prob", std::vector<size_t>{1, anchors[h], kClasses}, QV::QV_FLT,
                     QV::QuantParams(), const_cast<float*>(probs[h].data()));
    }
    return t;
  }
};

// Anchor-based YOLO: three heads of 80x80, 40x40 and 20x20 cells with three anchors each
// (25200 rows of x, y, w, h, objectness and 80 classes), row constants generated from the usual
// anchors. Objectness is low almost everywhere; objects are clusters of rows with a high
// objectness and one high class.
nlohmann::json anchorYoloParamsMake(double threshold) {
  nlohmann::json params = paramsMake(threshold);
  nlohmann::json& post = params["POST_PROCESS"][0];
  post["OutputPostprocessType"] = "DetectionYolo";
  post["OutputYoloAnchors"] = {{{10, 13}, {16, 30}, {33, 23}},
                               {{30, 61}, {62, 45}, {59, 119}},
                               {{116, 90}, {156, 198}, {373, 326}}};
  return params;
}

struct AnchorYoloHeads {
  static nlohmann::json params(double threshold) { return anchorYoloParamsMake(threshold); }
  std::vector<std::vector<float>> heads;
  std::vector<size_t> cells{80, 40, 20};
  AnchorYoloHeads() {
    std::mt19937 rng(13);
    std::normal_distribution<float> box(0.0f, 1.0f);
    const size_t L = kClasses + 5;
    for (size_t c : cells) {
      const size_t rows = c * c * 3;
      std::vector<float> head(rows * L);
      for (size_t r = 0; r < rows; ++r) {
        float* row = head.data() + r * L;
        for (size_t k = 0; k < 4; ++k)
          row[k] = box(rng);
        const float p = backgroundProbability(rng);
        row[4] = std::log(p / (1.0f - p));
        for (int k = 0; k < kClasses; ++k) {
          const float q = backgroundProbability(rng);
          row[5 + k] = std::log(q / (1.0f - q));
        }
      }
      for (int o = 0; o < kObjects / 3; ++o) {
        const size_t first = rng() % (rows - 6);
        const int cls = static_cast<int>(rng() % kClasses);
        for (size_t k = 0; k < 6; ++k) {
          head[(first + k) * L + 4] = 3.0f;
          head[(first + k) * L + 5 + static_cast<size_t>(cls)] = 3.0f;
        }
      }
      heads.push_back(std::move(head));
    }
  }
  std::vector<QV::BasicTensor> tensors() const {
    std::vector<QV::BasicTensor> t;
    for (size_t h = 0; h < cells.size(); ++h)
      t.emplace_back(static_cast<int>(h), "head", std::vector<size_t>{1, cells[h], cells[h], 3 * (kClasses + 5)},
                     QV::QV_FLT, QV::QuantParams(), const_cast<float*>(heads[h].data()));
    return t;
  }
};

// SSD: 1917 anchors with 90 classes behind a background column, offsets and logits quantised
// (logit byte = 128 + 10 logit).
constexpr size_t kSsdAnchors = 1917;
constexpr int kSsdClasses = 90;

struct SsdOutputs {
  static nlohmann::json params(double threshold) {
    nlohmann::json params = paramsMake(threshold);
    nlohmann::json& post = params["POST_PROCESS"][0];
    post["OutputPostprocessType"] = "Detection";
    post["OutputNumClasses"] = kSsdClasses;
    post["PostProcessorInputs"] = {0, 1, 2};
    post["XScale"] = 10;
    post["YScale"] = 10;
    post["HScale"] = 5;
    post["WScale"] = 5;
    return params;
  }
  std::vector<float> anchors;
  std::vector<uint8_t> offsets, logits;
  SsdOutputs() : anchors(kSsdAnchors * 4), offsets(kSsdAnchors * 4), logits(kSsdAnchors * (kSsdClasses + 1)) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> pos(0.05f, 0.95f), size(0.05f, 0.5f);
    std::uniform_int_distribution<int> offset(100, 156);
    auto byteOf = [](float logit) {
      return static_cast<uint8_t>(std::clamp(std::lround(128.0f + 10.0f * logit), 0L, 255L));
    };
    for (size_t a = 0; a < kSsdAnchors; ++a) {
      anchors[4 * a] = pos(rng);
      anchors[4 * a + 1] = pos(rng);
      anchors[4 * a + 2] = size(rng);
      anchors[4 * a + 3] = size(rng);
      for (size_t k = 0; k < 4; ++k)
        offsets[4 * a + k] = static_cast<uint8_t>(offset(rng));
      uint8_t* row = logits.data() + a * (kSsdClasses + 1);
      row[0] = byteOf(3.0f);
      for (int k = 1; k <= kSsdClasses; ++k) {
        const float p = backgroundProbability(rng);
        row[k] = byteOf(std::log(p / (1.0f - p)));
      }
    }
    for (int o = 0; o < kObjects; ++o) {
      const size_t first = rng() % (kSsdAnchors - 4);
      const size_t cls = 1 + rng() % kSsdClasses;
      for (size_t k = 0; k < 4; ++k)
        logits[(first + k) * (kSsdClasses + 1) + cls] = byteOf(2.0f);
    }
  }
  std::vector<QV::BasicTensor> tensors() const {
    QV::QuantParams offsetQuant, logitQuant;
    offsetQuant.entries = {{0.1, 128}};
    logitQuant.entries = {{0.1, 128}};
    std::vector<QV::BasicTensor> t;
    t.emplace_back(0, "anchors", std::vector<size_t>{kSsdAnchors * 4}, QV::QV_FLT, QV::QuantParams(),
                   const_cast<float*>(anchors.data()));
    t.emplace_back(1, "offsets", std::vector<size_t>{1, kSsdAnchors, 4}, QV::QV_UINT8, offsetQuant,
                   const_cast<uint8_t*>(offsets.data()));
    t.emplace_back(2, "logits", std::vector<size_t>{1, kSsdAnchors, kSsdClasses + 1}, QV::QV_UINT8, logitQuant,
                   const_cast<uint8_t*>(logits.data()));
    return t;
  }
};

// Instance segmentation: the split heads above with a coefficient tensor per head and the
// prototypes [1, 160 * 160, 32]. Ten objects of 60 to 180 pixels, far enough apart that
// suppression keeps each; each has a few anchors above the threshold. Prototypes and
// coefficients are noise, so the masks are irregular and their run-length codes long.
constexpr size_t kCoefficients = 32;
constexpr size_t kProtoSide = 160;

struct SegmentationHeads {
  static nlohmann::json params(double threshold) {
    nlohmann::json params = paramsMake(threshold);
    params["POST_PROCESS"][0]["OutputPostprocessType"] = "SegmentationYoloV8";
    return params;
  }
  std::vector<std::vector<float>> boxes, probs, coefficients;
  std::vector<float> protos;
  std::vector<size_t> anchors{6400, 1600, 400};
  SegmentationHeads() : protos(kProtoSide * kProtoSide * kCoefficients) {
    std::mt19937 rng(19);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (float& v : protos)
      v = noise(rng);
    for (size_t a : anchors) {
      std::vector<float> box(a * 64), prob(a * kClasses), coef(a * kCoefficients);
      for (float& v : box)
        v = noise(rng);
      for (float& v : prob) {
        const float p = backgroundProbability(rng);
        v = std::log(p / (1.0f - p));
      }
      for (float& v : coef)
        v = noise(rng);
      boxes.push_back(std::move(box));
      probs.push_back(std::move(prob));
      coefficients.push_back(std::move(coef));
    }
    // Objects on head 1 (stride 16, a 40x40 grid): cells on a 5x2 lattice, each of three
    // neighbouring anchors, the middle one the best. The box bins put all weight on one bin per side: 4 to 7 strides, so
    // that the boxes of one object overlap enough for suppression to keep one.
    for (int o = 0; o < 10; ++o) {
      const size_t cell = static_cast<size_t>(4 + 8 * (o % 5)) + 40 * static_cast<size_t>(10 + 20 * (o / 5));
      const size_t bin = static_cast<size_t>(4 + o % 4);
      for (size_t k = 0; k < 3; ++k) {
        const size_t a = cell + k;
        float* row = boxes[1].data() + a * 64;
        std::fill(row, row + 64, -10.0f);
        for (size_t side = 0; side < 4; ++side)
          row[side * 16 + bin] = 10.0f;
        probs[1][a * kClasses + static_cast<size_t>(o % kClasses)] = k == 1 ? 2.2f : 2.0f;
      }
    }
  }
  std::vector<QV::BasicTensor> tensors() const {
    std::vector<QV::BasicTensor> t;
    for (size_t h = 0; h < anchors.size(); ++h) {
      t.emplace_back(static_cast<int>(h), "box", std::vector<size_t>{1, anchors[h], 64}, QV::QV_FLT,
                     QV::QuantParams(), const_cast<float*>(boxes[h].data()));
      t.emplace_back(static_cast<int>(3 + h), "prob", std::vector<size_t>{1, anchors[h], kClasses}, QV::QV_FLT,
                     QV::QuantParams(), const_cast<float*>(probs[h].data()));
      t.emplace_back(static_cast<int>(6 + h), "coefficients", std::vector<size_t>{1, anchors[h], kCoefficients},
                     QV::QV_FLT, QV::QuantParams(), const_cast<float*>(coefficients[h].data()));
    }
    t.emplace_back(9, "protos", std::vector<size_t>{1, kProtoSide, kProtoSide, kCoefficients}, QV::QV_FLT,
                   QV::QuantParams(), const_cast<float*>(protos.data()));
    return t;
  }
};

// Pose: the decoded layout [1, 4 + 1 + 17 * 3, 8400]. Person scores are background
// probabilities; twelve people are clusters of ten candidates with close boxes.
constexpr size_t kLandmarks = 17;

struct PoseBaseline {
  static nlohmann::json params(double threshold) {
    nlohmann::json params = paramsMake(threshold);
    nlohmann::json& post = params["POST_PROCESS"][0];
    post["OutputPostprocessType"] = "PoseDetectionYoloV8";
    post["OutputNumClasses"] = 1;
    post["OutputNumLandmarks"] = static_cast<int>(kLandmarks);
    return params;
  }
  static constexpr size_t kRows = 5 + kLandmarks * 3;
  std::vector<float> values;
  PoseBaseline() : values(kRows * 8400) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> pos(20.0f, 620.0f), size(40.0f, 300.0f), unit(0.0f, 1.0f);
    const size_t N = 8400;
    for (size_t n = 0; n < N; ++n) {
      values[n] = pos(rng);
      values[N + n] = pos(rng);
      values[2 * N + n] = size(rng);
      values[3 * N + n] = size(rng);
      values[4 * N + n] = backgroundProbability(rng);
      for (size_t r = 5; r < kRows; ++r)
        values[r * N + n] = (r - 5) % 3 == 2 ? unit(rng) : pos(rng);
    }
    for (int o = 0; o < 12; ++o) {
      const size_t centre = rng() % (N - 20);
      const float x = pos(rng), y = pos(rng), w = size(rng), h = size(rng);
      for (size_t k = 0; k < 10; ++k) {
        const size_t n = centre + k;
        values[n] = x + static_cast<float>(k);
        values[N + n] = y;
        values[2 * N + n] = w;
        values[3 * N + n] = h;
        values[4 * N + n] = 0.5f + 0.04f * static_cast<float>(k);
      }
    }
  }
  std::vector<QV::BasicTensor> tensors() const {
    std::vector<QV::BasicTensor> t;
    t.emplace_back(0, "output0", std::vector<size_t>{1, kRows, 8400}, QV::QV_FLT, QV::QuantParams(),
                   const_cast<float*>(values.data()));
    return t;
  }
};

template <typename Outputs>
void decode(benchmark::State& state) {
  const double threshold = state.range(0) / 1000.0;
  const nlohmann::json params = Outputs::params(threshold);
  const QV::ModelParamsReadAccess access(params);
  std::unique_ptr<QV::Postprocess> pp(QV::postprocessorCreate(access));
  static const Outputs outputs;
  size_t detections = 0;
  for (auto _ : state) {
    std::vector<QV::BasicTensor> tensors = outputs.tensors();
    const nlohmann::json result = pp->forward(tensors);
    detections = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["detections"] = static_cast<double>(detections);
}

}  // namespace

// Argument: confidence threshold in thousandths.
BENCHMARK(decode<Baseline>)->Name("YoloV8Baseline/conf_x1000")->Arg(250)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(decode<SplitHeads>)->Name("YoloV8SplitHeads/conf_x1000")->Arg(250)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(decode<AnchorYoloHeads>)->Name("AnchorYolo/conf_x1000")->Arg(250)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(decode<SsdOutputs>)->Name("Ssd1917/conf_x1000")->Arg(250)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(decode<SegmentationHeads>)->Name("YoloV8Segmentation/conf_x1000")->Arg(250)->Unit(benchmark::kMillisecond);
BENCHMARK(decode<PoseBaseline>)->Name("YoloV8PoseBaseline/conf_x1000")->Arg(250)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
