// The PoseNet decoder (PoseDetectionPostprocess) and its free functions in namespace pose, with the
// input checks the BodyPix post-processors share; the YOLOv8 pose decoder and BodyPix have files
// of their own.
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

std::unique_ptr<Postprocess> poseDetectionPostprocessCreate() { return std::make_unique<PoseDetectionPostprocess>(); }

// ---- PoseNet decoding

namespace pose {
namespace {

// The first 16 rows run outward from keypoint 0, and row e + 16 is row e reversed. A row's
// position is its edge number, from which BacktrackDecodePose picks the displacement channel, so
// reordering rows would make it read the wrong channels.
constexpr int kEdgeTable[2 * kNumEdges][2] = {
    {0, 1},  {1, 3},  {0, 2},   {2, 4},   {0, 5},   {5, 7},   {7, 9},   {5, 11},  {11, 13}, {13, 15}, {0, 6},
    {6, 8},  {8, 10}, {6, 12},  {12, 14}, {14, 16}, {1, 0},   {3, 1},   {2, 0},   {4, 2},   {5, 0},   {7, 5},
    {9, 7},  {11, 5}, {13, 11}, {15, 13}, {6, 0},   {8, 6},   {10, 8},  {12, 6},  {14, 12}, {16, 14},
};

// Into [0, last]; NaN (from NaN outputs) goes to 0, so no sample ever indexes outside the grid.
float cellClamp(float v, int last) {
  // Negated so that NaN, for which the comparison is false, takes this branch too.
  if (!(v >= 0.0f))
    return 0.0f;
  const float top = static_cast<float>(last);
  return v > top ? top : v;
}

// Left squared so that callers compare it with a squared radius and need no root.
float squaredDistance(const Point& a, const Point& b) {
  const float dx = a.x - b.x, dy = a.y - b.y;
  return dx * dx + dy * dy;
}

// Strict, as stable_sort requires. posesDecode drops poses with a NaN score before it sorts, so
// NaN never upsets this order.
bool byScoreDescending(const Pose& a, const Pose& b) { return a.score > b.score; }

}  // namespace

// NaN ranks with minus infinity, below every finite score. A plain comparison would make NaN
// equivalent to everything and break the ordering a heap depends on. This matters because
// BacktrackDecodePose queues sampled scores without testing them against a threshold.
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
    // Entry 0 is read next, so there must be exactly one entry for the whole tensor.
    QV_CHECK_EQ(tensor.quantization.entries.size(), 1,
                operandName("quantization vector size") << "Per axis quantization is not supported");
    const QuantScaleZero& q = tensor.quantization.entries[0];
    // The factor is folded into the scale, so one pass both dequantises and converts units: scale
    // 0.5 with factor 1/16 gives 0.03125 per step.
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

// Bilinear interpolation between the four cells around a fractional position. The grid is stored
// row by row with the channels of a cell side by side, and the samples come back in the order of
// the channels list.
std::vector<float> tensorSample(const std::vector<float>& grid, int H, int W, int numChannels, float y, float x,
                                const std::vector<int>& channels) {
  // Clamping comes before rounding, so all four corners are cells of the grid and no index leaves
  // it.
  const float yc = cellClamp(y, H - 1), xc = cellClamp(x, W - 1);
  const float y0 = std::floor(yc), y1 = std::ceil(yc), x0 = std::floor(xc), x1 = std::ceil(xc);
  // The weights use the unclamped position. Outside the grid both corners on that axis are the
  // same cell, so the weights still add up to that cell's value: y = -1 gives y0 = y1 = 0 and dy =
  // -1, hence 2g - g = g. A NaN position gives NaN samples.
  const float dy = y - y0, dx = x - x0;
  const size_t C = static_cast<size_t>(numChannels);
  const size_t Wc = static_cast<size_t>(W);
  auto g = [&](float r, float c, int ch) {
    return grid[(static_cast<size_t>(r) * Wc + static_cast<size_t>(c)) * C + static_cast<size_t>(ch)];
  };
  std::vector<float> samples;
  samples.reserve(channels.size());
  // At y = 2 and x = 3.25 this is 0.75 of cell (2, 3) plus 0.25 of cell (2, 4).
  for (const int ch : channels)
    samples.push_back(((1 - dx) * g(y0, x0, ch) + dx * g(y0, x1, ch)) * (1 - dy) +
                      ((1 - dx) * g(y1, x0, ch) + dx * g(y1, x1, ch)) * dy);
  return samples;
}

// Collects the possible starting points of poses: each cell and keypoint whose heat reaches the
// threshold and is not exceeded by the same keypoint's heat in the square window around it. The
// threshold must be in the heatmaps' own domain, which for posesDecode means logits.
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
        // The window is cut off at the grid's borders. The inner break leaves only one row, so the
        // outer condition also tests the flag. Only a strictly higher neighbour disqualifies a
        // cell, so equal neighbours all stay in; posesDecode later suppresses those that land
        // close to an accepted pose.
        for (int wy = std::max(0, y - r); wy < std::min(H, y + r + 1) && maximum; ++wy)
          for (int wx = std::max(0, x - r); wx < std::min(W, x + r + 1); ++wx)
            if (heat(wy, wx, k) > s) {
              maximum = false;
              break;
            }
        if (!maximum)
          continue;
        // A cell's short offsets hold the y values of all keypoints and then the x values: with 17
        // keypoints, keypoint 3 reads channels 3 and 20. The clamp keeps the refined point on the
        // grid for later sampling.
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

// Walks one skeleton edge from a known keypoint to its neighbour. The mid displacement sampled at
// the source gives a first estimate, which the target's short offsets then refine. Positions and
// offsets are in cells.
Point displacedPositionFind(const std::vector<float>& mids, const std::vector<float>& shorts, const int H, const int W,
                            const int numKeypoints, const int numEdges, const Point& source, const int edgeChannel,
                            const int targetId, const int refinementSteps) {
  // The y displacement sits at edgeChannel and the x displacement numEdges channels later, in the
  // forward and the backward half alike.
  std::vector<float> offsets =
      tensorSample(mids, H, W, 4 * numEdges, source.y, source.x, {edgeChannel, edgeChannel + numEdges});
  QV_CHECK_EQ(offsets.size(), 2);
  float y = cellClamp(source.y + offsets[0], H - 1);
  float x = cellClamp(source.x + offsets[1], W - 1);
  // Each step samples at the position just reached. From 5 with displacement 3.4 the estimate is
  // 8.4, and a short offset of -0.4 there moves it to 8.0. With zero steps the first estimate
  // stands.
  for (int step = 0; step < refinementSteps; ++step) {
    offsets = tensorSample(shorts, H, W, 2 * numKeypoints, y, x, {targetId, targetId + numKeypoints});
    QV_CHECK_EQ(offsets.size(), 2);
    y = cellClamp(y + offsets[0], H - 1);
    x = cellClamp(x + offsets[1], W - 1);
  }
  return Point{y, x};
}

// Grows a whole pose from one root, always continuing from the queued keypoint with the highest
// score. The adjacency holds both directions of each edge, so any keypoint can serve as the root.
// Points and scores are written at the keypoint's id, and the scores stay logits until posesDecode
// converts them.
void BacktrackDecodePose(const std::vector<float>& heatmaps, const std::vector<float>& mids,
                         const std::vector<float>& shorts, const int H, const int W, const int numKeypoints,
                         const int numEdges, const Keypoint& root, const AdjacencyList& adjacency,
                         const int refinementSteps, Pose& pose) {
  // The root's score is sampled again at its refined position, so it is measured in the same way
  // as the scores of its children.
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
    // The skeleton from adjacencyListBuild is a tree of 17 keypoints and 16 edges, where each
    // keypoint is reached by one path. This test matters for an adjacency with loops: a keypoint
    // may then be queued more than once, and the entry with the highest score wins.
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
      // The 64 channels are four blocks of 16: forward y, forward x, backward y, backward x. Edge
      // 3 reads channels 3 and 19; edge 16, the first backward one, becomes channel 32 and reads
      // 32 and 48.
      const int channel = edge < numEdges ? edge : edge + numEdges;
      const Point childPoint = displacedPositionFind(mids, shorts, H, W, numKeypoints, numEdges, c.point, channel,
                                                     child, refinementSteps);
      const std::vector<float> child_score =
          tensorSample(heatmaps, H, W, numKeypoints, childPoint.y, childPoint.x, {child});
      QV_CHECK_EQ(child_score.size(), 1);
      // There is no threshold here, so every connected keypoint gets a position, and a weak one
      // shows only in its low score.
      queue.push(Keypoint{childPoint, child, child_score[0]});
    }
  }
}

