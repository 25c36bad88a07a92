// PoseNet decoding: skeletons planted into heatmaps, short offsets and mid displacements are
// decoded back into their poses, through the factory as a model runs them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "postprocess_test_support.h"
#include "qv_error_handling.h"
#include "qv_postprocess_pose_detection.h"
#include "qv_test_errors.h"

using nlohmann::json;
using PostprocessTest::imageModelParams;
using PostprocessTest::tensorMake;
using QV::BasicTensor;
using QV::ErrorCode;

namespace {

constexpr int K = 17;
constexpr int kStride = 8;

// The decoding skeleton: edge e and its reverse 16 + e.
constexpr int kEdges[16][2] = {{0, 1},  {1, 3},   {0, 2},   {2, 4},   {0, 5},  {5, 7},   {7, 9},   {5, 11},
                               {11, 13}, {13, 15}, {0, 6}, {6, 8}, {8, 10}, {6, 12}, {12, 14}, {14, 16}};

struct Cell {
  float y, x;
};

// One person: keypoint positions in cells and heatmap logits.
struct Person {
  std::array<Cell, K> at;
  std::array<float, K> logit;
};

Person personMake() {
  Person p;
  p.at = {{{2, 6}, {1, 5}, {1, 7}, {2, 4}, {2, 8}, {5, 4}, {5, 8}, {8, 3}, {8, 9}, {11, 2}, {11, 10}, {10, 5},
           {10, 7}, {12, 5}, {12, 7}, {14, 5}, {14, 7}}};
  p.logit.fill(3.0f);
  p.logit[0] = 4.0f;  // the nose is the root
  return p;
}

float posenetSigmoid(double v) { return static_cast<float>(1.0 / (1.0 + std::exp(-v))); }

// The three model outputs of an H x W grid; offsets and displacements are kept in cells and leave
// in pixels, as the model gives them.
struct PoseGrid {
  int H, W;
  std::vector<float> heat, shorts, mids;
  PoseGrid(int h, int w) : H(h), W(w), heat(size_t(h * w * K), -8.0f), shorts(size_t(h * w * 2 * K), 0.0f),
                           mids(size_t(h * w * 64), 0.0f) {}

  size_t cell(int y, int x) const { return size_t(y * W + x); }
  void midSet(int y, int x, int edge, Cell d) {
    const int e = edge % 16, half = edge < 16 ? 0 : 32;
    mids[cell(y, x) * 64 + size_t(half + e)] = d.y;
    mids[cell(y, x) * 64 + size_t(half + 16 + e)] = d.x;
  }
  // Around a cell: the cell itself (radius 0) or the 3 x 3 block, so that bilinear samples
  // anywhere between the neighbouring cells read the planted value.
  template <typename Fn>
  void around(Cell c, int radius, Fn&& fn) {
    const int y0 = int(std::lround(c.y)), x0 = int(std::lround(c.x));
    for (int y = y0 - radius; y <= y0 + radius; ++y)
      for (int x = x0 - radius; x <= x0 + radius; ++x)
        fn(y, x);
  }
  // Heat at each keypoint, displacements along every edge both ways; midError is added to each
  // displacement (the short offsets must then pull the keypoints back).
  void plant(const Person& p, int radius = 0, Cell midError = {0, 0}) {
    for (int k = 0; k < K; ++k)
      around(p.at[size_t(k)], radius, [&](int y, int x) { heat[cell(y, x) * K + size_t(k)] = p.logit[size_t(k)]; });
    for (int e = 0; e < 16; ++e) {
      const Cell a = p.at[size_t(kEdges[e][0])], b = p.at[size_t(kEdges[e][1])];
      around(a, radius, [&](int y, int x) { midSet(y, x, e, {b.y - a.y + midError.y, b.x - a.x + midError.x}); });
      around(b, radius, [&](int y, int x) { midSet(y, x, 16 + e, {a.y - b.y + midError.y, a.x - b.x + midError.x}); });
    }
  }
  // Short offsets of keypoint k point at its position from every cell: a linear field, which
  // bilinear sampling reproduces exactly between cells.
  void shortsPointAt(const Person& p) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        for (int k = 0; k < K; ++k) {
          shorts[cell(y, x) * 2 * K + size_t(k)] = p.at[size_t(k)].y - float(y);
          shorts[cell(y, x) * 2 * K + size_t(K + k)] = p.at[size_t(k)].x - float(x);
        }
  }
  static std::vector<float> pixels(std::vector<float> v) {
    for (float& f : v)
      f *= kStride;
    return v;
  }
  std::vector<BasicTensor> tensors() const {
    const size_t h = size_t(H), w = size_t(W);
    std::vector<BasicTensor> t;
    t.push_back(tensorMake(QV::QV_FLT, {1, h, w, 17}, heat));
    t.push_back(tensorMake(QV::QV_FLT, {1, h, w, 34}, pixels(shorts)));
    t.push_back(tensorMake(QV::QV_FLT, {1, h, w, 64}, pixels(mids)));
    return t;
  }
};

