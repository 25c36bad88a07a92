#include "qv_postprocess_pose_detection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>

#include "qv_checked_size.h"
#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_postprocess_creators.h"
#include "qv_postprocess_yolov8.h"
#include "qv_postprocess_yolov8_decode.h"
#include "qv_quant_utils.h"
#include "qv_result_records.h"
#include "qv_tensor_structs.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DEFINE(PosePostprocessYoloV8);

std::unique_ptr<Postprocess> posePostprocessYoloV8Create() { return std::make_unique<PosePostprocessYoloV8>(); }
std::unique_ptr<Postprocess> poseDetectionPostprocessCreate() { return std::make_unique<PoseDetectionPostprocess>(); }
std::unique_ptr<Postprocess> bodyPixPostprocessCreate() { return std::make_unique<BodyPixPostprocess>(); }

// ---- PoseNet decoding

namespace pose {
namespace {

constexpr int kEdgeTable[2 * kNumEdges][2] = {
    {0, 1},  {1, 3},  {0, 2},   {2, 4},   {0, 5},   {5, 7},   {7, 9},   {5, 11},  {11, 13}, {13, 15}, {0, 6},
    {6, 8},  {8, 10}, {6, 12},  {12, 14}, {14, 16}, {1, 0},   {3, 1},   {2, 0},   {4, 2},   {5, 0},   {7, 5},
    {9, 7},  {11, 5}, {13, 11}, {15, 13}, {6, 0},   {8, 6},   {10, 8},  {12, 6},  {14, 12}, {16, 14},
};

// Into [0, last]; NaN (from NaN outputs) goes to 0, so no sample ever indexes outside the grid.
float cellClamp(float v, int last) {
  if (!(v >= 0.0f))
    return 0.0f;
  const float top = static_cast<float>(last);
  return v > top ? top : v;
}

float squaredDistance(const Point& a, const Point& b) {
  const float dx = a.x - b.x, dy = a.y - b.y;
  return dx * dx + dy * dy;
}

bool byScoreDescending(const Pose& a, const Pose& b) { return a.score > b.score; }

}  // namespace

bool KeypointLess::operator()(const Keypoint& a, const Keypoint& b) const {
  const float sa = std::isnan(a.score) ? -std::numeric_limits<float>::infinity() : a.score;
  const float sb = std::isnan(b.score) ? -std::numeric_limits<float>::infinity() : b.score;
  return sa < sb;
}

std::vector<float> tensorDequantize(const BasicTensor& tensor, float factor) {
  const size_t n = tensor.linearSize;
  if (n != 0 && tensor.data == nullptr)
    QV_ERROR(ErrorCode::IncorrectValue, "Tensor '" + tensor.name + "' of shape " + shapeToString(tensor.shape) +
                                            " holds no data");
  std::vector<float> values(n);
  if (const int32_t* i32 = tensor.dataGet<int32_t>()) {
    for (size_t i = 0; i < n; ++i)
      values[i] = static_cast<float>(i32[i]);
  } else if (const uint8_t* u8 = tensor.dataGet<uint8_t>()) {
    QV_CHECK_EQ(tensor.quantization.entries.size(), 1,
                operandName("quantization vector size") << "Per axis quantization is not supported");
    const QuantScaleZero& q = tensor.quantization.entries[0];
    const float scale = static_cast<float>(static_cast<double>(factor) * q.scale);
    dequantize<const unsigned char, float>(u8, values.data(), n, scale, static_cast<float>(q.zero));
  } else if (const float* f = tensor.dataGet<float>()) {
    for (size_t i = 0; i < n; ++i)
      values[i] = f[i] * factor;
  } else {
    QV_ERROR(ErrorCode::NotSupported, "Tensor '" + tensor.name + "' is of element type " + tensor.typeName() +
                                          ", while only float32, uint8 and int32 tensors can be read");
  }
  return values;
}

std::vector<float> tensorSample(const std::vector<float>& grid, int H, int W, int numChannels, float y, float x,
                                const std::vector<int>& channels) {
  const float yc = cellClamp(y, H - 1), xc = cellClamp(x, W - 1);
  const float y0 = std::floor(yc), y1 = std::ceil(yc), x0 = std::floor(xc), x1 = std::ceil(xc);
  const float dy = y - y0, dx = x - x0;
  const size_t C = static_cast<size_t>(numChannels);
  const size_t Wc = static_cast<size_t>(W);
  auto g = [&](float r, float c, int ch) {
    return grid[(static_cast<size_t>(r) * Wc + static_cast<size_t>(c)) * C + static_cast<size_t>(ch)];
  };
  std::vector<float> samples;
  samples.reserve(channels.size());
  for (const int ch : channels)
    samples.push_back(((1 - dx) * g(y0, x0, ch) + dx * g(y0, x1, ch)) * (1 - dy) +
                      ((1 - dx) * g(y1, x0, ch) + dx * g(y1, x1, ch)) * dy);
  return samples;
}

KeypointQueue keypointQueueBuild(const std::vector<float>& heatmaps, const std::vector<float>& shorts, int H, int W,
                                 int numKeypoints, float scoreThreshold, int localMaximumRadius) {
  const int K = numKeypoints, r = localMaximumRadius;
  const size_t Wc = static_cast<size_t>(W), Kc = static_cast<size_t>(K);
  auto heat = [&](int y, int x, int k) {
    return heatmaps[(static_cast<size_t>(y) * Wc + static_cast<size_t>(x)) * Kc + static_cast<size_t>(k)];
  };
  KeypointQueue queue;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const size_t cell = static_cast<size_t>(y) * Wc + static_cast<size_t>(x);
      for (int k = 0; k < K; ++k) {
        const float s = heat(y, x, k);
        // NaN never reaches the threshold.
        if (!(s >= scoreThreshold))
          continue;
        bool maximum = true;
        for (int wy = std::max(0, y - r); wy < std::min(H, y + r + 1) && maximum; ++wy)
          for (int wx = std::max(0, x - r); wx < std::min(W, x + r + 1); ++wx)
            if (heat(wy, wx, k) > s) {
              maximum = false;
              break;
            }
        if (!maximum)
          continue;
        Keypoint candidate;
        candidate.point.y = cellClamp(static_cast<float>(y) + shorts[cell * 2 * Kc + static_cast<size_t>(k)], H - 1);
        candidate.point.x = cellClamp(static_cast<float>(x) + shorts[cell * 2 * Kc + Kc + static_cast<size_t>(k)], W - 1);
        candidate.id = k;
        candidate.score = s;
        queue.push(candidate);
      }
    }
  }
  return queue;
}

