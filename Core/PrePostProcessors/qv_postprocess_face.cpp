#include "qv_postprocess_face.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "qv_checked_size.h"
#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_postprocess_creators.h"
#include "qv_result_records.h"
#include "qv_sw_ops.h"
#include "qv_tensor_structs.h"

namespace QV {

std::unique_ptr<Postprocess> facePostprocessCreate() { return std::make_unique<FacePostprocess>(); }

namespace {

constexpr char kPrefix[] = "Face detection post processor: ";
constexpr size_t kRowValuesUsed = 16;  // centre offset, size, six landmark offsets

struct FaceAnchorLayer {
  int stride;  // pixels
  int anchorsPerCell;
};
constexpr FaceAnchorLayer faceAnchorLayers[] = {{8, 2}, {16, 6}};

// Overlap of two extents along one axis, clamped to [0, the smaller extent].
float overlapGet(float sizeA, float sizeB, float centreA, float centreB) {
  const float overlap = static_cast<float>((static_cast<double>(sizeA) + sizeB) / 2 - std::fabs(centreA - centreB));
  if (overlap < 0.0f)
    return 0.0f;
  return std::min(overlap, std::min(sizeA, sizeB));
}

// Truncation toward zero, no clamping to the image: integer pixels as the model placed them. A
// NaN or a value beyond the integer range (only a malformed model gives one) saturates instead
// of converting out of range.
int64_t pixelGet(float value) {
  if (std::isnan(value))
    return 0;
  if (value <= -9.2e18f)
    return std::numeric_limits<int64_t>::min();
  if (value >= 9.2e18f)
    return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

// A face whose box or landmarks hold a value that is no number (or an infinite one), or whose
// size is negative, is no detection: its box would be written as [0, 0, 0, 0] or inside out.
bool faceCandidateUsable(const FaceCandidate& face) {
  if (!(std::isfinite(face.cx) && std::isfinite(face.cy) && std::isfinite(face.w) && std::isfinite(face.h)))
    return false;
  if (face.w < 0.0f || face.h < 0.0f)
    return false;
  return std::all_of(face.landmarks.begin(), face.landmarks.end(),
                     [](const auto& point) { return std::isfinite(point.first) && std::isfinite(point.second); });
}

// One result entry per kept face: its box in whole pixels, landmarks as decoded.
nlohmann::json facesResultMake(const std::vector<FaceCandidate>& kept) {
  nlohmann::json result = nlohmann::json::array();
  for (const FaceCandidate& face : kept) {
    nlohmann::json landmarks = nlohmann::json::array();
    for (const auto& [x, y] : face.landmarks)
      landmarks.push_back({{ResultKey::landmark, {static_cast<double>(x), static_cast<double>(y)}}});
    const float halfW = 0.5f * face.w, halfH = 0.5f * face.h;
    result.push_back({
        {ResultKey::bbox,
         {pixelGet(face.cx - halfW), pixelGet(face.cy - halfH), pixelGet(face.cx + halfW), pixelGet(face.cy + halfH)}},
        {ResultKey::categoryId, 0},
        {ResultKey::label, "face"},
        {ResultKey::landmarks, std::move(landmarks)},
        {ResultKey::score, face.score},
    });
  }
  return result;
}

// Which inputs hold the boxes and the scores.
struct FaceRoles {
  size_t boxes;
  size_t scores;
};

// The roles by the ids of PostProcessorInputs or, without them, by the tensors' shapes (scores
// end in a dimension of 1); raises when a role is not filled.
FaceRoles faceRolesFind(const std::vector<BasicTensor>& inputs, const std::vector<int32_t>& postProcessorInputs) {
  int input_box_idx = -1;
  int input_class_idx = -1;
  if (postProcessorInputs.empty()) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::vector<size_t>& shape = inputs[i].shape;
      if (!shape.empty() && shape.back() == 1)
        input_class_idx = static_cast<int>(i);
      else
        input_box_idx = static_cast<int>(i);
    }
  } else {
    if (postProcessorInputs.size() != 2)
      QV_ERROR(ErrorCode::IncorrectValue, "Face PostProcessor expects two inputs. Number found specified in JSON: " +
                                              std::to_string(postProcessorInputs.size()));
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].idGet() == postProcessorInputs[0])
        input_box_idx = static_cast<int>(i);
      else if (inputs[i].idGet() == postProcessorInputs[1])
        input_class_idx = static_cast<int>(i);
    }
  }
  QV_CHECK_NE(input_box_idx, -1);
  QV_CHECK_NE(input_class_idx, -1);
  return {static_cast<size_t>(input_box_idx), static_cast<size_t>(input_class_idx)};
}

}  // namespace