json posenetParamsMake(const json& extra = json::object(), int imageH = 128, int imageW = 96) {
  json post = {{"OutputPostprocessType", "PoseDetection"}, {"Stride", kStride}};
  post.update(extra);
  return imageModelParams(post, imageH, imageW);
}

json posenetRun(std::vector<BasicTensor> tensors, const json& extra = json::object(), int imageH = 128, int imageW = 96) {
  const auto pp = PostprocessTest::postprocessorMake(posenetParamsMake(extra, imageH, imageW));
  json result = pp->forward(tensors);
  EXPECT_TRUE(tensors.empty());
  return result;
}

float meanScore(const Person& p) {
  double total = 0;
  for (const float l : p.logit)
    total += posenetSigmoid(l);
  return static_cast<float>(total / K);
}

// Every landmark of the person object at the person's planted positions, in pixels.
void expectPerson(const json& got, const Person& p, float score) {
  ASSERT_EQ(got["landmarks"].size(), size_t(K)) << got.dump();
  EXPECT_NEAR(got["score"].get<double>(), score, 1e-6);
  for (int k = 0; k < K; ++k) {
    const json& lm = got["landmarks"][size_t(k)];
    EXPECT_NEAR(lm["landmark"][0].get<double>(), p.at[size_t(k)].x * kStride, 1e-3) << "keypoint " << k;
    EXPECT_NEAR(lm["landmark"][1].get<double>(), p.at[size_t(k)].y * kStride, 1e-3) << "keypoint " << k;
    EXPECT_NEAR(lm["score"].get<double>(), posenetSigmoid(p.logit[size_t(k)]), 1e-6) << "keypoint " << k;
  }
}

TEST(PoseNet, PlantedSkeletonGivesOnePersonWithTheDisplaySkeleton) {
  const Person p = personMake();
  PoseGrid grid(16, 12);
  grid.plant(p);
  const json result = posenetRun(grid.tensors());
  ASSERT_EQ(result.size(), 1u) << result.dump();
  expectPerson(result[0], p, meanScore(p));

  const char* names[K] = {"Nose",     "LeftEye",   "RightEye",   "LeftEar",  "RightEar", "LeftShoulder",
                          "RightShoulder", "LeftElbow", "RightElbow", "LeftWrist", "RightWrist", "LeftHip",
                          "RightHip", "LeftKnee",  "RightKnee",  "LeftAnkle", "RightAnkle"};
  const std::vector<std::vector<int>> connect = {{},          {},         {},      {},      {},     {7, 11, 6},
                                                 {8, 12, 5},  {9, 5},     {10, 6}, {7},     {8},    {13, 5, 12},
                                                 {14, 6, 11}, {15, 11},   {16, 12}, {13},   {14}};
  for (int k = 0; k < K; ++k) {
    const json& lm = result[0]["landmarks"][size_t(k)];
    EXPECT_EQ(lm["category_id"], k);
    EXPECT_EQ(lm["label"], names[k]);
    EXPECT_EQ(lm["connect"].get<std::vector<int>>(), connect[size_t(k)]) << names[k];
  }
  // No box, class or label on the person; keys serialise sorted.
  const std::string dump = result[0].dump();
  EXPECT_EQ(dump.rfind("{\"landmarks\":[{\"category_id\":0,\"connect\":[],\"label\":\"Nose\",\"landmark\":[48.0,16.0],"
                       "\"score\":",
                       0),
            0u)
      << dump;
  EXPECT_EQ(result[0].size(), 2u);
}