Point displacedPositionFind(const std::vector<float>& mids, const std::vector<float>& shorts, const int H, const int W,
                            const int numKeypoints, const int numEdges, const Point& source, const int edgeChannel,
                            const int targetId, const int refinementSteps) {
  std::vector<float> offsets =
      tensorSample(mids, H, W, 4 * numEdges, source.y, source.x, {edgeChannel, edgeChannel + numEdges});
  QV_CHECK_EQ(offsets.size(), 2);
  float y = cellClamp(source.y + offsets[0], H - 1);
  float x = cellClamp(source.x + offsets[1], W - 1);
  for (int step = 0; step < refinementSteps; ++step) {
    offsets = tensorSample(shorts, H, W, 2 * numKeypoints, y, x, {targetId, targetId + numKeypoints});
    QV_CHECK_EQ(offsets.size(), 2);
    y = cellClamp(y + offsets[0], H - 1);
    x = cellClamp(x + offsets[1], W - 1);
  }
  return Point{y, x};
}

void BacktrackDecodePose(const std::vector<float>& heatmaps, const std::vector<float>& mids,
                         const std::vector<float>& shorts, const int H, const int W, const int numKeypoints,
                         const int numEdges, const Keypoint& root, const AdjacencyList& adjacency,
                         const int refinementSteps, Pose& pose) {
  const std::vector<float> root_score =
      tensorSample(heatmaps, H, W, numKeypoints, root.point.y, root.point.x, {root.id});
  QV_CHECK_EQ(root_score.size(), 1);
  KeypointQueue queue;
  queue.push(Keypoint{root.point, root.id, root_score[0]});
  std::vector<bool> visited(static_cast<size_t>(numKeypoints), false);
  while (!queue.empty()) {
    const Keypoint c = queue.top();
    queue.pop();
    const size_t id = static_cast<size_t>(c.id);
    if (visited[id])
      continue;
    pose.points[id] = c.point;
    pose.scores[id] = c.score;
    visited[id] = true;
    const std::vector<int>& neighbours = adjacency.neighbours[id];
    const std::vector<int>& edges = adjacency.edges[id];
    for (size_t j = 0; j < neighbours.size(); ++j) {
      const int child = neighbours[j];
      if (visited[static_cast<size_t>(child)])
        continue;
      // Backward edges read the backward half of the displacements.
      const int edge = edges[j];
      const int channel = edge < numEdges ? edge : edge + numEdges;
      const Point childPoint = displacedPositionFind(mids, shorts, H, W, numKeypoints, numEdges, c.point, channel,
                                                     child, refinementSteps);
      const std::vector<float> child_score =
          tensorSample(heatmaps, H, W, numKeypoints, childPoint.y, childPoint.x, {child});
      QV_CHECK_EQ(child_score.size(), 1);
      queue.push(Keypoint{childPoint, child, child_score[0]});
    }
  }
}

void posesRescore(int numKeypoints, float squaredRadius, std::vector<Pose>& poses) {
  const size_t K = static_cast<size_t>(numKeypoints);
  for (size_t i = 0; i < poses.size(); ++i) {
    float total = 0.0f;
    for (size_t k = 0; k < K; ++k) {
      bool masked = false;
      for (size_t j = 0; j < i && !masked; ++j)
        masked = squaredDistance(poses[i].points[k], poses[j].points[k]) <= squaredRadius;
      if (!masked)
        total += poses[i].scores[k];
    }
    // Divided by all keypoints, so a pose made mostly of another's keypoints scores low.
    poses[i].score = total / static_cast<float>(numKeypoints);
  }
}

AdjacencyList adjacencyListBuild() {
  AdjacencyList adjacency;
  for (int e = 0; e < 2 * kNumEdges; ++e) {
    const size_t from = static_cast<size_t>(kEdgeTable[e][0]);
    adjacency.neighbours[from].push_back(kEdgeTable[e][1]);
    adjacency.edges[from].push_back(e);
  }
  return adjacency;
}

void edgesRemove(AdjacencyList& adjacency, const std::vector<std::pair<int, int>>& pairs) {
  auto erase = [&](int from, int to) {
    std::vector<int>& neighbours = adjacency.neighbours[static_cast<size_t>(from)];
    const auto found = std::find(neighbours.begin(), neighbours.end(), to);
    QV_CHECK(found != neighbours.end(), "landmark " << from << " is not joined to " << to);
    std::vector<int>& edges = adjacency.edges[static_cast<size_t>(from)];
    edges.erase(edges.begin() + (found - neighbours.begin()));
    neighbours.erase(found);
  };
  for (const auto& [a, b] : pairs) {
    erase(a, b);
    erase(b, a);
  }
}

