#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "qv_checks.h"
#include "qv_error_handling.h"
#include "qv_postprocess_creators.h"
#include "qv_postprocess_yolov8.h"
#include "qv_postprocess_yolov8_decode.h"
#include "qv_result_records.h"
#include "qv_tensor_structs.h"
#include "qv_trace.h"

namespace QV {

QV_TRACE_GROUP_DECLARE(DetectionPostprocess);

std::unique_ptr<Postprocess> detectionPostprocessYoloV8OBBCreate() {
  return std::make_unique<DetectionPostprocessYoloV8OBB>();
}

using namespace YoloV8Decode;

namespace {

constexpr char kFamily[] = "YOLOv8 OBB Detection Postprocessor";

struct RotatedBox {
  NMS::BoxCornerEnc box;  // centre y, centre x, height, width
  float angle;
};

// Rotated box and angle of anchor a. The angle is taken as radians for one bin per side, else
// mapped from a logit into [-pi/4, 3pi/4).
template <typename T>
RotatedBox rotatedBoxDecode(const BoxData<T>& box, const BoxData<T>& angle, size_t a, const HeadGeometry& g) {
  const size_t R = g.bins;
  const T* row = box.data + a * 4 * R;
  const float l = sideDistance(box, row, R, 1.0f);
  const float t = sideDistance(box, row + R, R, 1.0f);
  const float r = sideDistance(box, row + 2 * R, R, 1.0f);
  const float b = sideDistance(box, row + 3 * R, R, 1.0f);
  const float raw = angle.value(angle.data[a], 1.0f);
  const float theta =
      R == 1 ? raw : static_cast<float>(static_cast<double>(sigmoid(raw) - 0.25f) * M_PI);
  const float cellX = static_cast<float>(a % static_cast<size_t>(g.gridWidth));
  const float cellY = static_cast<float>(a / static_cast<size_t>(g.gridWidth));
  const float S = static_cast<float>(g.stride);
  const float dx = (r - l) * 0.5f, dy = (b - t) * 0.5f;
  const float co = std::cos(theta), si = std::sin(theta);
  const float cx = (dx * co - dy * si + cellX + 0.5f) * S;
  const float cy = (dx * si + dy * co + cellY + 0.5f) * S;
  return {{cy, cx, (t + b) * S, (l + r) * S}, theta};
}

}  // namespace

void DetectionPostprocessYoloV8OBB::findPostprocessorAnglesOrder(std::vector<BasicTensor*>& angleTensors,
                                                                 std::vector<BasicTensor>& inputs, int numClasses,
                                                                 const std::vector<int>& postProcessorInputs) {
  const int m_OutputNumClasses = numClasses;
  const std::vector<int>& m_PostProcessorInputs = postProcessorInputs;
  QV_CHECK(m_OutputNumClasses != 1 || !m_PostProcessorInputs.empty(),
           "PostProcessorInputs must be specified when OutputNumClasses = 1");
  if (m_PostProcessorInputs.empty()) {
    struct Entry {
      BasicTensor* tensor;
      size_t anchors;
    };
    std::vector<Entry> found;
    for (BasicTensor& tensor : inputs) {
      if (tensor.shape.size() != 3)
        continue;
      if (tensor.shape[1] == 1)
        found.push_back({&tensor, tensor.shape[2]});
      else if (tensor.shape[2] == 1)
        found.push_back({&tensor, tensor.shape[1]});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Entry& a, const Entry& b) { return a.anchors > b.anchors; });
    if (found.size() != 3)
      QV_ERROR(ErrorCode::IncorrectValue, "Mismatch in the number of angle tensors!");
    for (size_t i = 0; i < 3; ++i)
      angleTensors[i] = found[i].tensor;
    return;
  }
  // The size of a given list was checked against the nine tensors before.
  for (BasicTensor& tensor : inputs)
    for (size_t head = 0; head < 3; ++head)
      if (m_PostProcessorInputs.at(6 + head) == tensor.id)
        angleTensors[head] = &tensor;
}