// Scores each pose again without the keypoints that an earlier pose already covers within the
// radius. The poses must come in descending score order, since the earlier pose keeps the shared
// keypoint. With 12 of 17 keypoints left at 0.85 each, the new score is 10.2 / 17 = 0.6.
void posesRescore(int numKeypoints, float squaredRadius, std::vector<Pose>& poses) {
  const size_t K = static_cast<size_t>(numKeypoints);
  for (size_t i = 0; i < poses.size(); ++i) {
    float total = 0.0f;
    for (size_t k = 0; k < K; ++k) {
      bool masked = false;
      // Only the same keypoint of the earlier poses is compared, and a distance equal to the
      // radius counts as covered. The first match ends the search.
      for (size_t j = 0; j < i && !masked; ++j)
        masked = squaredDistance(poses[i].points[k], poses[j].points[k]) <= squaredRadius;
      if (!masked)
        total += poses[i].scores[k];
    }
    // Divided by all keypoints, so a pose made mostly of another's keypoints scores low.
    poses[i].score = total / static_cast<float>(numKeypoints);
  }
}

// The two lists of a keypoint run in parallel: edges[k][j] is the number of the edge that leads to
// neighbours[k][j]. Keypoint 5 gets neighbours 7, 11, 0 and edges 5, 7, 20.
AdjacencyList adjacencyListBuild() {
  AdjacencyList adjacency;
  for (int e = 0; e < 2 * kNumEdges; ++e) {
    const size_t from = static_cast<size_t>(kEdgeTable[e][0]);
    adjacency.neighbours[from].push_back(kEdgeTable[e][1]);
    adjacency.edges[from].push_back(e);
  }
  return adjacency;
}