void FacePostprocess::configure(const ModelParamsReadAccess& params) {
  Postprocess::configure(params);
  m_anchors.clear();
  for (const FaceAnchorLayer& layer : faceAnchorLayers) {
    const int rows = (m_imageHeight + layer.stride - 1) / layer.stride;
    const int columns = (m_imageWidth + layer.stride - 1) / layer.stride;
    const double stride = static_cast<float>(layer.stride);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < columns; ++j) {
        const float x = static_cast<float>((static_cast<float>(j) + 0.5) * stride);
        const float y = static_cast<float>((static_cast<float>(i) + 0.5) * stride);
        for (int copy = 0; copy < layer.anchorsPerCell; ++copy)
          m_anchors.emplace_back(x, y);
      }
  }
}

void faceCandidateMerge(std::vector<FaceCandidate>& kept, const FaceCandidate& candidate, double threshold) {
  for (FaceCandidate& face : kept) {
    const float ox = overlapGet(candidate.w, face.w, candidate.cx, face.cx);
    const float oy = overlapGet(candidate.h, face.h, candidate.cy, face.cy);
    const float intersection = ox * oy;
    const float unionArea = face.w * face.h + candidate.w * candidate.h - intersection;
    const double iou = static_cast<double>(intersection) / unionArea;
    if (iou > threshold) {
      if (candidate.score > face.score)
        face = candidate;
      return;
    }
  }
  kept.push_back(candidate);
}

nlohmann::json FacePostprocess::forward(std::vector<BasicTensor>& inputs) {
  if (inputs.size() < 2)
    QV_ERROR(ErrorCode::IncorrectParameter,
             std::string(kPrefix) + "the number of input tensors supplied is " + std::to_string(inputs.size()));
  for (BasicTensor& tensor : inputs) {
    if (tensor.typeGet() == QV_UINT8)
      tensor.dequantize<unsigned char, float>();
    if (tensor.typeGet() != QV_FLT)
      QV_ERROR(ErrorCode::IncorrectParameter, std::string(kPrefix) + "the input tensor #" + std::to_string(tensor.id) +
                                                  " type " + tensor.typeName() + " is not supported");
  }

  const FaceRoles roles = faceRolesFind(inputs, m_postProcessorInputs);
  BasicTensor& scoreTensor = inputs[roles.scores];
  const BasicTensor& boxTensor = inputs[roles.boxes];
  float* scores = scoreTensor.dataGet<float>();
  const float* boxes = boxTensor.dataGet<float>();
  const size_t count = scoreTensor.linearSize;

  // Anchor a owns score a and box row a: a model of another input size, or a box tensor without
  // a full row per score, would be read past its end.
  QV_CHECK_EQ(count, m_anchors.size(), operandName("number of scores") << operandName("number of anchors")
                                                                          << kPrefix << "scores and anchors differ in number");
  QV_CHECK_EQ(boxTensor.shape.size(), 3, operandName("box tensor dimensions") << kPrefix << "box tensor is not [1, A, D]");
  const size_t rowSize = boxTensor.shape[2];
  QV_CHECK_GE(rowSize, kRowValuesUsed, operandName("values per box row") << kPrefix << "box rows are too short");
  QV_CHECK_GE(boxTensor.shape[1], count, operandName("number of box rows") << operandName("number of scores"));
  QV_CHECK_GE(boxTensor.linearSize, checkedMul(count, rowSize, "Face detection box tensor"),
              operandName("number of box values") << kPrefix << "box tensor holds fewer values than its shape");

  if (m_outputSoftmaxEn && count > 0)
    Softmax<float, float>(scores, scores, count);

  const std::vector<size_t> order = argsort(scores, count, false);
  std::vector<FaceCandidate> kept;
  for (const size_t a : order) {
    const double score = scores[a];
    if (!(score > m_outputConfThreshold))
      break;
    const float* r = boxes + a * rowSize;
    const auto [ax, ay] = m_anchors[a];
    FaceCandidate candidate;
    candidate.cx = r[0] + ax;
    candidate.cy = r[1] + ay;
    candidate.w = r[2];
    candidate.h = r[3];
    candidate.score = score;
    for (size_t m = 0; m < candidate.landmarks.size(); ++m)
      candidate.landmarks[m] = {r[4 + 2 * m] + ax, r[5 + 2 * m] + ay};
    if (!faceCandidateUsable(candidate))
      continue;
    if (m_outputNMSThreshold > 0.0)
      faceCandidateMerge(kept, candidate, m_outputNMSThreshold);
    else
      kept.push_back(candidate);
  }

  return facesResultMake(kept);
}

}  // namespace QV