void posesDecode(const std::vector<float>& heatmaps, const std::vector<float>& mids, const std::vector<float>& shorts,
                 int H, int W, int maxDetections, float confThreshold, float nmsRadius, int stride,
                 int refinementSteps, float poseThreshold, std::vector<Pose>& poses) {
  const float squaredRadius = nmsRadius * nmsRadius;
  const AdjacencyList adjacency = adjacencyListBuild();
  // The heatmaps are logits: the threshold moves into their domain, never the other way.
  const float scoreThreshold =
      static_cast<float>(-std::log(1.0 / (static_cast<double>(confThreshold) + 1e-6) - 1.0));
  KeypointQueue queue = keypointQueueBuild(heatmaps, shorts, H, W, kNumKeypoints, scoreThreshold, kLocalMaximumRadius);

  // No more poses than roots can be kept, whatever MaxDetections allows.
  const size_t slots = std::min(static_cast<size_t>(std::max(maxDetections, 0)), queue.size());
  poses.assign(slots, Pose());
  size_t i = 0;
  while (i < slots && !queue.empty()) {
    const Keypoint root = queue.top();
    queue.pop();
    const size_t id = static_cast<size_t>(root.id);
    bool suppressed = false;
    for (size_t j = 0; j < i && !suppressed; ++j)
      suppressed = squaredDistance(poses[j].points[id], root.point) <= squaredRadius;
    if (suppressed)
      continue;
    Pose& pose = poses[i];
    pose = Pose();
    BacktrackDecodePose(heatmaps, mids, shorts, H, W, kNumKeypoints, kNumEdges, root, adjacency, refinementSteps,
                        pose);
    double total = 0.0;
    for (float& s : pose.scores) {
      s = static_cast<float>(1.0 / (1.0 + static_cast<double>(std::exp(-s))));
      total += s;
    }
    pose.score = static_cast<float>(total / kNumKeypoints);
    // NaN never reaches the threshold.
    if (pose.score >= poseThreshold)
      ++i;
  }
  poses.resize(i);

  std::stable_sort(poses.begin(), poses.end(), byScoreDescending);
  posesRescore(kNumKeypoints, squaredRadius, poses);
  std::stable_sort(poses.begin(), poses.end(), byScoreDescending);
  const auto firstDropped =
      std::find_if(poses.begin(), poses.end(), [confThreshold](const Pose& p) { return !(p.score > confThreshold); });
  poses.erase(firstDropped, poses.end());

  const float scale = static_cast<float>(stride);
  for (Pose& pose : poses)
    for (Point& p : pose.points) {
      p.y *= scale;
      p.x *= scale;
    }
}

}  // namespace pose

namespace {

constexpr char kPoseNetFamily[] = "PoseNet Postprocessor";

const char* const kPoseLandmarkNames[pose::kNumKeypoints] = {
    "Nose",         "LeftEye",   "RightEye",   "LeftEar",   "RightEar",  "LeftShoulder",
    "RightShoulder", "LeftElbow", "RightElbow", "LeftWrist", "RightWrist", "LeftHip",
    "RightHip",     "LeftKnee",  "RightKnee",  "LeftAnkle", "RightAnkle",
};

// A grid dimension of a tensor's shape as the decoder's int.
int gridDimensionGet(const BasicTensor& tensor, size_t axis, const char* family) {
  const size_t d = tensor.shape[axis];
  if (d > static_cast<size_t>(std::numeric_limits<int>::max()))
    QV_ERROR(ErrorCode::IncorrectValue, std::string(family) + ": dimension " + std::to_string(axis) + " of tensor '" +
                                            tensor.name + "' (" + shapeToString(tensor.shape) + ") is too large");
  return static_cast<int>(d);
}

// A role's values must cover its grid exactly: fewer would be read past, more would be read in a
// layout they do not have.
void gridValuesCheck(const std::vector<float>& values, int H, int W, size_t channels, const char* family,
                     const char* role) {
  const size_t needed = checkedMul(
      checkedMul(static_cast<size_t>(H), static_cast<size_t>(W), family), channels, family);
  if (values.size() != needed)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(family) + ": the " + role + " tensor holds " +
                                            std::to_string(values.size()) + " values, while its grid of " +
                                            std::to_string(H) + " x " + std::to_string(W) + " x " +
                                            std::to_string(channels) + " needs " + std::to_string(needed));
}

void roleIdsCheck(const std::vector<int32_t>& ids, size_t roles, const char* family, const char* names) {
  if (!ids.empty() && ids.size() < roles)
    QV_ERROR(ErrorCode::IncorrectParameter, std::string(family) + ": PostProcessorInputs names " +
                                                std::to_string(ids.size()) + " tensors, while it must name " +
                                                std::to_string(roles) + " (" + names + ")");
}

}  // namespace

nlohmann::json poseResultsPrepare(const std::vector<pose::Pose>& poses, int imageWidth, int imageHeight) {
  // The display skeleton: no face edges and no nose to shoulders, but shoulders and hips joined.
  pose::AdjacencyList skeleton = pose::adjacencyListBuild();
  pose::edgesRemove(skeleton, {{0, 1}, {1, 3}, {0, 2}, {2, 4}, {0, 5}, {0, 6}});
  skeleton.neighbours[5].push_back(6);
  skeleton.neighbours[6].push_back(5);
  skeleton.neighbours[11].push_back(12);
  skeleton.neighbours[12].push_back(11);

  const double W = imageWidth, H = imageHeight;
  nlohmann::json result = nlohmann::json::array();
  for (const pose::Pose& p : poses) {
    nlohmann::json landmarks = nlohmann::json::array();
    for (size_t id = 0; id < static_cast<size_t>(pose::kNumKeypoints); ++id) {
      const pose::Point& point = p.points[id];
      landmarks.push_back({{ResultKey::landmark,
                            {std::clamp(static_cast<double>(point.x), 0.0, W),
                             std::clamp(static_cast<double>(point.y), 0.0, H)}},
                           {ResultKey::label, kPoseLandmarkNames[id]},
                           {ResultKey::categoryId, static_cast<int>(id)},
                           {ResultKey::score, static_cast<double>(p.scores[id])},
                           {ResultKey::connect, skeleton.neighbours[id]}});
    }
    result.push_back({{ResultKey::score, static_cast<double>(p.score)}, {ResultKey::landmarks, std::move(landmarks)}});
  }
  return result;
}