// Takes out both directions of each pair. A pair that is not joined fails the check, so the same
// pair cannot be listed twice.
void edgesRemove(AdjacencyList& adjacency, const std::vector<std::pair<int, int>>& pairs) {
  auto erase = [&](int from, int to) {
    std::vector<int>& neighbours = adjacency.neighbours[static_cast<size_t>(from)];
    const auto found = std::find(neighbours.begin(), neighbours.end(), to);
    QV_CHECK(found != neighbours.end(), "landmark " << from << " is not joined to " << to);
    std::vector<int>& edges = adjacency.edges[static_cast<size_t>(from)];
    // The edge number is erased first, while found still gives the position; erasing from
    // neighbours invalidates that iterator.
    edges.erase(edges.begin() + (found - neighbours.begin()));
    neighbours.erase(found);
  };
  for (const auto& [a, b] : pairs) {
    erase(a, b);
    erase(b, a);
  }
}

// Decodes all poses of one image. Roots are taken from the best score down and grown into poses,
// and the accepted poses are then ranked, rescored and filtered. Offsets, displacements and
// nmsRadius must be in cells; the resulting points are in pixels.
void posesDecode(const std::vector<float>& heatmaps, const std::vector<float>& mids, const std::vector<float>& shorts,
                 int H, int W, int maxDetections, float confThreshold, float nmsRadius, int stride,
                 int refinementSteps, float poseThreshold, std::vector<Pose>& poses) {
  const float squaredRadius = nmsRadius * nmsRadius;
  const AdjacencyList adjacency = adjacencyListBuild();
  // The heatmaps are logits: the threshold moves into their domain, never the other way.
  const float scoreThreshold =
      static_cast<float>(-std::log(1.0 / (static_cast<double>(confThreshold) + 1e-6) - 1.0));
  // A confThreshold of 0.5 becomes a logit of about 0. The added 1e-6 avoids a division by zero at
  // 0, which becomes about -13.8. At 1 the logarithm's argument is negative, the threshold is NaN
  // and no root qualifies.
  KeypointQueue queue = keypointQueueBuild(heatmaps, shorts, H, W, kNumKeypoints, scoreThreshold, kLocalMaximumRadius);

  // No more poses than roots can be kept, whatever MaxDetections allows.
  const size_t slots = std::min(static_cast<size_t>(std::max(maxDetections, 0)), queue.size());
  poses.assign(slots, Pose());
  size_t i = 0;
  // The index i counts accepted poses, and poses[i] is the slot being tried. A rejected pose does
  // not advance i, so the next root reuses its slot, which is why the slot is reset before
  // decoding.
  while (i < slots && !queue.empty()) {
    const Keypoint root = queue.top();
    queue.pop();
    const size_t id = static_cast<size_t>(root.id);
    // A root is skipped when an accepted pose already has the same keypoint within the radius,
    // since it would most likely grow into that pose again.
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
    // Logits become probabilities only after the pose is complete: 0 gives 0.5. For a very
    // negative logit the exponential overflows to infinity and the result is 0.
    for (float& s : pose.scores) {
      s = static_cast<float>(1.0 / (1.0 + static_cast<double>(std::exp(-s))));
      total += s;
    }
    pose.score = static_cast<float>(total / kNumKeypoints);
    // NaN never reaches the threshold.
    if (pose.score >= poseThreshold)
      ++i;
  }
  // Drops the slots that no accepted pose filled, including one left over from a rejected attempt.
  poses.resize(i);

  // Poses were found in the order of their root scores, not their mean scores, so they are sorted
  // before posesRescore lets the better pose keep shared keypoints. Rescoring can change the
  // ranking, and the cut below removes everything from the first failing pose on, so a second sort
  // is needed.
  std::stable_sort(poses.begin(), poses.end(), byScoreDescending);
  posesRescore(kNumKeypoints, squaredRadius, poses);
  std::stable_sort(poses.begin(), poses.end(), byScoreDescending);
  const auto firstDropped =
      std::find_if(poses.begin(), poses.end(), [confThreshold](const Pose& p) { return !(p.score > confThreshold); });
  poses.erase(firstDropped, poses.end());

  // Scaling comes last because the radius tests above work in cells. At stride 16, cell 3.5
  // becomes pixel 56.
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

// Indexed by keypoint id, so the order must match the numbering in kEdgeTable and the heatmap
// channels.
const char* const kPoseLandmarkNames[pose::kNumKeypoints] = {
    "Nose",         "LeftEye",   "RightEye",   "LeftEar",   "RightEar",  "LeftShoulder",
    "RightShoulder", "LeftElbow", "RightElbow", "LeftWrist", "RightWrist", "LeftHip",
    "RightHip",     "LeftKnee",  "RightKnee",  "LeftAnkle", "RightAnkle",
};

}  // namespace