void DetectionPostprocessYoloV8OBB::orientedDecode(std::vector<BasicTensor>& inputs) {
  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::inputDataProcess", Full);
  inputSizeCheck(inputs, 9, "YOLOv8 OBB Detection");
  std::vector<BasicTensor*> boxTensors(3, nullptr), probTensors(3, nullptr), angleTensors(3, nullptr);
  findPostprocessorAnglesOrder(angleTensors, inputs, m_OutputNumClasses, m_PostProcessorInputs);
  findPostprocessorInputsOrder(boxTensors, probTensors, inputs, m_OutputNumClasses, m_PostProcessorInputs,
                               m_OutputClassIDAdjustment, m_regMax);
  for (BasicTensor* angle : angleTensors)
    if (angle != nullptr && angle->shape.size() == 3 && angle->shape[2] == 1)
      angle->shape = {1, 1, angle->shape[1]};
  decodeRecordWrite(QVTrace::RecordEnter);
  processTensors(m_boxes, m_scores, m_angles, boxTensors, probTensors, angleTensors,
                 static_cast<float>(m_OutputConfThreshold), m_OutputNumClasses, m_ImageWidth, m_ImageHeight,
                 m_sigmoid_on_cls);
  decodeRecordWrite(QVTrace::RecordExit);
}

void DetectionPostprocessYoloV8OBB::processTensors(std::vector<NMS::BoxCornerEnc>& boxes, std::vector<float>& scores,
                                                   std::vector<float>& angles, std::vector<BasicTensor*> boxTensors,
                                                   std::vector<BasicTensor*> probTensors,
                                                   std::vector<BasicTensor*> angleTensors, float confThreshold,
                                                   int numClasses, int imageWidth, int imageHeight,
                                                   bool sigmoidOnCls) {
  const size_t heads = boxTensors.size();
  size_t totalAnchors = 0;
  for (size_t i = 0; i < heads; ++i) {
    validateTensors(static_cast<int>(i), boxTensors[i], probTensors[i], numClasses);
    BasicTensor* input_box = boxTensors[i];
    BasicTensor* input_angle = angleTensors[i];
    if (input_angle == nullptr)
      QV_ERROR(ErrorCode::OperationFailed,
               std::string(kFamily) +
                   ": postprocessor inputs specified in model JSON parameters do not match actual model results: "
                   "missing angle tensor #" +
                   std::to_string(i));
    rankCheck(input_angle, kFamily, "angle", static_cast<int>(i));
    QV_CHECK_EQ(input_box->shape[1], input_angle->shape[2],
                operandName("input_box->shape()[ 1 ]") << operandName("input_angle->shape()[ 2 ]"));
    QV_CHECK_EQ(input_angle->shape[1], 1u, operandName("input_angle->shape()[ 1 ]"));
    totalAnchors += input_box->shape[1];
  }

  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::processTensors", Detailed);
  boxes.clear();
  scores.clear();
  angles.clear();
  boxes.reserve(totalAnchors);
  angles.reserve(totalAnchors);
  scores.reserve(totalAnchors * static_cast<size_t>(std::max(numClasses, 0)));
  if (heads == 0)
    return;

  const size_t bins = boxTensors[0]->shape[2] / 4;
  const float threshold = classThresholdGet(confThreshold, sigmoidOnCls);
  const bool quantised = boxTensors[0]->typeGet() == QV_UINT8 && boxTensors[0]->data != nullptr;
  if (!quantised && !(boxTensors[0]->typeGet() == QV_FLT && boxTensors[0]->data != nullptr))
    QV_ERROR(ErrorCode::NotSupported, "DetectionPostprocess: input boxes tensor type is unknown");
  const QVType type = quantised ? QV_UINT8 : QV_FLT;
  for (size_t i = 0; i < heads; ++i) {
    QV_CHECK_NE(boxTensors[i], nullptr, operandName("input_boxes[ i ]"));
    if (quantised)
      QV_CHECK_NE(boxTensors[i]->dataGet<uint8_t>(), nullptr, operandName("input_boxes[ i ]->data< uint8_t >()"));
    else
      QV_CHECK_NE(boxTensors[i]->dataGet<float>(), nullptr, operandName("input_boxes[ i ]->data< float32_t >()"));
    typeMatchCheck(boxTensors[i], type, kFamily, "box", static_cast<int>(i));
    typeMatchCheck(probTensors[i], type, kFamily, "probability", static_cast<int>(i));
    typeMatchCheck(angleTensors[i], type, kFamily, "angle", static_cast<int>(i));
    if (bins == 0 || boxTensors[i]->shape[2] != 4 * bins)
      QV_ERROR(ErrorCode::IncorrectValue, std::string(kFamily) + ": box tensor #" + std::to_string(i) + " has " +
                                              std::to_string(boxTensors[i]->shape[2]) +
                                              " values per anchor, which is no whole number of box sides of " +
                                              "box tensor #0");
  }

  for (size_t i = 0; i < heads; ++i) {
    const size_t anchors = boxTensors[i]->shape[1];
    if (anchors == 0)
      continue;
    const int stride = headStrideGet(static_cast<int>(i), imageWidth, imageHeight, anchors, kFamily);
    const HeadGeometry geometry{stride, imageWidth / stride, bins, 0.5f, 1.0f};
    auto candidate = [&](auto& boxData, auto& angleData) {
      return [&, geometry](size_t a) {
        const RotatedBox rotated = rotatedBoxDecode(boxData, angleData, a, geometry);
        boxes.push_back(rotated.box);
        angles.push_back(rotated.angle);
      };
    };
    if (quantised) {
      QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::per_tensor_quant", Detailed);
      const QuantScaleZero& probQuant = probTensors[i]->quantization.entries.at(0);
      const BoxData<uint8_t> boxData(boxTensors[i]->dataGet<uint8_t>(), boxTensors[i]->quantization.entries.at(0));
      const BoxData<uint8_t> angleData(angleTensors[i]->dataGet<uint8_t>(),
                                       angleTensors[i]->quantization.entries.at(0));
      ClassRows<uint8_t>{probTensors[i]->dataGet<uint8_t>(), static_cast<size_t>(numClasses)}.candidatesDecode(
          anchors, quantThresholdGet(threshold, probQuant), numClasses, sigmoidOnCls, probQuant,
          candidate(boxData, angleData), scores);
    } else {
      QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::per_tensor_float", Detailed);
      const BoxData<float> boxData(boxTensors[i]->dataGet<float>(), QuantScaleZero{});
      const BoxData<float> angleData(angleTensors[i]->dataGet<float>(), QuantScaleZero{});
      ClassRows<float>{probTensors[i]->dataGet<float>(), static_cast<size_t>(numClasses)}.candidatesDecode(
          anchors, threshold, numClasses, sigmoidOnCls, QuantScaleZero{}, candidate(boxData, angleData), scores);
    }
  }
}