void PoseDetectionPostprocess::configure(const ModelParamsReadAccess& params) {
  Postprocess::configure(params);
  m_maxDetections = params.MaxDetections_get(0);
  m_nmsRadius = static_cast<float>(params.NMSRadius_get(0));
  m_stride = params.Stride_get(0);
  m_confThreshold = static_cast<float>(params.OutputConfThreshold_get(0));
  m_poseThreshold = static_cast<float>(params.PoseThreshold_get(0));
}

nlohmann::json PoseDetectionPostprocess::forward(std::vector<BasicTensor>& input) {
  QV_CHECK_EQ(input.size(), 3, operandName("number of input tensors"));
  if (input[0].shape.size() < 3)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(kPoseNetFamily) + ": the first input tensor has shape [" +
                                            shapeToString(input[0].shape) +
                                            "], while its dimensions 1 and 2 must give the grid");
  const int H = gridDimensionGet(input[0], 1, kPoseNetFamily);
  const int W = gridDimensionGet(input[0], 2, kPoseNetFamily);
  QV_CHECK_GT(m_stride, 0, operandName("stride number"));
  if (m_maxDetections < 0)
    QV_ERROR(ErrorCode::IncorrectParameter, std::string(kPoseNetFamily) + ": MaxDetections must not be negative, " +
                                                "while it is " + std::to_string(m_maxDetections));
  roleIdsCheck(m_postProcessorInputs, 3, kPoseNetFamily, "heatmaps, short offsets, mid displacements");

  enum class Role { None, Heatmaps, Shorts, Mids };
  // Offsets and displacements come in pixels; the decoder works in cells.
  const float toCells = static_cast<float>(1.0 / m_stride);
  std::vector<float> input_heatmaps, input_shorts, input_mids;
  for (BasicTensor& tensor : input) {
    Role role = Role::None;
    if (m_postProcessorInputs.empty()) {
      const size_t channels = tensor.shape.empty() ? 0 : tensor.shape.back();
      if (channels == 17)
        role = Role::Heatmaps;
      else if (channels == 34)
        role = Role::Shorts;
      else if (channels == 64)
        role = Role::Mids;
      else
        QV_ERROR(ErrorCode::NotSupported, "DetectionPostprocess: input tensor is unknown");
    } else if (tensor.id == m_postProcessorInputs[0]) {
      role = Role::Heatmaps;
    } else if (tensor.id == m_postProcessorInputs[1]) {
      role = Role::Shorts;
    } else if (tensor.id == m_postProcessorInputs[2]) {
      role = Role::Mids;
    }
    if (role == Role::Heatmaps)
      input_heatmaps = pose::tensorDequantize(tensor, 1.0f);
    else if (role == Role::Shorts)
      input_shorts = pose::tensorDequantize(tensor, toCells);
    else if (role == Role::Mids)
      input_mids = pose::tensorDequantize(tensor, toCells);
    tensor.reset();
  }
  input.clear();

  QV_CHECK_FALSE(input_heatmaps.empty());
  QV_CHECK_FALSE(input_mids.empty());
  QV_CHECK_FALSE(input_shorts.empty());
  gridValuesCheck(input_heatmaps, H, W, pose::kNumKeypoints, kPoseNetFamily, "heatmap");
  gridValuesCheck(input_shorts, H, W, 2 * pose::kNumKeypoints, kPoseNetFamily, "short offset");
  gridValuesCheck(input_mids, H, W, 4 * pose::kNumEdges, kPoseNetFamily, "mid displacement");

  std::vector<pose::Pose> poses;
  pose::posesDecode(input_heatmaps, input_mids, input_shorts, H, W, m_maxDetections, m_confThreshold,
                    m_nmsRadius / static_cast<float>(m_stride), m_stride, pose::kRefinementSteps, m_poseThreshold,
                    poses);
  return poseResultsPrepare(poses, m_imageWidth, m_imageHeight);
}

// ---- YOLOv8 pose

using namespace YoloV8Decode;

namespace {

constexpr char kFamily[] = "YOLOv8 Pose Postprocessor";
constexpr float kLargest = std::numeric_limits<float>::max();

// Float tensors carry no quantisation: they read as scale 1, zero 0.
QuantScaleZero scaleZeroGet(const BasicTensor* tensor, const char* role, int index) {
  if (tensor->typeGet() == QV_FLT)
    return QuantScaleZero{};
  return quantGet(tensor, kFamily, role, index);
}

[[noreturn]] void unsupportedTypeRaise() { QV_ERROR(ErrorCode::NotSupported, "Unsupported data type"); }

// Calls fn with the typed data of a float, uint8 or uint16 tensor.
template <typename Fn>
void typedDispatch(BasicTensor* tensor, Fn&& fn) {
  if (const float* f = tensor->dataGet<float>())
    fn(f);
  else if (const uint8_t* u8 = tensor->dataGet<uint8_t>())
    fn(u8);
  else if (const uint16_t* u16 = tensor->dataGet<uint16_t>())
    fn(u16);
  else
    unsupportedTypeRaise();
}

}  // namespace

void PosePostprocessYoloV8::configure(const ModelParamsReadAccess& params) {
  Postprocess::configure(params);
  m_maxDetections = params.MaxDetections_getOr(100, 0);
  m_outputNumClasses = params.OutputNumClasses_getOr(20, 0);
  m_maxDetectionsPerClass = params.MaxDetectionsPerClass_getOr(100, 0);
  m_landmarkLabels = params.LandmarkLabels_getOr(std::vector<std::string>(), 0);
  m_numLandmarks = params.OutputNumLandmarks_getOr(17, 0);
  m_connections = params.Connections_getOr(ModelParamsIntListMap(), 0);
  m_sigmoidOnCls = params.SigmoidOnCLS_getOr(false, 0);
  m_outputShapePerLandmark = params.OutputShapePerLandmark_getOr(3, 0);
  m_regMax = params.OutputYoloRegMax_getOr(16, 0);
}

