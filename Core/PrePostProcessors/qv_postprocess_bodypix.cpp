// The BodyPix post-processors: the person heat map and body-part probabilities
// (BodyPixSegmentationPostprocess) and the composite of a PoseNet decoder and that segmentation
// (BodyPixPostprocess).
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

std::unique_ptr<Postprocess> bodyPixPostprocessCreate() { return std::make_unique<BodyPixPostprocess>(); }

namespace {

constexpr char kBodyPixFamily[] = "BodyPix Postprocessor";
constexpr size_t kBodyParts = 24;

// Copies the values into a new float tensor. The copy is sized by the values, not by the shape, so
// the product of the shape must equal their count; forward checks both maps against H and W before
// it calls this.
BasicTensor floatTensorMake(const std::string& name, const std::vector<size_t>& shape, const std::vector<float>& values) {
  BasicTensor tensor(0, name, shape, QV_FLT, QuantParams());
  if (!values.empty())
    std::memcpy(tensor.data, values.data(), values.size() * sizeof(float));
  return tensor;
}

}  // namespace

// Turns the scores of each pixel into probabilities in place. The channels of a pixel lie
// together, so pixel p starts at p * 24, and the caller must have checked that values holds H * W
// * 24 floats. With finite scores the largest contributes exp(0) = 1, so the sum is at least 1 and
// the division is defined; 24 equal scores become 1/24 each.
void bodyPartsSoftmax(int H, int W, std::vector<float>& values) {
  // A negative size cast to size_t would become a huge pixel count.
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
  // The loop below reads entries 0 and 1 whenever the list is not empty, so the ids are checked
  // first.
  pose::roleIdsCheck(m_postProcessorInputs, 2, kBodyPixFamily, "heat map, body parts");
  std::vector<float> input_heatmap, input_bodyparts;
  int H = 0, W = 0;
  auto bodyPartsRead = [&](const BasicTensor& tensor) {
    if (tensor.shape.size() < 3)
      QV_ERROR(ErrorCode::IncorrectValue, std::string(kBodyPixFamily) + ": the body-part tensor has shape [" +
                                              shapeToString(tensor.shape) +
                                              "], while its dimensions 1 and 2 must give the map's size");
    H = pose::gridDimensionGet(tensor, 1, kBodyPixFamily);
    W = pose::gridDimensionGet(tensor, 2, kBodyPixFamily);
    input_bodyparts = pose::tensorDequantize(tensor, 1.0f);
    // The softmax indexes the values without bounds of its own, so their count is checked before
    // it runs.
    pose::gridValuesCheck(input_bodyparts, H, W, kBodyParts, kBodyPixFamily, "body-part");
    bodyPartsSoftmax(H, W, input_bodyparts);
  };
  for (BasicTensor& tensor : input) {
    if (m_postProcessorInputs.empty()) {
      // Without configured ids the last dimension tells the roles apart: {1, 33, 33, 1} is a heat
      // map and {1, 33, 33, 24} the body parts.
      const std::vector<size_t>& ishape = tensor.shape;
      QV_CHECK_EQ(ishape.size(), 4);
      if (ishape.back() == 1)
        input_heatmap = pose::tensorDequantize(tensor, 1.0f);
      else if (ishape.back() == kBodyParts)
        bodyPartsRead(tensor);
      else
        QV_ERROR(ErrorCode::NotSupported, "DetectionPostprocess: input tensor is unknown");
    } else if (tensor.id == m_postProcessorInputs[0]) {
      // The heat map may come before the body parts, when H and W are still 0, so its size is
      // checked only after the loop.
      input_heatmap = pose::tensorDequantize(tensor, 1.0f);
    } else if (tensor.id == m_postProcessorInputs[1]) {
      bodyPartsRead(tensor);
    }
    tensor.reset();
  }
  input.clear();

  // Two tensors of the same role pass the count check, the later replacing the earlier; the role
  // left unfilled is caught here, as is an id that matched no tensor.
  QV_CHECK_FALSE(input_heatmap.empty());
  QV_CHECK_FALSE(input_bodyparts.empty());
  // Both maps take their size from the body-part map.
  pose::gridValuesCheck(input_heatmap, H, W, 1, kBodyPixFamily, "heat map");
  const size_t h = static_cast<size_t>(H), w = static_cast<size_t>(W);
  // Each inner pair starts with a string, so the JSON library builds an object with two keys. The
  // tensors in it have no batch dimension.
  return {{"heatmaps", tensorToJson(floatTensorMake("heatmaps", {h, w}, input_heatmap))},
          {"bodyparts", tensorToJson(floatTensorMake("bodyparts", {h, w, kBodyParts}, input_bodyparts))}};
}

// The two members are post-processors with settings of their own, so configuring only the base
// would leave them at their defaults when forward runs them.
void BodyPixPostprocess::configure(const ModelParamsReadAccess& params) {
  Postprocess::configure(params);
  m_pose.configure(params);
  m_segmentation.configure(params);
}

// Splits the six outputs by name between the two members, runs the pose member and then the
// segmentation, and returns both results in one array.
nlohmann::json BodyPixPostprocess::forward(std::vector<BasicTensor>& input) {
  QV_CHECK_EQ(input.size(), 6, operandName("number of input tensors"));
  // The members' names do not overlap, so the pose member's tensors move to a list of their own
  // and the segmentation member selects from what stays; nothing is copied.
  static const std::unordered_set<std::string> kPoseTensors = {"float_heatmaps", "float_short_offsets",
                                                               "float_mid_offsets"};
  std::vector<BasicTensor> poseInput;
  // Room for all three names up front, so the list does not normally regrow and move its tensors
  // again.
  poseInput.reserve(kPoseTensors.size());
  for (BasicTensor& tensor : input)
    if (kPoseTensors.count(tensor.name) != 0)
      poseInput.push_back(std::move(tensor));
  m_pose.inputSelect(kPoseTensors, poseInput);
  // Moving tensors out does not shorten input, which still has six entries here, while the
  // segmentation accepts exactly two; the selection therefore has to come before its forward.
  m_segmentation.inputSelect({"float_segments", "float_part_heatmaps"}, input);
  nlohmann::json poses = m_pose.forward(poseInput);
  nlohmann::json segmentation = m_segmentation.forward(input);
  // Readers tell the results apart by position: poses at index 0, segmentation at index 1.
  return nlohmann::json::array({std::move(poses), std::move(segmentation)});
}

}  // namespace QV