nlohmann::json DetectionPostprocessYoloV8OBB::forward(std::vector<BasicTensor>& inputs) {
  QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::forward", Full);
  inputLayoutNormalize(inputs);
  orientedDecode(inputs);

  std::vector<NMS::BoxCornerEnc> keptBoxes;
  std::vector<int> keptClasses;
  std::vector<float> keptScores;
  std::vector<float> keptAngles;
  if (!m_boxes.empty()) {
    QV_TRACE_SCOPE(DetectionPostprocess, "DetectionPostprocess::NonMaxSuppression", Full);
    // The flag chooses per-class or class-agnostic suppression through the tensor's name.
    std::vector<BasicTensor> extra;
    extra.emplace_back(0, m_use_regular_nms ? "angle_regular" : "angle_agnostic",
                       std::vector<size_t>{m_angles.size()}, QV_FLT, QuantParams(), m_angles.data());
    const std::vector<int> kept = NonMaxSuppressionFastCore(
        m_boxes, m_scores, m_OutputNumClasses, static_cast<float>(m_OutputConfThreshold),
        static_cast<float>(m_OutputNMSThreshold), m_max_detections, m_max_classes_per_detection, keptBoxes,
        keptClasses, keptScores, extra);
    keptAngles.reserve(kept.size());
    for (const int index : kept)
      keptAngles.push_back(m_angles[static_cast<size_t>(index)]);
  }
  nlohmann::json result;
  orientedResultsPrepare(result, keptBoxes, keptClasses, keptScores, keptAngles);
  return result;
}

void DetectionPostprocessYoloV8OBB::orientedResultsPrepare(nlohmann::json& result,
                                                           const std::vector<NMS::BoxCornerEnc>& boxes,
                                                           const std::vector<int>& classes,
                                                           const std::vector<float>& scores,
                                                           const std::vector<float>& angles) {
  const auto [sx, sy] = boxScaleGet();
  result = nlohmann::json::array();
  for (size_t j = 0; j < boxes.size(); ++j) {
    const float cy = boxes[j].ymin, cx = boxes[j].xmin, h = boxes[j].ymax, w = boxes[j].xmax;
    const float hw = w * 0.5f, hh = h * 0.5f;
    nlohmann::json object = detectionObjectMake(
        coordinateClamp((cx - hw) * sx, m_ImageWidth), coordinateClamp((cy - hh) * sy, m_ImageHeight),
        coordinateClamp((cx + hw) * sx, m_ImageWidth), coordinateClamp((cy + hh) * sy, m_ImageHeight), classes[j],
        labelGet(classes[j]), static_cast<double>(scores[j]));
    object[ResultKey::angle] = static_cast<double>(angles[j]);
    result.push_back(std::move(object));
  }
}

}  // namespace QV