TEST(PoseNet, RootAtAnAnkleWalksBackwardEdgesToTheWholeBody) {
  // From the left ankle only backward edges lead on: they must read the backward half of the
  // displacements (the forward half at the ankle's cell is zero).
  Person p = personMake();
  p.logit[0] = 3.0f;
  p.logit[15] = 5.0f;
  PoseGrid grid(16, 12);
  grid.plant(p);
  const json result = posenetRun(grid.tensors());
  ASSERT_EQ(result.size(), 1u) << result.dump();
  expectPerson(result[0], p, meanScore(p));
}

TEST(PoseNet, ShortOffsetsRefineDisplacedKeypointsBetweenCells) {
  // Keypoints between cells, displacements that miss them by a fraction of a cell, short offsets
  // pointing at them; nine equal maxima per keypoint become candidates and fall to the radius.
  Person p = personMake();
  for (Cell& c : p.at) {
    c.y += 0.25f;
    c.x -= 0.5f;
  }
  PoseGrid grid(16, 12);
  grid.plant(p, 1, {0.4f, -0.3f});
  grid.shortsPointAt(p);
  const json result = posenetRun(grid.tensors());
  ASSERT_EQ(result.size(), 1u) << result.dump();
  expectPerson(result[0], p, meanScore(p));
}

TEST(PoseNet, ASecondPoseOnTheFirstsKeypointsIsRescoredByItsOwnKeypointsOnly) {
  // B shares every keypoint of A but its left wrist, which scores higher than A's: B comes first
  // after sorting, and A keeps only the score of its own wrist, divided by all 17 keypoints.
  const Person a = personMake();
  Person b = a;
  b.at[9] = {14, 1};
  b.logit[9] = 3.5f;
  PoseGrid grid(16, 12);
  grid.plant(a);
  grid.heat[grid.cell(14, 1) * K + 9] = 3.5f;
  grid.midSet(14, 1, 16 + 6, {a.at[7].y - 14, a.at[7].x - 1});  // wrist back to A's elbow

  const json result = posenetRun(grid.tensors(), {{"OutputConfThreshold", 0.05}});
  ASSERT_EQ(result.size(), 2u) << result.dump();
  expectPerson(result[0], b, meanScore(b));
  expectPerson(result[1], a, posenetSigmoid(3.0) / K);

  // At the default threshold A falls below it.
  EXPECT_EQ(posenetRun(grid.tensors()).size(), 1u);
}

TEST(PoseNet, RootsWithinTheRadiusOfAKeptKeypointAreDropped) {
  // A lone peak of the left knee two or three cells right of the person's knee; NMSRadius 16
  // pixels is 2 cells: at exactly 2 the root is dropped, at 3 it starts a pose of its own (made
  // of its knee and 16 keypoints sampled from the background at the same place; its right knee
  // lies within the radius of the person's and is masked by the rescoring).
  for (const int distance : {2, 3}) {
    const Person p = personMake();
    PoseGrid grid(16, 12);
    grid.plant(p);
    const Cell knee = p.at[13];
    grid.heat[grid.cell(int(knee.y), int(knee.x) + distance) * K + 13] = 2.0f;
    const json result = posenetRun(grid.tensors(), {{"NMSRadius", 16.0}, {"PoseThreshold", 0.0}, {"OutputConfThreshold", 0.01}});
    ASSERT_EQ(result.size(), distance == 2 ? 1u : 2u) << "distance " << distance << ": " << result.dump();
    if (distance == 3) {
      const json& lone = result[1]["landmarks"][13];
      EXPECT_NEAR(lone["landmark"][0].get<double>(), (knee.x + 3) * kStride, 1e-4);
      EXPECT_NEAR(result[1]["score"].get<double>(), (posenetSigmoid(2.0) + 15 * posenetSigmoid(-8.0)) / K, 1e-6);
    }
  }
}

TEST(PoseNet, PositionsStayOnTheGridAndInsideTheImage) {
  // A displacement far beyond the grid puts the right wrist on the corner cell (15, 11); the
  // image is only 100 pixels high, so its y is written as 100.
  const Person p = personMake();
  PoseGrid grid(16, 12);
  grid.plant(p);
  grid.midSet(int(p.at[8].y), int(p.at[8].x), 12, {50, 50});
  // No heat at the planted wrist: it would root a better pose of its own.
  grid.heat[grid.cell(int(p.at[10].y), int(p.at[10].x)) * K + 10] = -8.0f;
  const json result = posenetRun(grid.tensors(), json::object(), 100, 96);
  ASSERT_EQ(result.size(), 1u) << result.dump();
  const json& wrist = result[0]["landmarks"][10];
  EXPECT_NEAR(wrist["landmark"][0].get<double>(), 11 * kStride, 1e-4);
  EXPECT_NEAR(wrist["landmark"][1].get<double>(), 100.0, 1e-9);
  EXPECT_NEAR(wrist["score"].get<double>(), posenetSigmoid(-8.0), 1e-6);
  const json& ankle = result[0]["landmarks"][15];
  EXPECT_NEAR(ankle["landmark"][1].get<double>(), 100.0, 1e-9);  // 112 pixels on the grid
}

