// Pose estimation. PoseNet-style multi-person models: heatmaps, short-range offsets and
// mid-range displacements on a grid, decoded into poses of 17 body keypoints by a best-first walk
// of the skeleton from each root. YOLOv8-style models: every accepted anchor gives a box, class
// scores and a set of landmarks, in one decoded tensor or in three split heads with keypoint
// tensors. BodyPix models: PoseNet poses beside a person heat map and body-part probabilities.
//
// The PoseNet decoder, PoseDetectionPostprocess, has its free functions in namespace pose; the
// YOLOv8 decoder, PosePostprocessYoloV8, derives from it; BodyPixPostprocess is a composite of a
// PoseNet decoder and a BodyPixSegmentationPostprocess. Each family's code has a source file of
// its own (qv_postprocess_pose_detection.cpp, qv_postprocess_pose_yolov8.cpp,
// qv_postprocess_bodypix.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <queue>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv_model_parameters.h"
#include "qv_nms.h"
#include "qv_postprocess.h"
#include "qv_postprocess_selector.h"

namespace QV {

// The PoseNet decoder. Positions are in cells (fractional row and column) while decoding and in
// model-input pixels after the final scaling. Grids are NHWC lists: element (y, x, c) of a grid
// of W columns and C channels is at (y * W + x) * C + c.
namespace pose {

inline constexpr int kNumKeypoints = 17;
inline constexpr int kNumEdges = 16;  // forward edges; edge e + 16 is edge e reversed
inline constexpr int kLocalMaximumRadius = 1;
inline constexpr int kRefinementSteps = 5;

struct Point {
  float y = 0.0f;
  float x = 0.0f;
};

struct Keypoint {
  Point point;
  int32_t id = 0;
  float score = 0.0f;
};

struct Pose {
  std::vector<Point> points = std::vector<Point>(kNumKeypoints);  // by keypoint id
  std::vector<float> scores = std::vector<float>(kNumKeypoints, 0.0f);
  float score = 0.0f;
};

// For keypoint k: its neighbours and, at the same positions, the ids of the edges leading there.
struct AdjacencyList {
  std::vector<std::vector<int>> neighbours = std::vector<std::vector<int>>(kNumKeypoints);
  std::vector<std::vector<int>> edges = std::vector<std::vector<int>>(kNumKeypoints);
};

// Orders candidates by score; a NaN score ranks below every other, so the heap stays ordered.
struct KeypointLess {
  bool operator()(const Keypoint& a, const Keypoint& b) const;
};
using KeypointQueue = std::priority_queue<Keypoint, std::vector<Keypoint>, KeypointLess>;

// The tensor's values as floats: uint8 dequantised with its one quantisation entry and scaled by
// factor, float scaled by factor, int32 converted unscaled. Other element types are refused.
std::vector<float> tensorDequantize(const BasicTensor& tensor, float factor);

// Poses of one frame, best first, in model-input pixels. nmsRadius is in cells.
void posesDecode(const std::vector<float>& heatmaps, const std::vector<float>& mids, const std::vector<float>& shorts,
                 int H, int W, int maxDetections, float confThreshold, float nmsRadius, int stride,
                 int refinementSteps, float poseThreshold, std::vector<Pose>& poses);

// Root candidates: local maxima of each keypoint's heatmap at or above scoreThreshold (a logit),
// displaced by their short offsets.
KeypointQueue keypointQueueBuild(const std::vector<float>& heatmaps, const std::vector<float>& shorts, int H, int W,
                                 int numKeypoints, float scoreThreshold, int localMaximumRadius);

// Places every keypoint of the pose that grows from root, best-first along the skeleton; the
// keypoint scores are left as logits.
void BacktrackDecodePose(const std::vector<float>& heatmaps, const std::vector<float>& mids,
                         const std::vector<float>& shorts, const int H, const int W, const int numKeypoints,
                         const int numEdges, const Keypoint& root, const AdjacencyList& adjacency,
                         const int refinementSteps, Pose& pose);

// The target keypoint's position from source along the edge whose displacement channel (y) is
// given, refined by the target's short offsets.
Point displacedPositionFind(const std::vector<float>& mids, const std::vector<float>& shorts, const int H, const int W,
                            const int numKeypoints, const int numEdges, const Point& source, const int edgeChannel,
                            const int targetId, const int refinementSteps);

// Bilinear samples of the requested channels at (y, x); outside the grid, the border cells.
std::vector<float> tensorSample(const std::vector<float>& grid, int H, int W, int numChannels, float y, float x,
                                const std::vector<int>& channels);

// Soft keypoint suppression: a keypoint within the radius of the same keypoint of a better pose
// no longer counts towards the pose score.
void posesRescore(int numKeypoints, float squaredRadius, std::vector<Pose>& poses);

// The neighbour lists of the decoding skeleton.
AdjacencyList adjacencyListBuild();

// Removes each pair in both directions, with its edge ids; every pair must be present.
void edgesRemove(AdjacencyList& adjacency, const std::vector<std::pair<int, int>>& pairs);

// Checks of the PoseNet and BodyPix inputs, raising with the family's name: a grid dimension of
// a tensor's shape as an int; a role's values covering its H x W x channels grid exactly; the
// ids of PostProcessorInputs naming every role when they are given.
int gridDimensionGet(const BasicTensor& tensor, size_t axis, const char* family);
void gridValuesCheck(const std::vector<float>& values, int H, int W, size_t channels, const char* family,
                     const char* role);
void roleIdsCheck(const std::vector<int32_t>& ids, size_t roles, const char* family, const char* names);

}  // namespace pose

// The PoseNet result: per person {"landmarks", "score"}, each landmark with its display skeleton
// in "connect"; coordinates clamped to the image.
nlohmann::json poseResultsPrepare(const std::vector<pose::Pose>& poses, int imageWidth, int imageHeight);

// PoseNet multi-person poses from three tensors: heatmaps (17 channels), short offsets (34) and
// mid displacements (64), found by their channel counts or by PostProcessorInputs.
class PoseDetectionPostprocess : public PostprocessBasicSelectorIf {
 public:
  void configure(const ModelParamsReadAccess& params) override;
  // Consumes its input: the list is empty afterwards.
  nlohmann::json forward(std::vector<BasicTensor>& outputs) override;