nlohmann::json PosePostprocessYoloV8::forward(std::vector<BasicTensor>& outputs) {
  QV_TRACE_SCOPE(PosePostprocessYoloV8, "PosePostprocessYoloV8::forward", Full);
  for (BasicTensor& tensor : outputs) {
    if (tensor.shape.size() <= 2)
      continue;
    size_t rows = 1;
    for (size_t i = 0; i + 1 < tensor.shape.size(); ++i)
      rows = checkedMul(rows, tensor.shape[i], kFamily);
    tensor.shape = {1, rows, tensor.shape.back()};
  }
  inputDataProcess(outputs);
  if (m_boxes.empty())
    return nlohmann::json::array();

  NMS::Selection kept;
  {
    QV_TRACE_SCOPE(PosePostprocessYoloV8, "PosePostprocessYoloV8::NonMaxSuppression", Full);
    NMS::SuppressionOptions options;
    options.numClasses = m_outputNumClasses;
    options.confThreshold = static_cast<float>(m_outputConfThreshold);
    options.iouThreshold = static_cast<float>(m_outputNMSThreshold);
    options.maxDetections = m_maxDetections;
    options.maxDetectionsPerClass = m_maxDetectionsPerClass;
    options.grouping = NMS::ClassGrouping::PerClass;
    NMS::NonMaxSuppressionRegularCore(m_boxes, m_scores, options, kept);
  }
  std::vector<PoseRecord> poses;
  poses.reserve(kept.size());
  for (size_t j = 0; j < kept.size(); ++j) {
    poses.push_back(m_poses[static_cast<size_t>(kept.boxIndices[j])]);
    poses.back().score = kept.scores[j];
  }
  return poseYoloV8ResultsPrepare(poses, kept.boxes, kept.classes, kept.scores);
}

void PosePostprocessYoloV8::inputDataProcess(std::vector<BasicTensor>& inputs) {
  QV_TRACE_SCOPE(PosePostprocessYoloV8, "PosePostprocessYoloV8::inputDataProcess", Full);
  if (m_outputNumClasses < 0)
    QV_ERROR(ErrorCode::IncorrectParameter, std::string(kFamily) + ": OutputNumClasses must not be negative, " +
                                                "while it is " + std::to_string(m_outputNumClasses));
  // A landmark has at least its x and y.
  if (m_outputShapePerLandmark < 2)
    QV_ERROR(ErrorCode::IncorrectParameter, std::string(kFamily) + ": OutputShapePerLandmark must be at least 2, " +
                                                "while it is " + std::to_string(m_outputShapePerLandmark));
  if (inputs.size() == 1)
    singleTensorDecode(inputs[0]);
  else
    processQVOutput(inputs);
}

void PosePostprocessYoloV8::singleTensorDecode(BasicTensor& tensor) {
  BasicTensor* input_tensor = &tensor;
  rankCheck(input_tensor, kFamily, "decoded", 0);
  const size_t C = static_cast<size_t>(m_outputNumClasses);
  const size_t D = static_cast<size_t>(m_outputShapePerLandmark);
  const size_t kpt_start_idx = C + 4;
  const size_t rowsExpected = checkedAdd(kpt_start_idx, checkedMul(m_numLandmarks, D, kFamily), kFamily);
  QV_CHECK_EQ(input_tensor->shape[1], rowsExpected,
              operandName("input_tensor->shape()[ 1 ]")
                  << operandName("kpt_start_idx + m_num_landmarks * m_output_shape_per_landmark"));
  const size_t R = input_tensor->shape[1];
  const size_t K = m_numLandmarks;
  const size_t N = input_tensor->shape[2];
  elementsCheck(input_tensor, R, N, kFamily, "decoded", 0);

  m_boxes.clear();
  m_poses.clear();
  m_scores.clear();
  m_boxes.reserve(N);
  m_poses.reserve(N);
  m_scores.reserve(checkedMul(C, N, kFamily));

  float boxMax = -kLargest, boxMin = kLargest, lmMax = -kLargest, lmMin = kLargest;
  typedDispatch(input_tensor, [&](const auto* T) {
    const QuantScaleZero quant = scaleZeroGet(input_tensor, "decoded", 0);
    const double s = quant.scale, z = static_cast<double>(quant.zero);
    const double g = m_outputConfThreshold / s + z;
    auto value = [&](size_t r, size_t a) {
      return static_cast<float>((static_cast<double>(T[r * N + a]) - z) * s);
    };
    // NaN never reaches the threshold.
    auto passes = [&](size_t r, size_t a) { return static_cast<double>(T[r * N + a]) >= g; };
    for (size_t a = 0; a < N; ++a) {
      size_t first = C;
      for (size_t c = 0; c < C && first == C; ++c)
        if (passes(4 + c, a))
          first = c;
      if (first == C)
        continue;
      const float cx = value(0, a), cy = value(1, a);
      const float halfW = static_cast<float>(static_cast<double>(value(2, a)) * 0.5);
      const float halfH = static_cast<float>(static_cast<double>(value(3, a)) * 0.5);
      const NMS::BoxCornerEnc current_box{cy - halfH, cx - halfW, cy + halfH, cx + halfW};
      // A box that is not a number can be no candidate; one of negative size means outputs of
      // another layout, as for the YOLOv8 box decoder.
      if (std::isnan(current_box.ymin) || std::isnan(current_box.xmin) || std::isnan(current_box.ymax) ||
          std::isnan(current_box.xmax))
        continue;
      QV_CHECK_LE(current_box.ymin, current_box.ymax);
      QV_CHECK_LE(current_box.xmin, current_box.xmax);
      const NMS::BoxCornerEnc& box = current_box;
      m_boxes.push_back(box);
      boxMax = std::max({boxMax, box.xmax, box.ymax});
      boxMin = std::min({boxMin, box.xmin, box.ymin});

      PoseRecord pose;
      pose.score = value(4 + first, a);
      pose.landmarks.resize(K);
      pose.landmarkScores.assign(K, 0.0f);
      for (size_t k = 0; k < K; ++k) {
        std::vector<float>& lm = pose.landmarks[k];
        lm.resize(D);
        for (size_t l = 0; l < D; ++l)
          lm[l] = value(kpt_start_idx + k * D + l, a);
        pose.landmarkScores[k] = D >= 3 ? lm[2] : 2.0f;
        lmMax = std::max({lmMax, lm[0], lm[1]});
        lmMin = std::min({lmMin, lm[0], lm[1]});
      }
      m_poses.push_back(std::move(pose));
      for (size_t c = 0; c < C; ++c)
        m_scores.push_back(passes(4 + c, a) ? value(4 + c, a) : 0.0f);
    }
  });

  // Coordinates within (-2, 3) are fractions of the image: boxes and landmarks decide apart.
  const float w = static_cast<float>(m_imageWidth), h = static_cast<float>(m_imageHeight);
  if (boxMax < 3.0f && boxMin > -2.0f)
    for (NMS::BoxCornerEnc& b : m_boxes) {
      b.xmin *= w;
      b.xmax *= w;
      b.ymin *= h;
      b.ymax *= h;
    }
  if (lmMax < 3.0f && lmMin > -2.0f)
    for (PoseRecord& pose : m_poses)
      for (std::vector<float>& lm : pose.landmarks) {
        lm[0] *= w;
        lm[1] *= h;
      }
}