TEST(PoseNet, ElementTypesAndRolesByIdDecodeTheSamePoses) {
  const Person p = personMake();
  PoseGrid grid(16, 12);
  grid.plant(p);
  const size_t h = 16, w = 12;
  // uint8 heatmaps with scale 0.5 and zero 100 hold the logits exactly; int32 offsets are read
  // as cells, without the division by the stride; uint8 displacements in pixels around 128.
  auto u8 = [](const std::vector<float>& v, double scale, int zero) {
    std::vector<uint8_t> q;
    for (const float f : v)
      q.push_back(static_cast<uint8_t>(std::lround(f / scale) + zero));
    return q;
  };
  auto i32 = [](const std::vector<float>& v) { return std::vector<int32_t>(v.begin(), v.end()); };
  const QV::QuantParams heatQuant{-1, {{0.5, 100}}}, midQuant{-1, {{1.0, 128}}};
  struct Case {
    const char* name;
    std::function<std::vector<BasicTensor>()> tensors;
    json extra;
  };
  const Case cases[] = {
      {"uint8 heatmaps",
       [&] {
         auto t = grid.tensors();
         t[0] = tensorMake(QV::QV_UINT8, {1, h, w, 17}, u8(grid.heat, 0.5, 100), heatQuant);
         return t;
       },
       json::object()},
      {"int32 offsets and displacements in cells",
       [&] {
         auto t = grid.tensors();
         t[1] = tensorMake(QV::QV_INT32, {1, h, w, 34}, i32(grid.shorts));
         t[2] = tensorMake(QV::QV_INT32, {1, h, w, 64}, i32(grid.mids));
         return t;
       },
       json::object()},
      {"uint8 displacements",
       [&] {
         auto t = grid.tensors();
         t[2] = tensorMake(QV::QV_UINT8, {1, h, w, 64}, u8(PoseGrid::pixels(grid.mids), 1.0, 128), midQuant);
         return t;
       },
       json::object()},
      {"roles by id, whatever the order",
       [&] {
         auto t = grid.tensors();
         t[0].id = 3;
         t[1].id = 5;
         t[2].id = 7;
         std::vector<BasicTensor> r;
         r.push_back(std::move(t[2]));
         r.push_back(std::move(t[0]));
         r.push_back(std::move(t[1]));
         return r;
       },
       {{"PostProcessorInputs", {3, 5, 7}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json result = posenetRun(c.tensors(), c.extra);
    ASSERT_EQ(result.size(), 1u) << result.dump();
    expectPerson(result[0], p, meanScore(p));
  }
}

TEST(PoseNet, NotANumberInTheOutputsStaysOnTheGrid) {
  // NaN heat is no candidate; NaN offsets and displacements place keypoints on cells, never
  // beyond the grid, and NaN scores never pass a threshold.
  const Person p = personMake();
  PoseGrid grid(16, 12);
  grid.plant(p);
  for (size_t i = 0; i < grid.shorts.size(); i += 3)
    grid.shorts[i] = NAN;
  grid.midSet(int(p.at[0].y), int(p.at[0].x), 4, {NAN, NAN});
  grid.heat[grid.cell(0, 0) * K + 3] = NAN;
  const json result = posenetRun(grid.tensors(), {{"PoseThreshold", 0.0}, {"OutputConfThreshold", 0.01}});
  for (const json& person : result)
    for (const json& lm : person["landmarks"]) {
      EXPECT_GE(lm["landmark"][0].get<double>(), 0.0);
      EXPECT_LE(lm["landmark"][0].get<double>(), 11.0 * kStride);
    }
}

TEST(PoseNet, ThresholdsThatLetNothingThroughGiveAnEmptyArray) {
  const Person p = personMake();
  PoseGrid grid(16, 12);
  grid.plant(p);
  for (const json& extra : {json{{"OutputConfThreshold", 1.0 - 1e-6}}, json{{"OutputConfThreshold", 1.0}},
                            json{{"MaxDetections", 0}}, json{{"PoseThreshold", 0.99}}}) {
    const json result = posenetRun(grid.tensors(), extra);
    EXPECT_TRUE(result.is_array() && result.empty()) << extra << ": " << result.dump();
  }
}

TEST(PoseNet, CandidatesAreLocalMaximaAtOrAboveTheThreshold) {
  // One keypoint channel on 3 x 4 cells: the two equal corner values both become candidates (the
  // corner's window is clipped to 2 x 2); the 4 is below a neighbour; the 1 is at the threshold.
  const std::vector<float> heat = {5, 5, 0, 0, 0, 4, 0, 0, 0, 0, 0, 1};
  const std::vector<float> shorts(24, 0.0f);
  auto queue = QV::pose::keypointQueueBuild(heat, shorts, 3, 4, 1, 1.0f, 1);
  std::vector<std::pair<float, float>> found;
  while (!queue.empty()) {
    found.emplace_back(queue.top().point.y * 4 + queue.top().point.x, queue.top().score);
    queue.pop();
  }
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[2], std::make_pair(11.0f, 1.0f));
  EXPECT_EQ(found[0].second, 5.0f);
  EXPECT_EQ(found[1].second, 5.0f);
  EXPECT_EQ(found[0].first + found[1].first, 1.0f);  // cells 0 and 1
}

TEST(PoseNet, SamplesOutsideTheGridReadTheBorderCells) {
  // 2 x 2 cells, one channel: bilinear inside, the border values beyond it.
  const std::vector<float> grid = {0, 1, 2, 3};
  auto at = [&](float y, float x) { return QV::pose::tensorSample(grid, 2, 2, 1, y, x, {0})[0]; };
  EXPECT_FLOAT_EQ(at(0.5f, 0.5f), 1.5f);
  EXPECT_FLOAT_EQ(at(0.0f, 0.25f), 0.25f);
  EXPECT_FLOAT_EQ(at(5.0f, 5.0f), 3.0f);
  EXPECT_FLOAT_EQ(at(-2.0f, 1.0f), 1.0f);
  EXPECT_TRUE(std::isnan(at(NAN, 0.0f)));  // read at a cell of the grid, not beyond it
}

TEST(PoseNet, AdjacencyListsFollowTheEdgeTable) {
  const QV::pose::AdjacencyList a = QV::pose::adjacencyListBuild();
  const std::vector<std::vector<int>> neighbours = {{1, 2, 5, 6}, {3, 0}, {4, 0},  {1},     {2},      {7, 11, 0},
                                                    {8, 12, 0},   {9, 5}, {10, 6}, {7},     {8},      {13, 5},
                                                    {14, 6},      {15, 11}, {16, 12}, {13}, {14}};
  const std::vector<std::vector<int>> edges = {{0, 2, 4, 10}, {1, 16}, {3, 18}, {17},     {19},     {5, 7, 20},
                                               {11, 13, 26},  {6, 21}, {12, 27}, {22},    {28},     {8, 23},
                                               {14, 29},      {9, 24}, {15, 30}, {25},    {31}};
  EXPECT_EQ(a.neighbours, neighbours);
  EXPECT_EQ(a.edges, edges);
}

TEST(PoseNet, MalformedOutputsAndSettingsAreRefused) {
  const size_t h = 4, w = 3;
  auto valid = [&] {
    PoseGrid grid(4, 3);
    return grid.tensors();
  };
  struct Case {
    const char* name;
    std::function<std::vector<BasicTensor>()> tensors;
    json extra;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"two tensors",
       [&] {
         auto t = valid();
         t.pop_back();
         return t;
       },
       json::object(), ErrorCode::ExecutionFailed,
       "Condition 'number of input tensors == 3' is not met: number of input tensors is 2"},
      {"first tensor without a grid",
       [&] {
         auto t = valid();
         t[0].shape = {204};
         return t;
       },
       json::object(), ErrorCode::IncorrectValue,
       "PoseNet Postprocessor: the first input tensor has shape [204], while its dimensions 1 and 2 must give the "
       "grid"},
      {"stride 0", valid, {{"Stride", 0}}, ErrorCode::ExecutionFailed,
       "Condition 'stride number > 0' is not met: stride number is 0"},
      {"negative MaxDetections", valid, {{"MaxDetections", -1}}, ErrorCode::IncorrectParameter,
       "PoseNet Postprocessor: MaxDetections must not be negative, while it is -1"},
      {"two PostProcessorInputs", valid, {{"PostProcessorInputs", {0, 1}}}, ErrorCode::IncorrectParameter,
       "PoseNet Postprocessor: PostProcessorInputs names 2 tensors, while it must name 3 (heatmaps, short offsets, "
       "mid displacements)"},
      {"unknown channel count",
       [&] {
         auto t = valid();
         t[1] = tensorMake(QV::QV_FLT, {1, h, w, 20}, std::vector<float>(h * w * 20));
         return t;
       },
       json::object(), ErrorCode::NotSupported, "DetectionPostprocess: input tensor is unknown"},
      {"two heatmap tensors",
       [&] {
         auto t = valid();
         t[1] = tensorMake(QV::QV_FLT, {1, h, w, 17}, std::vector<float>(h * w * 17));
         return t;
       },
       json::object(), ErrorCode::ExecutionFailed,
       "Condition 'input_shorts.empty() is false' is not met: input_shorts.empty() is true"},
      {"an id that matches no tensor", valid, {{"PostProcessorInputs", {0, 0, 9}}}, ErrorCode::ExecutionFailed,
       "Condition 'input_mids.empty() is false' is not met: input_mids.empty() is true"},
      {"empty grid",
       [&] {
         std::vector<BasicTensor> t;
         t.push_back(tensorMake(QV::QV_FLT, {1, 0, w, 17}, std::vector<float>()));
         t.push_back(tensorMake(QV::QV_FLT, {1, 0, w, 34}, std::vector<float>()));
         t.push_back(tensorMake(QV::QV_FLT, {1, 0, w, 64}, std::vector<float>()));
         return t;
       },
       json::object(), ErrorCode::ExecutionFailed,
       "Condition 'input_heatmaps.empty() is false' is not met: input_heatmaps.empty() is true"},
      {"per-axis uint8",
       [&] {
         auto t = valid();
         t[0] = tensorMake(QV::QV_UINT8, {1, h, w, 17}, std::vector<uint8_t>(h * w * 17),
                           QV::QuantParams{3, {{0.5, 0}, {0.5, 0}}});
         return t;
       },
       json::object(), ErrorCode::ExecutionFailed,
       "Condition 'quantization vector size == 1' is not met: quantization vector size is 2. Per axis "
       "quantization is not supported"},
      {"int16 tensor",
       [&] {
         auto t = valid();
         t[2] = tensorMake(QV::QV_INT16, {1, h, w, 64}, std::vector<int16_t>(h * w * 64), QV::QuantParams(), 0,
                           "mids");
         return t;
       },
       json::object(), ErrorCode::NotSupported,
       "Tensor 'mids' is of element type int16, while only float32, uint8 and int32 tensors can be read"},
      {"shape beyond the data",
       [&] {
         auto t = valid();
         t[0].shape = {1, h + 1, w, 17};
         return t;
       },
       json::object(), ErrorCode::IncorrectValue,
       "PoseNet Postprocessor: the heatmap tensor holds 204 values, while its grid of 5 x 3 x 17 needs 255"},
      {"offsets on a smaller grid",
       [&] {
         auto t = valid();
         t[1] = tensorMake(QV::QV_FLT, {1, h, w - 1, 34}, std::vector<float>(h * (w - 1) * 34));
         return t;
       },
       json::object(), ErrorCode::IncorrectValue,
       "PoseNet Postprocessor: the short offset tensor holds 272 values, while its grid of 4 x 3 x 34 needs 408"},
      {"displacements without data",
       [&] {
         auto t = valid();
         BasicTensor empty;
         empty.name = "mids";
         empty.shape = {1, h, w, 64};
         empty.linearSize = h * w * 64;
         empty.elementSize = sizeof(float);
         empty.elementType = &typeid(float);
         t[2] = std::move(empty);
         return t;
       },
       json::object(), ErrorCode::IncorrectValue, "Tensor 'mids' of shape 1x4x3x64 holds no data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pp = PostprocessTest::postprocessorMake(posenetParamsMake(c.extra));
    std::vector<BasicTensor> tensors = c.tensors();
    QVTest::expectRaise([&] { pp->forward(tensors); }, c.code, c.message);
  }
}

}  // namespace