namespace pose {

// A grid dimension of a tensor's shape as the decoder's int.
int gridDimensionGet(const BasicTensor& tensor, size_t axis, const char* family) {
  // The axis is not checked here, so the caller must make sure the shape has that many dimensions.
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
  // A 33 x 33 grid with 17 channels needs 18513 values. The decoder indexes these lists without
  // bounds checks and relies on this count.
  const size_t needed = checkedMul(
      checkedMul(static_cast<size_t>(H), static_cast<size_t>(W), family), channels, family);
  if (values.size() != needed)
    QV_ERROR(ErrorCode::IncorrectValue, std::string(family) + ": the " + role + " tensor holds " +
                                            std::to_string(values.size()) + " values, while its grid of " +
                                            std::to_string(H) + " x " + std::to_string(W) + " x " +
                                            std::to_string(channels) + " needs " + std::to_string(needed));
}

// An empty list passes, since the roles then come from the channel counts, and so does a list with
// extra ids. After this check a non-empty list can be read at every role's index.
void roleIdsCheck(const std::vector<int32_t>& ids, size_t roles, const char* family, const char* names) {
  if (!ids.empty() && ids.size() < roles)
    QV_ERROR(ErrorCode::IncorrectParameter, std::string(family) + ": PostProcessorInputs names " +
                                                std::to_string(ids.size()) + " tensors, while it must name " +
                                                std::to_string(roles) + " (" + names + ")");
}

}  // namespace pose