void PosePostprocessYoloV8::findPostprocessorKptsInput(std::vector<BasicTensor>& inputs,
                                                       std::vector<BasicTensor*>& kpts) {
  const int64_t expected_shape_2 = static_cast<int64_t>(m_outputShapePerLandmark) *
                                   static_cast<int64_t>(m_numLandmarks);
  QV_CHECK(m_outputNumClasses != expected_shape_2 || !m_postProcessorInputs.empty(),
           "PostProcessorInputs must be specified when OutputNumClasses = " << expected_shape_2);
  if (!m_postProcessorInputs.empty()) {
    for (BasicTensor& tensor : inputs)
      if (std::find(m_postProcessorInputs.begin() + 6, m_postProcessorInputs.end(), tensor.id) !=
          m_postProcessorInputs.end())
        kpts.push_back(&tensor);
    return;
  }
  std::vector<BasicTensor*> found;
  for (BasicTensor& tensor : inputs)
    if (tensor.shape.size() == 3 && static_cast<int64_t>(tensor.shape[2]) == expected_shape_2)
      found.push_back(&tensor);
  if (found.empty())
    QV_ERROR(ErrorCode::IncorrectValue, "No output tensor found for keypoints");
  std::stable_sort(found.begin(), found.end(),
                   [](const BasicTensor* a, const BasicTensor* b) { return a->shape[1] > b->shape[1]; });
  kpts.insert(kpts.end(), found.begin(), found.end());
}