 protected:
  int32_t m_maxDetections = 100;
  float m_nmsRadius = 10.0f;  // model-input pixels
  int32_t m_stride = 16;
  float m_confThreshold = 0.3f;
  float m_poseThreshold = 0.8f;
};

// Landmarks of one candidate: per landmark x, y (model-input pixels) and its further values.
struct PoseRecord {
  std::vector<std::vector<float>> landmarks;
  std::vector<float> landmarkScores;
  float score = 0.0f;
};

// Of the PoseNet fields only m_maxDetections is used.
class PosePostprocessYoloV8 : public PoseDetectionPostprocess {
 public:
  void configure(const ModelParamsReadAccess& params) override;
  nlohmann::json forward(std::vector<BasicTensor>& outputs) override;

  // Fills m_boxes, m_scores and m_poses from one decoded tensor or from split heads.
  void inputDataProcess(std::vector<BasicTensor>& inputs);
  // The split heads: boxes and scores by the YOLOv8 box decoder, landmarks of its accepted anchors.
  // The names processQVOutput and findPostprocessorKptsInput are kept as callers know them;
  // not to be renamed.
  void processQVOutput(std::vector<BasicTensor>& inputs);
  // Appends the keypoint tensors: by the ids from position 6 of PostProcessorInputs in input
  // order, else by their width, the finest grid first.
  void findPostprocessorKptsInput(std::vector<BasicTensor>& inputs, std::vector<BasicTensor*>& kpts);

  nlohmann::json poseYoloV8ResultsPrepare(const std::vector<PoseRecord>& poses,
                                          const std::vector<NMS::BoxCornerEnc>& boxes,
                                          const std::vector<int>& classes, const std::vector<float>& scores) const;

 private:
  void singleTensorDecode(BasicTensor& tensor);
  // The split heads' keypoint tensors against the box heads: rank, width, type, anchors and data
  // of every one, before any is read. Raises otherwise.
  void keypointTensorsCheck(const std::vector<BasicTensor*>& kpts, const std::vector<BasicTensor*>& boxTensors) const;
  // The landmarks of every anchor the box decoder accepted, head by head, into m_poses.
  void landmarksDecode(const std::vector<BasicTensor*>& kpts, const std::vector<BasicTensor*>& boxTensors,
                       const std::vector<std::vector<size_t>>& accepted);

  int32_t m_maxDetectionsPerClass = 100;
  std::vector<std::string> m_landmarkLabels;
  size_t m_numLandmarks = 17;
  ModelParamsIntListMap m_connections;
  int32_t m_outputNumClasses = 20;
  std::vector<NMS::BoxCornerEnc> m_boxes;
  std::vector<float> m_scores;  // m_outputNumClasses per candidate
  std::vector<PoseRecord> m_poses;  // parallel to m_boxes
  bool m_sigmoidOnCls = false;
  int32_t m_outputShapePerLandmark = 3;
  int32_t m_regMax = 16;
};

// The person heat map and the body-part probabilities of a BodyPix model: the heat map as it is,
// the 24 part channels of every pixel through a softmax.
class BodyPixSegmentationPostprocess : public PostprocessBasicSelectorIf {
 public:
  // {"heatmaps": [H, W] record, "bodyparts": [H, W, 24] record}; consumes its input.
  nlohmann::json forward(std::vector<BasicTensor>& inputs) override;
};

// Softmax over the 24 consecutive values of each of H x W pixels, in place.
void bodyPartsSoftmax(int H, int W, std::vector<float>& values);

// A BodyPix model's six outputs split by name between the PoseNet decoder and the segmentation:
// the result is [poses, segmentation object].
class BodyPixPostprocess : public Postprocess {
 public:
  void configure(const ModelParamsReadAccess& params) override;
  nlohmann::json forward(std::vector<BasicTensor>& inputs) override;

 private:
  PoseDetectionPostprocess m_pose;
  BodyPixSegmentationPostprocess m_segmentation;
};

}  // namespace QV