// Writes each pose as JSON, with a fixed display skeleton repeated in the landmarks' connect
// lists. The order of the poses is kept.
nlohmann::json poseResultsPrepare(const std::vector<pose::Pose>& poses, int imageWidth, int imageHeight) {
  // The display skeleton: no face edges and no nose to shoulders, but shoulders and hips joined.
  pose::AdjacencyList skeleton = pose::adjacencyListBuild();
  pose::edgesRemove(skeleton, {{0, 1}, {1, 3}, {0, 2}, {2, 4}, {0, 5}, {0, 6}});
  // The added joints go into neighbours alone, so the edges lists no longer run in parallel; only
  // neighbours is read below. Keypoint 5 ends up with 7, 11, 6, and the nose with an empty list.
  skeleton.neighbours[5].push_back(6);
  skeleton.neighbours[6].push_back(5);
  skeleton.neighbours[11].push_back(12);
  skeleton.neighbours[12].push_back(11);

  // Points outside the image are moved to its border. std::clamp requires an upper bound not below
  // the lower one, so the image sizes must not be negative.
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

// Reads the values that forward depends on, so it must run first. The stride and the maximum count
// are checked in forward, not here.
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
  // The first tensor's grid stands for all three, and it is read before the loop below releases
  // the tensors. The value counts of all roles are checked against it later.
  const int H = pose::gridDimensionGet(input[0], 1, kPoseNetFamily);
  const int W = pose::gridDimensionGet(input[0], 2, kPoseNetFamily);
  // The stride is a divisor below, both for the unit conversion and for the radius.
  QV_CHECK_GT(m_stride, 0, operandName("stride number"));
  if (m_maxDetections < 0)
    QV_ERROR(ErrorCode::IncorrectParameter, std::string(kPoseNetFamily) + ": MaxDetections must not be negative, " +
                                                "while it is " + std::to_string(m_maxDetections));
  pose::roleIdsCheck(m_postProcessorInputs, 3, kPoseNetFamily, "heatmaps, short offsets, mid displacements");

  enum class Role { None, Heatmaps, Shorts, Mids };
  // Offsets and displacements come in pixels; the decoder works in cells.
  const float toCells = static_cast<float>(1.0 / m_stride);
  std::vector<float> input_heatmaps, input_shorts, input_mids;
  for (BasicTensor& tensor : input) {
    Role role = Role::None;
    // Without ids the last dimension decides: 17 keypoint channels, 34 for a y and an x offset of
    // each keypoint, 64 for a y and an x displacement of 16 edges in both directions.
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
    // A tensor whose id is not listed has no role and is released unread; the role it should have
    // filled then fails the emptiness checks below.
    if (role == Role::Heatmaps)
      input_heatmaps = pose::tensorDequantize(tensor, 1.0f);
    else if (role == Role::Shorts)
      input_shorts = pose::tensorDequantize(tensor, toCells);
    else if (role == Role::Mids)
      input_mids = pose::tensorDequantize(tensor, toCells);
    // Released as soon as it is converted, so the raw outputs do not all stay in memory beside the
    // float copies.
    tensor.reset();
  }
  input.clear();

  QV_CHECK_FALSE(input_heatmaps.empty());
  QV_CHECK_FALSE(input_mids.empty());
  QV_CHECK_FALSE(input_shorts.empty());
  // These checks keep every cell and channel index in the decoder within its list.
  pose::gridValuesCheck(input_heatmaps, H, W, pose::kNumKeypoints, kPoseNetFamily, "heatmap");
  pose::gridValuesCheck(input_shorts, H, W, 2 * pose::kNumKeypoints, kPoseNetFamily, "short offset");
  pose::gridValuesCheck(input_mids, H, W, 4 * pose::kNumEdges, kPoseNetFamily, "mid displacement");

  std::vector<pose::Pose> poses;
  // The radius is given in pixels and converted to cells here: 20 pixels at stride 16 are 1.25
  // cells. The stride itself is passed on so that the finished points can be scaled back to
  // pixels.
  pose::posesDecode(input_heatmaps, input_mids, input_shorts, H, W, m_maxDetections, m_confThreshold,
                    m_nmsRadius / static_cast<float>(m_stride), m_stride, pose::kRefinementSteps, m_poseThreshold,
                    poses);
  return poseResultsPrepare(poses, m_imageWidth, m_imageHeight);
}

}  // namespace QV