void PosePostprocessYoloV8::processQVOutput(std::vector<BasicTensor>& input) {
  QV_CHECK(input.size() == 7 || input.size() == 9, "input.size() == 7 || input.size() == 9");
  if (!m_postProcessorInputs.empty())
    QV_CHECK(m_postProcessorInputs.size() == 7 || m_postProcessorInputs.size() == 9,
             "m_PostProcessorInputs.size() == 7 || m_PostProcessorInputs.size() == 9");

  std::vector<BasicTensor*> input_kpts;
  findPostprocessorKptsInput(input, input_kpts);
  // The heads share one keypoint tensor or have one each; any other count leaves heads without
  // landmarks or tensors unread.
  if (input_kpts.size() != 1 && input_kpts.size() != 3)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": " + std::to_string(input_kpts.size()) +
                                            " keypoint tensors found, while the three heads need one or three");

  constexpr size_t kHeads = 3;
  std::vector<BasicTensor*> boxTensors(kHeads, nullptr);
  std::vector<BasicTensor*> probTensors(kHeads, nullptr);
  DetectionPostprocessYoloV8::findPostprocessorInputsOrder(boxTensors, probTensors, input, m_outputNumClasses,
                                                           m_postProcessorInputs, m_outputClassIDAdjustment,
                                                           m_regMax);
  const std::vector<std::vector<size_t>> accepted = DetectionPostprocessYoloV8::processTensors(
      m_boxes, m_scores, boxTensors, probTensors, static_cast<float>(m_outputConfThreshold), m_outputNumClasses,
      m_imageWidth, m_imageHeight, m_sigmoidOnCls, 0, 0.5f, {});

  const size_t K = m_numLandmarks;
  const size_t D = static_cast<size_t>(m_outputShapePerLandmark);
  const size_t block = checkedMul(K, D, kFamily);
  // Every keypoint tensor is read like tensor 0: its rank, width, type and data are checked
  // before any is read.
  const QVType kptType = input_kpts[0]->typeGet();
  if (kptType != QV_FLT && kptType != QV_UINT8 && kptType != QV_UINT16)
    unsupportedTypeRaise();
  size_t sharedRows = 0;
  for (size_t h = 0; h < kHeads; ++h)
    sharedRows = checkedAdd(sharedRows, boxTensors[h]->shape[1], kFamily);
  for (size_t i = 0; i < input_kpts.size(); ++i) {
    BasicTensor* P = input_kpts[i];
    const int index = static_cast<int>(i);
    rankCheck(P, kFamily, "keypoint", index);
    if (i == 0)
      QV_CHECK_EQ(input_kpts[0]->shape[2], block,
                  operandName("input_kpts[ 0 ]->shape()[ 2 ]")
                      << operandName("m_output_shape_per_landmark * m_num_landmarks"));
    else if (P->shape[2] != block)
      QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": keypoint tensor #" + std::to_string(i) +
                                              " has " + std::to_string(P->shape[2]) +
                                              " values per anchor, while the landmarks need " +
                                              std::to_string(block));
    if (P->typeGet() != kptType || P->data == nullptr)
      QV_ERROR(ErrorCode::NotSupported, std::string(kFamily) + ": keypoint tensor #" + std::to_string(i) +
                                            " is of type " + P->typeName() + ", while keypoint tensor #0 is " +
                                            qvType2String(kptType));
    const size_t rows = input_kpts.size() == 1 ? sharedRows : boxTensors[i]->shape[1];
    if (P->shape[1] < rows)
      QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": keypoint tensor #" + std::to_string(i) +
                                              " has " + std::to_string(P->shape[1]) + " anchors, while its heads have " +
                                              std::to_string(rows));
    elementsCheck(P, rows, block, kFamily, "keypoint", index);
    scaleZeroGet(P, "keypoint", index);
  }

  m_poses.clear();
  m_poses.reserve(m_boxes.size());
  const bool decodedBoxes = boxTensors[0]->shape[2] == 4;
  const float W = static_cast<float>(m_imageWidth), H = static_cast<float>(m_imageHeight);
  size_t rowOffset = 0;
  for (size_t h = 0; h < kHeads; ++h) {
    BasicTensor* P = input_kpts[h % input_kpts.size()];
    if (input_kpts.size() != 1)
      rowOffset = 0;
    const size_t A = boxTensors[h]->shape[1];
    const size_t headOffset = rowOffset;
    rowOffset += A;
    if (accepted[h].empty())
      continue;
    const int64_t area = static_cast<int64_t>(m_imageWidth) * m_imageHeight;
    const int stride = static_cast<int>(std::sqrt(static_cast<double>(area / static_cast<int64_t>(A))));
    const int G = stride > 0 ? m_imageWidth / stride : 0;
    if (G <= 0)
      QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": the grid of head #" + std::to_string(h) +
                                              " cannot be derived from the model input size " +
                                              std::to_string(m_imageWidth) + "x" + std::to_string(m_imageHeight) +
                                              " and its " + std::to_string(A) + " anchors");
    const QuantScaleZero quant = scaleZeroGet(P, "keypoint", static_cast<int>(h % input_kpts.size()));
    const double s = quant.scale, z = static_cast<double>(quant.zero);
    typedDispatch(P, [&](const auto* data) {
      for (const size_t a : accepted[h]) {
        const double column = static_cast<double>(a % static_cast<size_t>(G));
        const double gridRow = static_cast<double>(a / static_cast<size_t>(G));
        const auto* lmData = data + (headOffset + a) * block;
        PoseRecord pose;
        pose.landmarks.resize(K);
        pose.landmarkScores.assign(K, 0.0f);
        for (size_t k = 0; k < K; ++k) {
          const auto* v = lmData + k * D;
          auto q = [&](size_t j) { return (static_cast<double>(v[j]) - z) * s; };
          double x, y;
          if (decodedBoxes) {
            x = (q(0) + column + 0.5) * stride;
            y = (q(1) + gridRow + 0.5) * stride;
          } else {
            x = (2 * q(0) + column) * stride;
            y = (2 * q(1) + gridRow) * stride;
          }
          std::vector<float>& lm = pose.landmarks[k];
          lm.resize(D);
          lm[0] = std::clamp(static_cast<float>(x), 0.0f, W);
          lm[1] = std::clamp(static_cast<float>(y), 0.0f, H);
          for (size_t j = 2; j < D; ++j)
            lm[j] = static_cast<float>(q(j));
          if (D >= 3) {
            lm[2] = 1.0f / (std::exp(-lm[2]) + 1.0f);
            pose.landmarkScores[k] = lm[2];
          } else {
            pose.landmarkScores[k] = 2.0f;
          }
        }
        m_poses.push_back(std::move(pose));
      }
    });
  }
}

nlohmann::json PosePostprocessYoloV8::poseYoloV8ResultsPrepare(const std::vector<PoseRecord>& poses,
                                                               const std::vector<NMS::BoxCornerEnc>& boxes,
                                                               const std::vector<int>& classes,
                                                               const std::vector<float>& scores) const {
  const double W = m_imageWidth, H = m_imageHeight;
  const size_t K = m_numLandmarks;
  const bool labelled = m_landmarkLabels.size() == K;
  nlohmann::json result = nlohmann::json::array();
  for (const PoseRecord& pose : poses) {
    nlohmann::json landmarks = nlohmann::json::array();
    for (size_t i = 0; i < K && i < pose.landmarks.size(); ++i) {
      const std::vector<float>& lm = pose.landmarks[i];
      nlohmann::json point = nlohmann::json::array(
          {std::clamp(static_cast<double>(lm[0]), 0.0, W), std::clamp(static_cast<double>(lm[1]), 0.0, H)});
      for (size_t j = 2; j < lm.size(); ++j)
        point.push_back(static_cast<double>(lm[j]));
      nlohmann::json object = {{"landmark", point},
                               {"category_id", static_cast<int>(i)},
                               {"score", static_cast<double>(pose.landmarkScores[i])}};
      if (labelled)
        object["label"] = m_landmarkLabels[i];
      const auto connected = m_connections.find(std::to_string(i));
      object["connect"] = connected != m_connections.end() ? nlohmann::json(connected->second)
                                                           : nlohmann::json::array();
      landmarks.push_back(std::move(object));
    }
    result.push_back({{"score", static_cast<double>(pose.score)}, {"landmarks", std::move(landmarks)}});
  }
  for (size_t j = 0; j < result.size(); ++j) {
    const NMS::BoxCornerEnc& b = boxes[j];
    result[j]["category_id"] = classes[j];
    result[j]["label"] = labelGet(classes[j]);
    result[j]["score"] = static_cast<double>(scores[j]);
    result[j]["bbox"] = {std::clamp(static_cast<double>(b.xmin), 0.0, W), std::clamp(static_cast<double>(b.ymin), 0.0, H),
                         std::clamp(static_cast<double>(b.xmax), 0.0, W), std::clamp(static_cast<double>(b.ymax), 0.0, H)};
  }
  return result;
}

// ---- BodyPix

namespace {

constexpr char kBodyPixFamily[] = "BodyPix Postprocessor";
constexpr size_t kBodyParts = 24;

BasicTensor floatTensorMake(const std::string& name, const std::vector<size_t>& shape, const std::vector<float>& values) {
  BasicTensor tensor(0, name, shape, QV_FLT, QuantParams());
  if (!values.empty())
    std::memcpy(tensor.data, values.data(), values.size() * sizeof(float));
  return tensor;
}

}  // namespace

void bodyPartsSoftmax(int H, int W, std::vector<float>& values) {
  if (H <= 0 || W <= 0)
    return;
  const size_t pixels = static_cast<size_t>(H) * static_cast<size_t>(W);
  for (size_t p = 0; p < pixels; ++p) {
    float* v = values.data() + p * kBodyParts;
    // The largest value goes first, so the exponentials stay finite.
    float m = v[0];
    for (size_t c = 1; c < kBodyParts; ++c)
      m = std::max(m, v[c]);
    float s = 0.0f;
    for (size_t c = 0; c < kBodyParts; ++c) {
      v[c] = std::exp(v[c] - m);
      s += v[c];
    }
    for (size_t c = 0; c < kBodyParts; ++c)
      v[c] /= s;
  }
}

nlohmann::json BodyPixSegmentationPostprocess::forward(std::vector<BasicTensor>& input) {
  QV_CHECK_EQ(input.size(), 2, operandName("number of input tensors"));
  roleIdsCheck(m_postProcessorInputs, 2, kBodyPixFamily, "heat map, body parts");
  std::vector<float> input_heatmap, input_bodyparts;
  int H = 0, W = 0;
  auto bodyPartsRead = [&](const BasicTensor& tensor) {
    if (tensor.shape.size() < 3)
      QV_ERROR(ErrorCode::IncorrectValue, std::string(kBodyPixFamily) + ": the body-part tensor has shape [" +
                                              shapeToString(tensor.shape) +
                                              "], while its dimensions 1 and 2 must give the map's size");
    H = gridDimensionGet(tensor, 1, kBodyPixFamily);
    W = gridDimensionGet(tensor, 2, kBodyPixFamily);
    input_bodyparts = pose::tensorDequantize(tensor, 1.0f);
    gridValuesCheck(input_bodyparts, H, W, kBodyParts, kBodyPixFamily, "body-part");
    bodyPartsSoftmax(H, W, input_bodyparts);
  };
  for (BasicTensor& tensor : input) {
    if (m_postProcessorInputs.empty()) {
      const std::vector<size_t>& ishape = tensor.shape;
      QV_CHECK_EQ(ishape.size(), 4);
      if (ishape.back() == 1)
        input_heatmap = pose::tensorDequantize(tensor, 1.0f);
      else if (ishape.back() == kBodyParts)
        bodyPartsRead(tensor);
      else
        QV_ERROR(ErrorCode::NotSupported, "DetectionPostprocess: input tensor is unknown");
    } else if (tensor.id == m_postProcessorInputs[0]) {
      input_heatmap = pose::tensorDequantize(tensor, 1.0f);
    } else if (tensor.id == m_postProcessorInputs[1]) {
      bodyPartsRead(tensor);
    }
    tensor.reset();
  }
  input.clear();

  QV_CHECK_FALSE(input_heatmap.empty());
  QV_CHECK_FALSE(input_bodyparts.empty());
  // Both maps take their size from the body-part map.
  gridValuesCheck(input_heatmap, H, W, 1, kBodyPixFamily, "heat map");
  const size_t h = static_cast<size_t>(H), w = static_cast<size_t>(W);
  return {{"heatmaps", tensorToJson(floatTensorMake("heatmaps", {h, w}, input_heatmap))},
          {"bodyparts", tensorToJson(floatTensorMake("bodyparts", {h, w, kBodyParts}, input_bodyparts))}};
}

void BodyPixPostprocess::configure(const ModelParamsReadAccess& params) {
  Postprocess::configure(params);
  m_pose.configure(params);
  m_segmentation.configure(params);
}

nlohmann::json BodyPixPostprocess::forward(std::vector<BasicTensor>& input) {
  QV_CHECK_EQ(input.size(), 6, operandName("number of input tensors"));
  // The members' names do not overlap, so the pose member's tensors move to a list of their own
  // and the segmentation member selects from what stays; nothing is copied.
  static const std::unordered_set<std::string> kPoseTensors = {"float_heatmaps", "float_short_offsets",
                                                               "float_mid_offsets"};
  std::vector<BasicTensor> poseInput;
  poseInput.reserve(kPoseTensors.size());
  for (BasicTensor& tensor : input)
    if (kPoseTensors.count(tensor.name) != 0)
      poseInput.push_back(std::move(tensor));
  m_pose.inputSelect(kPoseTensors, poseInput);
  m_segmentation.inputSelect({"float_segments", "float_part_heatmaps"}, input);
  nlohmann::json poses = m_pose.forward(poseInput);
  nlohmann::json segmentation = m_segmentation.forward(input);
  return nlohmann::json::array({std::move(poses), std::move(segmentation)});
}

}  // namespace QV
